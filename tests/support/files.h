// Scratch directories and byte-exact files, shared by the unit tests and the tests that run the
// built program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace wktally_test {

namespace fs = std::filesystem;

// A fresh directory under /tmp, open to every user (for runs as nobody), removed with all it holds
// when the test ends. Made with Enter::yes, the test works inside it until then (for the unit
// tests, whose code under test names files relative to the working directory).
class TempDir {
 public:
  enum class Enter { no, yes };

  explicit TempDir(Enter enter = Enter::no) {
    char name[] = "/tmp/wktally-test.XXXXXX";
    // Without a directory of its own a test would work on whatever the empty path resolves to:
    // stop it here, which fails the test.
    if (mkdtemp(name) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = name;
    chmod(name, 0755);
    if (enter == Enter::yes) {
      previous_ = fs::current_path();
      fs::current_path(path_);
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!previous_.empty()) fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Removes everything inside, leaving the directory itself.
  void clear() const {
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
  }

 private:
  std::string path_;
  fs::path previous_;
};

// Names each case of a parameterised test by the `name` its parameter carries:
// INSTANTIATE_TEST_SUITE_P(Group, Test, ::testing::Values(...), case_name).
inline const auto case_name = [](const auto& test) { return std::string(test.param.name); };

// The whole content of `path`; empty when it cannot be read.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content of `path` with `bytes`, creating it with `mode` when it is missing.
inline void write_bytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  EXPECT_EQ(fchmod(fd, mode), 0) << path;
  close(fd);
}

// Names in a directory, or relative paths of the whole tree below it.
inline std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string());
  return names;
}

inline std::set<std::string> tree_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& entry : files) names.insert(entry.first);
  return names;
}

// Every entry below a directory, named by its path from there (a link by its own name, not the
// file it reaches): a regular file's bytes, "<dir>", "-> target" for a link, "<other>" else.
inline std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      files[name] = "<dir>";
    } else {
      files[name] = e.is_regular_file() ? read_bytes(e.path()) : "<other>";
    }
  }
  return files;
}

// The permission bits of `path` (links followed), with set-id and sticky; 0 when it is missing.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True when a run's temporary file (".wktally." and the bulletin's name) is left below `dir`.
inline bool has_temp_file(const std::string& dir) {
  for (const auto& name : tree(dir))
    if (fs::path(name).filename().string().rfind(".wktally.", 0) == 0) return true;
  return false;
}

// Returns the `number`th new-file name a run under the tally `tally` has for the bulletin `name`:
// ".wktally.", the tally's device and inode in hex, the number unless it is 0, and the name.
inline std::string new_file_name(const std::string& tally, const std::string& name,
                                 int number = 0) {
  struct stat st {};
  EXPECT_EQ(stat(tally.c_str(), &st), 0) << tally;
  char id[80];
  std::snprintf(id, sizeof id, number == 0 ? ".wktally.%llx-%llx." : ".wktally.%llx-%llx-%d.",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), number);
  return id + name;
}

}  // namespace wktally_test
