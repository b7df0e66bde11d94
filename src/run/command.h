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

// What a command line asks of the program besides a run. Refused: an option the program does
// not know, which must not count a call.
enum class Request { Run, Help, Version, Refused };

// Exit status of a refused command line, as other tools give for a usage error.
inline constexpr int UsageStatus = 2;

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

// Returns Help for a command line of exactly "--help" or "-h", Version for exactly "--version",
// Refused when any other argument begins with '-' once its leading blanks are dropped, else Run.
Request requestOf(int argc, const char* const* argv);

// Returns the first argument that begins with '-' once its leading blanks are dropped, without
// them; "" when there is none.
std::string optionWord(int argc, const char* const* argv);

// Returns what standard error says of a refused command line whose option is `word`: the word,
// how a base beginning with '-' is written, the usage line and where the help is.
std::string refusalText(const std::string& word);

// Returns the text `wktally --help` prints.
std::string usageText();

}  // namespace wktally
