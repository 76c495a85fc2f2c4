/*
 * Sends queued messages through Microsoft Graph, addressing one mailbox per request. Send reads
 * the whole message. When it is below kRawLimit and its To and Cc headers name exactly the
 * envelope recipients, the raw MIME goes to sendMail in one request. Otherwise it is parsed and
 * sent as a draft: the draft is created with the body and the attachments that fit a size budget,
 * further attachments are added by separate posts or chunked upload sessions, the draft is then
 * sent, and it is deleted again when any later step fails. Every call except the chunk uploads
 * goes through do_, which adds the bearer token and turns transport failures and non-2xx answers
 * into upstream errors that are temporary or permanent.
 */
#include "graph/client.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "mimeutil/header.h"
#include "smtp/base64.h"

namespace pw::graph {

namespace {

using json::Json;

// Graph's own error message is cut to this many bytes in the fallback text of translate.
constexpr size_t kMaxGraphMessage = 200;

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Backs off from position max while that byte is a UTF-8 continuation byte (10xxxxxx), so the
  // cut falls before the start of a sequence: for "ä" (0xC3 0xA4) and max 1, s[1] is a
  // continuation byte and the result is empty.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Rounds to whole seconds with halves away from zero: 1.5 s gives 2 s, 1.4 s gives 1 s, and -1.5 s
// gives -2 s. The negative branch mirrors the positive one because duration_cast truncates toward
// zero.
Duration RoundSeconds(Duration d) {
  using std::chrono::seconds;
  auto half = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(500));
  auto s = d >= Duration::zero() ? std::chrono::duration_cast<seconds>(d + half)
                                 : -std::chrono::duration_cast<seconds>(-d + half);
  return std::chrono::duration_cast<Duration>(s);
}

Json Recipient(const mimeutil::Address& a) {
  Json addr = {{"address", a.Address}};
  // The display name is left out of the Graph recipient object when it is empty.
  if (!a.Name.empty()) addr["name"] = a.Name;
  return Json{{"emailAddress", addr}};
}

Json Recipients(const std::vector<mimeutil::Address>& list) {
  Json arr = Json::array();
  for (const auto& a : list) arr.push_back(Recipient(a));
  return arr;
}

// A Graph fileAttachment with its data in base64.
Json FileAttachment(const Attachment& a) {
  // The optional keys are written only when non-empty, while isInline is always written.
  Json j = {{"@odata.type", "#microsoft.graph.fileAttachment"}, {"name", a.Name}};
  if (!a.ContentType.empty()) j["contentType"] = a.ContentType;
  j["contentBytes"] = smtp::Base64Encode(a.Data);
  if (!a.ContentID.empty()) j["contentId"] = a.ContentID;
  j["isInline"] = a.Inline;
  return j;
}

std::string StringField(const Json& j, const char* key) {
  // Returns an empty string when j is not an object, the key is missing or its value is not a
  // string.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// --- HTTP dates (RFC 9110 §5.6.7) ---------------------------------------------------

class DateReader {
 public:
  // Cursor over a date text that the parsers below walk through in && chains. The first failing
  // step ends that attempt, and each format starts again with a fresh reader at position 0.
  explicit DateReader(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (!HasPrefix(s_.substr(pos_), lit)) return false;
    pos_ += lit.size();
    return true;
  }
  // A number of exactly `digits` digits, or of 1–2 digits when digits is 0.
  bool Num(int digits, int& out) {
    // Reads at most max digits, so "123" with digits 2 yields 12 and leaves "3". With digits 0,
    // one or two digits pass; with a fixed count, only exactly that many do.
    size_t start = pos_;
    int max = digits == 0 ? 2 : digits;
    out = 0;
    while (pos_ < s_.size() && pos_ - start < static_cast<size_t>(max) && s_[pos_] >= '0' && s_[pos_] <= '9')
      out = out * 10 + (s_[pos_++] - '0');
    size_t n = pos_ - start;
    return digits == 0 ? n >= 1 : n == static_cast<size_t>(digits);
  }
  // One of the names; its index.
  bool Name(const std::vector<std::string_view>& names, int& out) {
    // Returns the index of the first name in the table that the remaining text starts with.
    for (size_t i = 0; i < names.size(); ++i) {
      if (Lit(names[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Every format must consume the whole text, so trailing characters reject it.
  [[nodiscard]] bool End() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The index order matters: index 0 of kMonths is January, which MakeTime turns into month 1.
const std::vector<std::string_view> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const std::vector<std::string_view> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
const std::vector<std::string_view> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<TimePoint> MakeTime(int y, int mon, int d, int h, int mi, int s) {
  using namespace std::chrono;
  // mon is the 0-based index from kMonths. year_month_day::ok rejects impossible days such as 31
  // February, and the explicit limits reject anything beyond 23:59:59, a second of 60 included.
  // The result is taken as UTC.
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<Duration>(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s));
}

std::optional<TimePoint> ParseHTTPDate(std::string_view v) {
  int wd, d, mon, y, h, mi, s;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r(v);
    // Each format is tried in turn, and the first that matches the whole text gives the result.
    if (r.Name(kDays, wd) && r.Lit(", ") && r.Num(2, d) && r.Lit(" ") && r.Name(kMonths, mon) && r.Lit(" ") &&
        r.Num(4, y) && r.Lit(" ") && r.Num(2, h) && r.Lit(":") && r.Num(2, mi) && r.Lit(":") && r.Num(2, s) &&
        r.Lit(" GMT") && r.End())
      return MakeTime(y, mon, d, h, mi, s);
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateReader r(v);
    if (r.Name(kLongDays, wd) && r.Lit(", ") && r.Num(2, d) && r.Lit("-") && r.Name(kMonths, mon) && r.Lit("-") &&
        r.Num(2, y) && r.Lit(" ") && r.Num(2, h) && r.Lit(":") && r.Num(2, mi) && r.Lit(":") && r.Num(2, s) &&
        r.Lit(" GMT") && r.End())
      return MakeTime(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, mi, s);
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    DateReader r(v);
    // The optional extra space lets a padded one-digit day such as "Nov  6" pass, and Num(0)
    // accepts both 6 and 16.
    if (r.Name(kDays, wd) && r.Lit(" ") && r.Name(kMonths, mon) && r.Lit(" ") && (r.Lit(" ") || true) && r.Num(0, d) &&
        r.Lit(" ") && r.Num(2, h) && r.Lit(":") && r.Num(2, mi) && r.Lit(":") && r.Num(2, s) && r.Lit(" ") &&
        r.Num(4, y) && r.End())
      return MakeTime(y, mon, d, h, mi, s);
  }
  return std::nullopt;
}

}  // namespace

// --- free helpers -----------------------------------------------------------------------

std::string requestID(const HTTPResponse& resp) {
  // Uses the request-id header, else client-request-id; empty when neither is present.
  std::string id = resp.Get("request-id");
  return id.empty() ? resp.Get("client-request-id") : id;
}

Duration retryAfter(const HTTPResponse& resp, TimePoint now) {
  std::string v = resp.Get("Retry-After");
  // Zero means no usable hint: the header is missing, unparsable or above a billion seconds. Delta
  // seconds keep their sign, so "-5" gives -5 s, and an HTTP date gives its distance from now,
  // which is negative when the date lies in the past.
  if (v.empty()) return Duration::zero();
  std::string_view t = TrimSpace(v);
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // Beyond a billion seconds the value is no wait anyone means.
    if (ec != std::errc() || end != digits.data() + digits.size() || secs > 1000000000) return Duration::zero();
    // The sign was stripped before from_chars so that the digit check could cover the rest of the
    // text.
    if (t.front() == '-') secs = -secs;
    return std::chrono::seconds(secs);
  }
  if (auto when = ParseHTTPDate(v)) return *when - now;
  return Duration::zero();
}

std::string shortNetErr(const Error& err) {
  const std::string& text = err.Message();
  size_t i = text.rfind(": ");
  // Keeps the part after the last ": " when that part, with its separator, is under 120 characters
  // and the separator does not start the text: "dial: lookup x: no such host" becomes "no such
  // host".
  if (i != std::string::npos && i > 0 && text.size() - i < 120) return text.substr(i + 2);
  return text;
}

bool sleepCtx(const Context& ctx, Duration d) {
  // The client's default sleep; putChunk treats false as a possible cancellation and then checks
  // ctx.Err.
  return ctx.SleepFor(d);
}

bool recipientsMatchHeaders(std::string_view raw, const std::vector<std::string>& recipients) {
  // True only when the set of lower-cased To and Cc addresses equals the set of envelope
  // recipients, so any Bcc or extra envelope address sends the message as a draft. An unreadable
  // header, an unparsable list or a repeated To or Cc field also gives false. Case and duplicates
  // do not count: "A@x" in To matches "a@x" given twice in the envelope.
  StringReader src(raw);
  BufferedReader in(src);
  auto header = mimeutil::ReadHeader(in);
  if (!header) return false;
  std::set<std::string> named;
  for (const char* field : {"To", "Cc"}) {
    int count = header->Count(field);
    if (count == 0) continue;
    // Which of several such fields the service would read is not ours to
    // guess; the draft path sends to the envelope for certain.
    if (count > 1) return false;
    auto list = mimeutil::ParseAddressList(header->Get(field).value_or(""));
    if (!list) return false;
    for (const auto& a : *list) named.insert(ToLowerASCII(a.Address));
  }
  std::set<std::string> envelope;
  for (const auto& r : recipients) envelope.insert(ToLowerASCII(r));
  return named == envelope;
}

SplitRecipients splitRecipients(const Parsed& parsed, const std::vector<std::string>& recipients) {
  // Takes each envelope address once, ignoring case and keeping envelope order. It goes to To when
  // the header names it, else to Cc, else to Bcc as a bare lower-cased address. To and Cc entries
  // keep the header's address and display name; the maps point into parsed, which outlives the
  // call.
  std::map<std::string, const mimeutil::Address*> to, cc;
  for (const auto& a : parsed.To) to[ToLowerASCII(a.Address)] = &a;
  for (const auto& a : parsed.Cc) cc[ToLowerASCII(a.Address)] = &a;
  SplitRecipients out;
  std::set<std::string> seen;
  for (const auto& r : recipients) {
    std::string key = ToLowerASCII(r);
    if (!seen.insert(key).second) continue;
    if (auto it = to.find(key); it != to.end()) {
      out.to.push_back(*it->second);
    } else if (auto jt = cc.find(key); jt != cc.end()) {
      out.cc.push_back(*jt->second);
    } else {
      out.bcc.push_back(mimeutil::Address{"", key});
    }
  }
  return out;
}

// --- client -------------------------------------------------------------------------------

Client::Client(std::string baseURL, std::shared_ptr<TokenSource> tokens, std::shared_ptr<HTTPClient> http,
               std::shared_ptr<HTTPClient> uploadHTTP)
    : baseURL_(std::move(baseURL)),
      tokens_(std::move(tokens)),
      http_(std::move(http)),
      uploadHTTP_(std::move(uploadHTTP)),
      sleep_(&sleepCtx) {}

pw::Result<std::shared_ptr<Client>> NewClient(std::string baseURL, std::shared_ptr<TokenSource> tokens,
                                              std::shared_ptr<const applog::Logger> log) {
  while (HasSuffix(baseURL, "/")) baseURL.pop_back();
  if (auto r = CheckEndpoint(baseURL); !r) return Fail(r.error());
  auto http = HTTPClient::New(5min);
  if (!http) return Fail(http.error());
  auto upload = HTTPClient::New(10min);
  if (!upload) return Fail(upload.error());
  auto c = std::make_shared<Client>(std::move(baseURL), std::move(tokens), std::move(*http), std::move(*upload));
  c->SetLogger(std::move(log));
  return c;
}

std::string Client::userURL(std::string_view mailbox, std::initializer_list<std::string_view> parts) const {
  // Only the mailbox is path-escaped here; callers escape any other segment themselves, as
  // sendDraftParsed does with the message ID.
  std::string url = baseURL_ + "/users/" + PathEscape(mailbox);
  for (auto p : parts) url += p;
  return url;
}

void Client::logRequest(std::string_view method, const std::string& url, int status,
                        const std::string& requestID) const {
  // Nothing is built when debug logging is off, and the URL passes through RedactURL before it is
  // logged.
  if (log_ && log_->Enabled(applog::Level::Debug))
    log_->Debug("Graph-Anfrage",
                {{"methode", method}, {"url", RedactURL(url)}, {"status", status}, {"requestId", requestID}});
}

pw::Result<Client::response> Client::do_(const Context& ctx, std::string_view method, const std::string& url,
                                         std::string_view contentType, std::optional<std::string_view> body,
                                         std::string_view mailbox) const {
  // A token is requested from tokens_ on every call; when that fails, the translated token error
  // is returned and no request is made.
  auto token = tokens_->Token(ctx);
  if (!token) return Fail(TranslateTokenError(token.error()).ToError());
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = url;
  req.Headers.push_back({"Authorization", "Bearer " + *token});
  if (!contentType.empty()) req.Headers.push_back({"Content-Type", std::string(contentType)});
  req.Body = body;
  auto resp = http_->Do(ctx, req, kResponseLimit);
  if (!resp) {
    // Only transport failures become "no connection" errors, and other errors pass unchanged. When
    // the context has ended, its own error is returned instead of a temporary one.
    if (resp.error().As<TransportError>() == nullptr) return Fail(resp.error());
    if (auto done = ctx.Err(); !done) return Fail(done.error());
    upstream::Error e;
    e.Temporary = true;
    e.Message = "Keine Verbindung zu Microsoft Graph: " + shortNetErr(resp.error());
    e.Err = resp.error();
    return Fail(e.ToError());
  }
  std::string id = requestID(*resp);
  logRequest(method, url, resp->Status, id);
  // translate turns any status outside 200–299 into an upstream error.
  if (resp->Status < 200 || resp->Status > 299) return Fail(translate(*resp, resp->Body, mailbox).ToError());
  return response{resp->Status, std::move(resp->Body), std::move(id)};
}

upstream::Error Client::translate(const HTTPResponse& resp, std::string_view body, std::string_view mailbox) const {
  std::string code, message;
  // Reads code and message from a Graph error body of the form {"error": {"code", "message"}} and
  // ignores bodies that do not have that form.
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    if (auto it = doc->find("error"); it != doc->end()) {
      code = StringField(*it, "code");
      message = StringField(*it, "message");
    }
  }
  const int status = resp.Status;
  const std::string statusCode = std::to_string(status) + (code.empty() ? "" : " " + code);
  upstream::Error e;
  e.Status = status;
  e.Code = code;
  e.RequestID = requestID(resp);
  // RetryAfter is kept for every status, not only 429, and putChunk lengthens its wait by it.
  e.RetryAfter = retryAfter(resp, clock_->Now());
  e.Err = Error("graph: HTTP " + statusCode + (message.empty() ? "" : ": " + message));
  const std::string box(mailbox);

  // The checks run in order, so the status wins over the code: a 403 always gets the permission
  // text, while a code such as ErrorInvalidUser also maps a 400 to the mailbox text.
  if (status == 429) {
    e.Temporary = true;
    e.Message = "Microsoft Graph drosselt die Anfragen (HTTP 429)";
    // A hint of zero or less is left out of the text; a hint of 90.4 s is shown as 90 s.
    if (e.RetryAfter > Duration::zero())
      e.Message += ", nächster Versuch frühestens in " + DurationText(RoundSeconds(e.RetryAfter));
  } else if (status >= 500) {
    e.Temporary = true;
    e.Message = "Microsoft 365 ist vorübergehend gestört (HTTP " + std::to_string(status) + ")";
  } else if (status == 401) {
    e.Message =
        "Microsoft Graph lehnt das Zugriffstoken ab (HTTP 401). Anwendungs-ID, Tenant und Berechtigungen prüfen.";
  } else if (status == 403 || code == "ErrorAccessDenied" || code == "Authorization_RequestDenied") {
    e.Message = "Die App darf nicht als " + box +
                " senden (RBAC-Scope prüfen: Postfach muss freigegeben sein, Rollen „Application Mail.Send“ und "
                "„Application Mail.ReadWrite“).";
  } else if (status == 404 || code == "ErrorInvalidUser" || code == "MailboxNotEnabledForRESTAPI" ||
             code == "ResourceNotFound") {
    e.Message = "Das Postfach " + box + " wurde nicht gefunden oder hat keine Exchange-Online-Lizenz.";
  } else if (status == 413 || code == "ErrorMessageSizeExceeded") {
    e.Message = "Die Nachricht ist für Microsoft 365 zu groß (Größenlimit des Postfachs bzw. 150 MB pro Anhang).";
  } else if (HasPrefix(code, "ErrorMimeContent")) {
    e.Message = "Exchange konnte die Nachricht nicht verarbeiten (ungültiges MIME-Format).";
  } else if (code == "ErrorInvalidRecipients" || code == "ErrorInvalidEmailAddress") {
    e.Message = "Mindestens eine Empfängeradresse ist ungültig.";
  } else if (code == "ErrorQuotaExceeded") {
    e.Message = "Das Postfach " + box + " ist voll.";
  } else {
    e.Message = "Microsoft Graph lehnt die Anfrage ab (HTTP " + statusCode + ")";
    if (!message.empty()) {
      e.Message += ": " + CutUTF8(message, kMaxGraphMessage);
      // The ellipsis marks that Graph's text was longer than kMaxGraphMessage bytes.
      if (message.size() > kMaxGraphMessage) e.Message += "…";
    }
  }
  return e;
}

pw::Result<upstream::Result> Client::Send(const Context& ctx, const upstream::Message& msg) {
  // A message without an Open function fails as a permanent error, the same way as an unreadable
  // one.
  auto stream = msg.Open ? msg.Open() : pw::Result<std::unique_ptr<Reader>>(Fail("keine Datei zugeordnet"));
  if (!stream)
    return Fail(upstream::Permanent("Nachricht in der Warteschlange nicht lesbar: " + stream.error().Message(),
                                    stream.error()));
  RawMessage raw;
  // msg.Size only presizes the buffer; the stream decides the real length.
  if (msg.Size > 0) raw.Reserve(static_cast<size_t>(msg.Size));
  {
    std::unique_ptr<Reader> in = std::move(*stream);
    std::vector<char> buf(65536);
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      // Read errors are temporary, so the message stays in the queue.
      if (!n) return Fail(upstream::Temporary(n.error().Message(), n.error()));
      if (*n == 0) break;
      raw.Append(buf.data(), *n);
    }
  }  // the stream is closed here
  // The single sendMail request is used only for messages below kRawLimit whose headers address
  // exactly the envelope. The draft path sets the recipients explicitly and so also covers Bcc.
  if (raw.View().size() < kRawLimit && recipientsMatchHeaders(raw.View(), msg.Recipients))
    return sendMIME(ctx, msg.From, raw.View());
  return sendDraft(ctx, msg.From, msg.Recipients, std::move(raw));
}

pw::Result<upstream::Result> Client::sendMIME(const Context& ctx, std::string_view mailbox,
                                              std::string_view raw) const {
  // sendMail receives the whole MIME message as base64 text with content type text/plain.
  std::string b64 = smtp::Base64Encode(raw);
  auto resp = do_(ctx, "POST", userURL(mailbox, {"/sendMail"}), "text/plain", b64, mailbox);
  if (!resp) return Fail(resp.error());
  return upstream::Result{resp->requestID};
}

pw::Result<upstream::Result> Client::sendDraft(const Context& ctx, std::string_view mailbox,
                                               const std::vector<std::string>& recipients, RawMessage raw) const {
  // Parse takes raw by move, and a message that cannot be parsed fails as a permanent error.
  auto parsed = Parse(std::move(raw));
  if (!parsed)
    return Fail(
        upstream::Permanent("Nachricht konnte nicht zerlegt werden: " + parsed.error().Message(), parsed.error()));
  return sendDraftParsed(ctx, mailbox, *parsed, recipients);
}

pw::Result<upstream::Result> Client::sendDraftParsed(const Context& ctx, std::string_view mailbox, const Parsed& parsed,
                                                     const std::vector<std::string>& recipients) const {
  // The HTML body is preferred, and the text body is used only when there is no HTML.
  const bool html = !parsed.BodyHTML.empty();
  const std::string& content = html ? parsed.BodyHTML : parsed.BodyText;
  SplitRecipients split = splitRecipients(parsed, recipients);

  std::vector<const Attachment*> later;
  std::string draftText;
  {
    Json draft = Json::object();
    draft["subject"] = parsed.Subject;
    draft["body"] = Json{{"contentType", html ? "html" : "text"}, {"content", content}};
    draft["toRecipients"] = Recipients(split.to);
    if (!split.cc.empty()) draft["ccRecipients"] = Recipients(split.cc);
    if (!split.bcc.empty()) draft["bccRecipients"] = Recipients(split.bcc);
    if (!parsed.ReplyTo.empty()) draft["replyTo"] = Recipients(parsed.ReplyTo);
    if (!parsed.Importance.empty()) draft["importance"] = parsed.Importance;
    // Graph refuses requests above about 4 MB: the body and the base64 form
    // of the attachments that ride along must stay within the budget.
    int64_t budget = kDraftBudget - static_cast<int64_t>(content.size());
    Json inDraft = Json::array();
    for (const auto& a : parsed.Attachments) {
      // The base64 length of n bytes is 4·ceil(n/3), so 1000 bytes take 1336. Attachments are
      // taken greedily in order: one that does not fit is deferred, while a smaller one after it
      // may still go into the draft. Any attachment of kRawLimit bytes or more is always deferred.
      const int64_t encoded = 4 * ((static_cast<int64_t>(a.Data.size()) + 2) / 3);
      if (a.Data.size() < kRawLimit && encoded < budget) {
        inDraft.push_back(FileAttachment(a));
        budget -= encoded;
      } else {
        later.push_back(&a);
      }
    }
    if (!inDraft.empty()) draft["attachments"] = std::move(inDraft);
    draftText = json::Dump(draft);
  }

  auto created = do_(ctx, "POST", userURL(mailbox, {"/messages"}), "application/json", draftText, mailbox);
  // Frees the draft JSON's memory before the attachment uploads begin.
  std::string().swap(draftText);
  if (!created) return Fail(created.error());
  std::string id;
  if (auto doc = json::Parse(created->body)) id = StringField(*doc, "id");
  // A 2xx answer without a message ID is treated as temporary, so the message is tried again.
  if (id.empty()) {
    upstream::Error e;
    e.Temporary = true;
    e.Message = "Antwort von Microsoft Graph unverständlich (Entwurf ohne ID)";
    e.RequestID = created->requestID;
    e.Status = created->status;
    return Fail(e.ToError());
  }
  const std::string messageURL = userURL(mailbox, {"/messages/", PathEscape(id)});

  // From here on a failure leaves a draft in the mailbox: delete it, also
  // when the caller is stopping, within a limit of its own.
  auto discard = [&](const Error& err) {
    // The cleanup context ignores cancellation of ctx but is bounded by kDeleteTimeout. The
    // DELETE's result is dropped, and the original error is returned.
    Context cleanup = Context::WithoutCancel().WithTimeout(kDeleteTimeout);
    (void)do_(cleanup, "DELETE", messageURL, "", std::nullopt, mailbox);
    return Fail(err);
  };
  for (const Attachment* a : later) {
    // Deferred attachments go in document order: those of kRawLimit bytes or more need an upload
    // session, and the others are posted whole. The first failure deletes the draft.
    auto r = a->Data.size() >= kRawLimit ? uploadAttachment(ctx, messageURL, mailbox, *a)
                                         : postAttachment(ctx, messageURL, mailbox, *a);
    if (!r) return discard(r.error());
  }
  // A failed send also deletes the draft.
  auto sent = do_(ctx, "POST", messageURL + "/send", "", std::nullopt, mailbox);
  if (!sent) return discard(sent.error());
  return upstream::Result{sent->requestID};
}

pw::Result<> Client::postAttachment(const Context& ctx, const std::string& messageURL, std::string_view mailbox,
                                    const Attachment& a) const {
  std::string body = json::Dump(FileAttachment(a));
  auto r = do_(ctx, "POST", messageURL + "/attachments", "application/json", body, mailbox);
  if (!r) return Fail(r.error());
  return Ok();
}

pw::Result<> Client::uploadAttachment(const Context& ctx, const std::string& messageURL, std::string_view mailbox,
                                      const Attachment& a) const {
  // The upload session is announced with name, size and type, and the bytes follow in chunks.
  Json item = {{"attachmentType", "file"}, {"name", a.Name}, {"size", static_cast<int64_t>(a.Data.size())}};
  if (!a.ContentType.empty()) item["contentType"] = a.ContentType;
  item["isInline"] = a.Inline;
  if (!a.ContentID.empty()) item["contentId"] = a.ContentID;
  Json request = {{"AttachmentItem", item}};
  auto session = do_(ctx, "POST", messageURL + "/attachments/createUploadSession", "application/json",
                     json::Dump(request), mailbox);
  if (!session) {
    const auto* e = session.error().As<upstream::Error>();
    // When Graph refuses the session because the attachment is below its minimum size, the
    // attachment is posted whole instead.
    if (e != nullptr && e->Code == "ErrorAttachmentSizeShouldNotBeLessThanMinimumSize")
      return postAttachment(ctx, messageURL, mailbox, a);
    return Fail(session.error());
  }
  std::string uploadURL;
  if (auto doc = json::Parse(session->body)) uploadURL = StringField(*doc, "uploadUrl");
  // An empty uploadUrl, or one that CheckEndpoint refuses, fails as a temporary error.
  if (uploadURL.empty() || !CheckEndpoint(uploadURL)) {
    // An address that is not HTTPS would carry the attachment in clear.
    upstream::Error e;
    e.Temporary = true;
    e.Message = uploadURL.empty() ? "Upload-Session ohne uploadUrl"
                                  : "Upload-Session mit unzulässiger uploadUrl (nur HTTPS erlaubt)";
    e.RequestID = session->requestID;
    return Fail(e.ToError());
  }
  const auto total = static_cast<int64_t>(a.Data.size());
  const std::string_view data(a.Data);
  // Chunks cover inclusive byte ranges: with total 10 and a chunk size of 4 they are 0–3, 4–7 and
  // 8–9. The first chunk that fails ends the upload.
  for (int64_t first = 0; first < total; first += static_cast<int64_t>(kChunkSize)) {
    int64_t last = std::min(first + static_cast<int64_t>(kChunkSize), total) - 1;
    auto chunk = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    if (auto r = putChunk(ctx, uploadURL, chunk, first, last, total, mailbox); !r) return r;
  }
  return Ok();
}

pw::Result<> Client::putChunk(const Context& ctx, const std::string& uploadURL, std::string_view chunk, int64_t first,
                              int64_t last, int64_t total, std::string_view mailbox) const {
  // The upload URL carries its own authorisation: no bearer token here.
  HTTPRequest req;
  req.Method = "PUT";
  req.URL = uploadURL;
  // Content-Range takes the form bytes first-last/total with last inclusive, such as "bytes
  // 0-3/10".
  req.Headers = {
      {"Content-Type", "application/octet-stream"},
      {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total)}};
  req.Body = chunk;
  std::optional<Error> remembered;
  // Up to kChunkAttempts tries are made, and the wait after try k is 2k seconds, or Graph's
  // RetryAfter when that is longer. Non-transport client errors and permanent HTTP answers return
  // at once, and 200, 201 and 202 mean the chunk arrived.
  for (int k = 1; k <= kChunkAttempts; ++k) {
    Duration wait = std::chrono::seconds(2 * k);
    auto resp = uploadHTTP_->Do(ctx, req, kChunkResponseLimit);
    if (!resp) {
      if (resp.error().As<TransportError>() == nullptr) return Fail(resp.error());
      remembered = upstream::Temporary(
          "Verbindung beim Hochladen eines Anhangs unterbrochen: " + resp.error().Message(), resp.error());
    } else {
      logRequest("PUT", uploadURL, resp->Status, requestID(*resp));
      if (resp->Status == 200 || resp->Status == 201 || resp->Status == 202) return Ok();
      upstream::Error e = translate(*resp, resp->Body, mailbox);
      if (!e.Temporary) return Fail(e.ToError());
      wait = std::max(wait, e.RetryAfter);
      remembered = e.ToError();
    }
    // When the sleep ends early and the context is done, the context's error is returned;
    // otherwise the next attempt follows.
    if (!sleep_(ctx, wait)) {
      if (auto done = ctx.Err(); !done) return Fail(done.error());
    }
  }
  // After the last attempt, the error of the latest failed try is returned.
  return Fail(*remembered);
}

}  // namespace pw::graph
