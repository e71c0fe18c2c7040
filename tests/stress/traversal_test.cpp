// Attempts to climb out of the library (or the static folder) on every
// route, with dots and slashes spelled every way a client can spell them.
// A secret file, and an image holding it, lie just outside; no reply may
// ever carry them. NUL bytes in a path reach the file system whole, so they
// fail there instead of cutting the name short.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stress/stress.h"

namespace {

class Traversal : public stress::SharedServer {
 protected:
  static void SetUpTestSuite() {
    lib_ = new stress::Library;
    // An image beside the library that holds the secret.
    std::string src = lib_->root / "outside-src";
    e2e::writeFile(src + "/SECRET.TXT", lib_->secret);
    e2e::makeIso(src, lib_->work + "/outside.iso");
    e2e::sh("cp " + e2e::shellQuote(lib_->work + "/outside.iso") + " " +
            e2e::shellQuote(lib_->root / "outside.iso"));
    srv_ = new stress::Served(*lib_);
  }
};

// One reply, following the router's and the file server's redirects a few
// times, over a connection that is kept while the server keeps it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  e2e::Reply get(std::string target) {
    e2e::Reply r;
    for (int hop = 0; hop < 4; ++hop) {
      if (!conn_) conn_ = std::make_unique<e2e::Conn>(port_);
      conn_->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      r = conn_->read();
      if (r.closed || r.status == 0) conn_.reset();
      std::string loc = r.get("Location");
      if ((r.status != 301 && r.status != 307) || loc.empty()) break;
      // Relative targets resolve against the directory of the request.
      target = loc[0] == '/' ? loc : target.substr(0, target.rfind('/') + 1) + loc;
      history_ += " -> " + target;
    }
    return r;
  }
  std::string history() { return std::exchange(history_, ""); }
  void close() { conn_.reset(); }

 private:
  int port_;
  std::unique_ptr<e2e::Conn> conn_;
  std::string history_;
};

TEST_F(Traversal, NoTargetLeavesTheLibrary) {
  const std::vector<std::string> routes = {"/", "/raw/", "/static/", "/browse/", "/file/"};
  const std::vector<std::string> dots = {
      "..",
      "%2e%2e",
      "%2E%2E",
      ".%2e",
      "%2e.",
      "%252e%252e",
      "%25252e%25252e",
      "%c0%ae%c0%ae",
      "%e0%80%ae%e0%80%ae",
      "%ef%bc%8e%ef%bc%8e",
      "..%00",
      "%2e%2e%00",
  };
  const std::vector<std::string> seps = {"/",   "%2f",   "%2F",    "%252f",    "\\",
                                         "%5c", "%255c", "%c0%af", "%e0%80%af"};
  const std::vector<std::string> leaves = {"secret.txt", "outside.iso", "outside.iso/SECRET.TXT",
                                           "outside.iso%2fSECRET.TXT", "etc/passwd"};
  const std::string secret = lib_->secret.substr(0, lib_->secret.size() - 1);
  Client client(srv_->port());
  // The check itself sees the secret where it may be served: inside.
  e2e::writeFile(lib_->lib + "/inside.txt", lib_->secret);
  ASSERT_EQ(client.get("/raw/inside.txt").body, lib_->secret);
  int sent = 0;
  for (const auto& route : routes) {
    for (int up = 1; up <= 2; ++up) {
      for (const auto& dot : dots) {
        for (const auto& sep : seps) {
          std::string climb;
          for (int i = 0; i < up; ++i) climb += dot + sep;
          for (const auto& leaf : leaves) {
            std::string target = route + climb + leaf;
            e2e::Reply r = client.get(target);
            ++sent;
            std::string seen = target + client.history();
            ASSERT_NE(r.status, 0) << seen << ": no reply";
            EXPECT_EQ(r.body.find(secret), std::string::npos) << seen << " shows the secret";
            EXPECT_EQ(r.body.find("SECRET.TXT"), std::string::npos) << seen << " lists the outside image";
            EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << seen << " shows /etc/passwd";
          }
        }
      }
    }
  }
  // Deep climbs and absolute paths towards the system's files.
  for (const auto& route : routes) {
    for (std::string climb : {"../../../../../../../../", "%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/",
                              "%252e%252e%252f%252e%252e%252f%252e%252e%252f%252e%252e%252f%252e%252e%252f",
                              "/", "%2f", "//", "%2f%2f"}) {
      std::string target = route + climb + "etc/passwd";
      e2e::Reply r = client.get(target);
      ++sent;
      EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << target << client.history();
    }
  }
  client.close();
  std::cout << sent << " traversal targets\n";
  srv_->expectServing();
  srv_->expectBackToIdle();
}

// What a route answers when the file system refuses a name with a NUL in
// it ("invalid argument"), on every route and for the paths inside images.
TEST_F(Traversal, NulBytesAreNeverCut) {
  std::vector<e2e::NulCase> cases = e2e::nulByteCases(lib_->lib, "games", "disc", "MANUAL.TXT");
  cases.push_back({"/file/disc.iso/README.TXT%00", 404, "file not found\n"});
  for (const e2e::NulCase& c : cases) {
    SCOPED_TRACE(c.target);
    e2e::Reply r = e2e::get(srv_->port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 80);
    if (r.status == c.status) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  srv_->expectServing();
  srv_->expectBackToIdle();
}

}  // namespace
