#include "run/terminal.h"

#include <limits.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wktally {

namespace {

// Sequences that hide the cursor and keep scrolling to rows 1-24, and that undo all of that.
// Setting the rows homes the cursor, so ESC 7 and ESC 8 save and restore it around that.
constexpr char StartSequence[] = "\033[?25l\0337\033[1;24r\0338";
constexpr char RestoreSequence[] = "\033[0m\0337\033[r\0338\033[?25h";

// Signals that end the run, after the terminal is put back.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGQUIT};
// Signals held while the tally's lock is asked for and held (besides the real-time ones, see
// HoldSignals): every one whose default action ends or stops the run, but SIGKILL and SIGSTOP,
// which cannot be held, the faults the run itself would raise (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS), which must end it where they happen, and SIGPIPE and SIGXFSZ, which the run
// ignores throughout (see catchSignals).
constexpr int HeldSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGABRT, SIGUSR1,
                               SIGUSR2,   SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR,
                               SIGSTKFLT, SIGIO,   SIGTSTP, SIGTTIN,   SIGTTOU};

// How long, in all, one run waits for room to write its console text (see writeAll): a reader
// that is there at all (a terminal, a board's pipe) takes the few hundred bytes at once, and a
// fifth of a second past the one-second pause is not noticed; one that is stalled costs no more.
constexpr int ConsoleWaitMilliseconds = 200;

// What a signal handler needs to put the terminal back and take it again; set by takeTerminal.
termios savedKeyboardMode;
termios runKeyboardMode;
volatile sig_atomic_t screenTaken = 0;
volatile sig_atomic_t keyboardTaken = 0;
volatile sig_atomic_t terminalHeld = 0;  // the run's modes are in force on the terminal now
volatile sig_atomic_t hungUp = 0;
volatile sig_atomic_t consoleWaitLeft = ConsoleWaitMilliseconds;  // milliseconds

// Returns true when the run is in the foreground of the terminal on `fd`.
bool inForeground(int fd) {
  return tcgetpgrp(fd) == getpgrp();
}

// Puts the terminal back, when the run's modes are in force on it. Uses only async-signal-safe
// calls.
void putBack() {
  if (!terminalHeld) return;
  terminalHeld = 0;
  if (screenTaken) writeAll(1, RestoreSequence, sizeof RestoreSequence - 1);
  if (keyboardTaken) tcsetattr(0, TCSANOW, &savedKeyboardMode);
}

// Takes the terminal again after the run went on from a stop, once it is in the foreground (a run
// continued in the background leaves the terminal alone until it is brought to the foreground).
void takeAgain() {
  if (terminalHeld || !inForeground(screenTaken ? 1 : 0)) return;
  terminalHeld = 1;
  if (screenTaken) writeAll(1, StartSequence, sizeof StartSequence - 1);
  if (keyboardTaken) tcsetattr(0, TCSANOW, &runKeyboardMode);
}

// Installs `handler` for `signal`, unless the signal was ignored when the run began.
void catchUnlessIgnored(int signal, void (*handler)(int)) {
  struct sigaction action, previous;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;  // no SA_RESTART: waits for a key or the pause look again
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, &previous);
  if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
}

// Lets `signal` take its default action now.
void raiseByDefault(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

void onEndingSignal(int signal) {
  putBack();
  raiseByDefault(signal);
  _exit(128 + signal);  // only if the default action somehow did not end the run
}

void onStop(int signal) {
  const int savedErrno = errno;
  putBack();
  raiseByDefault(signal);
  // Here the run goes on again (SIGCONT).
  catchUnlessIgnored(signal, onStop);
  takeAgain();
  errno = savedErrno;
}

void onContinue(int) {
  const int savedErrno = errno;
  takeAgain();
  errno = savedErrno;
}

void onHangUp(int) {
  hungUp = 1;
}

// Returns the milliseconds from `from` to now on the monotonic clock, at least 1.
int millisecondsSince(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long spent = (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
  return spent < 1 ? 1 : spent > INT_MAX ? INT_MAX : int(spent);
}

// Returns true once `fd` has room for a write of up to PIPE_BUF bytes that does not wait, after
// waiting for that at most what is left of the run's console wait (which the wait uses up).
bool roomToWrite(int fd) {
  for (;;) {
    pollfd out{fd, POLLOUT, 0};
    int ready = poll(&out, 1, 0);
    if (ready == 0 && consoleWaitLeft > 0) {
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      ready = poll(&out, 1, consoleWaitLeft);
      const int spent = millisecondsSince(start);
      consoleWaitLeft = spent >= consoleWaitLeft ? 0 : consoleWaitLeft - spent;
    }
    if (ready < 0 && errno == EINTR && !hungUp) continue;
    // POLLERR or POLLHUP: the write that follows reports it; POLLNVAL: no file to write to.
    return ready > 0 && !(out.revents & POLLNVAL);
  }
}

}  // namespace

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (!roomToWrite(fd)) return false;
    // No more than PIPE_BUF at once: a pipe with room takes that much whole, without waiting.
    const ssize_t put = ::write(fd, data, size < PIPE_BUF ? size : PIPE_BUF);
    if (put < 0 && errno == EINTR && !hungUp) continue;
    if (put <= 0) return false;
    data += put;
    size -= std::size_t(put);
  }
  return true;
}

TerminalUse takeTerminal() {
  TerminalUse use;
  const bool screenIsTerminal = isatty(1) == 1;
  const bool keyboardIsTerminal = tcgetattr(0, &savedKeyboardMode) == 0;
  use.present = screenIsTerminal || keyboardIsTerminal;
  use.screen = screenIsTerminal && inForeground(1);
  if (keyboardIsTerminal && inForeground(0)) {
    runKeyboardMode = savedKeyboardMode;
    runKeyboardMode.c_lflag &= ~tcflag_t(ICANON | ECHO);
    runKeyboardMode.c_cc[VMIN] = 1;
    runKeyboardMode.c_cc[VTIME] = 0;
    use.keyboard = tcsetattr(0, TCSANOW, &runKeyboardMode) == 0;
  }
  screenTaken = use.screen;
  keyboardTaken = use.keyboard;
  terminalHeld = use.screen || use.keyboard;
  if (use.screen) writeAll(1, StartSequence, sizeof StartSequence - 1);
  return use;
}

void catchSignals(const TerminalUse& use) {
  catchUnlessIgnored(SIGHUP, onHangUp);
  if (use.screen || use.keyboard) {
    for (int signal : EndingSignals) catchUnlessIgnored(signal, onEndingSignal);
    catchUnlessIgnored(SIGTSTP, onStop);
    catchUnlessIgnored(SIGCONT, onContinue);
  }
  // A run at a terminal, in its foreground or not, is never stopped for writing to it.
  if (use.present) signal(SIGTTOU, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

bool consoleGone() {
  return hungUp != 0;
}

void releaseTerminal() {
  putBack();
  screenTaken = 0;
  keyboardTaken = 0;
}

HoldSignals::HoldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : HeldSignals) sigaddset(&held, signal);
  // Every real-time signal ends the run by default. The lock's wait lets its own through while it
  // waits (see tally.cpp).
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &previous);
}

void HoldSignals::release() {
  if (!holding) return;
  holding = false;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

HoldSignals::~HoldSignals() {
  release();
}

}  // namespace wktally
