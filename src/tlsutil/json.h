// JSON form of CertInfo for the control channel (keys thumbprint, subject,
// issuer, notAfter, selfSigned; none left out when empty).
#pragma once

#include "base/json.h"
#include "tlsutil/manager.h"

namespace pw::tlsutil {

json::Json ToJson(const CertInfo& v);
Result<> FromJson(const json::Json& j, CertInfo& v, const std::string& path);

}  // namespace pw::tlsutil
