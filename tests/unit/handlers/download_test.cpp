// The Content-Disposition of files delivered out of an image.
#include <gtest/gtest.h>

#include "handlers/handlers.h"

namespace tw::handlers {
namespace {

// The text after the last dot, compared without case, picks the disposition: "a.pdf.gz" counts as
// gz and is an attachment, and "pdf" has no dot, so it is one too. Kinds outside the inline set
// fall back to attachment, including svg and html, which a browser could run script from.
TEST(ContentDisposition, InlineKindsAndQuoting) {
  struct Case {
    std::string_view name, want;
  };
  // In the quoted name a quote or backslash gains a backslash, CR and LF become two-character
  // escapes, and other control bytes or bytes that are not UTF-8 become \x escapes, while valid
  // UTF-8 stays as it is. The row holding a NUL gives its length, 8, because a view built from the
  // bare literal would end after "n".
  const Case cases[] = {
      {"Manual.PDF", "inline; filename=\"Manual.PDF\""},
      {"setup.tar.gz", "attachment; filename=\"setup.tar.gz\""},
      {"track01.mp3", "inline; filename=\"track01.mp3\""},
      {"README", "attachment; filename=\"README\""},
      {"a.txt", "inline; filename=\"a.txt\""},
      {"a.png", "inline; filename=\"a.png\""},
      {"a.MP4", "inline; filename=\"a.MP4\""},
      {"a.jpg", "inline; filename=\"a.jpg\""},
      {"a.Gif", "inline; filename=\"a.Gif\""},
      {"a.JPEG", "inline; filename=\"a.JPEG\""},
      {"a.webp", "inline; filename=\"a.webp\""},
      {"a.jpe", "attachment; filename=\"a.jpe\""},
      {"a.svg", "attachment; filename=\"a.svg\""},
      {"a.html", "attachment; filename=\"a.html\""},
      {"a.zip", "attachment; filename=\"a.zip\""},
      {"a.iso", "attachment; filename=\"a.iso\""},
      {"name.", "attachment; filename=\"name.\""},
      {"pdf", "attachment; filename=\"pdf\""},
      {"a.pdf.gz", "attachment; filename=\"a.pdf.gz\""},
      // Unicode lower-casing of the extension.
      {"x.\xC3\x89PDF", "attachment; filename=\"x.\xC3\x89PDF\""},
      {"caf\xC3\xA9.txt", "inline; filename=\"caf\xC3\xA9.txt\""},
      {"a\"b\\c.txt", "inline; filename=\"a\\\"b\\\\c.txt\""},
      // No control character survives to split the header.
      {"a\r\nSet-Cookie: x.txt", "inline; filename=\"a\\r\\nSet-Cookie: x.txt\""},
      {std::string_view("n\0\x7f\xff.bin", 8), "attachment; filename=\"n\\x00\\x7f\\xff.bin\""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tw::handlers
