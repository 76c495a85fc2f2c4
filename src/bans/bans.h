// The two in-memory guards of the SMTP intake. The ban list counts failed
// logins per client address and, after too many within a window, refuses
// new connections from that address for a while (protection against
// password guessing). The rate limiter caps the mail transactions a device
// may start per minute. Both live only in memory: a restart forgets them.
//
// Addresses are keys as plain address texts ("192.168.1.5", "2001:db8::1");
// the intake unmaps IPv4-mapped IPv6 peers before it asks. Every operation
// is safe to call from any connection or control task at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "model/model.h"

namespace pw::bans {

// Above this many tracked addresses the failure table is emptied, which
// keeps memory bounded under a distributed guessing attack at the price of
// forgetting partial counts.
inline constexpr size_t MaxTrackedAddresses = 10000;

struct BanSettings {
  int64_t maxFailures = 1;  // the failure that reaches this count bans
  Duration window{};        // failures older than this are forgotten
  Duration length{};        // how long a ban lasts
};

// Read once per failure, so a settings change applies at the next one.
using SettingsFunc = std::function<BanSettings()>;

// From the global settings: BanMaxFailures failures within BanWindowMinutes
// ban for BanMinutes; a value of 0 or less counts as 1.
BanSettings SettingsFrom(const model::Settings& settings);

// Whether an address is banned, and until when (zero time when not).
struct BanState {
  bool banned = false;
  TimePoint until{};
};

class BanList {
 public:
  explicit BanList(SettingsFunc settings, const Clock& clock = SystemClock::Instance());
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // Connection acceptance. Banned up to and including the end time; an
  // expired ban is removed here.
  BanState Banned(const std::string& ip);
  // A failed login. The failure that reaches the maximum within the window
  // starts (or renews) the ban and clears the address's history.
  BanState Fail(const std::string& ip);
  // A successful login forgets the failures; a ban stays.
  void Success(const std::string& ip);
  // The bans still running, address text → end. A copy.
  [[nodiscard]] std::map<std::string, TimePoint> List() const;
  // Lifts a ban and forgets the failures.
  void Unban(const std::string& ip);

 private:
  SettingsFunc settings_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<TimePoint>> failures_;  // guarded by mu_; oldest first
  std::unordered_map<std::string, TimePoint> banned_;                 // guarded by mu_
};

class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock = SystemClock::Instance());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // One mail transaction (MAIL command) of a device. A fixed one-minute
  // window opens with the first transaction after the previous one ran
  // out; a refused attempt is not counted. A limit of 0 or less is
  // unlimited and records nothing.
  bool Allow(int64_t deviceID, int64_t limitPerMinute);

 private:
  struct Window {
    TimePoint start;
    int64_t n = 0;
  };
  const Clock& clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, Window> win_;  // guarded by mu_; deleted devices stay until restart
};

}  // namespace pw::bans
