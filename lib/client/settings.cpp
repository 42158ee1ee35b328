#include "client/settings.h"

#include "base/text.h"
#include "client/config.h"
#include "client/url.h"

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

namespace {

// The first present source: the option when given (even empty), else the trimmed variable, else
// the trimmed file value; "" when none is present.
std::string firstPresent(const flagValues& flags, std::string_view longName,
                         std::string_view shortName, std::string_view flagValue,
                         std::string_view envValue, std::string_view fileValue) {
  if (flagGiven(flags, longName, shortName)) return std::string(flagValue);
  if (!trim(envValue).empty()) return std::string(trim(envValue));
  return std::string(trim(fileValue));
}

std::expected<duration, Error> resolveTimeout(const getenvFunc& getenv, const flagValues& flags,
                                              const fileConfig& file) {
  if (flagGiven(flags, "timeout", "t")) return flags.timeout;
  if (const std::string env = getenv("ORVALE_TIMEOUT"); !trim(env).empty()) {
    auto d = parseDuration(trim(env));
    if (!d)
      return fail(Error::wrap("环境变量 ORVALE_TIMEOUT 不是有效的时长: ", std::move(d.error())));
    return *d;
  }
  if (!trim(file.Timeout).empty()) {
    auto d = parseDuration(trim(file.Timeout));
    if (!d) return fail(Error::wrap("配置文件里的 timeout 不是有效的时长: ", std::move(d.error())));
    return *d;
  }
  return defaultTimeout;
}

}  // namespace

std::expected<options, Error> resolveOptions(const getenvFunc& getenv,
                                             const userConfigDirFunc& userConfigDir,
                                             const flagValues& flags) {
  auto file = readConfig(configFilePath(getenv, userConfigDir, flags));
  if (!file) return fail(std::move(file.error()));

  options out;
  out.asJSON = flags.asJSON;

  std::string address =
      firstPresent(flags, "url", "u", flags.baseURL, getenv("ORVALE_URL"), file->URL);
  if (!flagGiven(flags, "url", "u") && address.empty()) address = defaultBaseURL;
  auto base = normalizeBaseURL(address);
  if (!base) return fail(std::move(base.error()));
  out.baseURL = std::move(*base);

  out.apiKey = std::string(
      trim(firstPresent(flags, "key", "k", flags.apiKey, getenv("ORVALE_API_KEY"), file->APIKey)));
  if (out.apiKey.empty()) {
    return fail("未配置 API 密钥。设置 ORVALE_API_KEY，或在配置文件里写 api_key，或使用 --key");
  }

  auto timeout = resolveTimeout(getenv, flags, *file);
  if (!timeout) return fail(std::move(timeout.error()));
  if (*timeout <= 0) return fail("请求超时时间必须大于 0");
  out.timeout = *timeout;
  return out;
}

}  // namespace orvale::cli
