// Running the built program with its standard error kept: a pipe read once the run ended (a run's
// lines fit in it), so that a test can hold the line a run writes there byte for byte; and the
// line there that is no failure, the notice of a new tally.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "program.h"

namespace wktally_test {

// The line a counting run writes to standard error when it started the tally in `dir` (whole).
inline std::string new_tally_notice(const std::string& dir) {
  return "wktally: new tally started in " + dir + "; a board's runs start in its own directory\n";
}

// A run's result and what it wrote to standard error.
struct ResultWithErrors {
  Result result;
  std::string errors;
};

// Runs the program with `args` in `cwd` as `options` say (start()), its standard error a pipe;
// returns its result and what it wrote there.
inline ResultWithErrors run_capturing_stderr(const std::vector<std::string>& args,
                                             const std::string& cwd, RunOptions options = {}) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const int write_end = pipe_fds[1];
  const std::function<void()> then = options.before_exec;
  options.before_exec = [write_end, then] {
    if (dup2(write_end, 2) < 0) _exit(125);
    if (then) then();
  };
  const Child child = start(args, cwd, options);
  close(write_end);
  ResultWithErrors got{finish(child), ""};
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) got.errors.append(buf, size_t(n));
  close(pipe_fds[0]);
  return got;
}

}  // namespace wktally_test
