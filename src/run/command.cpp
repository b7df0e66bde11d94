#include "run/command.h"

#include <algorithm>

namespace wktally {

namespace {

constexpr const char* VersionLine = "wktally 1.0\n";

constexpr const char* Usage =
    "usage: wktally BASE\n"
    "       wktally RESET\n"
    "       wktally --help | -h | --version\n"
    "\n"
    "Counts one call against today's weekday in wktally.dat in the working directory,\n"
    "then rewrites the bulletins BASE.ANS (ANSI colour) and BASE.ASC (plain) that chart\n"
    "the calls of each weekday as bars, and pauses one second (a key cuts it short).\n"
    "RESET restarts the tally at today's date with every count at 1.\n"
    "Every word of the command line but these is part of BASE.\n"
    "\n"
    "Exit status: 0 after a normal run, 1 after a failure.\n"
    "See wktally(1).\n";

}  // namespace

std::string commandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

Argument takeArgument(const std::string& tail) {
  Argument argument;
  argument.overlong = tail.size() > MaxTailLength;
  argument.typed = tail.substr(std::min(tail.find_first_not_of(' '), tail.size()));
  argument.name = argument.typed;
  for (char& c : argument.name) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return argument;
}

Request requestOf(const std::string& tail) {
  if (tail == "--help" || tail == "-h") return Request::Help;
  if (tail == "--version") return Request::Version;
  return Request::Run;
}

std::string usageText() {
  return Usage;
}

std::string versionText() {
  return VersionLine;
}

}  // namespace wktally
