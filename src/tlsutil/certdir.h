// The certificate directory (module-internal part): finding a certificate
// by thumbprint together with its private key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tlsutil/x509.h"

namespace pw::tlsutil {

// A thumbprint as an administrator typed or pasted it: blanks removed,
// letters upper case.
std::string NormaliseThumbprint(std::string_view thumbprint);

// The certificate whose leaf has this (normalised) thumbprint, with its
// chain and key. ErrCertificateNotFound when no file holds it; "privater
// Schlüssel nicht zugreifbar: …" when its key is missing, unreadable or not
// the certificate's.
Result<KeyPair> loadFromStore(const std::string& dir, const std::string& thumbprint);

}  // namespace pw::tlsutil
