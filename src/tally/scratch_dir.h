// For tests: a fresh directory that the test runs in, removed afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace wktally {

struct ScratchDir {
  std::string path;
  std::string previous;

  ScratchDir() {
    char templ[] = "/tmp/wktally-test.XXXXXX";
    path = mkdtemp(templ);
    char cwd[4096];
    previous = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(path.c_str()) != 0) std::abort();
  }
  ~ScratchDir() {
    if (chdir(previous.c_str()) != 0) return;
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) return;
  }
};

// Returns the whole content of `name`.
inline std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces `name` with `bytes`.
inline void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace wktally
