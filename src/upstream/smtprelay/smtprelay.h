// The SMTP relay sender: hands each queued message to another SMTP server
// (a provider's submission server, an internal mail server) over a new
// connection per message (RFC 5321), with implicit TLS (RFC 8314),
// STARTTLS (RFC 3207) or none, and an optional login with AUTH PLAIN or
// LOGIN (RFC 4954). Every failure is a classified upstream Error with a
// German explanation: 4xx replies and broken connections are temporary,
// 5xx replies, certificate failures and missing server features permanent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "upstream/smtprelay/tls_client.h"
#include "upstream/upstream.h"

namespace pw::upstream::smtprelay {

struct Config {
  std::string Host;
  int Port = 25;
  // "auto" (STARTTLS when offered, certificate not checked), "starttls"
  // (required), "tls" (implicit, e.g. port 465) or "none".
  std::string TLS;
  std::string Username;  // empty: no login
  std::string Password;
  bool SkipVerify = false;
  std::string HeloName;  // empty: the computer's host name
  Duration Timeout{};    // connect and per-command limit; 0 means 60 seconds
};

// Longest request ID kept from the server's final reply.
inline constexpr size_t kMaxRequestID = 120;

class Sender final : public upstream::Sender {
 public:
  explicit Sender(Config cfg);
  ~Sender() override;

  [[nodiscard]] std::string Name() const override { return "smtp"; }
  // One connection: MAIL, every RCPT (the first refusal ends the send, no
  // partial delivery), DATA streamed from the spool, QUIT. RequestID is the
  // text of the server's final reply (at most 120 bytes).
  pw::Result<upstream::Result> Send(const Context& ctx, const upstream::Message& msg) override;
  // The connection set-up alone (TLS, EHLO, login), then QUIT, for the
  // connection test. Set-up errors are classified; the QUIT result is
  // returned as it is.
  pw::Result<> Test(const Context& ctx);

  [[nodiscard]] const Config& config() const { return cfg_; }
  // "host:port", "[v6]:port".
  [[nodiscard]] std::string addr() const;
  // HeloName, else the host name, else "postwerft.local".
  [[nodiscard]] std::string heloName() const;

  // The classification rules, exposed for their table test.
  // A reply error by its code (see the .cpp for the texts); an already
  // classified error unchanged; anything else a temporary "unterbrochen".
  [[nodiscard]] upstream::Error classify(const pw::Error& err, std::string_view stage) const;
  // format with "{}" for addr(), then ": " and shortErr; temporary.
  [[nodiscard]] upstream::Error netErr(std::string_view format, const pw::Error& err) const;
  // A failed handshake; permanent with a hint when the certificate failed.
  [[nodiscard]] upstream::Error tlsErr(const pw::Error& err) const;

  class Session;

 private:
  pw::Result<std::unique_ptr<Session>> connect(const Context& ctx);
  pw::Result<> startTLS(Session& s, bool required);
  pw::Result<> handshake(Session& s, bool verify);
  pw::Result<std::shared_ptr<const TLSClient>> tls();

  const Config cfg_;
  std::mutex mu_;
  std::shared_ptr<const TLSClient> tls_;  // made on first use; guarded by mu_
};

// The error's text, or only its last part after ": " when that is short
// (under 100 characters): the operating system's or library's reason
// without the call chain in front of it.
std::string shortErr(const pw::Error& err);

}  // namespace pw::upstream::smtprelay
