/*
 * Takes a query parameter and the client's willingness to accept gzip out of raw request text, and
 * packs answers with libdeflate. The parsing functions keep no state and work on views of the
 * caller's text, copying only what they decode or lower-case. Compression shares a mutex-guarded
 * stack of idle libdeflate handles: a call pops one or allocates one, compresses with the lock
 * released, and pushes it back.
 */
#include "server/wire.h"

#include <libdeflate.h>

#include <optional>

#include "base/text.h"
#include "base/uri.h"

namespace orvale::server {

std::string decodeQueryComponent(std::string_view text) {
  return cli::percentDecode(text, cli::plusSign::blank);  // a stray "%" stays as it is
}

std::optional<std::string> queryParameter(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Pairs are split before they are decoded, so an escaped separator stays data: in
    // "a=1&b=x%26y" the value of "b" is "x&y".
    if (decodeQueryComponent(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : decodeQueryComponent(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  const std::string value = cli::asciiLower(acceptEncoding);
  // Whether gzip is named and accepted, and whether "*" (any coding not named) is accepted.
  std::optional<bool> named, any;
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = cli::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = cli::trim(item.substr(0, semi));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    std::optional<bool>& slot = coding == "*" ? any : named;
    std::string_view params =
        semi == std::string_view::npos ? "" : cli::trim(item.substr(semi + 1));
    // q=0, q=0.0 ... refuse the coding; any other weight accepts it.
    const bool refused = params.starts_with("q=") &&
                         params.substr(2).find_first_not_of("0.") == std::string_view::npos;
    // The first mention wins. "gzip;q=0, *" sets named to false and any to true, and the answer is
    // no, because a named coding outranks "*".
    if (!slot) slot = !refused;
  }
  return named.value_or(any.value_or(false));
}

// Frees idle handles without taking the lock, so no compress call may still be running.
gzipCompressor::~gzipCompressor() {
  for (auto* c : idle_) libdeflate_free_compressor(c);
}

std::expected<std::string, Error> gzipCompressor::compress(std::string_view data) {
  libdeflate_compressor* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    }
  }
  // The fastest level: a batch answer of 17 KB packs to 2.2 KB instead of 2.0 KB at the
  // default level, for a fraction of the work.
  if (c == nullptr) c = libdeflate_alloc_compressor(1);
  if (c == nullptr) return std::unexpected(Error("gzip: out of memory"));
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  const std::size_t n =
      libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle goes back before n is tested, so a failed compression does not lose it.
    idle_.push_back(c);
  }
  if (n == 0) return std::unexpected(Error("gzip: compression failed"));
  out.resize(n);
  return out;
}

}  // namespace orvale::server
