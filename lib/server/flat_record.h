// The records of DB-IP's flat city files (country_code, state1, city, … at the top of one map),
// read two ways: through libmaxminddb's entry list, plainly, and by decoding the record's bytes
// in place, which is what lookups use. Both give the same record for a well-formed file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct MMDB_s;

namespace orvale::server {

// The texts are views into the mapped file.
struct flatRecord {
  std::string_view countryCode, state1, city, timezone, postcode;
  std::optional<double> latitude, longitude;
};

// The decimal a float was written from, as a double: 30.2742f is 30.2742, not
// 30.274200439453125.
double floatAsWritten(float value);
// The same through the float's shortest text and back: what floatAsWritten gives, plainly.
double floatAsWrittenPlain(float value);

// The record at `offset` in the data section of `db`, read with MMDB_get_entry_data_list.
// Nothing when it is no map or cannot be read.
std::optional<flatRecord> readFlatRecord(const MMDB_s& db, std::uint32_t offset);

// The same record decoded from the data section's bytes without allocating: every read is
// bounded by `data`, and a record that leaves it, or holds a pointer to a pointer or a type the
// format does not have, gives nothing.
std::optional<flatRecord> decodeFlatRecord(std::span<const std::uint8_t> data,
                                           std::uint32_t offset);

}  // namespace orvale::server
