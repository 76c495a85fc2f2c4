// The machine-bound secret protector. Secrets in the database and the TLS
// key are sealed with AES-256-GCM under a key derived (HKDF-SHA-256) from a
// 32-byte machine secret and a fixed 12-byte entropy value. The machine
// secret lives outside the data directory, so a data directory copied to
// another machine cannot be unprotected there (ErrDecrypt).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "secret/secret.h"

namespace pw::platform {

// POSTWERFT_MACHINE_KEY, else /etc/postwerft/machine.key.
std::string MachineKeyPath();

// The service's protector: the machine secret at MachineKeyPath() with the
// service's fixed entropy. Every program that opens the service's secrets
// must use this one.
Result<std::unique_ptr<secret::Protector>> NewServiceProtector();

// Reads the machine secret at keyPath, creating it (mode 0600, parent 0700,
// secure random) on first use; concurrent first uses agree on one key.
Result<std::unique_ptr<secret::Protector>> NewMachineProtector(std::string_view entropy, const std::string& keyPath);

}  // namespace pw::platform
