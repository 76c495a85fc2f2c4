// OpenSSL pieces of the certificate manager (module-internal): owned
// handles, PEM/DER parsing without pass-phrase prompts, the description of a
// certificate, and the conversion into the listeners' GnuTLS certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/tls_server.h"

namespace pw::tlsutil {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A certificate chain (leaf first) with the leaf's private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};

// Every CERTIFICATE block of the PEM text, in order; other blocks are
// skipped. Empty when there is none.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);
// The first private key block of the PEM text (PKCS#8, PKCS#1 or SEC 1).
// Encrypted keys are refused, never prompted for.
Result<PKeyPtr> ParsePrivateKeyPEM(std::string_view pem);
// An unencrypted PKCS#8 PrivateKeyInfo in DER.
Result<PKeyPtr> ParsePrivateKeyDER(std::string_view der);
// The key as unencrypted PKCS#8 DER (wipe it after use).
Result<std::string> PrivateKeyDER(EVP_PKEY* key);

// Whether key is the private half of the certificate's public key.
bool KeyMatches(X509* cert, EVP_PKEY* key);

std::string CertificatePEM(X509* cert);
std::string DER(X509* cert);
// SHA-1 of the DER encoding, 40 upper-case hexadecimal digits.
std::string Thumbprint(X509* cert);
// RFC 2253 text, most specific attribute first ("CN=a,O=b"), UTF-8 kept.
std::string NameText(const X509_NAME* name);
TimePoint NotAfter(const X509* cert);

// The GnuTLS form the listeners serve.
Result<std::shared_ptr<const net::ServerCertificate>> ToServerCertificate(const KeyPair& pair);

// Overwrites the string's bytes before it is freed (key material).
void Wipe(std::string& s);

}  // namespace pw::tlsutil
