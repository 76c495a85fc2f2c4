/*
 * Tests the Graph mail client in two layers. First come the pure rules: error translation,
 * Retry-After parsing, shortening of network errors, matching envelope recipients against headers,
 * splitting them into to/cc/bcc, and building user URLs, run on a Client with null collaborators.
 * Then come end-to-end sends through the GraphTest fixture against the fake Graph service. Those
 * tests call Start, optionally with FakeGraphOptions, then Send. Afterwards they inspect the
 * fake's deliveries, requests, violations and open drafts, plus the waits the fixture recorded in
 * sleeps(). Most tests are tables of cases whose failures print the case's input or name.
 */
#include "graph/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "graph_fixture.h"
#include "testcert.h"

namespace pw::graph {
namespace {

using json = nlohmann::ordered_json;

using fakes::Sha256Hex;

// Builds a UTC time point from calendar fields through sys_days; RetryAfterForms uses it as a
// fixed "now" for the date forms.
TimePoint At(int y, int mon, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return time_point_cast<Duration>(sys_days(year_month_day{year(y), month(mon), day(d)}) + hours(h) + minutes(mi) +
                                   seconds(s));
}

// Only status and headers are set; translate takes the body as a separate argument.
HTTPResponse Resp(int status, std::vector<HTTPHeader> headers = {}) {
  HTTPResponse r;
  r.Status = status;
  r.Headers = std::move(headers);
  return r;
}

// Graph's error envelope, {"error":{"code":…,"message":…}}, which translate reads for the code and
// the server message.
std::string GraphBody(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// --- the rules, without a server ------------------------------------------------------------

TEST(GraphRules, TranslateTable) {
  // The mailbox is put into the mailbox-specific texts (denied, notFound, quota), so those
  // expectations spell it out.
  const std::string mb = "geraet@firma.de";
  const std::string denied =
      "Die App darf nicht als geraet@firma.de senden (RBAC-Scope prüfen: Postfach muss freigegeben sein, Rollen "
      "„Application Mail.Send“ und „Application Mail.ReadWrite“).";
  const std::string notFound =
      "Das Postfach geraet@firma.de wurde nicht gefunden oder hat keine Exchange-Online-Lizenz.";
  const std::string tooBig =
      "Die Nachricht ist für Microsoft 365 zu groß (Größenlimit des Postfachs bzw. 150 MB pro Anhang).";
  const std::string long300(300, 'm');
  // "x" followed by 150 two-byte "ä" makes 301 bytes. A cut at byte 200 would keep 'x', 99 full
  // "ä" and half of the 100th one, so the expected text keeps only the first 199 bytes before "…".
  // The ValidUTF8 check catches a split character.
  const std::string umlauts = "x" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "ä";
    return s;
  }();
  struct Case {
    int status;
    std::string retryAfter;
    std::string body;
    bool temporary;
    std::string message;
  };
  // Retry-After 120 is shown as "2m0s" and 3601 as "1h0m1s". A 503 carrying ErrorAccessDenied
  // stays temporary, so a 5xx status wins over the body's code. Several 400 codes map to the same
  // texts as 403, 404 and 413. An unknown code ("errormimecontent") gives the generic text with
  // the code and a message cut to 200 bytes plus "…". A body that is not JSON gives the generic
  // text without a code.
  const Case cases[] = {
      {429, "120", "", true, "Microsoft Graph drosselt die Anfragen (HTTP 429), nächster Versuch frühestens in 2m0s"},
      {429, "3601", "", true,
       "Microsoft Graph drosselt die Anfragen (HTTP 429), nächster Versuch frühestens in 1h0m1s"},
      {429, "", "", true, "Microsoft Graph drosselt die Anfragen (HTTP 429)"},
      {500, "", "", true, "Microsoft 365 ist vorübergehend gestört (HTTP 500)"},
      {503, "", GraphBody("ErrorAccessDenied", "x"), true, "Microsoft 365 ist vorübergehend gestört (HTTP 503)"},
      {401, "", GraphBody("InvalidAuthenticationToken", "x"), false,
       "Microsoft Graph lehnt das Zugriffstoken ab (HTTP 401). Anwendungs-ID, Tenant und Berechtigungen prüfen."},
      {403, "", "", false, denied},
      {400, "", GraphBody("ErrorAccessDenied", ""), false, denied},
      {400, "", GraphBody("Authorization_RequestDenied", ""), false, denied},
      {404, "", "", false, notFound},
      {400, "", GraphBody("ErrorInvalidUser", ""), false, notFound},
      {400, "", GraphBody("MailboxNotEnabledForRESTAPI", ""), false, notFound},
      {400, "", GraphBody("ResourceNotFound", ""), false, notFound},
      {413, "", "", false, tooBig},
      {400, "", GraphBody("ErrorMessageSizeExceeded", ""), false, tooBig},
      {400, "", GraphBody("ErrorMimeContentInvalidBase64String", ""), false,
       "Exchange konnte die Nachricht nicht verarbeiten (ungültiges MIME-Format)."},
      {400, "", GraphBody("ErrorInvalidRecipients", ""), false, "Mindestens eine Empfängeradresse ist ungültig."},
      {400, "", GraphBody("ErrorInvalidEmailAddress", ""), false, "Mindestens eine Empfängeradresse ist ungültig."},
      {400, "", GraphBody("ErrorQuotaExceeded", ""), false, "Das Postfach geraet@firma.de ist voll."},
      {400, "", GraphBody("errormimecontent", "klein"), false,
       "Microsoft Graph lehnt die Anfrage ab (HTTP 400 errormimecontent): klein"},
      {400, "", GraphBody("ErrorX", long300), false,
       "Microsoft Graph lehnt die Anfrage ab (HTTP 400 ErrorX): " + std::string(200, 'm') + "…"},
      {400, "", GraphBody("ErrorX", umlauts), false,
       "Microsoft Graph lehnt die Anfrage ab (HTTP 400 ErrorX): " + umlauts.substr(0, 199) + "…"},
      {409, "", "kein JSON", false, "Microsoft Graph lehnt die Anfrage ab (HTTP 409)"},
  };
  // The null collaborators are enough here because these tests only call translate and userURL,
  // which use none of them.
  Client c("https://graph.example/v1.0", nullptr, nullptr, nullptr);
  for (const auto& k : cases) {
    // Each case sends only client-request-id, so RequestID must fall back to it.
    std::vector<HTTPHeader> h = {{"client-request-id", "client-1"}};
    if (!k.retryAfter.empty()) h.push_back({"Retry-After", k.retryAfter});
    auto e = c.translate(Resp(k.status, h), k.body, mb);
    EXPECT_EQ(e.Temporary, k.temporary) << k.status << " " << k.body;
    EXPECT_EQ(e.Message, k.message) << k.status << " " << k.body;
    EXPECT_TRUE(ValidUTF8(e.Message));
    EXPECT_EQ(e.Status, k.status);
    EXPECT_EQ(e.RequestID, "client-1");
    ASSERT_TRUE(e.Err);
  }
  // With both headers present, request-id wins over client-request-id. Err keeps the raw technical
  // text "graph: HTTP <status> <code>: <message>" beside the translated Message.
  auto e = c.translate(Resp(400, {{"request-id", "req-9"}, {"client-request-id", "client-1"}}),
                       GraphBody("ErrorInvalidRecipients", "bad rcpt"), mb);
  EXPECT_EQ(e.Code, "ErrorInvalidRecipients");
  EXPECT_EQ(e.RequestID, "req-9");
  EXPECT_EQ(e.Err->Message(), "graph: HTTP 400 ErrorInvalidRecipients: bad rcpt");
  EXPECT_EQ(c.translate(Resp(429, {{"Retry-After", "120"}}), "", mb).RetryAfter, 120s);
}

TEST(GraphRules, RetryAfterForms) {
  // now is 08:48:07. A date of 08:49:37 is therefore 90 s away, and 08:47:37 is −30 s, which is
  // passed through unclamped.
  const TimePoint now = At(1994, 11, 6, 8, 48, 7);
  struct Case {
    std::string value;
    Duration want;
  };
  // Whole seconds are accepted with surrounding spaces and may be negative. Fractions, words and
  // values too large for an integer give 0. Three date forms are accepted, the asctime one with a
  // padded or a single-space day. A leading space before a date, a zone other than GMT, or an
  // impossible day (31 Nov) gives 0. The two-digit year 94 is read as 1994.
  const Case cases[] = {
      {"", 0s},
      {"120", 120s},
      {" 120 ", 120s},
      {"-5", -5s},
      {"1.5", 0s},
      {"bald", 0s},
      {"99999999999999999999", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},
      {"Sun Nov  6 08:49:37 1994", 90s},
      {"Sun Nov 6 08:49:37 1994", 90s},
      {"Sun, 06 Nov 1994 08:47:37 GMT", -30s},
      {" Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},
  };
  for (const auto& c : cases) {
    HTTPResponse r = Resp(429);
    // No header is added for the empty value, so the first case tests a missing Retry-After rather
    // than an empty one.
    if (!c.value.empty()) r.Headers.push_back({"Retry-After", c.value});
    EXPECT_EQ(retryAfter(r, now), c.want) << "'" << c.value << "'";
  }
}

TEST(GraphRules, ShortNetErr) {
  struct Case {
    std::string text, want;
  };
  const std::string longTail(130, 'x');
  // The split is on ": ", so the "https:" inside the URL does not count and only the last segment
  // is kept. Text without a separator, or starting with one, comes back whole. A 130-character
  // final segment also keeps the full text.
  const Case cases[] = {
      {"POST https://g/v1.0/users/a@b/sendMail: Verbindung nicht möglich (x – y)", "Verbindung nicht möglich (x – y)"},
      {"a: b: c", "c"},
      {"ohne Trenner", "ohne Trenner"},
      {": vorn", ": vorn"},
      {"a: " + longTail, "a: " + longTail},
  };
  for (const auto& c : cases) EXPECT_EQ(shortNetErr(Error(c.text)), c.want) << c.text;
}

TEST(GraphRules, RecipientsMatchHeaders) {
  struct Case {
    std::vector<std::string> header;
    std::vector<std::string> rcpts;
    bool match;
  };
  // A match needs the To and Cc addresses, compared case-insensitively with duplicates collapsed,
  // to equal the recipient set. It fails on a hidden extra recipient, a Cc that is not a
  // recipient, no To or Cc at all, two To lines, an unparsable address or a line without a header
  // name.
  const Case cases[] = {
      {{"To: Chef <chef@firma.de>"}, {"chef@firma.de"}, true},
      {{"To: chef@firma.de"}, {"CHEF@Firma.DE"}, true},
      {{"To: a@x.de", "Cc: B <b@x.de>"}, {"b@x.de", "a@x.de"}, true},
      {{"To: a@x.de, a@x.de"}, {"a@x.de"}, true},
      {{"To: a@x.de"}, {"a@x.de", "a@X.de"}, true},
      {{"To: a@x.de"}, {"a@x.de", "geheim@x.de"}, false},
      {{"Subject: ohne Empfänger"}, {"a@x.de"}, false},
      {{"To: a@x.de", "Cc: b@x.de"}, {"a@x.de"}, false},
      {{"To: a@x.de", "To: b@x.de"}, {"a@x.de", "b@x.de"}, false},
      {{"To: <<kaputt"}, {"a@x.de"}, false},
      {{"To: a@x.de", "keine Kopfzeile"}, {"a@x.de"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recipientsMatchHeaders(Mail(c.header), c.rcpts), c.match) << ::testing::PrintToString(c.header);
}

TEST(GraphRules, SplitRecipients) {
  Parsed p;
  p.To = {{"Hans Müller", "Hans@X.de"}, {"Nicht Empfänger", "nie@x.de"}};
  p.Cc = {{"", "c@y.de"}};
  auto s = splitRecipients(p, {"hans@x.de", "C@Y.DE", "B@Z.de", "b@z.de", "HANS@x.de"});
  ASSERT_EQ(s.to.size(), 1u);
  EXPECT_EQ(s.to[0].Name, "Hans Müller");
  EXPECT_EQ(s.to[0].Address, "Hans@X.de");
  ASSERT_EQ(s.cc.size(), 1u);
  EXPECT_EQ(s.cc[0].Address, "c@y.de");
  ASSERT_EQ(s.bcc.size(), 1u);
  EXPECT_EQ(s.bcc[0].Address, "b@z.de");
  EXPECT_EQ(s.bcc[0].Name, "");
}

TEST(GraphRules, UserURLEscapesTheMailboxAsOneSegment) {
  Client c("https://graph.example/v1.0", nullptr, nullptr, nullptr);
  // The mailbox is escaped as one path segment, so "/" becomes %2F while "@" stays. The extra
  // segments are appended as given, which is why the message ID is escaped by the caller with
  // PathEscape; "+" and "=" remain.
  EXPECT_EQ(c.userURL("a/../b@x.de", {"/messages/", PathEscape("AA/x+y=")}),
            "https://graph.example/v1.0/users/a%2F..%2Fb@x.de/messages/AA%2Fx+y=");
  EXPECT_EQ(c.userURL("geraet@firma.de", {"/sendMail"}), "https://graph.example/v1.0/users/geraet@firma.de/sendMail");
}

// --- against the fake Graph service ------------------------------------------------------------

class ClientTest : public GraphTest {
 protected:
  // Header and envelope recipients agree here (only in case), so this message qualifies for the
  // raw MIME path.
  static std::string SmallMail() {
    return Mail({"From: Drucker <geraet@firma.de>", "To: Chef <Chef@Firma.de>", "Subject: Scan", "Message-Id: <1@x>"},
                "Ihr Scan.\r\n");
  }
  // A message with a text body and attachments (name, data) as base64 parts.
  static std::string WithAttachments(const std::vector<std::string>& header, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& files) {
    // The body is the first text/plain part, and each file follows as a base64 attachment carrying
    // its filename.
    std::vector<MimePart> parts = {{{"Content-Type: text/plain; charset=utf-8"}, body}};
    for (const auto& [name, data] : files)
      parts.push_back(
          {{"Content-Type: application/octet-stream", "Content-Disposition: attachment; filename=\"" + name + "\"",
            "Content-Transfer-Encoding: base64"},
           MailBase64(data)});
    return Multipart(header, parts);
  }
  // Gives "name:via" for each attachment as the fake recorded it, via being draft, post or upload.
  static std::vector<std::string> Vias(const json& delivery) {
    std::vector<std::string> v;
    for (const auto& a : delivery["attachments"])
      v.push_back(a["name"].get<std::string>() + ":" + a["via"].get<std::string>());
    return v;
  }
};

TEST_F(ClientTest, MatchingSmallMessageGoesRaw) {
  Start();
  auto r = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail());
  ASSERT_TRUE(r) << r.error().Message();
  json d = OnlyDelivery();
  EXPECT_EQ(d["kind"], "mime");
  EXPECT_EQ(d["mailbox"], "geraet@firma.de");
  // On the raw path the decoded MIME body must equal the input byte for byte, and the request ID
  // reported to the caller comes from this delivery.
  EXPECT_EQ(*smtp::Base64Decode(d["mimeBase64"].get<std::string>()), SmallMail());
  EXPECT_EQ(r->RequestID, d["requestId"]);
  json req = fake_->requests().back();
  EXPECT_EQ(req["contentType"], "text/plain");
  EXPECT_EQ(req["authorization"], true);
}

TEST_F(ClientTest, BlindCopiesAndHiddenRecipientsGoAsDrafts) {
  Start();
  struct Case {
    std::vector<std::string> header;
    std::vector<std::string> rcpts;
    json to, bcc;
  };
  // The first case hides a mixed-case recipient, which reaches bccRecipients in lower case. The
  // second has no To header, so toRecipients is an empty array and the only recipient becomes a
  // Bcc. In both cases no ccRecipients key is sent at all.
  const Case cases[] = {
      {{"From: geraet@firma.de", "To: Chef <chef@firma.de>", "Subject: Bcc"},
       {"chef@firma.de", "Geheim@Firma.DE"},
       json::array({{{"emailAddress", {{"address", "chef@firma.de"}, {"name", "Chef"}}}}}),
       json::array({{{"emailAddress", {{"address", "geheim@firma.de"}}}}})},
      {{"From: geraet@firma.de", "Subject: ohne Empfänger"},
       {"Empf@Firma.de"},
       json::array(),
       json::array({{{"emailAddress", {{"address", "empf@firma.de"}}}}})},
  };
  for (const auto& c : cases) {
    fake_->ClearFaults();
    // The count before sending locates this case's delivery, since deliveries accumulate across
    // cases.
    auto before = fake_->deliveries().size();
    auto r = Send("geraet@firma.de", c.rcpts, Mail(c.header));
    ASSERT_TRUE(r) << r.error().Message();
    json d = fake_->deliveries()[before];
    EXPECT_EQ(d["kind"], "draft");
    EXPECT_EQ(d["draft"]["toRecipients"], c.to);
    EXPECT_EQ(d["draft"]["bccRecipients"], c.bcc);
    EXPECT_FALSE(d["draft"].contains("ccRecipients"));
    EXPECT_EQ(d["draft"]["body"]["contentType"], "text");
    EXPECT_EQ(r->RequestID, d["requestId"]);
  }
  // violations lists protocol rules the fake saw broken. No open drafts means every created draft
  // was sent or deleted.
  EXPECT_EQ(fake_->violations(), json::array()) << fake_->violations().dump();
  EXPECT_TRUE(fake_->openDrafts().empty());
}

TEST_F(ClientTest, RawPathEndsBelow2900000Bytes) {
  Start();
  // Size kRawLimit−1 must still go raw and kRawLimit must go as a draft, so raw requires size <
  // kRawLimit.
  for (size_t size : {kRawLimit - 1, kRawLimit}) {
    std::string head = Mail({"From: geraet@firma.de", "To: chef@firma.de", "Subject: gross"}, "");
    // The header is padded with 'a' so the whole message is exactly size bytes.
    std::string raw = head + std::string(size - head.size(), 'a');
    ASSERT_EQ(raw.size(), size);
    ASSERT_TRUE(Send("geraet@firma.de", {"chef@firma.de"}, raw));
    EXPECT_EQ(fake_->deliveries().back()["kind"], size < kRawLimit ? "mime" : "draft") << size;
  }
  EXPECT_EQ(fake_->violations(), json::array()) << fake_->violations().dump();
}

TEST_F(ClientTest, DraftCarriesBodiesImportanceReplyToAndInlineImages) {
  Start();
  // The subject and the To name are encoded words that must be decoded. An alternative part inside
  // multipart/related must yield the HTML body. The image is referenced by Content-Id, and the
  // PDF's encoded filename contains a slash.
  std::string raw =
      "From: geraet@firma.de\r\nTo: =?UTF-8?Q?J=C3=BCrgen?= <j@firma.de>\r\nCc: c@firma.de\r\n"
      "Reply-To: Service <service@firma.de>\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nImportance: High\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nText\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:logo\">\r\n--a--\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-Id: <logo>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      MailBase64("PNG") +
      "--r\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename=\"=?UTF-8?Q?Rechnung/M=C3=A4rz.pdf?=\"\r\n\r\nPDF\r\n--r--\r\n";
  auto r = Send("geraet@firma.de", {"j@firma.de", "c@firma.de", "bcc@firma.de"}, raw);
  ASSERT_TRUE(r) << r.error().Message();
  json d = OnlyDelivery();
  const json& draft = d["draft"];
  EXPECT_EQ(draft["subject"], "Grüße");
  EXPECT_EQ(draft["body"], json({{"contentType", "html"}, {"content", "<img src=\"cid:logo\">"}}));
  EXPECT_EQ(draft["toRecipients"][0]["emailAddress"]["name"], "Jürgen");
  EXPECT_EQ(draft["ccRecipients"][0]["emailAddress"]["address"], "c@firma.de");
  EXPECT_EQ(draft["replyTo"],
            json::array({{{"emailAddress", {{"address", "service@firma.de"}, {"name", "Service"}}}}}));
  EXPECT_EQ(draft["importance"], "high");
  ASSERT_EQ(d["attachments"].size(), 2u);
  const json& img = d["attachments"][0];
  // The inline image has no filename, so it gets a numbered name with an extension from its type.
  // The slash in the PDF name becomes "_".
  EXPECT_EQ(img["name"], "Anhang1.png");
  EXPECT_EQ(img["contentId"], "logo");
  EXPECT_EQ(img["isInline"], true);
  EXPECT_EQ(img["via"], "draft");
  const json& pdf = d["attachments"][1];
  EXPECT_EQ(pdf["name"], "Rechnung_März.pdf");
  EXPECT_EQ(pdf["isInline"], false);
  EXPECT_EQ(pdf["sha256"], Sha256Hex("PDF"));
}

TEST_F(ClientTest, DraftBudgetAndAttachmentPaths) {
  struct Case {
    std::string name;
    size_t bodyBytes;
    std::vector<size_t> sizes;
    size_t uploadMin;
    std::vector<std::string> vias;
  };
  const Case cases[] = {
      // 3,400,000 bytes of body leave 90,000: one 60,000-byte file (80,000 in
      // base64) fits, the next one no longer.
      {"Budget", 3400000, {60000, 60000}, 3000000, {"f0:draft", "f1:post"}},
      {"Grenze", 10, {kRawLimit - 1, kRawLimit}, 1000000, {"f0:post", "f1:upload"}},
      {"Mindestgröße", 10, {kRawLimit}, 3000000, {"f0:post"}},
  };
  for (const auto& c : cases) {
    fakes::FakeGraphOptions o;
    o.uploadMinSize = c.uploadMin;
    // Each case restarts the fake with its own options, so OnlyDelivery sees just this case.
    Start(o);
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      files.emplace_back("f" + std::to_string(i), Bytes(c.sizes[i], static_cast<unsigned>(i + 1)));
    std::string raw =
        WithAttachments({"From: geraet@firma.de", "To: chef@firma.de"}, std::string(c.bodyBytes, 'b'), files);
    auto r = Send("geraet@firma.de", {"chef@firma.de"}, raw);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    json d = OnlyDelivery();
    EXPECT_EQ(Vias(d), c.vias) << c.name;
    for (size_t i = 0; i < files.size() && i < d["attachments"].size(); ++i)
      EXPECT_EQ(d["attachments"][i]["sha256"], Sha256Hex(files[i].second)) << c.name;
    EXPECT_TRUE(fake_->openDrafts().empty());
  }
}

TEST_F(ClientTest, SevenMiBAttachmentInThreeChunks) {
  Start();
  // 7 << 20 = 7,340,032 bytes. With 3,145,728-byte (3 MiB) chunks this gives two full chunks and a
  // last one of 1,048,576 bytes, matching the three Content-Range values below.
  const std::string data = Bytes(7 << 20);
  auto r = Send("geraet@firma.de", {"chef@firma.de"},
                WithAttachments({"From: geraet@firma.de", "To: chef@firma.de"}, "Anbei.", {{"gross.bin", data}}));
  ASSERT_TRUE(r) << r.error().Message();
  json d = OnlyDelivery();
  ASSERT_EQ(d["attachments"].size(), 1u);
  const json& a = d["attachments"][0];
  EXPECT_EQ(a["via"], "upload");
  EXPECT_EQ(a["chunks"],
            json::array({"bytes 0-3145727/7340032", "bytes 3145728-6291455/7340032", "bytes 6291456-7340031/7340032"}));
  EXPECT_EQ(a["sha256"], Sha256Hex(data));
  // Chunk PUTs must go without an Authorization header. The fake records whether each request
  // carried one.
  for (const auto& req : fake_->requests())
    if (req["op"] == "chunk") {
      EXPECT_EQ(req["authorization"], false);
    }
  // No chunk failed, so no backoff wait may have been recorded.
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(ClientTest, ChunkAttemptsAndWaits) {
  const std::string data = Bytes(3500000);
  const std::string raw =
      WithAttachments({"From: geraet@firma.de", "To: chef@firma.de"}, "Anbei.", {{"scan.pdf", data}});
  auto chunkFault = [](std::string action, int status, std::string retryAfter, int times) {
    fakes::GraphFault f;
    f.op = "chunk";
    f.action = std::move(action);
    f.status = status;
    f.retryAfter = std::move(retryAfter);
    f.times = times;
    return f;
  };
  struct Case {
    std::string name;
    fakes::GraphFault fault;
    bool ok;
    std::vector<Duration> waits;
    std::string message;  // start of the error text
  };
  // Two 503s wait 2 s and 4 s. A Retry-After of 7 replaces the backoff for both waits. A 403 is
  // not retried. Constant dropping waits 2, 4, 6 and 8 s, which is five attempts, then fails as
  // temporary.
  const Case cases[] = {
      {"503 zweimal", chunkFault("status", 503, "", 2), true, {2s, 4s}, ""},
      {"Retry-After", chunkFault("status", 503, "7", 2), true, {7s, 7s}, ""},
      {"403", chunkFault("status", 403, "", 1), false, {}, "Die App darf nicht als geraet@firma.de senden"},
      {"Abbruch",
       chunkFault("drop", 200, "", 0),
       false,
       {2s, 4s, 6s, 8s},
       "Verbindung beim Hochladen eines Anhangs unterbrochen: PUT https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Start();
    fake_->AddFault(c.fault);
    auto r = Send("geraet@firma.de", {"chef@firma.de"}, raw);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    EXPECT_EQ(sleeps(), c.waits) << c.name;
    if (!c.ok) {
      auto e = upstream::Classify(r.error());
      EXPECT_EQ(e.Temporary, c.name == "Abbruch") << c.name;
      // The error must start with the expected text; it contains the PUT URL, but not the part
      // containing "authtoken".
      EXPECT_EQ(e.Message.rfind(c.message, 0), 0u) << c.name << ": " << e.Message;
      EXPECT_EQ(e.Message.find("authtoken"), std::string::npos);
      // Even when an upload fails, the draft it belonged to must have been deleted.
      EXPECT_TRUE(fake_->openDrafts().empty()) << c.name;
    } else {
      EXPECT_EQ(OnlyDelivery()["attachments"][0]["sha256"], Sha256Hex(data));
    }
    // sleeps_ is shared with the fixture's recording of waits, so it is cleared under mu_ before
    // the next case.
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }
}

TEST_F(ClientTest, FailedAttachmentDeletesTheDraftEvenWhenStopping) {
  // Two 1.5 MB files: the first rides in the draft, the second is added.
  const std::string raw = WithAttachments({"From: geraet@firma.de", "To: chef@firma.de"}, "x",
                                          {{"a.bin", Bytes(1500000, 1)}, {"b.bin", Bytes(1500000, 2)}});
  Start();
  fakes::GraphFault f;
  f.op = "attachment";
  f.status = 500;
  fake_->AddFault(f);
  auto r = Send("geraet@firma.de", {"chef@firma.de"}, raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(upstream::Classify(r.error()).Message, "Microsoft 365 ist vorübergehend gestört (HTTP 500)");
  EXPECT_TRUE(fake_->openDrafts().empty());
  // The failed attachment request leads to a DELETE of the draft as the last request.
  EXPECT_EQ(fake_->requests().back()["op"], "delete");

  fake_->ClearFaults();
  // A stalled attachment request holds the send after the draft exists. The stopper polls up to
  // 400 × 50 ms = 20 s for it, then cancels in any case.
  f.action = "stall";
  fake_->AddFault(f);
  // Stopped while the attachment request hangs, i.e. after the draft exists.
  CancelSource stop;
  std::jthread stopper([&] {
    for (int i = 0; i < 400 && fake_->stalled() == 0; ++i) std::this_thread::sleep_for(50ms);
    stop.Cancel();
  });
  // Cancelling must surface ErrCanceled, yet the draft must still be deleted and nothing
  // delivered.
  auto cancelled = Send("geraet@firma.de", {"chef@firma.de"}, raw, stop.ctx());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();
  EXPECT_TRUE(fake_->openDrafts().empty()) << "the draft is deleted with a context of its own";
  EXPECT_TRUE(fake_->deliveries().empty());
}

TEST_F(ClientTest, GraphAndTransportFailures) {
  Start();
  // Replaces all faults with f, sends SmallMail and returns the classified error, or an empty
  // Error if the send succeeded.
  auto one = [&](fakes::GraphFault f) {
    fake_->ClearFaults();
    fake_->AddFault(f);
    auto r = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail());
    EXPECT_FALSE(r);
    return r ? upstream::Error{} : upstream::Classify(r.error());
  };
  fakes::GraphFault throttle;
  throttle.op = "sendMail";
  throttle.status = 429;
  throttle.retryAfter = "120";
  auto e = one(throttle);
  EXPECT_TRUE(e.Temporary);
  EXPECT_EQ(e.Message, "Microsoft Graph drosselt die Anfragen (HTTP 429), nächster Versuch frühestens in 2m0s");
  EXPECT_EQ(e.RetryAfter, 120s);
  EXPECT_FALSE(e.RequestID.empty());

  fakes::GraphFault noID;
  noID.op = "createDraft";
  noID.action = "body";
  noID.status = 201;
  noID.body = "{}";
  fake_->ClearFaults();
  fake_->AddFault(noID);
  auto draft = Send("geraet@firma.de", {"x@firma.de"}, SmallMail());
  ASSERT_FALSE(draft);
  auto de = upstream::Classify(draft.error());
  EXPECT_TRUE(de.Temporary);
  EXPECT_EQ(de.Message, "Antwort von Microsoft Graph unverständlich (Entwurf ohne ID)");
  EXPECT_FALSE(de.RequestID.empty());

  fakes::GraphFault stall;
  stall.op = "sendMail";
  stall.action = "stall";
  fake_->ClearFaults();
  fake_->AddFault(stall);
  // The 500 ms deadline expires while the fake stalls sendMail, and the error must be
  // ErrDeadlineExceeded rather than a network error.
  auto late = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail(), Context().WithTimeout(500ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();
  fake_->ClearFaults();

  // A token the service no longer accepts.
  fake_->RevokeTokens();
  auto revoked = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail());
  ASSERT_FALSE(revoked);
  auto re = upstream::Classify(revoked.error());
  EXPECT_FALSE(re.Temporary);
  EXPECT_EQ(re.Status, 401);

  // The sign-in refuses: the token failure's translation.
  fakes::GraphFault signIn;
  signIn.op = "token";
  signIn.status = 401;
  signIn.code = "AADSTS7000215";
  fake_->AddFault(signIn);
  // A new client fetches a new token, so the token fault applies. Its error code is translated
  // into a sign-in message instead of the Graph 401 text.
  MakeClient({kSecret, "", "", ""}, "secret");
  auto refused = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail());
  ASSERT_FALSE(refused);
  EXPECT_EQ(upstream::Classify(refused.error()).Message,
            "Anmeldung bei Microsoft 365 fehlgeschlagen: Das Client Secret ist ungültig. Bitte das Secret in "
            "Postwerft neu eintragen.");
  fake_->ClearFaults();

  // Graph gone after the token was fetched.
  MakeClient({kSecret, "", "", ""}, "secret");
  // The token is fetched before the fake stops, so the failure comes from reaching Graph, not from
  // sign-in; the 20 s timeout bounds the connection attempts.
  ASSERT_TRUE(tokens_->Token(Context()));
  fake_->Stop();
  auto gone = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail(), Context().WithTimeout(20s));
  ASSERT_FALSE(gone);
  auto ge = upstream::Classify(gone.error());
  EXPECT_TRUE(ge.Temporary);
  EXPECT_EQ(ge.Message.rfind("Keine Verbindung zu Microsoft Graph: Verbindung nicht möglich", 0), 0u) << ge.Message;
}

TEST_F(ClientTest, UnknownMailboxIsPermanent) {
  fakes::FakeGraphOptions o;
  o.mailboxes = {"scanner@firma.de"};
  Start(o);
  ASSERT_TRUE(Send("Scanner@Firma.de", {"chef@firma.de"}, SmallMail()));
  auto r = Send("fremd@firma.de", {"chef@firma.de"}, SmallMail());
  ASSERT_FALSE(r);
  auto e = upstream::Classify(r.error());
  EXPECT_FALSE(e.Temporary);
  EXPECT_EQ(e.Message, "Das Postfach fremd@firma.de wurde nicht gefunden oder hat keine Exchange-Online-Lizenz.");
  EXPECT_EQ(e.Code, "ErrorInvalidUser");
}

TEST_F(ClientTest, UnreadableSpoolFile) {
  Start();
  upstream::Message m = pw::testing::MemoryMessage(1, "geraet@firma.de", {"chef@firma.de"}, "");
  // Failing to open the spool file is permanent and gets a prefix. A read error in the middle of
  // the message is temporary and passed through unchanged. Neither one reaches the fake service.
  m.Open = [] { return pw::Result<std::unique_ptr<Reader>>(Fail("open /spool/1.eml: no such file or directory")); };
  auto r = client_->Send(Context(), m);
  ASSERT_FALSE(r);
  auto e = upstream::Classify(r.error());
  EXPECT_FALSE(e.Temporary);
  EXPECT_EQ(e.Message, "Nachricht in der Warteschlange nicht lesbar: open /spool/1.eml: no such file or directory");

  m.Open = [] { return pw::testing::FailingReader("From: a@x.de\r\n", "read /spool/1.eml: input/output error"); };
  r = client_->Send(Context(), m);
  ASSERT_FALSE(r);
  e = upstream::Classify(r.error());
  EXPECT_TRUE(e.Temporary);
  EXPECT_EQ(e.Message, "read /spool/1.eml: input/output error");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ClientTest, PlainHTTPToLoopback) {
  fakes::FakeGraphOptions o;
  o.plainHTTP = true;
  Start(o);
  // CheckEndpoint must accept plain http when the base URL is on loopback.
  ASSERT_TRUE(CheckEndpoint(fake_->baseURL()));
  auto r = Send("geraet@firma.de", {"chef@firma.de"}, SmallMail());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(OnlyDelivery()["kind"], "mime");
}

// Every text a run produces — log lines at debug level and error texts with
// their causes — is searched for the secrets it used.
TEST_F(ClientTest, SecretsNeverReachLogsOrErrors) {
  // The leaf is a self-signed RSA 2048 certificate. Registering its PEM with the fake lets
  // certificate sign-in succeed.
  auto leaf = fakes::MakeCert("postwerft-app", true, 2048);
  const std::string pfxPassword = "PfX-Pa55wort!";
  fakes::FakeGraphOptions o;
  o.certPEM = tlsutil::CertificatePEM(leaf.chain[0].get());
  o.clientSecret = kSecret;
  Start(o);

  std::vector<std::string> texts;
  // Success adds nothing. For a failure, the message of each error in its cause chain is
  // collected.
  auto note = [&](const pw::Result<upstream::Result>& r) {
    if (r) return;
    for (const Error* e = &r.error(); e != nullptr; e = e->Cause()) texts.push_back(e->Message());
  };
  const std::string big =
      WithAttachments({"From: geraet@firma.de", "To: chef@firma.de"}, "x", {{"gross.bin", Bytes(3200000)}});
  // Each sign-in mode runs four sends: small raw, big with a Bcc (draft and upload), big with a
  // 401 on a chunk, and small after tokens are revoked.
  for (const std::string auth : {"secret", "certificate"}) {
    model::TenantSecrets secrets;
    secrets.ClientSecret = kSecret;
    secrets.CertificatePFX = fakes::MakePFX(leaf, {}, pfxPassword, fakes::PFXCipher::Legacy);
    secrets.CertificatePassword = pfxPassword;
    MakeClient(secrets, auth);
    note(Send("geraet@firma.de", {"chef@firma.de"}, SmallMail()));
    note(Send("geraet@firma.de", {"chef@firma.de", "bcc@firma.de"}, big));
    fakes::GraphFault f;
    f.op = "chunk";
    f.status = 401;
    fake_->AddFault(f);
    note(Send("geraet@firma.de", {"chef@firma.de"}, big));
    fake_->ClearFaults();
    fake_->RevokeTokens();
    note(Send("geraet@firma.de", {"chef@firma.de"}, SmallMail()));
  }
  model::TenantSecrets wrong;
  wrong.ClientSecret = kSecret + std::string("-alt");
  MakeClient(wrong, "secret");
  note(Send("geraet@firma.de", {"chef@firma.de"}, SmallMail()));
  // A PFX that cannot be parsed must fail without putting the password into its error text.
  auto badPFX = NewTokenSource(GraphTenant(options_, "certificate"), {"", "kaputt", pfxPassword, ""});
  ASSERT_FALSE(badPFX);
  texts.push_back(badPFX.error().Message());

  ASSERT_GE(fake_->deliveries().size(), 4u);
  for (const auto& l : sink_->lines()) texts.push_back(l);
  // These minimum counts make sure the search below covered enough texts and secrets to mean
  // something.
  ASSERT_GT(texts.size(), 10u);

  auto keyDER = tlsutil::PrivateKeyDER(leaf.key.get());
  ASSERT_TRUE(keyDER);
  // The secrets searched for are the client secret, the PFX password, 40 characters from the
  // middle of the base64 private key, and every token the fake issued.
  std::vector<std::string> secrets = {kSecret, pfxPassword, smtp::Base64Encode(*keyDER).substr(100, 40)};
  for (const auto& s : fake_->issuedSecrets()) secrets.push_back(s);
  ASSERT_GT(secrets.size(), 5u);
  for (const auto& text : texts)
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "secret in: " << text;
}

}  // namespace
}  // namespace pw::graph
