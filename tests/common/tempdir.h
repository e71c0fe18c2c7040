// A fresh directory under /tmp for one test (or one suite), removed with
// everything in it, including what a test made unreadable.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tw-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    restore(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Writes the file rel (its folders must exist).
  void write(std::string_view rel, std::string_view text) const {
    std::ofstream(*this / rel, std::ios::binary) << text;
  }

 private:
  // Gives the owner back every permission a test took away, so that
  // removal can enter and delete everything. Links are not followed.
  static void restore(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::directory) return;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) restore(it->path());
  }

  std::string path_;
};

}  // namespace tw::test
