// Looks at city-level data the way an operator would before trusting it:
//
//   city_check subdivisions FILE.mmdb...   how many distinct (country, state1) pairs of DB-IP's
//                                          flat files get a Chinese name, and the commonest that
//                                          do not
//   city_check compare LOCATION.db N FILE.mmdb...
//                                          N random public IPv4 addresses: how often libloc's
//                                          country and the city files' agree, and a few shown
//                                          both ways
#include <maxminddb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/address.h"
#include "server/locator.h"
#include "server/subdivisions.h"
#include "wire/records.h"

using namespace orvale;

namespace {

std::string text(MMDB_entry_s* e, const char* key) {
  MMDB_entry_data_s d{};
  if (MMDB_get_value(e, &d, key, nullptr) != MMDB_SUCCESS || !d.has_data ||
      d.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return "";
  }
  return std::string(d.utf8_string, d.data_size);
}

int subdivisions(int argc, char** argv) {
  auto names = server::subdivisionNames::open(server::kIsoCodesJSON, server::kIsoCodesCatalog);
  if (!names) {
    std::fprintf(stderr, "%s\n", names.error().text().c_str());
    return 1;
  }
  std::map<std::pair<std::string, std::string>, std::size_t> pairs;  // → records
  std::size_t records = 0, zoned = 0, postcoded = 0;
  for (int i = 0; i < argc; ++i) {
    MMDB_s db{};
    if (MMDB_open(argv[i], MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 1;
    }
    // Every record once: many tree leaves point at the same record.
    std::set<std::uint64_t> seen;
    for (std::uint32_t n = 0; n < db.metadata.node_count; ++n) {
      MMDB_search_node_s node{};
      if (MMDB_read_node(&db, n, &node) != MMDB_SUCCESS) continue;
      for (auto* e : {&node.left_record_entry, &node.right_record_entry}) {
        const bool data =
            (e == &node.left_record_entry ? node.left_record_type : node.right_record_type) ==
            MMDB_RECORD_TYPE_DATA;
        if (!data || !seen.insert(e->offset).second) continue;
        ++pairs[{text(e, "country_code"), text(e, "state1")}];
        ++records;
        zoned += !text(e, "timezone").empty();
        postcoded += !text(e, "postcode").empty();
      }
    }
    MMDB_close(&db);
  }
  std::size_t named = 0, withState = 0;
  std::vector<std::pair<std::size_t, std::string>> missing;
  for (const auto& [key, records] : pairs) {
    if (key.second.empty()) continue;
    ++withState;
    if (!(*names)->chinese(key.first, "", key.second).empty()) {
      ++named;
    } else {
      missing.emplace_back(records, key.first + " " + key.second);
    }
  }
  std::printf("records: %zu, with a time zone: %zu, with a postcode: %zu\n", records, zoned,
              postcoded);
  std::printf("distinct (country, state1) pairs: %zu, with a Chinese name: %zu (%.1f%%)\n",
              withState, named, withState ? 100.0 * named / withState : 0.0);
  std::ranges::sort(missing, std::greater<>());
  if (std::getenv("CITY_CHECK_ALL"))
    for (auto& m : missing) std::fprintf(stderr, "%s\n", m.second.c_str());
  std::printf("commonest without one (records):\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 25); ++i) {
    std::printf("  %zu  %s\n", missing[i].first, missing[i].second.c_str());
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> byCountry;  // named, all
  for (const auto& [key, records] : pairs) {
    if (key.second.empty()) continue;
    auto& c = byCountry[key.first];
    ++c.second;
    if (!(*names)->chinese(key.first, "", key.second).empty()) ++c.first;
  }
  for (const char* cc : {"CN", "US", "JP", "DE", "GB", "FR", "RU", "IN", "BR", "KR"}) {
    const auto& c = byCountry[cc];
    std::printf("  %s: %zu of %zu\n", cc, c.first, c.second);
  }
  return 0;
}

int compare(const char* libloc, std::size_t count, int argc, char** argv) {
  auto plain = server::addressLocator::open(libloc, 1);
  auto city = server::addressLocator::open(libloc, 1, std::vector<std::string>(argv, argv + argc));
  if (!plain || !city) {
    std::fprintf(stderr, "%s\n", (!plain ? plain : city).error().text().c_str());
    return 1;
  }
  std::mt19937 random(20270104);  // fixed, so that the table can be made again
  std::size_t both = 0, agree = 0, onlyLibloc = 0, onlyCity = 0, neither = 0;
  std::vector<std::string> agreeing, differing;
  const auto row = [](const char* ip, const cli::Result& a, const cli::Result& b) {
    return "| " + std::string(ip) + " | " + a.Detail.CountryCode + " " + a.Location + " | " +
           b.Detail.CountryCode + " " + b.Location + " |";
  };
  for (std::size_t done = 0; done < count;) {
    const std::uint32_t v = random();
    char ip[16];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
    if (server::specialCategory(*server::parseAddress(ip))) continue;
    ++done;
    const cli::Result a = (*plain)->lookup(ip), b = (*city)->lookup(ip);
    const std::string& ca = a.Detail.CountryCode;
    // DB-IP gives every record coordinates; libloc gives none.
    const std::string cb = b.Detail.Latitude ? b.Detail.CountryCode : "";
    if (ca.empty() && cb.empty()) {
      ++neither;
    } else if (ca.empty()) {
      ++onlyCity;
    } else if (cb.empty()) {
      ++onlyLibloc;
    } else {
      ++both;
      agree += ca == cb;
      auto& shown = ca == cb ? agreeing : differing;
      if (shown.size() < 4) shown.push_back(row(ip, a, b));
    }
  }
  std::printf(
      "| addresses | both name a country | they agree | only libloc | only the city files "
      "| neither |\n|---|---|---|---|---|---|\n");
  std::printf("| %zu | %zu | %zu (%.1f %%) | %zu | %zu | %zu |\n\n", count, both, agree,
              both ? 100.0 * agree / both : 0.0, onlyLibloc, onlyCity, neither);
  std::printf("| address | libloc | city files |\n|---|---|---|\n");
  for (const char* ip : {"223.5.5.5", "114.114.114.114", "8.8.8.8", "2400:3200::1"}) {
    std::printf("%s\n", row(ip, (*plain)->lookup(ip), (*city)->lookup(ip)).c_str());
  }
  for (const auto& r : agreeing) std::printf("%s\n", r.c_str());
  for (const auto& r : differing) std::printf("%s\n", r.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "subdivisions") == 0) {
    return subdivisions(argc - 2, argv + 2);
  }
  if (argc >= 5 && std::strcmp(argv[1], "compare") == 0) {
    return compare(argv[2], std::stoul(argv[3]), argc - 4, argv + 4);
  }
  std::fprintf(stderr,
               "usage: city_check subdivisions FILE.mmdb...\n"
               "       city_check compare LOCATION.db N FILE.mmdb...\n");
  return 2;
}
