// JSON form of the control records of service/records.h, in their wire
// order with the omit-when-empty rules: TestResult (requestId left out
// when empty), DeviceDetails (the device's keys, then serverIp, ports —
// null when none — and requireTls), AdoptRequest, TenantSave (credentials
// left out when not given), Check (hint left out when empty), Warning
// (days left out when 0), Status (listenerError, tenant and
// credentialDays left out when absent; listeners and ports null when
// empty; warnings and bans never null) and IDParam.
#pragma once

#include "base/json.h"
#include "service/records.h"

namespace pw::service {

json::Json ToJson(const TestResult& v);
json::Json ToJson(const DeviceDetails& v);
json::Json ToJson(const AdoptRequest& v);
json::Json ToJson(const TenantSave& v);
json::Json ToJson(const Check& v);
json::Json ToJson(const Warning& v);
json::Json ToJson(const Status& v);
json::Json ToJson(const IDParam& v);

Result<> FromJson(const json::Json& j, TestResult& v, const std::string& path);
Result<> FromJson(const json::Json& j, DeviceDetails& v, const std::string& path);
Result<> FromJson(const json::Json& j, AdoptRequest& v, const std::string& path);
Result<> FromJson(const json::Json& j, TenantSave& v, const std::string& path);
Result<> FromJson(const json::Json& j, Check& v, const std::string& path);
Result<> FromJson(const json::Json& j, Warning& v, const std::string& path);
Result<> FromJson(const json::Json& j, Status& v, const std::string& path);
Result<> FromJson(const json::Json& j, IDParam& v, const std::string& path);

}  // namespace pw::service
