/*
 * Keeps the listeners' current TLS certificate. Load gets a key pair by one of two paths: by
 * thumbprint from the certificate directory, or from selfSigned, which reuses the stored
 * self-signed certificate and sealed key or calls generate for new ones. The pair is turned into a
 * net::ServerCertificate and swapped in, with its description, under mu_. loadMu_ serialises whole
 * loads. mu_ guards only the short swap, so Current, Certificate and running handshakes are not
 * held up while a key is generated.
 */
#include "tlsutil/manager.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>

#include "base/random.h"
#include "platform/files.h"
#include "tlsutil/certdir.h"
#include "tlsutil/x509.h"

namespace pw::tlsutil {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCertFile = "selfsigned.crt";
constexpr std::string_view kKeyFile = "selfsigned.key.enc";
// A self-signed certificate this close to its end is replaced.
constexpr auto kRenewBefore = std::chrono::days(30);
constexpr int kValidYears = 10;

std::string ComputerHostname() {
  char buf[256] = {};
  // The zeroed buffer and the size minus one keep a terminating NUL even if the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

Error OpenSSLError(std::string_view what) {
  // Reports the most recent queued error, then empties the queue so it does not show up in a later
  // message.
  unsigned long code = ERR_peek_last_error();
  char buf[256] = "unbekannter Fehler";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error("selbstsigniertes Zertifikat erzeugen: " + std::string(what) + ": " + buf);
}

// t plus whole calendar years; 29 February lands on 1 March where the
// target year has none.
TimePoint AddYears(TimePoint t, int years) {
  // secs - day is the time of day; it is added back after the date is moved, so the hour and
  // minute are kept.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years(years);
  return std::chrono::sys_days(ymd) + (secs - day);
}

time_t ToTimeT(TimePoint t) {
  return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

bool AddExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  // value uses OpenSSL's extension configuration syntax, read with ctx. The extension added to the
  // certificate is a copy, so the local one is freed whatever the outcome.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The host name as the only DNS name, built directly rather than from a
// configuration string, which would read commas in the name as more entries.
bool AddDNSName(X509* x, const std::string& host) {
  // Ownership moves step by step: set0 gives ia5 to name, and the push gives name to names. Each
  // pointer is nulled after its hand-over, so the free calls at the end release only what is still
  // owned. names is freed in any case, because X509_add1_ext_i2d stores an encoded copy.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool ok = names != nullptr && name != nullptr && ia5 != nullptr &&
            ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  return ok;
}

bool AddNameEntry(X509_NAME* n, int nid, const std::string& value) {
  // A plain UTF8String, without the length limits OpenSSL's string table
  // would apply (a long host name is still a usable common name).
  return X509_NAME_add_entry_by_NID(n, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

CertInfo Info(X509* cert) {
  CertInfo info;
  info.Thumbprint = Thumbprint(cert);
  info.Subject = NameText(X509_get_subject_name(cert));
  info.Issuer = NameText(X509_get_issuer_name(cert));
  info.NotAfter = NotAfter(cert);
  // Compares only the name texts; the signature is not checked.
  info.SelfSigned = info.Subject == info.Issuer;
  return info;
}

Manager::Manager(std::string dir, const secret::Protector& protector, std::string hostname, std::string storeDir,
                 const Clock& clock)
    : dir_(std::move(dir)),
      protector_(protector),
      hostname_(std::move(hostname)),
      storeDir_(std::move(storeDir)),
      clock_(clock) {}

Result<> Manager::Load(std::string_view thumbprint) {
  std::lock_guard loading(loadMu_);
  // Starts as a failure so it has a value; each branch overwrites it.
  Result<KeyPair> pair = Fail(ErrCertificateNotFound);
  if (!thumbprint.empty()) {
    // Directory thumbprints are compared in normalised form, so the typed one is normalised first.
    pair = loadFromStore(storeDir_, NormaliseThumbprint(thumbprint));
    if (!pair)
      return Fail(
          Error::Wrap("Zertifikat " + std::string(thumbprint) + " aus dem Zertifikatsspeicher laden", pair.error()));
  } else {
    pair = selfSigned();
    if (!pair) return Fail(pair.error());
  }
  // Conversion happens before mu_ is taken, so a failure leaves cert_ and info_ untouched.
  auto cert = ToServerCertificate(*pair);
  if (!cert) return Fail(cert.error());
  CertInfo info = Info(pair->chain.front().get());
  // Both fields change under one exclusive lock, so Current and Certificate never see a mix of two
  // loads.
  std::unique_lock lock(mu_);
  cert_ = std::move(*cert);
  info_ = std::move(info);
  return Ok();
}

CertInfo Manager::Current() const {
  std::shared_lock lock(mu_);
  return info_;
}

std::shared_ptr<const net::ServerCertificate> Manager::Certificate() const {
  std::shared_lock lock(mu_);
  return cert_;
}

std::optional<net::ServerTLSConfig> Manager::Config(bool legacy) const {
  // Returns nothing until a load succeeds. The callback captures this and reads cert_ again at
  // each handshake.
  if (!Certificate()) return std::nullopt;
  return net::ServerTLSConfig{legacy ? net::TLSProfile::Legacy : net::TLSProfile::Modern,
                              [this] { return Certificate(); }};
}

Result<KeyPair> Manager::selfSigned() {
  std::string certPath = dir_ + "/" + std::string(kCertFile);
  std::string keyPath = dir_ + "/" + std::string(kKeyFile);
  auto certText = platform::ReadFile(certPath);
  auto blob = platform::ReadFile(keyPath);
  // If either file is missing or unreadable, the code falls through to generate.
  if (certText && blob) {
    // If the sealed key cannot be opened, for example on another machine, a new pair is made.
    if (auto der = protector_.Unprotect(*blob)) {
      auto key = ParsePrivateKeyDER(*der);
      Wipe(*der);
      std::vector<X509Ptr> chain = ParseCertificates(*certText);
      if (key && !chain.empty() && KeyMatches(chain.front().get(), key->get()) &&
          NotAfter(chain.front().get()) - clock_.Now() > kRenewBefore)
        return KeyPair{std::move(chain), std::move(*key)};
    }
  }
  // Missing, damaged, sealed on another machine, not matching or nearly
  // expired: a fresh one, without bothering the administrator.
  return generate(certPath, keyPath);
}

Result<KeyPair> Manager::generate(const std::string& certPath, const std::string& keyPath) {
  // A directory that cannot hold the files is found out before the key is made.
  if (auto r = platform::MakeDirs(dir_, 0700); !r) return Fail(r.error());
  // A 2048-bit RSA key.
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(OpenSSLError("RSA-Schlüssel"));
  std::string host = hostname_.empty() ? ComputerHostname() : hostname_;

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(OpenSSLError("Zertifikat"));

  // Serial: uniformly random below 2^120.
  auto serialBytes = RandomBytes(15);
  if (!serialBytes) return Fail(serialBytes.error());
  BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()),
                             static_cast<int>(serialBytes->size()), nullptr);
  bool serialOK = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serialOK) return Fail(OpenSSLError("Seriennummer"));

  TimePoint now = clock_.Now();
  // notBefore lies one hour before now, so the certificate is already valid for a peer whose clock
  // lags by up to an hour.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), ToTimeT(now - 1h)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), ToTimeT(AddYears(now, kValidYears))) == nullptr)
    return Fail(OpenSSLError("Gültigkeit"));

  // Subject = issuer: O=Postwerft, CN=host (shown most specific first).
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddNameEntry(name, NID_organizationName, "Postwerft") || !AddNameEntry(name, NID_commonName, host) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return Fail(OpenSSLError("Name"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it is self-signed.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") || !AddDNSName(cert.get(), host))
    return Fail(OpenSSLError("Erweiterungen"));
  // Signing comes last because the signature covers the names and extensions added above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(OpenSSLError("Signatur"));

  // The key is stored as PKCS#8 DER sealed by the protector; the plain DER is wiped as soon as it
  // is sealed.
  auto der = PrivateKeyDER(key.get());
  if (!der) return Fail(der.error());
  auto sealed = protector_.Protect(*der);
  Wipe(*der);
  if (!sealed) return Fail(sealed.error());
  // Key first: a crash in between leaves a key without its certificate,
  // which the next start replaces.
  if (auto r = platform::WriteFileAtomic(keyPath, *sealed, 0600); !r) return Fail(r.error());
  if (auto r = platform::WriteFileAtomic(certPath, CertificatePEM(cert.get()), 0600); !r) return Fail(r.error());

  // The chain holds only the leaf, which is self-signed.
  KeyPair pair;
  pair.chain.push_back(std::move(cert));
  pair.key = std::move(key);
  return pair;
}

}  // namespace pw::tlsutil
