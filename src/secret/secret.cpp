/*
 * Implements the AES-256-GCM protector, its factory, the password key derivation and the
 * empty-aware unprotect helper on top of OpenSSL's EVP interface. NewAESGCM is the only way to
 * build an AESGCM and it checks the key length first. Protect and Unprotect each create and free
 * their own cipher context, so an instance holds nothing but its key and keeps no state between
 * calls. DeriveKey yields a 32-byte key that NewAESGCM accepts.
 */
#include "secret/secret.h"

#include <openssl/evp.h>

#include "base/random.h"

namespace pw::secret {

namespace {

// Deleter for the unique_ptr below, so every early return in Protect and Unprotect frees the EVP
// context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned char pointers; the std::string overload below gives a writable pointer
// into a string's own buffer.
const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

// Rejects any key other than 32 bytes before an instance exists, so key_ always fits AES-256.
Result<std::unique_ptr<AESGCM>> NewAESGCM(std::string_view key) {
  if (key.size() != 32) return Fail("secret: key must be 32 bytes");
  return std::unique_ptr<AESGCM>(new AESGCM(std::string(key)));
}

Result<std::string> AESGCM::Protect(std::string_view plain) const {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  // The blob is sized up front: a 5-byte plaintext gives 1 + 12 + 5 + 16 = 34 bytes, and the
  // ciphertext is written straight into it after the nonce.
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  blob[0] = static_cast<char>(kBlobVersion);
  blob.replace(1, kNonceSize, *nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  unsigned char* out = U(blob) + 1 + kNonceSize;
  // The IV length is set between choosing the cipher and giving key and nonce. An empty plaintext
  // skips the update step. GCM output matches the input length, so the tag goes directly behind
  // the ciphertext at out + plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key_), U(*nonce)) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, U(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plain.size()) != 1)
    return Fail("secret: verschlüsseln fehlgeschlagen");
  return blob;
}

Result<std::string> AESGCM::Unprotect(std::string_view blob) const {
  // Both the version check and the size checks return the same ErrDecrypt. The smallest valid blob
  // is 29 bytes, with an empty ciphertext.
  if (blob.size() < 1 + kNonceSize || static_cast<unsigned char>(blob[0]) != kBlobVersion) return Fail(ErrDecrypt);
  if (blob.size() < 1 + kNonceSize + kTagSize) return Fail(ErrDecrypt);
  std::string_view nonce = blob.substr(1, kNonceSize);
  std::string_view sealed = blob.substr(1 + kNonceSize);
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  // The tag is copied because setting it needs a writable buffer.
  std::string tag(sealed.substr(cipher.size()));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag is set before the final step, which checks it; on a mismatch nothing is
  // returned but ErrDecrypt.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key_), U(nonce)) != 1 ||
      (!cipher.empty() &&
       EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(cipher), static_cast<int>(cipher.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &len) != 1)
    return Fail(ErrDecrypt);
  return plain;
}

Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt), static_cast<int>(salt.size()),
                        600000, EVP_sha256(), static_cast<int>(key.size()), U(key)) != 1)
    return Fail("secret: Schlüsselableitung fehlgeschlagen");
  return key;
}

Result<std::string> UnprotectString(const Protector& p, std::string_view blob) {
  if (blob.empty()) return std::string();
  return p.Unprotect(blob);
}

}  // namespace pw::secret
