#include "client/client.h"

#include <utility>

#include "base/text.h"
#include "client/url.h"
#include "wire/http_status.h"

namespace orvale::cli {

std::string apiError::text() const {
  std::string out(trim(Message));
  if (out.empty()) out = reasonPhrase(StatusCode);
  // A status without a reason phrase would otherwise leave the user a bare "orvale: ".
  if (out.empty()) out = "HTTP " + std::to_string(StatusCode);
  if (!Code.empty()) out += " (" + Code + ")";
  if (!RequestID.empty()) out += "，request_id=" + RequestID;
  return out;
}

Error parseAPIError(int status, std::string_view body) {
  errorEnvelope envelope;
  if (readJSON(body, envelope) && !envelope.Error.Message.empty()) {
    const apiError e{status, envelope.Error.Code, envelope.Error.Message, envelope.Error.RequestID};
    return Error(e.text());
  }
  std::string excerpt(trim(body));
  if (excerpt.size() > maxErrorExcerpt) {
    // Cut by bytes, as the message promises, even inside a character.
    excerpt.resize(maxErrorExcerpt);
    excerpt += "…";
  }
  if (excerpt.empty()) excerpt = reasonPhrase(status);
  return Error("API 返回 HTTP " + std::to_string(status) + ": " + excerpt);
}

std::expected<std::string, Error> apiClient::endpoint(std::string_view path) const {
  return requestAddress(baseURL, path);
}

Status apiClient::get(std::string_view path, std::string_view ip, singleResponse& out) {
  auto address = endpoint(path);
  if (!address) return fail(address.error());
  auto url = withQuery(*address, "ip", ip);
  if (!url) return fail(url.error());
  return doRequest("GET", *url, std::nullopt,
                   [&out](std::string_view body) { return readJSON(body, out); });
}

Status apiClient::post(std::string_view path, std::vector<std::string> ips, batchAppend& out) {
  auto address = endpoint(path);
  if (!address) return fail(address.error());
  std::string body =
      writeJSON(batchRequest{std::move(ips)}, jsonStyle{.indent = false, .escapeHTML = true});
  return doRequest("POST", *address, std::move(body),
                   [&out](std::string_view answer) { return readJSON(answer, out); });
}

Status apiClient::postBatch(std::string_view path, const std::vector<std::string>& ips,
                            batchAppend& out, exchangeInfo& info) {
  auto address = endpoint(path);
  if (!address) return fail(address.error());
  const batchRequest request{ips};
  std::string body = writeJSON(request, jsonStyle{.indent = false, .escapeHTML = true});
  return doRequest(
      "POST", *address, std::move(body),
      [&out](std::string_view answer) { return readJSON(answer, out); }, &info);
}

Status apiClient::doRequest(std::string_view method, const std::string& url,
                            std::optional<std::string> body,
                            const std::function<Status(std::string_view)>& decode,
                            exchangeInfo* info) {
  httpRequest request{std::string(method), url, {}, std::move(body)};
  request.headers = {
      {"Accept", "application/json"},
      {"Authorization", "Bearer " + apiKey},
      {"User-Agent", userAgent},
  };
  if (plainAnswers) request.headers.emplace_back("Accept-Encoding", "identity");
  if (request.body) request.headers.emplace_back("Content-Type", "application/json");

  auto response = http->send(request, maxResponseBytes);
  if (info != nullptr) {
    *info = exchangeInfo{};
    if (response) {
      info->status = response->status;
      info->retryAfter = response->retryAfter;
      info->rateLimitPolicy = response->rateLimitPolicy;
      info->rateLimit = response->rateLimit;
    } else {
      info->dropped = response.error().dropped;
      info->unreachable = response.error().unreachable;
    }
    errorEnvelope envelope;
    if (response && response->status != 200 && readJSON(response->body, envelope)) {
      info->code = envelope.Error.Code;
    }
  }
  if (!response) {
    const bool duringBody = response.error().where == httpFailure::stage::body;
    return fail(Error::wrap(duringBody ? "读取 API 响应失败: " : "请求 API 失败: ",
                            std::move(response.error().error)));
  }
  if (response->status != 200) return fail(parseAPIError(response->status, response->body));
  if (auto decoded = decode(response->body); !decoded) {
    return fail(Error::wrap("解析 API 响应失败: ", std::move(decoded.error())));
  }
  return {};
}

}  // namespace orvale::cli
