// The terminal: taken for the run and put back on every way out, and the signals that reach it.
#include "run/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/console_write.h"

namespace wktally {

namespace {

// Sequences that hide the cursor and keep scrolling to rows 1-24, and that undo all of that.
// Setting the rows homes the cursor, so ESC 7 and ESC 8 save and restore it around that.
constexpr char StartSequence[] = "\033[?25l\0337\033[1;24r\0338";
constexpr char RestoreSequence[] = "\033[0m\0337\033[r\0338\033[?25h";

// Signals that end the run, after the terminal is put back.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// What a signal handler needs to put the terminal back and take it again; set by takeTerminal.
termios savedKeyboardMode;
termios runKeyboardMode;
volatile sig_atomic_t screenTaken = 0;
volatile sig_atomic_t keyboardTaken = 0;
volatile sig_atomic_t terminalHeld = 0;  // the run's modes are in force on the terminal now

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
  markConsoleGone();
}

}  // namespace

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

void releaseTerminal() {
  putBack();
  screenTaken = 0;
  keyboardTaken = 0;
}

}  // namespace wktally
