// The updater's checks of a downloaded MaxMind DB file: any bytes, as a file, are refused with a
// message or described, never crash or hang the walk of the search tree and the records.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz.h"
#include "server/updater.h"

using namespace orvale;

// libmaxminddb 1.7.1 leaks a pool of its own (4.6 KB) when MMDB_open refuses some malformed
// metadata, whatever its caller does; the target looks for faults of the checks, not that one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libmaxminddb reads files only; one per process, written anew for each input.
  static const std::string path = "/tmp/fuzz_mmdb_check." + std::to_string(getpid()) + ".mmdb";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto facts = server::inspectMMDB(path);
  if (facts) {
    fuzz::check(facts->size == size, "the size is the file's");
  } else {
    fuzz::check(!facts.error().text().empty(), "a refusal says why");
  }
  return 0;
}
