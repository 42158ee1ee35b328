#include "cli/settings.h"

#include "cli/text.h"
#include "cli/url.h"

namespace orvale::cli {

std::expected<std::string, Error> normalizeBaseURL(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail("API 地址不能为空");
  auto url = parseURL(trimmed);
  if (!url) return fail(Error::wrap("API 地址无效: ", std::move(url.error())));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail("API 地址必须以 http:// 或 https:// 开头");
  }
  // The host text includes the port, so an address like http://:8080 passes.
  if (url->host.empty()) return fail("API 地址缺少主机名");
  if (!url->rawQuery.empty() || !url->fragment.empty()) {
    return fail("API 地址不能带查询参数或片段");
  }
  // Only the decoded path loses its slashes: an escaped form that no longer decodes to it is
  // then dropped by the writer in favour of the default escaping.
  while (url->path.ends_with('/')) url->path.pop_back();
  return writeURL(*url);
}

}  // namespace orvale::cli
