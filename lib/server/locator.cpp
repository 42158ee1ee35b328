#include "server/locator.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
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
#include <malloc.h>
#include <maxminddb.h>

#include "base/text.h"
#include "server/flat_record.h"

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

// An enumerator that cannot be created gives an empty table rather than an error: locate() then
// asks ICU for each country name and leaves the continent empty.
countryTable readCountries(loc_database* db) {
  countryTable out;
  loc_database_enumerator* e = nullptr;
  if (loc_database_enumerator_new(&e, db, LOC_DB_ENUMERATE_COUNTRIES, 0) != 0) return out;
  loc_country* c = nullptr;
  while (loc_database_enumerator_next_country(e, &c) == 0 && c != nullptr) {
    const char* code = loc_country_get_code(c);
    const char* continent = loc_country_get_continent_code(c);
    out[code] = {chineseRegionName(code), chineseContinentName(continent ? continent : "")};
    // The enumerator hands over a reference with each country, so it is released here; clearing
    // the pointer keeps the loop's null test from seeing a released object.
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
    // Systems without a name are left out, so find() answers for them as it does for an unknown
    // number.
    if (name != nullptr && *name != '\0') {
      const std::size_t length = std::strlen(name);
      // Entries hold offsets, not pointers, because the text moves in memory as it grows. With
      // names of 5 and 3 bytes, the entries are (0, 5) and (5, 3).
      out.entries.push_back({loc_as_get_number(as), static_cast<std::uint32_t>(out.text.size()),
                             static_cast<std::uint32_t>(length)});
      out.text.append(name, length);
    }
    loc_as_unref(as);
    as = nullptr;
  }
  loc_database_enumerator_unref(e);
  // find() searches by bisection, so the entries must be in order of number before the table is
  // used.
  std::ranges::sort(out.entries, {}, &asNameTable::entry::number);
  return out;
}

constexpr std::string_view kLiblocSource =
    "libloc location database, IPFire Development Team, CC BY-SA 4.0";
// DB-IP's licence asks for this credit and link wherever its results are shown.
constexpr std::string_view kDBIPSource = "IP Geolocation by DB-IP, https://db-ip.com, CC BY 4.0";

// A lookup that misses ends with a not-found note rather than nothing, so a JSON reader can tell
// "no data" from "not asked".
constexpr std::string_view kNotCovered = "位置数据库中没有该地址的记录";
constexpr std::string_view kNotAnAddress = "不是有效的 IP 地址";
constexpr std::string_view kAnycast = "任播网络：实际服务位置可能不在该国家或地区";

// A path of keys into an MMDB record, on the stack: a lookup reads up to a dozen of them.
struct mmdbPath {
  std::array<const char*, 8> keys{};
  std::size_t size = 0;
  mmdbPath(std::initializer_list<const char*> k) {
    for (const char* key : k) keys[size++] = key;
  }
  mmdbPath operator+(const char* key) const {
    mmdbPath p = *this;
    p.keys[p.size++] = key;
    return p;
  }
};

bool mmdbValue(MMDB_entry_s* entry, mmdbPath path, MMDB_entry_data_s& d) {
  path.keys[path.size] = nullptr;
  return MMDB_aget_value(entry, &d, path.keys.data()) == MMDB_SUCCESS && d.has_data;
}

// A text at `path` inside an MMDB entry, a view into the mapped file; empty when absent or not
// text.
std::string_view mmdbView(MMDB_entry_s* entry, const mmdbPath& path) {
  MMDB_entry_data_s d{};
  if (!mmdbValue(entry, path, d) || d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  return std::string_view(d.utf8_string, d.data_size);
}

std::string mmdbText(MMDB_entry_s* entry, const mmdbPath& path) {
  return std::string(mmdbView(entry, path));
}

// The Simplified Chinese name of the record at `key` (which has a "names" map), else its English
// one.
std::string mmdbName(MMDB_entry_s* entry, const mmdbPath& key) {
  if (std::string name = mmdbText(entry, key + "names" + "zh-CN"); !name.empty()) return name;
  return mmdbText(entry, key + "names" + "en");
}

// A number: a double as it is, a float (DB-IP's coordinates) as the decimal it was written from.
std::optional<double> numberOf(const MMDB_entry_data_s& d) {
  if (d.type == MMDB_DATA_TYPE_DOUBLE) return d.double_value;
  if (d.type == MMDB_DATA_TYPE_FLOAT) return floatAsWritten(d.float_value);
  return std::nullopt;
}

std::optional<double> mmdbNumber(MMDB_entry_s* entry, const mmdbPath& path) {
  MMDB_entry_data_s d{};
  if (!mmdbValue(entry, path, d)) return std::nullopt;
  return numberOf(d);
}

std::uint32_t mmdbUint(MMDB_entry_s* entry, const mmdbPath& path) {
  MMDB_entry_data_s d{};
  if (!mmdbValue(entry, path, d)) return 0;
  if (d.type == MMDB_DATA_TYPE_UINT32) return d.uint32;
  if (d.type == MMDB_DATA_TYPE_UINT16) return d.uint16;
  return 0;
}

bool mmdbHas(MMDB_entry_s* entry, const char* key) {
  const char* path[] = {key, nullptr};
  MMDB_entry_data_s d{};
  return MMDB_aget_value(entry, &d, path) == MMDB_SUCCESS && d.has_data;
}

// The first record of a file, found by walking its search tree leftmost first; nothing when the
// file holds none within the first nodes looked at.
std::optional<MMDB_entry_s> firstRecord(MMDB_s* db) {
  std::vector<std::uint64_t> pending{0};
  for (int visited = 0; !pending.empty() && visited < 1 << 16; ++visited) {
    const std::uint64_t n = pending.back();
    pending.pop_back();
    MMDB_search_node_s node{};
    if (n >= db->metadata.node_count ||
        MMDB_read_node(db, static_cast<std::uint32_t>(n), &node) != MMDB_SUCCESS) {
      continue;
    }
    if (node.left_record_type == MMDB_RECORD_TYPE_DATA) return node.left_record_entry;
    if (node.right_record_type == MMDB_RECORD_TYPE_DATA) return node.right_record_entry;
    if (node.right_record_type == MMDB_RECORD_TYPE_SEARCH_NODE)
      pending.push_back(node.right_record);
    if (node.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE) pending.push_back(node.left_record);
  }
  return std::nullopt;
}

enum class mmdbKind { nestedCity, flatCity, networks, unknown };

// What a file holds: by its database_type where that says ("GeoLite2-City", "city ipv4",
// "GeoLite2-ASN"), else by the fields of its first record.
mmdbKind kindOf(MMDB_s* db) {
  const std::string_view type = db->metadata.database_type ? db->metadata.database_type : "";
  if (type.find("ASN") != std::string_view::npos) return mmdbKind::networks;
  if (type.starts_with("city ipv")) return mmdbKind::flatCity;
  if (type.find("City") != std::string_view::npos) return mmdbKind::nestedCity;
  auto first = firstRecord(db);
  if (!first) return mmdbKind::unknown;
  if (mmdbHas(&*first, "autonomous_system_number")) return mmdbKind::networks;
  if (mmdbHas(&*first, "country_code")) return mmdbKind::flatCity;
  if (mmdbHas(&*first, "country") || mmdbHas(&*first, "city")) return mmdbKind::nestedCity;
  return mmdbKind::unknown;
}

// The error code is not passed on: a search that fails, such as an IPv6 address in a file holding
// only IPv4, comes back with found_entry false, just like a miss.
MMDB_lookup_result_s mmdbLookup(MMDB_s* db, const address& a) {
  int error = 0;
  if (a.isV4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // An IPv4 address sits in the last four of the 16 bytes, hence the offset of 12.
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
    // Only a part that was written becomes `previous`, so an empty part between two equal ones
    // does not bring the repeat back. 中国, 北京, 北京 and an empty district give "中国 北京".
    if (p->empty() || (previous && *previous == *p)) continue;
    if (!out.empty()) out += ' ';
    out += *p;
    previous = p;
  }
  return out;
}

// The pointer frees the struct but not what MMDB_open attached to it, so whoever holds the result
// must call MMDB_close before letting it go.
std::expected<std::unique_ptr<MMDB_s>, Error> openMMDB(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get()); rc != MMDB_SUCCESS) {
    return std::unexpected(Error("无法读取 MaxMind DB 文件 " + path + ": " + MMDB_strerror(rc)));
  }
  return db;
}

// The bits of a lookup's netmask counted over IPv6's 128: an IPv4 file counts from 0 for its
// addresses, an IPv6 file from its IPv4 subtree's start, which is at 96.
unsigned prefixBits(const MMDB_s* db, const address& a, std::uint16_t netmask) {
  return a.isV4() && db->metadata.ip_version == 4 ? netmask + 96u : netmask;
}

}  // namespace

struct addressLocator::cityFile {
  std::unique_ptr<MMDB_s> db;
  bool flat = false;    // DB-IP's layout: country_code, state1, city, … at the top
  bool v4only = false;  // an IPv4 file cannot be searched for an IPv6 address
};

std::string chineseRegionName(std::string_view code) {
  const std::string c(code);
  icu::UnicodeString name;
  // A locale with a region and no language is enough for a country name. ICU takes numeric region
  // codes here too, which chineseContinentName() relies on.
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
  l->sources_ = kLiblocSource;
  for (const auto& file : mmdb) {
    if (auto added = l->addMMDB(file); !added) return std::unexpected(added.error());
  }
  if (!l->cities_.empty()) {
    auto names = subdivisionNames::open(kIsoCodesJSON, kIsoCodesCatalog);
    if (!names) return std::unexpected(names.error());
    l->subdivisions_ = std::move(*names);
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
  l->nesting_ = liblocNetworks::read(l->lanes_.front()->db);
  // Reading the networks makes and frees an object per network (over a million), and the
  // tables grow by doubling: hand that back rather than keep it for the life of the process.
  malloc_trim(0);
  return l;
}

std::expected<void, Error> addressLocator::addMMDB(const std::string& file) {
  auto db = openMMDB(file);
  if (!db) return std::unexpected(db.error());
  const mmdbKind kind = kindOf(db->get());
  const bool v4only = (*db)->metadata.ip_version == 4;
  const auto refuse = [&](const std::string& why) {
    MMDB_close(db->get());
    return std::unexpected(Error(why));
  };
  if (kind == mmdbKind::unknown) {
    return refuse("无法识别 MaxMind DB 文件 " + file + " 的内容：既不是城市级数据也不是 ASN 数据");
  }
  const auto credit = [&] {
    std::string type = (*db)->metadata.database_type ? (*db)->metadata.database_type : "";
    std::erase_if(type, [](char c) { return c < 0x20 || c > 0x7e || c == ';'; });
    sources_ += "; ";
    sources_ += kind == mmdbKind::flatCity ? std::string(kDBIPSource) : "MaxMind DB " + type;
  };
  const dataFile made{.path = file, .builtAt = static_cast<long long>((*db)->metadata.build_epoch)};
  if (kind == mmdbKind::networks) {
    if (networks_) return refuse("--mmdb 最多给一个 ASN 数据文件，多出 " + file);
    credit();
    files_.push_back(made);
    networks_ = std::move(*db);
    return {};
  }
  // Two files may share the work only by IP version: an IPv4 one and an IPv6 one.
  for (const auto& c : cities_) {
    if (c.v4only == v4only) {
      return refuse("--mmdb 的城市级数据最多每个 IP 版本一个文件，多出 " + file);
    }
  }
  // Two DB-IP files are one source.
  if (kind != mmdbKind::flatCity || sources_.find(kDBIPSource) == std::string::npos) credit();
  files_.push_back(made);
  cities_.push_back({std::move(*db), kind == mmdbKind::flatCity, v4only});
  // An IPv6 file that also holds IPv4 is searched after the IPv4-only one.
  std::ranges::stable_partition(cities_, &cityFile::v4only);
  return {};
}

addressLocator::~addressLocator() {
  if (networks_) MMDB_close(networks_.get());
  for (auto& c : cities_) MMDB_close(c.db.get());
  for (auto& ln : lanes_) {
    if (ln->db != nullptr) loc_database_unref(ln->db);
    if (ln->ctx != nullptr) loc_unref(ln->ctx);
  }
}

std::string_view asNameTable::find(std::uint32_t number) const {
  // The search stops at the first number not below the wanted one, so equality must still be
  // checked: with entries 10 and 30, looking for 20 lands on 30.
  const auto it = std::ranges::lower_bound(entries, number, {}, &entry::number);
  if (it == entries.end() || it->number != number) return {};
  return std::string_view(text).substr(it->offset, it->length);
}

long long addressLocator::createdAt() const {
  return static_cast<long long>(loc_database_created_at(lanes_.front()->db));
}

// The lane belongs to the caller for as long as `hold` lives; dropping the lock earlier would let
// another thread use the same libloc handle.
addressLocator::lane& addressLocator::acquire(std::unique_lock<std::mutex>& hold) const {
  // Start at a rotating lane so that threads spread out, take the first free one, and wait on
  // the starting lane only when every lane is busy.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  // With 4 lanes and a start of 2, the lanes are tried in the order 2, 3, 0, 1.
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
  // Every source that answers narrows the network: the answer holds over the longest of their
  // prefixes, which lies inside all the others.
  unsigned prefix = 0;
  const bool fromLibloc = locate(*a, r, prefix);
  const bool fromFiles = locateInMMDB(*a, r, prefix);
  r.Found = fromLibloc || fromFiles;
  if (r.Found) {
    r.Detail.Network = networkText(*a, prefix);
  } else {
    r.Note = std::string(kNotCovered);
  }
  return r;
}

bool addressLocator::locateInMMDB(const address& a, cli::Result& out, unsigned& prefix) const {
  bool found = false;
  if (networks_) {
    MMDB_lookup_result_s hit = mmdbLookup(networks_.get(), a);
    prefix = std::max(prefix, prefixBits(networks_.get(), a, hit.netmask));
    if (hit.found_entry) {
      const std::string org = mmdbText(&hit.entry, {"autonomous_system_organization"});
      const std::uint32_t asn = mmdbUint(&hit.entry, {"autonomous_system_number"});
      if (!org.empty()) out.ISP = out.Detail.ASName = org;
      if (asn != 0) out.Detail.ASN = asn;
      found = !org.empty() || asn != 0;
    }
  }
  return locateCity(a, out, prefix) || found;
}

bool addressLocator::locateCity(const address& a, cli::Result& out, unsigned& prefix) const {
  for (const auto& c : cities_) {
    if (c.v4only && !a.isV4()) continue;
    MMDB_lookup_result_s hit = mmdbLookup(c.db.get(), a);
    // A gap in the file, like a record that holds no country (DB-IP writes "ZZ"), leaves the
    // answer to the sources after it, over the gap's network only.
    prefix = std::max(prefix, prefixBits(c.db.get(), a, hit.netmask));
    if (!hit.found_entry) continue;
    MMDB_entry_s* e = &hit.entry;
    std::optional<flatRecord> flat;
    if (c.flat && !(flat = decodeFlatRecord({c.db->data_section, c.db->data_section_size},
                                            hit.entry.offset))) {
      continue;
    }
    const std::string code =
        flat ? std::string(flat->countryCode) : mmdbText(e, {"country", "iso_code"});
    if (code.size() != 2 || code == "ZZ") continue;
    const auto known = countries_.find(code);
    std::string country;
    if (!flat) country = mmdbText(e, {"country", "names", "zh-CN"});
    if (country.empty())
      country = known != countries_.end() ? known->second.name : chineseRegionName(code);
    out.Country = std::move(country);
    out.Detail.CountryCode = code;
    if (flat) {
      const std::string_view zh = subdivisions_->chinese(code, "", flat->state1);
      out.Province = zh.empty() ? flat->state1 : zh;
      out.City = flat->city;
      out.District.clear();
      out.Detail.Latitude = flat->latitude;
      out.Detail.Longitude = flat->longitude;
      out.Detail.TimeZone = flat->timezone;
      out.Detail.Postcode = flat->postcode;
      out.Region = known != countries_.end() ? known->second.continent : "";
    } else {
      out.Province = mmdbText(e, {"subdivisions", "0", "names", "zh-CN"});
      if (out.Province.empty()) {
        const std::string sub = mmdbText(e, {"subdivisions", "0", "iso_code"});
        const std::string en = mmdbText(e, {"subdivisions", "0", "names", "en"});
        const std::string_view zh = subdivisions_->chinese(code, sub, en);
        out.Province = zh.empty() ? en : std::string(zh);
      }
      out.City = mmdbName(e, {"city"});
      out.District = mmdbName(e, {"district"});
      out.Detail.Latitude = mmdbNumber(e, {"location", "latitude"});
      out.Detail.Longitude = mmdbNumber(e, {"location", "longitude"});
      out.Detail.TimeZone = mmdbText(e, {"location", "time_zone"});
      out.Detail.Postcode = mmdbText(e, {"postal", "code"});
      std::string continent = mmdbText(e, {"continent", "names", "zh-CN"});
      if (continent.empty()) continent = chineseContinentName(mmdbText(e, {"continent", "code"}));
      if (continent.empty()) continent = mmdbName(e, {"continent"});
      if (continent.empty() && known != countries_.end()) continent = known->second.continent;
      out.Region = std::move(continent);
    }
    out.Location = joinPlace({&out.Country, &out.Province, &out.City, &out.District});
    return true;
  }
  return false;
}

bool addressLocator::locate(const address& a, cli::Result& out, unsigned& prefix) const {
  std::unique_lock<std::mutex> hold;
  lane& ln = acquire(hold);
  in6_addr in{};
  std::memcpy(&in, a.bytes.data(), sizeof in);
  loc_network* net = nullptr;
  const int rc = loc_database_lookup(ln.db, &in, &net);
  if (rc != 0 || net == nullptr) {
    // Not covered: the other sources' answer holds only as far as the gap between entries.
    prefix = std::max(prefix, rc < 0 ? 128u : nesting_.holding(a, false, 0));
    return false;
  }

  const char* cc = loc_network_get_country_code(net);
  if (cc != nullptr && *cc != '\0') {
    const auto it = countries_.find(std::string_view(cc));
    out.Country = it != countries_.end() ? it->second.name : chineseRegionName(cc);
    out.Region = it != countries_.end() ? it->second.continent : "";
    out.Location = out.Country;
    out.Detail.CountryCode = cc;
  }
  if (const std::uint32_t asn = loc_network_get_asn(net); asn != 0) {
    out.ISP = asNames_.find(asn);
    out.Detail.ASN = asn;
    out.Detail.ASName = out.ISP;
  }
  if (loc_network_has_flag(net, LOC_NETWORK_FLAG_ANYCAST)) out.Note = std::string(kAnycast);
  // The matched entry may hold more specific entries that answer otherwise: the answer holds
  // only as far as none of them.
  const unsigned bits = loc_network_prefix(net);
  const unsigned matched = loc_network_address_family(net) == AF_INET ? bits + 96 : bits;
  prefix = std::max(prefix, nesting_.holding(a, true, matched));
  loc_network_unref(net);
  return !out.Country.empty() || !out.ISP.empty();
}

}  // namespace orvale::server
