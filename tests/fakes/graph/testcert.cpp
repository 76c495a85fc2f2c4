/*
 * Builds throw-away X.509 certificates and PKCS #12 files with OpenSSL for tests. Make creates a
 * new RSA or P-256 key and a v3 certificate with a random positive serial. The certificate is
 * valid from one hour ago to two days ahead, gets extensions for its CA or leaf role, and is
 * signed by the issuer's key or by its own. MakeTestCA chains a CA and a loopback server
 * certificate from it. MakePFX packs a key pair's first certificate, extra certificates and the
 * key into DER. OpenSSL failures become std::runtime_error through Check.
 */
#include "testcert.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

namespace pw::fakes {

namespace {

// Only the oldest queued OpenSSL error is read, and it is cut to 255 characters; the text thrown
// is "what: <OpenSSL text>".
void Check(bool ok, const char* what) {
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The subject's public key must already be set before this is called, because the "hash" subject
  // key identifier is computed from the certificate held in this context.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the extension built here is freed right after; -1 appends
  // it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

tlsutil::KeyPair Make(const std::string& cn, bool rsa, int bits, const tlsutil::KeyPair* issuer, bool isCA,
                      const char* san) {
  tlsutil::KeyPair out;
  // bits matters only for RSA. The EC branch always uses P-256, which is why MakeTestCA can pass
  // 0.
  out.key.reset(rsa ? EVP_RSA_gen(static_cast<unsigned>(bits)) : EVP_EC_gen("P-256"));
  Check(out.key != nullptr, "key");
  X509* x = X509_new();
  // From here on the chain holds the certificate, so it is released with out if a later Check
  // throws.
  out.chain.emplace_back(x);
  // Version numbers count from zero, so 2 marks an X.509 v3 certificate, which the extensions
  // below require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // The 16 bytes are read big-endian, so clearing the top bit of the first byte keeps the serial a
  // positive DER INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // notBefore is 3600 s in the past and notAfter is 172800 s (two days) ahead, relative to the
  // moment of creation.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer, signer is the new certificate itself, so the issuer name equals the subject
  // name and the certificate is self-signed.
  X509* signer = issuer != nullptr ? issuer->chain.front().get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509_set_pubkey(x, out.key.get());
  AddExt(x, signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, signer, NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  // MakeCert always passes nullptr here, so only the MakeTestCA server certificate gets a SAN and
  // the serverAuth extended key usage.
  if (san != nullptr) {
    AddExt(x, signer, NID_subject_alt_name, san);
    AddExt(x, signer, NID_ext_key_usage, "serverAuth");
  }
  EVP_PKEY* signKey = issuer != nullptr ? issuer->key.get() : out.key.get();
  Check(X509_sign(x, signKey, EVP_sha256()) > 0, "sign");
  return out;
}

}  // namespace

TestCA MakeTestCA() {
  TestCA t;
  t.ca = Make("Postwerft Test-CA", false, 0, nullptr, true, nullptr);
  t.server = Make("127.0.0.1", false, 0, &t.ca, false, "IP:127.0.0.1,IP:::1,DNS:localhost");
  return t;
}

tlsutil::KeyPair MakeCert(const std::string& cn, bool rsa, int bits, const tlsutil::KeyPair* issuer, bool isCA) {
  return Make(cn, rsa, bits, issuer, isCA, nullptr);
}

std::string MakePFX(const tlsutil::KeyPair& leaf, const std::vector<X509*>& extra, const std::string& password,
                    PFXCipher cipher, bool leafFirst) {
  // OpenSSL 3 keeps RC2 and 3DES password encryption in the legacy provider. Loading any provider
  // explicitly stops the default one from loading on its own, so both are loaded, once per
  // process.
  if (cipher == PFXCipher::Legacy) {
    static std::once_flag once;
    std::call_once(once, [] {
      OSSL_PROVIDER_load(nullptr, "legacy");
      OSSL_PROVIDER_load(nullptr, "default");
    });
  }
  const bool legacy = cipher == PFXCipher::Legacy;
  const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const char* pass = password.c_str();
  // The same local key ID goes on the leaf's certificate bag and on the key bag, which lets
  // readers pair the key with its certificate. The extra certificates get none.
  unsigned char keyID[] = {1, 2, 3, 4};

  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  auto addLeaf = [&] {
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, leaf.chain.front().get());
    Check(bag != nullptr, "cert bag");
    PKCS12_add_localkeyid(bag, keyID, sizeof keyID);
  };
  if (leafFirst) addLeaf();
  for (X509* x : extra) Check(PKCS12_add_cert(&certBags, x) != nullptr, "cert bag");
  if (!leafFirst) addLeaf();

  STACK_OF(PKCS7)* safes = nullptr;
  // Certificate bags are encrypted with certNid at 2048 iterations. The bag stack is freed once
  // the safe has encoded it.
  Check(PKCS12_add_safe(&safes, certBags, certNid, 2048, pass) == 1, "cert safe");
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);

  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  PKCS12_SAFEBAG* kb = PKCS12_add_key(&keyBags, leaf.key.get(), 0, 2048, keyNid, pass);
  Check(kb != nullptr, "key bag");
  PKCS12_add_localkeyid(kb, keyID, sizeof keyID);
  // A nid of -1 puts the key bag into a plain data safe. The key inside is already
  // password-protected by PKCS12_add_key with keyNid.
  Check(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1, "key safe");
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);

  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // The safes are freed before p12 is checked, so they are released even when PKCS12_add_safes
  // fails.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Check(p12 != nullptr, "pkcs12");
  // The MAC uses 2048 iterations, SHA-1 for Legacy and SHA-256 otherwise, with the salt left to
  // OpenSSL.
  Check(PKCS12_set_mac(p12, pass, -1, nullptr, 0, 2048, legacy ? EVP_sha1() : EVP_sha256()) == 1, "mac");
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  Check(n > 0, "der");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace pw::fakes
