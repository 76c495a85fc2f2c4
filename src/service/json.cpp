/*
 * Defines the JSON codecs of the service's control records as field tables, in which each record's
 * keys appear in wire order. Each table is handed to PW_JSON_RECORD_CODEC, which provides the
 * ToJson/FromJson pair that json.h declares. Three local helpers build the field kinds that are
 * not plain: lists written as null when empty, nested records coded by the model or tlsutil
 * functions, and optionals that write nothing when absent. BansField codes the ban map by hand.
 * DeviceDetails is coded in two steps on one object, first with the device's own codec and then
 * with its extra fields.
 */
#include "service/json.h"

#include "model/json.h"
#include "tlsutil/json.h"

namespace pw::service {

using json::F;
using json::Field;
using json::Json;
using json::Omit;

namespace {

// A list written as null when it is empty (the clients tell "none open"
// from an empty answer by it).
template <class R, class T>
Field<R> NullableList(std::string_view key, std::vector<T> R::*member) {
  // Only encoding treats an empty list specially; decoding hands the value, null included, to
  // json::FromJson for the member's vector type.
  return Field<R>{
      key,
      [key, member](const R& r, Json& obj) {
        obj[std::string(key)] = (r.*member).empty() ? Json(nullptr) : json::ToJson(r.*member);
      },
      [member](const Json& j, R& r, const std::string& path) { return json::FromJson(j, r.*member, path); }};
}

// A nested record, always written.
template <class R, class T>
Field<R> Nested(std::string_view key, T R::*member) {
  // The using-declarations let the unqualified ToJson/FromJson pick the model or tlsutil overload
  // by the member's type, so one template serves Tenant, Stats and the TLS info.
  return Field<R>{key,
                  [key, member](const R& r, Json& obj) {
                    using model::ToJson;
                    using tlsutil::ToJson;
                    obj[std::string(key)] = ToJson(r.*member);
                  },
                  [member](const Json& j, R& r, const std::string& path) {
                    using model::FromJson;
                    using tlsutil::FromJson;
                    return FromJson(j, r.*member, path);
                  }};
}

// An optional value, left out when absent.
template <class R, class T>
Field<R> Optional(std::string_view key, std::optional<T> R::*member) {
  // An empty optional writes no key at all, not a null.
  return Field<R>{key,
                  [key, member](const R& r, Json& obj) {
                    using json::ToJson;
                    using model::ToJson;
                    if (r.*member) obj[std::string(key)] = ToJson(*(r.*member));
                  },
                  [member](const Json& j, R& r, const std::string& path) -> Result<> {
                    using json::FromJson;
                    using model::FromJson;
                    // An explicit null clears the member. Any other value is decoded into a fresh
                    // T and stored only on success, so a failed decode leaves the previous value
                    // in place.
                    if (j.is_null()) {
                      (r.*member).reset();
                      return Ok();
                    }
                    T value{};
                    if (auto res = FromJson(j, value, path); !res) return res;
                    r.*member = std::move(value);
                    return Ok();
                  }};
}

// Each table is a function-local static, built once on first use with initialisation that is
// thread-safe since C++11; the reference stays valid for the whole program.
const std::vector<Field<TestResult>>& TestResultFields() {
  static const std::vector<Field<TestResult>> f = {
      F("ok", &TestResult::OK),
      F("message", &TestResult::Message),
      F("requestId", &TestResult::RequestID, Omit::Empty),
  };
  return f;
}

// The keys that follow the device's own.
const std::vector<Field<DeviceDetails>>& DeviceDetailsFields() {
  static const std::vector<Field<DeviceDetails>> f = {
      F("serverIp", &DeviceDetails::ServerIP),
      NullableList("ports", &DeviceDetails::Ports),
      F("requireTls", &DeviceDetails::RequireTLS),
  };
  return f;
}

const std::vector<Field<AdoptRequest>>& AdoptRequestFields() {
  static const std::vector<Field<AdoptRequest>> f = {
      F("ip", &AdoptRequest::IP),         F("name", &AdoptRequest::Name), F("type", &AdoptRequest::Type),
      F("sender", &AdoptRequest::Sender), F("mode", &AdoptRequest::Mode),
  };
  return f;
}

const std::vector<Field<TenantSave>>& TenantSaveFields() {
  static const std::vector<Field<TenantSave>> f = {
      Nested("tenant", &TenantSave::Tenant),
      F("clientSecret", &TenantSave::ClientSecret, Omit::Empty),
      F("secretExpires", &TenantSave::SecretExpires, Omit::Empty),
      F("pfxBase64", &TenantSave::PFXBase64, Omit::Empty),
      F("pfxPassword", &TenantSave::PFXPassword, Omit::Empty),
      F("smtpPassword", &TenantSave::SMTPPassword, Omit::Empty),
      F("clearSmtpPassword", &TenantSave::ClearSMTPPassword, Omit::Empty),
  };
  return f;
}

const std::vector<Field<Check>>& CheckFields() {
  static const std::vector<Field<Check>> f = {
      F("id", &Check::ID),
      F("title", &Check::Title),
      F("status", &Check::Status),
      F("message", &Check::Message),
      F("hint", &Check::Hint, Omit::Empty),
  };
  return f;
}

const std::vector<Field<Warning>>& WarningFields() {
  static const std::vector<Field<Warning>> f = {
      F("kind", &Warning::Kind),
      F("message", &Warning::Message),
      F("days", &Warning::Days, Omit::Empty),
  };
  return f;
}

Field<Status> BansField() {
  return Field<Status>{"bans",
                       [](const Status& r, Json& obj) {
                         Json bans = Json::object();
                         for (const auto& [ip, until] : r.Bans) bans[ip] = until;
                         obj["bans"] = std::move(bans);
                       },
                       [](const Json& j, Status& r, const std::string& path) -> Result<> {
                         r.Bans.clear();
                         if (j.is_null()) return Ok();
                         if (!j.is_object()) return Fail(json::TypeError(path, "Objekt"));
                         for (auto it = j.begin(); it != j.end(); ++it) {
                           std::string until;
                           if (auto res = json::FromJson(it.value(), until, path + "." + it.key()); !res) return res;
                           r.Bans[it.key()] = std::move(until);
                         }
                         return Ok();
                       }};
}

const std::vector<Field<Status>>& StatusFields() {
  static const std::vector<Field<Status>> f = {
      F("version", &Status::Version),
      F("platform", &Status::Platform),
      F("hostname", &Status::Hostname),
      F("startedAt", &Status::StartedAt),
      NullableList("listeners", &Status::Listeners),
      NullableList("ports", &Status::Ports),
      F("listenerError", &Status::ListenerError, Omit::Empty),
      Optional("tenant", &Status::Tenant),
      F("tenantConfigured", &Status::TenantConfigured),
      Nested("stats", &Status::Stats),
      F("recent", &Status::Recent),
      F("warnings", &Status::Warnings),
      Nested("tls", &Status::TLS),
      F("logDir", &Status::LogDir),
      F("dataDir", &Status::DataDir),
      Optional("credentialDays", &Status::CredentialDays),
      F("serverIp", &Status::ServerIP),
      BansField(),
  };
  return f;
}

const std::vector<Field<IDParam>>& IDParamFields() {
  static const std::vector<Field<IDParam>> f = {F("id", &IDParam::ID)};
  return f;
}

}  // namespace

// Each line gives one record its ToJson/FromJson pair, driven by the field table named beside it.
PW_JSON_RECORD_CODEC(TestResult, TestResultFields)
PW_JSON_RECORD_CODEC(AdoptRequest, AdoptRequestFields)
PW_JSON_RECORD_CODEC(TenantSave, TenantSaveFields)
PW_JSON_RECORD_CODEC(Check, CheckFields)
PW_JSON_RECORD_CODEC(Warning, WarningFields)
PW_JSON_RECORD_CODEC(Status, StatusFields)
PW_JSON_RECORD_CODEC(IDParam, IDParamFields)

Json ToJson(const DeviceDetails& v) {
  // The extra keys are added to the device's own object, so the result is one flat object with no
  // nested device key; an extra field sharing a device key would overwrite it.
  Json obj = model::ToJson(v.Device);
  for (const auto& f : DeviceDetailsFields()) f.encode(v, obj);
  return obj;
}

Result<> FromJson(const Json& j, DeviceDetails& v, const std::string& path) {
  // The same object is decoded twice, first as the device and then for the extra keys; a device
  // error returns before the second pass.
  if (auto r = model::FromJson(j, v.Device, path); !r) return r;
  return json::DecodeRecord(j, v, DeviceDetailsFields(), path);
}

}  // namespace pw::service
