// For the tests that hold the built program at an instant with strace: where strace is, if it
// may trace here.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace wktally_test {

// Returns the path of strace, or "" when it is missing or may not trace here.
inline std::string strace_program() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (access(p, X_OK) == 0 &&
        std::system((std::string(p) + " -f -o /dev/null true 2>/dev/null").c_str()) == 0)
      return p;
  }
  return "";
}

}  // namespace wktally_test
