// The service's error answers and how they read to the user.
#include "client/client.h"

#include <gtest/gtest.h>

#include "wire/http_status.h"

namespace orvale::cli {
namespace {

// A body counts as an envelope only if its error object has a non-empty string message and any
// code in it is a string; otherwise the trimmed body is quoted after the status. A message of
// spaces still counts, so it gives way to the reason phrase, or to "HTTP 600" where there is none.
TEST(ParseAPIError, UsesTheEnvelopeOrQuotesTheBody) {
  // Each character takes three bytes in UTF-8, so a cut at 200 bytes keeps 66 whole characters
  // (198 bytes) and two bytes of the 67th.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "错";  // 300 bytes
  struct Case {
    const char* name;
    int status;
    std::string body;
    // The whole text, compared exactly: 599 with an empty body has no phrase to show, yet keeps
    // the colon and the space after it.
    std::string want;
  };
  const Case cases[] = {
      {"envelope", 429,
       R"({"error":{"code":"rate_limited","message":"Too many requests","request_id":"7f3a"}})",
       "Too many requests (rate_limited)，request_id=7f3a"},
      {"envelope with message only", 400, R"({"error":{"message":" 坏请求 "}})", "坏请求"},
      {"blank message falls back to the phrase", 429, R"({"error":{"code":"x","message":"  "}})",
       "Too Many Requests (x)"},
      {"blank message, no phrase, no code: the status stands in", 600,
       R"({"error":{"message":" "}})", "HTTP 600"},
      {"blank message and no phrase keep the code", 599, R"({"error":{"code":"x","message":" "}})",
       "HTTP 599 (x)"},
      {"empty message is no envelope", 403, R"({"error":{"code":"x","message":""}})",
       R"(API 返回 HTTP 403: {"error":{"code":"x","message":""}})"},
      {"code as a number is no envelope", 400, R"({"error":{"code":42,"message":"m"}})",
       R"(API 返回 HTTP 400: {"error":{"code":42,"message":"m"}})"},
      {"error as a string", 400, R"({"error":"boom"})", R"(API 返回 HTTP 400: {"error":"boom"})"},
      {"plain text trimmed", 502, "\n  upstream down \n", "API 返回 HTTP 502: upstream down"},
      {"empty body", 502, "", "API 返回 HTTP 502: Bad Gateway"},
      {"blank body", 500, " \t ", "API 返回 HTTP 500: Internal Server Error"},
      {"no content", 204, "", "API 返回 HTTP 204: No Content"},
      {"older phrase", 413, "", "API 返回 HTTP 413: Request Entity Too Large"},
      {"code without phrase", 599, "", "API 返回 HTTP 599: "},
      {"success body on 201", 201, R"({"ip":"x"})", R"(API 返回 HTTP 201: {"ip":"x"})"},
      {"cut inside a character", 500, han, "API 返回 HTTP 500: " + han.substr(0, 200) + "…"},
      {"exactly 200 bytes is not cut", 500, std::string(200, 'a'),
       "API 返回 HTTP 500: " + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAPIError(c.status, c.body).text(), c.want);
  }
}

TEST(ReasonPhrase, KnowsTheListAndNothingElse) {
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");  // the older phrase, as listed
  EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
  // Gaps between listed codes give an empty string, not a neighbour's or a general phrase; the
  // fallbacks to the bare status above depend on that.
  EXPECT_EQ(reasonPhrase(306), "");
  EXPECT_EQ(reasonPhrase(509), "");
}

}  // namespace
}  // namespace orvale::cli
