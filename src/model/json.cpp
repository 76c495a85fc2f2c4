/*
 * Maps each domain record to an ordered table of wire-name and member-pointer pairs, and passes
 * each table to PW_JSON_RECORD_CODEC for the ToJson and FromJson overloads the header declares.
 * Each table lives in a function-local static that is built once on first use and then shared
 * read-only by every later call. A field's place in its table is its place in the JSON object.
 * Entries marked Omit::Empty are left out when empty, and a member with no entry, such as
 * QueueItem::Path, never reaches the wire.
 */
#include "model/json.h"

namespace pw::model {

using json::F;
using json::Field;
using json::Omit;

namespace {

// Only Password and LearnPasswordUntil carry Omit::Empty, so a device with an empty password and
// no learning window is written without those two keys.
const std::vector<Field<Device>>& DeviceFields() {
  // Initialization of a static local runs once even when the first calls are concurrent, so the
  // returned reference stays valid for the rest of the program.
  static const std::vector<Field<Device>> f = {
      F("id", &Device::ID),
      F("tenantId", &Device::TenantID),
      F("name", &Device::Name),
      F("type", &Device::Type),
      F("username", &Device::Username),
      F("password", &Device::Password, Omit::Empty),
      F("allowedNets", &Device::AllowedNets),
      F("allowNoAuth", &Device::AllowNoAuth),
      F("allowedSender", &Device::AllowedSender),
      F("senderMode", &Device::SenderMode),
      F("replyToOriginal", &Device::ReplyToOriginal),
      F("maxMessageBytes", &Device::MaxMessageBytes),
      F("rateLimitPerMin", &Device::RateLimitPerMin),
      F("enabled", &Device::Enabled),
      F("learnPasswordUntil", &Device::LearnPasswordUntil, Omit::Empty),
      F("createdAt", &Device::CreatedAt),
      F("updatedAt", &Device::UpdatedAt),
  };
  return f;
}

// The secret values themselves sit in TenantSecrets, which has no table, so the JSON only shows
// the Has* flags; the expiry and the two certificate keys are dropped when empty.
const std::vector<Field<Tenant>>& TenantFields() {
  static const std::vector<Field<Tenant>> f = {
      F("id", &Tenant::ID),
      F("name", &Tenant::Name),
      F("driver", &Tenant::Driver),
      F("tenantId", &Tenant::TenantID),
      F("clientId", &Tenant::ClientID),
      F("authType", &Tenant::AuthType),
      F("defaultSender", &Tenant::DefaultSender),
      F("senders", &Tenant::Senders),
      F("pickupDir", &Tenant::PickupDir),
      F("credentialExpires", &Tenant::CredentialExpires, Omit::Empty),
      F("certificateSubject", &Tenant::CertificateSubject, Omit::Empty),
      F("certificateThumbprint", &Tenant::CertificateThumbprint, Omit::Empty),
      F("hasSecret", &Tenant::HasSecret),
      F("hasCertificate", &Tenant::HasCertificate),
      F("smtpHost", &Tenant::SMTPHost),
      F("smtpPort", &Tenant::SMTPPort),
      F("smtpTls", &Tenant::SMTPTLS),
      F("smtpUsername", &Tenant::SMTPUsername),
      F("smtpSkipVerify", &Tenant::SMTPSkipVerify),
      F("hasSmtpPassword", &Tenant::HasSMTPPassword),
  };
  return f;
}

// Wire keys are camel case even where the member name is an acronym, for example requireTls for
// RequireTLS.
const std::vector<Field<Listener>>& ListenerFields() {
  static const std::vector<Field<Listener>> f = {
      F("port", &Listener::Port),
      F("bindAddress", &Listener::BindAddress),
      F("requireTls", &Listener::RequireTLS),
      F("enabled", &Listener::Enabled),
  };
  return f;
}

// The table holds two entries per source line, and its order runs left to right, then top to
// bottom: listeners, hostname, deviceAddress, tlsThumbprint and so on.
const std::vector<Field<Settings>>& SettingsFields() {
  static const std::vector<Field<Settings>> f = {
      F("listeners", &Settings::Listeners),           F("hostname", &Settings::Hostname),
      F("deviceAddress", &Settings::DeviceAddress),   F("tlsThumbprint", &Settings::TLSThumbprint),
      F("legacyTls", &Settings::LegacyTLS),           F("logRetentionDays", &Settings::LogRetentionDays),
      F("adminEmail", &Settings::AdminEmail),         F("notifyByMail", &Settings::NotifyByMail),
      F("banMaxFailures", &Settings::BanMaxFailures), F("banWindowMinutes", &Settings::BanWindowMinutes),
      F("banMinutes", &Settings::BanMinutes),         F("maxAttempts", &Settings::MaxAttempts),
      F("expiryWarnDays", &Settings::ExpiryWarnDays), F("updateCheckOff", &Settings::UpdateCheckOff),
  };
  return f;
}

// Every LogEntry member has an entry, and none carries Omit::Empty.
const std::vector<Field<LogEntry>>& LogEntryFields() {
  static const std::vector<Field<LogEntry>> f = {
      F("id", &LogEntry::ID),
      F("time", &LogEntry::Time),
      F("deviceId", &LogEntry::DeviceID),
      F("deviceName", &LogEntry::DeviceName),
      F("clientIp", &LogEntry::ClientIP),
      F("from", &LogEntry::From),
      F("to", &LogEntry::To),
      F("subject", &LogEntry::Subject),
      F("size", &LogEntry::Size),
      F("status", &LogEntry::Status),
      F("error", &LogEntry::Error),
      F("requestId", &LogEntry::RequestID),
  };
  return f;
}

// QueueItem::Path has no entry; the other fourteen members follow in declaration order.
const std::vector<Field<QueueItem>>& QueueItemFields() {
  static const std::vector<Field<QueueItem>> f = {
      F("id", &QueueItem::ID),
      F("logId", &QueueItem::LogID),
      F("deviceId", &QueueItem::DeviceID),
      F("deviceName", &QueueItem::DeviceName),
      F("tenantId", &QueueItem::TenantID),
      F("from", &QueueItem::From),
      F("recipients", &QueueItem::Recipients),
      F("subject", &QueueItem::Subject),
      F("size", &QueueItem::Size),
      F("attempts", &QueueItem::Attempts),
      F("nextAttempt", &QueueItem::NextAttempt),
      F("status", &QueueItem::Status),
      F("lastError", &QueueItem::LastError),
      F("createdAt", &QueueItem::CreatedAt),
  };
  return f;
}

// Hostname is the only key here that is omitted, and only when it is empty.
const std::vector<Field<UnknownSender>>& UnknownSenderFields() {
  static const std::vector<Field<UnknownSender>> f = {
      F("ip", &UnknownSender::IP),
      F("hostname", &UnknownSender::Hostname, Omit::Empty),
      F("helo", &UnknownSender::Helo),
      F("username", &UnknownSender::Username),
      F("from", &UnknownSender::From),
      F("reason", &UnknownSender::Reason),
      F("attempts", &UnknownSender::Attempts),
      F("firstSeen", &UnknownSender::FirstSeen),
      F("lastSeen", &UnknownSender::LastSeen),
  };
  return f;
}

const std::vector<Field<Stats>>& StatsFields() {
  static const std::vector<Field<Stats>> f = {
      F("sentToday", &Stats::SentToday),     F("failedToday", &Stats::FailedToday),
      F("queueLength", &Stats::QueueLength), F("deadLetters", &Stats::DeadLetters),
      F("devices", &Stats::Devices),         F("unknown", &Stats::Unknown),
  };
  return f;
}

// Day is text and passes through as the record holds it; only Sent and Failed are numbers.
const std::vector<Field<DayStat>>& DayStatFields() {
  static const std::vector<Field<DayStat>> f = {
      F("day", &DayStat::Day),
      F("sent", &DayStat::Sent),
      F("failed", &DayStat::Failed),
  };
  return f;
}

}  // namespace

// Each line pairs one record type with its field table; the nine lines match the nine types the
// header declares ToJson and FromJson for.
PW_JSON_RECORD_CODEC(Device, DeviceFields)
PW_JSON_RECORD_CODEC(Tenant, TenantFields)
PW_JSON_RECORD_CODEC(Listener, ListenerFields)
PW_JSON_RECORD_CODEC(Settings, SettingsFields)
PW_JSON_RECORD_CODEC(LogEntry, LogEntryFields)
PW_JSON_RECORD_CODEC(QueueItem, QueueItemFields)
PW_JSON_RECORD_CODEC(UnknownSender, UnknownSenderFields)
PW_JSON_RECORD_CODEC(Stats, StatsFields)
PW_JSON_RECORD_CODEC(DayStat, DayStatFields)

}  // namespace pw::model
