// JSON form of the domain records: the control protocol's wire names, in
// their fixed order, with the omit-when-empty rules. QueueItem.Path and
// TenantSecrets never appear.
#pragma once

#include "base/json.h"
#include "model/model.h"

namespace pw::model {

using json::Json;

Json ToJson(const Device& v);
Json ToJson(const Tenant& v);
Json ToJson(const Listener& v);
Json ToJson(const Settings& v);
Json ToJson(const LogEntry& v);
Json ToJson(const QueueItem& v);
Json ToJson(const UnknownSender& v);
Json ToJson(const Stats& v);
Json ToJson(const DayStat& v);

Result<> FromJson(const Json& j, Device& v, const std::string& path);
Result<> FromJson(const Json& j, Tenant& v, const std::string& path);
Result<> FromJson(const Json& j, Listener& v, const std::string& path);
Result<> FromJson(const Json& j, Settings& v, const std::string& path);
Result<> FromJson(const Json& j, LogEntry& v, const std::string& path);
Result<> FromJson(const Json& j, QueueItem& v, const std::string& path);
Result<> FromJson(const Json& j, UnknownSender& v, const std::string& path);
Result<> FromJson(const Json& j, Stats& v, const std::string& path);
Result<> FromJson(const Json& j, DayStat& v, const std::string& path);

}  // namespace pw::model
