/*
 * Builds and applies configuration exports against the store. Build reads settings, tenants and
 * devices and, only when a password is given, gathers every tenant's secrets and every device
 * password into a secretsPayload that sealBlock encrypts under a key from that password and a
 * fresh salt. Apply checks product and format version and opens any sealed block before it writes
 * anything, then saves settings, tenants and devices in that order, raising the matching flag in
 * Changes after each kind of write. Both stop at the first failing store call and return its
 * error.
 */
#include "configio/configio.h"

#include "base/random.h"
#include "base/text.h"
#include "configio/payload.h"
#include "secret/secret.h"
#include "smtp/base64.h"

namespace pw::configio {

namespace {

// Texts shown to the administrator; openBlock reports every failure from key derivation onwards as
// kWrongPassword, with the real cause attached.
constexpr std::string_view kPasswordTooShort = "Das Export-Passwort muss mindestens 8 Zeichen lang sein";
constexpr std::string_view kNotAnExport = "Die Datei ist kein gültiger Postwerft-Export";
constexpr std::string_view kPasswordMissing =
    "Der Export enthält verschlüsselte Zugangsdaten – bitte das Export-Passwort angeben";
constexpr std::string_view kDamaged = "Verschlüsselter Teil des Exports ist beschädigt";
constexpr std::string_view kWrongPassword = "Das Passwort für den Export ist falsch";

// "Gerät %q: %w"
Error DeviceError(const std::string& name, const Error& cause) {
  // The cause stays attached as the wrapped error, and the quoted device name tells which device
  // of the document failed.
  return Error("Gerät " + Quote(name) + ": " + cause.Message(), cause);
}

// The same local calendar day and time one year later (29 February becomes
// 1 March).
TimePoint OneYearAfter(TimePoint t) {
  // Goes through local time so the same wall-clock time is kept; the nanoseconds are added back
  // because FromLocal is given whole seconds only.
  const LocalTime lt = ToLocal(t);
  return FromLocal(lt.year + 1, lt.month, lt.day, lt.hour, lt.minute, lt.second) + std::chrono::nanoseconds(lt.nanos);
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  // Only a length that is a multiple of 4 reaches the decoder, so "abc" fails here; all other
  // rules are smtp::Base64Decode's.
  if (text.size() % 4 != 0) return Fail(Error("ungültige Base64-Daten"));
  return smtp::Base64Decode(text);
}

Result<EncryptedBlock> sealBlock(const secretsPayload& p, std::string_view password) {
  // A fresh random salt on every call, so sealing the same payload with the same password twice
  // gives different blocks.
  auto salt = RandomBytes(SaltBytes);
  if (!salt) return Fail(salt.error());
  auto key = secret::DeriveKey(password, *salt);
  if (!key) return Fail(key.error());
  auto aead = secret::NewAESGCM(*key);
  if (!aead) return Fail(aead.error());
  auto sealed = (*aead)->Protect(encodePayload(p));
  if (!sealed) return Fail(sealed.error());
  // Salt and sealed bytes are stored as Base64 text so they fit into the JSON document.
  return EncryptedBlock{smtp::Base64Encode(*salt), smtp::Base64Encode(*sealed)};
}

Result<secretsPayload> openBlock(const EncryptedBlock& block, std::string_view password) {
  // A document that carries a block but comes with no password fails before any decoding.
  if (password.empty()) return Fail(Error(std::string(kPasswordMissing)));
  auto salt = decodeBase64(block.Salt);
  auto data = decodeBase64(block.Data);
  // When both fields fail to decode, the salt's error is the one attached.
  if (!salt || !data) return Fail(Error(std::string(kDamaged), !salt ? salt.error() : data.error()));
  auto key = secret::DeriveKey(password, *salt);
  // Failures of key derivation and of cipher setup are also reported as a wrong password, with the
  // cause attached.
  if (!key) return Fail(Error(std::string(kWrongPassword), key.error()));
  auto aead = secret::NewAESGCM(*key);
  if (!aead) return Fail(Error(std::string(kWrongPassword), aead.error()));
  // Wrong password, other format byte, cut-off or altered data: GCM cannot
  // tell them apart, and neither can we.
  auto plain = (*aead)->Unprotect(*data);
  if (!plain) return Fail(Error(std::string(kWrongPassword), plain.error()));
  // A block that decrypts but whose payload does not parse fails with decodePayload's error, not
  // as a wrong password.
  return decodePayload(*plain);
}

Result<Export> Build(const Context& ctx, store::Store& st, std::string_view password, const Clock& clock) {
  auto settings = st.Settings(ctx);
  if (!settings) return Fail(settings.error());
  auto tenants = st.Tenants(ctx);
  if (!tenants) return Fail(tenants.error());
  auto devices = st.Devices(ctx);
  if (!devices) return Fail(devices.error());

  Export doc;
  doc.Product = std::string(ProductName);
  doc.Version = FormatVersion;
  doc.ExportedAt = clock.Now();
  doc.Settings = std::move(*settings);
  doc.Tenants = std::move(*tenants);
  doc.Devices = std::move(*devices);
  // Without a password the document is returned with Secrets empty, and no secret is read from the
  // store.
  if (password.empty()) return doc;
  // The length limit is checked only when a password is given, after the plain configuration has
  // been read but before any secret.
  if (password.size() < MinPasswordBytes) return Fail(Error(std::string(kPasswordTooShort)));

  secretsPayload p;
  for (const auto& t : doc.Tenants) {
    auto s = st.TenantSecrets(ctx, t.ID);
    if (!s) return Fail(s.error());
    // Keyed by the decimal tenant ID, the same std::to_string form that Apply uses for its lookup.
    p.Tenants[std::to_string(t.ID)] =
        tenantSecrets{s->ClientSecret, s->CertificatePFX, s->CertificatePassword, s->SMTPPassword};
  }
  for (const auto& d : doc.Devices) {
    auto pw = st.DevicePassword(ctx, d.ID);
    if (!pw) return Fail(pw.error());
    // Keyed by user name, which Apply also uses to match devices; a later device with the same
    // user name overwrites the earlier entry.
    p.Devices[d.Username] = std::move(*pw);
  }
  auto block = sealBlock(p, password);
  if (!block) return Fail(block.error());
  doc.Secrets = std::move(*block);
  return doc;
}

Result<ImportResult> Apply(const Context& ctx, store::Store& st, const Export& doc, std::string_view password,
                           Changes* changes, const Clock& clock) {
  Changes local;
  // A caller's Changes is reset first, so flags from an earlier call cannot survive into this one.
  Changes& changed = changes != nullptr ? *changes : local;
  changed = Changes{};

  // Everything that can reject the document is checked here and in openBlock, before the first
  // write.
  if (doc.Product != ProductName || doc.Version != FormatVersion) return Fail(Error(std::string(kNotAnExport)));
  std::optional<secretsPayload> secrets;
  if (doc.Secrets) {
    auto p = openBlock(*doc.Secrets, password);
    if (!p) return Fail(p.error());
    secrets = std::move(*p);
  }

  ImportResult res;
  // True whenever a block was opened, even if it holds no entries.
  res.SecretsApplied = secrets.has_value();
  if (auto r = st.SaveSettings(ctx, doc.Settings); !r) return Fail(r.error());
  changed.Settings = true;

  // Each tenant is saved before its credentials are set, and saved once more after them.
  for (model::Tenant t : doc.Tenants) {
    if (auto r = st.SaveTenant(ctx, t); !r) return Fail(r.error());
    changed.Tenants = true;
    ++res.Tenants;
    if (!secrets) continue;
    tenantSecrets s;
    // A tenant without an entry in the payload leaves s empty, so no credential setter runs for
    // it.
    if (auto it = secrets->Tenants.find(std::to_string(t.ID)); it != secrets->Tenants.end()) s = it->second;
    if (!s.CertificatePFX.empty()) {
      // With no expiry in the document, the certificate is stored as valid until one year from the
      // import.
      const TimePoint notAfter = t.CredentialExpires.value_or(OneYearAfter(clock.Now()));
      if (auto r = st.SetTenantCertificate(ctx, t.ID, s.CertificatePFX, s.CertificatePassword, t.CertificateSubject,
                                           t.CertificateThumbprint, notAfter);
          !r)
        return Fail(r.error());
    }
    if (!s.ClientSecret.empty()) {
      if (auto r = st.SetTenantSecret(ctx, t.ID, s.ClientSecret, t.CredentialExpires); !r) return Fail(r.error());
    }
    if (!s.SMTPPassword.empty()) {
      if (auto r = st.SetSMTPPassword(ctx, t.ID, s.SMTPPassword); !r) return Fail(r.error());
    }
    // The credential setters set auth type and expiry of their own; the
    // document's values win.
    if (auto r = st.SaveTenant(ctx, t); !r) return Fail(r.error());
  }

  for (model::Device d : doc.Devices) {
    std::string devicePassword;
    if (secrets) {
      // No block, or no entry for this user name, leaves the password empty.
      if (auto it = secrets->Devices.find(d.Username); it != secrets->Devices.end()) devicePassword = it->second;
    }
    const std::string name = d.Name;
    auto existing = st.DeviceByUsername(ctx, d.Username);
    // Whatever password the document's record held is replaced by the one from the block, or by
    // nothing.
    d.Password = devicePassword;
    if (existing) {
      // A device that already exists with this user name keeps its store ID and is updated in
      // place.
      d.ID = existing->ID;
      if (auto r = st.UpdateDevice(ctx, d); !r) return Fail(DeviceError(name, r.error()));
    } else {
      // Only a not-found lookup leads to creation; any other lookup error aborts the import.
      if (!existing.error().Is(store::ErrNotFound)) return Fail(existing.error());
      // The document's ID from the source installation is dropped before creation.
      d.ID = 0;
      auto created = st.CreateDevice(ctx, d);
      if (!created) return Fail(DeviceError(name, created.error()));
      // Listed under the name the store returned for the created device.
      if (devicePassword.empty()) res.NewPasswords.push_back(created->Name);
    }
    changed.Devices = true;
    ++res.Devices;
  }
  return res;
}

}  // namespace pw::configio
