#include "service/app.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>

#include "base/text.h"
#include "brand/brand.h"
#include "graph/client.h"
#include "graph/token.h"
#include "platform/machine_protector.h"
#include "smtpd/session.h"
#include "upstream/pickup/pickup.h"
#include "upstream/smtprelay/smtprelay.h"

namespace pw::service {

namespace {

using namespace std::chrono_literals;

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
  const applog::Logger& log = *app->log_;

  auto protector = platform::NewServiceProtector();
  if (!protector) {
    log.Error("Schlüssel für gespeicherte Geheimnisse nicht verfügbar", {{"fehler", protector.error()}});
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

  if (auto url = graph::GraphBaseURL(); url) {
    app->graphBaseURL_ = *url;
  } else {
    app->graphURLError_ = url.error().Message();
    log.Error("Microsoft-Graph-Adresse ungültig", {{"fehler", url.error()}});
  }

  // Nothing accepts or delivers mail before the spool agrees with the queue.
  app->spool_ = std::make_unique<queue::Spool>(paths.Queue);
  queue::RecoverSpool(ctx, *app->store_, *app->spool_, log);

  app->tls_ = std::make_unique<tlsutil::Manager>(paths.TLS, *app->protector_, settings->Hostname);
  if (auto r = app->tls_->Load(settings->TLSThumbprint); !r) {
    log.Error("TLS-Zertifikat nicht ladbar, verwende selbstsigniertes", {{"fehler", r.error()}});
    if (auto self = app->tls_->Load(""); !self)
      log.Error("Selbstsigniertes Zertifikat nicht erzeugbar", {{"fehler", self.error()}});
  }

  App* self = app.get();
  app->bans_ = std::make_unique<bans::BanList>([self] { return bans::SettingsFrom(self->Settings()); });
  app->rate_ = std::make_unique<bans::RateLimiter>();

  app->worker_ = std::make_unique<queue::Worker>();
  queue::Worker& worker = *app->worker_;
  worker.Store = app->store_.get();
  worker.Spool = app->spool_.get();
  worker.Log = app->log_.get();
  worker.Sender = [self](const Context& c, int64_t tenant) { return self->sender(c, tenant); };
  worker.MaxAttempts = [self] {
    int64_t n = self->Settings().MaxAttempts;
    return n <= 0 ? 1 : static_cast<int>(n);
  };
  worker.OnDead = [self](const model::QueueItem& row, const upstream::Error& e) { self->onDead(row, e); };
  worker.Concurrency = 3;
  worker.Init();

  smtpd::IntakeConfig intake;
  intake.Store = app->store_.get();
  intake.Spool = app->spool_.get();
  intake.OnEnqueue = [&worker] { worker.Wake(); };
  intake.Log = app->log_;
  intake.TLS = app->tls_.get();
  intake.Bans = app->bans_.get();
  intake.Rate = app->rate_.get();
  app->smtp_ = smtpd::New(std::move(intake));
  app->startListeners();

  app->workerTask_ = std::jthread([&worker, ctx] { worker.Run(ctx); });

  std::string line = fmt::format("{} {} gestartet ({}), Daten: {}, SMTP: {}", brand::kProduct, brand::Version,
                                 Platform(), paths.Data, ListText(app->smtp_->Addresses()));
  log.Info(line);
  app->sysLog_->Info(line);
  app->running_ = true;
  return app;
}

// A start that failed half-way closes what it opened here.
App::~App() {
  Stop();
  if (workerTask_.joinable()) workerTask_.join();
  if (store_) (void)store_->Close();
  if (sysLog_) (void)sysLog_->Close();
  if (logFile_) (void)logFile_->Close();
}

void App::Stop() {
  if (!running_) return;
  running_ = false;
  smtp_->Stop(Context().WithTimeout(20s));
  // The caller has cancelled the lifetime context: the worker stops taking
  // rows, its deliveries see the cancellation, and their outcomes reach the
  // database before it closes.
  if (workerTask_.joinable()) workerTask_.join();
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

std::string App::ListenerError() const {
  std::lock_guard lock(mu_);
  return listenerErr_;
}

void App::startListeners() {
  auto r = smtp_->Start(Settings());
  {
    std::lock_guard lock(mu_);
    listenerErr_ = r ? "" : r.error().Message();
  }
  if (!r) {
    log_->Error("SMTP-Listener", {{"fehler", r.error()}});
    sysLog_->Error("Postwerft: " + r.error().Message());
  }
}

void App::RestartListeners() {
  smtp_->Stop(Context().WithTimeout(30s));
  model::Settings settings = Settings();
  if (auto r = tls_->Load(settings.TLSThumbprint); !r)
    log_->Error("TLS-Zertifikat nicht ladbar", {{"fehler", r.error()}});
  startListeners();
}

void App::onDead(const model::QueueItem& row, const upstream::Error& e) const {
  sysLog_->Error(fmt::format("Postwerft: Mail von {} ({}) an {} konnte nicht zugestellt werden: {}", row.DeviceName,
                             row.From, ListText(row.Recipients), e.Text()));
}

// --- upstream senders ----------------------------------------------------------------

Result<std::shared_ptr<upstream::Sender>> App::sender(const Context& ctx, int64_t tenantID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = senders_.find(tenantID); it != senders_.end()) return it->second;
  }
  auto built = buildSender(ctx, tenantID);
  if (!built) return Fail(built.error());
  std::lock_guard lock(mu_);
  senders_[tenantID] = *built;
  return *built;
}

void App::invalidateSenders() {
  std::lock_guard lock(mu_);
  senders_.clear();
}

Result<std::shared_ptr<upstream::Sender>> App::buildSender(const Context& ctx, int64_t tenantID) {
  auto tenant = store_->Tenant(ctx, tenantID);
  if (!tenant) {
    if (tenant.error().Is(store::ErrNotFound))
      return Fail(upstream::Temporary("Der Versand ist noch nicht eingerichtet – bitte unter „Versand“ speichern"));
    return Fail(tenant.error());
  }
  if (tenant->Driver == model::upstream_driver::kPickup) {
    std::string dir = tenant->PickupDir;
    if (dir.empty())
      dir = paths_.Pickup;
    else if (std::filesystem::path(dir).is_relative())
      dir = (std::filesystem::path(paths_.Data) / dir).string();
    return std::shared_ptr<upstream::Sender>(std::make_shared<upstream::pickup::Sender>(dir));
  }
  auto secrets = store_->TenantSecrets(ctx, tenantID);
  if (!secrets)
    return Fail(
        upstream::Temporary("Zugangsdaten nicht entschlüsselbar: " + secrets.error().Message(), secrets.error()));
  if (tenant->Driver == model::upstream_driver::kSMTP) {
    if (tenant->SMTPHost.empty()) return Fail(upstream::Temporary("SMTP-Server ist nicht eingetragen"));
    upstream::smtprelay::Config c;
    c.Host = tenant->SMTPHost;
    c.Port = static_cast<int>(tenant->SMTPPort);
    c.TLS = tenant->SMTPTLS;
    c.Username = tenant->SMTPUsername;
    c.Password = secrets->SMTPPassword;
    c.SkipVerify = tenant->SMTPSkipVerify;
    c.HeloName = Settings().Hostname;
    return std::shared_ptr<upstream::Sender>(std::make_shared<upstream::smtprelay::Sender>(std::move(c)));
  }
  if (graphBaseURL_.empty()) return Fail(upstream::Temporary("Microsoft-Graph-Adresse ungültig: " + graphURLError_));
  graph::TokenOptions options;
  options.Log = log_;
  auto tokens = graph::NewTokenSource(*tenant, *secrets, options);
  if (!tokens)
    return Fail(upstream::Temporary("Microsoft 365 nicht vollständig eingerichtet: " + tokens.error().Message(),
                                    tokens.error()));
  auto client = graph::NewClient(graphBaseURL_, *tokens, log_);
  if (!client) return Fail(client.error());
  return std::shared_ptr<upstream::Sender>(*client);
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
