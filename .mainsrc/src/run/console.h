// The 80 x 25 text console the run draws on. On a terminal it is drawn with ECMA-48 control
// sequences; when standard output is a file or pipe, only the plain text goes out, with CR LF line
// ends.
#pragma once

#include <time.h>

#include <string>

namespace wktally {

inline constexpr int ScreenColumns = 80;
inline constexpr int ScrollRows = 24;  // rows 1-24 scroll; row 25 never does

struct Console {
  int fd = 1;
  bool terminal = false;  // standard output is the run's terminal: draw with control sequences
  bool keyboard = false;  // standard input is the run's terminal, in key-at-a-time mode
  int row = 1;
  int column = 1;  // 81 once a character was written in column 80 and the row has not yet wrapped
  int foreground = 7;
  int background = 0;
  std::string pending;   // output not yet written to fd
  bool dropped = false;  // output could not be written in time: the rest of it is dropped too
};

// When a pause began, and how many keys were already waiting then (they do not end it).
struct PauseStart {
  timespec start;
  int keysBefore = 0;
};

// Returns the console of this run, after taking the terminal and arranging the run's signals
// (see terminal.h).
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

// Returns the start of a pause beginning now.
PauseStart startPause(const Console& console);

// Waits until `seconds` of 18 ticks of the 18.2 Hz timer each have passed since `since`, or until a
// key is typed after it, or the console goes away. The key stays unread. Sleeps; never spins.
void pauseOrKey(Console& console, int seconds, const PauseStart& since);

// Discards keys already typed, then waits for one key, unread on screen.
void waitForKey(Console& console);

// Writes out whatever output is pending. It is dropped once the console has gone away, and from
// the first time it could not be written within the run's short wait for room (see writeAll) to
// the end of the run, so that output nobody reads never holds the run, and no later text shows
// without an earlier one.
void flush(Console& console);

// Flushes and puts the terminal back: cursor shown, colours and scrolling rows reset, the
// keyboard's mode restored; the screen's contents and the cursor position stay as they are.
void closeConsole(Console& console);

}  // namespace wktally
