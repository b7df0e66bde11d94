// wktally: counts this call against today's weekday and redraws the board's weekday bulletins.
#include <exception>

#include "run/console.h"
#include "run/run.h"

int main(int argc, char** argv) {
  wktally::Console console = wktally::openConsole();
  int status = 0;
  try {
    wktally::runProgram(console, wktally::commandTail(argc, argv));
  } catch (const wktally::Failure& failure) {
    wktally::fatalError(console, failure);
    status = 1;
  } catch (const std::exception&) {
    wktally::fatalError(console, {wktally::Unprintable, wktally::Step::Unknown});
    status = 1;
  }
  wktally::closeConsole(console);
  return status;
}
