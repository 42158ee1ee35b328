#include "client/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "base/uri.h"
#include "client/gzip.h"
#include "client/idna.h"
#include "client/proxy.h"
#include "client/redirect.h"
#include "client/url.h"

namespace orvale::cli {

// ---- connections shared by several clients ----

// A multi handle and the thread that drives it. A client hands over its easy handle, set up as
// for a transfer of its own, and waits; the thread adds it, runs it with every other transfer
// under way and hands it back, removed again, with the result. Between the hand-over and the
// hand-back only this thread touches the handle (and its callbacks' data).
struct sharedConnections::engine {
  static constexpr int kSharedPollWhileBusyMs = 10;

  struct job {
    CURL* easy = nullptr;
    CURLcode result = CURLE_OK;
    bool done = false;
  };

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<job*> arriving;  // handed over, not yet added
  bool stopping = false;
  std::thread driver;

  engine() : multi(curl_multi_init()) {
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
    try {
      driver = std::thread([this] { drive(); });
    } catch (const std::system_error&) {
      // No thread to drive it: the clients say they cannot make their handles.
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  ~engine() {
    if (multi == nullptr) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    driver.join();
    curl_multi_cleanup(multi);
  }

  // Runs the transfer that `easy` is set up for, as curl_easy_perform would.
  CURLcode perform(CURL* easy) {
    job j{.easy = easy};
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &j);
    {
      std::lock_guard lock(mutex);
      arriving.push_back(&j);
    }
    curl_multi_wakeup(multi);
    std::unique_lock lock(mutex);
    finished.wait(lock, [&j] { return j.done; });
    return j.result;
  }

  void finish(job* j, CURLcode result) {
    {
      std::lock_guard lock(mutex);
      j->result = result;
      j->done = true;
    }
    finished.notify_all();
  }

  void drive() {
    std::vector<job*> added;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        added.swap(arriving);
      }
      for (job* j : added) {
        if (curl_multi_add_handle(multi, j->easy) != CURLM_OK) finish(j, CURLE_OUT_OF_MEMORY);
      }
      added.clear();
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode result = m->data.result;  // the message is gone once the handle is removed
        job* j = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &j);
        curl_multi_remove_handle(multi, easy);
        finish(j, result);
      }
      // Returns at once when woken by a hand-over or the stop, and in time for libcurl's own
      // timers (deadlines, connect limits). While transfers are under way it also returns after
      // a short while regardless: libcurl (7.88) may keep HTTP/2 data it has already read for a
      // stream without anything left to show on the socket, and that stream would then wait
      // for its timers, seconds, with its answer in memory.
      curl_multi_poll(multi, nullptr, 0, running > 0 ? kSharedPollWhileBusyMs : 1000, nullptr);
    }
  }
};

sharedConnections::sharedConnections() : engine_(std::make_unique<engine>()) {}

sharedConnections::~sharedConnections() = default;

namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDrainBytes = 2048;  // of a redirecting answer's body
// How close to the deadline a timeout reported by libcurl counts as the deadline's.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);
// Longer limits are as good as none, and keep the deadline arithmetic far from overflow.
constexpr duration kLongestTimeout = duration{100} * 365 * 24 * 3600 * kSecond;

// ---- failure texts ----

// libcurl's texts may end in a line break; a cause must be one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trim(text));
}

// libcurl's text for a failure: the code's text and the details, or the details alone when they
// already say what the code's text would.
std::string curlText(CURLcode rc, const char* errorBuffer) {
  const std::string general = curl_easy_strerror(rc);
  if (errorBuffer == nullptr || errorBuffer[0] == '\0') return oneLine(general);
  const std::string details = errorBuffer;
  if (details.find(general) != std::string::npos) return oneLine(details);
  return oneLine(general + ": " + details);
}

httpFailure requestFailure(std::string text) {
  return httpFailure{httpFailure::stage::request, Error(std::move(text))};
}

httpFailure requestFailure(Error cause) {
  return httpFailure{httpFailure::stage::request, std::move(cause)};
}

// ---- header checks ----

bool isTokenChar(unsigned char c) {
  if (isAsciiAlnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

bool validValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Nothing is sent when a header would break the request; the value is never echoed, as it may
// be the key.
Status checkHeaders(const httpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!validName(name)) return fail("invalid header field name " + quote(name));
    if (!validValue(value)) return fail("invalid header field value for " + quote(name));
  }
  return {};
}

// ---- addresses ----

struct curlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, curlUrlDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The scheme that an address text starts with, as libcurl reads one ("" for a relative
// reference): letters, digits, "+", "-" and "." before a colon.
std::string_view schemeOf(std::string_view text) {
  constexpr std::size_t longest = 40;
  const std::string_view scheme = schemePrefix(text);
  return scheme.size() <= longest ? scheme : std::string_view();
}

// A host that is not ASCII is given to libcurl in its ASCII form, so that no build's IDN
// support (or lack of it) decides what is sent, resolved or handed to a proxy.
Status toASCIIHost(CURLU* u) {
  const std::string host = urlPart(u, CURLUPART_HOST);
  if (!needsASCIIForm(host)) return {};
  auto ascii = asciiHostName(host);
  if (!ascii) return fail(ascii.error());
  if (curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) {
    return fail("cannot use host name " + quote(*ascii));
  }
  return {};
}

// Reads an address: `location` alone, or resolved against `base` when base is given.
std::expected<hopAddress, Error> parseAddress(const std::string* base,
                                              const std::string& location) {
  // Other schemes are refused here, before libcurl, whose answer would depend on the protocols
  // it was built with.
  if (const std::string scheme = asciiLower(schemeOf(location));
      !scheme.empty() && scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme " + quote(scheme));
  }
  // A Location is first read by the program's own URL rules: what they refuse (a bad escape, an
  // absolute address without a host, such as "http:///x" or "http:/x") is not followed, however
  // leniently libcurl would read it.
  if (base != nullptr) {
    auto own = parseURL(location);
    if (!own) return fail(own.error());
    if (!own->scheme.empty() && own->host.empty()) return fail("address has no host");
  }
  urlHandle u(curl_url());
  if (!u) return fail("out of memory");
  if (base != nullptr &&
      curl_url_set(u.get(), CURLUPART_URL, base->c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return fail("cannot parse the request address");
  }
  // The first address is taken as written; a Location is resolved like a browser would, and
  // blanks or raw non-ASCII bytes in it are escaped rather than refused.
  unsigned flags = base == nullptr ? CURLU_PATH_AS_IS : CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags);
  if (rc != CURLUE_OK) {
    return fail(std::string("cannot parse address: ") + curl_url_strerror(rc));
  }
  hopAddress a;
  a.scheme = asciiLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (a.scheme != "http" && a.scheme != "https") {
    return fail("unsupported protocol scheme " + quote(a.scheme));
  }
  // User information is never sent: the caller's Authorization header authenticates.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (auto ascii = toASCIIHost(u.get()); !ascii) return fail(ascii.error());
  std::string host = urlPart(u.get(), CURLUPART_HOST);  // an IPv6 address in brackets, no zone
  if (host.empty()) return fail("address has no host");
  // libcurl leaves out a port that is the scheme's default; the Host header must keep it.
  const std::string namedPort = urlPart(u.get(), CURLUPART_PORT);
  a.hostHeader = namedPort.empty() ? host : host + ":" + namedPort;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  a.host = asciiLower(host);
  a.port = std::atoi(urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  a.url = urlPart(u.get(), CURLUPART_URL);
  if (a.url.empty()) return fail("cannot write the request address");
  // libcurl drops an empty query when writing the address; the service must still see the "?".
  const std::string_view written = std::string_view(location).substr(0, location.find('#'));
  if (written.ends_with('?') && a.url.find('?') == std::string::npos) a.url += '?';
  return a;
}

// ---- one transfer ----

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

// What the answer's header says; a new block (after an interim answer) starts it afresh.
struct answerHeaders {
  int status = 0;
  bool open = false;      // a status line was read and its block has not ended yet
  bool done = false;      // a final (not 1xx) header block has ended
  bool redirect = false;  // that answer is a redirect to follow
  std::string location;
  std::string contentEncoding;
  std::string retryAfter;
  std::string rateLimitPolicy, rateLimit;
  long long contentLength = -1;
  std::string broken;  // why the header is refused, if it is
};

// Where the answer's body goes: decoded into `body` up to the cap, or drained for a redirect.
struct bodySink {
  std::size_t cap = 0;
  bool askedGzip = false;              // we sent Accept-Encoding: gzip, so decoding is ours
  std::unique_ptr<gzipReader> gunzip;  // set when the answer is gzip we decode
  std::string body;
  std::size_t drained = 0;
  bool stopped = false;  // we ended the transfer on purpose (cap reached, drain done)
  std::string error;     // why the body could not be read
};

// Keeps libcurl from sending a request body a second time.
struct resendGuard {
  bool hasBody = false;
  int requestsIssued = 0;  // attempts libcurl started within this hop
  bool refused = false;    // libcurl wanted to send the body again
};

// Times the TLS handshake from when TCP is seen to be up.
struct handshakeWatch {
  bool https = false;
  std::chrono::milliseconds limit{};
  std::vector<curl_socket_t> sockets;  // opened for this transfer
  std::optional<clock::time_point> tcpConnected;
  bool expired = false;
};

// What one hop's callbacks learn and collect.
struct transfer {
  CURL* easy = nullptr;
  answerHeaders answer;
  bodySink sink;
  resendGuard resend;
  handshakeWatch handshake;
  const std::atomic<bool>* cancelled = nullptr;  // set: end the transfer
};

void beginHeaders(answerHeaders& a, std::string_view statusLine) {
  a = answerHeaders{};
  a.open = true;
  auto space = statusLine.find(' ');
  if (space != std::string_view::npos) {
    a.status = std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
  }
}

void endHeaders(transfer& t) {
  answerHeaders& a = t.answer;
  a.open = false;
  if (a.status < 200) return;  // an interim answer; the real one follows
  a.done = true;
  a.redirect = isRedirectStatus(a.status) && !a.location.empty();
  if (!a.redirect && t.sink.askedGzip && asciiEqualFold(a.contentEncoding, "gzip")) {
    t.sink.gunzip = std::make_unique<gzipReader>();
  }
}

// A Content-Length value: one length, or a list of the same length repeated ("5, 5"); -1 for
// anything else (no digits, a sign, other text, more than a signed 64-bit count, two lengths).
long long contentLengthOf(std::string_view value) {
  long long length = -1;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t comma = std::min(value.find(',', at), value.size());
    const std::string_view item = value.substr(at, comma - at);
    std::size_t first = item.find_first_not_of(" \t");
    std::size_t last = item.find_last_not_of(" \t");
    if (first == std::string_view::npos) return -1;
    long long n = 0;
    for (char c : item.substr(first, last - first + 1)) {
      if (!isAsciiDigit(c)) return -1;
      if (n > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return -1;
      n = n * 10 + (c - '0');
    }
    if (length >= 0 && n != length) return -1;
    length = n;
    at = comma + 1;
  }
  return length;
}

// Two lengths, or one that cannot be, leave it open where the answer ends: it is refused rather
// than read by a guess.
void contentLengthField(answerHeaders& a, std::string_view value) {
  const long long length = contentLengthOf(value);
  if (length < 0) {
    a.broken = "malformed HTTP response: invalid Content-Length " + quote(value);
  } else if (a.contentLength >= 0 && length != a.contentLength) {
    a.broken = "malformed HTTP response: conflicting Content-Length values";
  } else {
    a.contentLength = length;
  }
}

void headerField(answerHeaders& a, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string value(trim(line.substr(colon + 1)));
  // The first of repeated fields counts, as for any header read by name.
  if (asciiEqualFold(name, "Location") && a.location.empty()) a.location = value;
  if (asciiEqualFold(name, "Content-Encoding") && a.contentEncoding.empty()) {
    a.contentEncoding = value;
  }
  if (asciiEqualFold(name, "Content-Length")) contentLengthField(a, value);
  if (asciiEqualFold(name, "Retry-After") && a.retryAfter.empty()) a.retryAfter = value;
  if (asciiEqualFold(name, "RateLimit-Policy") && a.rateLimitPolicy.empty()) {
    a.rateLimitPolicy = value;
  }
  if (asciiEqualFold(name, "RateLimit") && a.rateLimit.empty()) a.rateLimit = value;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<transfer*>(userdata);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only the first line of a block is a status line; a field named "HTTP/..." is just a field.
  if (!t.answer.open && !t.answer.done) {
    beginHeaders(t.answer, line);
  } else if (!t.answer.done) {
    if (line.empty()) {
      endHeaders(t);
    } else {
      headerField(t.answer, line);
    }
  }  // trailers after the body are of no interest
  return t.answer.broken.empty() ? size * count : 0;
}

// A redirect's body is read only so the connection can be used again: a little of it, else the
// connection is given up.
size_t drain(bodySink& s, long long contentLength, size_t n) {
  s.drained += n;
  if (contentLength > static_cast<long long>(kMaxDrainBytes) || s.drained > kMaxDrainBytes) {
    s.stopped = true;
    return 0;
  }
  return n;
}

size_t keep(bodySink& s, std::string_view data) {
  if (s.gunzip) {
    switch (s.gunzip->feed(data, s.body, s.cap)) {
      case gzipReader::result::more:
        return data.size();
      case gzipReader::result::full:
        s.stopped = true;
        return 0;
      case gzipReader::result::damaged:
        s.error = s.gunzip->error();
        return 0;
    }
  }
  size_t room = s.cap - std::min(s.cap, s.body.size());
  s.body.append(data.data(), std::min(data.size(), room));
  if (data.size() > room) {
    // The rest stays unread: ending here is the cap, not a failure.
    s.stopped = true;
    return 0;
  }
  return data.size();
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<transfer*>(userdata);
  size_t n = size * count;
  if (t.answer.redirect) return drain(t.sink, t.answer.contentLength, n);
  return keep(t.sink, std::string_view(data, n));
}

// libcurl calls this before it sends a request on a connection, and again when it retries the
// request on a new connection after a reused one died without an answer. It retries a POST even
// when the request had gone out, and the server may then have acted on it; so the retry is
// refused once anything of the request was written. (The body is handed over as one buffer so
// that it leaves with the headers in one write.)
int onPrereq(void* userdata, char*, char*, int, int) {
  auto& t = *static_cast<transfer*>(userdata);
  if (t.resend.requestsIssued++ == 0 || !t.resend.hasBody) return CURL_PREREQFUNC_OK;
  long written = 0;  // bytes of requests written so far in this transfer
  curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &written);
  if (written == 0) return CURL_PREREQFUNC_OK;
  t.resend.refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Sockets are opened here only so that the handshake watch below can see when TCP is up.
curl_socket_t onOpenSocket(void* userdata, curlsocktype purpose, curl_sockaddr* a) {
  auto& t = *static_cast<transfer*>(userdata);
  const socketHandle s = openSocket(a->family, a->socktype, a->protocol);
  if (s == kBadSocket) return CURL_SOCKET_BAD;
  const auto fd = static_cast<curl_socket_t>(s);
  if (purpose == CURLSOCKTYPE_IPCXN) t.handshake.sockets.push_back(fd);
  return fd;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  return std::any_of(sockets.begin(), sockets.end(), [](curl_socket_t fd) {
    return socketConnected(static_cast<socketHandle>(fd));
  });
}

// libcurl has one limit for TCP and TLS together; the handshake gets its own limit here,
// counted from when the TCP connection is seen to be up (within the callback's granularity of
// a fraction of a second). Through a proxy, the tunnel's set-up counts as part of it.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(userdata);
  if (t.cancelled != nullptr && t.cancelled->load(std::memory_order_relaxed)) return 1;
  handshakeWatch& w = t.handshake;
  if (!w.https || w.sockets.empty()) return 0;  // plain, or a connection that was open before
  curl_off_t ready = 0;  // the connection is set up once the request can be sent
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready > 0) return 0;
  if (!w.tcpConnected) {
    if (anyConnected(w.sockets)) w.tcpConnected = clock::now();
    return 0;
  }
  if (clock::now() - *w.tcpConnected <= w.limit) return 0;
  w.expired = true;
  return 1;
}

// ---- the client ----

struct curlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct clientState {
  duration timeout = 0;
  std::string timeoutText;  // the run's limit in the duration syntax, e.g. "2s"
  connectLimits limits;
  getenvFunc getenv;
  std::shared_ptr<sharedConnections> shared;  // none: the client's own connections
  std::unique_ptr<CURL, curlDeleter> easy;
  proxyRules proxies;
  std::string caFile;
  std::string caDir;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

std::string headerLine(std::string_view name, std::string_view value) {
  // "Name;" is libcurl's way to send a header with an empty value.
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

bool hasHeader(const hop& h, std::string_view name) {
  return std::any_of(h.headers.begin(), h.headers.end(),
                     [&](const auto& kv) { return asciiEqualFold(kv.first, name); });
}

headerList buildHeaders(const hop& h) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  // Our own Host, since libcurl's leaves out a default port that the address names.
  add(headerLine("Host", h.where.hostHeader));
  for (const auto& [name, value] : h.headers) add(headerLine(name, value));
  // libcurl's own additions that the exchange must not carry.
  add("Expect:");
  if (!hasHeader(h, "Accept")) add("Accept:");
  if (h.body != nullptr && !hasHeader(h, "Content-Type")) add("Content-Type:");
  if (!hasHeader(h, "Accept-Encoding")) add("Accept-Encoding: gzip");
  if (!h.referer.empty()) add(headerLine("Referer", h.referer));
  return headerList(list);
}

long msLeft(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  // Rounded up so that the last fraction of a millisecond is not lost to truncation.
  return static_cast<long>(std::max<std::int64_t>(left.count() + 1, 1));
}

// The outcome of one hop, before the redirect loop looks at it.
struct hopResult {
  CURLcode rc = CURLE_OK;
  transfer t;
  bool reused = false;  // the request went out on a connection that was open before
};

void setCommonOptions(CURL* c, clientState& s) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are ours to follow, with our own rules for methods, headers and credentials.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the caller wrote it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Only gzip is decoded, by us, so that the cap counts decoded bytes.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An https proxy is checked against the same trust store as the service.
  curl_easy_setopt(c, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
  }
  if (!s.caDir.empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, s.caDir.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, s.caDir.c_str());
  }
#ifdef _WIN32
  // Schannel also asks for the certificates' revocation status, and by default refuses a chain
  // whose status it cannot learn: any private CA without a revocation list, a CA file in
  // SSL_CERT_FILE among them, or a machine that cannot reach the list. A revoked certificate is
  // still refused.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // The proxy choice is ours: libcurl must not consult the environment on its own.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // On shared connections, a request waits for the first connection to the service to say
  // whether it multiplexes, rather than opening one of its own at once.
  if (s.shared) curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
}

void setHopOptions(CURL* c, const clientState& s, const hop& h, const std::string& proxy,
                   transfer& t, curl_slist* headers, long timeLeftMs, bool fresh) {
  curl_easy_setopt(c, CURLOPT_URL, h.where.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   h.where.scheme == "https" ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                             : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeLeftMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min(static_cast<long>(s.limits.connect.count()), timeLeftMs));
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (h.method == "GET" && h.body == nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  // One buffer, so that a small body leaves in the same write as the headers; onPrereq keeps
  // libcurl from sending it a second time.
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(h.body != nullptr ? h.body->size() : 0));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, h.body != nullptr ? h.body->data() : "");
  if (h.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, h.method.c_str());
}

hopResult performOnce(clientState& s, const hop& h, const std::string& proxy, std::size_t cap,
                      long timeLeftMs, bool fresh) {
  hopResult r;
  CURL* c = s.easy.get();
  r.t.easy = c;
  r.t.sink.cap = cap;
  r.t.sink.askedGzip = !hasHeader(h, "Accept-Encoding");
  r.t.resend.hasBody = h.body != nullptr;
  r.t.handshake.https = h.where.scheme == "https";
  r.t.handshake.limit = s.limits.handshake;
  r.t.cancelled = s.cancelled.get();
  headerList headers = buildHeaders(h);
  setHopOptions(c, s, h, proxy, r.t, headers.get(), timeLeftMs, fresh);
  s.errorBuffer[0] = '\0';
  r.rc = s.shared ? s.shared->core().perform(c) : curl_easy_perform(c);
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  r.reused = connects == 0;
  return r;
}

// A reused HTTP/1.1 connection may have been closed by the server just as the request went out.
// Such a request is sent once more on a new connection: any request when nothing of it had been
// written, and a GET also when the connection broke while its answer was awaited. libcurl
// already does most of this itself; this covers what it reports instead of retrying.
bool worthResending(clientState& s, const hop& h, const hopResult& r) {
  if (!r.reused || r.t.answer.status != 0) return false;
  if (r.rc != CURLE_SEND_ERROR && r.rc != CURLE_RECV_ERROR && r.rc != CURLE_GOT_NOTHING) {
    return false;
  }
  long version = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_2_0) return false;
  if (h.method == "GET" && h.body == nullptr) return true;
  long requestBytes = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_REQUEST_SIZE, &requestBytes);
  return requestBytes == 0;
}

// libcurl's codes for a connection that broke under a transfer: reset, closed before or during
// the answer, an HTTP/2 stream or session torn down.
bool connectionDropped(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
         rc == CURLE_PARTIAL_FILE || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM;
}

// Whether a failure happened before the final answer's headers (the request failed) or while
// its body was read.
httpFailure::stage stageOf(const answerHeaders& a) {
  return a.done && !a.redirect ? httpFailure::stage::body : httpFailure::stage::request;
}

// A proxy as it may be shown to the user: scheme, host and port, never the credentials (the
// user information in the rules' text is percent-encoded, so the last "@" ends it).
std::string proxyShown(std::string_view proxy) {
  const std::size_t authority = proxy.find("://");
  const std::size_t from = authority == std::string_view::npos ? 0 : authority + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(proxy);
  return std::string(proxy.substr(0, from)) + std::string(proxy.substr(at + 1));
}

// A certificate chain that failed the check, in the user's terms: whose it was and where further
// trusted certificates go. Empty when the chain itself was not the fault (a name that does not
// fit the certificate says so in libcurl's words; Schannel reports no check result).
std::string untrustedText(const clientState& s, const std::string& proxy) {
  long service = 0, viaProxy = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_SSL_VERIFYRESULT, &service);
  curl_easy_getinfo(s.easy.get(), CURLINFO_PROXY_SSL_VERIFYRESULT, &viaProxy);
  std::string whose;
  if (proxy.starts_with("https://") && viaProxy != 0) {
    whose = "the certificate of the proxy " + proxyShown(proxy) + " is";
  } else if (service != 0) {
    whose = "the service's certificate is";
  } else {
    return "";
  }
  const std::string detail = s.errorBuffer[0] != '\0' ? oneLine(s.errorBuffer) : "";
  return whose + " not trusted" + (detail.empty() ? "" : " (" + detail + ")") +
         "; SSL_CERT_FILE can name a file of further trusted CA certificates";
}

// The cause of a failed hop, where libcurl's own text would mislead or depend on its build.
std::string failureText(const clientState& s, const hopResult& r, const std::string& proxy,
                        clock::time_point deadline) {
  // libcurl counts from the start of the hop; the limit that ran out is the run's, over all hops.
  // (libcurl's clock and ours may differ by a little; its connect limit fires long before the
  // deadline.)
  if (r.rc == CURLE_OPERATION_TIMEDOUT && clock::now() + kDeadlineSlack >= deadline) {
    return "timed out after " + s.timeoutText;
  }
  // libcurl stops with "out of memory" and no details both at an answer's header line over
  // 100 KiB and at a request head over its own limit (a key of a megabyte); only the latter
  // leaves before anything was sent.
  if (r.rc == CURLE_OUT_OF_MEMORY && s.errorBuffer[0] == '\0') {
    long requestBytes = 0;
    curl_easy_getinfo(s.easy.get(), CURLINFO_REQUEST_SIZE, &requestBytes);
    return requestBytes == 0 ? "request header too long"
                             : "malformed HTTP response: header line too long";
  }
  // Through a proxy the one connection made is to the proxy: a refusal there names the proxy's
  // host alone, which reads as if the service were down.
  if (!proxy.empty() && (r.rc == CURLE_COULDNT_CONNECT || r.rc == CURLE_COULDNT_RESOLVE_PROXY)) {
    return "cannot reach the proxy " + proxyShown(proxy) + ": " + curlText(r.rc, s.errorBuffer);
  }
  if (r.rc == CURLE_PEER_FAILED_VERIFICATION) {
    if (std::string text = untrustedText(s, proxy); !text.empty()) return text;
  }
  return curlText(r.rc, s.errorBuffer);
}

std::expected<hopResult, httpFailure> perform(clientState& s, const hop& h,
                                              const std::string& proxy, std::size_t cap,
                                              clock::time_point deadline) {
  if (clock::now() >= deadline) {
    httpFailure f = requestFailure("timed out after " + s.timeoutText);
    f.unreachable = true;
    return std::unexpected(std::move(f));
  }
  hopResult r = performOnce(s, h, proxy, cap, msLeft(deadline), false);
  if (r.rc != CURLE_OK && worthResending(s, h, r) && clock::now() < deadline) {
    r = performOnce(s, h, proxy, cap, msLeft(deadline), true);
  }
  if (!r.t.answer.broken.empty()) return std::unexpected(requestFailure(r.t.answer.broken));
  if (r.rc == CURLE_OK && r.t.sink.gunzip && !r.t.sink.gunzip->complete()) {
    return std::unexpected(httpFailure{httpFailure::stage::body, Error("gzip: unexpected EOF")});
  }
  if (r.rc == CURLE_OK || (r.rc == CURLE_WRITE_ERROR && r.t.sink.stopped)) return r;
  if (r.rc == CURLE_WRITE_ERROR && !r.t.sink.error.empty()) {
    return std::unexpected(httpFailure{httpFailure::stage::body, Error(r.t.sink.error)});
  }
  if (r.rc == CURLE_ABORTED_BY_CALLBACK && s.cancelled && s.cancelled->load()) {
    return std::unexpected(requestFailure("cancelled"));
  }
  if (r.t.resend.refused) {
    httpFailure f = requestFailure(
        "server closed the connection before answering; the request was not sent again");
    f.dropped = true;
    return std::unexpected(std::move(f));
  }
  if (r.t.handshake.expired) {
    httpFailure f = requestFailure("TLS handshake timeout");
    f.unreachable = true;
    return std::unexpected(std::move(f));
  }
  httpFailure f{stageOf(r.t.answer), Error(failureText(s, r, proxy, deadline)),
                connectionDropped(r.rc)};
  f.unreachable = r.rc == CURLE_COULDNT_CONNECT || r.rc == CURLE_OPERATION_TIMEDOUT;
  return std::unexpected(std::move(f));
}

// The handle and the environment's settings are made at the first request and kept for the run.
Status prepare(clientState& s) {
  if (s.easy) return {};
  s.easy.reset(curl_easy_init());
  if (!s.easy || (s.shared && s.shared->core().multi == nullptr)) {
    s.easy.reset();
    return fail("cannot create an HTTP handle");
  }
  if (!s.getenv) s.getenv = [](std::string_view) { return std::string(); };
  s.proxies = readProxyRules(proxySettingsFromEnv(s.getenv));
  s.caFile = s.getenv("SSL_CERT_FILE");
  s.caDir = s.getenv("SSL_CERT_DIR");
  setCommonOptions(s.easy.get(), s);
  return {};
}

}  // namespace

// A failure here shows at the first request, as "cannot create an HTTP handle".
void initHTTPLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }

struct httpClient::state : clientState {};

httpClient::httpClient(duration timeout, getenvFunc getenv, connectLimits limits,
                       std::shared_ptr<sharedConnections> shared)
    : state_(std::make_unique<state>()) {
  state_->shared = std::move(shared);
  state_->timeout = std::clamp<duration>(timeout, 1, kLongestTimeout);
  state_->timeoutText = durationText(timeout);
  state_->limits = limits;
  state_->getenv = std::move(getenv);
}

httpClient::~httpClient() = default;

void httpClient::cancelWhen(std::shared_ptr<const std::atomic<bool>> flag) {
  state_->cancelled = std::move(flag);
}

std::expected<httpResponse, httpFailure> httpClient::send(const httpRequest& request,
                                                          std::size_t maxBodyBytes) {
  state& s = *state_;
  auto deadline = clock::now() + std::chrono::nanoseconds(s.timeout);
  if (auto ok = checkHeaders(request); !ok) return std::unexpected(requestFailure(ok.error()));
  auto first = parseAddress(nullptr, request.url);
  if (!first) return std::unexpected(requestFailure(first.error()));
  if (auto ready = prepare(s); !ready) return std::unexpected(requestFailure(ready.error()));
  redirectChain chain{.first = *first};
  hop current{.where = *first,
              .method = request.method,
              .body = request.body ? &*request.body : nullptr,
              .headers = request.headers,
              .referer = {}};
  for (int n = 1;; ++n) {
    auto proxy = proxyFor(s.proxies, current.where.scheme, current.where.host, current.where.port);
    if (!proxy) return std::unexpected(requestFailure(proxy.error()));
    auto result = perform(s, current, *proxy, maxBodyBytes, deadline);
    if (!result) return std::unexpected(std::move(result.error()));
    const answerHeaders& answer = result->t.answer;
    if (!answer.redirect) {
      return httpResponse{.status = answer.status,
                          .body = std::move(result->t.sink.body),
                          .retryAfter = answer.retryAfter,
                          .rateLimitPolicy = answer.rateLimitPolicy,
                          .rateLimit = answer.rateLimit};
    }
    if (n == kMaxRedirects) {
      return std::unexpected(
          requestFailure("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    auto target = parseAddress(&current.where.url, answer.location);
    if (!target) {
      return std::unexpected(
          requestFailure(Error::wrap("failed to follow redirect: ", std::move(target.error()))));
    }
    current = nextHop(current, answer.status, std::move(*target), chain);
  }
}

}  // namespace orvale::cli
