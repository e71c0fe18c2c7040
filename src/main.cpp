// Process entry: flags, the library check, the Handler, the routes, the
// banner, then serving until the listener fails.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "handlers/handlers.h"
#include "http/router.h"
#include "http/server.h"

namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tarnwell";
  std::string dir, addr;
  tw::FlagSet flags;
  flags.stringFlag("dir", ".", "Directory to serve", &dir);
  flags.stringFlag("addr", ":8080", "Address", &addr);
  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case tw::FlagSet::Outcome::Help:
      writeAll(2, flags.usage(program));
      return 0;
    case tw::FlagSet::Outcome::Error:
      writeAll(2, parsed.message + "\n" + flags.usage(program));
      return 2;
    case tw::FlagSet::Outcome::Ok:
      break;
  }

  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) tw::fatal("Invalid directory: " + dir);

  // A client that goes away mid-reply must only fail that reply's writes.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<tw::handlers::Handler> h = tw::handlers::New(dir);
  const tw::handlers::Handler* hp = h.get();

  tw::http::Router router;
  router.handle("/browse/", [hp](auto& w, auto& r) { hp->BrowseISO(w, r); });
  router.handle("/file/", [hp](auto& w, auto& r) { hp->DownloadFile(w, r); });
  router.handle("/raw/", [hp](auto& w, auto& r) { hp->RawFile(w, r); });
  router.handle("/static/", [hp](auto& w, auto& r) { hp->ServeStatic(w, r); });
  router.handle("/", [hp](auto& w, auto& r) { hp->ListISOs(w, r); });

  writeAll(1, "Tarnwell running at " + addr + "\n");

  tw::Error err = tw::http::listenAndServe(addr, [&router](auto& w, auto& r) { router.serve(w, r); });
  tw::fatal(err.text());
}
