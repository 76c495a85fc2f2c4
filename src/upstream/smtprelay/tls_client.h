// Client TLS for the relay's upstream connections, on OpenSSL (RFC 8446,
// RFC 5246; STARTTLS per RFC 3207). The handshake and all later I/O go
// through net::Conn's raw calls, so the connection's deadlines and
// Shutdown bound every TLS operation as well.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace pw::upstream::smtprelay {

// Marks a failed certificate check (untrusted chain, expired, wrong name).
struct CertificateError : ErrorDetail {};

// One client configuration shared by the connections of a sender.
class TLSClient {
 public:
  // Trusts the system's CA store plus the PEM file named by the environment
  // variable POSTWERFT_CA_FILE (when set); TLS 1.2 at least.
  static pw::Result<std::shared_ptr<const TLSClient>> New();
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Runs the client handshake on conn, naming `host` by SNI (host names
  // only; RFC 6066 §3 forbids address literals there). With verify, the
  // chain and the name (or address) are checked; a failed check carries
  // CertificateError. On success later Read/Write on conn are encrypted.
  [[nodiscard]] pw::Result<> Handshake(net::Conn& conn, const std::string& host, bool verify) const;

 private:
  explicit TLSClient(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace pw::upstream::smtprelay
