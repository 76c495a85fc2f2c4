// Configuration export and import: the settings, the tenants and the
// devices as one JSON document, to move an installation to another server.
// Secrets (the tenants' client secret, certificate file and password, SMTP
// password, and every device password) leave the machine only when the
// administrator gives an export password, and then only inside one sealed
// block: PBKDF2-HMAC-SHA-256 (600,000 rounds, 16-byte random salt) derives
// the key, AES-256-GCM seals the secrets (secret::DeriveKey, secret::AESGCM).
// On import they are protected again by the target's own protector.
//
// Called by the control methods config.export and config.import; the
// service core renews its settings, sender cache and listeners afterwards.
// JSON form of the records: configio/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "store/store.h"

namespace pw::configio {

inline constexpr std::string_view ProductName = "Postwerft";
inline constexpr int64_t FormatVersion = 1;
// In bytes of the UTF-8 text.
inline constexpr size_t MinPasswordBytes = 8;
inline constexpr size_t SaltBytes = 16;

// The sealed secrets: standard Base64 (with padding) of the salt and of
// 0x01 | nonce(12) | AES-256-GCM ciphertext | tag(16).
struct EncryptedBlock {
  std::string Salt;
  std::string Data;
};

// The export document. Tenants carry only their Has… flags, devices no
// password; the secrets are in Secrets or not in the document at all.
struct Export {
  std::string Product;
  int64_t Version = 0;
  TimePoint ExportedAt{};
  model::Settings Settings;
  std::vector<model::Tenant> Tenants;
  std::vector<model::Device> Devices;
  std::optional<EncryptedBlock> Secrets;  // only with an export password
};

struct ImportResult {
  int64_t Devices = 0;  // created or updated
  int64_t Tenants = 0;  // saved
  bool SecretsApplied = false;
  std::vector<std::string> NewPasswords;  // devices created with a generated password, in import order
};

// What an import wrote to the store. Filled also when Apply fails part-way
// (the import is not one transaction), so the service core can renew what
// the store now holds.
struct Changes {
  bool Settings = false;
  bool Tenants = false;
  bool Devices = false;
};

// The document of the store's current configuration. An empty password
// exports no secrets; a shorter one than MinPasswordBytes is refused with
// "Das Export-Passwort muss mindestens 8 Zeichen lang sein". Secrets that
// cannot be read (secret::ErrDecrypt) fail the export.
Result<Export> Build(const Context& ctx, store::Store& st, std::string_view password,
                     const Clock& clock = SystemClock::Instance());

// Writes the document into the store: the settings as they are, every
// tenant (with its secrets when the block could be opened), every device
// (matched by user name: updated when it exists, else created; without a
// password from the block the store generates one). The document and the
// secrets block are checked completely before anything is written, so a
// foreign or damaged document or a wrong password changes nothing. A
// failure later on leaves what was written before it; *changes says what.
Result<ImportResult> Apply(const Context& ctx, store::Store& st, const Export& doc, std::string_view password,
                           Changes* changes = nullptr, const Clock& clock = SystemClock::Instance());

}  // namespace pw::configio
