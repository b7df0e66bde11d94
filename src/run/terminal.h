// The terminal the run draws on and the signals that reach it: taking the terminal, and putting
// it back on every way out (a normal end, a fatal end, an ending signal, a stop).
#pragma once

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

// Arranges the run's signals. SIGHUP marks the console as gone (see consoleGone, in
// console_write.h). When the run took the terminal, SIGINT, SIGTERM and SIGQUIT put the terminal
// back and end the run by the same signal, SIGTSTP puts it back before the run stops, and SIGCONT
// takes it again once the run is in the foreground. A signal ignored when the run began stays
// ignored. SIGXFSZ and SIGPIPE are ignored, so a file-size limit or a console gone away reads as a
// failed write instead of ending the run.
void catchSignals(const TerminalUse& use);

// Puts the terminal back as the run found it; the screen's contents and the cursor position stay.
void releaseTerminal();

}  // namespace wktally
