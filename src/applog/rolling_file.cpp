/*
 * Writes log lines to one file per local day, named postwerft- plus today's Date8 plus .log. Each
 * Write compares today's date with the open file's day. On the first write or a day change, it
 * opens the new file and starts a background thread that deletes files older than keep days. Close
 * is final: later writes fail instead of reopening. New puts the file first among the sinks, so a
 * line the file rejects is not passed on to the extra sinks.
 */
#include "applog/rolling_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/text.h"

namespace pw::applog {

namespace {

constexpr std::string_view kPrefix = "postwerft-";
constexpr std::string_view kSuffix = ".log";

}  // namespace

RollingFile::RollingFile(std::string dir, int64_t keep, const Clock& clock)
    : dir_(std::move(dir)), clock_(&clock), keep_(keep) {}

// Waits for the clean-up thread so that it does not use this object after destruction.
RollingFile::~RollingFile() {
  (void)Close();
  WaitCleanup();
}

Result<> RollingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::string today = Date8(clock_->Now());
  // closed_ stops any reopening after Close, so such writes fall through to the error below.
  if (!closed_ && (!file_.Valid() || today != day_)) {
    file_.Reset();
    std::string path = dir_ + "/" + std::string(kPrefix) + today + std::string(kSuffix);
    // Opened for appending and created owner-only (0600).
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Fail(platform::PathError("open", path, errno));
    file_ = std::move(fd);
    day_ = today;
    // One clean-up per opened file; the previous one has long finished.
    if (cleaner_.joinable()) cleaner_.join();
    cleaner_ = std::jthread([this] { cleanup(); });
  }
  if (!file_.Valid()) return Fail("Protokolldatei ist geschlossen");
  return platform::WriteAll(file_.Get(), bytes);
}

Result<> RollingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return file_.Close();
}

// Moves the thread out under the lock. The jthread's destructor then joins it after the lock is
// released.
void RollingFile::WaitCleanup() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(cleaner_);
  }
}

void RollingFile::cleanup() const {
  int64_t keep = keep_.load();
  // A keep of zero or less means 30 days.
  if (keep <= 0) keep = 30;
  // Calendar days in the local zone, so a daylight-saving change does not
  // shift the cut-off by a day.
  LocalTime now = ToLocal(clock_->Now());
  std::string cutoff =
      Date8(FromLocal(now.year, now.month, now.day - static_cast<int>(keep), now.hour, now.minute, now.second));
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep an unreadable directory or a failed remove from throwing; such files
  // simply stay.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (HasPrefix(name, kPrefix) && HasSuffix(name, kSuffix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The text between the prefix and the suffix is compared as text against the cut-off.
    if (middle < cutoff) std::filesystem::remove(dir_ + "/" + name, ec);
  }
}

LoggerWithFile New(const std::string& dir, int64_t keep, Level min, std::vector<std::shared_ptr<Sink>> extra,
                   const Clock& clock) {
  auto file = std::make_shared<RollingFile>(dir, keep, clock);
  std::vector<std::shared_ptr<Sink>> sinks{file};
  sinks.insert(sinks.end(), extra.begin(), extra.end());
  return {std::make_shared<Logger>(min, std::move(sinks), clock), file};
}

}  // namespace pw::applog
