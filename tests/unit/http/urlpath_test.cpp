#include "http/urlpath.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::http {
namespace {

struct EscapedCase {
  std::string rawPath, path, want;
};

TEST(EscapedPath, KeepsTheSentFormOnlyWhenItEncodesThePath) {
  const EscapedCase cases[] = {
      // The sent form is reused, escapes and their letter case untouched.
      {"/a%20b", "/a b", "/a%20b"},
      {"/a%2fb", "/a/b", "/a%2fb"},
      {"/%41", "/A", "/%41"},
      {"/browse/%2e%2e/x", "/browse/../x", "/browse/%2e%2e/x"},
      {"/!$&'()*+,;=:@[]", "/!$&'()*+,;=:@[]", "/!$&'()*+,;=:@[]"},
      {"/-._~", "/-._~", "/-._~"},
      {"", "", ""},
      {"*", "*", "*"},
      // A byte that may not stand unescaped: the decoded path is re-encoded.
      {"/a b", "/a b", "/a%20b"},
      {"/a\"b", "/a\"b", "/a%22b"},
      {"/<x>\\", "/<x>\\", "/%3Cx%3E%5C"},
      {"/\xc3\xa9", "/\xc3\xa9", "/%C3%A9"},
      {"/a%20\xff", "/a \xff", "/a%20%FF"},
      // Re-encoding uses the narrower set: "'" "!" "(" and friends get escaped.
      {"/it's <b>", "/it's <b>", "/it%27s%20%3Cb%3E"},
      {"/a%7Eb", "/a~b", "/a%7Eb"},
      // The sent form does not decode to the path: the path wins.
      {"/x", "/y", "/y"},
      {"/%zz", "/%zz", "/%25zz"},
      {"/100%", "/100%", "/100%25"},
  };
  for (const auto& c : cases) {
    std::string room;
    EXPECT_EQ(escapedPath(c.rawPath, c.path, room), c.want) << "raw " << c.rawPath << " path " << c.path;
  }
}

}  // namespace
}  // namespace tw::http
