// Process entry: flags, the library check, the handlers, the routes, the
// banner, then serving until the listener fails or a stop signal winds it
// down.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "base/fdio.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/sigpipe.h"
#include "handlers/handlers.h"
#include "http/mime.h"
#include "http/router.h"
#include "http/server.h"
#include "http/stopsignals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal watcher takes them.
  tw::http::StopSignals::block();
  std::string program = argc > 0 ? argv[0] : "tarnwell";
  std::string dir, addr;
  tw::FlagSet flags;
  flags.stringFlag("dir", ".", "Directory to serve", &dir);
  flags.stringFlag("addr", ":8080", "Address", &addr);
  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case tw::FlagSet::Outcome::Help: (void)tw::writeAll(2, flags.usage(program)); return 0;
    case tw::FlagSet::Outcome::Error:
      (void)tw::writeAll(2, parsed.message + "\n" + flags.usage(program));
      return 2;
    case tw::FlagSet::Outcome::Ok: break;
  }

  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    tw::fatal("Invalid directory: " + dir);

  // A client that goes away mid-reply must only fail that reply's writes.
  tw::ignoreSigpipe();

  // What the process reads once and keeps is read now, while descriptors
  // are plenty, and not by the first request, which might meet a process
  // that has run out. The media-type table: should even this fill run out,
  // it is not kept, and the first lookup that can fill it does.
  (void)tw::http::processMediaTypes();
  // The local time zone, which the C library would otherwise read at the
  // first page or log line and, failing then, take to be UTC for good.
  ::tzset();

  std::unique_ptr<tw::handlers::Handler> h = tw::handlers::New(dir);
  const tw::handlers::Handler* hp = h.get();

  tw::http::Router router;
  router.handle("/browse/", [hp](auto& w, auto& r) { hp->BrowseISO(w, r); });
  router.handle("/file/", [hp](auto& w, auto& r) { hp->DownloadFile(w, r); });
  router.handle("/raw/", [hp](auto& w, auto& r) { hp->RawFile(w, r); });
  router.handle("/static/", [hp](auto& w, auto& r) { hp->ServeStatic(w, r); });
  router.handle("/", [hp](auto& w, auto& r) { hp->ListISOs(w, r); });

  (void)tw::writeAll(1, "Tarnwell running at " + addr + "\n");

  tw::http::Server server([&router](auto& w, auto& r) { router.serve(w, r); });
  if (auto r = server.listen(addr); !r) tw::fatal(r.error().text());
  // Replies under way get this long to finish once a stop signal comes.
  tw::http::StopSignals stops(server, std::chrono::seconds(30));
  tw::Error err = server.serve();
  if (int sig = stops.signal()) {
    stops.waitStopped();
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    const size_t cut = stops.cutShort();
    tw::logLine("Stopped by " + name + ": " +
                (cut == 0 ? std::string("every reply finished")
                          : std::to_string(cut) + (cut == 1 ? " reply" : " replies") + " cut short"));
    return 0;
  }
  tw::fatal(err.text());
}
