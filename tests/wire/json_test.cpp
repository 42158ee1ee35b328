#include "wire/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvale::cli {
namespace {

// A record that uses every kind of field the tables support.
struct item {
  std::string Name;
  std::int64_t Count = 0;
};

struct sample {
  std::string Key;
  bool Flag = false;
  std::int64_t Count = 0;
  std::string ResetAt;
  std::string Note;
  item Inner;
  std::vector<std::string> List;
  std::vector<item> Items;
};

std::span<const jsonField> itemFields() {
  static constexpr jsonField fields[] = {
      bindField<&item::Name>("name"),
      bindField<&item::Count>("count"),
  };
  return fields;
}

std::span<const jsonField> sampleFields() {
  static constexpr jsonField fields[] = {
      bindField<&sample::Key>("key"),         bindField<&sample::Flag>("flag"),
      bindField<&sample::Count>("count"),     bindField<&sample::ResetAt>("reset_at"),
      bindField<&sample::Note>("note", true), bindRecord<&sample::Inner>("inner", itemFields),
      bindField<&sample::List>("list"),       bindRecord<&sample::Items>("items", itemFields),
  };
  return fields;
}

std::string errorText(const Status& st) { return st ? "" : st.error().text(); }

// Every read in these tables also goes through the plain reference reader, which must agree on
// the error and on the record.
template <class T>
Status readBoth(std::string_view doc, std::span<const jsonField> table, T& record) {
  T plain = record;
  const Status want = readRecordReference(doc, table, &plain);
  const Status got = readRecord(doc, table, record);
  EXPECT_EQ(errorText(got), errorText(want)) << doc;
  EXPECT_EQ(writeRecord(record, table, {}), writeRecord(plain, table, {})) << doc;
  return got;
}

// The syntax check, and the plain reader's verdict on the same syntax.
Status validateBoth(std::string_view doc) {
  const Status got = validateJSON(doc);
  struct nothing {};
  nothing n;
  std::string plain = errorText(readRecordReference(doc, {}, &n));
  if (plain.starts_with("cannot read ")) plain.clear();  // valid, but no object
  EXPECT_EQ(errorText(got), plain) << doc;
  return got;
}

TEST(ValidateJSON, RefusesAnythingButOneValueWithItsFirstFault) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"empty input", "", "unexpected end of JSON input"},
      {"only white space", " \t\r\n", "unexpected end of JSON input"},
      {"scalar values", " [1, -0, 2.5e-3, true, false, null, \"x\", {}] ", ""},
      {"nested empties", "{\"a\":{},\"b\":[],\"c\":[[{}]]}", ""},
      {"unclosed object", "{\"a\":1", "unexpected end of JSON input"},
      {"unclosed string", "\"abc", "unexpected end of JSON input"},
      {"cut literal", "tru", "unexpected end of JSON input"},
      {"bad first character", "x",
       "invalid character 'x' looking for beginning of value at offset 0"},
      {"trailing data", "{} x", "invalid character 'x' after top-level value at offset 3"},
      {"two values", "{}{}", "invalid character '{' after top-level value at offset 2"},
      {"trailing comma in object", "{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"trailing comma in array", "[1,]",
       "invalid character ']' looking for beginning of value at offset 3"},
      {"missing colon", "{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"missing comma", "{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair at offset 7"},
      {"array missing comma", "[1 2]", "invalid character '2' after array element at offset 3"},
      {"leading zero", "01", "invalid character '1' after top-level value at offset 1"},
      {"bare minus", "-x", "invalid character 'x' in numeric literal at offset 1"},
      {"empty fraction", "1.}", "invalid character '}' in numeric literal at offset 2"},
      {"empty exponent", "1e+", "unexpected end of JSON input"},
      {"bad literal", "nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"control byte in string", "\"a\nb\"",
       "invalid character '\\n' in string literal at offset 2"},
      {"unknown escape", "\"\\q\"", "invalid character 'q' in string escape code at offset 2"},
      {"short unicode escape", "\"\\u12g4\"",
       "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"form feed is no JSON white space", "\f{}",
       "invalid character '\\f' looking for beginning of value at offset 0"},
      {"invalid byte outside strings", "\xff",
       "invalid character '\\xff' looking for beginning of value at offset 0"},
      {"invalid bytes inside strings are fine", "\"\xff\xfe\"", ""},
      {"single quote", "'", "invalid character '\\'' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(validateBoth(c.doc)), c.want);
  }
}

TEST(ValidateJSON, DeepNestingDoesNotExhaustTheStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(validateJSON(deep));
  // The binder steps over deep values of skipped members and mismatched fields without recursion.
  sample s;
  EXPECT_TRUE(readRecord("{\"skipped\":" + deep + "}", sampleFields(), s));
  EXPECT_EQ(errorText(readRecord("{\"items\":[" + deep + "]}", sampleFields(), s)),
            "cannot read array into field items[0] of type object");
}

TEST(ReadRecord, SyntaxErrorInSkippedMemberFailsBeforeAnythingIsStored) {
  sample s;
  const Status st = readBoth(R"({"key":"x","unknown":[1,2,}, "count":3})", sampleFields(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(s.Key, "");
  EXPECT_EQ(s.Count, 0);
}

TEST(ReadRecord, BindsEveryKindAndSkipsUnknownMembers) {
  sample s;
  const Status st = readBoth(
      R"({"key":"k","flag":true,"count":-42,"reset_at":"r","extra":{"deep":[{"x":null}]},
          "inner":{"name":"n","count":7,"zzz":1},"list":["a","b"],
          "items":[{"name":"i1"},{"count":2}]})",
      sampleFields(), s);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(s.Key, "k");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Count, -42);
  EXPECT_EQ(s.ResetAt, "r");
  EXPECT_EQ(s.Inner.Name, "n");
  EXPECT_EQ(s.Inner.Count, 7);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Name, "i1");
  EXPECT_EQ(s.Items[1].Count, 2);
}

TEST(ReadRecord, KindMismatchReadsOnAndReportsTheFirst) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"quoted bool", R"({"flag":"true"})", "cannot read string into field flag of type bool"},
      {"number for string", R"({"key":1})", "cannot read number into field key of type string"},
      {"object for string", R"({"key":{}})", "cannot read object into field key of type string"},
      {"bool for integer", R"({"count":true})", "cannot read bool into field count of type int64"},
      {"quoted integer", R"({"count":"5"})", "cannot read string into field count of type int64"},
      {"fraction", R"({"count":1.0})", "cannot read number 1.0 into field count of type int64"},
      {"exponent", R"({"count":1e3})", "cannot read number 1e3 into field count of type int64"},
      {"half", R"({"count":0.5})", "cannot read number 0.5 into field count of type int64"},
      {"above int64", R"({"count":9223372036854775808})",
       "cannot read number 9223372036854775808 into field count of type int64"},
      {"below int64", R"({"count":-9223372036854775809})",
       "cannot read number -9223372036854775809 into field count of type int64"},
      {"array for record", R"({"inner":[]})", "cannot read array into field inner of type object"},
      {"object for list", R"({"items":{}})",
       "cannot read object into field items of type array of object"},
      {"number in string list", R"({"list":["a",1]})",
       "cannot read number into field list[1] of type string"},
      {"nested path", R"({"items":[{},{"count":"1"}]})",
       "cannot read string into field items[1].count of type int64"},
      {"whole document of wrong kind", "[]", "cannot read array into value of type object"},
      {"first in document order wins", R"({"count":"x","flag":1,"key":"later"})",
       "cannot read string into field count of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    EXPECT_EQ(errorText(readBoth(c.doc, sampleFields(), s)), c.want);
  }

  sample s;
  ASSERT_FALSE(
      readBoth(R"({"flag":1,"count":"2","key":"kept","inner":{"count":3}})", sampleFields(), s));
  EXPECT_EQ(s.Key, "kept") << "members after a mismatch are still read";
  EXPECT_EQ(s.Inner.Count, 3);
}

TEST(ReadRecord, IntegersAtTheEdgesOfInt64) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"minus zero", "-0", 0},
      {"negative", "-3", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    s.Count = 99;
    ASSERT_TRUE(readBoth("{\"count\":" + c.text + "}", sampleFields(), s));
    EXPECT_EQ(s.Count, c.want);
  }
}

TEST(ReadRecord, RepeatedKeysReadInOrderIntoTheSameField) {
  sample s;
  ASSERT_TRUE(readBoth(R"({"key":"a","KEY":"b","key":null,
      "inner":{"name":"x","count":1},"inner":{"count":2},"inner":null,
      "list":["1","2","3"],"list":["z",null],
      "items":[{"name":"a","count":1},{"name":"b"}],"items":[{"count":5}],
      "flag":true,"flag":null})",
                       sampleFields(), s));
  EXPECT_EQ(s.Key, "b") << "later null changes nothing; a folded name is the same key";
  EXPECT_EQ(s.Inner.Name, "x") << "a later object merges over the earlier";
  EXPECT_EQ(s.Inner.Count, 2);
  EXPECT_EQ(s.List, (std::vector<std::string>{"z", "2"}))
      << "a later array sets the length; a null element keeps what was there";
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Name, "a");
  EXPECT_EQ(s.Items[0].Count, 5);
  EXPECT_TRUE(s.Flag);

  sample grown;
  ASSERT_TRUE(readBoth(R"({"items":[{"name":"a"}],"items":[{"count":1},{"count":2}]})",
                       sampleFields(), grown));
  ASSERT_EQ(grown.Items.size(), 2u);
  EXPECT_EQ(grown.Items[0].Name, "a");
  EXPECT_EQ(grown.Items[1].Name, "") << "new elements start fresh";
}

// Long lists of records are given their room up front; reading them must still reuse and merge
// elements exactly as growing one by one does, also with long lists nested in skipped members.
TEST(ReadRecord, LongRecordListsReadLikeShortOnes) {
  const auto items = [](std::size_t n, const std::string& member) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += "{\"" + member +
             "\":" + (member == "name" ? "\"" + std::to_string(i) + "\"" : std::to_string(i)) + "}";
    }
    return out + "]";
  };
  const std::string skipped = R"("extra":[[1,2,3,4,5,6,7,8,9],)" + items(9, "x") + "]";
  sample s;
  ASSERT_TRUE(readBoth("{" + skipped + ",\"items\":" + items(12, "name") + ",\"items\":" +
                           items(3, "count") + "," + skipped + ",\"items\":" + items(20, "count") +
                           ",\"list\":[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]}",
                       sampleFields(), s));
  ASSERT_EQ(s.Items.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Items[i].Name, i < 3 ? std::to_string(i) : "") << "only the first three were kept";
    EXPECT_EQ(s.Items[i].Count, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(s.List.size(), 9u);
}

TEST(ReadRecord, NullsLeaveFieldsAsTheyAre) {
  sample s;
  ASSERT_TRUE(
      readBoth(R"({"key":null,"flag":null,"count":null,"inner":null,"list":null,"items":null})",
               sampleFields(), s));
  EXPECT_EQ(s.Key, "");
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(s.Count, 0);
  EXPECT_TRUE(s.List.empty());
  EXPECT_TRUE(s.Items.empty());

  // Unlike the other kinds, a list given null ends up empty even after an earlier array.
  sample again;
  ASSERT_TRUE(
      readBoth(R"({"list":["a"],"list":null,"items":[{}],"items":null})", sampleFields(), again));
  EXPECT_TRUE(again.List.empty());
  EXPECT_TRUE(again.Items.empty());

  sample whole;
  EXPECT_TRUE(readBoth("  null ", sampleFields(), whole));
  EXPECT_EQ(whole.Key, "");
  EXPECT_TRUE(readBoth("null", sampleFields(), whole));
}

TEST(ReadRecord, MemberNamesMatchExactlyThenByCaseFolding) {
  struct Case {
    const char* name;
    std::string member;
    bool matches;
  };
  const Case cases[] = {
      {"exact", "reset_at", true},
      {"upper case", "RESET_AT", true},
      {"mixed case", "Reset_At", true},
      {"escaped name", "reset\\u005fat", true},
      {"no underscore", "resetat", false},
      {"camel case", "ResetAt", false},
      {"hyphen", "reset-at", false},
      {"long s folds to s", "re\u017fet_at", true},
      {"kelvin sign is no t", "rese\u212a_at", false},
      {"trailing blank", "reset_at ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    ASSERT_TRUE(readBoth("{\"" + c.member + "\":\"v\"}", sampleFields(), s));
    EXPECT_EQ(s.ResetAt, c.matches ? "v" : "");
  }

  sample s;
  ASSERT_TRUE(readBoth("{\"\u212aey\":\"kelvin\"}", sampleFields(), s));
  EXPECT_EQ(s.Key, "kelvin") << "U+212A KELVIN SIGN folds to k";
}

TEST(UnicodeEqualFold, SimpleCaseFoldingBeyondASCII) {
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"ascii", "Request_ID", "request_id", true},
      {"latin-1", "\u00c9T\u00c9", "\u00e9t\u00e9", true},
      {"latin extended-a", "\u0141\u00f3d\u017a", "\u0142\u00f3d\u0179", true},
      {"greek final sigma", "\u03a3\u03bf\u03c2", "\u03c3\u03bf\u03c3", true},
      {"cyrillic", "\u041c\u0418\u0420", "\u043c\u0438\u0440", true},
      {"cyrillic io", "\u0401", "\u0451", true},
      {"capital sharp s", "\u1e9e", "\u00df", true},
      {"sharp s is not ss", "\u00df", "ss", false},
      {"dotted capital I is not i", "\u0130p", "ip", false},
      {"dotless i is not i", "\u0131sp", "isp", false},
      {"dotless i is not I", "\u0131", "I", false},
      {"micro sign and mu", "\u00b5", "\u039c", true},
      {"ohm and omega", "\u2126", "\u03c9", true},
      {"latin extended-b", "\u0181", "\u0253", true},
      {"cherokee small folds to capital", "\uab70", "\u13a0", true},
      {"georgian mtavruli", "\u1c90", "\u10d0", true},
      {"adlam", "\U0001e900", "\U0001e922", true},
      {"different letters", "a", "b", false},
      {"prefix only", "ab", "abc", false},
      {"invalid bytes compare as themselves", "\xff", "\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicodeEqualFold(c.a, c.b), c.want);
    EXPECT_EQ(unicodeEqualFold(c.b, c.a), c.want);
  }
}

TEST(ReadRecord, StringsDecodeEscapesAndReplaceBadText) {
  struct Case {
    const char* name;
    std::string literal;  // between the quotes of "key"
    std::string want;
  };
  const Case cases[] = {
      {"escapes", R"(\"\\\/\b\f\n\r\t\u00e9\u4e2d)", "\"\\/\b\f\n\r\t\u00e9\u4e2d"},
      {"raw utf-8 kept", "\u793a\u4f8b \U0001F600", "\u793a\u4f8b \U0001F600"},
      {"surrogate pair", R"(\ud83d\ude00)", "\U0001F600"},
      {"lone high", R"(a\ud800b)", "a\uFFFDb"},
      {"lone low", R"(\udc00)", "\uFFFD"},
      {"reversed pair", R"(\ude00\ud83d)", "\uFFFD\uFFFD"},
      {"high then other escape", R"(\ud83d\u0041)", "\uFFFDA"},
      {"high at end", R"(x\ud83d)", "x\uFFFD"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"each invalid byte", "\xe4\xb8", "\uFFFD\uFFFD"},
      {"overlong encoding", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    ASSERT_TRUE(readBoth("{\"key\":\"" + c.literal + "\"}", sampleFields(), s));
    EXPECT_EQ(s.Key, c.want);
  }
}

// Strings are scanned many bytes at a time; whatever ends the plain run must be found at any
// distance from the opening quote, including right at the end of the input.
TEST(ReadRecord, StringsEndWhereverTheirSpecialByteFalls) {
  const std::string bad = "\xff";
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string run(n, 'a');
    EXPECT_EQ(errorText(validateBoth("\"" + run)), "unexpected end of JSON input");
    EXPECT_EQ(errorText(validateBoth("\"" + run + "\\")), "unexpected end of JSON input");
    EXPECT_EQ(errorText(validateBoth("\"" + run + "\t\"")),
              "invalid character '\\t' in string literal at offset " + std::to_string(n + 1));
    EXPECT_EQ(errorText(validateBoth("\"" + run + "\\x\"")),
              "invalid character 'x' in string escape code at offset " + std::to_string(n + 2));
    struct Case {
      std::string literal, want;
    };
    const Case cases[] = {
        {run, run},
        {run + "\\n" + run, run + "\n" + run},
        {run + "\u00e9" + run, run + "\u00e9" + run},
        {run + "\u4e2d" + run, run + "\u4e2d" + run},
        {run + bad + run, run + "\uFFFD" + run},
        {run + "\xe4\xb8\xad" + run, run + "\u4e2d" + run},
        {run + "\xe4\xb8" + run, run + "\uFFFD\uFFFD" + run},
        {run + "\xe0\x80\x80" + run, run + "\uFFFD\uFFFD\uFFFD" + run},
        {run + "\xe4\xb8\xad\xed\x9f\xbf\xe0\xa0\x80" + run, run + "\u4e2d\uD7FF\u0800" + run},
        {run + "\xe4\xb8\xad\xed\xa0\x80" + run, run + "\u4e2d\uFFFD\uFFFD\uFFFD" + run},
        {run + "\xe4\xb8\xad\xe4\xb8" + run, run + "\u4e2d\uFFFD\uFFFD" + run},
        {run + "\xef\xbf\xbf\xf0\x9f\x98\x80", run + "\uFFFF\U0001F600"},
    };
    for (const auto& c : cases) {
      sample s;
      ASSERT_TRUE(readBoth("{\"key\":\"" + c.literal + "\"}", sampleFields(), s));
      EXPECT_EQ(s.Key, c.want);
    }
  }
}

// Text in one script is checked many characters at a time; a flaw at any place in it, or a
// character of another length, gives the same result as when read character by character.
TEST(ReadRecord, TextInOneScriptWithAFlawAnywhere) {
  const std::string han = "\u4e2d";
  struct Flaw {
    std::string literal, want;
  };
  const Flaw flaws[] = {
      {"", ""},
      {"a", "a"},
      {"\\n", "\n"},
      {"\u00e9", "\u00e9"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xed\x9f\xbf", "\uD7FF"},
      {"\xe0\xa0\x80", "\u0800"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},
      {"\xb8", "\uFFFD"},
  };
  for (std::size_t before = 0; before <= 12; ++before) {
    for (const auto& flaw : flaws) {
      std::string lead;
      for (std::size_t i = 0; i < before; ++i) lead += han;
      const std::string rest = han + han + han + han + han + han;
      SCOPED_TRACE(std::to_string(before) + " " + flaw.literal);
      sample s;
      ASSERT_TRUE(readBoth("{\"key\":\"" + lead + flaw.literal + rest + "\"}", sampleFields(), s));
      EXPECT_EQ(s.Key, lead + flaw.want + rest);
      ASSERT_TRUE(readBoth("{\"key\":\"" + lead + flaw.literal + "\"}", sampleFields(), s));
      EXPECT_EQ(s.Key, lead + flaw.want);
    }
  }
}

// Member names are matched in the document where they need no decoding; escaped, non-ASCII and
// invalid names take the decoding path with the same results.
TEST(ReadRecord, MemberNamesMatchWhateverTheirSpelling) {
  struct Case {
    const char* name;
    std::string doc;
    std::string sample::*field;
    std::string want;  // "" when the field must stay unset
  };
  const Case cases[] = {
      {"plain", R"({"key":"v"})", &sample::Key, "v"},
      {"escaped letter", R"({"k\u0065y":"v"})", &sample::Key, "v"},
      {"escaped and folded", R"({"K\u0045Y":"v"})", &sample::Key, "v"},
      {"kelvin sign folds to k", "{\"\u212aey\":\"v\"}", &sample::Key, "v"},
      {"invalid byte never matches", "{\"k\xffy\":\"v\"}", &sample::Key, ""},
      {"longer name", R"({"keyx":"v"})", &sample::Key, ""},
      {"prefix only", R"({"ke":"v"})", &sample::Key, ""},
      {"last letter differs", R"({"kez":"v"})", &sample::Key, ""},
      {"eight letters", R"({"reset_at":"v"})", &sample::ResetAt, "v"},
      {"eight letters, first differs", R"({"xeset_at":"v"})", &sample::ResetAt, ""},
      {"eight letters, last differs", R"({"reset_ax":"v"})", &sample::ResetAt, ""},
      {"eight letters, middle differs", R"({"rese__at":"v"})", &sample::ResetAt, ""},
      {"four letters, last differs", R"({"notx":"v"})", &sample::Note, ""},
      {"four letters", R"({"note":"v"})", &sample::Note, "v"},
      {"skipping ahead", R"({"key":"k","count":1,"note":"v","flag":true})", &sample::Note, "v"},
      {"going back", R"({"count":1,"note":"v","key":"k"})", &sample::Key, "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    ASSERT_TRUE(readBoth(c.doc, sampleFields(), s));
    EXPECT_EQ(s.*c.field, c.want);
  }
}

// Literals are compared several letters at a time; a near miss still names its first wrong letter.
TEST(ValidateJSON, LiteralsFailAtTheirFirstWrongLetter) {
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      {"[true,false,null]", ""},
      {"fals", "unexpected end of JSON input"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e') at offset 5"},
      {"[falsE]", "invalid character 'E' in literal false (expecting 'e') at offset 5"},
      {"[fAlse]", "invalid character 'A' in literal false (expecting 'a') at offset 2"},
      {"[trUe]", "invalid character 'U' in literal true (expecting 'u') at offset 3"},
      {"[nulL]", "invalid character 'L' in literal null (expecting 'l') at offset 4"},
      {"[truee]", "invalid character 'e' after array element at offset 5"},
      {"nu", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(errorText(validateBoth(c.doc)), c.want);
  }
}

// Keys that are not plain ASCII cannot be compared with the document's bytes as they stand.
TEST(ReadRecord, KeysBeyondPlainASCIIMatchDecodedNames) {
  struct odd {
    std::string Naive, Quoted, Slash;
  };
  static constexpr jsonField fields[] = {
      bindField<&odd::Naive>("na\u00efve"),
      bindField<&odd::Quoted>("q\"uote"),
      bindField<&odd::Slash>("back\\slash"),
  };
  odd o;
  ASSERT_TRUE(readBoth(R"({"na\u00efve":"1","q\"uote":"2","back\\slash":"3"})", fields, o));
  EXPECT_EQ(o.Naive, "1");
  EXPECT_EQ(o.Quoted, "2");
  EXPECT_EQ(o.Slash, "3");
  ASSERT_TRUE(readBoth("{\"NA\u00cfVE\":\"4\",\"q\\\"uote\":\"5\"}", fields, o));
  EXPECT_EQ(o.Naive, "4");
  EXPECT_EQ(o.Quoted, "5");
  ASSERT_TRUE(readBoth(R"({"q\\":"6","back\\\\slash":"7"})", fields, o));
  EXPECT_EQ(o.Quoted, "5") << "a name that only starts like the key is another name";
  EXPECT_EQ(o.Slash, "3");
}

TEST(ReadRecord, SyntaxErrorAfterAMismatchWins) {
  sample s;
  EXPECT_EQ(
      errorText(readBoth(R"({"count":"x","items":[{"count":"y"}],"key":tru})", sampleFields(), s)),
      "invalid character '}' in literal true (expecting 'e') at offset 46");
}

TEST(AppendJSONString, EscapesByTheWritingRules) {
  struct Case {
    const char* name;
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", false, R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", false, R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f", 3), false, R"("\u0000\u0001\u001f")"},
      {"delete and solidus as is", "\x7f/", false, "\"\x7f/\""},
      {"html off", "<a&b>", false, R"("<a&b>")"},
      {"html on", "<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "\u2028x\u2029", false, R"("\u2028x\u2029")"},
      {"non-ascii as itself", "\u793a\u4f8b\U0001F600", false, "\"\u793a\u4f8b\U0001F600\""},
      {"invalid bytes become U+FFFD", "a\xff\xfe", false, "\"a\uFFFD\uFFFD\""},
      {"cut sequence", "\xe4\xb8", false, "\"\uFFFD\uFFFD\""},
      {"empty", "", false, R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

// Plain text is stepped over eight bytes at a time: a byte that needs an escape is found at every
// place of such a run, with either setting for "<", ">" and "&".
TEST(AppendJSONString, FindsASpecialByteAtAnyPlaceOfALongRun) {
  const std::string specials[] = {"\x01", "\x1f", "\"",     "\\",     "<",   ">",
                                  "&",    "\x7f", "\u00e9", "\u2028", "\xff"};
  for (const bool html : {false, true}) {
    for (const auto& special : specials) {
      std::string alone;
      appendJSONString(alone, special, html);
      const std::string escaped = alone.substr(1, alone.size() - 2);
      for (std::size_t at = 0; at <= 19; ++at) {
        SCOPED_TRACE(testing::Message() << "html " << html << ", " << alone << " at " << at);
        const std::string before(at, 'a'), after(19 - at, 'z');
        std::string out;
        appendJSONString(out, before + special + after, html);
        EXPECT_EQ(out, '"' + before + escaped + after + '"');
      }
    }
  }
}

TEST(WriteRecord, CompactAndIndentedForms) {
  sample s;
  s.Key = "k";
  s.Count = INT64_MIN;
  s.Inner.Name = "n";
  s.List = {"a", "b"};
  s.Items = {item{"x", 1}};
  EXPECT_EQ(writeRecord(s, sampleFields(), {}),
            R"({"key":"k","flag":false,"count":-9223372036854775808,"reset_at":"",)"
            R"("inner":{"name":"n","count":0},"list":["a","b"],"items":[{"name":"x","count":1}]})");
  EXPECT_EQ(writeRecord(s, sampleFields(), {.indent = true}),
            "{\n"
            "  \"key\": \"k\",\n"
            "  \"flag\": false,\n"
            "  \"count\": -9223372036854775808,\n"
            "  \"reset_at\": \"\",\n"
            "  \"inner\": {\n"
            "    \"name\": \"n\",\n"
            "    \"count\": 0\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"count\": 1\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(WriteRecord, EmptyListsAndOmittedStrings) {
  sample s;
  s.Note = " ";
  const std::string indented = writeRecord(s, sampleFields(), {.indent = true});
  EXPECT_NE(indented.find("\"note\": \" \""), std::string::npos) << "blanks are not empty";
  EXPECT_NE(indented.find("\"list\": [],\n"), std::string::npos);
  EXPECT_NE(indented.find("\"items\": []\n}\n"), std::string::npos);
  s.Note.clear();
  EXPECT_EQ(writeRecord(s, sampleFields(), {}).find("note"), std::string::npos);

  struct nothing {};
  EXPECT_EQ(writeRecord(nothing{}, {}, {.indent = true}), "{}\n");
}

// How another module binds its own record: the configuration file's three strings.
struct configLike {
  std::string URL;
  std::string APIKey;
  std::string Timeout;
};

std::span<const jsonField> configLikeFields() {
  static constexpr jsonField fields[] = {
      bindField<&configLike::URL>("url"),
      bindField<&configLike::APIKey>("api_key"),
      bindField<&configLike::Timeout>("timeout"),
  };
  return fields;
}

TEST(ReadRecord, AConfigurationRecordNeedsOnlyItsTable) {
  configLike cfg;
  ASSERT_TRUE(readBoth(R"({"URL":"http://h","Api_Key":"k","timeout":"5s","x":1})",
                       configLikeFields(), cfg));
  EXPECT_EQ(cfg.URL, "http://h");
  EXPECT_EQ(cfg.APIKey, "k");
  EXPECT_EQ(cfg.Timeout, "5s");
  EXPECT_EQ(errorText(readBoth(R"({"timeout":5})", configLikeFields(), cfg)),
            "cannot read number into field timeout of type string");
  EXPECT_EQ(writeRecord(cfg, configLikeFields(), {}),
            R"({"url":"http://h","api_key":"k","timeout":"5s"})");
}

}  // namespace
}  // namespace orvale::cli

namespace orvale::cli {
namespace {

// The binder trusts the syntax check, so any gap between the two shows up as a read past the
// input. Mutated documents in exact-size buffers let the sanitizer build catch that. Each one is
// also read by the plain reference reader: same record, same error.
TEST(ReadRecord, MutatedDocumentsReadAsThePlainReaderReadsThem) {
  const std::string seed =
      R"({"key":"a\"b\\u00e9\ud83d\ude00","flag":true,"count":-12,"inner":{"name":"n"},)"
      R"("list":["x",null],"items":[{"count":1e0},{}],"skip":[{"a":[1,2.5e+3,"\\"]}]})";
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\-0123456789.eE+ tfnrulasx\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seed;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !doc.empty(); --edits) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc.erase(at, 1 + rng() % 4);
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          doc.resize(at);
          break;
      }
    }
    const auto buffer = std::make_unique<char[]>(doc.size());
    std::copy(doc.begin(), doc.end(), buffer.get());
    const std::string_view view(buffer.get(), doc.size());
    sample s;
    const Status st = readRecord(view, sampleFields(), s);
    if (validateJSON(view) && !st) {
      EXPECT_EQ(st.error().text().rfind("cannot read ", 0), 0u) << doc;
    }
    sample plain;
    const Status want = readRecordReference(view, sampleFields(), &plain);
    ASSERT_EQ(errorText(st), errorText(want)) << doc;
    ASSERT_EQ(writeRecord(s, sampleFields(), {}), writeRecord(plain, sampleFields(), {})) << doc;
  }
}

}  // namespace
}  // namespace orvale::cli
