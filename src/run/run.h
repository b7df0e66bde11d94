// The run: banner, the command, then a reset or a counted call with its bulletins.
#pragma once

#include <string>

#include "run/console.h"
#include "run/failure.h"

namespace wktally {

// The line naming the program, in the banner and at the foot of the bulletins.
inline constexpr const char* CreditLine = "WKTALLY 1.0 - Calls by Day of the Week";

// Longest command tail the program takes; a longer one is not a usable bulletin name.
inline constexpr std::size_t MaxTailLength = 126;

// The command: the tail without its leading blanks, as typed and with a-z upper-cased.
struct Argument {
  std::string typed;
  std::string name;
  bool overlong = false;  // the tail was longer than MaxTailLength
};

// Returns the process arguments after the program name joined by single blanks.
std::string commandTail(int argc, const char* const* argv);

// Returns the command of `tail`: leading blanks (not tabs) dropped, letters a-z upper-cased in
// `name`.
Argument takeArgument(const std::string& tail);

// Runs the program once: the banner, then a reset when the command is RESET, else a counted call
// and the bulletins. Throws Failure on any failure.
void runProgram(Console& console, const std::string& tail);

// Shows the fatal report of `failure` and, at a terminal, waits for a key.
void fatalError(Console& console, const Failure& failure);

}  // namespace wktally
