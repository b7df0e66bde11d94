#include "run/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wktally {

namespace {

// Sequences that hide the cursor and keep scrolling to rows 1-24, and that undo all of that at the
// end of the run. Setting the rows homes the cursor, so ESC 7 and ESC 8 save and restore it around
// that.
constexpr char StartSequence[] = "\033[?25l\0337\033[1;24r\0338";
constexpr char RestoreSequence[] = "\033[0m\0337\033[r\0338\033[?25h";

// ANSI colour numbers of the text palette's eight base colours (the palette's 1 is blue, ANSI's 4).
constexpr int AnsiColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The length of one timer tick and the ticks of one second, as the old PC timer counted them.
constexpr double TicksPerSecond = 18.2;
constexpr int TicksInSecond = 18;

// What a signal handler needs to put the terminal back; set once by openConsole.
termios savedKeyboardMode;
volatile sig_atomic_t restoreKeyboard = 0;
volatile sig_atomic_t restoreScreen = 0;

// Writes all of `data` to `fd`; errors are ignored, since the console is only a display.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    size -= std::size_t(put);
  }
}

// Puts the terminal back as the run found it. Uses only async-signal-safe calls.
void restoreTerminal() {
  if (restoreScreen) writeAll(1, RestoreSequence, sizeof RestoreSequence - 1);
  if (restoreKeyboard) tcsetattr(0, TCSANOW, &savedKeyboardMode);
}

void onSignal(int signal) {
  restoreTerminal();
  _exit(128 + signal);
}

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Returns the number of keys waiting on the keyboard.
int keysWaiting() {
  int count = 0;
  return ioctl(0, FIONREAD, &count) == 0 ? count : 0;
}

timespec monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

double secondsBetween(const timespec& from, const timespec& to) {
  return double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) / 1e9;
}

timespec toTimespec(double seconds) {
  timespec span;
  span.tv_sec = time_t(seconds);
  span.tv_nsec = long((seconds - double(span.tv_sec)) * 1e9);
  return span;
}

void emitColor(Console& console) {
  const int fg = console.foreground & 15;
  const int fgCode = fg < 8 ? 30 + AnsiColor[fg] : 90 + AnsiColor[fg - 8];
  char sequence[32];
  std::snprintf(sequence, sizeof sequence, "\x1b[0;%d;%dm", fgCode,
                40 + AnsiColor[console.background & 7]);
  console.pending += sequence;
}

// Moves to column 1 of the next row, scrolling rows 1-24 when on row 24.
void lineEnd(Console& console) {
  console.pending += "\r\n";
  console.column = 1;
  if (console.terminal && console.row < ScrollRows) ++console.row;
}

}  // namespace

Console openConsole() {
  Console console;
  console.terminal = isatty(1) == 1;
  if (isatty(0) == 1 && tcgetattr(0, &savedKeyboardMode) == 0) {
    termios keyAtATime = savedKeyboardMode;
    keyAtATime.c_lflag &= ~tcflag_t(ICANON | ECHO);
    keyAtATime.c_cc[VMIN] = 1;
    keyAtATime.c_cc[VTIME] = 0;
    console.keyboard = tcsetattr(0, TCSANOW, &keyAtATime) == 0;
  }
  restoreKeyboard = console.keyboard;
  restoreScreen = console.terminal;

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigfillset(&action.sa_mask);
  for (int signal : HandledSignals) sigaction(signal, &action, nullptr);
  // A console that has gone away must not stop a call from being counted.
  signal(SIGPIPE, SIG_IGN);

  if (console.terminal) console.pending += StartSequence;
  return console;
}

void clearScreen(Console& console) {
  if (console.terminal) {
    emitColor(console);
    console.pending += "\x1b[2J\x1b[H";
  }
  console.row = 1;
  console.column = 1;
}

void setColor(Console& console, int foreground, int background) {
  console.foreground = foreground;
  console.background = background;
  if (console.terminal) emitColor(console);
}

void setColor(Console& console, int foreground) {
  setColor(console, foreground, console.background);
}

void moveTo(Console& console, int row, int column) {
  console.row = row;
  console.column = column;
  if (console.terminal) {
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    console.pending += sequence;
  }
}

void write(Console& console, const std::string& text) {
  if (!console.terminal) {
    console.pending += text;
    return;
  }
  const int room = ScreenColumns + 1 - console.column;
  if (int(text.size()) > room && console.column != 1) lineEnd(console);
  std::size_t done = 0;
  while (done < text.size()) {
    if (console.column > ScreenColumns) lineEnd(console);
    const std::size_t piece =
        std::min(text.size() - done, std::size_t(ScreenColumns + 1 - console.column));
    console.pending.append(text, done, piece);
    console.column += int(piece);
    done += piece;
  }
}

void writeLine(Console& console, const std::string& text) {
  write(console, text);
  lineEnd(console);
}

void pauseOrKey(Console& console, int seconds) {
  flush(console);
  const timespec start = monotonicNow();
  const double length = seconds * TicksInSecond / TicksPerSecond;
  // Keys typed before the wait do not end it: only a count above this one does.
  const int keysBefore = console.keyboard ? keysWaiting() : 0;
  bool watchByPoll = console.keyboard && keysBefore == 0;
  for (;;) {
    const double left = length - secondsBetween(start, monotonicNow());
    if (left <= 0) return;
    if (watchByPoll) {
      // Nothing waiting: sleep in poll until a key arrives or the time is up.
      pollfd keyboard{0, POLLIN, 0};
      const timespec span = toTimespec(left);
      if (ppoll(&keyboard, 1, &span, nullptr) > 0) {
        if ((keyboard.revents & POLLIN) && keysWaiting() > 0) return;
        watchByPoll = false;  // the keyboard hung up: just sleep out the time
      }
    } else {
      // Keys already waiting would wake poll at once, so look once a tick instead; with no keyboard
      // there is nothing to look at, so sleep the whole time.
      const timespec span =
          toTimespec(console.keyboard ? std::min(left, 1 / TicksPerSecond) : left);
      nanosleep(&span, nullptr);
      if (console.keyboard && keysWaiting() > keysBefore) return;
    }
  }
}

void waitForKey(Console& console) {
  flush(console);
  if (!console.keyboard) return;
  tcflush(0, TCIFLUSH);
  char key;
  while (read(0, &key, 1) < 0 && errno == EINTR) {
  }
}

void flush(Console& console) {
  writeAll(console.fd, console.pending.data(), console.pending.size());
  console.pending.clear();
}

void closeConsole(Console& console) {
  if (console.terminal) console.pending += RestoreSequence;
  flush(console);
  if (console.keyboard) tcsetattr(0, TCSANOW, &savedKeyboardMode);
  restoreKeyboard = 0;
  restoreScreen = 0;
}

HoldSignals::HoldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : HandledSignals) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &previous);
}

HoldSignals::~HoldSignals() {
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace wktally
