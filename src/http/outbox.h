// The rest of a reply that its request has handed over to the connection:
// byte parts and ranges of open files, in order, sent from the event loop
// with no request context. A download whose client reads slowly, or not
// at all, then costs its connection this small record and a descriptor of
// the file, and holds no stack while it waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace tw::http {

class FdBudget;

// The descriptors outboxes send from: one per file, however many replies
// send it, so ten thousand stalled downloads of one image hold one
// descriptor of it rather than ten thousand. A file is known by its device
// and inode, so every descriptor of it reads the same bytes. Each counts
// against the server's descriptor budget while it is held.
class FileShelf {
 public:
  explicit FileShelf(FdBudget& budget) : budget_(budget) {}
  FileShelf(const FileShelf&) = delete;
  FileShelf& operator=(const FileShelf&) = delete;

  // A descriptor of the file open at fd, shared; null when none can be had.
  std::shared_ptr<const Fd> get(int fd);

 private:
  using Key = std::pair<dev_t, ino_t>;
  void drop(const Key& k, Fd* f);

  FdBudget& budget_;
  std::mutex mu_;
  std::map<Key, std::weak_ptr<const Fd>> open_;  // under mu_
};

class Outbox {
 public:
  explicit Outbox(FileShelf& shelf) : shelf_(shelf) {}
  bool empty() const { return next_ == parts_.size(); }
  // Bytes of the byte parts not yet sent.
  size_t heldBytes() const { return held_; }

  void addBytes(std::string_view b);
  // `len` bytes of `file` from `off`. The outbox sends from a descriptor of
  // its own, from the shelf, kept until the part has gone. False when no
  // descriptor can be had; nothing is added then.
  bool addFile(int file, uint64_t off, uint64_t len);

  enum class Progress {
    Done,     // everything has gone
    Blocked,  // the socket takes no more for now: wait until it is writable
    Failed,   // the peer has gone, or a file could not be read
    Short,    // a file ended before its range did: the reply cannot be completed
  };
  // Sends what the socket takes now, without waiting. Done empties the
  // outbox; so do Failed and Short, and the connection must end.
  Progress send(int sock);
  void clear();

 private:
  struct Part {
    std::string bytes;               // a byte part when file is null
    std::shared_ptr<const Fd> file;  // from the shelf
    uint64_t off = 0;
    uint64_t len = 0;
  };
  Progress sendFilePart(int sock, Part& p);

  FileShelf& shelf_;
  std::vector<Part> parts_;
  size_t next_ = 0;  // the first part not yet sent whole
  size_t held_ = 0;
};

}  // namespace tw::http
