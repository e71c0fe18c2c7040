// Delivery of one file out of a library image, streamed from the image file.
#include "base/path.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "handlers/handlers.h"
#include "http/mime.h"
#include "http/response.h"

namespace tw::handlers {

namespace {

constexpr std::string_view kFile = "/file/";

// Kinds a browser can show by itself; everything else is offered for saving.
constexpr std::string_view kInline[] = {".pdf", ".txt", ".png",  ".mp4", ".mp3",
                                        ".jpg", ".gif", ".jpeg", ".webp"};

// Whether a file of this extension (lower case) is shown, not saved.
bool shownInline(std::string_view lowerExt) {
  bool show = false;
  for (std::string_view k : kInline) show = show || lowerExt == k;
  return show;
}

std::string dispositionFor(std::string_view fileName, bool show) {
  constexpr std::string_view kShow = "inline; filename=", kSave = "attachment; filename=";
  const std::string_view lead = show ? kShow : kSave;
  std::string v;
  // Room for the usual name, quoted, so that the value is built in one piece.
  v.reserve(lead.size() + fileName.size() + 8);
  v += lead;
  // Quoting escapes every control character, so a name from the request can
  // never end the header line.
  appendQuoted(v, fileName);
  return v;
}

}  // namespace

std::string contentDisposition(std::string_view fileName) {
  return dispositionFor(fileName, shownInline(toLower(pathExt(fileName))));
}

void Handler::DownloadFile(http::ResponseWriter& w, const http::Request& r) const {
  ParsedPath p = parsePath(r.path, kFile);
  if (!p.ok || p.internalPath.empty()) return http::replyError(w, "bad request", 400);

  auto img = openISO(p.isoPath);
  if (!img) return replyNotOpened(w, img.error());

  auto file = img->FileReader(p.internalPath);
  if (!file && outOfResources(file.error().code)) return http::replyUnavailable(w);
  if (!file) return http::replyError(w, "file not found", 404);

  // The name as the request spells it: lookups ignore case, and the saved
  // file should carry the name the user asked for.
  std::string name = pathBase(p.internalPath);
  const std::string ext = toLower(pathExt(name));
  auto known = http::typeByExtension(ext);
  if (!known) return http::replyUnavailable(w);
  std::string type = std::move(*known);
  if (type.empty()) type = "application/octet-stream";

  auto& h = w.header();
  h.set("Content-Disposition", dispositionFor(name, shownInline(ext)));
  h.set("Content-Type", std::move(type));
  h.set("Content-Length", std::to_string(file->size));

  if (file->size <= 0) return;
  // Zero-copy from the image file. A short count (the image ends before the
  // file does) leaves the body shorter than announced, and the writer closes
  // the connection so the client sees the truncation; a failure means the
  // client has gone. Either way there is nothing more to send.
  (void)w.sendFile(file->stream.fd(), file->stream.offset(), static_cast<uint64_t>(file->size));
}

}  // namespace tw::handlers
