#include "server/locator.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

extern "C" {
#include <libloc/libloc.h>
// libloc's other headers lack C++ guards of their own.
#include <libloc/as.h>
#include <libloc/country.h>
#include <libloc/database.h>
#include <libloc/network.h>
}

#include "cli/text.h"

namespace orvale::server {
namespace {

struct continentCode {
  std::string_view libloc;
  const char* region;  // the UN M.49 code ICU names the continent by
};

// libloc uses two-letter continent codes, ICU names continents by their UN M.49 numbers;
// Antarctica has no M.49 continent name in ICU but has one as the territory AQ.
constexpr continentCode kContinents[] = {
    {"AF", "002"}, {"AN", "AQ"},  {"AS", "142"}, {"EU", "150"},
    {"NA", "003"}, {"OC", "009"}, {"SA", "005"},
};

std::string fromICU(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::unordered_map<std::string, countryNames> readCountries(loc_database* db) {
  std::unordered_map<std::string, countryNames> out;
  loc_database_enumerator* e = nullptr;
  if (loc_database_enumerator_new(&e, db, LOC_DB_ENUMERATE_COUNTRIES, 0) != 0) return out;
  loc_country* c = nullptr;
  while (loc_database_enumerator_next_country(e, &c) == 0 && c != nullptr) {
    const char* code = loc_country_get_code(c);
    const char* continent = loc_country_get_continent_code(c);
    out[code] = {chineseRegionName(code), chineseContinentName(continent ? continent : "")};
    loc_country_unref(c);
    c = nullptr;
  }
  loc_database_enumerator_unref(e);
  return out;
}

// A lookup that misses ends with a not-found note rather than nothing, so a JSON reader can tell
// "no data" from "not asked".
constexpr std::string_view kNotCovered = "位置数据库中没有该地址的记录";
constexpr std::string_view kNotAnAddress = "不是有效的 IP 地址";
constexpr std::string_view kAnycast = "任播网络：实际服务位置可能不在该国家或地区";

}  // namespace

std::string chineseRegionName(std::string_view code) {
  const std::string c(code);
  icu::UnicodeString name;
  icu::Locale("", c.c_str()).getDisplayCountry(icu::Locale("zh", "CN"), name);
  std::string out = fromICU(name);
  return out.empty() ? c : out;
}

std::string chineseContinentName(std::string_view code) {
  for (const auto& k : kContinents) {
    if (k.libloc == code) return chineseRegionName(k.region);
  }
  return "";
}

std::expected<std::unique_ptr<Locator>, Error> Locator::open(const std::string& path,
                                                             std::size_t lanes) {
  std::unique_ptr<Locator> l(new Locator());
  for (std::size_t i = 0; i < std::max<std::size_t>(lanes, 1); ++i) {
    auto ln = std::make_unique<lane>();
    if (loc_new(&ln->ctx) != 0) return std::unexpected(Error("无法初始化位置数据库"));
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
      const int err = errno;
      loc_unref(ln->ctx);
      return std::unexpected(Error("无法打开位置数据库 " + path + ": " + std::strerror(err),
                                   std::error_code(err, std::generic_category())));
    }
    const int rc = loc_database_new(ln->ctx, &ln->db, f);
    std::fclose(f);  // the database keeps its own mapping of the file
    if (rc != 0 || ln->db == nullptr) {
      loc_unref(ln->ctx);
      return std::unexpected(Error("无法读取位置数据库 " + path + ": 文件格式不对或已损坏"));
    }
    l->lanes_.push_back(std::move(ln));
  }
  l->countries_ = readCountries(l->lanes_.front()->db);
  return l;
}

Locator::~Locator() {
  for (auto& ln : lanes_) {
    if (ln->db != nullptr) loc_database_unref(ln->db);
    if (ln->ctx != nullptr) loc_unref(ln->ctx);
  }
}

long long Locator::createdAt() const {
  return static_cast<long long>(loc_database_created_at(lanes_.front()->db));
}

Locator::lane& Locator::acquire(std::unique_lock<std::mutex>& hold) const {
  // Start at a rotating lane so that threads spread out, take the first free one, and wait on
  // the starting lane only when every lane is busy.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    lane& ln = *lanes_[(start + i) % lanes_.size()];
    std::unique_lock<std::mutex> attempt(ln.mutex, std::try_to_lock);
    if (attempt.owns_lock()) {
      hold = std::move(attempt);
      return ln;
    }
  }
  lane& ln = *lanes_[start];
  hold = std::unique_lock<std::mutex>(ln.mutex);
  return ln;
}

cli::Result Locator::lookup(std::string_view text) const {
  cli::Result r;
  r.IP = std::string(text);
  const auto a = parseAddress(cli::trim(text));
  if (!a) {
    r.Note = std::string(kNotAnAddress);
    return r;
  }
  if (const auto category = specialCategory(*a)) {
    r.Reserved = true;
    r.Category = std::string(*category);
    return r;
  }
  locate(*a, r);
  if (!r.Found) r.Note = std::string(kNotCovered);
  return r;
}

void Locator::locate(const address& a, cli::Result& out) const {
  std::unique_lock<std::mutex> hold;
  lane& ln = acquire(hold);
  in6_addr in{};
  std::memcpy(&in, a.bytes.data(), sizeof in);
  loc_network* net = nullptr;
  if (loc_database_lookup(ln.db, &in, &net) != 0 || net == nullptr) return;

  const char* cc = loc_network_get_country_code(net);
  if (cc != nullptr && *cc != '\0') {
    const auto it = countries_.find(cc);
    out.Country = it != countries_.end() ? it->second.name : chineseRegionName(cc);
    out.Region = it != countries_.end() ? it->second.continent : "";
    out.Location = out.Country;
  }
  if (const std::uint32_t asn = loc_network_get_asn(net); asn != 0) {
    loc_as* as = nullptr;
    if (loc_database_get_as(ln.db, &as, asn) == 0 && as != nullptr) {
      if (const char* name = loc_as_get_name(as)) out.ISP = name;
      loc_as_unref(as);
    }
  }
  if (loc_network_has_flag(net, LOC_NETWORK_FLAG_ANYCAST)) out.Note = std::string(kAnycast);
  loc_network_unref(net);
  out.Found = !out.Country.empty() || !out.ISP.empty();
}

}  // namespace orvale::server
