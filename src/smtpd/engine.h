// The SMTP protocol engine of one listener: accepts connections, speaks
// ESMTP with each client in its own thread (RFC 5321) and hands the
// transaction to a Session created per connection. Extensions: PIPELINING
// (RFC 2920), 8BITMIME (RFC 6152), ENHANCEDSTATUSCODES (RFC 2034), SIZE
// (RFC 1870), STARTTLS (RFC 3207), AUTH PLAIN/LOGIN (RFC 4954).
//
// The engine owns the protocol: syntax, order of commands, limits,
// time-outs, dot-unstuffing and TLS. The session decides what to accept;
// each refusal it returns as an smtp::ReplyError reaches the client as is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "net/conn.h"
#include "net/tls_server.h"
#include "smtpd/sasl.h"

namespace pw::smtpd {

// Serve's outcome after Shutdown or Close.
inline constexpr Sentinel ErrServerClosed{"SMTP-Server geschlossen"};

// The replies sessions return for failed logins (RFC 4954 §6).
Error ErrAuthFailed();            // 535 5.7.8 Authentication failed
Error ErrAuthUnknownMechanism();  // 504 5.7.4 Unsupported authentication mechanism

// What MAIL carried besides the sender.
struct MailOptions {
  int64_t Size = 0;  // SIZE parameter; 0 when the client gave none
  std::string Body;  // "7BIT", "8BITMIME" or empty
  std::string Auth;  // AUTH= parameter as given (RFC 4954 §5); empty when absent
};

// One client connection as sessions see it. Used only by the connection's
// own thread.
class Conn {
 public:
  explicit Conn(net::Conn& net) : net_(net) {}
  // The network connection; TLS() tells whether STARTTLS has secured it.
  [[nodiscard]] net::Conn& Net() const { return net_; }
  [[nodiscard]] bool IsTLS() const { return net_.TLS().has_value(); }
  [[nodiscard]] const std::string& RemoteAddr() const { return net_.RemoteAddr(); }
  // The client's IP address (IPv4-mapped addresses shown as IPv4).
  [[nodiscard]] const std::string& RemoteIP() const { return net_.RemoteIP(); }
  // The name the client gave with HELO or EHLO, unchecked; empty before.
  [[nodiscard]] const std::string& Hostname() const { return hostname_; }

 private:
  friend class Connection;
  net::Conn& net_;
  std::string hostname_;
};

// The program's side of one connection. Called only from the connection's
// thread. Errors carrying an smtp::ReplyError are sent as the reply; any
// other error is answered with a temporary failure (AUTH: 454 4.7.0 with
// the error's text).
class Session {
 public:
  virtual ~Session() = default;
  // Offered in EHLO in this order (upper case), where login is allowed.
  virtual std::vector<std::string> AuthMechanisms() = 0;
  // The SASL exchange for a mechanism from AuthMechanisms (upper case).
  virtual Result<std::unique_ptr<SASLServer>> Auth(std::string_view mechanism) = 0;
  virtual Result<> Mail(std::string_view from, const MailOptions& opts) = 0;
  virtual Result<> Rcpt(std::string_view to) = 0;
  // The message, dot-unstuffed, with CRLF line ends; ends at the final ".".
  // The session may stop reading early (a refusal); the engine reads the
  // rest. A read error means the message is not complete and must not be
  // kept.
  virtual Result<> Data(Reader& message) = 0;
  // Ends the mail transaction: RSET, HELO/EHLO and after every DATA.
  virtual void Reset() = 0;
  // The connection ends, or STARTTLS starts a new session.
  virtual void Logout() = 0;
};

// Called at the client's first HELO or EHLO (again after STARTTLS). An
// error with an smtp::ReplyError refuses that greeting; any other error
// ends the connection with 421.
using SessionFactory = std::function<Result<std::unique_ptr<Session>>(Conn&)>;

struct Config {
  std::string Domain;                                                // greeting and EHLO
  int64_t MaxMessageBytes = 0;                                       // advertised with SIZE and enforced; 0: no limit
  int MaxRecipients = 100;                                           // per transaction
  size_t MaxLineLength = 65536;                                      // command line, line end not counted
  std::chrono::milliseconds ReadTimeout = std::chrono::minutes(5);   // each wait for the client
  std::chrono::milliseconds WriteTimeout = std::chrono::minutes(5);  // each write to the client
  bool AllowInsecureAuth = false;                                    // AUTH also without TLS
  // The TLS configuration for STARTTLS; absent or nothing: not offered.
  std::function<std::optional<net::ServerTLSConfig>()> TLSConfig;
  // Problems worth a look that the client caused or that ended a
  // connection (handshake failures, time-outs, broken connections).
  std::function<void(std::string_view)> ErrorLog;
  SessionFactory NewSession;
};

// Where the engine takes its connections from (a listener, or a wrapper
// that filters them).
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // The next connection; an error ends Serve.
  virtual Result<std::unique_ptr<net::Conn>> Accept() = 0;
  // From any thread: makes a blocked Accept return.
  virtual void Close() = 0;
  [[nodiscard]] virtual std::string Addr() const = 0;
};

class ListenerAcceptor final : public Acceptor {
 public:
  explicit ListenerAcceptor(net::Listener& l) : l_(l) {}
  Result<std::unique_ptr<net::Conn>> Accept() override { return l_.Accept(); }
  void Close() override { l_.Close(); }
  [[nodiscard]] std::string Addr() const override { return l_.Addr(); }

 private:
  net::Listener& l_;
};

class Engine {
 public:
  explicit Engine(Config cfg);
  // Closes (forcibly) what is still open. Serve must have returned.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Accepts and serves connections until Shutdown or Close (then
  // ErrServerClosed) or until accepting fails (that error).
  Result<> Serve(Acceptor& acceptor);

  // Stops accepting and lets the connections end: a client waiting
  // between commands is disconnected at once, one in the middle of a
  // command or message may finish it and then gets 421. Returns when all
  // are gone, or the context's error when it ends first (the remaining
  // connections stay open; Close ends them).
  Result<> Shutdown(const Context& ctx);

  // Stops accepting and drops every connection at once; returns when their
  // threads have ended.
  void Close();

 private:
  friend class Connection;
  struct Tracked {
    std::unique_ptr<net::Conn> conn;
    bool atCommand = false;  // guarded by mu_: between commands
    bool waiting = false;    // guarded by mu_: blocked reading from the client
    std::jthread thread;     // guarded by mu_
  };

  void RunConnection(uint64_t id, Tracked& t);
  // The connection thread's marks around a blocking read; BeginWait fails
  // with ErrServerClosed when a shutdown asked an idle client to leave.
  Result<> BeginWait(Tracked& t);
  void EndWait(Tracked& t);
  void SetAtCommand(Tracked& t, bool at);
  bool Closing() const;
  // Stops accepting; with `force` also drops every connection. Caller holds mu_.
  void BeginClose(bool force);
  void ReapFinished();
  void Log(std::string_view text) const;

  const Config cfg_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;                      // signalled when conns_ shrinks
  bool closing_ = false;                                // guarded by mu_
  std::set<Acceptor*> acceptors_;                       // guarded by mu_: those in Serve
  std::map<uint64_t, std::unique_ptr<Tracked>> conns_;  // guarded by mu_
  std::vector<std::jthread> finished_;                  // guarded by mu_: ended, not yet joined
  uint64_t nextID_ = 0;                                 // guarded by mu_
};

}  // namespace pw::smtpd
