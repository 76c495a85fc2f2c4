// The TLS certificate of the SMTP listeners. The manager holds the current
// certificate with its key: one chosen by thumbprint from the certificate
// directory, or the service's own self-signed certificate, created once in
// the data directory's tls/ folder with its key sealed by the secret
// protector. It hands the listeners a TLS configuration that asks for the
// certificate at every handshake, describes the certificate for the status
// report and lists the directory's server certificates for the admin UI.
//
// The certificate directory stands in for a system certificate store:
// POSTWERFT_CERT_STORE, default /etc/postwerft/certs. Each *.pem / *.crt
// file holds a certificate (leaf first, then its chain, all of which is sent
// to clients) and its private key, in the same file or in a sibling file
// with the same stem and the ending .key. Symbolic links are followed.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/tls_server.h"
#include "secret/secret.h"

namespace pw::tlsutil {

struct KeyPair;

inline constexpr Sentinel ErrCertificateNotFound{"Zertifikat nicht gefunden"};

// Description of a certificate (status report, admin UI).
struct CertInfo {
  std::string Thumbprint;  // SHA-1 of the DER encoding, 40 upper-case hex digits
  std::string Subject;     // RFC 2253 text, most specific first: "CN=relay,O=Postwerft"
  std::string Issuer;
  TimePoint NotAfter{};
  bool SelfSigned = false;  // subject text equals issuer text

  bool operator==(const CertInfo&) const = default;
};

CertInfo Info(X509* cert);

// POSTWERFT_CERT_STORE, else /etc/postwerft/certs.
std::string CertStoreDir();

// The directory's certificates fit for a server (no extended key usage at
// all, or server authentication among them), in file name order; files that
// hold no readable certificate are skipped. A missing directory is an empty
// list; a directory that cannot be read is an error.
Result<std::vector<CertInfo>> StoreCertificates(const std::string& dir = CertStoreDir());

class Manager {
 public:
  // dir: the data directory's tls/ folder. hostname: the settings' host
  // name at service start; empty means the computer's host name.
  // storeDir: the certificate directory. The protector and clock must
  // outlive the manager, and the manager every configuration it handed out.
  Manager(std::string dir, const secret::Protector& protector, std::string hostname,
          std::string storeDir = CertStoreDir(), const Clock& clock = SystemClock::Instance());

  // Non-empty thumbprint (blanks and letter case do not matter): that
  // certificate from the directory. Empty: the self-signed certificate,
  // created or replaced when missing, unreadable, not decryptable, not
  // matching its key or within 30 days of its end. On failure the current
  // certificate stays in place.
  Result<> Load(std::string_view thumbprint);

  // The current certificate's description; all fields empty before the
  // first successful Load.
  [[nodiscard]] CertInfo Current() const;

  // The listeners' TLS configuration (legacy: the LegacyTLS setting);
  // nothing while no certificate is loaded, so STARTTLS is not offered.
  // The configuration asks for the certificate at each handshake: a later
  // Load applies to running listeners at once.
  [[nodiscard]] std::optional<net::ServerTLSConfig> Config(bool legacy) const;

  // The certificate for the next handshake, or null.
  [[nodiscard]] std::shared_ptr<const net::ServerCertificate> Certificate() const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  Result<KeyPair> selfSigned();
  Result<KeyPair> generate(const std::string& certPath, const std::string& keyPath);

  const std::string dir_;
  const secret::Protector& protector_;
  const std::string hostname_;
  const std::string storeDir_;
  const Clock& clock_;

  std::mutex loadMu_;  // one Load at a time (it may write the self-signed files)
  mutable std::shared_mutex mu_;
  std::shared_ptr<const net::ServerCertificate> cert_;  // guarded by mu_
  CertInfo info_;                                       // guarded by mu_
};

}  // namespace pw::tlsutil
