/*
 * Runs literal URLs through parseURL, writeURL, requestAddress, queryEscape and withQuery and
 * compares whole strings or error texts. Most tests walk a table of cases, with SCOPED_TRACE
 * naming the case in a failure. The tables fix three things: how an address is split and decoded,
 * which escapes are written back, and the exact wording of each error. Parsing and writing are
 * also checked against each other, because a written address has to read back with the same host
 * and path.
 */
#include "client/url.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvale::cli {
namespace {

// A single address carries every part at once. The scheme comes back in lower case, and the user
// information ends at the last "@", which is why the password "pa@ss" may hold one itself.
TEST(ParseURL, SplitsTheParts) {
  auto got = parseURL("HtTp://us%20er:pa@ss@[fe80::1%25en0]:8080/a%2Fb/?x=1&y#f%20g");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->scheme, "http");
  EXPECT_TRUE(got->hasUser);
  EXPECT_EQ(got->username, "us er");
  EXPECT_TRUE(got->hasPassword);
  EXPECT_EQ(got->password, "pa@ss");
  EXPECT_EQ(got->host, "[fe80::1%en0]:8080");
  EXPECT_EQ(got->path, "/a/b/");
  // The decoded path "/a/b/" can't show that its second slash arrived as "%2F", so the raw form is
  // kept beside it and writeURL can give back "/a%2Fb/".
  EXPECT_EQ(got->rawPath, "/a%2Fb/");
  EXPECT_EQ(got->rawQuery, "x=1&y");
  EXPECT_FALSE(got->forceQuery);
  EXPECT_EQ(got->fragment, "f g");
  // The output is canonical rather than a copy of the input: the "@" in the password becomes
  // "%40", and the zone's "%" goes back to "%25".
  EXPECT_EQ(writeURL(*got), "http://us%20er:pa%40ss@[fe80::1%25en0]:8080/a%2Fb/?x=1&y#f%20g");
}

TEST(ParseURL, AcceptsHostForms) {
  struct Case {
    const char* name;
    std::string in;
    std::string host;
  };
  const Case cases[] = {
      {"empty port", "http://h:/", "h:"},
      {"allowed punctuation", "http://a!$&'()*+,;=\"<>]_~-.b/", "a!$&'()*+,;=\"<>]_~-.b"},
      {"escaped non-ascii byte", "http://%E4%BE%8B/", "例"},
      {"escaped percent", "http://a%25b/", "a%b"},
      {"ipv4-mapped ipv6", "http://[::ffff:1.2.3.4]/", "[::ffff:1.2.3.4]"},
      {"port from the last colon for other schemes", "svc://a:b:1/", "a:b:1"},
      {"zone may escape a blank", "http://[fe80::1%25a%20b]/", "[fe80::1%a b]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseURL(c.in);
    // ASSERT leaves the whole test at the first failing case, so got is not dereferenced when it
    // holds an error; the cases after it then don't run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->host, c.host);
  }
}

TEST(ParseURL, ReasonsOfFailure) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each expected text is the quoted input followed by the reason. Control bytes show up escaped
  // inside the quotes, so byte 0x01 reads as \x01 and a newline as \n. The escape named in a
  // reason is just the offending piece: "%zz" in full, or the shortened "%4" when the input ends
  // early.
  const Case cases[] = {
      {"control byte", "http://h/\x01",
       "parse \"http://h/\\x01\": invalid control character in URL"},
      {"delete byte", "http://h\x7f", "parse \"http://h\\x7f\": invalid control character in URL"},
      {"control byte in fragment", "http://h#a\nb",
       "parse \"http://h#a\\nb\": invalid control character in URL"},
      {"missing scheme", ":x", "parse \":x\": missing protocol scheme"},
      {"colon in first segment", "_a:b/c",
       "parse \"_a:b/c\": first path segment in URL cannot contain colon"},
      {"host after user information", "http://u@c d/",
       "parse \"http://u@c d/\": invalid character \" \" in host name"},
      {"slash-free host character", "http://a^b",
       "parse \"http://a^b\": invalid character \"^\" in host name"},
      {"port with letter", "http://h:80a/",
       "parse \"http://h:80a/\": invalid port \":80a\" after host"},
      {"http port from the first colon", "http://h:1:2",
       "parse \"http://h:1:2\": invalid port \":1:2\" after host"},
      {"port after literal", "http://[::1]x",
       "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"bad escape in path", "http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"short escape at end", "http://h/a%4", "parse \"http://h/a%4\": invalid URL escape \"%4\""},
      {"escaped ascii in host", "http://%41b", "parse \"http://%41b\": invalid URL escape \"%41\""},
      {"zone escape of a forbidden byte", "http://[fe80::1%25a%2F]",
       "parse \"http://[fe80::1%25a%2F]\": invalid URL escape \"%2F\""},
      {"ipv4 literal", "http://[127.0.0.1]", "parse \"http://[127.0.0.1]\": invalid IP-literal"},
      {"bracket inside host", "http://a[::1]", "parse \"http://a[::1]\": invalid IP-literal"},
      {"missing bracket", "http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"not an address", "http://[zz]/",
       "parse \"http://[zz]/\": invalid host: unable to parse IP address \"zz\""},
      {"userinfo character", "http://a b@h/", "parse \"http://a b@h/\": invalid userinfo"},
      {"userinfo bad escape", "http://a%zz@h/",
       "parse \"http://a%zz@h/\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseURL(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(WriteURL, RoundTripsReferences) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The last case decodes to the path "//x y" with no host. Written straight after "http:" it
  // would read back as host "x y", so an empty authority goes first: "//" plus "//x%20y" gives the
  // four slashes. Likewise "%3F" has to stay escaped, or it would start a query.
  const Case cases[] = {
      {"single slash kept without authority", "http:/p", "http:/p"},
      {"opaque", "mailto:a@b?x", "mailto:a@b?x"},
      {"relative path with colon later", "a/b:c", "a/b:c"},
      {"network-path reference", "//h/p", "//h/p"},
      {"question mark in path escaped", "http://h/%3F", "http://h/%3F"},
      {"user without password", "http://u@h", "http://u@h"},
      {"user with empty password", "http://u:@h", "http://u:@h"},
      {"path of two slashes without authority", "http:/%2fx y", "http:////x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseURL(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(writeURL(*got), c.want);
    // Parsing the output again catches a form that looks plausible but moves text between host and
    // path.
    const auto again = parseURL(writeURL(*got));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, got->host) << "the written form reads back with the same parts";
    EXPECT_EQ(again->path, got->path);
  }
}

TEST(RequestAddress, AppendsThePathAndEscapesItAnew) {
  struct Case {
    const char* name;
    std::string base;
    std::string want;
  };
  // The fixed path is joined to the decoded base path and the result is escaped afresh, so "a%2Fb"
  // turns into "a/b" and "!" into "%21". Trailing slashes of the base go first, which avoids a
  // doubled slash at the joint. A lone "?" survives and ends up behind the appended path.
  const Case cases[] = {
      {"plain", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/v1/lookup"},
      {"base path", "http://h/svc", "http://h/svc/api/v1/lookup"},
      {"trailing slashes dropped", "http://h/svc//", "http://h/svc/api/v1/lookup"},
      {"escaped slash becomes plain", "http://h/a%2Fb", "http://h/a/b/api/v1/lookup"},
      {"re-escaped path", "http://h/a%20b!", "http://h/a%20b%21/api/v1/lookup"},
      {"user information and ipv6 host kept", "https://u:p@[::1]:443",
       "https://u:p@[::1]:443/api/v1/lookup"},
      {"lone question mark after the path", "http://h?", "http://h/api/v1/lookup?"},
      {"non-ascii host", "http://例子", "http://%E4%BE%8B%E5%AD%90/api/v1/lookup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = requestAddress(c.base, "/api/v1/lookup");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RequestAddress, WrapsTheParserError) {
  // The wrapped error prints its own prefix plus the parser's text, while cause() holds the
  // parser's text alone.
  auto got = requestAddress("http://h:x", "/api/v1/lookup");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "API 地址无效: parse \"http://h:x\": invalid port \":x\" after host");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "parse \"http://h:x\": invalid port \":x\" after host");
}

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A blank becomes "+", so a real plus has to become "%2B" for the two to stay distinct.
  // Multi-byte characters are escaped byte by byte: the one character in the table gives three
  // escapes.
  const Case cases[] = {
      {"ipv4", "192.0.2.1", "192.0.2.1"},
      {"ipv6", "2001:db8::1", "2001%3Adb8%3A%3A1"},
      {"zone", "fe80::1%eth0", "fe80%3A%3A1%25eth0"},
      {"blank and reserved", "a b+c/d?e&f=g~_-.", "a+b%2Bc%2Fd%3Fe%26f%3Dg~_-."},
      {"multi-byte character", "例", "%E4%BE%8B"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queryEscape(c.in), c.want);
  }
}

TEST(WithQuery, SetsTheOneParameter) {
  struct Case {
    const char* name;
    std::string address;
    std::string value;
    std::string want;
  };
  // The value is sent exactly as given: outer blanks turn into "+" and an empty value still yields
  // "ip=". An address already ending in "?" doesn't get a second one.
  const Case cases[] = {
      {"ipv6", "http://h/api/v1/lookup", "2001:db8::1",
       "http://h/api/v1/lookup?ip=2001%3Adb8%3A%3A1"},
      {"zone", "http://h/api/v1/lookup", "fe80::1%eth0",
       "http://h/api/v1/lookup?ip=fe80%3A%3A1%25eth0"},
      {"untrimmed value", "http://h/x", " 1.2.3.4 ", "http://h/x?ip=+1.2.3.4+"},
      {"empty value", "http://h/x", "", "http://h/x?ip="},
      {"lone question mark replaced", "http://h/x?", "1", "http://h/x?ip=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = withQuery(c.address, "ip", c.value);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Unlike requestAddress, withQuery passes the parser's error on without a prefix, so there is no
  // cause beneath it.
  auto bad = withQuery("http://h:x/", "ip", "1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse \"http://h:x/\": invalid port \":x\" after host");
  EXPECT_EQ(bad.error().cause(), nullptr);
}

}  // namespace
}  // namespace orvale::cli
