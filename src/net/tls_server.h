// Server-side TLS for the SMTP listeners (STARTTLS, RFC 3207), on GnuTLS:
// Debian's OpenSSL offers no 3DES suite, which older printers need. The
// certificate is asked for at every handshake, so a new certificate applies
// to running listeners at once.
//
// The TLS layer does its socket I/O through Conn::RawRead/RawWrite, so the
// connection's deadlines and Shutdown bound the handshake and every later
// read and write. A caller upgrading a plain SMTP session must throw away
// whatever plaintext it buffered past the STARTTLS line before calling
// StartServerTLS (RFC 3207 section 5: nothing from before the handshake may
// be taken as said under TLS).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace pw::net {

// A handshake found no certificate to present.
inline constexpr Sentinel ErrNoCertificate{"kein TLS-Zertifikat geladen"};

enum class TLSProfile {
  Legacy,  // TLS 1.0 to 1.3, with the older suites (3DES included) for TLS 1.0-1.2
  Modern,  // TLS 1.2 and 1.3, library defaults
};

// A certificate chain with its private key, ready for handshakes. Built by
// the TLS certificate manager; immutable and shared by concurrent handshakes.
class ServerCertificate {
 public:
  // chainPEM: the CERTIFICATE blocks to send, leaf first; keyPEM: the
  // leaf's private key (unencrypted PKCS#8 or PKCS#1). Whether the key
  // belongs to the leaf is the caller's check.
  static Result<std::shared_ptr<const ServerCertificate>> FromPEM(std::string_view chainPEM, std::string_view keyPEM);

  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // The GnuTLS objects; only the TLS layer looks inside.
  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit ServerCertificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Returns the certificate to present, or null when there is none.
using CertificateProvider = std::function<std::shared_ptr<const ServerCertificate>()>;

struct ServerTLSConfig {
  TLSProfile profile = TLSProfile::Modern;
  CertificateProvider certificate;
};

// Runs the server handshake on conn (bounded by the connection's deadlines)
// and, on success, installs the TLS layer: later Read/Write are encrypted.
// A failure reads "TLS-Handshake fehlgeschlagen: " and its reason (GnuTLS's
// text for protocol failures); ErrNoCertificate, ErrTimeout and ErrClosed
// stay attached for Is. The caller closes the connection after a failure.
// Afterwards a read that passes its deadline fails with ErrTimeout and the
// next read carries on; a failed write leaves the stream unusable.
Result<> StartServerTLS(Conn& conn, const ServerTLSConfig& config);

}  // namespace pw::net
