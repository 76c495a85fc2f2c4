// The service core: owns every live component of the running service and
// starts and stops them in a fixed order. Control methods and the monitor
// work on the App; the service program drives Start and Stop.
//
// Start order: data directory, system log, application log, secret
// protector, store and settings, then the mail components, then the start-up
// line. Only the data directory, the protector, the database and the
// settings can fail the start; everything after them is logged and the
// service runs on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "applog/rolling_file.h"
#include "base/clock.h"
#include "base/context.h"
#include "model/model.h"
#include "platform/paths.h"
#include "platform/syslog.h"
#include "secret/secret.h"
#include "store/store.h"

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
  void Stop();

  // A copy of the cached settings.
  [[nodiscard]] model::Settings Settings() const;
  // Replaces the cached settings and applies the log retention.
  void setSettings(const model::Settings& settings);

  [[nodiscard]] const platform::Paths& paths() const { return paths_; }
  [[nodiscard]] store::Store& store() const { return *store_; }
  [[nodiscard]] const applog::Logger& log() const { return *log_; }
  [[nodiscard]] platform::SystemLog& sysLog() const { return *sysLog_; }
  [[nodiscard]] TimePoint started() const { return started_; }

 private:
  App() = default;

  platform::Paths paths_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<platform::SystemLog> sysLog_;
  std::shared_ptr<applog::Logger> log_;
  std::shared_ptr<applog::RollingFile> logFile_;
  std::shared_ptr<const secret::Protector> protector_;
  TimePoint started_{};
  bool running_ = false;  // from a complete Start until Stop

  mutable std::mutex mu_;
  model::Settings settings_;  // guarded by mu_
};

// Start, wait until ctx is cancelled, Stop. `ready` runs once the core has
// started (the service mode reports readiness there).
Result<> Run(const Context& ctx, const Options& opts, const std::function<void()>& ready = {});

// "linux/amd64": the system and architecture this build runs on.
std::string Platform();

}  // namespace pw::service
