// wktally: counts this call against today's weekday and redraws the board's weekday bulletins.
#include <unistd.h>

#include <exception>
#include <string>

#include "run/command.h"
#include "run/console.h"
#include "run/run.h"

int main(int argc, char** argv) {
  if (!wktally::openStandardFiles()) return 1;
  const std::string tail = wktally::commandTail(argc, argv);
  const wktally::Request request = wktally::requestOf(tail);
  if (request != wktally::Request::Run) {
    // Help and version touch no file and show no banner.
    const std::string text =
        request == wktally::Request::Help ? wktally::usageText() : wktally::versionText();
    return write(1, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
  }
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
