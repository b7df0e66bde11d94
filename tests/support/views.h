// A FUSE view of a directory (bindfs), as a board's nodes on another machine see a shared
// directory: locks taken through it are kept by the view, apart from those of the directory
// itself and of every other view, as on a network file system that does not carry locks between
// its clients. Its daemon runs in the foreground as the test's child, so that the test can stop it
// (a file server that hangs) and let it go on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace wktally_test {

// The f_type statfs gives for a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

// Returns why FUSE views cannot be had here ("" when they can): bindfs and fusermount3 installed,
// /dev/fuse there, and root to mount them for every user.
inline std::string fuse_unavailable() {
  if (geteuid() != 0) return "needs root to mount a FUSE view for every user";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  for (const char* tool : {"bindfs", "fusermount3"}) {
    const std::string check = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(check.c_str()) != 0) return std::string(tool) + " is not installed";
  }
  return "";
}

// A bindfs view of `source` at `point` (an empty directory), mounted for as long as it lives.
class BindView {
 public:
  BindView(const std::string& source, const std::string& point) : point_(point) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      execlp("bindfs", "bindfs", "-f", "-o", "allow_other", source.c_str(), point.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Mounted once the point shows a FUSE file system.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      struct statfs fs {};
      if (statfs(point.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kFuseMagic) {
        mounted_ = true;
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BindView() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    if (mounted_) {
      const std::string unmount = "fusermount3 -u -z '" + point_ + "' 2>/dev/null";
      if (std::system(unmount.c_str()) != 0) {
        // Let go of it all the same when the daemon ends.
      }
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  BindView(const BindView&) = delete;
  BindView& operator=(const BindView&) = delete;

  bool mounted() const { return mounted_; }
  // Stops the view's daemon: every call through the view waits until it goes on.
  void stop() const { kill(pid_, SIGSTOP); }
  void go_on() const { kill(pid_, SIGCONT); }

 private:
  std::string point_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

}  // namespace wktally_test
