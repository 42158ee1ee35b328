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

#include <arpa/inet.h>
#include <maxminddb.h>

#include "base/text.h"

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

countryTable readCountries(loc_database* db) {
  countryTable out;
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

// Every autonomous system's name, read once: asking libloc for one copies the name into a new
// object each time, which cost a fifth of a lookup.
asNameTable readASNames(loc_database* db) {
  asNameTable out;
  loc_database_enumerator* e = nullptr;
  if (loc_database_enumerator_new(&e, db, LOC_DB_ENUMERATE_ASES, 0) != 0) return out;
  loc_as* as = nullptr;
  while (loc_database_enumerator_next_as(e, &as) == 0 && as != nullptr) {
    const char* name = loc_as_get_name(as);
    if (name != nullptr && *name != '\0') {
      const std::size_t length = std::strlen(name);
      out.entries.push_back({loc_as_get_number(as), static_cast<std::uint32_t>(out.text.size()),
                             static_cast<std::uint32_t>(length)});
      out.text.append(name, length);
    }
    loc_as_unref(as);
    as = nullptr;
  }
  loc_database_enumerator_unref(e);
  std::ranges::sort(out.entries, {}, &asNameTable::entry::number);
  return out;
}

// A lookup that misses ends with a not-found note rather than nothing, so a JSON reader can tell
// "no data" from "not asked".
constexpr std::string_view kNotCovered = "位置数据库中没有该地址的记录";
constexpr std::string_view kNotAnAddress = "不是有效的 IP 地址";
constexpr std::string_view kAnycast = "任播网络：实际服务位置可能不在该国家或地区";

// A text at `path` inside an MMDB entry; empty when absent or not text.
std::string mmdbText(MMDB_entry_s* entry, std::vector<const char*> path) {
  path.push_back(nullptr);
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(entry, &d, path.data()) != MMDB_SUCCESS || !d.has_data ||
      d.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return "";
  }
  return std::string(d.utf8_string, d.data_size);
}

// The Simplified Chinese name of the record at `key` (which has a "names" map), else its English
// one.
std::string mmdbName(MMDB_entry_s* entry, std::vector<const char*> key) {
  key.push_back("names");
  auto zh = key;
  zh.push_back("zh-CN");
  if (std::string name = mmdbText(entry, zh); !name.empty()) return name;
  key.push_back("en");
  return mmdbText(entry, key);
}

MMDB_lookup_result_s mmdbLookup(MMDB_s* db, const address& a) {
  int error = 0;
  if (a.isV4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, a.bytes.data() + 12, 4);
    return MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&in), &error);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, a.bytes.data(), 16);
  return MMDB_lookup_sockaddr(db, reinterpret_cast<sockaddr*>(&in6), &error);
}

// The parts of a place, biggest first, joined by one blank; a part that repeats the one before
// it (a city that is its own province) is written once.
std::string joinPlace(std::initializer_list<const std::string*> parts) {
  std::string out;
  const std::string* previous = nullptr;
  for (const std::string* p : parts) {
    if (p->empty() || (previous && *previous == *p)) continue;
    if (!out.empty()) out += ' ';
    out += *p;
    previous = p;
  }
  return out;
}

std::expected<std::unique_ptr<MMDB_s>, Error> openMMDB(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get()); rc != MMDB_SUCCESS) {
    return std::unexpected(Error("无法读取 MaxMind DB 文件 " + path + ": " + MMDB_strerror(rc)));
  }
  return db;
}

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

std::expected<std::unique_ptr<addressLocator>, Error> addressLocator::open(
    const std::string& path, std::size_t lanes, const std::vector<std::string>& mmdb) {
  std::unique_ptr<addressLocator> l(new addressLocator());
  l->files_.push_back({.path = path});
  for (const auto& file : mmdb) {
    auto db = openMMDB(file);
    if (!db) return std::unexpected(db.error());
    l->files_.push_back(
        {.path = file, .builtAt = static_cast<long long>((*db)->metadata.build_epoch)});
    const std::string_view type = (*db)->metadata.database_type;
    auto& slot = type.find("ASN") != std::string_view::npos ? l->networks_ : l->places_;
    if (slot) {
      MMDB_close(db->get());
      return std::unexpected(
          Error("--mmdb 最多给一个城市级数据文件和一个 ASN 数据文件，多出 " + file));
    }
    slot = std::move(*db);
  }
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
  l->files_.front().builtAt = l->createdAt();
  l->countries_ = readCountries(l->lanes_.front()->db);
  l->asNames_ = readASNames(l->lanes_.front()->db);
  return l;
}

addressLocator::~addressLocator() {
  for (auto* db : {places_.get(), networks_.get()}) {
    if (db != nullptr) MMDB_close(db);
  }
  for (auto& ln : lanes_) {
    if (ln->db != nullptr) loc_database_unref(ln->db);
    if (ln->ctx != nullptr) loc_unref(ln->ctx);
  }
}

std::string_view asNameTable::find(std::uint32_t number) const {
  const auto it = std::ranges::lower_bound(entries, number, {}, &entry::number);
  if (it == entries.end() || it->number != number) return {};
  return std::string_view(text).substr(it->offset, it->length);
}

long long addressLocator::createdAt() const {
  return static_cast<long long>(loc_database_created_at(lanes_.front()->db));
}

addressLocator::lane& addressLocator::acquire(std::unique_lock<std::mutex>& hold) const {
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

cli::Result addressLocator::lookup(std::string_view text) const {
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
  if (locateInMMDB(*a, r)) r.Found = true;
  if (!r.Found) r.Note = std::string(kNotCovered);
  return r;
}

bool addressLocator::locateInMMDB(const address& a, cli::Result& out) const {
  bool found = false;
  if (networks_) {
    MMDB_lookup_result_s hit = mmdbLookup(networks_.get(), a);
    if (hit.found_entry) {
      const std::string org = mmdbText(&hit.entry, {"autonomous_system_organization"});
      if (!org.empty()) out.ISP = org;
      found = !org.empty();
    }
  }
  if (!places_) return found;
  MMDB_lookup_result_s hit = mmdbLookup(places_.get(), a);
  if (!hit.found_entry) return found;
  const std::string code = mmdbText(&hit.entry, {"country", "iso_code"});
  std::string country = mmdbText(&hit.entry, {"country", "names", "zh-CN"});
  if (country.empty() && !code.empty()) country = chineseRegionName(code);
  if (country.empty()) country = mmdbName(&hit.entry, {"country"});
  if (country.empty()) return found;
  out.Country = country;
  out.Province = mmdbName(&hit.entry, {"subdivisions", "0"});
  out.City = mmdbName(&hit.entry, {"city"});
  out.District = mmdbName(&hit.entry, {"district"});
  out.Location = joinPlace({&out.Country, &out.Province, &out.City, &out.District});
  std::string continent = mmdbText(&hit.entry, {"continent", "names", "zh-CN"});
  if (continent.empty())
    continent = chineseContinentName(mmdbText(&hit.entry, {"continent", "code"}));
  if (continent.empty()) continent = mmdbName(&hit.entry, {"continent"});
  if (!continent.empty()) out.Region = continent;
  return true;
}

void addressLocator::locate(const address& a, cli::Result& out) const {
  std::unique_lock<std::mutex> hold;
  lane& ln = acquire(hold);
  in6_addr in{};
  std::memcpy(&in, a.bytes.data(), sizeof in);
  loc_network* net = nullptr;
  if (loc_database_lookup(ln.db, &in, &net) != 0 || net == nullptr) return;

  const char* cc = loc_network_get_country_code(net);
  if (cc != nullptr && *cc != '\0') {
    const auto it = countries_.find(std::string_view(cc));
    out.Country = it != countries_.end() ? it->second.name : chineseRegionName(cc);
    out.Region = it != countries_.end() ? it->second.continent : "";
    out.Location = out.Country;
  }
  if (const std::uint32_t asn = loc_network_get_asn(net); asn != 0) out.ISP = asNames_.find(asn);
  if (loc_network_has_flag(net, LOC_NETWORK_FLAG_ANYCAST)) out.Note = std::string(kAnycast);
  loc_network_unref(net);
  out.Found = !out.Country.empty() || !out.ISP.empty();
}

}  // namespace orvale::server
