// Console writes that never hold the run: text for standard output or error goes out only as far
// as a reader takes it within a short wait for the whole run, and not at all once the console has
// gone away.
#pragma once

#include <cstddef>

namespace wktally {

// Returns true once the console has gone away (SIGHUP): nothing more is drawn and no key is
// awaited.
bool consoleGone();

// Marks the console as gone; called by the run's SIGHUP handler (see catchSignals). Safe in a
// signal handler.
void markConsoleGone();

// Writes `data` to `fd`, retrying interrupted writes, and returns true when all of it went out.
// Before each write it waits for room, but never longer, in all the waits of the run together,
// than a fifth of a second: the console is only a display, and output nobody takes must not keep
// the run from ending. Returns false when that time ran out or the write failed. Never sets
// O_NONBLOCK on `fd`, whose open file is shared with the board. Safe in a signal handler.
bool writeAll(int fd, const char* data, std::size_t size);

}  // namespace wktally
