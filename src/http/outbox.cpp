#include "http/outbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/conn_io.h"
#include "http/fdbudget.h"

namespace tw::http {

namespace {

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
// The bytes read per step where a file cannot be sent zero-copy.
constexpr size_t kCopyChunk = size_t{16} * 1024;

}  // namespace

std::shared_ptr<const Fd> FileShelf::get(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  const Key k{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> g(mu_);
  auto& slot = open_[k];
  if (auto held = slot.lock()) return held;
  Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) {
    open_.erase(k);
    return nullptr;
  }
  budget_.take();
  std::shared_ptr<const Fd> shared(new Fd(std::move(own)), [this, k](Fd* f) { drop(k, f); });
  slot = shared;
  return shared;
}

void FileShelf::drop(const Key& k, Fd* f) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The slot may already hold a newer descriptor of the same file.
    if (auto it = open_.find(k); it != open_.end() && it->second.expired()) open_.erase(it);
  }
  delete f;
  budget_.give();
}

void Outbox::addBytes(std::string_view b) {
  if (b.empty()) return;
  held_ += b.size();
  if (!empty() && !parts_.back().file) {
    parts_.back().bytes += b;
    return;
  }
  Part p;
  p.bytes.assign(b);
  parts_.push_back(std::move(p));
}

bool Outbox::addFile(int file, uint64_t off, uint64_t len) {
  if (len == 0) return true;
  // Asked of the shelf every time, not remembered by descriptor number: a
  // handler may close one file and open another under the same number.
  auto own = shelf_.get(file);
  if (!own) return false;
  Part p;
  p.file = std::move(own);
  p.off = off;
  p.len = len;
  parts_.push_back(std::move(p));
  return true;
}

void Outbox::clear() {
  parts_.clear();
  next_ = 0;
  held_ = 0;
}

Outbox::Progress Outbox::sendFilePart(int sock, Part& p) {
  const int fd = p.file->get();
  while (p.len > 0) {
    off_t o = static_cast<off_t>(p.off);
    ssize_t n = ::sendfile(sock, fd, &o, fileCallBytes(p.off, p.len));
    if (n > 0) {
      p.off += static_cast<uint64_t>(n);
      p.len -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return Progress::Short;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::Blocked;
    if (errno != EINVAL && errno != ENOSYS) return Progress::Failed;
    // Not zero-copy for this file: read it and send what the socket takes.
    // What it does not take is read again on the next turn.
    char buf[kCopyChunk];
    ssize_t r = ::pread(fd, buf, p.len < sizeof buf ? p.len : sizeof buf, static_cast<off_t>(p.off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Progress::Failed;
    if (r == 0) return Progress::Short;
    ssize_t s = ::send(sock, buf, static_cast<size_t>(r), kSendFlags);
    if (s < 0 && errno == EINTR) continue;
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Blocked;
    if (s < 0) return Progress::Failed;
    p.off += static_cast<uint64_t>(s);
    p.len -= static_cast<uint64_t>(s);
  }
  return Progress::Done;
}

Outbox::Progress Outbox::send(int sock) {
  Progress got = Progress::Done;
  while (!empty()) {
    Part& p = parts_[next_];
    if (p.file) {
      got = sendFilePart(sock, p);
    } else {
      got = Progress::Done;
      while (p.off < p.bytes.size()) {
        // No MSG_MORE, though a file part may follow: when that one finds
        // the socket full, bytes held back for it would wait for the
        // kernel's cork timer at every turn.
        ssize_t n = ::send(sock, p.bytes.data() + p.off, p.bytes.size() - p.off, kSendFlags);
        if (n >= 0) {
          p.off += static_cast<uint64_t>(n);
          held_ -= static_cast<size_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        got = errno == EAGAIN || errno == EWOULDBLOCK ? Progress::Blocked : Progress::Failed;
        break;
      }
    }
    if (got != Progress::Done) break;
    // A sent part gives its memory back at once, and its hold on the file.
    std::string().swap(p.bytes);
    p.file.reset();
    next_++;
  }
  if (got != Progress::Blocked) clear();
  return got;
}

}  // namespace tw::http
