#include "client/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace orvale::cli {
namespace {

// Collects what a report writes, write by write.
struct capture {
  std::vector<std::string> writes;
  writer sink() {
    return [this](std::string_view bytes) -> Status {
      writes.emplace_back(bytes);
      return {};
    };
  }
};

Result found(std::string ip, std::string location, std::string isp) {
  Result r;
  r.IP = std::move(ip);
  r.Found = true;
  r.Location = std::move(location);
  r.ISP = std::move(isp);
  return r;
}

Result reserved(std::string ip, std::string category) {
  Result r;
  r.IP = std::move(ip);
  r.Reserved = true;
  r.Category = std::move(category);
  return r;
}

const Quota kExampleQuota{10000, 2500, 7500, "2025-01-01 00:00", 60};

TEST(FormatNumber, GroupsThreeDigitsFromTheRight) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {100000, "100,000"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatNumber(c.n), c.want);
  }
}

TEST(QuotaText, PartsByLimitsAndReset) {
  struct Case {
    const char* name;
    Quota q;
    const char* want;
  };
  const Case cases[] = {
      {"worked example", kExampleQuota,
       "每日额度 10,000，已用 2,500，剩余 7,500；速率 60 次/分；额度重置于 2025-01-01 00:00"},
      {"zeros", {}, "每日额度不限；速率不限"},
      {"no daily limit hides reset", {0, 5, 5, "tomorrow", 0}, "每日额度不限；速率不限"},
      {"negative daily limit", {-1, 0, 0, "t", 1}, "每日额度不限；速率 1 次/分"},
      {"empty reset", {5, 1, 4, "", 0}, "每日额度 5，已用 1，剩余 4；速率不限"},
      {"negative and inconsistent numbers as received",
       {5, -2000, 9000, " ", -3},
       "每日额度 5，已用 -2,000，剩余 9,000；速率不限；额度重置于  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotaText(c.q), c.want);
  }
}

TEST(PrintHuman, WorkedExampleInOneWrite) {
  capture out;
  printHuman(out.sink(),
             {found("192.0.2.1", "示例省示例市", "示例网络"), reserved("2001:db8::1", "文档地址")},
             kExampleQuota);
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(
      out.writes[0],
      "192.0.2.1  示例省示例市 · 示例网络\n"
      "2001:db8::1  文档地址\n"
      "\n"
      "每日额度 10,000，已用 2,500，剩余 7,500；速率 60 次/分；额度重置于 2025-01-01 00:00\n");
}

TEST(PrintHuman, PlaceAndOperatorRules) {
  Result reservedFoundWithISP = reserved("a", "");
  reservedFoundWithISP.Found = true;
  reservedFoundWithISP.ISP = "op";
  reservedFoundWithISP.Location = "loc";
  Result notFound = found("b", "loc", "op");
  notFound.Found = false;
  struct Case {
    const char* name;
    Result r;
    const char* want;
  };
  const Case cases[] = {
      {"reserved without category", reserved("a", ""), "a  保留地址"},
      {"reserved never has an operator", reservedFoundWithISP, "a  保留地址"},
      {"category with blanks taken as is", reserved("a", " x "), "a   x "},
      {"not found ignores location and operator", notFound, "b  未收录"},
      {"empty location", found("c", "", "op"), "c  未知 · op"},
      {"ideographic space location", found("c", "\u3000", ""), "c  未知"},
      {"location kept with its spaces", found("d", " 城 ", "op"), "d   城  · op"},
      {"empty operator ends the line", found("e", "loc", ""), "e  loc"},
      {"blank operator is shown", found("e", "loc", " "), "e  loc ·  "},
      {"empty address", found("", "loc", "op"), "  loc · op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture out;
    printHuman(out.sink(), {c.r}, {});
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0], std::string(c.want) + "\n\n每日额度不限；速率不限\n");
  }
}

TEST(PrintHuman, EscapesControlCharactersOfTheServiceAfterTheRules) {
  Result spoof = found("1.1.1.1\x1b[2J", "城\r\norvale: forged", "\u009b31m op\t");
  Result blank = found("2.2.2.2", "\u3000", "\x07");  // still blank: 未知, then the escaped bell
  Result category = reserved("3.3.3.3", "\x1b]0;title\x07");
  const Quota quota{5, 1, 4, "soon\n\x1b[8m", 0};
  capture out;
  printHuman(out.sink(), {spoof, blank, category}, quota);
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0],
            "1.1.1.1\\x1b[2J  城\\r\\norvale: forged · \\u009b31m op\t\n"
            "2.2.2.2  未知 · \\a\n"
            "3.3.3.3  \\x1b]0;title\\a\n"
            "\n"
            "每日额度 5，已用 1，剩余 4；速率不限；额度重置于 soon\\n\\x1b[8m\n");
}

TEST(PrintHuman, IgnoresWriteFailures) {
  int calls = 0;
  printHuman(
      [&](std::string_view) -> Status {
        ++calls;
        return fail("broken pipe");
      },
      {found("a", "l", "i")}, {});
  EXPECT_EQ(calls, 1);
}

Result example() {
  Result r = found("192.0.2.1", "示例国示例省示例市", "示例网络");
  r.Country = "示例国";
  r.Province = "示例省";
  r.City = "示例市";
  return r;
}

TEST(PrintJSON, WorkedExampleSingleShape) {
  capture out;
  ASSERT_TRUE(printJSON(out.sink(), {example()}, kExampleQuota));
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0],
            "{\n"
            "  \"ip\": \"192.0.2.1\",\n"
            "  \"found\": true,\n"
            "  \"reserved\": false,\n"
            "  \"country\": \"示例国\",\n"
            "  \"province\": \"示例省\",\n"
            "  \"city\": \"示例市\",\n"
            "  \"district\": \"\",\n"
            "  \"isp\": \"示例网络\",\n"
            "  \"location\": \"示例国示例省示例市\",\n"
            "  \"region\": \"\",\n"
            "  \"quota\": {\n"
            "    \"daily_limit\": 10000,\n"
            "    \"used\": 2500,\n"
            "    \"remaining\": 7500,\n"
            "    \"reset_at\": \"2025-01-01 00:00\",\n"
            "    \"rate_limit\": 60\n"
            "  }\n"
            "}\n");
}

TEST(PrintJSON, TwoResultsGiveTheBatchShape) {
  capture out;
  Result second = reserved("2001:db8::1", "doc");
  second.Note = "n";
  ASSERT_TRUE(printJSON(out.sink(), {found("a", "<&>\u2028\t", "i"), second}, {}));
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0],
            "{\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"ip\": \"a\",\n"
            "      \"found\": true,\n"
            "      \"reserved\": false,\n"
            "      \"country\": \"\",\n"
            "      \"province\": \"\",\n"
            "      \"city\": \"\",\n"
            "      \"district\": \"\",\n"
            "      \"isp\": \"i\",\n"
            "      \"location\": \"<&>\\u2028\\t\",\n"
            "      \"region\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"ip\": \"2001:db8::1\",\n"
            "      \"found\": false,\n"
            "      \"reserved\": true,\n"
            "      \"category\": \"doc\",\n"
            "      \"country\": \"\",\n"
            "      \"province\": \"\",\n"
            "      \"city\": \"\",\n"
            "      \"district\": \"\",\n"
            "      \"isp\": \"\",\n"
            "      \"location\": \"\",\n"
            "      \"region\": \"\",\n"
            "      \"note\": \"n\"\n"
            "    }\n"
            "  ],\n"
            "  \"quota\": {\n"
            "    \"daily_limit\": 0,\n"
            "    \"used\": 0,\n"
            "    \"remaining\": 0,\n"
            "    \"reset_at\": \"\",\n"
            "    \"rate_limit\": 0\n"
            "  }\n"
            "}\n");
}

TEST(PrintJSON, ShapeFollowsTheCountEvenForEmptyResults) {
  struct Case {
    const char* name;
    std::size_t count;
    const char* wantStart;
  };
  const Case cases[] = {
      {"one empty result is single", 1, "{\n  \"ip\": \"\",\n  \"found\": false,\n"},
      {"none is batch", 0, "{\n  \"results\": [],\n  \"quota\": {\n"},
      {"three is batch", 3, "{\n  \"results\": [\n    {\n      \"ip\": \"\",\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture out;
    ASSERT_TRUE(printJSON(out.sink(), std::vector<Result>(c.count), {}));
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0].rfind(c.wantStart, 0), 0u) << out.writes[0];
    EXPECT_EQ(out.writes[0].find('\r'), std::string::npos);
    EXPECT_TRUE(out.writes[0].ends_with("}\n") && !out.writes[0].ends_with("\n\n"));
  }
}

TEST(PrintJSON, ReturnsTheWritersErrorUnchanged) {
  const Status st = printJSON(
      [](std::string_view) -> Status {
        return fail(
            Error("write /dev/stdout: broken pipe", std::make_error_code(std::errc::broken_pipe)));
      },
      {example()}, kExampleQuota);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/stdout: broken pipe");
  EXPECT_TRUE(st.error().is(std::errc::broken_pipe));
}

}  // namespace
}  // namespace orvale::cli
