// File work shared by the tally file and the bulletins: names matched without regard to letter
// case, as on the systems bulletin boards came from, and whole writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// Writes all `size` bytes of `data` to `fd` from file offset `offset`. Throws at `step` when the
// system refuses, and "Disk full" when it stores fewer bytes than asked.
void writeFully(int fd, const void* data, std::size_t size, off_t offset, Step step);

}  // namespace wktally
