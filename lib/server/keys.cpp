#include "server/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/platform.h"
#include "base/text.h"

namespace orvale::server {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::size_t kMaxName = 64;

// Where a digest's probes start, and the tag that tells most other digests apart without
// reading them: both from its first 8 bytes, uniformly spread already.
std::uint64_t bucketOf(const keyDigest& d) {
  std::uint64_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}
std::uint32_t tagOf(const keyDigest& d) { return static_cast<std::uint32_t>(bucketOf(d) >> 32); }

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// The line's words up to a comment ("#" at the start of a word starts one), into `words`.
void wordsOf(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlankChar(line[i])) ++i;
    if (i == line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && !isBlankChar(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
}

// Whether the line's first word is "plan".
bool isPlanLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlankChar(line[i])) ++i;
  constexpr std::string_view word = "plan";
  return line.substr(i, word.size()) == word &&
         (i + word.size() == line.size() || isBlankChar(line[i + word.size()]));
}

std::optional<keyDigest> readDigest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  keyDigest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = cli::hexValue(hex[2 * i]), lo = cli::hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

std::optional<std::int64_t> readCount(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || text.front() == '-') {
    return std::nullopt;
  }
  return v;
}

// The fields of a line after its first word(s): NAME=VALUE each, every name among `allowed`,
// none twice; each field's value at its name's place in `allowed`. An error text, or the fields.
using lineFields = std::array<std::optional<std::string_view>, 3>;
std::expected<lineFields, std::string> fieldsOf(const std::vector<std::string_view>& words,
                                                std::size_t from,
                                                const std::array<std::string_view, 3>& allowed,
                                                std::string_view what) {
  lineFields fields;
  for (std::size_t i = from; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(what == "key" ? "密钥中不能有空白（其后应为 plan=、label= 或 added=）"
                                           : "应为 字段=值，收到 " + cli::quote(words[i]));
    }
    const auto name = words[i].substr(0, eq);
    const auto at = std::find(allowed.begin(), allowed.end(), name);
    if (name.empty() || at == allowed.end()) {
      return std::unexpected("未知字段 " + cli::quote(name));
    }
    auto& field = fields[static_cast<std::size_t>(at - allowed.begin())];
    if (field) return std::unexpected("字段 " + std::string(name) + "= 出现了两次");
    field = words[i].substr(eq + 1);
  }
  return fields;
}

struct lineError {
  std::size_t line;
  std::string why;
};

// The keys file's text, read in two passes: the plans first, so that a key may come before
// the plan it names.
class keysFileReader {
 public:
  keysFileReader(std::string_view text, limitSettings defaults)
      : text_(text), out_{keyring(defaults), {}} {}

  std::expected<keysFile, lineError> read() {
    if (text_.starts_with(kBOM)) {
      text_.remove_prefix(kBOM.size());
      out_.warnings.push_back("以 UTF-8 字节顺序标记（BOM）开头，已忽略");
    }
    out_.keys.reserve(static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) + 1);
    for (int pass = 0; pass < 2; ++pass) {
      std::size_t number = 0;
      std::string_view rest = text_;
      while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        const bool isPlan = isPlanLine(line);
        if (isPlan == (pass == 0)) {
          wordsOf(line, words_);
          std::string e;
          if (!words_.empty()) e = isPlan ? planLine(words_) : keyLine(words_, number);
          if (!e.empty()) return std::unexpected(lineError{number, std::move(e)});
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
      }
    }
    return std::move(out_);
  }

 private:
  std::string planLine(const std::vector<std::string_view>& words) {
    if (words.size() < 2) return "plan 后缺少计划名";
    const std::string_view name = words[1];
    if (!validKeyName(name))
      return "计划名 " + cli::quote(name) + " 无效（只可用字母、数字和 -_.@）";
    if (name == kDefaultPlan) {
      return "计划 default 由 --daily-limit 和 --rate-limit 决定，不能在密钥文件中定义";
    }
    if (out_.keys.planNamed(name)) return "计划 " + std::string(name) + " 定义了两次";
    constexpr std::array<std::string_view, 3> names = {"daily", "rate", ""};
    auto fields = fieldsOf(words, 2, names, "plan");
    if (!fields) return fields.error();
    limitSettings limits;
    std::int64_t* targets[] = {&limits.dailyLimit, &limits.rateLimit};
    for (std::size_t f = 0; f < 2; ++f) {
      const std::string field(names[f]);
      const auto& value = (*fields)[f];
      if (!value) return "计划 " + std::string(name) + " 缺少 " + field + "=";
      const auto n = readCount(*value);
      if (!n) return field + "= 应为非负整数，收到 " + cli::quote(*value);
      *targets[f] = *n;
    }
    out_.keys.addPlan({std::string(name), limits});
    return {};
  }

  std::string keyLine(const std::vector<std::string_view>& words, std::size_t number) {
    keyEntry e;
    e.line = number;
    const std::string_view key = words.front();
    for (std::string_view field : {"plan=", "label=", "added="}) {
      if (key.starts_with(field)) return "行首缺少密钥（收到的是字段 " + std::string(field) + "）";
    }
    if (cli::asciiEqualFold(key.substr(0, kDigestPrefix.size()), kDigestPrefix)) {
      const auto d = readDigest(key.substr(kDigestPrefix.size()));
      if (!d) return "sha256: 之后应为 64 位十六进制数字";
      e.digest = *d;
    } else {
      e.digest = digestOf(key);
      if (key.size() < kShortKey) {
        out_.warnings.push_back("第 " + std::to_string(number) + " 行的" +
                                shortKeyWarning(key.size()));
      }
    }
    auto fields = fieldsOf(words, 1, {"plan", "label", "added"}, "key");
    if (!fields) return fields.error();
    const auto& [plan, label, added] = *fields;
    if (plan) {
      const auto index = out_.keys.planNamed(*plan);
      if (!index) return "未定义的计划 " + cli::quote(*plan);
      e.plan = *index;
    }
    if (label) {
      if (!validKeyName(*label)) {
        return "标签 " + cli::quote(*label) + " 无效（1 到 64 个字母、数字或 -_.@）";
      }
      e.label = std::string(*label);
      if (const auto [it, fresh] = labels_.emplace(e.label, number); !fresh) {
        return "标签 " + e.label + " 已用于第 " + std::to_string(it->second) + " 行";
      }
    }
    if (added) e.added = std::string(*added);
    e.name = e.label.empty() ? "keys:" + std::to_string(number) : e.label;
    const keyDigest digest = e.digest;
    if (!out_.keys.add(std::move(e))) {
      return "与第 " + std::to_string(out_.keys.entry(*out_.keys.find(digest)).line) +
             " 行的密钥相同";
    }
    return {};
  }

  std::string_view text_;
  keysFile out_;
  std::vector<std::string_view> words_;  // the current line's, kept to spare an allocation a line
  std::unordered_map<std::string, std::size_t> labels_;
};

}  // namespace

bool validKeyName(std::string_view s) {
  return !s.empty() && s.size() <= kMaxName && std::all_of(s.begin(), s.end(), [](char c) {
    return cli::isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '@';
  });
}

std::string shortKeyWarning(std::size_t length) {
  return "密钥只有 " + std::to_string(length) + " 个字符，少于 " + std::to_string(kShortKey) +
         " 个，容易被猜中：请换用更长的密钥（orvale-server keys new 生成 256 位的密钥）";
}

keyDigest digestOf(std::string_view text) {
  // SHA256() looks its implementation up in OpenSSL's provider store, under a lock, on every
  // call: most of the time of hashing 100,000 keys, and a lock every request takes. Fetched once,
  // the implementation is an immutable handle that every thread shares.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  keyDigest out{};
  if (sha256 == nullptr ||
      EVP_Digest(text.data(), text.size(), out.data(), nullptr, sha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  }
  return out;
}

std::string digestText(const keyDigest& d) {
  std::string out(kDigestPrefix);
  for (std::uint8_t b : d) cli::appendHexByte(out, b, cli::hexCase::lower);
  return out;
}

keyring::keyring(limitSettings defaults) {
  plans_.push_back({std::string(kDefaultPlan), defaults});
}

std::size_t keyring::addPlan(keyPlan p) {
  plans_.push_back(std::move(p));
  return plans_.size() - 1;
}

std::optional<std::size_t> keyring::planNamed(std::string_view name) const {
  for (std::size_t i = 0; i < plans_.size(); ++i) {
    if (plans_[i].name == name) return i;
  }
  return std::nullopt;
}

bool keyring::add(keyEntry e) {
  if ((entries_.size() + 1) * 2 > table_.size()) grow(std::max<std::size_t>(table_.size() * 2, 16));
  entries_.push_back(std::move(e));
  if (place(entries_.size() - 1)) return true;
  entries_.pop_back();
  return false;
}

void keyring::add(std::string_view key, std::string name) {
  key = cli::trim(key);
  if (key.empty()) return;
  keyEntry e;
  e.digest = digestOf(key);
  e.name = name.empty() ? "key:" + std::to_string(entries_.size() + 1) : std::move(name);
  add(std::move(e));
}

void keyring::reserve(std::size_t n) {
  entries_.reserve(n);
  if (n * 2 > table_.size()) grow(std::bit_ceil(n * 2));
}

bool keyring::place(std::size_t index) {
  const auto& d = entries_[index].digest;
  const std::uint32_t tag = tagOf(d);
  const std::size_t mask = table_.size() - 1;
  std::size_t at = bucketOf(d) & mask;
  for (; table_[at].index != 0; at = (at + 1) & mask) {
    if (table_[at].tag == tag && entries_[table_[at].index - 1].digest == d) return false;
  }
  table_[at] = {tag, static_cast<std::uint32_t>(index + 1)};
  return true;
}

void keyring::grow(std::size_t slots) {
  table_.assign(slots, slot{});
  for (std::size_t i = 0; i < entries_.size(); ++i) place(i);
}

std::string keyring::id(std::size_t index) const {
  return digestText(entries_[index].digest).substr(kDigestPrefix.size());
}

std::optional<std::size_t> keyring::find(std::string_view presented) const {
  return find(digestOf(presented));
}

std::optional<std::size_t> keyring::find(const keyDigest& d) const {
  if (table_.empty()) return std::nullopt;
  // The probes depend only on the presented digest, which is random for a key not held; only a
  // digest with the same tag is compared in full, in constant time.
  const std::uint32_t tag = tagOf(d);
  const std::size_t mask = table_.size() - 1;
  std::optional<std::size_t> found;
  for (std::size_t at = bucketOf(d) & mask; table_[at].index != 0; at = (at + 1) & mask) {
    const std::size_t i = table_[at].index - 1;
    if (table_[at].tag == tag &&
        CRYPTO_memcmp(d.data(), entries_[i].digest.data(), d.size()) == 0) {
      found = i;
    }
  }
  return found;
}

std::expected<keysFile, Error> parseKeysFile(std::string_view text, const std::string& path,
                                             limitSettings defaults) {
  auto read = keysFileReader(text, defaults).read();
  if (!read) {
    return std::unexpected(Error("密钥文件 " + path + " 第 " + std::to_string(read.error().line) +
                                 " 行: " + read.error().why));
  }
  for (auto& w : read->warnings) w = "密钥文件 " + path + ": " + w;
  return std::move(*read);
}

std::expected<keysFile, Error> readKeysFile(const std::string& path, limitSettings defaults) {
  auto text = cli::readFile(path, kMaxKeysFileBytes);
  if (!text) return std::unexpected(Error::wrap("无法读取密钥文件: ", text.error()));
  auto file = parseKeysFile(*text, path, defaults);
  if (!file) return file;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      file->warnings.push_back("密钥文件 " + path +
                               " 可被属主以外的用户写入，任何能写它的人都能给自己加密钥：请 chmod "
                               "go-w " +
                               path);
    } else if (st.st_mode & S_IROTH) {
      file->warnings.push_back("密钥文件 " + path + " 所有用户都可读取：请 chmod o-r " + path);
    }
  }
  return file;
}

std::vector<std::string> splitKeyList(std::string_view value) {
  std::vector<std::string> keys;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view k = cli::trim(value.substr(0, comma));
    if (!k.empty()) keys.emplace_back(k);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return keys;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  authorization = cli::trim(authorization);
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size() ||
      !cli::asciiEqualFold(authorization.substr(0, scheme.size()), scheme) ||
      authorization[scheme.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = cli::trim(authorization.substr(scheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace orvale::server
