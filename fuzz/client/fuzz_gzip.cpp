// The gzip decoder on any bytes fed in any pieces: it never passes its limit. The input
// compressed with zlib decodes back to itself.
#include <zlib.h>

#include "client/gzip.h"
#include "fuzz.h"

using namespace orvale;

namespace {

std::string compress(std::string_view data) {
  z_stream z{};
  // 16 + MAX_WBITS: gzip framing, as a service sends it.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  fuzz::check(rc == Z_STREAM_END, "zlib compresses the input");
  return out;
}

// Feeds `data` in pieces whose sizes come from `cuts`; returns what the reader made of it.
cli::gzipReader::result decode(std::string_view data, std::string_view cuts, std::size_t limit,
                               std::string& out, bool& complete) {
  cli::gzipReader reader;
  auto r = cli::gzipReader::result::more;
  std::size_t i = 0;
  while (!data.empty() && r == cli::gzipReader::result::more) {
    const std::size_t piece =
        cuts.empty() ? data.size() : 1 + static_cast<unsigned char>(cuts[i++ % cuts.size()]);
    r = reader.feed(data.substr(0, piece), out, limit);
    fuzz::check(out.size() <= limit, "decoded output within the limit");
    data.remove_prefix(std::min(piece, data.size()));
  }
  complete = reader.complete();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the limit; second: how many of the following bytes give the piece sizes.
  const std::size_t limit = 1 + std::size_t{data[0]} * 64;
  const std::string_view rest = fuzz::asText(data + 2, size - 2);
  const std::string_view cuts = rest.substr(0, std::min<std::size_t>(data[1] % 8, rest.size()));
  const std::string_view body = rest.substr(cuts.size());

  std::string out;
  bool complete = false;
  decode(body, cuts, limit, out, complete);

  out.clear();
  const std::string packed = compress(body);
  const auto r = decode(packed, cuts, limit, out, complete);
  if (body.size() <= limit) {
    fuzz::check(r == cli::gzipReader::result::more && complete && out == body,
                "compressed input decodes to itself");
  } else {
    fuzz::check(r == cli::gzipReader::result::full && out == body.substr(0, limit),
                "decoding stops at the limit with the input's first bytes");
  }
  return 0;
}
