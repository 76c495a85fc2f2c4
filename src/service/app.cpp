#include "service/app.h"

#include <fmt/format.h>

#include <condition_variable>

#include "base/text.h"
#include "brand/brand.h"
#include "platform/machine_protector.h"

namespace pw::service {

namespace {

// The protector's entropy. It must never change: blobs sealed with one
// value cannot be opened with another.
std::string Entropy() {
  return std::string("Post") + "werft" + "-v1";
}

}  // namespace

std::string Platform() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux/") + arch;
}

Result<std::unique_ptr<App>> App::Start(const Context& ctx, const Options& opts) {
  std::unique_ptr<App> app(new App());
  app->paths_ = platform::ResolvePaths(opts.DataDir);
  const auto& paths = app->paths_;
  if (auto r = platform::Ensure(paths); !r)
    return Fail(Error("Datenverzeichnis " + paths.Data + ": " + r.error().Message(), r.error()));

  auto sys = platform::OpenSystemLog();
  app->sysLog_ = sys ? std::move(*sys) : platform::nopSys();

  std::vector<std::shared_ptr<applog::Sink>> extra;
  if (opts.Console) extra.push_back(std::make_shared<applog::StderrSink>());
  auto logging = applog::New(paths.Logs, 30, opts.Debug ? applog::Level::Debug : applog::Level::Info, extra);
  app->log_ = logging.log;
  app->logFile_ = logging.file;

  auto protector = platform::NewMachineProtector(Entropy(), platform::MachineKeyPath());
  if (!protector) {
    app->log_->Error("Schlüssel für gespeicherte Geheimnisse nicht verfügbar", {{"fehler", protector.error()}});
    app->sysLog_->Error("Postwerft: " + protector.error().Message());
    return Fail(protector.error());
  }
  app->protector_ = std::shared_ptr<const secret::Protector>(std::move(*protector));

  auto db = store::Store::Open(paths.DB, app->protector_);
  if (!db) {
    app->sysLog_->Error("Postwerft: Datenbank nicht verfügbar: " + db.error().Message());
    return Fail(db.error());
  }
  app->store_ = std::move(*db);

  auto settings = app->store_->Settings(ctx);
  if (!settings) return Fail(settings.error());
  app->setSettings(*settings);
  app->started_ = SystemClock::Instance().Now();

  std::string line = fmt::format("{} {} gestartet ({}), Daten: {}, SMTP: {}", brand::kProduct, brand::Version,
                                 Platform(), paths.Data, ListText({}));
  app->log_->Info(line);
  app->sysLog_->Info(line);
  app->running_ = true;
  return app;
}

// A start that failed half-way closes what it opened here.
App::~App() {
  Stop();
  if (store_) (void)store_->Close();
  if (sysLog_) (void)sysLog_->Close();
  if (logFile_) (void)logFile_->Close();
}

void App::Stop() {
  if (!running_) return;
  running_ = false;
  log_->Info("Postwerft beendet");
  sysLog_->Info("Postwerft beendet");
  if (auto r = store_->Close(); !r) log_->Error("Datenbank schließen", {{"fehler", r.error()}});
  (void)sysLog_->Close();
  (void)logFile_->Close();
}

model::Settings App::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void App::setSettings(const model::Settings& settings) {
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }
  logFile_->SetKeep(settings.LogRetentionDays);
}

Result<> Run(const Context& ctx, const Options& opts, const std::function<void()>& ready) {
  auto app = App::Start(ctx, opts);
  if (!app) return Fail(app.error());
  if (ready) ready();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.StopToken(), [] { return false; });
  (*app)->Stop();
  return Ok();
}

}  // namespace pw::service
