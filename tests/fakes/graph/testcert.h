// Test certificates made at test time with OpenSSL: a throw-away CA with a
// server certificate for 127.0.0.1 (the fake Graph service's HTTPS), and
// self-signed RSA client certificates packed as PKCS #12 files the way
// Windows and OpenSSL export them.
#pragma once

#include <string>
#include <vector>

#include "tlsutil/x509.h"

namespace pw::fakes {

struct TestCA {
  tlsutil::KeyPair ca;      // self-signed CA
  tlsutil::KeyPair server;  // CN/SAN 127.0.0.1, ::1, localhost; signed by ca
};

// Throws std::runtime_error when OpenSSL fails.
TestCA MakeTestCA();

// A self-signed certificate with an RSA key (bits) or, with rsa false, a
// P-256 key; cn as subject. issuer signs it instead when given.
tlsutil::KeyPair MakeCert(const std::string& cn, bool rsa = true, int bits = 2048,
                          const tlsutil::KeyPair* issuer = nullptr, bool isCA = false);

enum class PFXCipher { Modern, Legacy };

// A PKCS #12 file (DER) of key and certs in this order: key's certificate
// first or last as given by leafFirst, then extra in order. Legacy uses
// RC2 for the certificates and 3DES for the key with a SHA-1 MAC.
std::string MakePFX(const tlsutil::KeyPair& leaf, const std::vector<X509*>& extra, const std::string& password,
                    PFXCipher cipher = PFXCipher::Modern, bool leafFirst = true);

}  // namespace pw::fakes
