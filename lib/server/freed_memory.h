// Memory the process freed, handed back to the system on a thread of its own. glibc keeps what
// each thread's heap freed (an event loop's heap gives memory back only from its top), and
// handing it back walks every heap: some 35 ms after 4,000 connections closed, which no event
// loop should spend.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.h"

namespace orvale::server {

class freedMemory {
 public:
  freedMemory() = default;
  freedMemory(const freedMemory&) = delete;
  freedMemory& operator=(const freedMemory&) = delete;
  ~freedMemory() { stop(); }

  // Starts the thread.
  cli::Status start();
  // Asks for freed memory to be handed back soon; never waits for it.
  void handBack();
  // Ends the thread (a hand-back under way is finished first).
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvale::server
