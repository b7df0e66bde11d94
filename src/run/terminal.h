// The terminal the run draws on and the signals that reach it: taking the terminal, putting it
// back on every way out (a normal end, a fatal end, an ending signal, a stop), and holding signals
// while the tally is locked.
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

// Writes all of `data` to `fd`, retrying interrupted writes; errors are ignored, since the console
// is only a display. Safe in a signal handler.
void writeAll(int fd, const char* data, std::size_t size);

// While one exists, the ending and stopping signals wait, so that no run stops or ends while it
// holds the tally's lock and both bulletins are put in place or neither.
struct HoldSignals {
  sigset_t previous;
  HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;
  ~HoldSignals();
};

}  // namespace wktally
