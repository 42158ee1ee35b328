#include <gtest/gtest.h>

#include "base/errors.h"
#include "client/settings.h"

namespace orvale::cli {
namespace {

TEST(NormalizeBaseURL, AcceptedAddressesComeOutInNormalForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"default address unchanged", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"blanks and trailing slash", "  http://localhost:8080/  ", "http://localhost:8080"},
      {"scheme lowered, host and path case kept", "HTTPS://Gateway/Base/", "https://Gateway/Base"},
      {"every trailing slash", "http://localhost:8080/api//", "http://localhost:8080/api"},
      {"blank in path escaped", "http://localhost/a b/", "http://localhost/a%20b"},
      {"ipv6 literal with port", "http://[::1]:8080/", "http://[::1]:8080"},
      {"ipv6 zone", "http://[fe80::1%25eth0]:80", "http://[fe80::1%25eth0]:80"},
      {"non-ascii host encoded", "http://例子/", "http://%E4%BE%8B%E5%AD%90"},
      {"port without host name", "http://:8080", "http://:8080"},
      {"lone question mark", "http://localhost?", "http://localhost?"},
      {"lone question mark after slash", "http://localhost/?", "http://localhost?"},
      {"empty fragment", "http://localhost#", "http://localhost"},
      {"ideographic blanks trimmed", "\u3000http://h/\u3000", "http://h"},
      {"escaped slash kept", "http://localhost/a%2Fb", "http://localhost/a%2Fb"},
      {"escaped slash dropped once a slash is stripped", "http://localhost/a%2Fb/",
       "http://localhost/a/b"},
      {"escape dropped when the given form holds a bad character", "http://h/a%2Fb c",
       "http://h/a/b%20c"},
      {"dot segments and double slashes kept", "http://h/a/../b//c/", "http://h/a/../b//c"},
      {"user information kept", "http://us%40er:p%3Ass@h/", "http://us%40er:p%3Ass@h"},
      {"empty port", "http://h:", "http://h:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeBaseURL(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // The normal form must read back as itself, or the writer and parser disagree.
    auto again = normalizeBaseURL(*got);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *got);
  }
}

TEST(NormalizeBaseURL, RefusedAddressesGiveTheirMessage) {
  const std::string bad = "API 地址无效: ";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool wrapsParser;
  };
  const Case cases[] = {
      {"empty", "", "API 地址不能为空", false},
      {"blanks only", " \t\u3000 ", "API 地址不能为空", false},
      {"leading word taken as scheme", "localhost:8080", "API 地址必须以 http:// 或 https:// 开头",
       false},
      {"other scheme", "ftp://localhost", "API 地址必须以 http:// 或 https:// 开头", false},
      {"no scheme", "localhost", "API 地址必须以 http:// 或 https:// 开头", false},
      {"colon in first segment", "127.0.0.1:8080",
       bad + "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon", true},
      {"missing scheme", ":8080", bad + "parse \":8080\": missing protocol scheme", true},
      {"opaque", "http:localhost", "API 地址缺少主机名", false},
      {"scheme only", "http://", "API 地址缺少主机名", false},
      {"empty authority", "http:///api", "API 地址缺少主机名", false},
      {"single slash", "http:/path", "API 地址缺少主机名", false},
      {"user information only", "http://user@", "API 地址缺少主机名", false},
      {"query", "http://localhost?x=1", "API 地址不能带查询参数或片段", false},
      {"fragment", "http://localhost#top", "API 地址不能带查询参数或片段", false},
      {"two question marks", "http://localhost??", "API 地址不能带查询参数或片段", false},
      {"bad port", "http://localhost:80a",
       bad + "parse \"http://localhost:80a\": invalid port \":80a\" after host", true},
      {"blank in host", "http://local host",
       bad + "parse \"http://local host\": invalid character \" \" in host name", true},
      {"bad escape", "http://localhost/%zz",
       bad + "parse \"http://localhost/%zz\": invalid URL escape \"%zz\"", true},
      {"ipv4 literal", "http://[127.0.0.1]/",
       bad + "parse \"http://[127.0.0.1]/\": invalid IP-literal", true},
      {"tab inside", "http://local\thost",
       bad + "parse \"http://local\\thost\": invalid control character in URL", true},
      {"shown text stops at the fragment", "http://h:x#frag",
       bad + "parse \"http://h:x\": invalid port \":x\" after host", true},
      {"malformed fragment shows the whole text", "http://h#a%z",
       bad + "parse \"http://h#a%z\": invalid URL escape \"%z\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeBaseURL(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
    ASSERT_EQ(got.error().cause() != nullptr, c.wrapsParser);
    if (c.wrapsParser) {
      EXPECT_EQ(bad + got.error().cause()->text(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvale::cli
