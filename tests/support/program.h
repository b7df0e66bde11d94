// What the tests that run the built wktally binary share: the output a run shows, byte-exact
// checks, today's date worked out on its own, the bulletins a record makes, starting the program
// the way a board does (stdin from /dev/null, stdout a pipe or a log file) with an exit status,
// output and, when asked, standard error to check (a run that does not end in time reported
// before it is killed), and another node holding the tally lock meanwhile. Scratch directories,
// files, records and other users come from files.h, records.h and users.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "records.h"
#include "system.h"
#include "users.h"

namespace wktally_test {

inline const std::string kRule(76, '-');
inline const std::string kCredit = "WKTALLY 1.0 - Calls by Day of the Week";
inline const std::string kBanner = kRule + "\r\n" + kCredit + "\r\n" + kRule + "\r\n";
inline const std::string kProgress =
    "WRITING ANSI BULLETIN         WRITING ASCII BULLETIN     \r\n";
inline const std::string kCountingOut = kBanner + kProgress + "DONE!\r\n";

inline std::string fatal_text(const std::string& message, const std::string& address) {
  return "\r\n" + message + " in module WKTALLY1 at address " + address + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// Byte comparison with a readable first difference.

inline std::string escaped(const std::string& s) {
  std::string out;
  for (const char byte : s) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 16 ? 0 : at - 16;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte "
         << at << "\n  got:  \"" << escaped(got.substr(from, 80)) << "\"\n  want: \""
         << escaped(want.substr(from, 80)) << "\"";
}

// Every entry below `dir` is as `want` says (in the form of listing()), and there is nothing else
// (no temp file).
inline void expect_tree(const std::string& dir, const std::map<std::string, std::string>& want) {
  const std::map<std::string, std::string> got = listing(dir);
  EXPECT_EQ(tree_of(got), tree_of(want));
  for (const auto& [path, bytes] : want) {
    EXPECT_TRUE(same_bytes(got.count(path) ? got.at(path) : "(missing)", bytes)) << path;
  }
  EXPECT_FALSE(has_temp_file(dir));
}

// ---------------------------------------------------------------------------------------------
// Today, worked out independently of the program.

struct Today {
  std::string date;  // MM-DD-YYYY
  int weekday;       // 0 = Sunday
};

inline Today today() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m-%d-%Y", &local);
  return {buf, local.tm_wday};
}

inline bool operator==(const Today& a, const Today& b) {
  return a.date == b.date && a.weekday == b.weekday;
}

// The counts a file must hold before a run so that they read `after` once `day` is counted.
inline Counts before_today(Counts after, const Today& day = today()) {
  after[day.weekday] -= 1;
  return after;
}

inline Counts only_today(int32_t n, const Today& day = today()) {
  Counts c{};
  c[day.weekday] = n;
  return c;
}

// ---------------------------------------------------------------------------------------------
// The two bulletins as a board shows them, built from a record: what a run that leaves `rec` in
// the tally must write to the ANSI (`ansi`) or the plain ASCII bulletin. A model of its own, bars
// in whole numbers; the program tests hold it and the program to byte-exact files in
// tests/fixtures/ (fixture()). Elsewhere it shows that a bulletin is whole and matches the tally.

inline std::string expected_bulletin(bool ansi, const std::string& rec) {
  const auto color = [ansi](const char* seq) { return ansi ? "\x1b" + std::string(seq) : ""; };
  const std::string frame = color("[1;30;40m"), bar = color("[1;36;40m"),
                    label_color = color("[1;33;40m"), number = color("[1;37;40m"),
                    title = color("[1;31;40m"), plain = color("[0;37;40m");
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
  const Counts c = counts_of(rec);
  int64_t max = c[0];
  for (int day = 1; day < 7; ++day) max = std::max<int64_t>(max, c[day]);
  // A bar's blocks: 68 for the largest count, the others in proportion, rounded half up; none
  // for a count of zero or less. In whole numbers: floor(68 c / max + 1/2) is
  // floor((136 c + max) / (2 max)).
  const auto blocks_for = [max](int64_t calls) {
    return calls <= 0 || max <= 0 ? 0 : (136 * calls + max) / (2 * max);
  };

  std::string b = "\x01L\r\n";
  b += title + std::string(18, ' ') + "Daily BBS Usage Statistics Starting " + rec.substr(0, 10);
  b += "\r\n\r\n";
  b += frame + std::string(10, ' ') + "\xDA" + std::string(68, '\xC1') + "\r\n";
  for (int row = 0; row < 7; ++row) {
    const int day = (row + 1) % 7;  // Monday first, Sunday last
    const std::string name = kNames[day];
    std::string label = name;
    label.resize(10, ' ');
    b += frame + std::string(10, ' ') + "\xB3" + number + (c[day] < 0 ? "" : " ") +
         std::to_string(c[day]) + frame + " " + name + " Calls\r\n";
    b += label_color + label + frame + "\xB3";
    for (int64_t i = 0; i < blocks_for(c[day]); ++i) b += bar + "\xDB";
    b += "\r\n";
  }
  b += "\r\n" + plain + "     " + kCredit + "\r\n\x01P\r\n";
  return b;
}

// The bytes of tests/fixtures/`name`; empty when it is missing.
inline std::string fixture(const std::string& name) {
  return read_bytes(std::string(WKTALLY_FIXTURES) + "/" + name);
}

inline void expect_bulletins(const std::string& ans, const std::string& asc,
                             const std::string& rec) {
  EXPECT_TRUE(same_bytes(read_bytes(ans), expected_bulletin(true, rec))) << ans;
  EXPECT_TRUE(same_bytes(read_bytes(asc), expected_bulletin(false, rec))) << asc;
}

// ---------------------------------------------------------------------------------------------
// Running the binary.

struct RunOptions {
  std::string binary = WKTALLY_BINARY;
  bool as_nobody = false;                  // through runuser -u nobody
  rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE, with SIGXFSZ ignored
  mode_t umask = 022;
  std::string stdout_file;  // append stdout to this file instead of the pipe
  // Standard error to a pipe of its own, read into Result::errors (a pipe, so that a file-size
  // limit holds for the run's files alone); else the test's own standard error.
  bool keep_errors = false;
  bool own_group = false;  // in a process group of its own, so its whole group can be killed
  // Called in the child just before the exec, once all of the above is set: the place to
  // close a descriptor, block or ignore a signal, or set a limit of the test's own.
  std::function<void()> before_exec;
};

// Copies the program `from` into `bin` as a file anyone may run (the build tree may sit below a
// directory nobody cannot enter); returns the copy's path.
inline std::string program_copy(const TempDir& bin, const std::string& from = WKTALLY_BINARY) {
  fs::copy_file(from, bin / "wktally", fs::copy_options::overwrite_existing);
  chmod((bin / "wktally").c_str(), 0755);
  return bin / "wktally";
}

// Sets `options` to run a copy of the program in `bin` as nobody. Returns why that cannot be done
// here, or "".
inline std::string as_nobody(const TempDir& bin, RunOptions& options) {
  if (geteuid() != 0) return "needs root to run as nobody";
  if (runuser_path().empty()) return "runuser not found";
  if (!ids_of("nobody")) return "no user nobody";
  options.binary = program_copy(bin, options.binary);
  options.as_nobody = true;
  return "";
}

struct Child {
  pid_t pid = -1;
  int out = -1;            // its standard output (a pipe, or a terminal's master side)
  int err = -1;            // its standard error, when RunOptions::keep_errors
  bool own_group = false;  // it leads a process group of its own
};

struct Result {
  // Exit status; 1000 + signal number when killed by a signal; -1 when it never ended.
  int code = -1;
  std::string out;
  std::string errors;  // what it wrote to standard error, when RunOptions::keep_errors
};

// `name`=`value`, appended to what the environment already gives `name` (sanitizer options are
// a colon-separated list in which a later setting wins).
inline std::string appended_option(const char* name, const std::string& value) {
  const char* given = getenv(name);
  return std::string(name) + "=" +
         (given != nullptr && *given != '\0' ? given + std::string(":") : "") + value;
}

// Starts the program with `args` in `cwd` as a board does. Leak checking is off for every run
// (in a sanitized build): LeakSanitizer stops the exiting run with ptrace to scan it, which
// strace cannot share and which a stop signal landing just then turns into a run that never ends;
// the tests' runs are short, and the unit tests keep leak checking on. A library put before the
// program (libfaketime, a shim) may come ahead of the sanitizer's runtime, which is let be.
inline Child start(const std::vector<std::string>& args, const std::string& cwd,
                   const RunOptions& options = {}) {
  std::string asan = appended_option("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"),
              lsan = appended_option("LSAN_OPTIONS", "detect_leaks=0");
  std::vector<std::string> words;
  if (options.as_nobody) words = {runuser_path(), "-u", "nobody", "--"};
  words.push_back(options.binary);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2], errs[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  if (options.keep_errors && pipe2(errs, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.own_group) setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = options.stdout_file.empty()
                        ? fds[1]
                        : open(options.stdout_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || chdir(cwd.c_str()) != 0)
      _exit(126);
    // No spare descriptor for /dev/null or the log reaches the program (the pipe closes on exec).
    if (in > 2) close(in);
    if (out > 2 && out != fds[1]) close(out);
    if (options.keep_errors && dup2(errs[1], 2) < 0) _exit(126);
    umask(options.umask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGALRM, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    putenv(asan.data());
    putenv(lsan.data());
    if (options.file_size_limit != RLIM_INFINITY) {
      const struct rlimit limit = {options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    if (options.before_exec) options.before_exec();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (errs[1] >= 0) close(errs[1]);
  if (pid < 0) {
    close(fds[0]);
    if (errs[0] >= 0) close(errs[0]);
    return {};
  }
  return {pid, fds[0], errs[0], options.own_group};
}

// Seconds on the monotonic clock since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lines of /proc/`pid`/status that say what a process is doing and why it may not go on.
inline std::string status_lines(const std::string& proc) {
  static const char* const kWanted[] = {
      "Name:",   "State:",  "PPid:",   "TracerPid:", "Uid:",    "SigQ:",
      "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:",    "SigCgt:", "Threads:"};
  std::ifstream status(proc + "/status");
  std::string lines;
  for (std::string line; std::getline(status, line);)
    for (const char* wanted : kWanted)
      if (line.rfind(wanted, 0) == 0) lines += "    " + line + "\n";
  return lines;
}

// The process ids whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // stat: pid (comm) state ppid ...; comm may hold blanks and parentheses, so read past the last.
    const std::string stat = read_bytes(entry.path() / "stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// What the kernel says `pid` and each of its threads and descendants is doing: the status lines
// above, where each thread sleeps (wchan) and, where it may be read (root), its kernel stack.
inline std::string process_report(pid_t pid, int depth = 0) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string report = "  process " + std::to_string(pid) + ":\n" + status_lines(proc);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    const std::string wchan = read_bytes(task.path() / "wchan");
    const std::string stack = read_bytes(task.path() / "stack");
    std::ifstream status(task.path() / "status");
    std::string state;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("State:", 0) == 0) state = line.substr(line.find_first_not_of(" \t", 6));
    report += "    thread " + task.path().filename().string() + ": " + state + ", wchan " +
              (wchan.empty() ? "?" : wchan) + "\n";
    std::istringstream frames(stack);
    for (std::string frame; std::getline(frames, frame);) report += "      " + frame + "\n";
  }
  if (depth < 4)
    for (const pid_t child : children_of(pid)) report += process_report(child, depth + 1);
  return report;
}

// Ends a run that did not end within `seconds`: first says on standard error what it was doing
// (process_report), then kills it, with its whole process group when it has one of its own, and
// reaps it.
inline void kill_hung(const Child& child, double seconds) {
  std::cerr << "run " << child.pid << " did not end within " << seconds
            << " s; before it is killed:\n"
            << process_report(child.pid) << std::flush;
  if (child.own_group) kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends to `out` what is waiting on `fd` without blocking; returns false at its end.
inline bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
}

// What a run's standard error `fd` holds once the run ended (its lines fit in the pipe), read
// without waiting for a writer that lives on; closes it. "" for -1.
inline std::string drained(int fd) {
  std::string got;
  if (fd < 0) return got;
  drain(fd, got);
  close(fd);
  return got;
}

// Collects the output until it ends and then the exit status (the output may end long before the
// exit, when the run closed it). A run that has not ended `seconds` after the call is killed, with
// its whole process group when it has one of its own, and its code is -1.
inline Result finish(Child child, int seconds = 60) {
  Result r;
  if (child.pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto left_ms = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::max<long long>(left, 0));
  };
  char buf[4096];
  while (child.out >= 0) {
    struct pollfd p = {child.out, POLLIN, 0};
    const int ready = poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = read(child.out, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // the end, or EIO from a terminal whose other side is closed
      close(child.out);
      child.out = -1;
      break;
    }
    r.out.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) return r;
    if (left_ms() == 0) {
      kill_hung(child, seconds);
      if (child.out >= 0) close(child.out);
      r.errors = drained(child.err);
      return r;  // code -1: it never ended
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (child.out >= 0) close(child.out);
  r.errors = drained(child.err);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.code = 1000 + WTERMSIG(status);
  return r;
}

inline Result run(const std::vector<std::string>& args, const std::string& cwd,
                  const RunOptions& options = {}) {
  return finish(start(args, cwd, options));
}

// A run among several that go on side by side: its result, and the seconds from its start to its
// end.
struct TimedResult {
  Result result;
  double seconds = 0;
};

// Finishes runs that go on side by side, `children[i]` started at `starts[i]`: the end of each is
// noted as it comes, whichever ends first, so that each time is the run's own, and the run is then
// finished as finish() does. Runs not ended `seconds` after the call are reported and killed. Each
// run's output is read once it ended, so it must fit in its pipe (a run's does).
inline std::vector<TimedResult> finish_side_by_side(
    const std::vector<Child>& children,
    const std::vector<std::chrono::steady_clock::time_point>& starts, int seconds = 60) {
  std::vector<TimedResult> results(children.size());
  std::vector<bool> ended(children.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (std::size_t left = children.size(); left > 0;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (ended[i]) continue;
      siginfo_t info{};
      // WNOWAIT: the run stays to be reaped by finish(), which takes its status.
      const bool gone = children[i].pid < 0 || (waitid(P_PID, static_cast<id_t>(children[i].pid),
                                                       &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                                info.si_pid == children[i].pid);
      if (!gone && !late) continue;
      results[i].seconds = seconds_since(starts[i]);
      if (gone) {
        results[i].result = finish(children[i], seconds);
      } else {
        kill_hung(children[i], seconds);  // code -1: it never ended
        if (children[i].out >= 0) close(children[i].out);
        results[i].result.errors = drained(children[i].err);
      }
      ended[i] = true;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return results;
}

// The settings of the terminal `tty`; `ok` false when they cannot be read.
inline termios terminal_settings(const std::string& tty, bool& ok) {
  termios settings{};
  const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ok = fd >= 0 && tcgetattr(fd, &settings) == 0;
  if (fd >= 0) close(fd);
  return settings;
}

// A run on a terminal of its own, a pseudo-terminal 80 columns by 25 rows: its standard input
// and output are the terminal, whose session it leads, in the terminal's foreground. `child.out`
// reads what it shows (the master side); `tty` names the terminal, to look at its settings;
// `before` holds them as they were before the run could change them (`before_read` false when
// they could not be read).
struct TerminalChild {
  Child child;
  std::string tty;
  termios before{};
  bool before_read = false;
};

inline TerminalChild start_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                                       RunOptions options = {}) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = "";
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) close(master);
    return {};
  }
  const struct winsize size = {25, 80, 0, 0};
  ioctl(master, TIOCSWINSZ, &size);
  const std::string tty = name;
  // Read through the master: opening the terminal itself here, and closing it, would leave a
  // terminal whose other side was closed, which reads EIO on the master before the run opens it.
  termios before{};
  const bool before_read = tcgetattr(master, &before) == 0;
  options.own_group = false;  // it leads a session of its own instead
  const std::function<void()> then = options.before_exec;
  options.before_exec = [tty, then] {
    const int fd = setsid() < 0 ? -1 : open(tty.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0) _exit(126);
    if (fd > 2) close(fd);
    if (then) then();
  };
  Child child = start(args, cwd, options);
  if (child.out >= 0) close(child.out);
  child.out = master;
  return {child, tty, before, before_read};
}

// Calls `attempt(day)` with today's date and reads the date again once it returns. When midnight
// fell in between, calls it once more (the date cannot change twice that quickly), so that what
// it returns belongs to one day. Returns that, and the day. Checks that depend on the date go
// after it, on what it returned; an attempt that runs the program again sets up afresh.
template <typename Attempt>
auto on_one_day(Attempt&& attempt)
    -> std::pair<decltype(attempt(std::declval<const Today&>())), Today> {
  for (int tries = 1;; ++tries) {
    const Today before = today();
    auto got = attempt(before);
    if (today() == before || tries == 2) return {std::move(got), before};
  }
}

// A run and the date that held from before it started until it ended.
struct DatedResult {
  Result result;
  Today today;
};

// Prepares `dir` for `day` with `setup` (when given), runs the program there with `args`, and
// returns its result and the day. When the date changed meanwhile, `dir` is emptied and it all
// happens once more.
inline DatedResult run_today(const std::vector<std::string>& args, const TempDir& dir,
                             const std::function<void(const Today& day)>& setup = nullptr,
                             const RunOptions& options = {}) {
  bool first = true;
  auto [result, day] = on_one_day([&](const Today& date) {
    if (!first) dir.clear();
    first = false;
    if (setup) setup(date);
    return run(args, dir.path(), options);
  });
  return {result, day};
}

// ---------------------------------------------------------------------------------------------
// Another node holding the tally lock.

// Takes the whole-file OFD write lock on `path` the way another node's run holds it.
inline int hold_lock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A test whose tally file, holding `before_`, another node has locked when it begins; release()
// lets go, hold() takes the lock again on new bytes. TallyLockedWith<P> is the same for a test
// with parameters of type P.
class TallyLocked : public ::testing::Test {
 protected:
  void SetUp() override { hold(before_); }
  void TearDown() override { release(); }

  // Writes `bytes` to the tally file and takes its lock.
  void hold(const std::string& bytes) {
    release();
    write_bytes(tally_, bytes);
    lock_ = hold_lock(tally_);
    ASSERT_GE(lock_, 0) << std::strerror(errno);
  }

  void release() {
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
  }

  TempDir dir_;
  const std::string tally_ = dir_ / "wktally.dat";
  const std::string before_ = record("01-15-1994", before_today(kSome));
  int lock_ = -1;
};

template <typename Param>
class TallyLockedWith : public TallyLocked, public ::testing::WithParamInterface<Param> {};

// How much later than the time a run must wait a loaded machine may see it end: starting it,
// waking it once its wait is over and ending it may each be slow when a few suites share two
// cores. The upper bound of a timed check allows this much; its lower bound allows nothing.
constexpr double kLateBy = 2.0;

// A run that gave up on another node's lock waited `wait` seconds (its 10 s, unless the test
// delayed it) for it, and not much longer: the time from its start to its end is within [wait,
// wait + kLateBy).
inline void expect_lock_wait(double seconds, double wait = 10.0) {
  EXPECT_GE(seconds, wait) << "gave up on the lock too soon";
  EXPECT_LT(seconds, wait + kLateBy) << "waited for the lock too long";
}

// The line a counting run writes to standard error when it started the tally in `dir` (whole).
inline std::string new_tally_notice(const std::string& dir) {
  return "wktally: new tally started in " + dir + "; a board's runs start in its own directory\n";
}

// The reasons the shared-directory rule gives on standard error for another user's entry.
inline constexpr const char* kLinkReason =
    "link of another user in a shared directory, not followed";
inline constexpr const char* kEntryReason = "owned by another user in a shared directory";

// The line a failure leaves on standard error: the file, why, and the failing step's address.
inline std::string error_line(const std::string& path, const std::string& reason,
                              const std::string& address) {
  return "wktally: " + path + ": " + reason + " (" + address + ")\n";
}

// A fatal report: the banner, perhaps the progress texts already shown, then the report line.
inline void expect_fatal(const Result& r, const std::string& message, const std::string& address) {
  EXPECT_EQ(r.code, 1);
  const std::string tail = fatal_text(message, address);
  const bool framed = r.out.size() >= kBanner.size() + tail.size() &&
                      r.out.compare(0, kBanner.size(), kBanner) == 0 &&
                      r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0;
  const std::string middle =
      framed ? r.out.substr(kBanner.size(), r.out.size() - kBanner.size() - tail.size()) : "";
  EXPECT_TRUE(framed && kProgress.compare(0, middle.size(), middle) == 0)
      << "stdout: \"" << escaped(r.out) << "\"\nwant the banner, then \"" << escaped(tail) << "\"";
}
}  // namespace wktally_test
