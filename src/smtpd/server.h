// The SMTP intake server: one protocol engine per enabled listener of the
// settings, each serving a listener that refuses banned addresses before
// the protocol starts; one session per connection from the injected
// factory (login and message acceptance plug in there). Start and Stop are
// driven by the service core; Stop is graceful within the caller's
// deadline and forcible after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applog/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "net/conn.h"
#include "net/tls_server.h"
#include "smtpd/engine.h"

namespace pw::smtpd {

// The protocol-level size limit (150 MiB); a device's own limit is
// normally far lower.
inline constexpr int64_t MaxAcceptBytes = 157286400;
inline constexpr int MaxRecipients = 100;
inline constexpr size_t MaxLineLength = 65536;

// Until when a client address is banned; nothing when it is not.
using BanCheck = std::function<std::optional<TimePoint>(const std::string& ip)>;

// Creates the session of one connection on a listener.
using ListenerSessionFactory = std::function<Result<std::unique_ptr<Session>>(Conn&, const model::Listener&)>;

struct ServerConfig {
  std::shared_ptr<const applog::Logger> Log;  // absent: nothing is logged
  // The TLS configuration for STARTTLS by the settings' LegacyTLS;
  // absent (or returning nothing): STARTTLS is not offered.
  std::function<std::optional<net::ServerTLSConfig>(bool legacy)> TLS;
  BanCheck Banned;  // absent: nobody is banned
  ListenerSessionFactory NewSession;
  // Waits for the client and for writes; tests shorten them.
  std::chrono::milliseconds ReadTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds WriteTimeout = std::chrono::minutes(5);
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  // Stops what still runs, forcibly.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every enabled listener of the settings. A port that cannot be
  // opened does not stop the others: the error names every such port
  // ("Port %d kann nicht geöffnet werden: %w", one per line) while the
  // others serve. Called on a running server it adds listeners.
  Result<> Start(const model::Settings& settings);

  // Stops accepting and waits for the sessions until ctx ends, then drops
  // the connections that are left. Returns when every engine is down.
  void Stop(const Context& ctx);

  // The local addresses of the open listeners, in opening order.
  [[nodiscard]] std::vector<std::string> Addresses() const;
  // The name announced in greetings, fixed at each Start.
  [[nodiscard]] std::string Hostname() const;

 private:
  struct Running;

  ServerConfig cfg_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Running>> servers_;  // guarded by mu_
  std::vector<std::string> active_;                // guarded by mu_
  std::string hostname_;                           // guarded by mu_
};

// The line a banned client gets before it is disconnected.
std::string BanLine(TimePoint until);

// The computer's host name; empty when it cannot be read.
std::string SystemHostname();

}  // namespace pw::smtpd
