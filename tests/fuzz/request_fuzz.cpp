// Random bytes as what a client sends on one connection: read by the
// incremental request parser in chunks of a size taken from the first byte,
// every request that parses is routed (dummy handlers, an in-memory writer),
// bodies are drained, and pipelined requests follow. The first head is also
// read in one go by parseRequestHead, and the two readings must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "http/reqhead.h"
#include "http/router.h"

namespace {

using tw::http::Request;
using tw::http::RequestParser;
using tw::http::ResponseWriter;

[[noreturn]] void fail(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

class MemoryWriter : public ResponseWriter {
 public:
  tw::http::Header& header() override { return header_; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  tw::Result<void> write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    return {};
  }
  tw::Result<uint64_t> sendFile(int, uint64_t, uint64_t) override { return uint64_t{0}; }

  int status = 0;
  std::string body;
  tw::http::Header header_;
};

const Request* g_seen = nullptr;

const tw::http::Router& router() {
  static const tw::http::Router* r = [] {
    auto* rt = new tw::http::Router;
    for (const char* p : {"/browse/", "/file/", "/raw/", "/static/", "/"})
      rt->handle(p, [](ResponseWriter& w, const Request& req) {
        g_seen = &req;
        (void)w.write("ok");
      });
    return rt;
  }();
  return *r;
}

void route(const Request& req) {
  MemoryWriter w;
  g_seen = nullptr;
  router().serve(w, req);
  if (w.status == 307) {
    if (g_seen) fail("handler ran for a redirect");
    const std::string* loc = w.header_.get("Location");
    if (!loc || loc->empty() || (*loc)[0] != '/') fail("redirect without a site-absolute Location");
    for (unsigned char c : *loc)
      if (c < 0x20 || c >= 0x7f) fail("Location holds a control or non-ASCII byte");
    // A redirect target is already clean: following it must not redirect
    // again, or a browser would loop.
    Request next;
    next.method = "GET";
    size_t q = loc->find('?');
    next.rawPath = loc->substr(0, q);
    if (!tw::percentDecode(next.rawPath, next.path)) fail("Location path does not decode");
    MemoryWriter w2;
    router().serve(w2, next);
    if (w2.status == 307) fail("redirect target redirects again");
  } else if (g_seen != &req) {
    fail("neither a redirect nor the handler with the request as parsed");
  }
}

bool sameRequest(const Request& a, const Request& b) {
  return a.method == b.method && a.target == b.target && a.rawPath == b.rawPath && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.major == b.major && a.minor == b.minor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  tw::http::HeadResult whole = tw::http::parseRequestHead(input);
  if (whole.kind == tw::http::HeadResult::Kind::Request) route(whole.request);
  if (whole.kind == tw::http::HeadResult::Kind::Rejected && whole.reply.rfind("HTTP/1.1 4", 0) != 0)
    fail("rejection without a 4xx raw reply");

  RequestParser p;
  std::string buf;
  size_t fed = 0;
  bool first = true, inBody = false;
  for (int guard = 0; guard < 100000; ++guard) {
    RequestParser::Step st{};
    if (!inBody) {
      st = p.putHead(buf);
    } else if (p.done()) {
      p.reset();
      inBody = false;
      continue;
    } else {
      st = p.putBody(buf);
    }
    if (st.consumed > buf.size()) fail("consumed more than given");
    buf.erase(0, st.consumed);
    if (st.state == RequestParser::State::Error) {
      if (!inBody && p.errorReply().rfind("HTTP/1.1 4", 0) != 0) fail("error without a 4xx raw reply");
      break;
    }
    if (!inBody && st.state == RequestParser::State::Head) {
      if (first && whole.kind == tw::http::HeadResult::Kind::Request &&
          !sameRequest(whole.request, p.request()))
        fail("whole and incremental readings of the first head differ");
      first = false;
      route(p.request());
      inBody = true;
      continue;
    }
    // NeedMore (or a body step that made progress): feed the next chunk.
    if (st.consumed == 0 || buf.empty()) {
      if (fed >= input.size()) break;
      size_t n = std::min(chunk, input.size() - fed);
      buf.append(input.substr(fed, n));
      fed += n;
    }
  }
  return 0;
}
