// orvale-bulk's parts on their own: the option grammar, the input reader and the address
// extraction, the seen-set against a plain set, the output formats against orvale's report, and
// the worker pool's stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "bulk/format.h"
#include "bulk/input.h"
#include "bulk/journal.h"
#include "bulk/options.h"
#include "bulk/pool.h"
#include "bulk/progress.h"
#include "bulk/seen.h"
#include "bulk/summary.h"
#include "client/report.h"
#include "support/tempdir.h"

namespace orvale::cli::bulk {
namespace {

// Hands out the text at most `piece` bytes at a time, so that lines and multi-byte characters are
// cut across reads. The position sits behind a shared pointer because the lambda's captures are
// const when it is called; copies of the reader therefore advance together.
reader fromText(std::string text, std::size_t piece = 7) {
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), at, piece](
             char* buf, std::size_t size) -> std::expected<std::size_t, Error> {
    // At the end of the text this is 0, the reader's sign that nothing is left.
    const std::size_t n = std::min({piece, size, text.size() - *at});
    std::copy_n(text.data() + *at, n, buf);
    *at += n;
    return n;
  };
}

// Drains the stream until next() yields false. An error fails the test but still returns the items
// read so far, so callers check the count before indexing.
std::vector<inputItem> readAll(inputStream& in) {
  std::vector<inputItem> items;
  inputItem item;
  while (true) {
    auto more = in.next(item);
    EXPECT_TRUE(more) << more.error().text();
    if (!more || !*more) return items;
    items.push_back(item);
  }
}

// The arguments mix the accepted spellings: a value attached to a short option, after "=", or as
// the next word. After "--" even "-b.txt" is a file, and " Country" is trimmed and lowercased.
TEST(BulkFlags, ParsesTheOptionsAndRefusesBadOnes) {
  auto f = parseBulkFlags({"a.txt", "-p8", "--format=csv", "--fields", "ip, Country,isp", "-u",
                           "http://x", "--no-dedupe", "--", "-b.txt"});
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->files, (std::vector<std::string>{"a.txt", "-b.txt"}));
  EXPECT_EQ(f->parallel, 8);
  EXPECT_EQ(f->format, outputFormat::csv);
  EXPECT_EQ(f->fields, (std::vector<std::string>{"ip", "country", "isp"}));
  EXPECT_FALSE(f->dedupe);
  EXPECT_EQ(f->settings.baseURL, "http://x");
  // The option was given as -u; the lookup takes the long and the short name together.
  EXPECT_TRUE(flagGiven(f->settings, "url", "u"));
  EXPECT_FALSE(flagGiven(f->settings, "key", "k"));

  // Each message is a fragment looked for anywhere in the error text. The last row joins two
  // options that are valid apart: a choice of fields is refused for the text format.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--format", "xml"}, "--format 的值无效"},
      {{"--fields", "ip,town"}, "--fields 里的字段无效: \"town\""},
      {{"--fields", ","}, "--fields 不能为空"},
      {{"-p", "0"}, "--parallel 的值必须是"},
      {{"--parallel=65"}, "--parallel 的值必须是"},
      {{"--timeout", "soon"}, "--timeout 的值无效"},
      {{"--remaining"}, "需要一个值"},
      {{"--strict=yes"}, "不带值"},
      {{"--bogus"}, "未知选项"},
      {{"--format", "text", "--fields", "ip"}, "--fields 只用于"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto bad = parseBulkFlags(c.args);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find(c.message), std::string::npos) << bad.error().text();
  }
}

TEST(BulkInput, ReadsOneAddressALineAcrossFilesWithLineNumbers) {
  testsupport::tempDir dir;
  const std::string first = dir.write("a.txt",
                                      "\xEF\xBB\xBF"
                                      "192.0.2.1\r\n"
                                      "  # a comment\n"
                                      "\n"
                                      "\t2001:db8::1  \n"
                                      "not-an-ip\n"
                                      "192.0.2.01\n" +
                                          std::string(kMaxLineBytes + 10, '1') + "\n8.8.8.8");
  inputStream in({first, "-"},
                 fromText("\xE3\x80\x80"
                          "1.1.1.1\n"),
                 false);
  const auto items = readAll(in);
  ASSERT_EQ(items.size(), 8u);
  struct Want {
    inputItem::kind what;
    std::string text;
    std::uint64_t line;
  } want[] = {
      {inputItem::kind::address, "192.0.2.1", 1},   {inputItem::kind::note, "# a comment", 2},
      {inputItem::kind::address, "2001:db8::1", 4}, {inputItem::kind::invalid, "not-an-ip", 5},
      {inputItem::kind::invalid, "192.0.2.01", 6},  {inputItem::kind::invalid, "", 7},
      {inputItem::kind::address, "8.8.8.8", 8},     {inputItem::kind::address, "1.1.1.1", 1},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].what, want[i].what);
    EXPECT_EQ(items[i].line, want[i].line);
    if (i != 5) {
      EXPECT_EQ(items[i].text, want[i].text);
    }
  }
  EXPECT_EQ(items[0].source, first);
  EXPECT_EQ(items[7].source, kStdinName);
  EXPECT_LT(items[5].text.size(), 100u);  // an overlong line is cut in the message
  EXPECT_EQ(*parseIP("::ffff:192.0.2.1"), items[0].key);

  auto counted = countAddresses({first}, readOptions{});
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 3u);
  auto missing = checkReadable({first, (dir.path() / "nope").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// What the options leave out, and where in a CSV or TSV line they look. In line mode what is
// left out is a comment: kept with what is left of the input, never asked for.
TEST(BulkInput, FiltersAndColumnsPickTheAddressesThatCount) {
  const std::string log =
      "10.0.0.1 8.8.8.8 2001:4860::8888 fe80::1\n"
      "2001:db8::5 1.1.1.1\n";
  const std::string csv =
      "when,\"client, as seen\",ua\n"
      "2027-01-04,\"203.0.113.1\",\"curl/8.5 \"\"9.9.9.9\"\"\"\n"
      "2027-01-05,8.8.4.4\n"
      "2027-01-06\n";
  struct Case {
    const char* name;
    std::string text;
    readOptions how;
    std::vector<std::string> want;  // "address", "#note" or "!invalid", each with its text
  } cases[] = {
      {"-4",
       log,
       {.extract = true, .onlyIPv4 = true, .column = ""},
       {"10.0.0.1", "8.8.8.8", "1.1.1.1"}},
      {"-6",
       log,
       {.extract = true, .onlyIPv6 = true, .column = ""},
       {"2001:4860::8888", "fe80::1", "2001:db8::5"}},
      {"--skip-reserved",
       log,
       {.extract = true, .skipReserved = true, .column = ""},
       {"8.8.8.8", "2001:4860::8888", "1.1.1.1"}},
      {"--first after -6",
       log,
       {.extract = true, .onlyIPv6 = true, .firstOnly = true, .column = ""},
       {"2001:4860::8888", "2001:db8::5"}},
      {"line mode: left out is kept",
       "8.8.8.8\n10.1.2.3\n::1\n",
       {.skipReserved = true, .column = ""},
       {"8.8.8.8", "#10.1.2.3", "#::1"}},
      {"a column by name: its header is a comment",
       csv,
       {.extract = true, .column = "Client, As Seen"},
       {"#when,\"client, as seen\",ua", "203.0.113.1", "8.8.4.4"}},
      {"a column by number reads every line",
       csv,
       {.column = "2"},
       {"!client, as seen", "203.0.113.1", "8.8.4.4", "!2027-01-06"}},
      {"TSV", "a\tip\n1\t192.0.2.9\n", {.column = "ip"}, {"#a\tip", "192.0.2.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputStream in({}, fromText(c.text), c.how);
    std::vector<std::string> got;
    for (const inputItem& item : readAll(in)) {
      const char* mark = item.what == inputItem::kind::note      ? "#"
                         : item.what == inputItem::kind::invalid ? "!"
                                                                 : "";
      got.push_back(mark + item.text);
    }
    EXPECT_EQ(got, c.want);
  }
  // A column name the header does not hold ends the reading with an error that names it.
  inputStream missing({}, fromText(csv), readOptions{.column = "addr"});
  inputItem item;
  auto read = missing.next(item);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "标准输入: 标题行里没有列 \"addr\"");
  EXPECT_EQ(csvField("a,\"b,\"\"c\"\"\",d", ',', 1), "b,\"c\"");
  EXPECT_EQ(csvField("a,b", ',', 2), std::nullopt);
}

TEST(BulkInput, ExtractsAddressesAsGrepWould) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {R"(203.0.113.9 - - [10/Oct/2024:13:55:36 +0800] "GET / HTTP/1.1" 200 2326)",
       {"203.0.113.9"}},
      {"client=[2001:db8::1]:443 peer 192.0.2.1:8080, via ::1.",
       {"2001:db8::1", "192.0.2.1", "::1"}},
      {"ip,when\n\"10.0.0.1\",12:30:00", {"10.0.0.1"}},
      {"mac 00:1a:2b:3c:4d:5e deadbeef cafe", {}},
      {"version 1.2.3.4.5 and 300.1.1.1 and 1.2.3.4567 and 01.2.3.4", {}},
      {"from 2001:db8::/32 to fe80::1%eth0 end 2001:db8::: ok", {"2001:db8::", "fe80::1"}},
      {"::ffff:192.0.2.1;x=1.1.1.1", {"::ffff:192.0.2.1", "1.1.1.1"}},
      // Runs that belong to words are not addresses; a dotted quad inside one still is.
      {"std::vector<int> ip:192.0.2.7 _ff::1 cafe::", {"192.0.2.7", "cafe::"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractAddresses(c.text), c.want);
  }
  inputStream in({}, fromText("a 192.0.2.1 b 192.0.2.2\nnothing here\n192.0.2.3"), true);
  // Real-looking lines of the logs people feed it: the addresses, and none of the version
  // numbers, OIDs and separators around them.
  const Case logs[] = {
      {R"(203.0.113.9 - - [04/Jan/2027:10:00:01 +0800] "GET /a?x=1 HTTP/1.1" 200 512 "-" )"
       R"("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) )"
       R"(Chrome/120.0.0.0 Safari/537.36")",
       {"203.0.113.9"}},
      {R"(198.51.100.7 - frank [10/Oct/2024:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 )"
       R"(2326 "http://192.0.2.10/start.html" "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac )"
       R"(OS X) Version/17.2.1.0 Mobile/15E148")",
       {"198.51.100.7", "192.0.2.10"}},
      {"Jan  4 10:00:02 gw sshd[4242]: Failed password for root from 192.0.2.44 port 52114 ssh2",
       {"192.0.2.44"}},
      {"Jan  4 10:00:03 gw snmpd[77]: Connection from UDP: [192.0.2.45]:161->[10.0.0.1]:161 "
       "oid 1.3.6.1.4.1.2021.10.1.3.1",
       {"192.0.2.45", "10.0.0.1"}},
      {R"({"ts":"2027-01-04T10:00:04Z","remote_addr":"2001:db8::7","xff":"198.51.100.1, )"
       R"(10.1.2.3","ua":"curl/8.5.0","v":"1.2.3.4.5.6"})",
       {"2001:db8::7", "198.51.100.1", "10.1.2.3"}},
      {"2027-01-04,203.0.113.77,GET,/api,200,0.003", {"203.0.113.77"}},
      {"X-Forwarded-For: 203.0.113.1, 198.51.100.2,192.0.2.3",
       {"203.0.113.1", "198.51.100.2", "192.0.2.3"}},
      {"fetch https://[2001:db8::2]:8443/x and http://192.0.2.8:8080/y//1.2.3.4",
       {"2001:db8::2", "192.0.2.8", "1.2.3.4"}},
      {"link fe80::1%eth0 up; scope [fe80::2%25en0]:80; a::b::c; ::; std::move",
       {"fe80::1", "fe80::2"}},
      {"build v1.2.3.4 lib_10.0.0.1 go1.21.0.5 10.0.0.300", {}},
  };
  for (const Case& c : logs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractAddresses(c.text), c.want);
  }
  const auto items = readAll(in);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text, "192.0.2.2");
  EXPECT_EQ(items[1].line, 1u);
  EXPECT_EQ(items[2].line, 3u);

  // A line far longer than any other input line (a whole JSON document, say) gives every
  // address in it, also those that straddle where it is read a part at a time.
  std::string doc = "{\"ips\":[";
  std::vector<std::string> want;
  for (int i = 0; doc.size() < 3 * kMaxLineBytes; ++i) {
    want.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                   "." + std::to_string(i % 256));
    doc += (i > 0 ? ",\"" : "\"") + want.back() + "\"";
  }
  doc += "],\"from\":\"2001:db8::1\"}\n8.8.8.8\n";
  want.push_back("2001:db8::1");
  inputStream whole({}, fromText(doc, 4096), true);
  const auto got = readAll(whole);
  ASSERT_EQ(got.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].text, want[i]) << i;
    ASSERT_EQ(got[i].line, 1u) << i;
  }
  EXPECT_EQ(got.back().text, "8.8.8.8");
  EXPECT_EQ(got.back().line, 2u);
  // A run of address characters longer than any address across a cut passes for none: cut
  // anywhere, each side could look like one ("1.2.3.4" of "1.2.3.456").
  std::string run;
  while (run.size() < 2 * kMaxLineBytes) run += "1.2.3.456.";
  inputStream cut({}, fromText("9.9.9.9 " + run + " 8.8.4.4\n", 4096), true);
  std::vector<std::string> texts;
  for (const auto& item : readAll(cut)) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"9.9.9.9", "8.8.4.4"}));
}

TEST(BulkSeen, AgreesWithAPlainSetOverManyAddresses) {
  // The fixed seed gives the same keys in each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  seenSet seen;
  std::set<ipBytes> plain;
  for (int i = 0; i < 200'000; ++i) {
    ipBytes key{};
    if (i % 3 == 0) {
      for (auto& b : key) b = static_cast<std::uint8_t>(random() % 4);  // many repeats
    } else {
      key = *parseIP("10.0.0.0");
      // An IPv4 address fills the last four bytes of a key. For v = 70,000 the three written here
      // are 1, 17 and 112, that is 10.1.17.112. About 133,000 draws from 150,000 values repeat
      // often.
      const auto v = random() % 150'000;
      key[13] = static_cast<std::uint8_t>(v >> 16);
      key[14] = static_cast<std::uint8_t>(v >> 8);
      key[15] = static_cast<std::uint8_t>(v);
    }
    bool added = false;
    // The slot is written before the next insert, so the test does not rely on the reference
    // outliving it.
    std::uint32_t& slot = seen.insert(key, added);
    ASSERT_EQ(added, plain.insert(key).second);
    if (added) {
      EXPECT_EQ(slot, kWaiting);
      // Any value other than kWaiting would do; the lookups below then show that it was still
      // there after the later inserts.
      slot = static_cast<std::uint32_t>(plain.size());
    }
  }
  EXPECT_EQ(seen.size(), plain.size());
  std::size_t n = 0;
  for (const ipBytes& key : plain) {
    const std::uint32_t* slot = seen.find(key);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(*slot, kWaiting);
    ++n;
  }
  EXPECT_EQ(seen.find(*parseIP("192.0.2.1")), nullptr);

  // Results that differ in their address alone share one id, while a changed city needs a new one.
  // The store gives the result back without its address, so a caller has to keep that itself.
  resultStore store;
  Result a;
  a.IP = "1.1.1.1";
  a.Found = true;
  a.Country = "甲";
  a.ISP = "乙";
  Result b = a;
  b.IP = "2.2.2.2";
  const std::uint32_t id = store.add(a);
  EXPECT_EQ(store.add(b), id);
  b.City = "丙";
  EXPECT_NE(store.add(b), id);
  EXPECT_EQ(store.get(id).Country, "甲");
  EXPECT_EQ(store.get(id).IP, "");
}

// A result from its JSON text.
Result resultOf(std::string_view json) {
  Result r;
  EXPECT_TRUE(readJSON(json, r)) << json;
  return r;
}

// The order matters: the CSV test picks results 0 and 4 by index. The last one holds a comma,
// quotes, a tab, a line break and an escape character.
std::vector<Result> sampleResults() {
  return {
      resultOf(R"({"ip":"8.8.8.8","found":true,"country":"美国","isp":"谷歌","location":"美国"})"),
      resultOf(R"({"ip":"192.168.1.1","reserved":true,"category":"私有地址"})"),
      resultOf(R"({"ip":"203.0.113.5"})"),
      resultOf(R"({"ip":"1.1.1.1","found":true,"location":" ","note":"x"})"),
      resultOf(R"({"ip":"9.9.9.9","found":true,"country":"a,\"b\"","city":"tab\there",)"
               R"("isp":"line\nbreak\u001b[31m","location":"L"})"),
  };
}

TEST(BulkFormat, TextLinesAreOrvalesReportLines) {
  const formatter text(outputFormat::text, {});
  std::string ours;
  for (const Result& r : sampleResults()) text.append(ours, r);
  std::string theirs;
  printHuman(
      [&theirs](std::string_view b) -> Status {
        theirs += b;
        return {};
      },
      sampleResults(), Quota{});
  // The report goes on with the quota after the results, so just its beginning is compared.
  EXPECT_EQ(theirs.substr(0, ours.size()), ours);
  EXPECT_EQ(theirs.substr(ours.size(), 2), "\n\xe6");  // then the blank line and the quota line
  EXPECT_EQ(text.header(), "");
}

// The members only orvale-server sends, asked for by name: numbers as JSON writes them, a value
// the data does not have empty in CSV and TSV, and in JSON lines 0 or null, since a member asked
// for is always there.
TEST(BulkFormat, TheServiceMembersWhenChosen) {
  Result city = resultOf(R"({"ip":"223.5.5.5","found":true})");
  city.Detail = {"CN", 45102, "ALIBABA", "223.5.0.0/16", 30.2742, -120.155, "Asia/Shanghai", ""};
  const Result plain = sampleResults()[0];
  const std::vector<std::string> all = {"ip",        "country_code", "asn",
                                        "as_name",   "network",      "latitude",
                                        "longitude", "time_zone",    "postcode"};
  struct Case {
    outputFormat format;
    std::vector<std::string> fields;
    std::string header, cityLine, plainLine;
  } cases[] = {
      {outputFormat::csv, all,
       "ip,country_code,asn,as_name,network,latitude,longitude,time_zone,postcode\n",
       "223.5.5.5,CN,45102,ALIBABA,223.5.0.0/16,30.2742,-120.155,Asia/Shanghai,\n",
       "8.8.8.8,,,,,,,,\n"},
      {outputFormat::tsv,
       {"asn", "latitude", "ip"},
       "asn\tlatitude\tip\n",
       "45102\t30.2742\t223.5.5.5\n",
       "\t\t8.8.8.8\n"},
      {outputFormat::jsonl,
       {"ip", "asn", "latitude", "network"},
       "",
       R"({"ip":"223.5.5.5","asn":45102,"latitude":30.2742,"network":"223.5.0.0/16"})"
       "\n",
       R"({"ip":"8.8.8.8","asn":0,"latitude":null,"network":""})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const formatter f(c.format, c.fields);
    EXPECT_EQ(f.header(), c.header);
    std::string line;
    f.append(line, city);
    EXPECT_EQ(line, c.cityLine);
    line.clear();
    f.append(line, plain);
    EXPECT_EQ(line, c.plainLine);
  }
  // They are offered by name, in any case, and not written unless asked for.
  auto flags = parseBulkFlags({"-f", "csv", "--fields", "IP,Country_Code,time_zone"});
  ASSERT_TRUE(flags) << flags.error().text();
  EXPECT_EQ(flags->fields, (std::vector<std::string>{"ip", "country_code", "time_zone"}));
  EXPECT_EQ(formatter(outputFormat::csv, {}).header().find("asn"), std::string::npos);
  std::string line;
  formatter(outputFormat::jsonl, {}).append(line, city);
  EXPECT_EQ(line.find("country_code"), std::string::npos) << line;
}

TEST(BulkFormat, CSVTSVAndJSONLinesWithChosenFields) {
  const auto results = sampleResults();
  const Result& odd = results[4];
  // Columns follow the order chosen, not the records' own. In CSV, a,"b" is quoted with its quotes
  // doubled, while a line break becomes a backslash and "n", which keeps a record on one line.
  // JSON writes the missing note as an empty string.
  struct Case {
    outputFormat format;
    std::vector<std::string> fields;
    std::string header;
    std::string line;
  } cases[] = {
      {outputFormat::csv,
       {"ip", "country", "city", "isp"},
       "ip,country,city,isp\n",
       "9.9.9.9,\"a,\"\"b\"\"\",tab\there,line\\nbreak\\x1b[31m\n"},
      {outputFormat::tsv,
       {"isp", "ip", "found"},
       "isp\tip\tfound\n",
       "line\\nbreak\\x1b[31m\t9.9.9.9\ttrue\n"},
      {outputFormat::jsonl,
       {"ip", "note", "isp"},
       "",
       "{\"ip\":\"9.9.9.9\",\"note\":\"\",\"isp\":\"line\\nbreak\\u001b[31m\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const formatter f(c.format, c.fields);
    EXPECT_EQ(f.header(), c.header);
    std::string line;
    f.append(line, odd);
    EXPECT_EQ(line, c.line);
  }
  // Without a choice: every field, CSV in the records' order, JSON as orvale writes a result.
  const formatter csv(outputFormat::csv, {});
  EXPECT_EQ(csv.header(),
            "ip,found,reserved,category,country,province,city,district,isp,location,region,note\n");
  std::string line;
  formatter(outputFormat::jsonl, {}).append(line, results[0]);
  EXPECT_EQ(line, writeJSON(results[0], jsonStyle{}) + "\n");

  // Called directly, the quoting keeps CR and LF as they are inside the quotes; turning control
  // characters into visible escapes is a separate step.
  std::string quoted;
  appendCSVValue(quoted, "a\r\nb");
  EXPECT_EQ(quoted, "\"a\r\nb\"");
}

// A journal left by a killed run: the ranges confirmed count; a write announced and not
// confirmed counts when standard output (the same file) is as long as the write made it; a
// journal over other input is refused, and one a finished run left over is thrown away.
TEST(BulkJournal, SettlesTheWriteAKillFellIn) {
  testsupport::tempDir dir;
  const std::string input = dir.write("in.txt", "1.1.1.1\n");
  const std::string remaining = (dir.path() / "left.txt").string();
  const std::string record = journal::pathFor(remaining);
  const auto size = std::filesystem::file_size(input);
  const auto mtime = std::filesystem::last_write_time(input).time_since_epoch().count();
  const std::string head = "orvale-bulk journal 1\ninput " + std::to_string(size) + " " +
                           std::to_string(mtime) + " " + input + "\n";
  const std::string killed = head +
                             "wrote 0 10\n"
                             "intent 7 9 500 100\nwrote 10 20\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<outputFileState> output;
    std::uint64_t before;  // entries written before
  } cases[] = {
      {"the write got out", killed, outputFileState{7, 9, 600}, 20},
      {"and more after it", killed, outputFileState{7, 9, 900}, 20},
      {"the write did not", killed, outputFileState{7, 9, 500}, 10},
      {"another file", killed, outputFileState{7, 8, 600}, 10},
      {"not a file now", killed, std::nullopt, 10},
      {"confirmed", killed + "done\n", std::nullopt, 20},
      {"taken back", killed + "undone\nwrote 10 12\n", std::nullopt, 12},
      {"a line cut short", head + "wrote 0 10\nwrote 10 2", std::nullopt, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record, std::ios::binary) << c.text;
    auto j = journal::open(remaining, {input}, c.output);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(j->writtenBefore(), c.before);
    EXPECT_EQ(j->written(c.before - 1), true);
    EXPECT_EQ(j->written(c.before), false);
  }
  std::ofstream(record, std::ios::binary) << "orvale-bulk journal 1\ninput 1 2 " + input + "\n";
  auto other = journal::open(remaining, {input}, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("与这次的输入不符"), std::string::npos);
  // A journal whose run finished: the --remaining file it names is the one in place.
  const std::string left = dir.write("left.txt", "");
  std::ofstream(record, std::ios::binary)
      << "orvale-bulk journal 1\ninput 1 2 other\nfinished " +
             std::to_string(std::filesystem::file_size(left)) + " " +
             std::to_string(std::filesystem::last_write_time(left).time_since_epoch().count()) +
             "\n";
  auto stale = journal::open(left, {input}, std::nullopt);
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(stale->writtenBefore(), 0u);
}

// The summary's keys, its order (count, then key), the rest row, and a table whose columns line
// up however wide the characters of its keys are.
TEST(BulkSummary, RanksKeysAndAlignsWideCharacters) {
  resultSummary s;
  const auto result = [](std::string country, std::string province, std::string city,
                         std::string isp, std::int64_t asn) {
    Result r;
    r.Found = true;
    r.Country = std::move(country);
    r.Province = std::move(province);
    r.City = std::move(city);
    r.ISP = std::move(isp);
    r.Detail.ASN = asn;
    return r;
  };
  for (int i = 0; i < 3; ++i) s.add(result("中国", "广东", "深圳", "电信", 4134));
  s.add(result("中国", "北京", "北京", "联通", 4837));
  s.add(result("US", "", "", "", 0));
  s.add(result("美国", "", "", "Google", 15169));
  EXPECT_EQ(s.total(), 6u);
  EXPECT_EQ(s.rows(2, ','),
            "dimension,key,count,share\n"
            "country,中国,4,0.6667\ncountry,US,1,0.1667\ncountry,（其他）,1,0.1667\n"
            "region,广东 深圳,3,0.5000\nregion,（未知）,2,0.3333\nregion,（其他）,1,0.1667\n"
            "isp,电信,3,0.5000\nisp,Google,1,0.1667\nisp,（其他）,2,0.3333\n"
            "asn,AS4134,3,0.5000\nasn,AS15169,1,0.1667\nasn,（其他）,2,0.3333\n");
  const std::string table = s.table(1);
  EXPECT_TRUE(
      table.starts_with("国家/地区  数量    占比\n"
                        "中国          4   66.7%\n"
                        "（其他）      2   33.3%\n"))
      << table;
}

TEST(BulkProgress, ShowsCountRateTimeLeftAndAWaitThatIsNotCountedAsWork) {
  const auto start = clock::now();
  const progressLine line([](std::string_view) -> Status { return {}; }, true, 1'000'000, start);
  const auto now = start + std::chrono::seconds(10);
  EXPECT_EQ(line.text(40'000, {}, now), "已完成 40,000/1,000,000 · 4,000 个/秒 · 预计还需 4分00秒");
  EXPECT_EQ(line.text(40'000, {now + std::chrono::milliseconds(57'200)}, now),
            "已完成 40,000/1,000,000 · 4,000 个/秒 · 预计还需 4分00秒 · 服务限速，等待 58秒");
  // Five of the ten seconds were spent waiting for a service that was away: the rate is that of
  // the other five, and stays so while the wait goes on.
  EXPECT_EQ(line.text(40'000, {now + std::chrono::seconds(3), std::chrono::seconds(5), true}, now),
            "已完成 40,000/1,000,000 · 8,000 个/秒 · 预计还需 2分00秒 · 服务暂时不可用，3秒后重试");
  const progressLine unknown([](std::string_view) -> Status { return {}; }, true, std::nullopt,
                             start);
  EXPECT_EQ(unknown.text(0, {}, start), "已完成 0");
  EXPECT_EQ(spanText(std::chrono::seconds(3725)), "1小时02分");
  EXPECT_EQ(pauseText(std::chrono::milliseconds(250)), "250毫秒");
  EXPECT_EQ(pauseText(std::chrono::milliseconds(1200)), "2秒");
}

// A batch that fails for good stops the pool on the worker's thread, while the run's thread may
// still be handing it batches: those must still end, or the run waits for them for ever.
TEST(BulkPool, ABatchGivenAfterAFailureEndsUnsent) {
  // Port 1 on loopback: nothing listens there, so the first batch fails at once.
  options settings{"http://127.0.0.1:1", "key"};
  workerPool pool(
      1, settings, [](std::string_view) { return std::string(); }, "test",
      retryPolicy{.retryFor = std::chrono::milliseconds(0)});
  pool.submit(batchJob{1, {"8.8.8.8"}});
  const auto first = pool.next(clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->how, batchDone::outcome::failed);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker has ended by now
  pool.submit(batchJob{2, {"1.1.1.1"}});
  const auto second = pool.next(clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(second) << "the batch was never ended";
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(second->how, batchDone::outcome::stopped);
  EXPECT_TRUE(second->results.empty());
}

}  // namespace
}  // namespace orvale::cli::bulk
