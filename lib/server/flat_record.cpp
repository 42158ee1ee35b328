#include "server/flat_record.h"

#include <maxminddb.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "wire/json_scan.h"

namespace orvale::server {
namespace {

// What the fields of a record take from its members, whichever reader found them.
void take(flatRecord& out, std::string_view name, std::string_view text,
          std::optional<double> number) {
  // By length first: a record's eight names differ in it but for three of eight letters.
  switch (name.size()) {
    case 4:
      if (name == "city") out.city = text;
      return;
    case 6:
      if (name == "state1") out.state1 = text;
      return;
    case 8:
      if (name == "timezone") out.timezone = text;
      if (name == "postcode") out.postcode = text;
      if (name == "latitude") out.latitude = number;
      return;
    case 9:
      if (name == "longitude") out.longitude = number;
      return;
    case 12:
      if (name == "country_code") out.countryCode = text;
      return;
    default:
      return;
  }
}

// The format's data types, by their numbers.
enum : unsigned {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kBoolean = 14,
  kFloat = 15,
};

// One decoded value: its type, its size (the pairs of a map, the bytes of a text) and where its
// payload starts.
struct field {
  unsigned type = 0;
  std::uint32_t size = 0;
  std::size_t payload = 0;
};

struct decoder {
  std::span<const std::uint8_t> data;

  bool has(std::size_t at, std::size_t n) const {
    return at <= data.size() && n <= data.size() - at;
  }

  std::uint32_t bigEndian(std::size_t at, std::size_t n) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | data[at + i];
    return v;
  }

  // The control byte at `at` and what follows it; `next` becomes the offset after the payload
  // of a scalar (after the control bytes of a map or array). A pointer is followed once.
  bool read(std::size_t at, field& f, std::size_t& next, bool followed = false) const {
    if (!has(at, 1)) return false;
    const std::uint8_t control = data[at++];
    unsigned type = control >> 5;
    if (type == kPointer) {
      if (followed) return false;  // the format has no pointer to a pointer
      const unsigned extra = ((control >> 3) & 3u) + 1;
      if (!has(at, extra)) return false;
      std::uint32_t target = bigEndian(at, extra);
      const std::uint32_t high = control & 7u;
      constexpr std::uint32_t kBias[] = {0, 2048, 526336, 0};
      if (extra < 4) target = (high << (8 * extra) | target) + kBias[extra - 1];
      next = at + extra;
      std::size_t ignored = 0;
      return read(target, f, ignored, true);
    }
    if (type == 0) {
      if (!has(at, 1)) return false;
      type = 7u + data[at++];
      if (type < 8 || type > kFloat || type == 12 || type == 13) return false;
    }
    std::uint32_t size = control & 0x1fu;
    if (size >= 29) {
      const std::size_t extra = size - 28;
      if (!has(at, extra)) return false;
      constexpr std::uint32_t kBase[] = {29, 285, 65821};
      size = kBase[extra - 1] + bigEndian(at, extra);
      at += extra;
    }
    f = {type, size, at};
    std::size_t length = size;
    if (type == kMap || type == kArray || type == kBoolean) length = 0;
    if ((type == kDouble && size != 8) || (type == kFloat && size != 4)) return false;
    if (!has(at, length)) return false;
    if (!followed) next = at + length;
    return true;
  }

  std::string_view text(const field& f) const {
    return {reinterpret_cast<const char*>(data.data() + f.payload), f.size};
  }

  std::optional<double> number(const field& f) const {
    if (f.type == kDouble) {
      std::uint64_t bits =
          static_cast<std::uint64_t>(bigEndian(f.payload, 4)) << 32 | bigEndian(f.payload + 4, 4);
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    if (f.type == kFloat) {
      const std::uint32_t bits = bigEndian(f.payload, 4);
      float v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return floatAsWritten(v);
    }
    return std::nullopt;
  }
};

}  // namespace

double floatAsWrittenPlain(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  double v = 0;
  // Through the JSON reader's number reading, which has its way for a C++ library without
  // floating-point from_chars (the fuzz build's).
  cli::jsonScan::numberValue(std::string_view(text, written.ptr), v);
  return v;
}

double floatAsWritten(float value) {
  // Coordinates have a few decimals. Below 2^24 a float times 10^k (k <= 7) is exact in a double,
  // so the nearest integer is the nearest decimal of k places, and the quotient is the double
  // nearest that decimal: the first k that gives the float back is its shortest text's value.
  const double v = value;
  if (std::fabs(v) < 16777216.0) {
    double scale = 1;
    for (int k = 0; k <= 7; ++k, scale *= 10) {
      const double candidate = std::nearbyint(v * scale) / scale;
      if (static_cast<float>(candidate) == value) return candidate;
    }
  }
  return floatAsWrittenPlain(value);
}

std::optional<flatRecord> readFlatRecord(const MMDB_s& db, std::uint32_t offset) {
  MMDB_entry_s entry{&db, offset};
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&entry, &list) != MMDB_SUCCESS || list == nullptr) {
    MMDB_free_entry_data_list(list);
    return std::nullopt;
  }
  std::optional<flatRecord> out;
  if (list->entry_data.type == MMDB_DATA_TYPE_MAP) {
    out.emplace();
    // The list holds the map, then each key and its value; a value that is itself a map or an
    // array ends the reading, as the layout has none.
    for (auto* key = list->next; key != nullptr && key->next != nullptr; key = key->next->next) {
      const MMDB_entry_data_s& k = key->entry_data;
      const MMDB_entry_data_s& v = key->next->entry_data;
      if (k.type != MMDB_DATA_TYPE_UTF8_STRING) break;
      if (v.type == MMDB_DATA_TYPE_MAP || v.type == MMDB_DATA_TYPE_ARRAY) break;
      std::optional<double> number;
      if (v.type == MMDB_DATA_TYPE_DOUBLE) number = v.double_value;
      if (v.type == MMDB_DATA_TYPE_FLOAT) number = floatAsWritten(v.float_value);
      take(*out, std::string_view(k.utf8_string, k.data_size),
           v.type == MMDB_DATA_TYPE_UTF8_STRING ? std::string_view(v.utf8_string, v.data_size) : "",
           number);
    }
  }
  MMDB_free_entry_data_list(list);
  return out;
}

std::optional<flatRecord> decodeFlatRecord(std::span<const std::uint8_t> data,
                                           std::uint32_t offset) {
  const decoder d{data};
  field map;
  std::size_t at = 0;
  if (!d.read(offset, map, at) || map.type != kMap) return std::nullopt;
  at = map.payload;  // the pairs follow the map's control bytes, wherever a pointer led
  flatRecord out;
  for (std::uint32_t i = 0; i < map.size; ++i) {
    field key, value;
    if (!d.read(at, key, at)) return std::nullopt;
    if (key.type != kString) break;
    if (!d.read(at, value, at)) return std::nullopt;
    if (value.type == kMap || value.type == kArray) break;
    take(out, d.text(key), value.type == kString ? d.text(value) : "", d.number(value));
  }
  return out;
}

}  // namespace orvale::server
