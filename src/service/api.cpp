// The control-method dispatcher and the methods that need no file of
// their own: devices, unknown senders, queue, bans, certificates, export
// and import.
#include <fmt/format.h>

#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "configio/configio.h"
#include "configio/json.h"
#include "model/json.h"
#include "netutil/netutil.h"
#include "service/app.h"
#include "service/dns.h"
#include "service/json.h"
#include "store/json.h"
#include "tlsutil/json.h"

namespace pw::service {

using json::F;
using json::Field;
using json::Json;

namespace {

using namespace std::chrono_literals;

// The common limit of all reverse lookups of one unknown.list.
constexpr Duration ReverseLookupLimit = 1500ms;
// Name resolution of the loop check.
constexpr Duration SelfLookupLimit = 3s;

// --- parameter records without a name of their own ------------------------------

struct testMailParams {
  std::string From, To;
};
struct retryParams {
  int64_t ID = 0;
  bool All = false;
};
struct ipParam {
  std::string IP;
};
struct passwordParam {
  std::string Password;
};
struct importParams {
  configio::Export Data;
  std::string Password;
};

Result<> FromJson(const Json& j, testMailParams& v, const std::string& path) {
  // Each parameter record decodes through a field table built once on first use, which maps a JSON
  // key to a member; DecodeRecord applies it under the given path.
  static const std::vector<Field<testMailParams>> f = {F("from", &testMailParams::From), F("to", &testMailParams::To)};
  return json::DecodeRecord(j, v, f, path);
}
Result<> FromJson(const Json& j, retryParams& v, const std::string& path) {
  static const std::vector<Field<retryParams>> f = {F("id", &retryParams::ID), F("all", &retryParams::All)};
  return json::DecodeRecord(j, v, f, path);
}
Result<> FromJson(const Json& j, ipParam& v, const std::string& path) {
  static const std::vector<Field<ipParam>> f = {F("ip", &ipParam::IP)};
  return json::DecodeRecord(j, v, f, path);
}
Result<> FromJson(const Json& j, passwordParam& v, const std::string& path) {
  static const std::vector<Field<passwordParam>> f = {F("password", &passwordParam::Password)};
  return json::DecodeRecord(j, v, f, path);
}
Result<> FromJson(const Json& j, importParams& v, const std::string& path) {
  // The data field has a no-op encoder because these parameters are only ever read; its decoding
  // is handed to configio::FromJson for the export record.
  static const std::vector<Field<importParams>> f = {
      Field<importParams>{
          "data", [](const importParams&, Json&) {},
          [](const Json& j, importParams& r, const std::string& p) { return configio::FromJson(j, r.Data, p); }},
      F("password", &importParams::Password)};
  return json::DecodeRecord(j, v, f, path);
}

// One parameter record: zero values when the request had none, else the
// JSON decoded onto them.
template <class R>
Result<R> decode(const Json& params) {
  // Value-initialised record, so absent parameters mean zeros: retryParams becomes ID 0 and All
  // false. Decode errors get the prefix "ungültige Parameter: " and keep the cause wrapped.
  R record{};
  if (params.is_null()) return record;
  if (auto r = FromJson(params, record, ""); !r)
    return Fail(Error("ungültige Parameter: " + r.error().Message(), r.error()));
  return record;
}

// Lifts the ban of the address, and of every banned address inside the
// network when a network was given.
void liftBans(bans::BanList& bans, const netutil::Prefix& net) {
  // The network's own address is unbanned in its unmapped form, so an IPv4-mapped IPv6 address
  // lifts the plain IPv4 entry.
  bans.Unban(net.Address().Unmap().String());
  // Then every listed ban inside the network is lifted; entries whose text does not parse as an
  // address stay.
  for (const auto& [ip, until] : bans.List()) {
    auto addr = netutil::ParseAddr(ip);
    if (addr && net.Contains(addr->Unmap())) bans.Unban(ip);
  }
}

template <class T>
Json listJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// --- pure rules ------------------------------------------------------------------

ListenerPorts listenerPorts(const model::Settings& settings) {
  ListenerPorts out;
  for (const auto& l : settings.Listeners) {
    if (!l.Enabled) continue;
    out.Ports.push_back(l.Port);
    // RequireTLS stays true only if it started true and every enabled listener requires TLS;
    // disabled listeners neither add a port nor affect it.
    out.RequireTLS = out.RequireTLS && l.RequireTLS;
  }
  return out;
}

Result<model::Device> adoptDevice(const model::UnknownSender& unknown, const AdoptRequest& req,
                                  const std::function<std::string()>& defaultSender, TimePoint now) {
  // A new device starts enabled, in domain sender mode, with reply-to-original and the unknown's
  // single IP as its only allowed network.
  model::Device d;
  d.SenderMode = std::string(model::sender_mode::kDomain);
  d.ReplyToOriginal = true;
  d.Enabled = true;
  d.Name = req.Name;
  d.Type = req.Type;
  d.AllowedSender = req.Sender;
  d.AllowedNets = {unknown.IP};
  if (d.AllowedSender.empty()) {
    if (unknown.From.find('@') != std::string::npos && !HasSuffix(unknown.From, ".local"))
      d.AllowedSender = unknown.From;
    else if (unknown.Username.find('@') == std::string::npos)
      d.AllowedSender = defaultSender();
    else
      d.AllowedSender = unknown.Username;
  }
  // An empty mode acts like "new": neither a learn window nor no-auth is set. "learn" opens the
  // learn window from now and needs a username the device already tried.
  if (req.Mode == "learn") {
    if (unknown.Username.empty())
      return Fail(
          Error("Das Gerät hat keine Anmeldung versucht – bitte „Ohne Anmeldung“ oder „Neue Zugangsdaten“ wählen"));
    d.Username = unknown.Username;
    d.LearnPasswordUntil = now + LearnWindow;
  } else if (req.Mode == "noauth") {
    d.AllowNoAuth = true;
  } else if (!req.Mode.empty() && req.Mode != "new") {
    return Fail(Error("unbekannter Modus " + Quote(req.Mode)));
  }
  return d;
}

// --- operations of the core --------------------------------------------------------

ListenerPorts App::listenerPorts() const {
  return service::listenerPorts(Settings());
}

std::string App::serverAddress(const std::vector<std::string>& deviceNets) const {
  // A configured device address wins after trimming; only a blank one falls back to a suggestion
  // from the device's networks.
  std::string configured(TrimSpace(Settings().DeviceAddress));
  if (!configured.empty()) return configured;
  return netutil::SuggestServerIP(deviceNets);
}

Result<DeviceDetails> App::deviceDetails(const Context& ctx, int64_t id) {
  auto device = store_->Device(ctx, id);
  if (!device) return Fail(device.error());
  // The password comes from its own store read and is placed into the returned device record.
  auto password = store_->DevicePassword(ctx, id);
  if (!password) return Fail(password.error());
  DeviceDetails out;
  out.Device = std::move(*device);
  out.Device.Password = std::move(*password);
  auto ports = listenerPorts();
  out.Ports = std::move(ports.Ports);
  out.RequireTLS = ports.RequireTLS;
  out.ServerIP = serverAddress(out.Device.AllowedNets);
  return out;
}

Result<std::vector<model::UnknownSender>> App::unknownList(const Context& ctx) {
  auto list = store_->UnknownSenders(ctx);
  if (!list) return Fail(list.error());
  // An empty list returns before any resolver is created.
  if (list->empty()) return list;
  auto resolver = Resolver::New();
  if (!resolver) return list;  // names are a convenience, never a failure
  // One deadline covers all lookups together; once it passes, the remaining entries keep no
  // hostname.
  const Context lookups = ctx.WithTimeout(ReverseLookupLimit);
  for (auto& u : *list) {
    if (lookups.Done()) break;
    auto names = (*resolver)->LookupAddr(lookups, u.IP);
    if (!names || names->empty()) continue;
    std::string name = names->front();
    // Only the first name is used and a trailing root dot is cut, so "drucker.lan." becomes
    // "drucker.lan".
    if (HasSuffix(name, ".")) name.pop_back();
    u.Hostname = std::move(name);
  }
  return list;
}

Result<DeviceDetails> App::adoptUnknown(const Context& ctx, const AdoptRequest& req) {
  auto unknown = store_->UnknownSender(ctx, req.IP);
  if (!unknown) return Fail(Error("unbekanntes Gerät " + req.IP + " nicht gefunden", unknown.error()));
  // Read only when adoptDevice needs a default sender; a failed tenant read yields an empty
  // sender.
  auto defaultSender = [&]() -> std::string {
    auto tenant = store_->Tenant(ctx, store::DefaultTenantID);
    return tenant ? tenant->DefaultSender : "";
  };
  auto device = adoptDevice(*unknown, req, defaultSender, SystemClock::Instance().Now());
  if (!device) return Fail(device.error());
  // The device is created before the unknown entry is deleted. That deletion's result is ignored,
  // so the adoption is not undone if it fails.
  auto created = store_->CreateDevice(ctx, *device);
  if (!created) return Fail(created.error());
  (void)store_->DeleteUnknown(ctx, req.IP);
  // Bans are lifted only when req.IP parses as a network.
  if (auto net = netutil::ParseNet(req.IP); net) liftBans(*bans_, *net);
  log_->Info("Unbekanntes Gerät übernommen", {{"geraet", created->Name}, {"ip", req.IP}, {"modus", req.Mode}});
  return deviceDetails(ctx, created->ID);
}

bool App::isSelf(const Context& ctx, const std::string& host, int64_t port) const {
  auto ports = listenerPorts().Ports;
  // A port that no enabled listener uses can never be this service, so no name lookup happens.
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) return false;
  auto resolver = Resolver::New();
  if (!resolver) return false;
  auto addrs = (*resolver)->LookupHost(ctx.WithTimeout(SelfLookupLimit), host);
  if (!addrs) return false;
  const auto own = netutil::LocalIPv4s();
  for (const auto& text : *addrs) {
    auto addr = netutil::ParseAddr(text);
    if (!addr) continue;
    netutil::Addr a = addr->Unmap().WithoutZone();
    if (a.IsLoopback()) return true;
    for (const auto& p : own)
      if (p.Address() == a) return true;
  }
  return false;
}

void App::renewAfterImport(const Context& ctx, bool settingsChanged) {
  if (settingsChanged) {
    // Settings are re-read only when the import changed them. If that read fails, the old settings
    // stay in memory, yet the listeners still restart.
    if (auto s = store_->Settings(ctx); s) setSettings(*s);
  }
  invalidateSenders();
  if (settingsChanged) RestartListeners();
  // Cached senders are dropped and the worker is woken, so queued mail goes out with the imported
  // tenant data.
  worker_->Wake();
}

// --- the dispatcher ------------------------------------------------------------------

Result<Json> App::handle(const Context& ctx, const std::string& method, const Json& params) {
  using Method = Result<Json> (*)(App&, const Context&, const Json&);
  // Built once on first use. The lambdas capture nothing, so each converts to the plain function
  // pointer type Method.
  static const std::unordered_map<std::string, Method> methods = {
      {"ping",
       [](App&, const Context&, const Json&) -> Result<Json> {
         return Json{{"version", std::string(brand::Version)}};
       }},
      {"status",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         auto s = app.status(c);
         if (!s) return Fail(s.error());
         return ToJson(*s);
       }},
      {"testmail",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<testMailParams>(p);
         if (!in) return Fail(in.error());
         // The test result is always turned into JSON; this method has no failure path of its own.
         return ToJson(app.testMail(c, in->From, in->To));
       }},
      {"tls.list",
       [](App& app, const Context&, const Json&) -> Result<Json> {
         auto store = tlsutil::StoreCertificates();
         if (!store) return Fail(store.error());
         Json out = Json::object();
         // The certificate in use is reported beside the listing of the certificate store; only a
         // failed store listing fails the method.
         out["current"] = tlsutil::ToJson(app.tls().Current());
         out["store"] = listJSON(*store);
         return out;
       }},
      {"diag.run", [](App& app, const Context& c, const Json&) -> Result<Json> { return listJSON(app.Diagnose(c)); }},
      {"log.list",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         // Null parameters mean a zero-valued filter.
         auto filter = decode<store::LogFilter>(p);
         if (!filter) return Fail(filter.error());
         auto rows = app.store().LogEntries(c, *filter);
         if (!rows) return Fail(rows.error());
         return listJSON(*rows);
       }},
      {"queue.list",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         auto rows = app.store().QueueItems(c);
         if (!rows) return Fail(rows.error());
         return listJSON(*rows);
       }},
      {"tenant.get",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         auto tenant = app.store().Tenant(c, store::DefaultTenantID);
         if (tenant) return model::ToJson(*tenant);
         // Only a missing tenant gets the defaults below: SMTP driver, certificate auth, port 25
         // and auto TLS. This record is only returned, never stored.
         if (!tenant.error().Is(store::ErrNotFound)) return Fail(tenant.error());
         model::Tenant t;
         t.ID = store::DefaultTenantID;
         t.Driver = std::string(model::upstream_driver::kSMTP);
         t.AuthType = std::string(model::auth_type::kCertificate);
         t.SMTPPort = 25;
         t.SMTPTLS = std::string(model::smtp_tls_mode::kAuto);
         return model::ToJson(t);
       }},
      {"bans.unban",
       [](App& app, const Context&, const Json& p) -> Result<Json> {
         auto in = decode<ipParam>(p);
         if (!in) return Fail(in.error());
         // An address that does not parse fails with the parser's error, and no ban changes.
         auto net = netutil::ParseNet(in->IP);
         if (!net) return Fail(net.error());
         liftBans(app.bans(), *net);
         return Json(true);
       }},
      {"device.get",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<IDParam>(p);
         if (!in) return Fail(in.error());
         auto d = app.deviceDetails(c, in->ID);
         if (!d) return Fail(d.error());
         return ToJson(*d);
       }},
      {"stats.daily",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         // Asks the store for 14 days of statistics.
         auto days = app.store().DailyStats(c, 14);
         if (!days) return Fail(days.error());
         return listJSON(*days);
       }},
      {"tenant.save",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<TenantSave>(p);
         if (!in) return Fail(in.error());
         auto t = app.saveTenant(c, std::move(*in));
         if (!t) return Fail(t.error());
         return model::ToJson(*t);
       }},
      {"tenant.test",
       [](App& app, const Context& c, const Json&) -> Result<Json> { return ToJson(app.testConnection(c)); }},
      {"device.list",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         auto devices = app.store().Devices(c);
         if (!devices) return Fail(devices.error());
         return listJSON(*devices);
       }},
      {"queue.retry",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<retryParams>(p);
         if (!in) return Fail(in.error());
         int64_t n = 0;
         // With All, each row's retry is attempted and only successes count; a failing row is
         // skipped. A single ID fails on error and counts as 1.
         if (in->All) {
           auto rows = app.store().QueueItems(c);
           if (!rows) return Fail(rows.error());
           for (const auto& row : *rows)
             if (app.store().RetryQueueItem(c, row.ID)) ++n;
         } else {
           if (auto r = app.store().RetryQueueItem(c, in->ID); !r) return Fail(r.error());
           n = 1;
         }
         // Woken even when no row was reset, so the worker polls without waiting out its sleep.
         app.worker().Wake();
         return Json(n);
       }},
      {"queue.delete",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<IDParam>(p);
         if (!in) return Fail(in.error());
         // The row is deleted first and its path comes from the deleted row. A failed file removal
         // is ignored, so the answer is true once the row is gone.
         auto row = app.store().DeleteQueueItem(c, in->ID);
         if (!row) return Fail(row.error());
         (void)app.spool().Remove(row->Path);
         app.log().Info("Mail aus der Warteschlange gelöscht", {{"queueId", row->ID}, {"geraet", row->DeviceName}});
         return Json(true);
       }},
      {"settings.get",
       [](App& app, const Context&, const Json&) -> Result<Json> { return model::ToJson(app.Settings()); }},
      {"unknown.list",
       [](App& app, const Context& c, const Json&) -> Result<Json> {
         auto list = app.unknownList(c);
         if (!list) return Fail(list.error());
         return listJSON(*list);
       }},
      {"config.export",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<passwordParam>(p);
         if (!in) return Fail(in.error());
         // The password goes to configio::Build unchanged, with no checks here.
         auto doc = configio::Build(c, app.store(), in->Password);
         if (!doc) return Fail(doc.error());
         return configio::ToJson(*doc);
       }},
      {"config.import",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<importParams>(p);
         if (!in) return Fail(in.error());
         configio::Changes changes;
         // Apply fills changes while it works, so the service is renewed for whatever it stored
         // before a failure. Only then is the result checked.
         auto result = configio::Apply(c, app.store(), in->Data, in->Password, &changes);
         // The import is not one transaction: whatever reached the store
         // reaches the running service too, also when it stopped half-way.
         if (changes.Settings || changes.Tenants || changes.Devices) app.renewAfterImport(c, changes.Settings);
         if (!result) return Fail(result.error());
         app.log().Info("Konfiguration importiert",
                        {{"geraete", result->Devices}, {"zugangsdatenUebernommen", result->SecretsApplied}});
         return configio::ToJson(*result);
       }},
      {"unknown.adopt",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<AdoptRequest>(p);
         if (!in) return Fail(in.error());
         auto d = app.adoptUnknown(c, *in);
         if (!d) return Fail(d.error());
         return ToJson(*d);
       }},
      {"device.update",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         // The updated device is read back through deviceDetails, so the answer carries the stored
         // state along with its password and connection data.
         auto in = decode<model::Device>(p);
         if (!in) return Fail(in.error());
         if (auto r = app.store().UpdateDevice(c, *in); !r) return Fail(r.error());
         app.log().Info("Gerät geändert", {{"geraet", in->Name}});
         auto d = app.deviceDetails(c, in->ID);
         if (!d) return Fail(d.error());
         return ToJson(*d);
       }},
      {"settings.save",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<model::Settings>(p);
         if (!in) return Fail(in.error());
         auto saved = app.saveSettings(c, std::move(*in));
         if (!saved) return Fail(saved.error());
         return model::ToJson(*saved);
       }},
      {"device.create",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<model::Device>(p);
         if (!in) return Fail(in.error());
         // An empty allowed sender takes the default tenant's sender; if that tenant cannot be
         // read, it stays empty.
         if (in->AllowedSender.empty()) {
           if (auto t = app.store().Tenant(c, store::DefaultTenantID); t) in->AllowedSender = t->DefaultSender;
         }
         auto created = app.store().CreateDevice(c, *in);
         if (!created) return Fail(created.error());
         app.log().Info("Gerät angelegt", {{"geraet", created->Name}, {"benutzer", created->Username}});
         auto d = app.deviceDetails(c, created->ID);
         if (!d) return Fail(d.error());
         return ToJson(*d);
       }},
      {"device.delete",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<IDParam>(p);
         if (!in) return Fail(in.error());
         // Only the store row is removed here; the log records the ID, since no name was read.
         if (auto r = app.store().DeleteDevice(c, in->ID); !r) return Fail(r.error());
         app.log().Info("Gerät gelöscht", {{"id", in->ID}});
         return Json(true);
       }},
      {"unknown.dismiss",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<ipParam>(p);
         if (!in) return Fail(in.error());
         if (auto r = app.store().DismissUnknown(c, in->IP); !r) return Fail(r.error());
         return Json(true);
       }},
      {"device.newPassword",
       [](App& app, const Context& c, const Json& p) -> Result<Json> {
         auto in = decode<IDParam>(p);
         if (!in) return Fail(in.error());
         // A freshly generated password replaces the old one, and the returned details show it.
         if (auto r = app.store().SetDevicePassword(c, in->ID, store::GeneratePassword()); !r) return Fail(r.error());
         auto d = app.deviceDetails(c, in->ID);
         if (!d) return Fail(d.error());
         return ToJson(*d);
       }},
  };
  // A name not in the table fails with the quoted method name; params are not looked at.
  auto it = methods.find(method);
  if (it == methods.end()) return Fail(Error("unbekannte Methode " + Quote(method)));
  return it->second(*this, ctx, params);
}

}  // namespace pw::service
