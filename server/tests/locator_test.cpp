#include "server/locator.h"

#include <gtest/gtest.h>
#include <maxminddb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "server/address.h"
#include "server/flat_record.h"
#include "server/subdivisions.h"
#include "shared_locator.h"

namespace orvale::server {
namespace {

TEST(ParseAddress, AcceptsBothFamiliesAndMapsIPv4) {
  struct Case {
    const char* in;
    bool ok;
    bool v4;
  };
  const Case cases[] = {
      {"8.8.8.8", true, true},
      {"::ffff:8.8.8.8", true, true},  // the same value as its
                                       // dotted form
      {"2001:db8::1", true, false},
      {"fe80::1%eth0", true, false},
      {"fe80::1%1", true, false},
      {"fe80::1%br-lan_2.100", true, false},
      {"fe80::1%abcdefghijklmno", true, false},  // 15 bytes, as long as an interface name
      {"fe80::1%abcdefghijklmnop", false, false},
      {"fe80::1%", false, false},
      {"fe80::1%eth 0", false, false},
      {"fe80::1%eth0%1", false, false},
      {"fe80::1%eth/0", false, false},
      {"fe80::1%\xc3\xa9", false, false},  // valid UTF-8, but no interface name
      {"fe80::1%\xff", false, false},
      {"1.2.3.4%eth0", false, false},
      {"01.2.3.4", false, false},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {" 8.8.8.8", false, false},
      {"", false, false},
      {"example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto a = parseAddress(c.in);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->isV4(), c.v4);
    }
  }
  EXPECT_EQ(parseAddress("::ffff:8.8.8.8")->bytes, parseAddress("8.8.8.8")->bytes);
  EXPECT_FALSE(parseAddress(std::string_view("8.8.8.8\0junk", 12)));
  EXPECT_FALSE(parseAddress(std::string_view("fe80::1%eth\0", 12)));
}

TEST(SpecialCategory, NamesTheMostSpecificRange) {
  struct Case {
    const char* ip;
    const char* want;  // nullptr: not special
  };
  const Case cases[] = {
      {"0.1.2.3", "本网络地址"},
      {"10.255.0.1", "私有地址"},
      {"172.16.0.1", "私有地址"},
      {"172.31.255.255", "私有地址"},
      {"172.32.0.1", nullptr},
      {"192.168.1.1", "私有地址"},
      {"100.64.0.1", "共享地址"},
      {"100.128.0.1", nullptr},
      {"127.0.0.1", "回环地址"},
      {"169.254.1.1", "链路本地地址"},
      {"192.0.0.8", "协议分配地址"},
      {"192.0.2.1", "文档地址"},
      {"198.51.100.7", "文档地址"},
      {"203.0.113.200", "文档地址"},
      {"198.19.255.255", "基准测试地址"},
      {"198.20.0.0", nullptr},
      {"224.0.0.251", "组播地址"},
      {"239.255.255.250", "组播地址"},
      {"240.0.0.1", "保留地址"},
      {"255.255.255.254", "保留地址"},
      {"255.255.255.255", "广播地址"},
      {"::ffff:10.0.0.1", "私有地址"},
      {"::", "未指定地址"},
      {"::1", "回环地址"},
      {"64:ff9b::808:808", "IPv4/IPv6 转换地址"},
      {"100::1", "丢弃地址"},
      {"2001::1", "协议分配地址"},
      {"2001:2::1", "基准测试地址"},
      {"2001:db8::1", "文档地址"},
      {"3fff:fff::1", "文档地址"},
      {"fd12:3456::1", "唯一本地地址"},
      {"fe80::1%eth0", "链路本地地址"},
      {"febf::1", "链路本地地址"},
      {"fec0::1", nullptr},
      {"ff02::1", "组播地址"},
      {"8.8.8.8", nullptr},
      {"2001:4860:4860::8888", nullptr},
      {"2001:200::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto a = parseAddress(c.ip);
    ASSERT_TRUE(a);
    const auto got = specialCategory(*a);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ChineseNames, ComeFromICU) {
  EXPECT_EQ(chineseRegionName("US"), "美国");
  EXPECT_EQ(chineseRegionName("DE"), "德国");
  EXPECT_EQ(chineseContinentName("EU"), "欧洲");
  EXPECT_EQ(chineseContinentName("AN"), "南极洲");
  EXPECT_EQ(chineseContinentName("XX"), "");
}

using LocatorTest = sharedLocator;

TEST_F(LocatorTest, LocatesPublicAddressesOfBothFamilies) {
  struct Case {
    const char* ip;
    const char* country;
    const char* ispPart;
  };
  const Case cases[] = {
      {"8.8.8.8", "美国", "GOOGLE"},
      {"::ffff:8.8.8.8", "美国", "GOOGLE"},
      {"2001:4860:4860::8888", "美国", "GOOGLE"},
      {"1.1.1.1", "澳大利亚", "CLOUDFLARE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const cli::Result r = locator_->lookup(c.ip);
    EXPECT_EQ(r.IP, c.ip);
    EXPECT_TRUE(r.Found);
    EXPECT_FALSE(r.Reserved);
    EXPECT_EQ(r.Country, c.country);
    EXPECT_EQ(r.Location, c.country);
    EXPECT_NE(r.ISP.find(c.ispPart), std::string::npos) << r.ISP;
    // Only what the database knows: no provinces or cities are made up.
    EXPECT_EQ(r.Province, "");
    EXPECT_EQ(r.City, "");
    EXPECT_EQ(r.District, "");
  }
  EXPECT_EQ(locator_->lookup("8.8.8.8").Region, "北美洲");
}

TEST_F(LocatorTest, AnswersReservedUnknownAndInvalidWithoutAPlace) {
  const cli::Result reserved = locator_->lookup("192.168.0.1");
  EXPECT_TRUE(reserved.Reserved);
  EXPECT_FALSE(reserved.Found);
  EXPECT_EQ(reserved.Category, "私有地址");
  EXPECT_EQ(reserved.Country, "");

  // 4000::/3 is not yet allocated to anyone, so no data covers it, but it is not special either.
  const cli::Result unknown = locator_->lookup("4000::1");
  EXPECT_FALSE(unknown.Found);
  EXPECT_FALSE(unknown.Reserved);
  EXPECT_EQ(unknown.Country, "");
  EXPECT_FALSE(unknown.Note.empty());

  const cli::Result invalid = locator_->lookup("not-an-ip");
  EXPECT_EQ(invalid.IP, "not-an-ip");
  EXPECT_FALSE(invalid.Found);
  EXPECT_FALSE(invalid.Reserved);
  EXPECT_EQ(invalid.Note, "不是有效的 IP 地址");
}

// The first and last address of a network in CIDR form, as text, and its prefix over 128 bits.
struct cidr {
  address first, last;
  unsigned prefix = 0;
};
cidr parseNetwork(const std::string& text) {
  const auto slash = text.find('/');
  const auto a = parseAddress(text.substr(0, slash));
  cidr n;
  if (!a || slash == std::string::npos) return n;
  n.prefix = static_cast<unsigned>(std::stoul(text.substr(slash + 1))) + (a->isV4() ? 96 : 0);
  n.first = n.last = *a;
  for (unsigned bit = n.prefix; bit < 128; ++bit) n.last.bytes[bit / 8] |= 0x80u >> (bit % 8);
  return n;
}
std::string addressText(const address& a) {
  const std::string t = networkText(a, 128);
  return t.substr(0, t.find('/'));
}
bool contains(const std::string& network, const std::string& inner) {
  const cidr n = parseNetwork(network), i = parseNetwork(inner);
  return i.prefix >= n.prefix && networkText(i.first, n.prefix) == network;
}

// Whether two answers say the same about their addresses.
void expectSameAnswer(const cli::Result& a, const cli::Result& b) {
  EXPECT_EQ(a.Found, b.Found);
  EXPECT_EQ(a.Reserved, b.Reserved);
  EXPECT_EQ(a.Location, b.Location);
  EXPECT_EQ(a.ISP, b.ISP);
  EXPECT_EQ(a.Note, b.Note);
  EXPECT_EQ(a.Detail.CountryCode, b.Detail.CountryCode);
  EXPECT_EQ(a.Detail.ASN, b.Detail.ASN);
  EXPECT_EQ(a.Detail.Network, b.Detail.Network);
}

// A client may answer every address of an answer's network from that answer, so the network
// must hold no more specific entry of the database that answers otherwise.
TEST_F(LocatorTest, TheNetworkIsWhereTheAnswerHolds) {
  // 11.0.0.0/8 holds 11.0.0.0/13, 11.1.1.0/24 and more, which answer otherwise.
  const cli::Result inside = locator_->lookup("11.200.1.7");
  ASSERT_TRUE(inside.Found);
  EXPECT_TRUE(contains(inside.Detail.Network, "11.200.1.7/32")) << inside.Detail.Network;
  EXPECT_FALSE(contains(inside.Detail.Network, "11.1.1.0/24")) << inside.Detail.Network;
  EXPECT_FALSE(contains(inside.Detail.Network, "11.0.0.0/13")) << inside.Detail.Network;
  EXPECT_EQ(inside.Detail.Network, "11.192.0.0/11");
  // An entry with nothing nested inside is answered whole.
  EXPECT_EQ(locator_->lookup("8.8.8.8").Detail.Network, "8.8.8.0/24");
  EXPECT_EQ(locator_->lookup("11.1.1.7").Detail.Network, "11.1.1.0/24");

  // So are the ranges the service answers for itself, though the entries around them hold them.
  for (const auto& [ip, reserved] :
       {std::pair{"203.0.112.1", "203.0.113.0/24"}, std::pair{"2001:db9::1", "2001:db8::/32"}}) {
    SCOPED_TRACE(ip);
    const cli::Result r = locator_->lookup(ip);
    ASSERT_TRUE(r.Found);
    EXPECT_TRUE(contains(
        r.Detail.Network,
        std::string(ip) + (r.Detail.Network.find(':') == std::string::npos ? "/32" : "/128")));
    EXPECT_FALSE(contains(r.Detail.Network, reserved)) << r.Detail.Network;
  }

  // Each answer's network answers the same at both its ends, entries with nested ones, IPv6
  // and a sample of the whole IPv4 space among them.
  std::vector<std::string> ips = {
      "11.200.1.7",   "1.0.0.1",     "1.0.4.1",         "8.8.8.8",
      "1.1.1.1",      "223.5.5.5",   "114.114.114.114", "2001:4860:4860::8888",
      "2400:3200::1", "2a00:1450::1"};
  std::mt19937 random(20270104);
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t v = random();
    ips.push_back(std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." +
                  std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255));
  }
  for (const auto& ip : ips) {
    SCOPED_TRACE(ip);
    const cli::Result r = locator_->lookup(ip);
    if (!r.Found) continue;
    const cidr n = parseNetwork(r.Detail.Network);
    ASSERT_NE(n.prefix, 0u) << r.Detail.Network;
    for (const address& end : {n.first, n.last}) {
      SCOPED_TRACE(addressText(end));
      expectSameAnswer(locator_->lookup(addressText(end)), r);
    }
  }
}

TEST(Locator, ReportsAFileThatIsNoDatabase) {
  auto missing = addressLocator::open("/nonexistent/location.db", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  auto garbage = addressLocator::open("/etc/hostname", 1);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("无法读取位置数据库"), std::string::npos);
}

TEST(NetworkText, MasksTheAddressToThePrefix) {
  struct Case {
    const char* ip;
    unsigned prefix;  // over 128 bits
    const char* want;
  };
  const Case cases[] = {
      {"8.8.8.8", 120, "8.8.8.0/24"},
      {"223.5.5.5", 112, "223.5.0.0/16"},
      {"1.2.3.4", 128, "1.2.3.4/32"},
      {"1.2.3.4", 0, "0.0.0.0/0"},  // an IPv4 network never reaches past the IPv4 space
      {"2001:db8:1234::1", 32, "2001:db8::/32"},
      {"2001:db8:1234::1", 47, "2001:db8:1234::/47"},
      {"2001:db8:1235::1", 47, "2001:db8:1234::/47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(networkText(*parseAddress(c.ip), c.prefix), c.want);
  }
}

// Real names as DB-IP's files write them, matched against Debian's iso-codes.
TEST(Subdivisions, RealNamesFindTheirChineseNamesAndNoneIsGuessed) {
  auto names = subdivisionNames::open(kIsoCodesJSON, kIsoCodesCatalog);
  ASSERT_TRUE(names) << names.error().text();
  struct Case {
    const char* country;
    const char* code;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"CN", "", "Zhejiang", "浙江省"},  // the list writes "Zhejiang Sheng"
      {"CN", "ZJ", "", "浙江省"},        // by code, as GeoIP2's layout gives one
      {"CN", "ZJ", "Somewhere", "浙江省"},
      {"CN", "", "Beijing", "北京市"},
      {"CN", "", "Guangxi", "广西壮族自治区"},
      {"CN", "", "Xinjiang", "新疆维吾尔自治区"},
      {"CN", "", "Ningxia", "宁夏回族自治区"},
      {"CN", "", "Inner Mongolia", "内蒙古自治区"},  // the list's "Nei Mongol Zizhiqu"
      {"CN", "", "Tibet", "西藏自治区"},
      {"US", "", "California", "加利福尼亚州"},
      {"US", "", "district of columbia", "华盛顿哥伦比亚特区"},
      {"JP", "", "Tokyo", "东京都"},
      {"FR", "", "Ile-de-France", "法兰西岛"},  // accents folded
      {"FR", "", "Île-de-France", "法兰西岛"},
      {"ES", "", "Madrid", "马德里"},  // "Madrid, Comunidad de"
      {"AU", "", "New South Wales", "新南威尔士"},
      {"DE", "", "Bayern", "巴伐利亚"},
      // The list has no Chinese name for these, or another spelling: nothing is made up.
      {"DE", "", "Bavaria", ""},
      {"US", "", "Maryland", ""},
      {"KR", "", "Seoul", ""},
      {"CN", "", "California", ""},  // a name of another country's
      {"XX", "", "Zhejiang", ""},
      {"CN", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.country) + " " + c.code + " " + c.name);
    EXPECT_EQ((*names)->chinese(c.country, c.code, c.name), c.want);
  }
  EXPECT_GT((*names)->size(), 2000u);
}

// The fold a lookup uses, without allocating, is the plain fold for every ASCII name: those of
// the whole iso-codes list and some of the data's shapes; a name it cannot hold goes to the plain.
TEST(Subdivisions, TheASCIIFoldIsThePlainFold) {
  std::vector<std::string> names = {"Zhejiang",
                                    "Zhejiang Sheng",
                                    "Xi'an",
                                    "  --Shi--  ",
                                    "Shi",
                                    "District of Columbia",
                                    "Madrid, Comunidad de",
                                    "'",
                                    "",
                                    "A1 b2 C3",
                                    "Nei Mongol Zizhiqu"};
  std::ifstream in(kIsoCodesJSON);
  const std::string list{std::istreambuf_iterator<char>(in), {}};
  for (std::size_t at = 0; (at = list.find("\"name\": \"", at)) != std::string::npos;) {
    at += 9;
    names.push_back(list.substr(at, list.find('"', at) - at));
  }
  ASSERT_GT(names.size(), 5000u);
  std::size_t ascii = 0;
  for (const auto& name : names) {
    std::array<char, 128> room;
    const auto folded = foldASCIIPlaceName(name, room);
    const bool isASCII = std::ranges::all_of(name, [](char c) { return c >= 0; });
    EXPECT_EQ(folded.has_value(), isASCII) << name;
    if (!folded) continue;
    ++ascii;
    EXPECT_EQ(*folded, foldPlaceName(name)) << name;
  }
  EXPECT_GT(ascii, 3000u);
  std::array<char, 8> small;  // every word is written before the kinds are dropped
  EXPECT_EQ(foldASCIIPlaceName("Abcd Shi", small), "abcd");
  EXPECT_EQ(foldASCIIPlaceName("Abcd Efgh Shi", small), std::nullopt);
  const std::string many = "a b c d e f g h i j k l m n o p q";
  std::array<char, 128> room;
  EXPECT_EQ(foldASCIIPlaceName(many, room), std::nullopt);  // more words than it keeps apart
  EXPECT_EQ(foldPlaceName(many), "abcdefghijklmnopq");
}

TEST(Subdivisions, RefusesFilesThatAreNotTheList) {
  EXPECT_FALSE(readMessageCatalog(""));
  EXPECT_FALSE(readMessageCatalog(std::string(40, 'x')));
  // A valid header whose table points past the end.
  std::string mo(20, '\0');
  const std::uint32_t head[] = {0x950412de, 0, 1000, 20, 28};
  std::memcpy(mo.data(), head, sizeof head);
  const auto cut = readMessageCatalog(mo);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text().find("gettext"), std::string::npos);
  const auto list = subdivisionNames::fromText(
      "[1]", std::string_view("\xde\x12\x04\x95" + std::string(16, '\0')));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().text().find("ISO 3166-2"), std::string::npos);
  auto missing = subdivisionNames::open("/nonexistent/iso_3166-2.json", kIsoCodesCatalog);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// The small MaxMind DB files of server/tests/fixtures, written once for the suite.
class CityFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "orvale-city-" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir_);
    const std::string write = "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-mmdb.pl " +
                              file("nested.mmdb") + " " + file("asn.mmdb") + " " +
                              file("flat4.mmdb") + " " + file("flat6.mmdb");
    ASSERT_EQ(std::system(write.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string file(const char* name) { return *dir_ + "/" + name; }
  static inline std::string* dir_ = nullptr;
};

TEST_F(CityFiles, BothLayoutsAnswerAndLiblocTheRest) {
  auto nested = addressLocator::open(kDatabase, 1, {file("nested.mmdb"), file("asn.mmdb")});
  ASSERT_TRUE(nested) << nested.error().text();
  // Given in either order: the IPv4 file is searched for IPv4, the IPv6 file for IPv6.
  auto flat = addressLocator::open(kDatabase, 1, {file("flat6.mmdb"), file("flat4.mmdb")});
  ASSERT_TRUE(flat) << flat.error().text();
  struct Case {
    const char* name;
    const addressLocator* locator;
    const char* ip;
    const char* location;
    const char* region;
    const char* isp;
    cli::resultDetail detail;
  };
  const Case cases[] = {
      {"nested: names in Chinese from the file, AS from the ASN file",
       nested->get(),
       "1.2.3.4",
       "中国 广东省 深圳市",
       "亚洲",
       "Example Telecom",
       {"CN", 64500, "Example Telecom", "1.2.3.0/24", {}, {}, "", ""}},
      {"nested: English names, the country by ICU",
       nested->get(),
       "2001:db9::1",
       "法国 Lyon",
       "欧洲",
       "",
       {"FR", 0, "", "2001:db9::/32", {}, {}, "", ""}},
      {"nested: the province by its code from iso-codes, coordinates, zone and postcode",
       nested->get(),
       "2001:dba::1",
       "美国 加利福尼亚州 Mountain View",
       "北美洲",  // the file has none: libloc's continent of the country
       "",
       {"US", 0, "", "2001:dba::/32", 37.386, -122.0838, "America/Los_Angeles", "94035"}},
      {"flat: province from iso-codes, city as the data writes it, AS from libloc",
       flat->get(),
       "223.5.5.5",
       "中国 浙江省 Hangzhou",
       "亚洲",
       "Alibaba (US) Technology Co., Ltd.",
       {"CN", 45102, "Alibaba (US) Technology Co., Ltd.", "223.5.5.0/24", 30.2742, 120.155,
        "Asia/Shanghai", "310000"}},
      // libloc holds 8.8.8.0/24, the file only its lower half: the answer holds over the half.
      {"flat: the network is the narrower of the two",
       flat->get(),
       "8.8.8.8",
       "美国 加利福尼亚州 Mountain View",
       "北美洲",
       "GOOGLE",
       {"US", 15169, "GOOGLE", "8.8.8.0/25", 37.422, -122.085, "", ""}},
      {"flat: outside the file's half, libloc alone",
       flat->get(),
       "8.8.8.200",
       "美国",
       "北美洲",
       "GOOGLE",
       {"US", 15169, "GOOGLE", "8.8.8.128/25", {}, {}, "", ""}},
      {"flat: a record without a country leaves libloc's",
       flat->get(),
       "1.2.3.4",
       "澳大利亚",
       "大洋洲",
       "",
       {"AU", 0, "", "1.2.3.0/24", {}, {}, "", ""}},
      {"flat: the IPv6 file, known by its fields",
       flat->get(),
       "2400:3200::1",
       "中国 浙江省 Hangzhou",
       "亚洲",
       "Hangzhou Alibaba Advertising Co.,Ltd.",
       {"CN", 37963, "Hangzhou Alibaba Advertising Co.,Ltd.", "2400:3200::/48", 30.2742, 120.155,
        "", ""}},
      // libloc's 2001:4860::/32 holds 2001:4860:4864::/48, which the answer must leave out.
      {"flat: an IPv6 address no file covers",
       flat->get(),
       "2001:4860:4860::8888",
       "美国",
       "北美洲",
       "GOOGLE",
       {"US", 15169, "GOOGLE", "2001:4860:4860::/46", {}, {}, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::Result r = c.locator->lookup(c.ip);
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Location, c.location);
    EXPECT_EQ(r.Region, c.region);
    EXPECT_EQ(r.ISP, c.isp);
    EXPECT_EQ(r.Detail.CountryCode, c.detail.CountryCode);
    EXPECT_EQ(r.Detail.ASN, c.detail.ASN);
    EXPECT_EQ(r.Detail.ASName, c.detail.ASName);
    EXPECT_EQ(r.Detail.Network, c.detail.Network);
    EXPECT_EQ(r.Detail.Latitude, c.detail.Latitude);
    EXPECT_EQ(r.Detail.Longitude, c.detail.Longitude);
    EXPECT_EQ(r.Detail.TimeZone, c.detail.TimeZone);
    EXPECT_EQ(r.Detail.Postcode, c.detail.Postcode);
  }
  // Reserved ranges keep their categories and get nothing of the data.
  const cli::Result reserved = (*flat)->lookup("10.1.2.3");
  EXPECT_TRUE(reserved.Reserved);
  EXPECT_EQ(reserved.Category, "私有地址");
  EXPECT_EQ(writeRecord(reserved, cli::serviceResultFields(), {}), cli::writeJSON(reserved, {}));
}

// Every record the tree of `path` leads to, as data-section offsets, for files small enough to
// walk whole.
std::vector<std::uint32_t> recordsOf(const MMDB_s& db) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 0; n < db.metadata.node_count; ++n) {
    MMDB_search_node_s node{};
    if (MMDB_read_node(&db, n, &node) != MMDB_SUCCESS) continue;
    if (node.left_record_type == MMDB_RECORD_TYPE_DATA)
      out.push_back(node.left_record_entry.offset);
    if (node.right_record_type == MMDB_RECORD_TYPE_DATA)
      out.push_back(node.right_record_entry.offset);
  }
  return out;
}

void expectSameRecord(const MMDB_s& db, std::uint32_t offset) {
  const auto plain = readFlatRecord(db, offset);
  const auto tuned = decodeFlatRecord({db.data_section, db.data_section_size}, offset);
  ASSERT_EQ(plain.has_value(), tuned.has_value()) << offset;
  if (!plain) return;
  EXPECT_EQ(plain->countryCode, tuned->countryCode) << offset;
  EXPECT_EQ(plain->state1, tuned->state1) << offset;
  EXPECT_EQ(plain->city, tuned->city) << offset;
  EXPECT_EQ(plain->timezone, tuned->timezone) << offset;
  EXPECT_EQ(plain->postcode, tuned->postcode) << offset;
  EXPECT_EQ(plain->latitude, tuned->latitude) << offset;
  EXPECT_EQ(plain->longitude, tuned->longitude) << offset;
}

// The decoder that lookups use reads every record as libmaxminddb's entry list does: the flat
// files' records, and the nested file's, whose first value is a map and ends the reading. With
// ORVALE_TEST_CITY_DIR set to a folder of DB-IP's real files, 200,000 random addresses of each
// are compared too.
TEST_F(CityFiles, DecodedRecordsAreWhatLibmaxminddbReads) {
  for (const char* name : {"flat4.mmdb", "flat6.mmdb", "nested.mmdb"}) {
    SCOPED_TRACE(name);
    MMDB_s db{};
    ASSERT_EQ(MMDB_open(file(name).c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
    const auto records = recordsOf(db);
    EXPECT_FALSE(records.empty());
    for (const std::uint32_t offset : records) expectSameRecord(db, offset);
    if (std::string_view(name) == "flat4.mmdb") {
      const auto r = decodeFlatRecord({db.data_section, db.data_section_size}, records.front());
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->countryCode.empty());
    }
    MMDB_close(&db);
  }
  const char* real = std::getenv("ORVALE_TEST_CITY_DIR");
  if (real == nullptr) return;
  std::mt19937_64 random(37);
  for (const char* name : {"dbip-city-ipv4.mmdb", "dbip-city-ipv6.mmdb"}) {
    SCOPED_TRACE(name);
    MMDB_s db{};
    ASSERT_EQ(MMDB_open((std::string(real) + "/" + name).c_str(), MMDB_MODE_MMAP, &db),
              MMDB_SUCCESS);
    for (int i = 0; i < 200000; ++i) {
      std::array<std::uint8_t, 16> bytes{};
      const std::uint64_t a = random(), b = random();
      std::memcpy(bytes.data(), &a, 8);
      std::memcpy(bytes.data() + 8, &b, 8);
      int error = 0;
      MMDB_lookup_result_s hit{};
      if (db.metadata.ip_version == 4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, bytes.data(), 4);
        hit = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&in), &error);
      } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        bytes[0] = 0x20 | (bytes[0] & 0x1f);  // global unicast, where the data is
        std::memcpy(&in6.sin6_addr, bytes.data(), 16);
        hit = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&in6), &error);
      }
      if (hit.found_entry) expectSameRecord(db, hit.entry.offset);
    }
    MMDB_close(&db);
  }
}

// The coordinates' float to double by scaling is the plain conversion through the shortest text:
// for every float of four decimals a latitude or longitude has, for random bit patterns, and for
// the edges (zeros, the largest and smallest, those beyond seven decimals or 2^24).
TEST(FlatRecord, AFloatByScalingIsItsShortestText) {
  std::vector<float> values = {0.0f,       -0.0f, 1.0f,  0.5f,        30.2742f,    120.155f,
                               -122.0838f, 1e-7f, 1e-8f, 16777215.0f, 16777216.0f, 3.4028235e38f,
                               1.4e-45f,   0.1f,  0.3f,  123456.78f,  1.0f / 3.0f};
  for (int i = -1800000; i <= 1800000; ++i) values.push_back(static_cast<float>(i / 10000.0));
  std::mt19937 random(37);
  for (int i = 0; i < 1000000; ++i) {
    const std::uint32_t bits = random();
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
  }
  std::size_t differ = 0;
  for (const float f : values) {
    const double fast = floatAsWritten(f), plain = floatAsWrittenPlain(f);
    if (std::memcmp(&fast, &plain, sizeof fast) != 0 && ++differ < 10) {
      ADD_FAILURE() << f << ": " << fast << " against " << plain;
    }
  }
  EXPECT_EQ(differ, 0u);
}

// Hand-made data sections: each form of pointer and size the format has, and records that leave
// the data or break its rules, which give nothing rather than a read past the end.
TEST(FlatRecord, DecodesEachFormAndRefusesBrokenData) {
  using bytes = std::vector<std::uint8_t>;
  static const std::string kLong(300, 'x');
  // A map of one pair, "city" → "Hangzhou".
  const bytes plain = {0xe1, 0x44, 'c', 'i', 't', 'y', 0x48, 'H',
                       'a',  'n',  'g', 'z', 'h', 'o', 'u'};
  struct Case {
    const char* name;
    bytes data;
    std::uint32_t offset;
    std::optional<std::string_view> city;  // nothing: no record
  };
  bytes longName = {0xe1, 0x44, 'c', 'i', 't', 'y', 0x5e, 0x00, 300 - 285};
  longName.resize(longName.size() + 300, 'x');
  bytes farPointer(2048 + 16, 0);  // the key behind a two-byte pointer, past its bias
  const bytes far = {0x44, 'c', 'i', 't', 'y'};
  std::copy(far.begin(), far.end(), farPointer.begin() + 2048 + 8);
  const bytes farMap = {0xe1, 0x28, 0x00, 0x08, 0x42, 'H', 'z'};
  std::copy(farMap.begin(), farMap.end(), farPointer.begin());
  const bytes
      coordinates = {0xe2, 0x48, 'l',  'a',  't',  'i',  't',  'u',  'd', 'e',
                     0x04, 0x08, 0x41, 0xf2, 0x31, 0x90,  // float 30.2742
                     0x49, 'l',  'o',  'n',  'g',  'i',  't',  'u',  'd', 'e',
                     0x68, 0x40, 0x5e, 0x09, 0xeb, 0x85, 0x1e, 0xb8, 0x52};  // double 120.155
  const Case cases[] = {
      {"plain", plain, 0, "Hangzhou"},
      {"key by a one-byte pointer",
       {0x44, 'c', 'i', 't', 'y', 0xe1, 0x20, 0x00, 0x42, 'H', 'z'},
       5,
       "Hz"},
      {"a map behind a pointer",
       {0xe1, 0x44, 'c', 'i', 't', 'y', 0x42, 'H', 'z', 0x20, 0x00},
       9,
       "Hz"},
      {"a pointer of 2 bytes past its bias", farPointer, 0, "Hz"},
      {"a name of 300 bytes", longName, 0, kLong},
      {"a nested map ends the reading", {0xe1, 0x44, 'c', 'i', 't', 'y', 0xe0}, 0, ""},
      {"not a map", {0x44, 'c', 'i', 't', 'y'}, 0, std::nullopt},
      {"offset past the end", plain, 99, std::nullopt},
      {"text cut short", bytes(plain.begin(), plain.end() - 1), 0, std::nullopt},
      {"size bytes cut short", {0xe1, 0x44, 'c', 'i', 't', 'y', 0x5e, 0x01}, 0, std::nullopt},
      {"a pointer out of the data", {0xe1, 0x44, 'c', 'i', 't', 'y', 0x27, 0xff}, 0, std::nullopt},
      {"a pointer to a pointer", {0x20, 0x00, 0xe1, 0x20, 0x00, 0x42, 'H', 'z'}, 2, std::nullopt},
      {"a double of 4 bytes", {0xe1, 0x44, 'c', 'i', 't', 'y', 0x64, 0, 0, 0, 0}, 0, std::nullopt},
      {"a type the format has not", {0xe1, 0x44, 'c', 'i', 't', 'y', 0x01, 0x20}, 0, std::nullopt},
      {"more pairs than bytes", {0xfd, 0xff, 0x44, 'c', 'i', 't', 'y', 0x41, 'X'}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decodeFlatRecord(c.data, c.offset);
    ASSERT_EQ(r.has_value(), c.city.has_value());
    if (r) {
      EXPECT_EQ(r->city, *c.city);
    }
  }
  const auto r = decodeFlatRecord(coordinates, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->latitude, 30.2742);
  EXPECT_EQ(r->longitude, 120.155);
}

TEST_F(CityFiles, RefusesFilesThatCannotShareTheWork) {
  struct Case {
    std::vector<std::string> files;
    const char* message;
  };
  const Case cases[] = {
      {{file("flat4.mmdb"), file("flat4.mmdb")}, "每个 IP 版本一个文件"},
      {{file("nested.mmdb"), file("flat6.mmdb")}, "每个 IP 版本一个文件"},
      {{file("asn.mmdb"), file("asn.mmdb")}, "最多给一个 ASN 数据文件"},
      {{kDatabase}, "无法读取 MaxMind DB 文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.back());
    auto l = addressLocator::open(kDatabase, 1, c.files);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().text().find(c.message), std::string::npos) << l.error().text();
  }
}

}  // namespace
}  // namespace orvale::server
