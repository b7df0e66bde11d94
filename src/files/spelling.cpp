/*
 * Tries the case variants of a name against a directory with one fstatat each, in place of reading
 * the directory through. The letters of a single string serve as a binary counter, which
 * probeSpellings starts at its lowest value and steps until it wraps; probeBeatsListing weighs the
 * cost from the same count.
 */
#include "files/spelling.h"

#include <fcntl.h>

#include <cerrno>

#include "files/files.h"

namespace wktally {

namespace {

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

// The distance from an upper-case ASCII letter to its lower-case one.
constexpr char CaseDistance = 'a' - 'A';

}  // namespace

std::size_t spellingCount(const std::string& name) {
  std::size_t letters = 0;
  for (const char c : name) {
    if (isUpper(c) || isLower(c)) ++letters;
  }
  return letters > MaxProbedLetters ? 0 : std::size_t(1) << letters;
}

std::string firstSpelling(const std::string& name) {
  std::string spelling = name;
  for (char& c : spelling) {
    if (isLower(c)) c = char(c - CaseDistance);
  }
  return spelling;
}

bool nextSpelling(std::string& spelling) {
  // For example "Ab" becomes "aB": 'b' is reset to 'B' and carries, then 'A' turns to 'a' and ends
  // the step.
  for (std::size_t i = spelling.size(); i-- > 0;) {
    char& c = spelling[i];
    if (isUpper(c)) {
      c = char(c + CaseDistance);
      return true;
    }
    if (isLower(c)) c = char(c - CaseDistance);  // a carry: on to the letter before
  }
  return false;
}

bool probeBeatsListing(const std::vector<std::string>& names, off_t directorySize) {
  off_t probes = 0;
  for (const std::string& name : names) {
    const std::size_t count = spellingCount(name);
    // One name that can't be probed needs a listing anyway.
    if (count == 0) return false;
    probes += off_t(count);
  }
  return probes * ProbeCostInDirectoryBytes < directorySize;
}

std::optional<std::vector<SeenEntry>> probeSpellings(int dirFd, const struct stat& dir,
                                                     const std::string& name) {
  if (spellingCount(name) == 0) return std::nullopt;
  std::vector<SeenEntry> seen;
  std::string spelling = firstSpelling(name);
  do {
    struct stat st;
    // Not following links lets a dangling one count, judged by its own owner.
    if (fstatat(dirFd, spelling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      seen.push_back({spelling, trustedEntry(dir, st.st_uid)});
    } else if (errno != ENOENT) {
      // Drops what was found so far, since a partial list could hide an earlier match.
      return std::nullopt;
    }
  } while (nextSpelling(spelling));
  return seen;
}

}  // namespace wktally
