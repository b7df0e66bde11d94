// The console operations: clearing, colours, the cursor, text and the pause, drawn on a terminal
// with control sequences or written as plain text with CR LF line ends to a file or pipe.
#include "run/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "files/waiting.h"
#include "run/console_write.h"
#include "run/terminal.h"

namespace wktally {

namespace {

// ANSI colour numbers of the text palette's eight base colours (the palette's 1 is blue, ANSI's 4).
constexpr int AnsiColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The pause is counted in ticks of a timer that ticks 18.2 times a second, 18 ticks to each second
// of the pause (so a second of the pause lasts 18 / 18.2 s); keys are looked for once a tick.
constexpr double TimerTicksPerSecond = 18.2;
constexpr int TicksPerPauseSecond = 18;

// Returns the number of keys waiting on the keyboard.
int keysWaiting() {
  int count = 0;
  return ioctl(0, FIONREAD, &count) == 0 ? count : 0;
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
  const TerminalUse use = takeTerminal();
  catchSignals(use);
  Console console;
  console.terminal = use.screen;
  console.keyboard = use.keyboard;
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

// The colours go in the order a console program names them, foreground first.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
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

PauseStart startPause(const Console& console) {
  PauseStart since;
  since.start = monotonicNow();
  since.keysBefore = console.keyboard ? keysWaiting() : 0;
  return since;
}

void pauseOrKey(Console& console, int seconds, const PauseStart& since) {
  flush(console);
  const double length = seconds * TicksPerPauseSecond / TimerTicksPerSecond;
  // Keys typed before the wait do not end it: only a count above the one at its start does.
  const int keysBefore = since.keysBefore;
  bool watchByPoll = console.keyboard && keysBefore == 0;
  while (!consoleGone()) {
    const double left = length - secondsBetween(since.start, monotonicNow());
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
          toTimespec(console.keyboard ? std::min(left, 1 / TimerTicksPerSecond) : left);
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
  while (!consoleGone() && read(0, &key, 1) < 0 && errno == EINTR) {
  }
}

void flush(Console& console) {
  if (!consoleGone() && !console.dropped) {
    console.dropped = !writeAll(console.fd, console.pending.data(), console.pending.size());
  }
  console.pending.clear();
}

void closeConsole(Console& console) {
  flush(console);
  releaseTerminal();
}

}  // namespace wktally
