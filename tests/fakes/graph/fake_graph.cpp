#include "fake_graph.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "smtp/base64.h"
#include "testcert.h"

namespace pw::fakes {

using json = nlohmann::ordered_json;

// Hex of the SHA-256 digest; attachments are recorded by size and this digest instead of by their
// bytes.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

namespace {

std::string Dump(const json& j) {
  // The replace handler stops invalid UTF-8 in recorded values from throwing while dumping.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Random bytes rendered with Hex; used for request IDs, tokens, draft and session IDs, and trace
// IDs.
std::string RandomHex(size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size()));
  return Hex(b);
}

// Unpadded base64url: padding is stripped and '+' and '/' become '-' and '_'. A 32-byte digest
// gives 44 Base64 characters with one '=', so 43 here.
std::string Base64URL(std::string_view data) {
  std::string s = smtp::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Only the URL alphabet is accepted: standard-alphabet characters and padding are refused, then
// padding is restored to a multiple of 4 ("AAE" becomes "AAE=") before decoding.
std::optional<std::string> FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) s += '=';
  auto r = smtp::Base64Decode(s);
  if (!r) return std::nullopt;
  return *r;
}

// Standard base64 with padding and without line breaks, as Graph wants it.
std::optional<std::string> StrictBase64(std::string_view s) {
  // The length check alone refuses unpadded input such as "AAE"; the decoder decides the rest.
  if (s.size() % 4 != 0) return std::nullopt;
  auto r = smtp::Base64Decode(s);
  if (!r) return std::nullopt;
  return *r;
}

// Decodes %XX escapes, which need two hex digits in either case; plusIsSpace turns '+' into a
// space for form bodies but not for path segments.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' with fewer than two characters after it, such as "%4" at the end, makes the whole
      // value undecodable.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty fields are kept, so a leading separator yields an empty first element: "/v1.0/users" gives
// {"", "v1.0", "users"}, and "" gives {""}.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// With ordered_json the keys keep the order they were sent in. Each key must appear in order after
// the previous key's position, so keys are a subset of order without repeats in that sequence:
// with order {a,b,c}, {a,c} passes but {c,a} fails on a. Then every required key must be present;
// why holds the first reason found.
bool KeysInOrder(const json& obj, const std::vector<std::string>& order, const std::set<std::string>& required,
                 std::string& why) {
  if (!obj.is_object()) {
    why = "kein Objekt";
    return false;
  }
  size_t at = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    size_t pos = at;
    while (pos < order.size() && order[pos] != it.key()) ++pos;
    if (pos == order.size()) {
      why = "unerwarteter Schlüssel oder falsche Reihenfolge: " + it.key();
      return false;
    }
    at = pos + 1;
  }
  for (const auto& k : required) {
    if (!obj.contains(k)) {
      why = "Schlüssel fehlt: " + k;
      return false;
    }
  }
  return true;
}

bool NonEmptyString(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() && !obj[key].get<std::string>().empty();
}

// A recipient is exactly {"emailAddress":{"address":…,"name":…}}; the address must contain '@',
// and a name, if present, must be a non-empty string.
bool ValidRecipient(const json& r, std::string& why) {
  if (!KeysInOrder(r, {"emailAddress"}, {"emailAddress"}, why)) return false;
  const json& a = r["emailAddress"];
  if (!KeysInOrder(a, {"address", "name"}, {"address"}, why)) return false;
  if (!a["address"].is_string() || a["address"].get<std::string>().find('@') == std::string::npos) {
    why = "ungültige Adresse";
    return false;
  }
  if (a.contains("name") && !NonEmptyString(a, "name")) {
    why = "leerer Name (muss fehlen)";
    return false;
  }
  return true;
}

// Either a summary in meta or a reason in error.
struct AttachmentData {
  json meta;
  std::string error;
};

// A fileAttachment as Graph takes it; its data is decoded and summarised.
AttachmentData CheckFileAttachment(const json& a, const std::string& via) {
  // Each check below overwrites out.error, so when several fail, the message names the last
  // failing one.
  AttachmentData out;
  std::string why;
  if (!KeysInOrder(a, {"@odata.type", "name", "contentType", "contentBytes", "contentId", "isInline"},
                   {"@odata.type", "name", "contentBytes", "isInline"}, why)) {
    out.error = "Anhang: " + why;
    return out;
  }
  if (a["@odata.type"] != "#microsoft.graph.fileAttachment") out.error = "Anhang: falscher @odata.type";
  if (!NonEmptyString(a, "name")) out.error = "Anhang: Name fehlt";
  if (a.contains("contentType") && !NonEmptyString(a, "contentType")) out.error = "Anhang: leerer contentType";
  if (a.contains("contentId") && !NonEmptyString(a, "contentId")) out.error = "Anhang: leere contentId";
  if (!a["isInline"].is_boolean()) out.error = "Anhang: isInline kein Wahrheitswert";
  if (!a["contentBytes"].is_string()) out.error = "Anhang: contentBytes kein Text";
  if (!out.error.empty()) return out;
  auto data = StrictBase64(a["contentBytes"].get<std::string>());
  if (!data) {
    out.error = "Anhang: contentBytes kein Base64 mit Auffüllung";
    return out;
  }
  // The summary has no chunks because the data came whole; via tells which path delivered it.
  out.meta = {{"name", a["name"]},
              {"contentType", a.value("contentType", "")},
              {"contentId", a.value("contentId", "")},
              {"isInline", a["isInline"]},
              {"size", data->size()},
              {"sha256", Sha256Hex(*data)},
              {"via", via},
              {"chunks", json::array()}};
  return out;
}

// Only the fields that the matched operation uses are filled.
struct Route {
  std::string op;  // empty: unknown
  std::string tenant, mailbox, id, session;
};

}  // namespace

// Missing fields take defaults: action "status", status 500, skip 0, times 1. retryAfter may be
// given as a number or as text and is kept as text.
GraphFault GraphFault::FromJSON(const json& j) {
  GraphFault f;
  f.op = j.value("op", "");
  f.action = j.value("action", "status");
  f.status = j.value("status", 500);
  f.code = j.value("code", "");
  f.message = j.value("message", "");
  f.retryAfter = j.contains("retryAfter") && j["retryAfter"].is_number() ? std::to_string(j["retryAfter"].get<int>())
                                                                         : j.value("retryAfter", "");
  f.body = j.value("body", "");
  f.mailbox = j.value("mailbox", "");
  f.skip = j.value("skip", 0);
  f.times = j.value("times", 1);
  f.delayMs = j.value("delayMs", 0);
  return f;
}

// Reads "k=v" pairs separated by commas, e.g. "op=sendMail,status=429,retryAfter=3": status, skip,
// times and delayMs go through stoi and throw on non-numbers, and every other value stays text.
GraphFault GraphFault::Parse(const std::string& text) {
  json j = json::object();
  for (const auto& kv : SplitOn(text, ',')) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) throw std::runtime_error("Fehlerschalter ohne '=': " + kv);
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "status" || k == "skip" || k == "times" || k == "delayMs")
      j[k] = std::stoi(v);
    else
      j[k] = v;
  }
  return FromJSON(j);
}

struct FakeGraph::Impl {
  FakeGraphOptions opt;
  TestCA ca;
  std::string caPEM;
  std::unique_ptr<httplib::Server> svr;
  std::thread thread;
  int port = 0;
  // Base64url SHA-256 of the registered certificate's DER, compared with an assertion header's
  // x5t#S256.
  std::string x5t;             // of the registered certificate
  tlsutil::PKeyPtr clientKey;  // its public key

  // seen counts every matching request, fired only those the fault was applied to.
  struct FaultState {
    GraphFault f;
    int seen = 0;
    int fired = 0;
  };
  // size is the declared attachment size, received the bytes accepted so far, sha a running digest
  // of them; done is set once received reaches size.
  struct Session {
    std::string draftID, token;
    json meta;
    int64_t size = 0, received = 0;
    std::shared_ptr<EVP_MD_CTX> sha;
    bool done = false;
  };
  struct Draft {
    std::string mailbox;
    json draft;
    json attachments = json::array();
    std::vector<std::string> sessions;
  };

  mutable std::mutex mu;
  // Notified only by Stop, to end every Wait early.
  std::condition_variable cv;
  bool stopping = false;                    // guarded by mu
  int stalledNow = 0;                       // guarded by mu
  std::vector<FaultState> faults;           // guarded by mu
  std::map<std::string, int64_t> issued;    // token → expiry (unix seconds); guarded by mu
  // Every assertion jti accepted so far; a repeated one is refused.
  std::set<std::string> jtis;               // guarded by mu
  std::map<std::string, Draft> drafts;      // guarded by mu
  std::map<std::string, Session> sessions;  // guarded by mu
  json deliveries = json::array();          // guarded by mu
  json requests = json::array();            // guarded by mu
  json tokenLog = json::array();            // guarded by mu
  json violations = json::array();          // guarded by mu
  // Access tokens and upload tokens handed out, returned by issuedSecrets().
  std::vector<std::string> secrets;         // guarded by mu

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string Origin() const {
    return std::string(opt.plainHTTP ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  }

  void Violation(std::string_view op, const std::string& why) {
    std::lock_guard lock(mu);
    violations.push_back({{"op", op}, {"reason", why}});
  }

  // Waits up to ms or until the fake stops.
  void Wait(int ms) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  // With neither code nor message the response is a bare status with no body.
  static void GraphError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    if (code.empty() && message.empty()) return;
    res.set_content(Dump({{"error", {{"code", code}, {"message", message}}}}), "application/json");
  }

  // Shapes errors like the sign-in service: the AADSTS prefix is stripped for error_codes
  // ("AADSTS700016" gives 700016), codes 90002 and 50049 map to invalid_request and all others to
  // invalid_client, and the trace ID appears both in the description and in trace_id.
  static void SignInError(httplib::Response& res, int status, const std::string& code, const std::string& text) {
    res.status = status;
    std::string error = code == "AADSTS90002" || code == "AADSTS50049" ? "invalid_request" : "invalid_client";
    int64_t number = std::atoll(code.c_str() + (code.rfind("AADSTS", 0) == 0 ? 6 : 0));
    std::string trace = RandomHex(16);
    res.set_content(Dump({{"error", error},
                          {"error_description",
                           code + ": " + text + "\r\nTrace ID: " + trace + "\r\nCorrelation ID: " + RandomHex(16)},
                          {"error_codes", json::array({number})},
                          {"trace_id", trace}}),
                    "application/json");
  }

  // Splits target into path and query and matches the decoded path segments; segs[0] is always
  // empty because of the leading '/'. An undecodable segment is replaced by a value no route
  // compares equal to. An unmatched request leaves op empty.
  Route Classify(const httplib::Request& req, std::string& path, std::string& query) {
    const std::string& target = req.target;
    size_t q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string::npos ? "" : target.substr(q + 1);
    std::vector<std::string> segs;
    for (const auto& raw : SplitOn(path, '/')) {
      auto d = PercentDecode(raw, false);
      segs.push_back(d ? *d : std::string("\x01"));
    }
    Route r;
    const std::string& m = req.method;
    auto n = segs.size();
    // e.g. POST /login/<tenant>/oauth2/v2.0/token gives six segments.
    if (n == 6 && segs[1] == "login" && segs[3] == "oauth2" && segs[4] == "v2.0" && segs[5] == "token" && m == "POST") {
      r.op = "token";
      r.tenant = segs[2];
    } else if (n >= 2 && segs[1] == "v1.0" && (n == 2 || (n == 3 && segs[2].empty())) && m == "GET") {
      r.op = "root";
    } else if (n >= 5 && segs[1] == "v1.0" && segs[2] == "users") {
      // Mailbox and draft ID are percent-decoded; draft IDs contain '/', '+' and '=', so a client
      // that does not escape the slash produces extra segments and matches no route.
      r.mailbox = segs[3];
      std::vector<std::string> rest(segs.begin() + 4, segs.end());
      if (rest.size() >= 2) r.id = rest[1];
      if (m == "POST" && rest == std::vector<std::string>{"sendMail"}) r.op = "sendMail";
      if (m == "POST" && rest == std::vector<std::string>{"messages"}) r.op = "createDraft";
      if (m == "DELETE" && rest.size() == 2 && rest[0] == "messages") r.op = "delete";
      if (m == "POST" && rest.size() == 3 && rest[0] == "messages" && rest[2] == "attachments") r.op = "attachment";
      if (m == "POST" && rest.size() == 4 && rest[0] == "messages" && rest[2] == "attachments" &&
          rest[3] == "createUploadSession")
        r.op = "createUploadSession";
      if (m == "POST" && rest.size() == 3 && rest[0] == "messages" && rest[2] == "send") r.op = "send";
    } else if (n == 3 && segs[1] == "upload" && m == "PUT") {
      r.op = "chunk";
      r.session = segs[2];
    }
    return r;
  }

  // The fault that applies to this request, if any (counted).
  std::optional<GraphFault> TakeFault(const Route& r) {
    std::lock_guard lock(mu);
    for (auto& fs : faults) {
      // "any" matches every operation except token and root; a fault's mailbox compares
      // case-insensitively.
      bool match = fs.f.op == r.op || (fs.f.op == "any" && r.op != "token" && r.op != "root");
      if (match && !fs.f.mailbox.empty()) {
        std::string a = fs.f.mailbox, b = r.mailbox;
        for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        match = a == b;
      }
      if (!match) continue;
      ++fs.seen;
      // The first skip matches pass untouched and times 0 means unlimited: with skip=1 and
      // times=2, request 1 passes, 2 and 3 get the fault, later ones pass. The first fault in list
      // order that still applies wins.
      if (fs.seen <= fs.f.skip) continue;
      if (fs.f.times != 0 && fs.fired >= fs.f.times) continue;
      ++fs.fired;
      return fs.f;
    }
    return std::nullopt;
  }

  // Applies a fault; false when the request should then be handled normally.
  bool ApplyFault(const GraphFault& f, const Route& r, httplib::Response& res) {
    // A delay only holds the request, which Stop can cut short, and then lets it be handled
    // normally.
    if (f.action == "delay") {
      Wait(f.delayMs);
      return false;
    }
    if (!f.retryAfter.empty()) res.set_header("Retry-After", f.retryAfter);
    // stalledNow lets stalled() report requests currently held; after the wait the response is
    // 504.
    if (f.action == "stall") {
      {
        std::lock_guard lock(mu);
        ++stalledNow;
      }
      Wait(opt.stallSeconds * 1000);
      {
        std::lock_guard lock(mu);
        --stalledNow;
      }
      res.status = 504;
    } else if (f.action == "drop") {
      res.status = f.status > 0 ? f.status : 200;
      // Announces 1000 bytes but the provider writes nothing and returns false, so the client sees
      // a broken response.
      res.set_content_provider(
          1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
    } else if (f.action == "body") {
      res.status = f.status;
      res.set_content(f.body, "application/json");
    } else if (r.op == "token") {
      SignInError(res, f.status, f.code, f.message.empty() ? "Simulierter Anmeldefehler." : f.message);
    } else {
      GraphError(res, f.status, f.code, f.message);
    }
    return true;
  }

  // The bearer token must have been issued by this fake and not yet expired; RevokeTokens clears
  // issued, so every later call gets 401.
  bool Authorised(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return false;
    std::lock_guard lock(mu);
    auto it = issued.find(auth.substr(7));
    return it != issued.end() && it->second > Now();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string path, query;
    Route r = Classify(req, path, query);
    // Control routes are handled before the request-ID headers are set and are not added to the
    // request log.
    if (path.rfind("/_fake/", 0) == 0) {
      Control(req, res, path);
      return;
    }
    res.set_header("request-id", RandomHex(16));
    res.set_header("client-request-id", RandomHex(16));
    if (r.op.empty()) {
      Violation("unknown", req.method + " " + path + " ist keine bekannte Route");
      GraphError(res, 404, "ResourceNotFound", "Unbekannte Route");
    } else if (auto f = TakeFault(r); !f || !ApplyFault(*f, r, res)) {
      try {
        Dispatch(req, res, r, query);
      } catch (const std::exception& e) {
        Violation(r.op, std::string("Ausnahme: ") + e.what());
        GraphError(res, 400, "ErrorInvalidRequest", e.what());
      }
    }
    // Every non-control request is logged after handling, with its final status.
    std::lock_guard lock(mu);
    requests.push_back({{"method", req.method},
                        {"op", r.op},
                        {"path", path},
                        {"status", res.status},
                        {"contentType", req.get_header_value("Content-Type")},
                        {"contentRange", req.get_header_value("Content-Range")},
                        {"contentLength", req.body.size()},
                        {"authorization", req.has_header("Authorization")},
                        {"remotePort", req.remote_port}});
  }

  // Token and root need no bearer token, and chunks carry their own token in the URL; everything
  // else passes authorisation, the mailbox list (case-insensitive, empty means any mailbox) and
  // the size limit, in that order.
  void Dispatch(const httplib::Request& req, httplib::Response& res, const Route& r, const std::string& query) {
    if (r.op == "token") return Token(req, res, r);
    if (r.op == "root") {
      res.status = 200;
      res.set_content("{}", "application/json");
      return;
    }
    if (r.op == "chunk") return Chunk(req, res, r, query);
    if (!Authorised(req)) {
      GraphError(res, 401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
      return;
    }
    if (!opt.mailboxes.empty()) {
      bool known = false;
      for (const auto& m : opt.mailboxes)
        if (strcasecmp(m.c_str(), r.mailbox.c_str()) == 0) known = true;
      if (!known) {
        GraphError(res, 404, "ErrorInvalidUser", "The requested user '" + r.mailbox + "' is invalid.");
        return;
      }
    }
    if (req.body.size() > opt.requestLimit) {
      Violation(r.op, "Anfrage mit " + std::to_string(req.body.size()) + " Bytes über der Grenze");
      GraphError(res, 413, "RequestEntityTooLarge", "The request is too large.");
      return;
    }
    auto bad = [&](const std::string& why) {
      Violation(r.op, why);
      GraphError(res, 400, "ErrorInvalidRequest", "fake: " + why);
    };
    const std::string contentType = req.get_header_value("Content-Type");
    if (r.op == "sendMail") {
      // The MIME message must arrive as padded Base64 with Content-Type text/plain; success is 202
      // with no body.
      if (contentType != "text/plain") return bad("Content-Type " + contentType + " statt text/plain");
      auto mime = StrictBase64(req.body);
      if (!mime) return bad("Rumpf ist kein Base64 mit Auffüllung ohne Zeilenumbrüche");
      Deliver({{"kind", "mime"},
               {"mailbox", r.mailbox},
               {"mimeBase64", req.body},
               {"size", mime->size()},
               {"requestId", res.get_header_value("request-id")}});
      res.status = 202;
      return;
    }
    // Send and delete need a draft in the same mailbox, compared case-insensitively; delete works
    // even while uploads are incomplete.
    if (r.op == "send" || r.op == "delete") {
      std::lock_guard lock(mu);
      auto it = drafts.find(r.id);
      if (it == drafts.end() || strcasecmp(it->second.mailbox.c_str(), r.mailbox.c_str()) != 0) {
        GraphError(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
        return;
      }
      if (r.op == "delete") {
        drafts.erase(it);
        res.status = 204;
        return;
      }
      // Send must come without body and without Content-Type, and only after every upload session
      // of the draft is done; the sent draft is removed and recorded as a delivery.
      if (!req.body.empty() || req.has_header("Content-Type")) {
        violations.push_back({{"op", "send"}, {"reason", "/send mit Rumpf oder Content-Type"}});
        GraphError(res, 400, "ErrorInvalidRequest", "fake: /send ohne Rumpf erwartet");
        return;
      }
      for (const auto& sid : it->second.sessions) {
        if (!sessions[sid].done) {
          violations.push_back({{"op", "send"}, {"reason", "Upload-Session nicht vollständig"}});
          GraphError(res, 400, "ErrorInvalidRequest", "fake: Upload unvollständig");
          return;
        }
      }
      json d = {{"kind", "draft"},
                {"mailbox", r.mailbox},
                {"id", r.id},
                {"draft", it->second.draft},
                {"attachments", it->second.attachments},
                {"requestId", res.get_header_value("request-id")}};
      drafts.erase(it);
      DeliverLocked(std::move(d));
      res.status = 202;
      return;
    }
    if (contentType != "application/json") return bad("Content-Type " + contentType + " statt application/json");
    // Parses without exceptions; a parse error yields a discarded value.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return bad("Rumpf ist kein JSON");

    if (r.op == "createDraft") {
      std::string why;
      if (!KeysInOrder(body,
                       {"subject", "body", "toRecipients", "ccRecipients", "bccRecipients", "replyTo", "importance",
                        "attachments"},
                       {"subject", "body", "toRecipients"}, why))
        return bad("Entwurf: " + why);
      if (!body["subject"].is_string()) return bad("Entwurf: subject kein Text");
      if (!KeysInOrder(body["body"], {"contentType", "content"}, {"contentType", "content"}, why))
        return bad("Entwurf body: " + why);
      if (body["body"]["contentType"] != "html" && body["body"]["contentType"] != "text")
        return bad("Entwurf: contentType weder html noch text");
      if (!body["body"]["content"].is_string()) return bad("Entwurf: content kein Text");
      if (!body["toRecipients"].is_array()) return bad("Entwurf: toRecipients keine Liste");
      for (const char* key : {"toRecipients", "ccRecipients", "bccRecipients", "replyTo"}) {
        if (!body.contains(key)) continue;
        if (!body[key].is_array()) return bad(std::string("Entwurf: ") + key + " keine Liste");
        // Empty cc, bcc and replyTo lists must be left out, whereas toRecipients may be an empty
        // list.
        if (std::string(key) != "toRecipients" && body[key].empty())
          return bad(std::string("Entwurf: leere Liste ") + key + " (muss fehlen)");
        for (const auto& rc : body[key])
          if (!ValidRecipient(rc, why)) return bad(std::string("Entwurf ") + key + ": " + why);
      }
      // importance may only be absent or "high".
      if (body.contains("importance") && body["importance"] != "high") return bad("Entwurf: importance nicht high");
      Draft d;
      d.mailbox = r.mailbox;
      if (body.contains("attachments")) {
        if (!body["attachments"].is_array() || body["attachments"].empty())
          return bad("Entwurf: attachments leer (muss fehlen)");
        // Each attachment's contentBytes is replaced in the stored draft by its size and digest,
        // so deliveries do not carry the data.
        for (auto& a : body["attachments"]) {
          auto checked = CheckFileAttachment(a, "draft");
          if (!checked.error.empty()) return bad(checked.error);
          d.attachments.push_back(checked.meta);
          a.erase("contentBytes");
          a["size"] = checked.meta["size"];
          a["sha256"] = checked.meta["sha256"];
        }
      }
      d.draft = std::move(body);
      // An ID with characters that must be escaped in a path segment.
      std::string id = "AAMkAD" + RandomHex(8) + "/x+y=";
      {
        std::lock_guard lock(mu);
        // Validation ran without the lock; only the insert needs it.
        drafts[id] = std::move(d);
      }
      res.status = 201;
      res.set_content(Dump({{"@odata.etag", "W/\"1\""}, {"id", id}, {"isDraft", true}}), "application/json");
      return;
    }

    // The draft is looked up under the lock, which is then released while the body is validated.
    std::unique_lock lock(mu);
    auto it = drafts.find(r.id);
    if (it == drafts.end() || strcasecmp(it->second.mailbox.c_str(), r.mailbox.c_str()) != 0) {
      GraphError(res, 404, "ErrorItemNotFound", "The specified object was not found in the store.");
      return;
    }
    lock.unlock();
    if (r.op == "attachment") {
      auto checked = CheckFileAttachment(body, "post");
      if (!checked.error.empty()) return bad(checked.error);
      lock.lock();
      // Looked up again after relocking, since the draft may have been sent or deleted meanwhile.
      if (auto d = drafts.find(r.id); d != drafts.end()) d->second.attachments.push_back(checked.meta);
      res.status = 201;
      res.set_content(Dump({{"id", RandomHex(8)}}), "application/json");
      return;
    }
    // createUploadSession
    std::string why;
    if (!KeysInOrder(body, {"AttachmentItem"}, {"AttachmentItem"}, why)) return bad("Upload-Session: " + why);
    const json& item = body["AttachmentItem"];
    if (!KeysInOrder(item, {"attachmentType", "name", "size", "contentType", "isInline", "contentId"},
                     {"attachmentType", "name", "size", "isInline"}, why))
      return bad("AttachmentItem: " + why);
    if (item["attachmentType"] != "file" || !NonEmptyString(item, "name") || !item["size"].is_number_integer() ||
        item["size"].get<int64_t>() <= 0 || !item["isInline"].is_boolean() ||
        (item.contains("contentType") && !NonEmptyString(item, "contentType")) ||
        (item.contains("contentId") && !NonEmptyString(item, "contentId")))
      return bad("AttachmentItem: ungültige Werte");
    // Sizes below uploadMinSize get the upload-size error; its message text stays the same
    // whatever minimum is configured.
    if (static_cast<size_t>(item["size"].get<int64_t>()) < opt.uploadMinSize) {
      GraphError(res, 400, "ErrorAttachmentSizeShouldNotBeLessThanMinimumSize",
                 "Attachment size should not be less than 3 MB.");
      return;
    }
    Session s;
    s.draftID = r.id;
    s.token = RandomHex(24);
    s.size = item["size"].get<int64_t>();
    s.meta = {{"name", item["name"]},
              {"contentType", item.value("contentType", "")},
              {"contentId", item.value("contentId", "")},
              {"isInline", item["isInline"]},
              {"size", s.size},
              {"sha256", ""},
              {"via", "upload"},
              {"chunks", json::array()}};
    s.sha.reset(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(s.sha.get(), EVP_sha256(), nullptr);
    std::string sid = RandomHex(12);
    // The session URL carries its own token in the query; the reply says upload starts at byte 0.
    std::string url = Origin() + "/upload/" + sid + "?authtoken=" + s.token;
    lock.lock();
    secrets.push_back(s.token);
    sessions[sid] = std::move(s);
    if (auto d = drafts.find(r.id); d != drafts.end()) d->second.sessions.push_back(sid);
    res.status = 201;
    res.set_content(Dump({{"uploadUrl", url}, {"nextExpectedRanges", json::array({"0-"})}}), "application/json");
  }

  // The whole chunk is handled under the lock. The session and its draft must still exist, the
  // query must be exactly authtoken=<token>, and the request must have no Authorization header and
  // an octet-stream body.
  void Chunk(const httplib::Request& req, httplib::Response& res, const Route& r, const std::string& query) {
    auto bad = [&](int status, const std::string& why) {
      Violation("chunk", why);
      GraphError(res, status, "ErrorInvalidRequest", "fake: " + why);
    };
    std::lock_guard lock(mu);
    auto it = sessions.find(r.session);
    if (it == sessions.end() || drafts.find(it->second.draftID) == drafts.end()) {
      GraphError(res, 404, "ErrorItemNotFound", "Upload session not found.");
      return;
    }
    Session& s = it->second;
    if (query != "authtoken=" + s.token) {
      GraphError(res, 401, "InvalidAuthenticationToken", "Upload token invalid.");
      return;
    }
    if (req.has_header("Authorization")) return bad(400, "Chunk mit Authorization-Kopf");
    if (req.get_header_value("Content-Type") != "application/octet-stream")
      return bad(400, "Chunk ohne Content-Type application/octet-stream");
    std::string range = req.get_header_value("Content-Range");
    long long a = -1, b = -1, total = -1;
    char tail = 0;
    // sscanf returns 3 only when the header ends right after the total; any trailing character
    // makes it 4, which is refused.
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld%c", &a, &b, &total, &tail) != 3)
      return bad(400, "Content-Range unlesbar: " + range);
    // Chunks must follow each other without gaps and match the declared total. With size 10:
    // "bytes 0-3/10" with 4 bytes leaves received 4 and asks for "4-"; "bytes 4-9/10" with 6 bytes
    // completes the upload with 201.
    if (s.done || a != s.received || total != s.size || b < a || b >= total ||
        static_cast<size_t>(b - a + 1) != req.body.size())
      return bad(416, "Chunk nicht lückenlos oder Länge falsch: " + range + " nach " + std::to_string(s.received));
    EVP_DigestUpdate(s.sha.get(), req.body.data(), req.body.size());
    s.received += static_cast<int64_t>(req.body.size());
    s.meta["chunks"].push_back(range);
    if (s.received < s.size) {
      res.status = 200;
      res.set_content(Dump({{"nextExpectedRanges", json::array({std::to_string(s.received) + "-"})}}),
                      "application/json");
      return;
    }
    unsigned char d[SHA256_DIGEST_LENGTH];
    unsigned int n = 0;
    EVP_DigestFinal_ex(s.sha.get(), d, &n);
    s.meta["sha256"] = Hex(std::string_view(reinterpret_cast<const char*>(d), n));
    s.done = true;
    // The draft's existence was checked at the start under the same lock, so this adds to the
    // draft that is there.
    drafts[s.draftID].attachments.push_back(s.meta);
    res.status = 201;
    res.set_content("{}", "application/json");
  }

  // Every outcome is written to the token log through finish. The checks run in this order:
  // content type, form encoding, grant type, scope, tenant, client ID, exactly one credential,
  // then the secret or the assertion.
  void Token(const httplib::Request& req, httplib::Response& res, const Route& r) {
    json entry = {{"tenant", r.tenant}};
    auto finish = [&](int status) {
      entry["status"] = status;
      std::lock_guard lock(mu);
      tokenLog.push_back(entry);
    };
    auto violation = [&](const std::string& why) {
      Violation("token", why);
      SignInError(res, 400, "AADSTS900144", "fake: " + why);
      finish(400);
    };
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
      return violation("Content-Type ist nicht application/x-www-form-urlencoded");
    std::map<std::string, std::string> form;
    for (const auto& pair : SplitOn(req.body, '&')) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return violation("Formularfeld ohne '='");
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto v = PercentDecode(pair.substr(eq + 1), true);
      if (!k || !v) return violation("Formularfeld falsch kodiert");
      // Each form field needs '=', and a name given twice is refused.
      if (!form.emplace(*k, *v).second) return violation("Formularfeld doppelt: " + *k);
    }
    auto field = [&](const char* k) { return form.count(k) != 0 ? form[k] : std::string(); };
    if (field("grant_type") != "client_credentials") return violation("grant_type ist nicht client_credentials");
    if (field("scope") != "https://graph.microsoft.com/.default") return violation("scope falsch: " + field("scope"));
    if (r.tenant != opt.tenant) {
      SignInError(res, 400, "AADSTS90002", "Tenant '" + r.tenant + "' not found.");
      return finish(400);
    }
    if (field("client_id") != opt.clientID) {
      SignInError(res, 400, "AADSTS700016",
                  "Application with identifier '" + field("client_id") + "' was not found in the directory.");
      return finish(400);
    }
    const bool secret = form.count("client_secret") != 0;
    const bool assertion = form.count("client_assertion") != 0;
    if (secret == assertion) return violation("genau eines von client_secret und client_assertion erwartet");
    entry["auth"] = secret ? "secret" : "assertion";
    if (secret) {
      // With no configured client secret, every secret login fails.
      if (opt.clientSecret.empty() || field("client_secret") != opt.clientSecret) {
        SignInError(res, 401, "AADSTS7000215", "Invalid client secret provided.");
        return finish(401);
      }
    } else {
      if (field("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer")
        return violation("client_assertion_type falsch");
      // The assertion must be three base64url parts whose header and claims are JSON objects, with
      // alg PS256, typ JWT and an x5t#S256 naming the registered certificate.
      auto parts = SplitOn(field("client_assertion"), '.');
      if (parts.size() != 3) return violation("Assertion hat nicht drei Teile");
      auto h = FromBase64URL(parts[0]), c = FromBase64URL(parts[1]), sig = FromBase64URL(parts[2]);
      if (!h || !c || !sig) return violation("Assertion nicht base64url");
      json header = json::parse(*h, nullptr, false), claims = json::parse(*c, nullptr, false);
      if (!header.is_object() || !claims.is_object()) return violation("Assertion-Teile kein JSON-Objekt");
      entry["jwtHeader"] = header;
      entry["claims"] = claims;
      if (header.value("alg", "") != "PS256" || header.value("typ", "") != "JWT")
        return violation("Assertion-Kopf: alg/typ falsch");
      if (!clientKey || header.value("x5t#S256", "") != x5t) {
        SignInError(res, 401, "AADSTS700027",
                    "The certificate with identifier used to sign the client assertion is not registered on "
                    "application.");
        return finish(401);
      }
      std::string input = parts[0] + "." + parts[1];
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      EVP_PKEY_CTX* pctx = nullptr;
      // Verifies RSA-PSS over "header.claims" with SHA-256, MGF1-SHA256 and a salt as long as the
      // digest.
      bool ok = EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, clientKey.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
                EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                 reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
      if (!ok) {
        Violation("token", "Signatur der Assertion ungültig (PS256, Salz = Digest-Länge)");
        SignInError(res, 401, "AADSTS7000274", "Key was found, but use of the key to verify the signature failed.");
        return finish(401);
      }
      const int64_t now = Now();
      // aud must be the token URL as this fake serves it: origin plus path, without query.
      const std::string aud = Origin() + std::string(req.target.substr(0, req.target.find('?')));
      std::string jti = claims.value("jti", "");
      if (claims.value("aud", "") != aud)
        return violation("aud ist nicht die Token-Adresse: " + claims.value("aud", ""));
      if (claims.value("iss", "") != opt.clientID || claims.value("sub", "") != opt.clientID)
        return violation("iss/sub sind nicht die Anwendungs-ID");
      if (!claims["exp"].is_number_integer() || !claims["nbf"].is_number_integer() ||
          !claims["iat"].is_number_integer())
        return violation("exp/nbf/iat fehlen");
      int64_t exp = claims["exp"], nbf = claims["nbf"];
      // exp − nbf must be exactly 600 seconds; nbf may lie up to 300 seconds ahead, and exp must
      // still be in the future.
      if (exp - nbf != 600) return violation("Assertion gilt nicht 10 Minuten");
      if (nbf > now + 300 || exp <= now) return violation("Assertion zeitlich ungültig");
      std::lock_guard lock(mu);
      // A jti counts as used for the fake's whole lifetime; reset leaves jtis, issued tokens and
      // secrets in place.
      if (jti.empty() || !jtis.insert(jti).second) {
        violations.push_back({{"op", "token"}, {"reason", "jti leer oder wiederholt"}});
        SignInError(res, 400, "AADSTS900144", "fake: jti");
        entry["status"] = 400;
        tokenLog.push_back(entry);
        return;
      }
    }
    std::string token = "fake-token-" + RandomHex(24);
    {
      std::lock_guard lock(mu);
      // The token stays valid for tokenLifetime seconds from now.
      issued[token] = Now() + opt.tokenLifetime;
      secrets.push_back(token);
    }
    res.status = 200;
    res.set_content(Dump({{"token_type", "Bearer"},
                          {"expires_in", opt.tokenLifetime},
                          {"ext_expires_in", opt.tokenLifetime},
                          {"access_token", token}}),
                    "application/json");
    finish(200);
  }

  void Deliver(json d) {
    std::lock_guard lock(mu);
    DeliverLocked(std::move(d));
  }
  // The caller holds mu; with recordFile set, each delivery is appended to it as one JSON line.
  void DeliverLocked(json d) {
    if (!opt.recordFile.empty()) {
      std::ofstream out(opt.recordFile, std::ios::app);
      out << Dump(d) << "\n";
    }
    deliveries.push_back(std::move(d));
  }

  // what is the path after "/_fake/". GET reads a log or the draft IDs, POST faults adds one fault
  // or an array of them, DELETE faults clears them, and POST reset empties faults, logs, drafts
  // and sessions.
  void Control(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::string what = path.substr(7);
    res.status = 200;
    if (req.method == "GET") {
      std::lock_guard lock(mu);
      json out;
      if (what == "deliveries")
        out = deliveries;
      else if (what == "requests")
        out = requests;
      else if (what == "tokens")
        out = tokenLog;
      else if (what == "violations")
        out = violations;
      else if (what == "drafts") {
        out = json::array();
        for (const auto& [id, d] : drafts) out.push_back(id);
      } else {
        res.status = 404;
        return;
      }
      res.set_content(Dump(out), "application/json");
      return;
    }
    if (what == "faults" && req.method == "POST") {
      json j = json::parse(req.body, nullptr, false);
      if (j.is_discarded()) {
        res.status = 400;
        return;
      }
      std::lock_guard lock(mu);
      for (const auto& f : j.is_array() ? j : json::array({j})) faults.push_back({GraphFault::FromJSON(f)});
      return;
    }
    if (what == "faults" && req.method == "DELETE") {
      std::lock_guard lock(mu);
      faults.clear();
      return;
    }
    if (what == "reset" && req.method == "POST") {
      std::lock_guard lock(mu);
      faults.clear();
      deliveries = json::array();
      requests = json::array();
      tokenLog = json::array();
      violations = json::array();
      drafts.clear();
      sessions.clear();
      return;
    }
    res.status = 404;
  }
};

FakeGraph::FakeGraph(FakeGraphOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(options);
  // The certificate is optional; without it, every assertion login fails with AADSTS700027.
  if (!m.opt.certPEM.empty()) {
    auto certs = tlsutil::ParseCertificates(m.opt.certPEM);
    if (certs.empty()) throw std::runtime_error("registriertes Zertifikat nicht lesbar");
    std::string der = tlsutil::DER(certs.front().get());
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d);
    m.x5t = Base64URL(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    m.clientKey.reset(X509_get_pubkey(certs.front().get()));
  }
  if (m.opt.plainHTTP) {
    m.svr = std::make_unique<httplib::Server>();
  } else {
    // TLS uses a freshly made test CA whose certificate caPEM() returns for clients to trust.
    m.ca = MakeTestCA();
    m.caPEM = tlsutil::CertificatePEM(m.ca.ca.chain.front().get());
    m.svr = std::make_unique<httplib::SSLServer>(m.ca.server.chain.front().get(), m.ca.server.key.get());
  }
  if (!m.svr->is_valid()) throw std::runtime_error("Server nicht startbar");
  // Sixteen worker threads, so up to sixteen requests, stalled ones included, are handled at once.
  m.svr->new_task_queue = [] { return new httplib::ThreadPool(16); };
  m.svr->set_keep_alive_timeout(1);
  m.svr->set_read_timeout(30);
  m.svr->set_write_timeout(30);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  m.svr->Get(".*", handler);
  m.svr->Post(".*", handler);
  m.svr->Put(".*", handler);
  m.svr->Delete(".*", handler);
  // Binds an ephemeral loopback port, then serves on a separate thread and polls up to 500 × 10 ms
  // for the server to run.
  m.port = m.svr->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("Port nicht belegbar");
  m.thread = std::thread([this] { impl_->svr->listen_after_bind(); });
  for (int i = 0; i < 500 && !m.svr->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FakeGraph::~FakeGraph() {
  Stop();
}

// Returns early once the thread is joined. It sets stopping and notifies first, so stalled and
// delayed handlers wake before the server stops and the thread is joined.
void FakeGraph::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr->stop();
  impl_->thread.join();
}

int FakeGraph::port() const {
  return impl_->port;
}
std::string FakeGraph::origin() const {
  return impl_->Origin();
}
std::string FakeGraph::baseURL() const {
  return origin() + "/v1.0";
}
// Token requests go to this authority plus "/<tenant>/oauth2/v2.0/token".
std::string FakeGraph::authority() const {
  return origin() + "/login";
}
std::string FakeGraph::caPEM() const {
  return impl_->caPEM;
}

void FakeGraph::AddFault(const GraphFault& f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({f});
}
void FakeGraph::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}
void FakeGraph::RevokeTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->issued.clear();
}

// These accessors return copies taken under the lock.
json FakeGraph::deliveries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deliveries;
}
json FakeGraph::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
json FakeGraph::tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokenLog;
}
json FakeGraph::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}
std::vector<std::string> FakeGraph::openDrafts() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> ids;
  for (const auto& [id, d] : impl_->drafts) ids.push_back(id);
  return ids;
}

int FakeGraph::stalled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalledNow;
}

std::vector<std::string> FakeGraph::issuedSecrets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->secrets;
}

}  // namespace pw::fakes
