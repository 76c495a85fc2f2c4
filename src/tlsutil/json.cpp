/*
 * Converts CertInfo to and from JSON through one field table built on first use, so encoding and
 * decoding always agree on the same five keys.
 */
#include "tlsutil/json.h"

namespace pw::tlsutil {

namespace {

const std::vector<json::Field<CertInfo>>& Fields() {
  static const std::vector<json::Field<CertInfo>> f = {
      json::F("thumbprint", &CertInfo::Thumbprint), json::F("subject", &CertInfo::Subject),
      json::F("issuer", &CertInfo::Issuer),         json::F("notAfter", &CertInfo::NotAfter),
      json::F("selfSigned", &CertInfo::SelfSigned),
  };
  return f;
}

}  // namespace

json::Json ToJson(const CertInfo& v) {
  return json::EncodeRecord(v, Fields());
}

Result<> FromJson(const json::Json& j, CertInfo& v, const std::string& path) {
  return json::DecodeRecord(j, v, Fields(), path);
}

}  // namespace pw::tlsutil
