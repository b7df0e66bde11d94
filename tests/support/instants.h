// Bringing a run to an instant and knowing it is there, for the tests that act on the tally at the
// worst moment: strace (a call held back, or made to fail, for the run alone), a line showing in
// strace's output file, and a run blocked on a file's lock as /proc/locks shows it. Each wait
// says whether the instant came, so that a test that cannot bring it about fails visibly instead
// of proving less.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "files.h"

namespace wktally_test {

// The path of strace when it is installed and may trace here, else "".
inline std::string strace_if_usable() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (access(p, X_OK) == 0 &&
        std::system((std::string(p) + " -f -o /dev/null true >/dev/null 2>&1").c_str()) == 0)
      return p;
  }
  return "";
}

// Returns true once the run `pid` (not yet reaped) has ended.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until the file `path` holds `text` (strace writes each call's line as it goes). Returns
// false when `seconds` pass first, or the run `pid` ends.
inline bool wait_for_text(const std::string& path, const std::string& text, pid_t pid,
                          double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (read_bytes(path).find(text) != std::string::npos) return true;
    if (has_ended(pid)) return read_bytes(path).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits until some process waits for a lock on the file whose inode is `inode`: a line
// "N: -> ..." of /proc/locks naming it. Returns false when `seconds` pass first, or the run `pid`
// ends.
inline bool wait_for_lock_waiter_on(ino_t inode, pid_t pid, double seconds = 10) {
  const std::string named = ":" + std::to_string(inode) + " ";
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && !has_ended(pid)) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> ") != std::string::npos && line.find(named) != std::string::npos)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The inode of `path` (its own, links not followed); 0 when it is missing.
inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace wktally_test
