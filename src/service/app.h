// The service core: owns every live component of the running service and
// starts and stops them in a fixed order. Control methods and the monitor
// work on the App; the service program drives Start and Stop.
//
// Start order: data directory, system log, application log, secret
// protector, store and settings, spool recovery, TLS certificate, ban
// list, queue worker, SMTP listeners, background tasks, start-up line.
// Only the data directory, the protector, the database and the settings
// can fail the start; everything after them is logged and the service
// runs on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "applog/rolling_file.h"
#include "bans/bans.h"
#include "base/clock.h"
#include "base/context.h"
#include "model/model.h"
#include "platform/paths.h"
#include "platform/syslog.h"
#include "queue/spool.h"
#include "queue/worker.h"
#include "secret/secret.h"
#include "smtpd/server.h"
#include "store/store.h"
#include "tlsutil/manager.h"
#include "upstream/upstream.h"

namespace pw::service {

struct Options {
  std::string DataDir;   // empty: POSTWERFT_DATA or the default decides
  bool Console = false;  // also log to the error output
  bool Debug = false;    // log level debug instead of information
};

class App {
 public:
  // ctx is the service lifetime: background tasks end when it is cancelled.
  static Result<std::unique_ptr<App>> Start(const Context& ctx, const Options& opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shuts the core down; the caller cancels the lifetime context first.
  // Waits for the deliveries that are still running (they see the
  // cancellation) before the database closes.
  void Stop();

  // A copy of the cached settings.
  [[nodiscard]] model::Settings Settings() const;
  // Replaces the cached settings and applies the log retention.
  void setSettings(const model::Settings& settings);

  // Stops the listeners, reloads the TLS certificate and opens the
  // listeners of the cached settings again.
  void RestartListeners();
  // The error text of the last listener start; empty when all opened.
  [[nodiscard]] std::string ListenerError() const;

  // The cached upstream sender of a tenant, built on a miss.
  Result<std::shared_ptr<upstream::Sender>> sender(const Context& ctx, int64_t tenantID);
  // A sender built without the cache.
  Result<std::shared_ptr<upstream::Sender>> buildSender(const Context& ctx, int64_t tenantID);
  // Empties the sender cache (after a change of tenant data or credentials).
  void invalidateSenders();

  [[nodiscard]] const platform::Paths& paths() const { return paths_; }
  [[nodiscard]] store::Store& store() const { return *store_; }
  [[nodiscard]] const applog::Logger& log() const { return *log_; }
  [[nodiscard]] platform::SystemLog& sysLog() const { return *sysLog_; }
  [[nodiscard]] const queue::Spool& spool() const { return *spool_; }
  [[nodiscard]] queue::Worker& worker() const { return *worker_; }
  [[nodiscard]] smtpd::Server& smtp() const { return *smtp_; }
  [[nodiscard]] tlsutil::Manager& tls() const { return *tls_; }
  [[nodiscard]] bans::BanList& bans() const { return *bans_; }
  [[nodiscard]] TimePoint started() const { return started_; }
  [[nodiscard]] const std::string& GraphBaseURL() const { return graphBaseURL_; }

 private:
  App() = default;
  void startListeners();
  void onDead(const model::QueueItem& row, const upstream::Error& e) const;

  platform::Paths paths_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<platform::SystemLog> sysLog_;
  std::shared_ptr<applog::Logger> log_;
  std::shared_ptr<applog::RollingFile> logFile_;
  std::shared_ptr<const secret::Protector> protector_;
  std::unique_ptr<queue::Spool> spool_;
  std::unique_ptr<tlsutil::Manager> tls_;
  std::unique_ptr<bans::BanList> bans_;
  std::unique_ptr<bans::RateLimiter> rate_;
  std::unique_ptr<queue::Worker> worker_;
  std::unique_ptr<smtpd::Server> smtp_;
  std::jthread workerTask_;
  TimePoint started_{};
  // The Microsoft Graph v1.0 root, fixed at start (POSTWERFT_GRAPH_URL
  // overrides it); empty with the reason when the override is unusable.
  std::string graphBaseURL_;
  std::string graphURLError_;
  bool running_ = false;  // from a complete Start until Stop

  mutable std::mutex mu_;
  model::Settings settings_;                                      // guarded by mu_
  std::map<int64_t, std::shared_ptr<upstream::Sender>> senders_;  // guarded by mu_
  std::string listenerErr_;                                       // guarded by mu_
};

// Start, wait until ctx is cancelled, Stop. `ready` runs once the core has
// started (the service mode reports readiness there).
Result<> Run(const Context& ctx, const Options& opts, const std::function<void()>& ready = {});

// "linux/amd64": the system and architecture this build runs on.
std::string Platform();

}  // namespace pw::service
