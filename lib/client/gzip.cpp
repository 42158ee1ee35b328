#include "client/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace orvale::cli {

struct gzipReader::stream {
  z_stream z{};
  bool ready = false;     // inflateInit2 succeeded
  bool started = false;   // some input was fed
  bool inMember = false;  // inside a member whose end has not been seen
};

gzipReader::gzipReader() : stream_(std::make_unique<stream>()) {
  // 16 + MAX_WBITS: expect the gzip wrapper, not zlib's or raw deflate.
  stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
}

gzipReader::~gzipReader() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

bool gzipReader::complete() const { return !stream_->started || !stream_->inMember; }

gzipReader::result gzipReader::feed(std::string_view in, std::string& out, std::size_t limit) {
  stream& s = *stream_;
  if (!s.ready) {
    error_ = "gzip: cannot initialise the decoder";
    return result::damaged;
  }
  if (in.empty()) return result::more;
  s.started = true;
  // zlib's interface is not const-correct; it never writes through next_in.
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.z.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buffer;
  for (;;) {
    if (!s.inMember) {
      if (s.z.avail_in == 0) break;
      // Input continues after a complete member: it must be another member.
      if (inflateReset(&s.z) != Z_OK) break;
      s.inMember = true;
    }
    s.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.z.avail_out = static_cast<uInt>(buffer.size());
    int rc = inflate(&s.z, Z_NO_FLUSH);
    std::size_t produced = buffer.size() - s.z.avail_out;
    std::size_t room = limit > out.size() ? limit - out.size() : 0;
    out.append(buffer.data(), std::min(produced, room));
    if (produced > room) return result::full;
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = std::string("gzip: ") + (s.z.msg != nullptr ? s.z.msg : "invalid compressed data");
      return result::damaged;
    }
    // Stop once the input is used up and zlib has no more output waiting (it filled less than
    // the whole buffer).
    if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
  }
  return result::more;
}

}  // namespace orvale::cli
