#include "http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syspath.h"
#include "base/time.h"
#include "http/conditional.h"
#include "http/dirlist.h"
#include "http/httpdate.h"
#include "http/mime.h"
#include "http/ranges.h"
#include "http/sniff.h"

namespace tw::http {

namespace {

// Whether one of the elements between "/" or "\" is exactly "..": the rule
// of the raw and static routes, which refuse such a path. The router has
// cleaned plain ".." segments away already, so one reaches here only with
// its dots percent-encoded; a name that merely holds two dots (a..b) is
// served, unlike on the library and image routes (containsDotDot).
bool hasDotDotElement(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

void replyOpenError(ResponseWriter& w, int err) {
  // Running out says nothing about the path: it may well be there.
  if (outOfResources(err)) return replyUnavailable(w);
  switch (err) {
    case ENOENT:
    case ENOTDIR: replyError(w, "404 page not found", 404); break;
    case EACCES:
    case EPERM: replyError(w, "403 Forbidden", 403); break;
    default: replyError(w, "500 Internal Server Error", 500);
  }
}

struct Opened {
  Fd fd;
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
};

// Follows links. O_NONBLOCK keeps a FIFO in the tree from stalling the
// request at open(); it changes nothing for regular files or folders.
Result<Opened> openAt(int dirFd, const std::string& path) {
  Opened o;
  o.fd.reset(sys::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!o.fd) return Error("open", errno);
  if (fstat(o.fd.get(), &o.st) != 0) return Error("stat", errno);
  return o;
}

Time mtimeOf(const struct stat& st) {
  return Time::utc(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// The same few files are asked for again and again: each thread keeps the
// last date it formatted. The reference is only copied into a header field,
// at once, before the handler writes anything that could suspend it.
const std::string& lastModifiedText(int64_t unixSeconds) {
  thread_local HttpDateText cached;
  return cached.of(unixSeconds);
}

void setLastModified(ResponseWriter& w, const Time& mtime) {
  if (!modTimeMissing(mtime)) w.header().set("Last-Modified", lastModifiedText(mtime.unix));
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

// The media type by extension, else by the first bytes. Gives "" after
// replying when the file cannot be read by position, or when the table or
// the read ran out of resources (the type would be a guess).
std::string contentTypeFor(ResponseWriter& w, const std::string& name, int fd) {
  auto known = typeByExtension(pathExt(name));
  if (!known) {
    replyUnavailable(w);
    return "";
  }
  if (!known->empty()) return std::move(*known);
  char buf[kSniffLen];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) {
      replyError(w, "seeker can't seek", 500);
      return "";
    }
    if (n < 0 && outOfResources(errno)) {
      replyUnavailable(w);
      return "";
    }
    if (n <= 0) break;  // end of file, or a read error: judge what we have
    got += static_cast<size_t>(n);
  }
  return std::string(detectContentType(std::string_view(buf, got)));
}

// Sends exactly len bytes of fd from offset; false when the client went or
// the file came up short, after which nothing more may be written.
bool sendRange(ResponseWriter& w, int fd, uint64_t offset, uint64_t len) {
  if (len == 0) return true;
  auto sent = w.sendFile(fd, offset, len);
  return sent && *sent == len;
}

void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const Opened& f) {
  const Time mtime = mtimeOf(f.st);
  const uint64_t size = f.st.st_size > 0 ? static_cast<uint64_t>(f.st.st_size) : 0;
  setLastModified(w, mtime);

  switch (evaluatePreconditions(r, mtime)) {
    case Precondition::kNotModified: writeNotModified(w); return;
    case Precondition::kFailed: w.writeHeader(412); return;
    case Precondition::kProceed: break;
  }

  std::string ctype = contentTypeFor(w, name, f.fd.get());
  if (ctype.empty()) return;
  Header& h = w.header();
  std::string_view field;
  if (const std::string* v = r.header.get("Range"); v && ifRangeHolds(r, mtime)) field = *v;
  RangePlan plan = resolveRanges(field, size);
  // Only the parts of a multipart reply name the type again.
  std::string partType;
  if (plan.kind == RangePlan::kPartial && plan.count > 1) partType = ctype;
  h.set("Content-Type", std::move(ctype));
  switch (plan.kind) {
    case RangePlan::kNoOverlap:
      h.set("Content-Range", "bytes */" + std::to_string(size));
      replyError(w, "invalid range: failed to overlap", 416);
      return;
    case RangePlan::kInvalid: replyError(w, "invalid range", 416); return;
    case RangePlan::kWhole:
    case RangePlan::kPartial: break;
  }

  int status = 200;
  uint64_t sendLen = size;
  std::string boundary;
  if (plan.kind == RangePlan::kPartial) {
    status = 206;
    if (plan.count == 1) {
      h.set("Content-Range", plan.first.contentRange(size));
      sendLen = plan.first.length;
    } else {
      auto b = newBoundary();
      if (!b) {
        replyError(w, "500 Internal Server Error", 500);
        return;
      }
      boundary = std::move(*b);
      sendLen = multipartLength(field, size, boundary, partType);
      h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(sendLen));
  w.writeHeader(status);
  if (r.isHead()) return;

  const int fd = f.fd.get();
  if (plan.kind != RangePlan::kPartial) {
    (void)sendRange(w, fd, 0, size);
  } else if (plan.count == 1) {
    (void)sendRange(w, fd, plan.first.start, plan.first.length);
  } else {
    bool first = true, ok = true;
    forEachRange(field, size, [&](const ByteRange& br) {
      ok = w.write(partHeader(boundary, first, br, partType, size)).ok() &&
           sendRange(w, fd, br.start, br.length);
      first = false;
      return ok;
    });
    if (ok) (void)w.write(multipartTrailer(boundary));
  }
}

void serveListing(ResponseWriter& w, const Request& r, const Opened& dir) {
  const Time mtime = mtimeOf(dir.st);
  if (notModifiedSince(r, mtime)) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, mtime);
  auto items = readDirListItems(dir.fd.get());
  if (!items && outOfResources(items.error().code)) {
    // Not the folder's fault, and no error of its own to log.
    replyUnavailable(w);
    return;
  }
  if (!items) {
    logLine("http: error reading directory: " + items.error().text());
    replyError(w, "Error reading directory", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  (void)w.write(formatListing(std::move(*items)));
}

// The steps both variants share. `url` is the request path the redirects
// are judged by; `fsPath` what is opened; `canonical` turns on the
// trailing-slash redirects of the file server.
void servePath(ResponseWriter& w, const Request& r, const std::string& fsPath, std::string_view url,
               bool canonical) {
  if (url.ends_with("/index.html")) {
    replyRedirect(w, r, "./", Redirect::Permanent);
    return;
  }
  auto opened = openAt(AT_FDCWD, fsPath);
  if (!opened) {
    replyOpenError(w, opened.error().code);
    return;
  }
  Opened& f = *opened;

  if (canonical && !url.empty()) {
    if (f.isDir() && url.back() != '/') {
      replyRedirect(w, r, pathBase(url) + "/", Redirect::Permanent);
      return;
    }
    if (!f.isDir() && url.back() == '/') {
      std::string base = pathBase(url);
      if (base == "/" || base == ".") {
        // The root itself turned out to be a file.
        replyError(w, "http: attempting to traverse a non-directory", 500);
        return;
      }
      replyRedirect(w, r, "../" + base, Redirect::Permanent);
      return;
    }
  }

  if (!f.isDir()) {
    serveContent(w, r, pathBase(fsPath), f);
    return;
  }
  if (url.empty() || url.back() != '/') {
    replyRedirect(w, r, pathBase(url) + "/", Redirect::Permanent);
    return;
  }
  // An index page stands in for the listing. A folder that happens to be
  // called index.html is no page: listing its items at this URL would give
  // links that lead nowhere, so the folder's own listing is made instead.
  auto index = openAt(f.fd.get(), "index.html");
  if (index && !index->isDir()) {
    serveContent(w, r, "index.html", *index);
    return;
  }
  // An index that may be there but could not be opened for lack of
  // resources must not give way to the listing.
  if (!index && outOfResources(index.error().code)) {
    replyUnavailable(w);
    return;
  }
  serveListing(w, r, f);
}

}  // namespace

void serveFile(ResponseWriter& w, const Request& r, const std::string& name) {
  if (hasDotDotElement(r.path)) {
    replyError(w, "invalid URL path", 400);
    return;
  }
  servePath(w, r, name, r.path, false);
}

void serveFromRoot(ResponseWriter& w, const Request& r, const std::string& root, std::string_view urlPath) {
  std::string url(urlPath);
  if (!url.starts_with('/')) url.insert(0, "/");
  // Cleaned as a rooted path, ".." cannot climb above the root.
  std::string name = cleanSlashPath(url);
  std::string base = root.empty() ? "." : root;
  std::string fsPath = name == "/" ? base : joinPath({base, std::string_view(name).substr(1)});
  servePath(w, r, fsPath, url, true);
}

}  // namespace tw::http
