/*
 * Encodes and decodes the export records as JSON by handing tables of Field entries to
 * json::EncodeRecord and json::DecodeRecord; a table's order is the key order of the output. Each
 * table lives in a function-local static that is built once on first use. Fields that need more
 * than a plain member mapping carry their own encode and decode lambdas: the settings go through
 * the model codec, the optional secrets block is left out or cleared, newPasswords is null when
 * empty, and certificate bytes travel as Base64. The sealed payload has object keys that are data,
 * and DecodeMap decodes them instead of the record codec.
 */
#include "configio/json.h"

#include "configio/payload.h"
#include "model/json.h"
#include "smtp/base64.h"

namespace pw::configio {

using json::F;
using json::Field;
using json::Json;
using json::Omit;

namespace {

// Shared by ToJson and FromJson for EncryptedBlock and, through them, by the secrets field of
// Export.
const std::vector<Field<EncryptedBlock>>& BlockFields() {
  static const std::vector<Field<EncryptedBlock>> f = {
      F("salt", &EncryptedBlock::Salt),
      F("data", &EncryptedBlock::Data),
  };
  return f;
}

const std::vector<Field<Export>>& ExportFields() {
  static const std::vector<Field<Export>> f = {
      F("product", &Export::Product),
      F("version", &Export::Version),
      F("exportedAt", &Export::ExportedAt),
      Field<Export>{
          "settings", [](const Export& r, Json& obj) { obj["settings"] = model::ToJson(r.Settings); },
          [](const Json& j, Export& r, const std::string& path) { return model::FromJson(j, r.Settings, path); }},
      F("tenants", &Export::Tenants),
      F("devices", &Export::Devices),
      Field<Export>{"secrets",
                    [](const Export& r, Json& obj) {
                      // An absent block writes no key at all, so an export without a password has
                      // no secrets key.
                      if (r.Secrets) obj["secrets"] = ToJson(*r.Secrets);
                    },
                    [](const Json& j, Export& r, const std::string& path) -> Result<> {
                      // A JSON null clears any block the record held.
                      if (j.is_null()) {
                        r.Secrets.reset();
                        return Ok();
                      }
                      // Decoding into a copy of the current block keeps its values for missing
                      // keys, and r.Secrets changes only when the whole block has decoded.
                      EncryptedBlock b = r.Secrets.value_or(EncryptedBlock{});
                      if (auto d = FromJson(j, b, path); !d) return d;
                      r.Secrets = std::move(b);
                      return Ok();
                    }},
  };
  return f;
}

const std::vector<Field<ImportResult>>& ImportResultFields() {
  static const std::vector<Field<ImportResult>> f = {
      F("devices", &ImportResult::Devices),
      F("tenants", &ImportResult::Tenants),
      F("secretsApplied", &ImportResult::SecretsApplied),
      Field<ImportResult>{"newPasswords",
                          [](const ImportResult& r, Json& obj) {
                            // null, not [], when no device got a new password
                            obj["newPasswords"] = r.NewPasswords.empty() ? Json(nullptr) : json::ToJson(r.NewPasswords);
                          },
                          [](const Json& j, ImportResult& r, const std::string& path) {
                            return json::FromJson(j, r.NewPasswords, path);
                          }},
  };
  return f;
}

// The certificate travels as Base64 text inside the payload.
Field<tenantSecrets> BytesField(std::string_view key, std::string tenantSecrets::*member) {
  // Empty bytes write no key. When decoding, the value must be text in strict Base64 as
  // decodeBase64 checks, and a failure is wrapped with the field's path. Both lambdas capture the
  // string_view key, so it must outlive the table; the literals passed by TenantSecretsFields do.
  return Field<tenantSecrets>{key,
                              [key, member](const tenantSecrets& r, Json& obj) {
                                if (!(r.*member).empty()) obj[std::string(key)] = smtp::Base64Encode(r.*member);
                              },
                              [member](const Json& j, tenantSecrets& r, const std::string& path) -> Result<> {
                                std::string text;
                                if (auto d = json::FromJson(j, text, path); !d) return d;
                                auto bytes = decodeBase64(text);
                                if (!bytes) return Fail(Error::Wrap(path, bytes.error()));
                                r.*member = std::move(*bytes);
                                return Ok();
                              }};
}

const std::vector<Field<tenantSecrets>>& TenantSecretsFields() {
  // The three text secrets use Omit::Empty, so empty secrets are left out of the payload just as
  // BytesField leaves out an empty certificate.
  static const std::vector<Field<tenantSecrets>> f = {
      F("clientSecret", &tenantSecrets::ClientSecret, Omit::Empty),
      BytesField("certificatePfx", &tenantSecrets::CertificatePFX),
      F("certificatePassword", &tenantSecrets::CertificatePassword, Omit::Empty),
      F("smtpPassword", &tenantSecrets::SMTPPassword, Omit::Empty),
  };
  return f;
}

// An object whose keys are data (IDs, user names): matched exactly.
template <class V, class DecodeValue>
Result<> DecodeMap(const Json& j, std::map<std::string, V>& out, const std::string& path, DecodeValue decodeValue) {
  // A JSON null empties the map, and any value that is not an object is a type error. Entries
  // decode into a temporary map, so out is untouched when any value fails. Each value's path adds
  // its key, so path "tenants" and key "42" give "tenants.42".
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(json::TypeError(path, "Objekt"));
  std::map<std::string, V> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    V value{};
    if (auto d = decodeValue(it.value(), value, path + "." + it.key()); !d) return d;
    m[it.key()] = std::move(value);
  }
  out = std::move(m);
  return Ok();
}

}  // namespace

// Thin wrappers that bind each record to its table; ToJson and FromJson for EncryptedBlock also
// serve the secrets field of Export.
Json ToJson(const Export& v) {
  return json::EncodeRecord(v, ExportFields());
}
Json ToJson(const EncryptedBlock& v) {
  return json::EncodeRecord(v, BlockFields());
}
Json ToJson(const ImportResult& v) {
  return json::EncodeRecord(v, ImportResultFields());
}

Result<> FromJson(const Json& j, Export& v, const std::string& path) {
  return json::DecodeRecord(j, v, ExportFields(), path);
}
Result<> FromJson(const Json& j, EncryptedBlock& v, const std::string& path) {
  return json::DecodeRecord(j, v, BlockFields(), path);
}
Result<> FromJson(const Json& j, ImportResult& v, const std::string& path) {
  return json::DecodeRecord(j, v, ImportResultFields(), path);
}

// Missing keys keep the defaults of a fresh Export, so a text without product or version parses
// but is then refused by Apply's check.
Result<Export> ParseExport(std::string_view text) {
  Export doc;
  if (auto r = json::DecodeText(text, doc); !r) return Fail(r.error());
  return doc;
}

// --- payload --------------------------------------------------------------------

std::string encodePayload(const secretsPayload& p) {
  // Both objects are always written, empty or not. Tenant entries use the same table that decoding
  // uses, and device passwords are plain strings.
  Json tenants = Json::object();
  for (const auto& [id, s] : p.Tenants) tenants[id] = json::EncodeRecord(s, TenantSecretsFields());
  Json devices = Json::object();
  for (const auto& [user, pw] : p.Devices) devices[user] = pw;
  Json obj = Json::object();
  obj["tenants"] = std::move(tenants);
  obj["devices"] = std::move(devices);
  return json::Dump(obj);
}

// Parse errors are returned as they are. The field table is local and decode-only, with nullptr
// encoders.
Result<secretsPayload> decodePayload(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  secretsPayload p;
  const std::vector<Field<secretsPayload>> fields = {
      Field<secretsPayload>{"tenants", nullptr,
                            [](const Json& j, secretsPayload& r, const std::string& path) {
                              return DecodeMap(j, r.Tenants, path,
                                               [](const Json& v, tenantSecrets& s, const std::string& p2) {
                                                 return json::DecodeRecord(v, s, TenantSecretsFields(), p2);
                                               });
                            }},
      Field<secretsPayload>{"devices", nullptr,
                            [](const Json& j, secretsPayload& r, const std::string& path) {
                              return DecodeMap(j, r.Devices, path,
                                               [](const Json& v, std::string& s, const std::string& p2) {
                                                 return json::FromJson(v, s, p2);
                                               });
                            }},
  };
  // The top-level payload is decoded with an empty path.
  if (auto r = json::DecodeRecord(*parsed, p, fields, ""); !r) return Fail(r.error());
  return p;
}

}  // namespace pw::configio
