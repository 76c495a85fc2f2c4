// The daily log file: postwerft-YYYYMMDD.log in the log directory, opened
// for appending (a restart on the same day continues the file), switched
// with the first record of a new local day, and older files removed after
// `Keep` days by a clean-up that runs in its own thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "applog/logger.h"
#include "base/clock.h"
#include "platform/files.h"

namespace pw::applog {

class RollingFile final : public Sink {
 public:
  // keep <= 0 means 30 days.
  RollingFile(std::string dir, int64_t keep, const Clock& clock = SystemClock::Instance());
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  Result<> Write(std::string_view bytes) override;
  // Closes the current file; later writes of the same day fail.
  Result<> Close();
  void SetKeep(int64_t days) { keep_.store(days); }
  // Waits for a running clean-up (tests; the destructor does it too).
  void WaitCleanup();

 private:
  void cleanup() const;

  const std::string dir_;
  const Clock* clock_;
  std::atomic<int64_t> keep_;
  std::mutex mu_;
  std::string day_;          // guarded by mu_
  platform::UniqueFd file_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  std::jthread cleaner_;     // guarded by mu_; the last clean-up started
};

// Starts a logger over a new rolling file in `dir` (first target) and the
// extra sinks (e.g. the console).
struct LoggerWithFile {
  std::shared_ptr<Logger> log;
  std::shared_ptr<RollingFile> file;
};
LoggerWithFile New(const std::string& dir, int64_t keep, Level min, std::vector<std::shared_ptr<Sink>> extra,
                   const Clock& clock = SystemClock::Instance());

}  // namespace pw::applog
