/*
 * Pins the exact bytes of a raw error reply, whose text serves as both status line and body, and
 * the matching of tokens in header lists.
 */
#include "http/exchange.h"

#include <gtest/gtest.h>

#include "http/header.h"

namespace tw::http {
namespace {

TEST(RawErrorReply, Form) {
  EXPECT_EQ(rawErrorReply("400 Bad Request: missing required Host header"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
}

TEST(HeaderHasToken, Lists) {
  Header h;
  h.add("Connection", "Upgrade, Keep-Alive");
  h.add("Connection", " close ");
  EXPECT_TRUE(headerHasToken(h, "connection", "keep-alive"));
  EXPECT_TRUE(headerHasToken(h, "Connection", "CLOSE"));
  // A token must match whole: "keep" is only a prefix of "Keep-Alive".
  EXPECT_FALSE(headerHasToken(h, "Connection", "keep"));
  EXPECT_FALSE(headerHasToken(h, "Expect", "100-continue"));
}

}  // namespace
}  // namespace tw::http
