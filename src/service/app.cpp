/*
 * Builds the service core and tears it down, and supplies each tenant's upstream sender. Start
 * creates the components one after another and links the queue worker, SMTP intake, ban list and
 * monitor to the App through lambdas that capture the raw App pointer, so they always read the
 * current settings and the shared sender cache. Stop cancels the lifetime context, then joins each
 * task before the store and the logs close. Senders are cached per tenant under mu_, and build
 * picks pickup, SMTP relay or Microsoft Graph from the tenant's driver. Run keeps a started core
 * alive until its context asks it to stop.
 */
#include "service/app.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>

#include "base/text.h"
#include "brand/brand.h"
#include "graph/client.h"
#include "graph/token.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "platform/machine_protector.h"
#include "service/mail.h"
#include "service/monitor.h"
#include "smtpd/session.h"
#include "upstream/pickup/pickup.h"
#include "upstream/smtprelay/smtprelay.h"

namespace pw::service {

namespace {

using namespace std::chrono_literals;

}  // namespace

// The architecture is fixed at compile time from the compiler's predefined macros. An aarch64
// build returns "linux/arm64", and any target not listed gives "linux/unknown".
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

// If this returns early, the local unique_ptr destroys the half-built App, and ~App closes
// whatever was opened. The raw self pointer captured below stays valid because the App lives on
// the heap and moving the unique_ptr out does not move it.
Result<std::unique_ptr<App>> App::Start(const Context& ctx, const Options& opts) {
  std::unique_ptr<App> app(new App());
  app->life_ = std::make_unique<CancelSource>(ctx);
  app->paths_ = platform::ResolvePaths(opts.DataDir);
  const auto& paths = app->paths_;
  if (auto r = platform::Ensure(paths); !r)
    return Fail(Error("Datenverzeichnis " + paths.Data + ": " + r.error().Message(), r.error()));

  auto sys = platform::OpenSystemLog();
  // Falls back to a no-op system log, so later code can always dereference sysLog_.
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
  // The protector becomes a shared const pointer so the store and the TLS manager can both use it.
  app->protector_ = std::shared_ptr<const secret::Protector>(std::move(*protector));

  auto db = store::Store::Open(paths.DB, app->protector_);
  if (!db) {
    app->sysLog_->Error("Postwerft: Datenbank nicht verfügbar: " + db.error().Message());
    return Fail(db.error());
  }
  app->store_ = std::move(*db);

  auto settings = app->store_->Settings(ctx);
  if (!settings) return Fail(settings.error());
  // setSettings calls logFile_->SetKeep, so it has to run after applog::New has set logFile_.
  app->setSettings(*settings);
  app->started_ = SystemClock::Instance().Now();

  // A bad Graph address does not stop the start. build reports graphURLError_ later, and only for
  // Graph tenants.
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
  // A certificate that fails to load is logged, and a second load is tried as the log text
  // describes. Neither failure stops the start.
  if (auto r = app->tls_->Load(settings->TLSThumbprint); !r) {
    log.Error("TLS-Zertifikat nicht ladbar, verwende selbstsigniertes", {{"fehler", r.error()}});
    if (auto self = app->tls_->Load(""); !self)
      log.Error("Selbstsigniertes Zertifikat nicht erzeugbar", {{"fehler", self.error()}});
  }

  App* self = app.get();
  // The ban list fetches its settings through the App on every use, so saved settings take effect
  // without rebuilding it.
  app->bans_ = std::make_unique<bans::BanList>([self] { return bans::SettingsFrom(self->Settings()); });
  app->rate_ = std::make_unique<bans::RateLimiter>();

  app->worker_ = std::make_unique<queue::Worker>();
  queue::Worker& worker = *app->worker_;
  worker.Store = app->store_.get();
  worker.Spool = app->spool_.get();
  worker.Log = app->log_.get();
  worker.Sender = [self](const Context& c, int64_t tenant) { return self->sender(c, tenant); };
  // Zero or negative settings become a single attempt: -5 gives 1 and 7 gives 7.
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
  // Captures the worker by reference. worker_ is owned by the App, so the reference holds for as
  // long as the SMTP server can enqueue.
  intake.OnEnqueue = [&worker] { worker.Wake(); };
  intake.Log = app->log_;
  intake.TLS = app->tls_.get();
  intake.Bans = app->bans_.get();
  intake.Rate = app->rate_.get();
  app->smtp_ = smtpd::New(std::move(intake));
  app->startListeners();

  const Context life = app->life_->ctx();
  // The worker runs on the core's lifetime context, so Stop and ~App end it by cancelling life_.
  app->workerTask_ = std::jthread([&worker, life] { worker.Run(life); });

  MonitorConfig mc;
  mc.Store = app->store_.get();
  mc.Settings = [self] { return self->Settings(); };
  mc.Log = app->log_.get();
  mc.SysLog = app->sysLog_.get();
  mc.Sender = [self](const Context& c, int64_t tenant) { return self->sender(c, tenant); };
  mc.Hostname = ComputerHostname();
  app->monitor_ = std::make_unique<Monitor>(std::move(mc));
  app->monitorTask_ = std::jthread([m = app->monitor_.get(), life] { m->Run(life); });

  app->openControlChannel();

  std::string line = fmt::format("{} {} gestartet ({}), Daten: {}, SMTP: {}", brand::kProduct, brand::Version,
                                 Platform(), paths.Data, ListText(app->smtp_->Addresses()));
  log.Info(line);
  app->sysLog_->Info(line);
  // running_ is set only here, so a start that failed earlier leaves Stop a no-op and ~App does
  // the cleanup.
  app->running_ = true;
  return app;
}

// If listening fails, control_ stays empty and no task starts. The joinable check in Stop copes
// with that.
void App::openControlChannel() {
  const std::string endpoint = ipc::Endpoint();
  auto listener = ipc::Listen(endpoint);
  if (!listener) {
    log_->Error("Verwaltungs-Schnittstelle nicht verfügbar", {{"endpunkt", endpoint}, {"fehler", listener.error()}});
    sysLog_->Error("Postwerft: Verwaltungs-Schnittstelle nicht verfügbar: " + listener.error().Message());
    return;
  }
  control_ = std::move(*listener);
  ipc::Handler handler = [this](const Context& c, const std::string& method, const json::Json& params) {
    return handle(c, method, params);
  };
  controlTask_ = std::jthread(
      [this, handler = std::move(handler), life = life_->ctx()] { ipc::Serve(life, *control_, handler, *log_); });
}

// A start that failed half-way closes what it opened here.
App::~App() {
  // Stop returns at once unless the start completed. The cancel and join that follow cover a
  // partial start, and any other jthread members join in their own destructors.
  Stop();
  if (life_) life_->Cancel();
  if (workerTask_.joinable()) workerTask_.join();
  if (store_) (void)store_->Close();
  if (sysLog_) (void)sysLog_->Close();
  if (logFile_) (void)logFile_->Close();
}

void App::Stop() {
  if (!running_) return;
  running_ = false;
  // Cancelling first lets every task that uses life_ see the stop before it is joined.
  life_->Cancel();
  // Control requests still running see the cancellation and end; only
  // then can no new listener restart be asked for.
  if (controlTask_.joinable()) controlTask_.join();
  control_.reset();
  if (monitorTask_.joinable()) monitorTask_.join();
  {
    std::lock_guard lock(tasksMu_);
    // Clearing the vector destroys each jthread, which waits for its RestartListeners. Those calls
    // find life_ cancelled and return without reopening.
    restarts_.clear();  // joins
  }
  // Uses a fresh context with a 20 s limit, because life_ is already cancelled and would leave the
  // sessions no grace.
  smtp_->Stop(Context().WithTimeout(20s));
  // The worker stops taking rows, its deliveries see the cancellation, and
  // their outcomes reach the database before it closes.
  if (workerTask_.joinable()) workerTask_.join();
  log_->Info("Postwerft beendet");
  sysLog_->Info("Postwerft beendet");
  // The store closes only after the worker has joined, so the outcomes of its last deliveries are
  // written.
  if (auto r = store_->Close(); !r) log_->Error("Datenbank schließen", {{"fehler", r.error()}});
  (void)sysLog_->Close();
  (void)logFile_->Close();
}

model::Settings App::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// mu_ is released before SetKeep, so the log file is not adjusted while the settings lock is held.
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

// Reads the settings through Settings(), so a restart opens the listeners that were most recently
// saved.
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
  // Held for the whole stop, reload and start, so a second restart waits for the first to finish.
  std::lock_guard restart(restartMu_);
  // A stopping service drops the sessions at once and opens nothing again.
  smtp_->Stop(life_->ctx().WithTimeout(30s));
  // If the service is stopping, the listeners stay closed rather than being reopened.
  if (life_->ctx().Cancelled()) return;
  model::Settings settings = Settings();
  if (auto r = tls_->Load(settings.TLSThumbprint); !r)
    log_->Error("TLS-Zertifikat nicht ladbar", {{"fehler", r.error()}});
  startListeners();
}

void App::restartListenersAsync() {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are pruned before each new one so the vector does not grow. Their threads have
  // ended, so destroying them does not block.
  std::erase_if(restarts_, [](const restartTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  restarts_.push_back(restartTask{std::jthread([this, done] {
                                    RestartListeners();
                                    done->store(true);
                                  }),
                                  done});
}

// Called by the worker for a row it gives up on. Only the system log records it here.
void App::onDead(const model::QueueItem& row, const upstream::Error& e) const {
  sysLog_->Error(fmt::format("Postwerft: Mail von {} ({}) an {} konnte nicht zugestellt werden: {}", row.DeviceName,
                             row.From, ListText(row.Recipients), e.Text()));
}

// --- upstream senders ----------------------------------------------------------------

Result<std::shared_ptr<upstream::Sender>> App::sender(const Context& ctx, int64_t tenantID) {
  {
    // The lookup and the insert lock separately, and the build runs unlocked because it reads the
    // store and may set up sign-in. Two callers that miss at the same time each build a sender,
    // and the later insert replaces the earlier one.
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

// Only the sender is kept; the token source from build is dropped.
Result<std::shared_ptr<upstream::Sender>> App::buildSender(const Context& ctx, int64_t tenantID) {
  auto built = build(ctx, tenantID);
  if (!built) return Fail(built.error());
  return built->sender;
}

// With Data "/data", PickupDir "in" becomes "/data/in". An absolute path is returned unchanged.
std::string App::pickupDir(const model::Tenant& tenant) const {
  const std::string& dir = tenant.PickupDir;
  if (dir.empty()) return paths_.Pickup;
  if (std::filesystem::path(dir).is_relative()) return (std::filesystem::path(paths_.Data) / dir).string();
  return dir;
}

// Each failure to set up a sender comes back as upstream::Temporary, except raw store errors and
// client creation errors. A pickup tenant needs no secrets, so it is returned before they are
// decrypted. Any driver other than pickup or SMTP goes to Microsoft Graph.
Result<App::builtSender> App::build(const Context& ctx, int64_t tenantID) {
  auto tenant = store_->Tenant(ctx, tenantID);
  if (!tenant) {
    if (tenant.error().Is(store::ErrNotFound))
      return Fail(upstream::Temporary("Der Versand ist noch nicht eingerichtet – bitte unter „Versand“ speichern"));
    return Fail(tenant.error());
  }
  if (tenant->Driver == model::upstream_driver::kPickup)
    return builtSender{std::make_shared<upstream::pickup::Sender>(pickupDir(*tenant)), nullptr};
  auto secrets = store_->TenantSecrets(ctx, tenantID);
  if (!secrets)
    return Fail(
        upstream::Temporary("Zugangsdaten nicht entschlüsselbar: " + secrets.error().Message(), secrets.error()));
  if (tenant->Driver == model::upstream_driver::kSMTP) {
    if (tenant->SMTPHost.empty()) return Fail(upstream::Temporary("SMTP-Server ist nicht eingetragen"));
    upstream::smtprelay::Config c;
    c.Host = tenant->SMTPHost;
    // The stored int64 port is narrowed to int.
    c.Port = static_cast<int>(tenant->SMTPPort);
    c.TLS = tenant->SMTPTLS;
    c.Username = tenant->SMTPUsername;
    c.Password = secrets->SMTPPassword;
    c.SkipVerify = tenant->SMTPSkipVerify;
    // The HELO name is taken when the sender is built, so a cached sender keeps the old hostname
    // until invalidateSenders.
    c.HeloName = Settings().Hostname;
    return builtSender{std::make_shared<upstream::smtprelay::Sender>(std::move(c)), nullptr};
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
  // The token source is returned alongside the client for callers that need the sign-in itself.
  return builtSender{*client, *tokens};
}

Result<> Run(const Context& ctx, const Options& opts, const std::function<void()>& ready,
             const std::function<void()>& stopping) {
  auto app = App::Start(ctx, opts);
  if (!app) return Fail(app.error());
  if (ready) ready();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so the wait ends only when ctx's stop token is triggered.
  cv.wait(lock, ctx.StopToken(), [] { return false; });
  if (stopping) stopping();
  (*app)->Stop();
  return Ok();
}

}  // namespace pw::service
