// The 80 x 25 text console the run draws on. On a terminal it is drawn with ECMA-48 control
// sequences; when standard output is a file or pipe, only the plain text goes out, with CR LF line
// ends.
#pragma once

#include <signal.h>

#include <string>

namespace wktally {

inline constexpr int ScreenColumns = 80;
inline constexpr int ScrollRows = 24;  // rows 1-24 scroll; row 25 never does
inline constexpr int ScreenRows = 25;

struct Console {
  int fd = 1;
  bool terminal = false;  // standard output is a terminal: draw with control sequences
  bool keyboard = false;  // standard input is a terminal whose mode the run changed
  int row = 1;
  int column = 1;  // 81 once a character was written in column 80 and the row has not yet wrapped
  int foreground = 7;
  int background = 0;
  std::string pending;  // output not yet written to fd
};

// Returns the console of this run, after hiding the cursor, setting the scrolling rows, putting the
// keyboard in key-at-a-time mode without echo, and arranging for SIGINT, SIGTERM and SIGHUP to
// restore the terminal and exit with 128 plus the signal number.
Console openConsole();

// Blanks the screen in the current colours; the cursor goes to row 1, column 1.
void clearScreen(Console& console);

// Sets the colours (text palette 0-15, background 0-7) of what is written or cleared afterwards.
void setColor(Console& console, int foreground, int background);
void setColor(Console& console, int foreground);

// Moves the cursor to `row`, `column`, counted from 1.
void moveTo(Console& console, int row, int column);

// Writes `text` at the cursor. Text that does not fit in the rest of the row starts on the next one
// (unless the cursor is in column 1); text past column 80 wraps to the next row.
void write(Console& console, const std::string& text);

// Writes `text`, then moves to column 1 of the next row; on row 24 the rows 1-24 scroll up.
void writeLine(Console& console, const std::string& text);

// Waits `seconds` of 18 ticks of the 18.2 Hz timer each, or until a key is typed during the wait.
// The key stays unread. Sleeps; never spins.
void pauseOrKey(Console& console, int seconds);

// Discards keys already typed, then waits for one key, unread on screen.
void waitForKey(Console& console);

// Writes out whatever output is pending.
void flush(Console& console);

// Flushes, shows the cursor, resets colours and scrolling rows and the keyboard's mode; the
// screen's contents and the cursor position stay as they are.
void closeConsole(Console& console);

// While one exists, SIGINT, SIGTERM and SIGHUP wait, so that a step that replaces files finishes
// whole.
struct HoldSignals {
  sigset_t previous;
  HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;
  ~HoldSignals();
};

}  // namespace wktally
