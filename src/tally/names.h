// File names matched without regard to letter case, as on the systems bulletin boards came from.
#pragma once

#include <string>

#include "run/failure.h"

namespace wktally {

// Returns true when `a` and `b` are equal but for the case of ASCII letters.
bool equalIgnoringCase(const std::string& a, const std::string& b);

// Returns `path` with each component as it stands on the file system: the component as given when
// it exists, otherwise the first entry of its directory (in byte order) equal to it ignoring ASCII
// case. A last component that matches nothing is kept as given, so that it can be created. Throws
// at `step` when a directory on the way does not exist or cannot be searched.
std::string matchPath(const std::string& path, Step step);

}  // namespace wktally
