#include "server/locator.h"

#include <gtest/gtest.h>

#include "server/address.h"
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

TEST(Locator, ReportsAFileThatIsNoDatabase) {
  auto missing = addressLocator::open("/nonexistent/location.db", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  auto garbage = addressLocator::open("/etc/hostname", 1);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("无法读取位置数据库"), std::string::npos);
}

}  // namespace
}  // namespace orvale::server
