/*
 * Sends a run's addresses through one client and gathers the answers in request order. A single
 * address goes out by GET, more of them as consecutive POST batches appending to one result
 * vector. The first failed call or mismatched count ends the run.
 */
#include "client/lookup.h"

#include <algorithm>
#include <memory>

#include "client/client.h"
#include "client/transport.h"

namespace orvale::cli {

std::expected<lookupResult, Error> lookupAll(const options& settings,
                                             const std::vector<std::string>& addresses,
                                             const getenvFunc& getenv, std::string_view userAgent) {
  apiClient client{settings.baseURL, settings.apiKey, std::string(userAgent),
                   std::make_unique<httpClient>(settings.timeout, getenv)};
  lookupResult out;
  // Nothing to look up: no request is made and the quota keeps its default.
  if (addresses.empty()) return out;

  if (addresses.size() == 1) {
    singleResponse answer;
    if (auto status = client.get(lookupPath, addresses.front(), answer); !status) {
      return std::unexpected(std::move(status.error()));
    }
    out.results.push_back(std::move(answer.result));
    out.quota = std::move(answer.quota);
    return out;
  }

  out.results.reserve(addresses.size());
  // 250 addresses make the ranges 0-100, 100-200 and 200-250.
  for (std::size_t start = 0; start < addresses.size(); start += batchSize) {
    const std::size_t end = std::min(start + batchSize, addresses.size());
    std::vector<std::string> batch(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                                   addresses.begin() + static_cast<std::ptrdiff_t>(end));
    batchAppend answer{&out.results, out.results.size(), {}};
    if (auto status = client.post(lookupPath, std::move(batch), answer); !status) {
      return std::unexpected(std::move(status.error()));
    }
    // Results carry over from earlier batches, so only those past answer.first are counted; a
    // mismatch would pair later results with the wrong addresses.
    if (out.results.size() - answer.first != end - start) {
      return std::unexpected(Error("API 返回的结果数量与请求不一致"));
    }
    out.quota = std::move(answer.quota);
  }
  return out;
}

}  // namespace orvale::cli
