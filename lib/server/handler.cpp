#include "server/handler.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "base/text.h"
#include "server/address.h"
#include "server/utc.h"
#include "server/wire.h"
#include "wire/records.h"

namespace orvale::server {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr cli::jsonStyle kWireStyle{.indent = false, .escapeHTML = false};
// The challenge of a 401: a request without a bearer token is told only the scheme, one whose
// token is not a key also why.
constexpr std::string_view kNoTokenChallenge = "Bearer realm=\"orvale\"";
constexpr std::string_view kBadTokenChallenge = "Bearer realm=\"orvale\", error=\"invalid_token\"";

// A refusal by the rate or the allowance still tells the caller where its quota stands.
struct quotaEnvelope {
  cli::errorDetail Error;
  cli::Quota quota;
};

std::span<const cli::jsonField> quotaEnvelopeFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindRecord<&quotaEnvelope::Error>("error", cli::errorDetailFields),
      cli::bindRecord<&quotaEnvelope::quota>("quota", cli::quotaFields),
  };
  return fields;
}

// The answer of GET /api/v1/quota.
struct quotaAnswer {
  cli::Quota quota;
};

std::span<const cli::jsonField> quotaAnswerFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindRecord<&quotaAnswer::quota>("quota", cli::quotaFields),
  };
  return fields;
}

// The two fields of the IETF draft on rate-limit header fields (draft-ietf-httpapi-ratelimit-
// headers-09), one policy per limit the key has: "minute" (requests) and "day" (addresses).
//   RateLimit-Policy: "minute";q=600;w=60, "day";q=10000;w=86400;qu="addresses"
//   RateLimit: "minute";r=599;t=42, "day";r=9990;t=3600
void setRateHeaders(const keyQuota& q, httpResponse& r) {
  const auto now = wallClock::now();
  const auto seconds = [](auto d) {
    return std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(d).count(), 0);
  };
  const auto add = [&r](std::string_view name, std::int64_t quota, std::int64_t window,
                        std::string_view unit, std::int64_t remaining, std::int64_t reset) {
    const std::string sep = r.rateLimitPolicy.empty() ? "" : ", ";
    r.rateLimitPolicy += sep + "\"" + std::string(name) + "\";q=" + std::to_string(quota) +
                         ";w=" + std::to_string(window) + std::string(unit);
    r.rateLimit += sep + "\"" + std::string(name) + "\";r=" + std::to_string(remaining) +
                   ";t=" + std::to_string(reset);
  };
  if (q.RateLimit > 0) {
    add("minute", q.RateLimit, 60, "", std::max<std::int64_t>(q.RateLimit - q.minuteUsed, 0),
        seconds(q.minuteLeft));
  }
  if (q.DailyLimit > 0) {
    add("day", q.DailyLimit, 86400, ";qu=\"addresses\"", q.Remaining, seconds(q.dayEnd - now));
  }
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// Paths and methods are the client's text: shown in messages only with control characters
// replaced, and cut after 64 bytes (before a character, not inside one, and marked "…"), so that
// an answer to anybody, with a key or without, stays small: answers that a client holds back
// by flow control are counted against it, and a long echo would make each of them dear.
std::string shown(std::string_view text) {
  constexpr std::size_t kShownBytes = 64;
  std::size_t end = std::min(text.size(), kShownBytes);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  std::string out;
  for (unsigned char c : text.substr(0, end)) {
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (end < text.size()) out += "…";
  return out;
}

std::string_view codeForStatus(int status) {
  switch (status) {
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 408:
      return "request_timeout";
    case 413:
      return "payload_too_large";
    case 417:
      return "expectation_failed";
    case 431:
      return "request_header_too_large";
    default:
      return status >= 500 ? "internal_error" : "bad_request";
  }
}

}  // namespace

std::string dataBuiltText(const std::vector<dataFile>& files) {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += f.path.substr(f.path.rfind('/') + 1);
    out += '=';
    out += utcDate(f.builtAt, true);
  }
  return out;
}

serviceHandler::serviceHandler(handlerSettings settings, std::shared_ptr<const serviceData> data,
                               std::unique_ptr<quotaStore> quota, metricsRegistry& metrics)
    : settings_(std::move(settings)),
      data_(std::move(data)),
      metrics_(metrics),
      quota_(std::move(quota)),
      random_(std::random_device{}()) {}

std::string serviceHandler::newRequestID() {
  std::uint64_t v = 0;
  {
    std::lock_guard<std::mutex> lock(randomMutex_);
    v = random_();
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

handlerStep serviceHandler::begin(const httpRequest& req) {
  handlerStep step;
  try {
    step = route(req);
  } catch (const std::exception&) {
    // Only allocation failures can get here; answer rather than drop the connection.
    step = failure(500, "internal_error", "服务器内部错误");
  }
  if (auto* r = std::get_if<httpResponse>(&step)) {
    // Successes get an id too, so that any answer can be quoted to support and found in the log.
    if (r->requestID.empty()) r->requestID = newRequestID();
    compress(acceptsGzip(req.acceptEncoding), *r);
  }
  return step;
}

void serviceHandler::submit(const pendingLookup& p, quotaDone done) {
  quota_->submit(p.call, std::move(done));
}

httpResponse serviceHandler::finish(const pendingLookup& p, quotaResult quota) {
  httpResponse r;
  try {
    if (p.invalid) {
      r = quota ? *p.invalid : refused(quota.error(), p.invalid->addresses, p.plan);
    } else if (!quota) {
      r = refused(quota.error(), p.call.addresses, p.plan);
    } else if (p.quotaOnly) {
      r.body = cli::writeRecord(quotaAnswer{*quota}, quotaAnswerFields(), kWireStyle);
      r.contentType = kJSONType;
    } else {
      if (!p.call.peek) metrics_.addressesLookedUp(p.plan, p.call.addresses);
      if (p.batch) {
        cli::batchResponse answer;
        answer.Results.reserve(p.ips.size());
        for (const auto& ip : p.ips) answer.Results.push_back(p.data->locator->lookup(ip));
        answer.quota = *quota;
        r.body.reserve(512 + answer.Results.size() * 512);
        cli::appendRecord(r.body, cli::serviceBatchFields(), &answer, kWireStyle);
      } else {
        const cli::singleResponse answer{p.data->locator->lookup(p.ips.front()), *quota};
        r.body = cli::writeRecord(answer, cli::serviceSingleFields(), kWireStyle);
      }
      r.contentType = kJSONType;
      r.addresses = p.call.addresses;
      r.dataBuilt = p.data->dataBuilt;
      r.dataSource = p.data->locator->sources();
    }
  } catch (const std::exception&) {
    r = failure(500, "internal_error", "服务器内部错误");
  }
  r.route = p.quotaOnly ? "quota" : "lookup";
  r.keyName = p.keyName;
  r.plan = p.plan;
  if (quota) {
    setRateHeaders(*quota, r);
  } else if (quota.error().why != refusal::kind::unavailable) {
    setRateHeaders(quota.error().quota, r);
  }
  if (r.requestID.empty()) r.requestID = newRequestID();
  compress(p.gzip, r);
  return r;
}

httpResponse serviceHandler::handle(const httpRequest& req) {
  handlerStep step = begin(req);
  if (auto* r = std::get_if<httpResponse>(&step)) return std::move(*r);
  const auto& p = std::get<pendingLookup>(step);
  return finish(p, quota_->check(p.call));
}

handlerStep serviceHandler::route(const httpRequest& req) {
  const std::string_view path = pathOf(req.target);
  if (req.headBytes > settings_.maxHeader) {
    return failure(431, "request_header_too_large",
                   "请求头过大（上限 " + std::to_string(settings_.maxHeader) + " 字节）");
  }
  if (req.operations && (path == kHealthPath || path == kMetricsPath || path == kReadyPath)) {
    return operations(req);
  }
  const bool lookup = path == kLookupPath;
  if (!req.api || (!lookup && path != kQuotaPath)) {
    return failure(404, "not_found", "接口不存在: " + shown(path));
  }
  const std::string_view route = lookup ? "lookup" : "quota";
  const bool isGet = req.method == "GET" || req.method == "HEAD";
  if (!isGet && (!lookup || req.method != "POST")) {
    httpResponse r = failure(405, "method_not_allowed",
                             "不支持的请求方法 " + shown(req.method) +
                                 (lookup ? "，请使用 GET 或 POST" : "，请使用 GET"));
    r.allow = lookup ? "GET, HEAD, POST" : "GET, HEAD";
    r.route = route;
    return r;
  }
  handlerStep step = [&]() -> handlerStep {
    if (!req.hasAuthorization) {
      httpResponse r =
          failure(401, "unauthorized", "缺少 API 密钥，请在 Authorization 头中以 Bearer 方式提供");
      r.wwwAuthenticate = kNoTokenChallenge;
      return r;
    }
    auto data = data_.load();
    const auto token = bearerToken(req.authorization);
    const auto index = token ? data->keys.find(*token) : std::nullopt;
    if (!index) {
      httpResponse r = failure(401, "unauthorized", "API 密钥无效");
      r.wwwAuthenticate = token ? kBadTokenChallenge : kNoTokenChallenge;
      return r;
    }
    if (!lookup) {
      // Charges nothing, and counts against the rate as any request does.
      pendingLookup p = callFor(req, std::move(data), *index, 0);
      p.quotaOnly = true;
      return p;
    }
    // HEAD is a GET whose body is not sent: counted and charged alike, or it would be a free,
    // unmetered lookup whose Content-Length tells the answer.
    return isGet ? single(req, std::move(data), *index) : batch(req, std::move(data), *index);
  }();
  if (auto* r = std::get_if<httpResponse>(&step)) r->route = route;
  return step;
}

httpResponse serviceHandler::operations(const httpRequest& req) {
  const std::string_view path = pathOf(req.target);
  const bool health = path == kHealthPath;
  const std::string_view route = health ? "healthz" : path == kReadyPath ? "readyz" : "metrics";
  httpResponse r;
  r.route = route;
  if (req.method != "GET" && req.method != "HEAD") {
    r = failure(405, "method_not_allowed",
                "不支持的请求方法 " + shown(req.method) + "，请使用 GET");
    r.allow = "GET, HEAD";
    r.route = route;
    return r;
  }
  if (path == kReadyPath) {
    // Ready: not draining and lookups can be served, as far as the quota store knows from
    // what its calls last got; this asks it nothing and never waits. The second line says why
    // not, for the operator reading a balancer's health log.
    r.contentType = kTextType;
    if (draining_) {
      r.status = 503;
      r.body = "draining\n";
    } else if (const std::string why = quota_->unready(); !why.empty()) {
      r.status = 503;
      r.body = "quota store unavailable\n" + why + "\n";
    } else {
      r.body = "ready\n";
    }
    return r;
  }
  if (health) {
    r.contentType = kTextType;
    if (draining_) {
      r.status = 503;
      r.body = "draining\n";
    } else {
      r.body = "ok\n";
    }
    return r;
  }
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  r.body = metrics_.exposition(settings_.version);
  return r;
}

pendingLookup serviceHandler::callFor(const httpRequest& req,
                                      std::shared_ptr<const serviceData> data, std::size_t key,
                                      std::int64_t addresses) {
  const keyring& keys = data->keys;
  const auto now = wallClock::now();
  pendingLookup p;
  p.call = {.key = keys.id(key),
            .addresses = addresses,
            .now = now,
            .deadline = steadyClock::now() + kQuotaDeadline,
            .limits = keys.limitsOf(key)};
  p.keyName = keys.entry(key).name;
  p.plan = keys.plan(keys.entry(key).plan).name;
  p.gzip = acceptsGzip(req.acceptEncoding);
  p.data = std::move(data);
  return p;
}

handlerStep serviceHandler::single(const httpRequest& req, std::shared_ptr<const serviceData> data,
                                   std::size_t key) {
  const auto ip = queryParameter(req.target, "ip");
  if (!ip)
    return rateFirst(req, std::move(data), key, failure(400, "bad_request", "缺少查询参数 ip"));
  // Blanks around the address are refused, not trimmed: the answer echoes `ip` as it came.
  if (!parseAddress(*ip)) {
    httpResponse r = invalidAddress("不是有效的 IP 地址: " + cli::quote(ip->substr(0, 100)));
    r.addresses = 1;
    return rateFirst(req, std::move(data), key, std::move(r));
  }
  pendingLookup p = callFor(req, std::move(data), key, 1);
  p.ips.push_back(*ip);
  return p;
}

handlerStep serviceHandler::batch(const httpRequest& req, std::shared_ptr<const serviceData> data,
                                  std::size_t key) {
  cli::batchRequest request;
  if (auto read = cli::readJSON(req.body, request); !read) {
    return rateFirst(req, std::move(data), key,
                     failure(400, "bad_request", "请求体不是有效的 JSON: " + read.error().text()));
  }
  const auto n = static_cast<std::int64_t>(request.IPs.size());
  if (request.IPs.empty() || request.IPs.size() > kMaxBatch) {
    httpResponse r = failure(400, "bad_request",
                             "ips 须包含 1 到 " + std::to_string(kMaxBatch) + " 个地址，收到 " +
                                 std::to_string(n) + " 个");
    r.addresses = n;
    return rateFirst(req, std::move(data), key, std::move(r));
  }
  // A value that is not an address is the caller's mistake: the whole batch is refused before
  // anything is charged, naming the first such value so that it can be found in a long list.
  for (std::size_t i = 0; i < request.IPs.size(); ++i) {
    const std::string& ip = request.IPs[i];
    if (parseAddress(ip)) continue;
    httpResponse r = invalidAddress("第 " + std::to_string(i + 1) + " 个地址不是有效的 IP 地址: " +
                                    cli::quote(std::string_view(ip).substr(0, 100)));
    r.addresses = n;
    return rateFirst(req, std::move(data), key, std::move(r));
  }
  pendingLookup p = callFor(req, std::move(data), key, n);
  p.batch = true;
  p.ips = std::move(request.IPs);
  return p;
}

handlerStep serviceHandler::rateFirst(const httpRequest& req,
                                      std::shared_ptr<const serviceData> data, std::size_t key,
                                      httpResponse invalid) {
  pendingLookup p = callFor(req, std::move(data), key, 0);
  p.invalid = std::move(invalid);
  return p;
}

httpResponse serviceHandler::failure(int status, std::string_view code, std::string message,
                                     const cli::Quota* quota) {
  quotaEnvelope envelope;
  envelope.Error.Code = std::string(code);
  envelope.Error.Message = std::move(message);
  envelope.Error.RequestID = newRequestID();
  httpResponse r;
  r.status = status;
  r.requestID = envelope.Error.RequestID;
  r.contentType = kJSONType;
  if (quota == nullptr) {
    r.body = cli::writeJSON(cli::errorEnvelope{std::move(envelope.Error)}, kWireStyle);
  } else {
    envelope.quota = *quota;
    r.body = cli::writeRecord(envelope, quotaEnvelopeFields(), kWireStyle);
  }
  return r;
}

httpResponse serviceHandler::invalidAddress(std::string message) {
  metrics_.invalidAddress();
  return failure(400, "invalid_ip", std::move(message));
}

httpResponse serviceHandler::failureForStatus(int status) {
  switch (status) {
    case 413:
      return failure(413, "payload_too_large",
                     "请求体过大（上限 " + std::to_string(settings_.maxBody) + " 字节）");
    case 408:
      return failure(408, "request_timeout", "请求未能在时限内收齐");
    default:
      return failure(status, codeForStatus(status),
                     status >= 500 ? "服务器内部错误" : "请求格式不正确");
  }
}

httpResponse serviceHandler::refused(const refusal& why, std::int64_t addresses,
                                     const std::string& plan) {
  httpResponse r;
  const cli::Quota& q = why.quota;
  switch (why.why) {
    case refusal::kind::rateLimited:
      metrics_.rateRefused(plan);
      r = failure(429, "rate_limited",
                  "请求过于频繁，每分钟最多 " + std::to_string(q.RateLimit) + " 次，请稍后再试",
                  &q);
      break;
    case refusal::kind::quotaExceeded:
      metrics_.quotaRefused(plan);
      r = addresses == 1 && q.Remaining == 0
              ? failure(429, "quota_exceeded",
                        "今日查询额度已用完（每天 " + std::to_string(q.DailyLimit) +
                            " 个地址），将于 " + q.ResetAt + " 恢复",
                        &q)
              : failure(429, "quota_exceeded",
                        "今日查询额度不足：本次需要 " + std::to_string(addresses) + " 个，剩余 " +
                            std::to_string(q.Remaining) + " 个，将于 " + q.ResetAt + " 恢复",
                        &q);
      break;
    case refusal::kind::unavailable:
      // Never an unmetered answer: without its quota store the service answers nothing.
      r = failure(503, "service_unavailable", "配额服务暂时不可用，请稍后再试");
      r.problem = why.detail;
      break;
  }
  r.retryAfter = why.retryAfterSeconds;
  r.addresses = addresses;
  return r;
}

void serviceHandler::compress(bool gzip, httpResponse& r) {
  if (r.body.size() <= kGzipThreshold || !gzip) return;
  if (auto packed = gzip_.compress(r.body)) {
    r.body = std::move(*packed);
    r.gzipped = true;
  }
}

}  // namespace orvale::server
