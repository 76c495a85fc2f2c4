// Module-internal: the plaintext inside the sealed block and its sealing.
// Exposed for the tests and the fuzz target of the import.
//
// Payload JSON: {"tenants": {"<id>": {"clientSecret", "certificatePfx"
// (Base64), "certificatePassword", "smtpPassword"}}, "devices":
// {"<user name>": "<password>"}}; the secret keys are left out when empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "configio/configio.h"

namespace pw::configio {

struct tenantSecrets {
  std::string ClientSecret;
  std::string CertificatePFX;  // bytes
  std::string CertificatePassword;
  std::string SMTPPassword;
};

struct secretsPayload {
  std::map<std::string, tenantSecrets> Tenants;  // by tenant ID in decimal
  std::map<std::string, std::string> Devices;    // password by user name
};

std::string encodePayload(const secretsPayload& p);
Result<secretsPayload> decodePayload(std::string_view text);

// Standard Base64 with padding; anything else is an error.
Result<std::string> decodeBase64(std::string_view text);

// Seals the payload under a key derived from the password and a fresh salt.
Result<EncryptedBlock> sealBlock(const secretsPayload& p, std::string_view password);
// Opens a block with the password; the error texts of the import.
Result<secretsPayload> openBlock(const EncryptedBlock& block, std::string_view password);

}  // namespace pw::configio
