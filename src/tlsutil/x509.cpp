/*
 * OpenSSL helpers for the tls module. They parse PEM certificate chains and PEM or PKCS#8 DER
 * private keys, encode keys and certificates again, check a key against a certificate, and derive
 * thumbprints, name text and expiry. Memory BIOs carry the bytes in and out. The parsing and key
 * helpers empty OpenSSL's error queue after a failure, so a later message does not pick up a stale
 * reason. ToServerCertificate joins the chain PEMs and the PEM key into a net::ServerCertificate
 * and wipes the key text afterwards.
 */
#include "tlsutil/x509.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>

#include "base/text.h"

namespace pw::tlsutil {

namespace {

// Deleter that lets unique_ptr free a BIO.
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// A read-only BIO over data; it does not copy, so data must outlive it.
BIOPtr MemReader(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Copies out the bytes written so far; the BIO keeps its own buffer.
std::string Drain(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// OpenSSL's queued reason for the last failure (and an empty queue after).
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// Refuses pass-phrases instead of asking on the terminal.
int NoPassphrase(char*, int, int, void*) {
  // Returning -1 reports no pass-phrase, so an encrypted PEM key fails to load instead of
  // blocking.
  return -1;
}

}  // namespace

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIOPtr in = MemReader(pem);
  if (!in) return out;
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem) {
  BIOPtr in = MemReader(pem);
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  if (key == nullptr) {
    std::string reason = OpenSSLReason();
    return Fail(Error("kein lesbarer unverschlüsselter privater Schlüssel im PEM-Format" +
                      (reason.empty() ? "" : " (" + reason + ")")));
  }
  return PKeyPtr(key);
}

Result<PKeyPtr> ParsePrivateKeyDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Reads at most der.size() bytes; d2i moves p forward as it parses.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Fail(Error("privater Schlüssel (PKCS#8) nicht lesbar: " + OpenSSLReason()));
  return PKeyPtr(key);
}

Result<std::string> PrivateKeyDER(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return Fail(Error("privaten Schlüssel kodieren: " + OpenSSLReason()));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return Fail(Error("privaten Schlüssel kodieren: " + OpenSSLReason()));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  // The buffer holds key material, so it is wiped before it is freed.
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return der;
}

bool KeyMatches(X509* cert, EVP_PKEY* key) {
  bool ok = X509_check_private_key(cert, key) == 1;
  // A mismatch leaves entries in the error queue, which are cleared here.
  ERR_clear_error();
  return ok;
}

std::string CertificatePEM(X509* cert) {
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return "";
  return Drain(out.get());
}

std::string DER(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// SHA-1 gives 20 bytes, which become 40 upper-case hex digits.
std::string Thumbprint(X509* cert) {
  std::string der = DER(cert);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return ToUpperASCII(Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

std::string NameText(const X509_NAME* name) {
  BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  // RFC 2253 order and escaping, but UTF-8 shown as such ("Müller GmbH"),
  // not as \C3\BC escapes.
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return Drain(out.get());
}

TimePoint NotAfter(const X509* cert) {
  std::tm tm{};
  // An unreadable time gives the default TimePoint.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return TimePoint{};
  // timegm reads tm as UTC.
  return FromUnixSeconds(timegm(&tm));
}

Result<std::shared_ptr<const net::ServerCertificate>> ToServerCertificate(const KeyPair& pair) {
  std::string chain;
  for (const auto& c : pair.chain) chain += CertificatePEM(c.get());
  // A secure-heap BIO, so the key text is not left in freed ordinary memory.
  BIOPtr out(BIO_new(BIO_s_secmem()));  // wiped when freed
  if (!out || PEM_write_bio_PrivateKey(out.get(), pair.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Error("privaten Schlüssel kodieren: " + OpenSSLReason()));
  std::string key = Drain(out.get());
  // The PEM key is wiped whether FromPEM succeeds or fails.
  auto cert = net::ServerCertificate::FromPEM(chain, key);
  Wipe(key);
  return cert;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler will not remove; clear() only
  // resets the length.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace pw::tlsutil
