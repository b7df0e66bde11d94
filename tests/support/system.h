// What the tests that run the built program read or set of the machine they share: a kernel
// setting changed for one test, whether strace may trace here, and who holds or waits for a
// file's lock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace wktally_test {

// A kernel setting under /proc/sys (`name`, such as "fs/protected_symlinks") set to `value` for
// the life of the object, then put back. ok() is false when it cannot be set here.
class Sysctl {
 public:
  Sysctl(const std::string& name, const std::string& value) : path_("/proc/sys/" + name) {
    std::ifstream in(path_);
    ok_ = static_cast<bool>(in >> old_) && put(value);
  }
  ~Sysctl() { restore(); }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;
  bool ok() const { return ok_; }
  // Puts the old value back now.
  void restore() {
    if (ok_) put(old_);
    ok_ = false;
  }

 private:
  bool put(const std::string& value) const {
    std::ofstream out(path_);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  std::string path_, old_;
  bool ok_ = false;
};

// The path of strace, or "" when it is missing or may not trace here (as need_strace in
// checks.sh decides for the shell tests).
inline std::string usable_strace() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(p, X_OK) == 0 &&
        std::system((std::string(p) + " -f -o /dev/null true 2>/dev/null").c_str()) == 0)
      return p;
  return "";
}

// True when another open of `path` (a run's, another node's) holds a lock on the `length` bytes
// from `start` (0: to the end of the file), as a new open of it here asks the kernel.
inline bool locked_by_another(const std::string& path, off_t start = 0, off_t length = 0) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  if (fd >= 0) close(fd);
  return held;
}

// How long a test waits for a run to reach the instant it needs: far longer than any run takes
// to get there, even on one busy processor.
constexpr std::chrono::seconds kInstantWait{20};

// Waits until `waiters` processes (the runs, or for nobody children of runuser) wait for a lock
// on the file `path`, as /proc/locks shows: lines "N: -> OFDLCK ..." naming the file's inode.
// Fails when they never do within kInstantWait, so that the caller, which ASSERTs on it, does
// not go on proving less than it says.
[[nodiscard]] inline ::testing::AssertionResult lock_waiters(const std::string& path,
                                                             int waiters = 1) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "no file " << path;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto end = std::chrono::steady_clock::now() + kInstantWait;
  int seen = 0;
  while (std::chrono::steady_clock::now() < end) {
    seen = 0;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> ") != std::string::npos && line.find(inode) != std::string::npos) ++seen;
    }
    if (seen >= waiters) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionFailure()
         << seen << " of the " << waiters << " runs came to wait for the lock on " << path;
}

}  // namespace wktally_test
