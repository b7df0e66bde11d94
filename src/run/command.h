// The command the run is given: the tail of its command line, and what it asks for. Pure: no
// file, terminal or signal call.
#pragma once

#include <cstddef>
#include <string>

namespace wktally {

// Longest command tail the program takes; a longer one is not a usable bulletin name.
inline constexpr std::size_t MaxTailLength = 126;

// The reason standard error gives for a run with no command at all: what it lacks, the usage and
// where the help is.
inline constexpr const char* MissingBase =
    "no bulletin base given: usage: wktally BASE | RESET (see wktally --help)";

// The command: the tail without its leading blanks, as typed and with a-z upper-cased.
struct Argument {
  std::string typed;
  std::string upperCased;
  bool overlong = false;  // the tail was longer than MaxTailLength
};

// What a command line asks of the program besides a run.
enum class Request { Run, Help, Version };

// Returns the process arguments after the program name joined by single blanks.
std::string commandTail(int argc, const char* const* argv);

// Returns the command of `tail`: leading blanks (not tabs) dropped, letters a-z upper-cased in
// `upperCased`.
Argument takeArgument(const std::string& tail);

// Returns true when `argument` could never name a bulletin: too long a tail, an empty name, a
// name ending in a slash, or a wildcard ('*', '?') or control character (below 0x20, or DEL) in
// it. (A name part too long for the file system cannot fit in a tail that is not too long; the
// system's own refusal of a name reads as "Bad file name" as well.)
bool badName(const Argument& argument);

// Returns Help for a tail of exactly "--help" or "-h", Version for "--version", else Run.
Request requestOf(const std::string& tail);

// Returns the text `wktally --help` prints.
std::string usageText();

}  // namespace wktally
