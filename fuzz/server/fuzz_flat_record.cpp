// The in-place reader of DB-IP's flat records, which every lookup runs on the mapped file: any
// bytes as the data section, at any offset, give nothing or a record whose texts lie inside them.
#include <cstring>

#include "fuzz.h"
#include "server/flat_record.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t offset = 0;
  std::memcpy(&offset, data, sizeof offset);
  const std::span<const std::uint8_t> section(data + 4, size - 4);
  // Mostly inside the section, now and then past it.
  offset %= static_cast<std::uint32_t>(section.size() + 2);
  const auto record = server::decodeFlatRecord(section, offset);
  if (!record) return 0;
  const auto* begin = reinterpret_cast<const char*>(section.data());
  const auto* end = begin + section.size();
  for (std::string_view text :
       {record->countryCode, record->state1, record->city, record->timezone, record->postcode}) {
    fuzz::check(text.empty() || (text.data() >= begin && text.data() + text.size() <= end),
                "a text lies inside the section", std::string(text.substr(0, 32)));
  }
  return 0;
}
