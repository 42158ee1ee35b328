// The keys file reader: any bytes either read, with every key findable at its own index, named,
// on a plan that exists; or are refused naming the file and a line.
#include "fuzz.h"
#include "server/keys.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  auto file = server::parseKeysFile(text, "k", {});
  if (!file) {
    const std::string why = file.error().text();
    fuzz::check(why.starts_with("密钥文件 k 第 "), "a refusal names the file and the line", why);
    return 0;
  }
  const server::keyring& keys = file->keys;
  std::string digests;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const server::keyEntry& e = keys.entry(i);
    fuzz::check(keys.find(e.digest) == i, "a key is found at its own index", e.name);
    fuzz::check(!e.name.empty() && e.line > 0, "a key has a name and a line", e.name);
    fuzz::check(e.plan < keys.plans(), "a key's plan exists", e.name);
    fuzz::check(e.label.empty() || server::validKeyName(e.label), "a label reads back", e.label);
    digests += server::digestText(e.digest) + "\n";
  }
  // The same keys written as digests read back as the same keys.
  auto again = server::parseKeysFile(digests, "k", {});
  fuzz::check(again && again->keys.size() == keys.size(), "digest lines read back", digests);
  return 0;
}
