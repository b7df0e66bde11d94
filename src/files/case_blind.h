// Names matched without regard to letter case, as on the systems bulletin boards came from: which
// entry of a directory stands for a name asked for. Pure: it chooses among entries already seen.
#pragma once

#include <string>
#include <vector>

namespace wktally {

// An entry a directory's listing showed, and whether the shared-directory rule lets this run use
// it (an entry gone before it could be looked at may not be used).
struct SeenEntry {
  std::string name;
  bool allowed = false;
};

// Returns true when `a` and `b` are equal but for the case of ASCII letters.
bool equalIgnoringCase(const std::string& a, const std::string& b);

// Returns the entry of `seen` that stands for `wanted`, among those equal to it ignoring ASCII
// case (others in `seen` are passed over): `wanted` itself when seen and allowed, else the first
// allowed one in byte order; else, unless `allowedOnly`, `wanted` itself when seen (to be
// refused), else the first refused one in byte order (to be refused); else "".
std::string chooseIgnoringCase(const std::vector<SeenEntry>& seen, const std::string& wanted,
                               bool allowedOnly);

}  // namespace wktally
