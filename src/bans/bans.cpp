/*
 * Implements the failed-login ban list and the per-device transaction limiter, each with its own
 * mutex over its own tables. Fail reads the settings before locking, keeps only failures still
 * inside the window, and either stores that trimmed history or moves the address into the banned
 * table. Banned and List compare end times with the clock, and only Banned removes an expired
 * entry.
 */
#include "bans/bans.h"

#include <algorithm>
#include <chrono>

namespace pw::bans {

namespace {

// Minutes from a settings value: 0 or less counts as 1; the top is capped
// so that adding the span to a time stamp cannot overflow.
Duration Minutes(int64_t value) {
  // 100 years of 366 days is 52,704,000 minutes, about 3.2e18 ns; added to a current time stamp
  // this stays under the int64 nanosecond range of Duration.
  constexpr int64_t kMaxMinutes = int64_t{100} * 366 * 24 * 60;
  return std::chrono::minutes(std::clamp<int64_t>(value, 1, kMaxMinutes));
}

}  // namespace

BanSettings SettingsFrom(const model::Settings& s) {
  // A maximum below 1 becomes 1, so a single failure then bans.
  return BanSettings{std::max<int64_t>(s.BanMaxFailures, 1), Minutes(s.BanWindowMinutes), Minutes(s.BanMinutes)};
}

BanList::BanList(SettingsFunc settings, const Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

BanState BanList::Banned(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = banned_.find(ip);
  if (it == banned_.end()) return {};
  // The end is inclusive: at exactly the end time the address is still banned.
  if (clock_.Now() <= it->second) return {true, it->second};
  banned_.erase(it);
  return {};
}

BanState BanList::Fail(const std::string& ip) {
  const BanSettings s = settings_();  // outside the lock: it may take the core's lock
  std::lock_guard lock(mu_);
  const TimePoint t = clock_.Now();
  std::vector<TimePoint> recent;
  // The history is rebuilt on each failure, so with a 10-minute window a failure at 12:00 no
  // longer counts at 12:10.
  if (auto it = failures_.find(ip); it != failures_.end()) {
    for (TimePoint f : it->second)
      if (t - f < s.window) recent.push_back(f);
  }
  recent.push_back(t);

  // Example: maximum 3, two recent failures plus this one make 3, so the ban branch runs.
  if (static_cast<int64_t>(recent.size()) < s.maxFailures) {
    failures_[ip] = std::move(recent);
    // The clear runs after the insert and so also drops the entry just stored.
    if (failures_.size() > MaxTrackedAddresses) failures_.clear();
    return {};
  }
  failures_.erase(ip);
  const TimePoint until = t + s.length;
  // A ban while already banned overwrites the end with the later one.
  banned_[ip] = until;
  return {true, until};
}

void BanList::Success(const std::string& ip) {
  std::lock_guard lock(mu_);
  failures_.erase(ip);
}

std::map<std::string, TimePoint> BanList::List() const {
  std::lock_guard lock(mu_);
  const TimePoint t = clock_.Now();
  std::map<std::string, TimePoint> out;
  // An entry whose end equals now is left out here, though Banned still reports it as banned.
  for (const auto& [ip, until] : banned_)
    if (until > t) out.emplace(ip, until);
  return out;
}

void BanList::Unban(const std::string& ip) {
  std::lock_guard lock(mu_);
  failures_.erase(ip);
  banned_.erase(ip);
}

RateLimiter::RateLimiter(const Clock& clock) : clock_(clock) {}

bool RateLimiter::Allow(int64_t deviceID, int64_t limitPerMinute) {
  if (limitPerMinute <= 0) return true;
  std::lock_guard lock(mu_);
  const TimePoint t = clock_.Now();
  auto [it, fresh] = win_.try_emplace(deviceID, Window{t, 0});
  Window& w = it->second;
  // Example: with limit 2, transactions at 0 s and 10 s pass, one at 30 s is refused, and from 60
  // s the window restarts and one passes again.
  if (!fresh && t - w.start >= std::chrono::seconds(60)) w = Window{t, 0};
  if (w.n >= limitPerMinute) return false;
  ++w.n;
  return true;
}

}  // namespace pw::bans
