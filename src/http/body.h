// Settling a request body that no handler reads: what is left of it is read
// and dropped before the head of the reply goes out, so the next request on
// the connection can be read. A body too big to skip, a broken one, or one
// a client holds back for a "100 Continue" ends the connection instead.
#pragma once

#include <cstdint>
#include <string>

#include "http/conn_io.h"
#include "http/reqhead.h"
#include "http/writer.h"

namespace tw::http {

// A body left unread by the handler is skipped up to this much so the
// connection can go on; a bigger one closes the connection instead.
inline constexpr uint64_t kMaxDiscard = uint64_t{256} * 1024;
// "OPTIONS *" needs no body at all; skip only a little of one.
inline constexpr uint64_t kOptionsDiscard = 4096;

class BodySettler final : public RequestBody {
 public:
  // in: the connection's received bytes, starting with the body; what
  // follows the body stays there. eof is set when the peer stops sending.
  // Waiting for more bytes goes through io.
  BodySettler(RequestParser& p, std::string& in, bool& eof, int sock, IoWait& io, uint64_t limit,
              bool expectContinue)
      : p_(p), in_(in), eof_(eof), sock_(sock), io_(io), limit_(limit), expectContinue_(expectContinue) {}

  Fate settle() override;

 private:
  bool feed();
  bool readMore();
  bool tooBig() const;

  RequestParser& p_;
  std::string& in_;
  bool& eof_;
  int sock_;
  IoWait& io_;
  uint64_t limit_;
  bool expectContinue_;
};

}  // namespace tw::http
