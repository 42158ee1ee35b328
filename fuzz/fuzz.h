// What the fuzz targets share: turning the input into texts, and stopping on a broken invariant
// so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvale::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into exactly `n` parts: missing ones are empty, the last keeps the
// rest (NULs included).
inline std::vector<std::string_view> fields(std::string_view input, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t cut = input.find('\0');
    if (cut == std::string_view::npos) break;
    out.push_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  out.push_back(input);
  out.resize(n);
  return out;
}

// Aborts with both texts when `ok` is false.
inline void check(bool ok, std::string_view what, std::string_view got = {},
                  std::string_view want = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %.*s\n  got:  %.*s\n  want: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(got.size()), got.data(),
               static_cast<int>(want.size()), want.data());
  std::abort();
}

}  // namespace orvale::fuzz
