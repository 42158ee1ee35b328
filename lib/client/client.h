// The lookup service client: request addresses, the two requests, and the service's errors.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/transport.h"
#include "wire/records.h"

namespace orvale::cli {

inline constexpr std::string_view lookupPath = "/api/v1/lookup";
// Most bytes of an answer's body that are read; bounds what a misbehaving service can make us hold.
inline constexpr std::size_t maxResponseBytes = 1048576;
// Most bytes of a non-JSON error body quoted in a message.
inline constexpr std::size_t maxErrorExcerpt = 200;

// An error answer in which the service explained itself.
struct apiError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;

  // "<message> (<code>)，request_id=<id>", with the parts that are present.
  std::string text() const;
};

// The error for an answer whose status is not 200: the service's own explanation when the body is
// an error envelope with a message, else "API 返回 HTTP <status>: <excerpt or phrase>".
Error parseAPIError(int status, std::string_view body);

// What a caller that retries on its own learns of one exchange beyond success or failure.
struct exchangeInfo {
  int status = 0;            // the answer's HTTP status; 0 when no answer came
  std::string retryAfter;    // the answer's Retry-After field as sent; "" when absent
  std::string code;          // the service's error code ("rate_limited"), when it explained itself
  bool dropped = false;      // no answer because the connection broke (see httpFailure)
  bool unreachable = false;  // no connection, or no answer in time (see httpFailure)
  std::string rateLimitPolicy, rateLimit;  // the answer's rate fields as sent; "" when absent
};

// The service client of one run.
struct apiClient {
  std::string baseURL;
  std::string apiKey;
  std::string userAgent;  // "orvale/<version>"
  std::unique_ptr<httpClient> http;
  // Asks for answers as they are, not compressed (Accept-Encoding: identity): for a service on
  // this machine, where compressing costs both ends more than sending the bytes.
  bool plainAnswers = false;

  // The full address of a request for `path` under the base address.
  std::expected<std::string, Error> endpoint(std::string_view path) const;
  // Looks one address up with a GET.
  Status get(std::string_view path, std::string_view ip, singleResponse& out);
  // Looks a batch of addresses up with a POST; the addresses become the request body and the
  // results of the answer are appended to out's list.
  Status post(std::string_view path, std::vector<std::string> ips, batchAppend& out);
  // post, for callers that handle refusals themselves: the same request and the same errors,
  // and `info` says what the exchange was (status, Retry-After, the service's code, a drop).
  Status postBatch(std::string_view path, const std::vector<std::string>& ips, batchAppend& out,
                   exchangeInfo& info);
  // Sends one request and decodes a status-200 answer with `decode`.
  Status doRequest(std::string_view method, const std::string& url, std::optional<std::string> body,
                   const std::function<Status(std::string_view)>& decode,
                   exchangeInfo* info = nullptr);
};

}  // namespace orvale::cli
