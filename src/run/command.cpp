// The command tail: blanks stripped, letters upper-cased, and what it asks for.
#include "run/command.h"

#include <algorithm>

#include "run/failure.h"

namespace wktally {

namespace {

// What `wktally --help` prints, in the form GNU programs use; every line shorter than 80 columns.
constexpr const char* Usage =
    "Usage: wktally BASE | RESET | --help | --version\n"
    "Count one call against today's weekday in wktally.dat in the working\n"
    "directory, then rewrite the bulletins BASE.ANS (ANSI colour) and BASE.ASC\n"
    "(plain) that chart the calls of each weekday as bars, and pause one second\n"
    "(a key cuts it short).\n"
    "\n"
    "  BASE           the bulletins' path and name without extension, such as\n"
    "                   /srv/bbs/text/weekly; names are matched ignoring case\n"
    "  RESET          (in any letter case) restart the tally at today's date with\n"
    "                   every count at 1; no call is counted\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "-h, --help, --version and RESET work only as the whole command line. Any\n"
    "other argument that begins with - (such as -v or --HELP) is refused and\n"
    "counts nothing: a BASE that begins with - is written ./-NAME.\n"
    "\n"
    "Exit status:\n"
    " 0  if OK,\n"
    " 1  if the run failed and said why, or if this text could not be written,\n"
    " 2  if an option was not known.\n"
    "\n"
    "Full documentation: man wktally\n";

}  // namespace

// Joining loses the argument boundaries: one quoted argument "a b" and two arguments a and b give
// the same tail. With no arguments the tail is empty.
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
  // Measured before the blanks are dropped, so leading blanks count too: 126 characters pass, 127
  // do not. The text is kept whole either way.
  argument.overlong = tail.size() > MaxTailLength;
  // For an empty or all-blank tail the search gives npos, which substr would throw on; the clamp
  // to size() makes it "" instead.
  argument.typed = tail.substr(std::min(tail.find_first_not_of(' '), tail.size()));
  argument.upperCased = argument.typed;
  for (char& c : argument.upperCased) {
    // Plain ASCII arithmetic, so no locale matters and bytes above 0x7F stay as typed.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return argument;
}

bool badName(const Argument& argument) {
  const std::string& base = argument.typed;
  // The test for empty must come before back(), which is undefined on an empty string.
  if (argument.overlong || base.empty() || base.back() == '/') return true;
  for (const char c : base) {
    // Where char is signed, a byte such as 0xE9 is negative and would count as a control character
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '*' || c == '?') return true;
  }
  return false;
}

Request requestOf(int argc, const char* const* argv) {
  const std::string tail = commandTail(argc, argv);
  // Compared with blanks intact: " --help" or "--help x" does not match here and ends as Refused
  // through optionWord.
  if (tail == "--help" || tail == "-h") return Request::Help;
  if (tail == "--version") return Request::Version;
  return optionWord(argc, argv).empty() ? Request::Run : Request::Refused;
}

std::string optionWord(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // Each argument is looked at by itself, so "weekly -x" in quotes is no option, while weekly
    // and -x apart are refused.
    const std::string word = takeArgument(argv[i]).typed;
    if (!word.empty() && word.front() == '-') return word;
  }
  return "";
}

// Expects a word as optionWord returns it, dash first: -v gives the hint ./-v.
std::string refusalText(const std::string& word) {
  const std::string shown = printable(word);
  return "wktally: unknown option " + shown + " (a base that begins with - is written ./" + shown +
         ")\nUsage: wktally BASE | RESET | --help | --version\n"
         "Try 'wktally --help' for more information.\n";
}

std::string usageText() {
  return Usage;
}

}  // namespace wktally
