// The terminal the run draws on and the signals that reach it: taking the terminal, putting it
// back on every way out (a normal end, a fatal end, an ending signal, a stop), holding signals
// from before the tally's lock is asked for until it is let go, and console writes that never
// hold the run.
#pragma once

#include <signal.h>

#include <cstddef>

namespace wktally {

// What the run took of the terminal: the screen (standard output) and the keyboard (standard
// input), each only when it is a terminal and the run is in its foreground.
struct TerminalUse {
  bool present = false;  // standard input or output is a terminal, foreground or not
  bool screen = false;
  bool keyboard = false;
};

// Takes the terminal: hides the cursor and keeps scrolling to rows 1-24 on the screen, and puts
// the keyboard in key-at-a-time mode without echo. A run in the background of its terminal takes
// neither, and is never stopped for writing to it.
TerminalUse takeTerminal();

// Arranges the run's signals. SIGHUP marks the console as gone (see consoleGone). When the run
// took the terminal, SIGINT, SIGTERM and SIGQUIT put the terminal back and end the run by the same
// signal, SIGTSTP puts it back before the run stops, and SIGCONT takes it again once the run is in
// the foreground. A signal ignored when the run began stays ignored. SIGXFSZ and SIGPIPE are
// ignored, so a file-size limit or a console gone away reads as a failed write instead of ending
// the run.
void catchSignals(const TerminalUse& use);

// Returns true once the console has gone away (SIGHUP): nothing more is drawn and no key is
// awaited.
bool consoleGone();

// Puts the terminal back as the run found it; the screen's contents and the cursor position stay.
void releaseTerminal();

// Writes `data` to `fd`, retrying interrupted writes, and returns true when all of it went out.
// Before each write it waits for room, but never longer, in all the waits of the run together,
// than a fifth of a second: the console is only a display, and output nobody takes must not keep
// the run from ending. Returns false when that time ran out or the write failed. Never sets
// O_NONBLOCK on `fd`, whose open file is shared with the board. Safe in a signal handler.
bool writeAll(int fd, const char* data, std::size_t size);

// While one holds, every signal whose default action ends or stops the run waits (besides SIGKILL
// and SIGSTOP, which cannot, and the faults the run itself raises), so that no run stops or ends
// while it asks for or holds the tally's lock, and both bulletins are put in place or neither.
// What was held takes effect once it is let go: by release(), or when it goes.
struct HoldSignals {
  sigset_t previous;
  bool holding = true;
  HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;
  // Lets the held signals through now.
  void release();
  ~HoldSignals();
};

}  // namespace wktally
