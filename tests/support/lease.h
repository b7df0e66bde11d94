// Another program holding a read lease on a file, as a file server does (a Samba server with
// kernel oplocks, an NFS server's delegation): a child process that takes the lease and lets it
// go a while after it is asked to (the lease break's SIGIO), so that the tests can watch a run
// wait for the release and go on after it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace wktally_test {

// A process holding a read lease on `path` that lets go `release_after` once asked, or never
// when that is negative. Tells on a pipe, in order: 'L' once it holds the lease, 'B' when it is
// asked to let go, then the steady clock's nanoseconds at the release on a line of its own; or,
// instead of all that, why it could not take the lease on a line of its own.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, std::chrono::milliseconds release_after) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      hold(path, release_after, fds[1]);
    }
    close(fds[1]);
    tell_ = fds[0];
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (tell_ >= 0) close(tell_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // The holder's next word: "L", "B", or a line (without its newline): the release's
  // nanoseconds or why it could not take the lease. Empty once the holder has gone.
  std::string next() {
    std::string word;
    char c;
    while (tell_ >= 0 && read(tell_, &c, 1) == 1) {
      if (c == '\n') break;
      word += c;
      if (word == "L" || word == "B") break;
    }
    return word;
  }

 private:
  static void asked(int) {}

  [[noreturn]] static void hold(const std::string& path, std::chrono::milliseconds release_after,
                                int tell) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, nullptr);
    struct sigaction action {};
    action.sa_handler = asked;
    sigaction(SIGIO, &action, nullptr);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
      const std::string why = std::string("no lease: ") + std::strerror(errno) + "\n";
      (void)!write(tell, why.data(), why.size());
      _exit(1);
    }
    (void)!write(tell, "L", 1);
    sigset_t none;
    sigemptyset(&none);
    sigsuspend(&none);
    (void)!write(tell, "B", 1);
    if (release_after.count() >= 0) {
      std::this_thread::sleep_for(release_after);
      fcntl(fd, F_SETLEASE, F_UNLCK);
      const long long released = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
      const std::string line = std::to_string(released) + "\n";
      (void)!write(tell, line.data(), line.size());
    }
    for (;;) pause();
  }

  pid_t pid_ = -1;
  int tell_ = -1;
};

}  // namespace wktally_test
