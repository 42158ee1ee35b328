// Finds where an address is, from the libloc location database, with Chinese names from ICU.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "server/address.h"
#include "server/libloc_networks.h"
#include "server/subdivisions.h"
#include "wire/records.h"

struct loc_ctx;
struct loc_database;
struct MMDB_s;

namespace orvale::server {

using cli::Error;

// What the database says about one country: its Simplified Chinese name and continent.
struct countryNames {
  std::string name;       // "美国"; the code itself when ICU has no name for it
  std::string continent;  // "北美洲", or empty when the database gives none
};

// Country code → names, searchable by a string_view without making a string first.
using countryTable = std::unordered_map<std::string, countryNames, textHash, std::equal_to<>>;

// The names of the autonomous systems, by number, in one block of text.
struct asNameTable {
  struct entry {
    std::uint32_t number;
    std::uint32_t offset;  // into text
    std::uint32_t length;
  };
  std::vector<entry> entries;  // sorted by number
  std::string text;

  // The name of AS `number`; empty when the table has none.
  std::string_view find(std::uint32_t number) const;
};

// The Simplified Chinese name of a country or region code ("US" → "美国"), from ICU.
std::string chineseRegionName(std::string_view code);

// The Simplified Chinese name of one of libloc's continent codes (AF, AN, AS, EU, NA, OC, SA);
// empty for anything else.
std::string chineseContinentName(std::string_view code);

// One file the locator answers from, and when its data was made.
struct dataFile {
  std::string path;
  long long builtAt = 0;  // seconds since the epoch
};

// The location database, opened once and shared by every request thread.
//
// libloc's objects keep plain (non-atomic) reference counts, so one database handle must not be
// used by two threads at once. The locator therefore opens the file once per lane and gives each
// lookup a lane of its own; the file is mapped, so the lanes share its pages.
class addressLocator {
 public:
  // Opens `path` with `lanes` handles (at least one), and the MaxMind DB files `mmdb`, which
  // answer before the libloc data where they cover an address: city-level files in either
  // layout (GeoIP2's nested records or DB-IP's flat ones, told apart by database_type or by the
  // fields of their records), at most one per IP version or one for both, and at most one file
  // of autonomous systems. Subdivisions are named in Chinese from iso-codes. Fails with a Chinese
  // message when a file cannot be read or is of no kind it knows.
  static std::expected<std::unique_ptr<addressLocator>, Error> open(
      const std::string& path, std::size_t lanes, const std::vector<std::string>& mmdb = {});
  ~addressLocator();
  addressLocator(const addressLocator&) = delete;
  addressLocator& operator=(const addressLocator&) = delete;

  // The answer for one address text, as the service sends it: reserved ranges are answered
  // without the database, an address the data does not cover is found=false, and text that is
  // not an address is found=false with a note saying so. "ip" is the text as given.
  cli::Result lookup(std::string_view text) const;

  // When the database was made (seconds since the epoch), for the start-up line.
  long long createdAt() const;

  // Every file answered from, the libloc database first, as given when opened.
  const std::vector<dataFile>& files() const { return files_; }

  // Who made the data the answers come from, as their licences ask to be named: the libloc
  // database, and DB-IP or the database_type of each MaxMind DB file. ASCII, one line.
  const std::string& sources() const { return sources_; }

 private:
  struct lane {
    loc_ctx* ctx = nullptr;
    loc_database* db = nullptr;
    std::mutex mutex;
  };

  addressLocator() = default;
  // Each fills what its data knows and narrows `prefix` (bits, counted over IPv6's 128) to the
  // network that data holds for; false when it does not cover the address.
  bool locate(const address& a, cli::Result& out, unsigned& prefix) const;
  bool locateInMMDB(const address& a, cli::Result& out, unsigned& prefix) const;
  bool locateCity(const address& a, cli::Result& out, unsigned& prefix) const;
  std::expected<void, Error> addMMDB(const std::string& file);
  lane& acquire(std::unique_lock<std::mutex>& hold) const;

  std::vector<dataFile> files_;
  std::vector<std::unique_ptr<lane>> lanes_;
  mutable std::atomic<std::size_t> next_{0};
  // Filled at open and only read afterwards: country code → names.
  countryTable countries_;
  asNameTable asNames_;
  liblocNetworks nesting_;  // how far each libloc answer holds
  // Read-only maps, safe to search from any thread; closed by the destructor.
  struct cityFile;
  std::vector<cityFile> cities_;
  std::unique_ptr<MMDB_s> networks_;
  std::unique_ptr<subdivisionNames> subdivisions_;  // only with city files
  std::string sources_;
};

}  // namespace orvale::server
