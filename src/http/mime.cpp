/*
 * Builds and serves the table that maps file extensions to media types. MimeTable::load enters the
 * built-in rows, then lets MimeTableLoader add rows from the first globs2 file that opens, or from
 * the mime.types files when none does. Both readers get their lines from forEachLine and pass
 * types through parseMediaType before they are stored. MimeCache publishes the finished table
 * through an atomic pointer, so after the first successful fill lookups take no lock;
 * typeByExtension goes through the one cache of the process. Running out of resources while
 * reading travels up as an error, whereas a file that is simply absent is skipped.
 */
#include "http/mime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/syspath.h"
#include "base/unicode.h"

namespace tw::http {

namespace {

struct BuiltinRow {
  const char* ext;
  const char* type;
};

constexpr BuiltinRow kBuiltin[] = {
    {".ai", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".com", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", "text/html; charset=utf-8"},
    {".eml", "message/rfc822"},
    {".eps", "application/postscript"},
    {".exe", "application/octet-stream"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".webp", "image/webp"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};
// Adding or removing a row means changing this number as well.
static_assert(std::size(kBuiltin) == 64);

bool isSpace(char c) { return kCSpace.find(c) != std::string_view::npos; }

// RFC 2045 token characters: visible ASCII except the tspecials.
bool isTokenChar(unsigned char c) {
  // Bytes from 0x80 up are refused too, which is why the parameter is unsigned: as a signed char
  // they would be negative.
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of s and returns it. When s starts with
// another character the result is empty and s is unchanged, which callers use as their test. The
// result is a view into the same text as s.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted-string; false when neither is there or a quote is left open.
bool consumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !consumeToken(s).empty();
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The closing quote goes too, so s continues right after the value.
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end
    // the string. A backslash as the last character leaves the quote open.
    if (c == '\\') {
      if (++i >= s.size()) return false;
      continue;
    }
    if (c == '\r' || c == '\n') return false;
  }
  return false;
}

// Checks "type/subtype" followed by any number of "; name=value" parameters
// (trailing ";" tolerated, no name twice) and tells whether one of them is
// charset. The files we read are not ours, so a malformed line must not end
// up as a Content-Type we send.
bool parseMediaType(std::string_view v, bool* hasCharset) {
  *hasCharset = false;
  size_t semi = v.find(';');
  std::string_view base = trim(v.substr(0, semi), kCSpace);
  // rest keeps its leading ";", so the loop below can expect one before each parameter. For
  // "text/html; charset=utf-8" base is "text/html" and rest is "; charset=utf-8".
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

  if (consumeToken(base).empty()) return false;
  if (base.empty() || base.front() != '/') return false;
  base.remove_prefix(1);
  // Something left after the subtype, as in "text/html x", makes the type malformed.
  if (consumeToken(base).empty() || !base.empty()) return false;

  std::set<std::string> seen;
  while (true) {
    rest = trimLeft(rest, kCSpace);
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = trimLeft(rest, kCSpace);
    if (rest.empty()) break;  // a trailing ";"
    // Lower-cased so that "Charset" and "charset" count as the same name, both for the duplicate
    // test and for the charset test.
    std::string name = asciiLower(consumeToken(rest));
    if (name.empty()) return false;
    rest = trimLeft(rest, kCSpace);
    if (rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    rest = trimLeft(rest, kCSpace);
    if (!consumeValue(rest)) return false;
    if (!seen.insert(name).second) return false;
    if (name == "charset") *hasCharset = true;
  }
  return true;
}

// Reads a file line by line (a last line without its newline included);
// false when it cannot be opened. A read that fails ends the file there,
// with the lines before it kept. Fails instead, whatever was read, when the
// open or a read ran out of resources: the file is there, and a table made
// without it would give wrong media types for as long as the process runs.
template <class F>
Result<bool> forEachLine(const std::string& path, F&& f) {
  Fd fd(sys::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (outOfResources(err)) return sysError("open", path, err);
    return false;
  }
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Lines before this point have already been given to f, so a caller that gets the error must
    // discard what it built; load does so by returning the error instead of its table.
    if (n < 0 && outOfResources(errno)) return sysError("read", path, errno);
    if (n <= 0) break;
    // What was kept of the last read holds no newline.
    size_t from = pending.size();
    // Lines may span reads. If the first read ends in "c" and the next brings " d\n", pending
    // becomes "c d\n", the search starts at 1 and the line found is "c d".
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      // The view points into pending, which changes after the loop, so f must copy what it wants
      // to keep.
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      f(line);
    }
    // Drops the lines already delivered and keeps the unfinished one for the next read.
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
  return true;
}

// Fields are views into s. Runs of white space count as one separator and the ends are skipped, so
// no field is empty and callers may use front() on one without a test.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Fills a MimeTable from the system files. It is a friend of the table because it needs enter and
// exact_, and it holds only a reference, so the table must outlive it.
struct MimeTableLoader {
  MimeTable& t;

  // Asks for the exact spelling: with ".c" present, ".C" still counts as new.
  bool has(std::string_view ext) const { return t.exact_.count(std::string(ext)) != 0; }

  // A row from a system file: validated and normalised before it goes in.
  void enterFromFile(std::string_view ext, std::string_view type) {
    bool hasCharset = false;
    // A malformed type drops this row and the rest of the file is still read.
    if (!parseMediaType(type, &hasCharset)) return;
    std::string value(type);
    // Text types without a charset get UTF-8: "text/x-C" is stored as "text/x-c; charset=utf-8".
    // Other types keep their spelling.
    if (value.starts_with("text/") && !hasCharset) value = asciiLower(value) + "; charset=utf-8";
    t.enter(ext, std::move(value));
  }

  // Lines have the form weight:type:pattern. "50:text/x-csrc:*.c" splits into three fields and
  // enters ".c" as "text/x-csrc". Further fields are ignored, and the weight is not compared.
  Result<bool> readGlobs2(const std::string& path) {
    return forEachLine(path, [&](std::string_view line) {
      std::vector<std::string_view> f;
      size_t start = 0;
      while (true) {
        size_t c = line.find(':', start);
        f.push_back(line.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
        if (c == std::string_view::npos) break;
        start = c + 1;
      }
      if (f.size() < 3 || f[0].empty() || f[0].front() == '#') return;
      // Only patterns of the form "*.ext" can become a key; literal names such as "makefile" are
      // passed over.
      if (f[2].size() < 3 || f[2][0] != '*' || f[2][1] != '.') return;
      std::string_view ext = f[2].substr(1);
      // An extension that itself holds a wildcard could not be matched by a plain key lookup.
      if (ext.find_first_of("?*[") != std::string_view::npos) return;
      if (has(ext)) return;  // built-in rows and earlier lines win
      enterFromFile(ext, f[1]);
    });
  }

  // A line lists a type and then its extensions without the dot: "image/jpeg jpeg jpg" enters
  // ".jpeg" and ".jpg". There is no has() test here, unlike in readGlobs2, so these rows replace
  // built-in ones and those of earlier lines.
  Result<bool> readMimeTypes(const std::string& path) {
    return forEachLine(path, [&](std::string_view line) {
      std::vector<std::string_view> f = splitFields(line);
      if (f.size() < 2 || f[0].front() == '#') return;
      for (size_t i = 1; i < f.size(); ++i) {
        if (f[i].front() == '#') break;
        enterFromFile("." + std::string(f[i]), f[0]);
      }
    });
  }
};

MimeSources MimeSources::system() {
  return MimeSources{
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
}

void MimeTable::enter(std::string_view ext, std::string type) {
  // Copied here and moved on the next line, so the order of the two cannot be swapped as written.
  // Spellings that differ in case share one key in lower_, where the last one entered stays.
  lower_[toLower(ext)] = type;
  exact_[std::string(ext)] = std::move(type);
}

Result<MimeTable> MimeTable::load(const MimeSources& src) {
  MimeTable t;
  // These go in first because readGlobs2 leaves extensions alone that are already present.
  for (const BuiltinRow& row : kBuiltin) t.enter(row.ext, row.type);
  MimeTableLoader loader{t};
  for (const std::string& p : src.globs2) {
    auto opened = loader.readGlobs2(p);
    if (!opened) return opened.error();
    // False means that the file did not open, so the next path is tried; true ends the search,
    // even if the file added no row.
    if (*opened) return t;
  }
  for (const std::string& p : src.mimeTypes) {
    // Only an error is looked at: a file that does not open gives false and is skipped.
    if (auto r = loader.readMimeTypes(p); !r) return r.error();
  }
  return t;
}

// ".JPG" is not among the built-in keys, so unless a file added that spelling it is found in
// lower_ under ".jpg".
std::string MimeTable::lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(toLower(ext)); it != lower_.end()) return it->second;
  return "";
}

Result<const MimeTable*> MimeCache::table() {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the filled table behind it.
  if (const MimeTable* t = ready_.load(std::memory_order_acquire)) return t;
  std::lock_guard<std::mutex> g(fill_);
  // Another thread may have filled the table while this one waited. Relaxed is enough, as the
  // mutex already orders the two.
  if (const MimeTable* t = ready_.load(std::memory_order_relaxed)) return t;
  auto loaded = MimeTable::load(src_);
  // ready_ is still null here, which is what makes the next call try again.
  if (!loaded) return loaded.error();
  table_ = std::move(*loaded);
  // Stored last, once table_ is complete. From then on table_ is not assigned again, so pointers
  // given out stay valid as long as the cache lives.
  ready_.store(&*table_, std::memory_order_release);
  return &*table_;
}

Result<const MimeTable*> processMediaTypes() {
  // A function-local static is constructed once even when several threads arrive together; the
  // files are not read until table() is called.
  static MimeCache cache(MimeSources::system());
  return cache.table();
}

// An unknown extension is not an error: it gives an empty string.
Result<std::string> typeByExtension(std::string_view ext) {
  auto table = processMediaTypes();
  if (!table) return table.error();
  return (*table)->lookup(ext);
}

}  // namespace tw::http
