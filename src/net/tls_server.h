// Server-side TLS for the SMTP listeners (STARTTLS, RFC 3207), on GnuTLS:
// Debian's OpenSSL offers no 3DES suite, which older printers need. The
// certificate is asked for at every handshake, so a new certificate applies
// to running listeners at once.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "net/conn.h"

namespace pw::net {

enum class TLSProfile {
  Legacy,  // TLS 1.0 to 1.3, with the older suites (3DES included) for TLS 1.0-1.2
  Modern,  // TLS 1.2 and 1.3, library defaults
};

// A certificate chain with its private key, ready for handshakes. Built by
// the TLS certificate manager; immutable and shared by concurrent handshakes.
class ServerCertificate;

// Returns the certificate to present, or null when there is none.
using CertificateProvider = std::function<std::shared_ptr<const ServerCertificate>()>;

struct ServerTLSConfig {
  TLSProfile profile = TLSProfile::Modern;
  CertificateProvider certificate;
};

// Runs the server handshake on conn (bounded by the connection's deadlines)
// and, on success, installs the TLS layer: later Read/Write are encrypted.
Result<> StartServerTLS(Conn& conn, const ServerTLSConfig& config);

}  // namespace pw::net
