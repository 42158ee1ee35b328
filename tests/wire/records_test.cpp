#include "wire/records.h"

#include <gtest/gtest.h>

#include <string>

namespace orvale::cli {
namespace {

std::string errorText(const Status& st) { return st ? "" : st.error().text(); }

TEST(SingleResponse, ReadsMembersByFoldedNameAndSkipsTheRest) {
  singleResponse r;
  ASSERT_TRUE(readJSON(R"({"IP":"192.0.2.1","Found":true,"ISP":"op","extra":[1,{"a":null}],
      "quota":{"DAILY_LIMIT":10,"dailyLimit":99,"reset-at":"x","Used":-3,"rate_limit":60}})",
                       r));
  EXPECT_EQ(r.result.IP, "192.0.2.1");
  EXPECT_TRUE(r.result.Found);
  EXPECT_EQ(r.result.ISP, "op");
  EXPECT_EQ(r.quota.DailyLimit, 10);
  EXPECT_EQ(r.quota.Used, -3);
  EXPECT_EQ(r.quota.ResetAt, "");
  EXPECT_EQ(r.quota.RateLimit, 60);
}

TEST(SingleResponse, ShapesThatGiveAnEmptyRecordWithoutError) {
  struct Case {
    const char* name;
    std::string doc;
    std::int64_t wantLimit;
    std::string wantIP;
  };
  const Case cases[] = {
      {"no quota", R"({"ip":"192.0.2.1","found":true})", 0, "192.0.2.1"},
      {"null quota", R"({"quota":null})", 0, ""},
      {"batch shape", R"({"results":[{"ip":"192.0.2.1","found":true}],"quota":{"daily_limit":5}})",
       5, ""},
      {"null document", "null", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    singleResponse r;
    ASSERT_TRUE(readJSON(c.doc, r));
    EXPECT_EQ(r.quota.DailyLimit, c.wantLimit);
    EXPECT_EQ(r.quota.ResetAt, "");
    EXPECT_EQ(r.result.IP, c.wantIP) << "batch results are not read as the Result";
  }
}

TEST(SingleResponse, WrongKindsMakeTheAnswerUnreadable) {
  struct Case {
    const char* name;
    std::string doc;
  };
  const Case cases[] = {
      {"found as number", R"({"found":1})"},
      {"found as string", R"({"found":"true"})"},
      {"used as string", R"({"quota":{"used":"5"}})"},
      {"used with fraction", R"({"quota":{"used":5.0}})"},
      {"used with exponent", R"({"quota":{"used":1e2}})"},
      {"used above int64", R"({"quota":{"used":9223372036854775808}})"},
      {"quota as array", R"({"quota":[]})"},
      {"trailing garbage", R"({"ip":"x"} {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    singleResponse r;
    EXPECT_FALSE(readJSON(c.doc, r));
  }
}

TEST(BatchResponse, ReadsResultsInOrderAndRefusesWrongShapes) {
  batchResponse b;
  ASSERT_TRUE(readJSON(R"({"ip":"top","results":[{"ip":"a"},{"ip":"b","reserved":true}],
      "quota":{"remaining":7}})",
                       b));
  ASSERT_EQ(b.Results.size(), 2u);
  EXPECT_EQ(b.Results[0].IP, "a");
  EXPECT_TRUE(b.Results[1].Reserved);
  EXPECT_EQ(b.quota.Remaining, 7);

  batchResponse empty;
  EXPECT_TRUE(readJSON("null", empty));
  EXPECT_TRUE(empty.Results.empty());

  batchResponse bad;
  EXPECT_EQ(errorText(readJSON(R"({"results":{}})", bad)),
            "cannot read object into field results of type array of object");
}

// Reading onto the end of a run's list must give the same results, quota and errors as reading
// into an answer of its own, and leave the results before it as they were.
TEST(BatchAppend, ReadsLikeABatchAnswerOntoTheEndOfTheList) {
  const std::string docs[] = {
      R"({"results":[{"ip":"a","found":true},{"IP":"b","isp":"\u7535"},null,{}],
          "quota":{"used":3}})",
      R"({"quota":{"used":1},"RESULTS":[{"ip":"c"}],"results":[{"ip":"d"},{"ip":"e"}]})",
      R"({"results":null})",
      "null",
      R"({"results":[{"ip":"f","found":"yes"},{"ip":"g"}]})",
      R"({"results":{}})",
      R"({"results":[1,{"ip":"h"}]})",
      R"({"results":[{"ip":"i"}]})",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    batchResponse own;
    const Status want = readJSON(doc, own);
    std::vector<Result> run(2);
    run[0].IP = "earlier-0";
    run[1].IP = "earlier-1";
    batchAppend onto{&run, run.size(), {}};
    EXPECT_EQ(errorText(readJSON(doc, onto)), errorText(want));
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(run[0].IP, "earlier-0");
    EXPECT_EQ(run[1].IP, "earlier-1");
    const batchResponse appended{{run.begin() + 2, run.end()}, onto.quota};
    EXPECT_EQ(writeJSON(appended, {}), writeJSON(own, {}));
    std::string written;  // the view writes what it read
    appendRecord(written, batchAppendFields(), &onto, {});
    EXPECT_EQ(written, writeJSON(own, {}));
  }
}

TEST(ErrorEnvelope, ReadsTheDetailAndRefusesOtherShapes) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::string code, message, requestID;
  };
  const Case cases[] = {
      {"full", R"({"error":{"code":"bad","message":"m","Request_ID":"r1"}})", true, "bad", "m",
       "r1"},
      {"message only", R"({"error":{"message":"m"}})", true, "", "m", ""},
      {"camel case id skipped", R"({"error":{"message":"m","requestId":"r"}})", true, "", "m", ""},
      {"code only", R"({"error":{"code":"c"}})", true, "c", "", ""},
      {"numeric code", R"({"error":{"code":42,"message":"m"}})", false, "", "m", ""},
      {"error as string", R"({"error":"boom"})", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errorEnvelope e;
    EXPECT_EQ(bool(readJSON(c.doc, e)), c.ok);
    EXPECT_EQ(e.Error.Code, c.code);
    EXPECT_EQ(e.Error.Message, c.message);
    EXPECT_EQ(e.Error.RequestID, c.requestID);
  }
}

TEST(ResultWriting, CategoryAndNoteOmittedOnlyWhenEmpty) {
  Result r;
  r.IP = "192.0.2.1";
  EXPECT_EQ(writeJSON(r, {}),
            R"({"ip":"192.0.2.1","found":false,"reserved":false,"country":"","province":"",)"
            R"("city":"","district":"","isp":"","location":"","region":""})");

  r.Category = " ";
  r.Note = "n";
  EXPECT_EQ(writeJSON(r, {}),
            R"({"ip":"192.0.2.1","found":false,"reserved":false,"category":" ","country":"",)"
            R"("province":"","city":"","district":"","isp":"","location":"","region":"",)"
            R"("note":"n"})");

  singleResponse read;
  ASSERT_TRUE(readJSON(R"({"category":"","note":null})", read));
  const std::string out = writeJSON(read, {});
  EXPECT_EQ(out.find("category"), std::string::npos);
  EXPECT_EQ(out.find("note"), std::string::npos);
}

TEST(SingleResponseWriting, ResultMembersStandAtTheTopThenQuota) {
  singleResponse s;
  s.result.IP = "a";
  s.quota.ResetAt = "t";
  EXPECT_EQ(writeJSON(s, {}),
            R"({"ip":"a","found":false,"reserved":false,"country":"","province":"","city":"",)"
            R"("district":"","isp":"","location":"","region":"","quota":{"daily_limit":0,)"
            R"("used":0,"remaining":0,"reset_at":"t","rate_limit":0}})");
}

TEST(BatchRequestWriting, CompactWithHTMLEscaping) {
  EXPECT_EQ(writeJSON(batchRequest{{"192.0.2.1", "2001:db8::1"}}, {.escapeHTML = true}),
            R"({"ips":["192.0.2.1","2001:db8::1"]})");
  EXPECT_EQ(writeJSON(batchRequest{{" <a&b> "}}, {.escapeHTML = true}),
            R"({"ips":[" \u003ca\u0026b\u003e "]})");
}

TEST(Records, WrittenJSONReadsBackToTheSameRecord) {
  batchResponse b;
  b.Results.resize(2);
  b.Results[0] = {"192.0.2.1", true, false, "", "c", "p", "ci", "d", "isp", "loc", "r", "note", {}};
  b.Results[1].IP = "2001:db8::1";
  b.Results[1].Reserved = true;
  b.Results[1].Category = "\u6587\u6863\t<&>";
  b.quota = {INT64_MAX, INT64_MIN, -1, "2025-01-01 00:00", 60};
  for (const jsonStyle style : {jsonStyle{}, jsonStyle{true, false}, jsonStyle{false, true}}) {
    batchResponse back;
    ASSERT_TRUE(readJSON(writeJSON(b, style), back));
    EXPECT_EQ(writeJSON(back, {}), writeJSON(b, {}));
  }
}

TEST(ServiceTables, DetailFollowsTheResultAndOnlyTheyCarryIt) {
  Result r{"223.5.5.5",          true,   false, "", "中国", "浙江省", "杭州市", "", "ALIBABA",
           "中国 浙江省 杭州市", "亚洲", "",    {}};
  r.Detail = {"CN",    37963,    "Hangzhou Alibaba", "223.5.0.0/16",
              30.2742, -120.155, "Asia/Shanghai",    ""};
  const std::string written = writeRecord(r, serviceResultFields(), {});
  EXPECT_EQ(
      written,
      R"({"ip":"223.5.5.5","found":true,"reserved":false,"country":"中国","province":"浙江省",)"
      R"("city":"杭州市","district":"","isp":"ALIBABA","location":"中国 浙江省 杭州市",)"
      R"("region":"亚洲","country_code":"CN","asn":37963,"as_name":"Hangzhou Alibaba",)"
      R"("network":"223.5.0.0/16","latitude":30.2742,"longitude":-120.155,)"
      R"("time_zone":"Asia/Shanghai"})");
  // orvale's own tables neither write nor read the detail.
  EXPECT_EQ(writeJSON(r, {}).find("country_code"), std::string::npos);
  Result plain;
  ASSERT_TRUE(readJSON(written, plain));
  EXPECT_EQ(plain.Detail.CountryCode, "");
  EXPECT_FALSE(plain.Detail.Latitude);
  // A batch read with detail gets every member back, numbers exactly.
  std::vector<Result> list;
  batchAppend onto{&list, 0, {}, true};
  ASSERT_TRUE(readJSON(R"({"results":[)" + written + "]}", onto));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(writeRecord(list[0], serviceResultFields(), {}), written);
  // Without any detail, nothing of it is written.
  EXPECT_EQ(writeRecord(Result{}, serviceResultFields(), {}), writeJSON(Result{}, {}));
}

// Another service may send one of the detail names with a value of its own kind: the member is
// left empty and the rest of the answer read, by both readers; the client's members stay strict.
TEST(ServiceTables, DetailOfAnotherKindIsLeftEmpty) {
  struct Case {
    const char* name;
    std::string members;  // inside the one result, after "ip" and "country"
    std::string error;    // of the whole answer; empty when it reads
  };
  const Case cases[] = {
      {"asn as text", R"("asn":"AS1","as_name":"One")", ""},
      {"asn not an int64", R"("asn":1.5,"network":"192.0.2.0/24")", ""},
      {"asn out of range", R"("asn":99999999999999999999,"time_zone":"UTC")", ""},
      {"coordinate as text", R"("latitude":"30.2","longitude":-120.5)", ""},
      {"text as number, list, object", R"("network":5,"country_code":["US"],"postcode":{})", ""},
      {"a client member still fails after one", R"("asn":"AS1","found":"yes")",
       "cannot read string into field results[0].found of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = R"({"results":[{"ip":"192.0.2.1","country":"美国",)" + c.members +
                            R"(}],"quota":{"used":3}})";
    std::vector<Result> tuned, plain;
    // What was read in a place before counts for nothing: the place is emptied.
    tuned.resize(1);
    tuned[0].Detail.ASN = 7;
    plain = tuned;
    batchAppend a{&tuned, 0, {}, true}, b{&plain, 0, {}, true};
    const Status got = readJSON(doc, a);
    const Status want = readRecordReference(doc, serviceBatchAppendFields(), &b);
    EXPECT_EQ(errorText(got), c.error);
    EXPECT_EQ(errorText(want), c.error);
    ASSERT_EQ(tuned.size(), 1u);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(writeRecord(tuned[0], serviceResultFields(), {}),
              writeRecord(plain[0], serviceResultFields(), {}));
    if (!c.error.empty()) continue;
    EXPECT_EQ(tuned[0].Country, "美国");
    EXPECT_EQ(a.quota.Used, 3);
  }
  std::vector<Result> list;
  batchAppend onto{&list, 0, {}, true};
  ASSERT_TRUE(readJSON(
      R"({"results":[{"asn":"AS1","as_name":"One","latitude":"1","longitude":2.5}]})", onto));
  EXPECT_EQ(list[0].Detail.ASN, 0);
  EXPECT_EQ(list[0].Detail.ASName, "One");
  EXPECT_FALSE(list[0].Detail.Latitude);
  EXPECT_EQ(list[0].Detail.Longitude, 2.5);
}

}  // namespace
}  // namespace orvale::cli
