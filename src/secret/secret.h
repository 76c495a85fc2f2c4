// Protection of stored secrets. A Protector turns clear bytes into a blob
// and back; the service uses the machine protector (platform module) for
// everything in the database and the TLS key, and an AESGCM under a
// password-derived key for the secrets inside a configuration export.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::secret {

// Returned by every failed Unprotect, whatever the reason (wrong key, other
// entropy, damaged blob, unknown format version).
inline constexpr Sentinel ErrDecrypt{"secret: entschlüsseln fehlgeschlagen"};

class Protector {
 public:
  virtual ~Protector() = default;
  [[nodiscard]] virtual Result<std::string> Protect(std::string_view plain) const = 0;
  [[nodiscard]] virtual Result<std::string> Unprotect(std::string_view blob) const = 0;
};

// AES-256-GCM. Blob: 0x01 | 12-byte random nonce | ciphertext | 16-byte tag;
// no associated data. Immutable, usable from any number of threads.
class AESGCM final : public Protector {
 public:
  [[nodiscard]] Result<std::string> Protect(std::string_view plain) const override;
  [[nodiscard]] Result<std::string> Unprotect(std::string_view blob) const override;

 private:
  friend Result<std::unique_ptr<AESGCM>> NewAESGCM(std::string_view key);
  explicit AESGCM(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

inline constexpr unsigned char kBlobVersion = 0x01;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// The key must be exactly 32 bytes ("secret: key must be 32 bytes").
Result<std::unique_ptr<AESGCM>> NewAESGCM(std::string_view key);

// PBKDF2-HMAC-SHA-256, 600,000 iterations, 32 bytes. Slow on purpose: call
// it once per export or import, never per secret.
Result<std::string> DeriveKey(std::string_view password, std::string_view salt);

// Empty blob → empty text without asking the protector (an absent optional
// secret); otherwise Unprotect.
Result<std::string> UnprotectString(const Protector& p, std::string_view blob);

}  // namespace pw::secret
