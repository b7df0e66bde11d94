// Finding a name ignoring ASCII case by looking up its spellings one by one, for directories too
// large to list cheaply: a look-up costs the same in a directory of any size, a listing grows with
// it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "files/case_blind.h"

namespace wktally {

// Most ASCII letters in a name whose spellings are looked up (2 to this many spellings): enough for
// an 8.3 name of letters only.
inline constexpr std::size_t MaxProbedLetters = 12;

// About as much as one look-up of a missing name costs, in bytes of a directory listed (its
// st_size): some four entries of ext4.
inline constexpr off_t ProbeCostInDirectoryBytes = 128;

// Returns how many spellings `name` has, counting itself, that differ from it only in the case of
// ASCII letters (2 to the number of its letters), or 0 when it has more than MaxProbedLetters
// letters and is never probed.
std::size_t spellingCount(const std::string& name);

// Returns the first spelling of `name` in byte order: each ASCII letter upper case.
std::string firstSpelling(const std::string& name);

// Steps `spelling` to the next spelling in byte order and returns true; after the last (each
// letter lower case) returns false and leaves it the first again. Upper-case letters sort before
// every lower-case one and the other bytes are the same in every spelling, so this counts in
// binary with the letters as digits, the leftmost highest, upper case 0.
bool nextSpelling(std::string& spelling);

// Returns true when looking up every spelling of each of `names` costs less than listing once a
// directory whose st_size is `directorySize`. Never for a name with too many letters, nor for a
// directory of size 0 (a file system that does not tell).
bool probeBeatsListing(const std::vector<std::string>& names, off_t directorySize);

// Returns the spellings of `name` that are entries of the directory open as `dirFd`, whose status
// is `dir`, in byte order, each with whether trustedEntry allows it there: what a listing shows of
// it, for chooseIgnoringCase. nullopt when `name` has too many letters, or a look-up failed other
// than for a missing entry, and only a listing can tell. (On a file system that itself ignores
// case, a spelling not stored as such is found as well: the caller looks for a name as given
// before it looks for it ignoring case.)
std::optional<std::vector<SeenEntry>> probeSpellings(int dirFd, const struct stat& dir,
                                                     const std::string& name);

}  // namespace wktally
