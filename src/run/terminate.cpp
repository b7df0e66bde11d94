// What std::terminate does in the statically linked program: says so on standard error and
// aborts. The C++ library's own handler would name the exception's type, and for that brings in
// a demangler and stdio, some 45 KiB of code the system maps into every run though no run reaches
// it (every exception is caught in one place).
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

// Never returns: the process ends with SIGABRT, as under the library's handler.
void __verbose_terminate_handler() {
  static const char text[] = "wktally: terminated\n";
  const ssize_t ignored = write(2, text, sizeof text - 1);  // nothing more can be done if it fails
  (void)ignored;
  std::abort();
}

}  // namespace __gnu_cxx
