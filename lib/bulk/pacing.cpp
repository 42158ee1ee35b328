#include "bulk/pacing.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace orvale::cli::bulk {
namespace {

// An item of a structured field list: its name (a string or a token) and its parameters, the
// integers as numbers and the rest as text.
struct item {
  std::string name;
  struct param {
    std::string key, text;
    std::optional<std::int64_t> number;
  };
  std::vector<param> params;
  const param* find(std::string_view key) const {
    for (const param& p : params) {
      if (p.key == key) return &p;
    }
    return nullptr;
  }
};

class listReader {
 public:
  explicit listReader(std::string_view text) : s_(text) {}

  // The whole list, or nothing when any of it is not in the syntax.
  std::optional<std::vector<item>> read() {
    std::vector<item> out;
    skipSpace();
    if (at_ == s_.size()) return out;
    for (;;) {
      item it;
      if (!bare(it.name)) return std::nullopt;
      while (at_ < s_.size() && s_[at_] == ';') {
        ++at_;
        skipSpace();
        item::param p;
        if (!key(p.key)) return std::nullopt;
        if (at_ < s_.size() && s_[at_] == '=') {
          ++at_;
          if (at_ < s_.size() && (s_[at_] == '-' || (s_[at_] >= '0' && s_[at_] <= '9'))) {
            if (!integer(p.number)) return std::nullopt;
          } else if (!bare(p.text)) {
            return std::nullopt;
          }
        }
        it.params.push_back(std::move(p));
      }
      out.push_back(std::move(it));
      skipSpace();
      if (at_ == s_.size()) return out;
      if (s_[at_] != ',') return std::nullopt;
      ++at_;
      skipSpace();
      if (at_ == s_.size()) return std::nullopt;  // a trailing comma
    }
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
  }
  static bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
           c == '*';
  }
  bool key(std::string& out) {
    const std::size_t from = at_;
    if (at_ == s_.size() || !((s_[at_] >= 'a' && s_[at_] <= 'z') || s_[at_] == '*')) return false;
    while (at_ < s_.size() && isKeyChar(s_[at_])) ++at_;
    out = std::string(s_.substr(from, at_ - from));
    return true;
  }
  // A string or a token.
  bool bare(std::string& out) {
    if (at_ < s_.size() && s_[at_] == '"') {
      for (++at_; at_ < s_.size(); ++at_) {
        const char c = s_[at_];
        if (c == '"') {
          ++at_;
          return true;
        }
        if (c == '\\') {
          if (++at_ == s_.size() || (s_[at_] != '"' && s_[at_] != '\\')) return false;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return false;
        }
        out += s_[at_];
      }
      return false;
    }
    const std::size_t from = at_;
    while (at_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[at_])) ||
            std::string_view("!#$%&'*+-.^_`|~:/").find(s_[at_]) != std::string_view::npos)) {
      ++at_;
    }
    out = std::string(s_.substr(from, at_ - from));
    return at_ > from && !std::isdigit(static_cast<unsigned char>(out[0]));
  }
  bool integer(std::optional<std::int64_t>& out) {
    std::int64_t n = 0;
    const char* begin = s_.data() + at_;
    auto [end, ec] = std::from_chars(begin, s_.data() + s_.size(), n);
    // At most fifteen digits, as the syntax has it; a decimal is not a count.
    if (ec != std::errc() || end - begin > 16 || (end < s_.data() + s_.size() && *end == '.')) {
      return false;
    }
    at_ += static_cast<std::size_t>(end - begin);
    out = n;
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

std::optional<std::int64_t> number(const item& it, std::string_view key) {
  const item::param* p = it.find(key);
  if (p == nullptr || !p->number || *p->number < 0) return std::nullopt;
  return p->number;
}

}  // namespace

std::optional<rateWindow> requestWindow(std::string_view policy, std::string_view rateLimit) {
  if (policy.empty() || rateLimit.empty()) return std::nullopt;
  const auto policies = listReader(policy).read();
  const auto states = listReader(rateLimit).read();
  if (!policies || !states) return std::nullopt;
  std::optional<rateWindow> tightest;
  for (const item& p : *policies) {
    const item::param* unit = p.find("qu");
    if (unit != nullptr && unit->text != "requests") continue;
    const auto q = number(p, "q");
    const auto window = number(p, "w");
    if (!q || *q == 0 || !window) continue;
    for (const item& s : *states) {
      if (s.name != p.name) continue;
      const auto r = number(s, "r");
      const auto t = number(s, "t");
      if (!r || !t) continue;
      const rateWindow w{*q, *r, *t, *window};
      if (!tightest || w.remaining < tightest->remaining ||
          (w.remaining == tightest->remaining && w.resetSeconds > tightest->resetSeconds)) {
        tightest = w;
      }
      break;
    }
  }
  return tightest;
}

bool requestPacer::take(clock::time_point now, clock::time_point& until) {
  if (left_ == 0 && now >= resetAt_) {
    // A new window, as the policy gives it, until an answer tells more.
    left_ = quota_;
    resetAt_ = now + window_;
  }
  if (left_ == 0) {
    until = resetAt_;
    return false;
  }
  if (left_ > 0) --left_;
  ++onTheirWay_;
  return true;
}

void requestPacer::finished(const std::optional<rateWindow>& w, clock::time_point now) {
  onTheirWay_ = std::max<std::int64_t>(onTheirWay_ - 1, 0);
  if (!w) return;
  const std::int64_t left = std::max<std::int64_t>(w->remaining - onTheirWay_, 0);
  quota_ = w->quota;
  window_ = std::chrono::seconds(w->windowSeconds);
  if (left_ < 0 || left <= left_) {
    left_ = left;
    resetAt_ = now + std::chrono::seconds(w->resetSeconds);
  }
}

}  // namespace orvale::cli::bulk
