// The Windows side of platform.*: the wide command line, files and their error texts, the
// environment, the configuration folder, path rules and the standard streams. Built only for
// Windows; runs under Wine in CI.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/platform.h"

namespace orvale::cli {
namespace {

// A fresh folder under the temp folder, removed at the end.
class scratch {
 public:
  scratch() {
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns true only when it made the folder, so a leftover from an earlier
    // run is skipped and the next number tried. If no attempt succeeds, path_ stays empty and
    // utf8() returns an empty string, which tests should check before building paths on it.
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      auto candidate =
          base / ("orvale-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~scratch() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // which would end the process from a destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  // The folder as UTF-8, the way the program's paths are held.
  std::string utf8() const { return narrow(path_.wstring()); }

 private:
  std::filesystem::path path_;
};

TEST(CommandLineArgs, SplitsByTheSystemRulesIntoUTF8) {
  struct Case {
    const char* name;
    std::wstring line;
    std::vector<std::string> want;
  };
  // The program name is dropped from the result. In the last row the two backslashes before a
  // quote become one and the quote opens a quoted part, giving a\b c, while a single backslash
  // makes the quote literal, giving "d.
  const Case cases[] = {
      {"program only", L"orvale.exe", {}},
      {"empty line", L"", {}},
      {"plain", L"orvale.exe --json 192.0.2.1", {"--json", "192.0.2.1"}},
      {"quoted program path and blanks",
       L"\"C:\\Program Files\\orvale.exe\" -c \"C:\\my files\\c.json\" 192.0.2.1",
       {"-c", "C:\\my files\\c.json", "192.0.2.1"}},
      // Characters outside any ANSI code page survive: Chinese, and one beyond the BMP.
      {"not ASCII",
       L"orvale.exe --key=\u79d8\u94a5 \"\u914d\u7f6e \U0001F600.json\"",
       {"--key=\xe7\xa7\x98\xe9\x92\xa5", "\xe9\x85\x8d\xe7\xbd\xae \xf0\x9f\x98\x80.json"}},
      {"backslashes before quotes", L"x.exe a\\\\\"b c\" \\\"d", {"a\\b c", "\"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandLineArgs(c.line), c.want);
  }
}

TEST(WindowsReadFile, TellsNotFoundFromOtherFailuresWithTheSystemText) {
  scratch dir;
  const std::string base = dir.utf8();
  ASSERT_FALSE(base.empty());
  const std::string file = base + "\\\xe9\x85\x8d\xe7\xbd\xae.json";  // 配置.json
  // Going through widen keeps the file name independent of how the library interprets narrow
  // strings.
  std::ofstream(std::filesystem::path(widen(file)), std::ios::binary) << "{\"url\": \"x\"}";
  auto got = readFile(file, 1024);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "{\"url\": \"x\"}");

  struct Case {
    const char* name;
    std::string path;
    bool notFound;
  };
  std::filesystem::create_directory(std::filesystem::path(widen(base + "\\folder")));
  // The numbers are the system error codes; both must map to the same "not found" condition. A
  // folder already fails at opening here, so its message starts with "open", where the POSIX test
  // expects "read".
  const Case cases[] = {
      {"missing file (2)", base + "\\nope.json", true},
      {"missing folder on the way (3)", base + "\\nope\\config.json", true},
      {"a folder at the path", base + "\\folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readFile(c.path, 1024);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    const std::string prefix = "open " + c.path + ": ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // The system text depends on the installed language, so only its presence is checked.
    // FormatMessage usually ends its texts with a line break, which must not reach the message.
    EXPECT_GT(text.size(), prefix.size());  // the system's own text
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_EQ(r.error().is(std::errc::no_such_file_or_directory), c.notFound);
  }

  // The file holds 12 bytes, so a limit of 4 fails while reading; the 5 below is the length of
  // "read ".
  auto big = readFile(file, 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text().substr(0, 5 + file.size()), "read " + file);
}

TEST(WindowsEnvironment, NamesMatchWithoutCaseAndValuesAreUTF8) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"Orvale_Test_Value", L"\u503c \U0001F600"));
  EXPECT_EQ(processGetenv("ORVALE_TEST_VALUE"), "\xe5\x80\xbc \xf0\x9f\x98\x80");
  EXPECT_EQ(processGetenv("orvale_test_value"), "\xe5\x80\xbc \xf0\x9f\x98\x80");
  // A null value deletes the variable, and an unset variable then reads as an empty string.
  SetEnvironmentVariableW(L"Orvale_Test_Value", nullptr);
  EXPECT_EQ(processGetenv("ORVALE_TEST_VALUE"), "");
}

TEST(WindowsUserConfigDir, IsAppData) {
  const getenvFunc set = [](std::string_view name) {
    // This comparison is case-sensitive, unlike the real environment, so userConfigDir has to ask
    // for exactly "AppData".
    return name == "AppData" ? std::string("C:\\Users\\u\\AppData\\Roaming") : std::string();
  };
  auto got = userConfigDir(set);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "C:\\Users\\u\\AppData\\Roaming");

  const getenvFunc unset = [](std::string_view) { return std::string(); };
  auto none = userConfigDir(unset);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "%AppData% is not defined");
}

TEST(WindowsJoinPath, JoinsWithBackslashesAndCleans) {
  struct Case {
    std::string dir;
    std::string want;
  };
  // "C:" without a backslash means the current folder on that drive, so no separator may be added
  // after it: "C:\orvale" would be a different place. The double backslash that starts a network
  // path must survive the cleaning that collapses other repeats.
  const Case cases[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\orvale\\config.json"},
      {"C:\\Users\\u\\AppData\\Roaming\\", "C:\\Users\\u\\AppData\\Roaming\\orvale\\config.json"},
      {"C:/Users//u/./x/../AppData", "C:\\Users\\u\\AppData\\orvale\\config.json"},
      {"C:", "C:orvale\\config.json"},
      {"C:\\", "C:\\orvale\\config.json"},
      {"\\\\host\\share\\cfg", "\\\\host\\share\\cfg\\orvale\\config.json"},
      {"D:\\..\\x", "D:\\x\\orvale\\config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(joinPath(c.dir, "orvale", "config.json"), c.want);
  }
}

// Output that is not a console is the UTF-8 bytes exactly, invalid sequences included.
TEST(WindowsStandardStream, WritesBytesUnchangedToAPipe) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // The buffer is far larger than the text, so the write can finish before the same thread gets to
  // read.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
  // The final \r\n would show a text-mode translation, which would turn it into \r\r\n.
  const std::string text = "\xe6\xaf\x8f\xe6\x97\xa5\xe9\xa2\x9d\xe5\xba\xa6 \xff\xfe\r\n";
  const Status st = standardStream(1)(text);
  // Put back before the first ASSERT, because a failing one leaves the test at once and would
  // otherwise leave stdout pointing at the pipe.
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(writeEnd);
  ASSERT_TRUE(st) << st.error().text();
  std::string got(64, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(readEnd, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  CloseHandle(readEnd);
  got.resize(n);
  EXPECT_EQ(got, text);
}

TEST(WindowsStandardStream, ReportsAClosedPipeWithTheSystemText) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  // The read end must be closed before the write, since an open one would let the single byte go
  // into the pipe and succeed.
  CloseHandle(readEnd);
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, writeEnd);
  const Status st = standardStream(2)("x");
  SetStdHandle(STD_ERROR_HANDLE, saved);
  CloseHandle(writeEnd);
  ASSERT_FALSE(st);
  const std::string prefix = "write /dev/stderr: ";
  EXPECT_EQ(st.error().text().substr(0, prefix.size()), prefix);
  EXPECT_GT(st.error().text().size(), prefix.size());
}

}  // namespace
}  // namespace orvale::cli
