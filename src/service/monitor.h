// The monitor: the service's background housekeeping. 20 seconds after
// the start and then an hour after the end of each pass it purges old
// mail-log rows and stale unknown senders and checks the Microsoft 365
// credentials. An expiring or expired credential is reported at most once
// per tenant and local calendar day (the day is kept in the store, so a
// restart does not repeat it): in the log, the system log and, when
// configured, by mail to the administrator through the tenant's own
// upstream sender.
#pragma once

#include <functional>
#include <string>

#include "applog/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "platform/syslog.h"
#include "queue/worker.h"
#include "store/store.h"

namespace pw::service {

inline constexpr Duration FirstPass = std::chrono::seconds(20);
inline constexpr Duration PassInterval = std::chrono::hours(1);
// Unknown senders not seen for this many days are forgotten.
inline constexpr int64_t UnknownRetentionDays = 30;

struct MonitorConfig {
  store::Store* Store = nullptr;
  std::function<model::Settings()> Settings;  // the core's cached settings
  const applog::Logger* Log = nullptr;
  platform::SystemLog* SysLog = nullptr;
  queue::SenderFunc Sender;          // the core's cached sender of a tenant
  const pw::Clock* Clock = nullptr;  // unset: the system clock
  // Waits d or until ctx is cancelled (false then). Unset: ctx.SleepFor.
  std::function<bool(const Context&, Duration)> Sleep;
  std::string Hostname;  // named in the notice mail
};

class Monitor {
 public:
  explicit Monitor(MonitorConfig cfg);

  // The timer loop: returns once ctx is cancelled (also during a wait); a
  // running pass is not interrupted by the loop itself.
  void Run(const Context& ctx);
  // One pass.
  void housekeeping(const Context& ctx);
  // The expiry check of one tenant.
  void checkExpiry(const Context& ctx, const model::Tenant& tenant, const model::Settings& settings);
  // One notice mail through the tenant's upstream sender, not queued, not
  // in the mail log.
  Result<> notify(const Context& ctx, const model::Tenant& tenant, const std::string& to, const std::string& subject,
                  const std::string& text);

 private:
  [[nodiscard]] TimePoint now() const { return cfg_.Clock->Now(); }
  MonitorConfig cfg_;
};

}  // namespace pw::service
