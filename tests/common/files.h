// Files, shell commands and xorriso-made images for the tests that build
// trees on disk.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::test {

// Writes a file, creating its parent directories; fails the test when it
// cannot.
inline void writeFile(const std::string& path, std::string_view data) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

// The whole file; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Single-quoted for the shell, whatever the text holds.
inline std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; gives its exit status (128 + the signal that ended
// it, -1 when it could not start).
inline int sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  if (r == -1) return -1;
  return WIFEXITED(r) ? WEXITSTATUS(r) : 128 + WTERMSIG(r);
}

// Runs a shell command and gives its standard output; fails the test when
// the exit status is not 0.
inline std::string shOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (st != 0) ADD_FAILURE() << "command failed (" << st << "): " << cmd;
  return out;
}

// xorriso -as mkisofs <opts> of the tree, written to out, times recorded in
// UTC; fails the test with xorriso's messages when it fails. xorriso writes
// Rock Ridge unless told --norock.
inline void makeIso(const std::string& tree, const std::string& out, const std::string& opts = "-R") {
  const std::string log = out + ".log";
  int rc = sh("TZ=UTC xorriso -as mkisofs " + opts + " -quiet -o " + shellQuote(out) + " " +
              shellQuote(tree) + " 2>" + shellQuote(log));
  EXPECT_EQ(rc, 0) << readFile(log);
  std::remove(log.c_str());
}

}  // namespace tw::test
