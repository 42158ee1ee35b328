// The record a run with --remaining keeps beside that file while it runs: which entries of the
// input (numbered in reading order from 0: addresses, and the lines kept without asking) have
// had their results written. The --remaining file itself is written only at the end; should the
// run end without it (killed, the machine down), the same command reads the record, writes
// nothing again for what it names, and asks for the rest.
//
//   orvale-bulk journal 1
//   input 123456 1736012345000000000 /var/log/a.log      size, modification time, name
//   wrote 0 4800                                         entries 0 to 4799
//   finished 20 1736019999000000000                      the --remaining file that ended it
//
// Ranges are appended as the output is written; a range may grow again under the same start.
// Where standard output is a regular file, each write is announced first, with the file and its
// size, and confirmed after:
//
//   intent 2049 1234567 40960 65536                      device, inode, size before, bytes
//   wrote 4800 5455
//   done
//
// so that a process killed between the write and its confirmation leaves a record the next run
// can settle: it finds the file as long as the write made it (the ranges count) or not (they do
// not).
// "finished" names the --remaining file put in place at the end: found beside a file that
// still is that one, the record is from a run that ended, and is thrown away.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "bulk/process.h"

namespace orvale::cli::bulk {

class journal {
 public:
  journal() = default;
  ~journal();
  journal(journal&& other) noexcept;
  journal& operator=(journal&& other) noexcept;

  // The record beside `remainingPath` for a run over `inputs` (regular files): what an earlier
  // run over the same files wrote, carried into a new record that this run goes on with. An
  // earlier record over other files (or changed ones) is an error: its results would be lost
  // or written twice.
  // `output` is standard output now, when it is a regular file.
  static std::expected<journal, Error> open(const std::string& remainingPath,
                                            const std::vector<std::string>& inputs,
                                            const std::optional<outputFileState>& output);

  // The record's file name for a --remaining file.
  static std::string pathFor(const std::string& remainingPath);

  // Whether an earlier run wrote entry `seq`. Asked in increasing order.
  bool written(std::uint64_t seq);
  // How many entries an earlier run wrote.
  std::uint64_t writtenBefore() const { return before_; }

  bool active() const { return file_ != nullptr; }

  // Notes that entries [from, to) have been written (or, after begin(), are in the write
  // announced); on disk after sync().
  void wrote(std::uint64_t from, std::uint64_t to);
  // Announces a write of `bytes` to standard output, which stands as `before`; the ranges noted
  // next are in it. end() confirms it, undo() takes it back.
  void begin(const outputFileState& before, std::size_t bytes);
  void end();
  void undo();
  // Hands what was noted to the system, so that it outlives the process.
  Status sync();
  // Notes that the --remaining file `remainingTemp` is about to replace the one named, which
  // ends the record's use.
  Status finish(const std::string& remainingTemp);
  // Names the file the --remaining text is written to until it is renamed, so that the next
  // run removes it when this one is killed first.
  Status notePartial(const std::string& remainingTemp);
  // Removes the record.
  void remove();

 private:
  struct range {
    std::uint64_t from = 0, to = 0;
  };
  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<range> earlier_;  // sorted, disjoint
  std::size_t cursor_ = 0;
  std::uint64_t before_ = 0;
  std::string pending_;
};

}  // namespace orvale::cli::bulk
