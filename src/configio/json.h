// JSON form of the export records, in the document's key order: Export
// (product, version, exportedAt, settings, tenants, devices, secrets — the
// last left out when absent), EncryptedBlock (salt, data) and ImportResult
// (devices, tenants, secretsApplied, newPasswords — null when empty).
// Decoding follows the record codec's rules (keys without regard to case,
// unknown keys ignored, missing keys keep their values).
#pragma once

#include "base/json.h"
#include "configio/configio.h"

namespace pw::configio {

json::Json ToJson(const Export& v);
json::Json ToJson(const EncryptedBlock& v);
json::Json ToJson(const ImportResult& v);

Result<> FromJson(const json::Json& j, Export& v, const std::string& path);
Result<> FromJson(const json::Json& j, EncryptedBlock& v, const std::string& path);
Result<> FromJson(const json::Json& j, ImportResult& v, const std::string& path);

// A document as the clients read it from a file.
Result<Export> ParseExport(std::string_view text);

}  // namespace pw::configio
