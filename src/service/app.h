// The service core: owns every live component of the running service and
// starts and stops them in a fixed order. Control methods and the monitor
// work on the App; the service program drives Start and Stop.
//
// Start order: data directory, system log, application log, secret
// protector, store and settings, spool recovery, TLS certificate, ban
// list, queue worker, SMTP listeners, worker and monitor tasks, control
// channel, start-up line. Only the data directory, the protector, the
// database and the settings can fail the start; everything after them is
// logged and the service runs on.
//
// The control methods are members too, one file per job: the dispatcher
// and the thin methods (api.cpp), the status report (status.cpp), settings
// and tenant changes with the connection test and test mail (changes.cpp)
// and the diagnostics (diag.cpp). The monitor is its own class
// (monitor.h), fed by the core.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
#include "service/api.h"
#include "service/records.h"
#include "smtpd/server.h"
#include "store/store.h"
#include "tlsutil/manager.h"
#include "upstream/upstream.h"

namespace pw::json {
using Json = nlohmann::ordered_json;
}
namespace pw::ipc {
class Listener;
}
namespace pw::graph {
class TokenSource;
}

namespace pw::service {

class Monitor;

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

  // Shuts the core down; the caller cancels the lifetime context first
  // (Stop cancels the core's own tasks in any case). Waits for the control
  // requests, the monitor, a listener restart and the deliveries that are
  // still running (they see the cancellation) before the database closes.
  void Stop();

  // A copy of the cached settings.
  [[nodiscard]] model::Settings Settings() const;
  // Replaces the cached settings and applies the log retention.
  void setSettings(const model::Settings& settings);

  // Stops the listeners, reloads the TLS certificate and opens the
  // listeners of the cached settings again. One restart at a time.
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

  // --- control methods (api.cpp) ---

  // The dispatcher the control channel calls for each request: the method
  // by its exact name, the parameters decoded onto a zero record ("ungültige
  // Parameter: …"), "unbekannte Methode %q" for any other name.
  Result<json::Json> handle(const Context& ctx, const std::string& method, const json::Json& params);
  // The device with its clear password and where it should send to.
  Result<DeviceDetails> deviceDetails(const Context& ctx, int64_t id);
  // From the cached settings.
  [[nodiscard]] ListenerPorts listenerPorts() const;
  // The settings' device address, else the local address that suits the
  // device's networks.
  [[nodiscard]] std::string serverAddress(const std::vector<std::string>& deviceNets) const;
  // The unknown senders that are not dismissed, with reverse names found
  // within 1.5 seconds for all of them together.
  Result<std::vector<model::UnknownSender>> unknownList(const Context& ctx);
  // Makes an unknown sender a device, forgets the sender and lifts its ban.
  Result<DeviceDetails> adoptUnknown(const Context& ctx, const AdoptRequest& req);
  // Whether host:port reaches this service's own listeners.
  bool isSelf(const Context& ctx, const std::string& host, int64_t port) const;

  // --- status report (status.cpp) ---
  Result<Status> status(const Context& ctx);

  // --- changes and tests (changes.cpp) ---
  // Validates, fills defaults, stores, renews the cached settings and
  // restarts the listeners in a task of their own when they are affected.
  Result<model::Settings> saveSettings(const Context& ctx, model::Settings settings);
  // Stores tenant 1 with the credentials that came with it, empties the
  // sender cache and wakes the worker; returns the tenant as stored.
  Result<model::Tenant> saveTenant(const Context& ctx, TenantSave req);
  // A fresh sender's connection set-up or sign-in; never fails as a method.
  TestResult testConnection(const Context& ctx);
  // One mail through a fresh sender, recorded in the mail log.
  TestResult testMail(const Context& ctx, const std::string& from, const std::string& to);

  // --- diagnostics (diag.cpp) ---
  std::vector<Check> Diagnose(const Context& ctx);
  std::vector<Check> diagUpstream(const Context& ctx, const model::Tenant& tenant);

 private:
  App() = default;
  void startListeners();
  void onDead(const model::QueueItem& row, const upstream::Error& e) const;
  // A sender with the token source it signs in with (Microsoft 365 only).
  struct builtSender {
    std::shared_ptr<upstream::Sender> sender;
    std::shared_ptr<graph::TokenSource> tokens;
  };
  Result<builtSender> build(const Context& ctx, int64_t tenantID);
  // PickupDir of the tenant: relative paths under the data directory,
  // empty means the pickup folder.
  [[nodiscard]] std::string pickupDir(const model::Tenant& tenant) const;
  // RestartListeners in a task that Stop joins.
  void restartListenersAsync();
  // Renews the core after an import wrote something.
  void renewAfterImport(const Context& ctx, bool settingsChanged);
  void openControlChannel();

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
  // The core's own lifetime, a child of Start's context; Stop cancels it.
  std::unique_ptr<CancelSource> life_;
  std::unique_ptr<Monitor> monitor_;
  std::jthread monitorTask_;
  std::unique_ptr<ipc::Listener> control_;
  std::jthread controlTask_;
  std::mutex restartMu_;  // one listener restart at a time
  struct restartTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<restartTask> restarts_;  // guarded by tasksMu_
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
// started and `stopping` when the stop begins, before the core shuts down
// (the service mode reports both to systemd there).
Result<> Run(const Context& ctx, const Options& opts, const std::function<void()>& ready = {},
             const std::function<void()>& stopping = {});

// "linux/amd64": the system and architecture this build runs on.
std::string Platform();

}  // namespace pw::service
