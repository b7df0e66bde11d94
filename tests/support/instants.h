// Bringing a run to an instant and knowing it is there, for the tests that hold a call back with
// strace (usable_strace() in system.h finds it): a line showing in strace's output file while the
// run goes on. The wait says whether the instant came, so that a test that cannot bring it about
// fails visibly instead of proving less; a run waiting for a lock is lock_waiters() in system.h.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "files.h"
#include "system.h"

namespace wktally_test {

// Returns true once the run `pid` (not yet reaped) has ended.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until the file `path` holds `text` (strace writes each call's line as it goes). Returns
// false when kInstantWait passes first, or the run `pid` ends.
inline bool wait_for_text(const std::string& path, const std::string& text, pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kInstantWait;
  while (std::chrono::steady_clock::now() < end) {
    if (read_bytes(path).find(text) != std::string::npos) return true;
    if (has_ended(pid)) return read_bytes(path).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace wktally_test
