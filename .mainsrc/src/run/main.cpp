// wktally: counts this call against today's weekday and redraws the board's weekday bulletins.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "run/command.h"
#include "run/console.h"
#include "run/run.h"
#include "run/version.h"

namespace {

// Writes all of `text` to standard output. Returns 0, or the system's error number when it could
// not be written (a short write that makes no progress counts as a full device).
int printAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += std::size_t(n);
  }
  return 0;
}

// Prints the help or version text; returns the exit status: 0, or 1 after saying on standard
// error why the text could not be written.
int printRequest(wktally::Request request) {
  const int err = printAll(request == wktally::Request::Help ? wktally::usageText()
                                                             : std::string(wktally::VersionText));
  if (err == 0) return 0;
  const std::string line = std::string("wktally: write error: ") + std::strerror(err) + "\n";
  ssize_t ignored = write(2, line.data(), line.size());  // nothing more can be done if it fails
  (void)ignored;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!wktally::openStandardFiles()) return 1;
  const std::string tail = wktally::commandTail(argc, argv);
  const wktally::Request request = wktally::requestOf(tail);
  // Help and version touch no file and show no banner.
  if (request != wktally::Request::Run) return printRequest(request);
  wktally::Console console = wktally::openConsole();
  int status = 0;
  try {
    wktally::runProgram(console, tail);
  } catch (const wktally::Failure& failure) {
    wktally::fatalError(console, failure);
    status = 1;
  } catch (const std::exception&) {
    wktally::fatalError(console,
                        {wktally::Unprintable, wktally::Step::Unknown, "", wktally::Unprintable});
    status = 1;
  }
  wktally::closeConsole(console);
  return status;
}
