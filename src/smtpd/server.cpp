/*
 * Runs one protocol engine per enabled listener, each on its own thread, and stops them all in
 * parallel. Start opens the listeners under mu_ and wraps each in BanListener, so a banned address
 * gets a single 421 line and is closed before the engine sees it. Start also builds each engine's
 * Config from the settings and ServerConfig, and records the running set with the listener's own
 * address. Stop swaps the running set out under the lock, then shuts every engine down
 * concurrently and joins them all.
 */
#include "smtpd/server.h"

#include <unistd.h>

#include <climits>

#include "base/text.h"
#include "brand/brand.h"

namespace pw::smtpd {

namespace {

using namespace std::chrono_literals;

// Takes the listener's connections and answers a banned client with one
// line before the protocol starts; the engine never sees it.
class BanListener final : public Acceptor {
 public:
  BanListener(std::unique_ptr<net::Listener> l, BanCheck banned) : l_(std::move(l)), banned_(std::move(banned)) {}

  // Loops so that a banned connection is closed and the next one accepted without returning to the
  // engine. Accept errors, and the case of no ban check, pass straight through.
  Result<std::unique_ptr<net::Conn>> Accept() override {
    for (;;) {
      auto c = l_->Accept();
      if (!c || !banned_) return c;
      auto until = banned_((*c)->RemoteIP());
      if (!until) return c;
      // A client that does not read must not hold up the listener.
      (*c)->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
      (void)(*c)->Write(BanLine(*until));
      (*c)->Close();
    }
  }
  void Close() override { l_->Close(); }
  [[nodiscard]] std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<net::Listener> l_;
  BanCheck banned_;
};

}  // namespace

struct Server::Running {
  std::unique_ptr<BanListener> listener;
  std::unique_ptr<Engine> engine;
  std::jthread serving;
};

std::string BanLine(TimePoint until) {
  return "421 4.7.0 " + std::string(brand::kProduct) + ": IP gesperrt nach zu vielen Fehlversuchen bis " +
         TimeHM(until) + "\r\n";
}

std::string SystemHostname() {
  // The buffer is zeroed and the length passed is one short, so the result stays NUL-terminated
  // even if gethostname truncates without terminating.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {
  // A shared_ptr with a no-op deleter over the process-wide discard logger, so the rest of the
  // code can call cfg_.Log without a null check.
  if (!cfg_.Log) cfg_.Log = std::shared_ptr<const applog::Logger>(&applog::Logger::Discard(), [](const auto*) {});
}

Server::~Server() {
  // A zero timeout ends the graceful wait at once, so whatever still runs is closed.
  Stop(Context().WithTimeout(0s));
}

Result<> Server::Start(const model::Settings& settings) {
  std::lock_guard lock(mu_);
  hostname_ = settings.Hostname.empty() ? SystemHostname() : settings.Hostname;
  std::vector<Error> failed;
  for (const auto& l : settings.Listeners) {
    if (!l.Enabled) continue;
    // The address as written in the settings, used in the error log of the serving thread.
    // Addresses reports the listener's own address instead.
    const std::string configured = net::JoinHostPort(l.BindAddress, static_cast<int>(l.Port));
    // The range check comes before the cast to int, so a value such as 70000 fails here and is
    // collected like any other open failure.
    auto listener = l.Port < 0 || l.Port > 65535 ? Fail(Error("ungültiger Port"))
                                                 : net::Listener::Listen(l.BindAddress, static_cast<int>(l.Port));
    if (!listener) {
      failed.emplace_back(
          "Port " + std::to_string(l.Port) + " kann nicht geöffnet werden: " + listener.error().Message(),
          listener.error());
      continue;
    }
    const std::string actual = (*listener)->Addr();

    Config ec;
    ec.Domain = hostname_;
    ec.MaxMessageBytes = MaxAcceptBytes;
    ec.MaxRecipients = MaxRecipients;
    ec.MaxLineLength = MaxLineLength;
    ec.ReadTimeout = cfg_.ReadTimeout;
    ec.WriteTimeout = cfg_.WriteTimeout;
    // On a listener that requires TLS, AUTH is not allowed before STARTTLS.
    ec.AllowInsecureAuth = !l.RequireTLS;
    if (cfg_.TLS) ec.TLSConfig = [tls = cfg_.TLS, legacy = settings.LegacyTLS] { return tls(legacy); };
    ec.ErrorLog = [log = cfg_.Log](std::string_view text) { log->Debug("smtp: " + std::string(text)); };
    if (cfg_.NewSession)
      ec.NewSession = [factory = cfg_.NewSession, listenerCopy = l](Conn& c) { return factory(c, listenerCopy); };

    auto r = std::make_unique<Running>();
    r->listener = std::make_unique<BanListener>(std::move(*listener), cfg_.Banned);
    r->engine = std::make_unique<Engine>(std::move(ec));
    // The thread holds a raw pointer to Running, which is kept alive by servers_ or by Stop's
    // local vector until the thread is joined. ErrServerClosed is the normal end after Shutdown or
    // Close and is not logged.
    r->serving = std::jthread([run = r.get(), log = cfg_.Log, configured] {
      auto served = run->engine->Serve(*run->listener);
      if (!served && !served.error().Is(ErrServerClosed))
        log->Error("SMTP-Listener beendet", {{"adresse", configured}, {"fehler", served.error()}});
    });
    servers_.push_back(std::move(r));
    active_.push_back(actual);
    cfg_.Log->Info("SMTP-Listener gestartet", {{"adresse", actual}, {"tlsPflicht", l.RequireTLS}});
  }
  if (failed.empty()) return Ok();
  // A single failure is returned as it is; several are joined into one error.
  if (failed.size() == 1) return Fail(failed[0]);
  return Fail(Error::Join(std::move(failed)));
}

void Server::Stop(const Context& ctx) {
  std::vector<std::unique_ptr<Running>> running;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and working outside it keeps Addresses and Hostname answering during
    // a long shutdown. Listeners added by a concurrent Start are left untouched by this Stop.
    running.swap(servers_);
    active_.clear();
  }
  std::vector<std::jthread> stoppers;
  for (auto& r : running) {
    stoppers.emplace_back([run = r.get(), ctx] {
      // The graceful shutdown is tried first; when it reports failure, Close drops the connections
      // that are left.
      if (!run->engine->Shutdown(ctx)) run->engine->Close();
      if (run->serving.joinable()) run->serving.join();
    });
  }
  // Destroying the jthreads joins them, and running is destroyed only afterwards, so each run
  // pointer stays valid.
  stoppers.clear();  // joins: every engine is down
}

std::vector<std::string> Server::Addresses() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::string Server::Hostname() const {
  std::lock_guard lock(mu_);
  return hostname_;
}

}  // namespace pw::smtpd
