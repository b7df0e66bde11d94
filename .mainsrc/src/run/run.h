// The run: banner, the command, then a reset or a counted call with its bulletins.
#pragma once

#include <string>

#include "run/console.h"
#include "run/failure.h"

namespace wktally {

// Opens /dev/null on each of standard input, output and error that is closed, so that no file the
// run opens can take their place and receive console text; where there is no /dev/null (a jail),
// the root directory as a place only (O_PATH). Returns false when that cannot be done.
bool openStandardFiles();

// Runs the program once: the banner, then a reset when the command is RESET, else a counted call
// and the bulletins. Throws Failure on any failure.
void runProgram(Console& console, const std::string& tail);

// Shows the fatal report of `failure` and, at a terminal, waits for a key. Standard error gets the
// line of errorLine too, unless it is the console's own terminal.
void fatalError(Console& console, const Failure& failure);

}  // namespace wktally
