// wktally: counts this call against today's weekday and redraws the board's weekday bulletins.
#include <exception>
#include <string>

#include "files/files.h"
#include "run/command.h"
#include "run/console.h"
#include "run/failure.h"
#include "run/run.h"
#include "run/version.h"

namespace {

// Prints the help or version text; returns the exit status: 0, or 1 after saying on standard
// error why the text could not be written.
int printRequest(wktally::Request request) {
  const std::string text =
      request == wktally::Request::Help ? wktally::usageText() : std::string(wktally::VersionText);
  const int err = wktally::writeFully(1, text.data(), text.size(), wktally::AtFileOffset);
  if (err == 0) return 0;
  const std::string line = std::string("wktally: write error: ") + wktally::errnoReason(err) + "\n";
  wktally::writeFully(2, line.data(), line.size(), wktally::AtFileOffset);  // else nothing to do
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!wktally::openStandardFiles()) return 1;
  const wktally::Request request = wktally::requestOf(argc, argv);
  // An unknown option, help and version touch no file and show no banner.
  if (request == wktally::Request::Refused) {
    const std::string text = wktally::refusalText(wktally::optionWord(argc, argv));
    wktally::writeFully(2, text.data(), text.size(), wktally::AtFileOffset);  // else nothing to do
    return wktally::UsageStatus;
  }
  if (request != wktally::Request::Run) return printRequest(request);
  const std::string tail = wktally::commandTail(argc, argv);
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
