/*
 * Tests sign-in. TranslateTokenError turns sign-in errors into a temporary failure with a code, a
 * user message and a retry delay. ParsePFX reads PKCS #12 files, and NewTokenSource checks the
 * tenant settings and secrets. A TokenSource fetches, caches, renews and shares tokens against the
 * fake sign-in service. Refusal builds an error carrying a SignInFailure detail, whose Refused
 * flag separates a refusal from no answer at all. PFXTest makes its three key pairs once per
 * suite, while TokenTest goes through GraphTest's Start and MakeClient and reads the fake's log of
 * token requests.
 */
#include "graph/token.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "graph_fixture.h"
#include "testcert.h"

namespace pw::graph {
namespace {

using fakes::MakeCert;
using fakes::MakePFX;
using fakes::PFXCipher;

// A refusal carries status 401. With refused false the status is 0, as for a request that got no
// answer, and the message still includes body, which RefusalAndNoAnswer passes empty.
Error Refusal(const std::string& body, bool refused = true) {
  auto d = std::make_shared<SignInFailure>();
  d->Host = "login.example";
  d->Refused = refused;
  d->Status = refused ? 401 : 0;
  return Error("Microsoft-Anmeldung (login.example) antwortet mit HTTP 401: " + body).WithDetail(d);
}

// Each table code found inside an error_description gives a temporary error with that code, the
// table text after a fixed prefix, a five-minute retry delay and the original error kept in Err.
// The size check pins the table at seven entries, so this test must change when an entry is added.
TEST(TranslateTokenError, KnownCodesGiveTheirExplanation) {
  for (const auto& m : aadstsMessages()) {
    auto e = TranslateTokenError(
        Refusal("{\"error\":\"invalid_client\",\"error_description\":\"" + std::string(m.Code) + ": irgendwas\"}"));
    EXPECT_TRUE(e.Temporary);
    EXPECT_EQ(e.Code, m.Code);
    EXPECT_EQ(e.Message, "Anmeldung bei Microsoft 365 fehlgeschlagen: " + std::string(m.Text));
    EXPECT_EQ(e.RetryAfter, 5min);
    ASSERT_TRUE(e.Err);
  }
  EXPECT_EQ(aadstsMessages().size(), 7u);
  // A code is also found in a plain error message that has no SignInFailure detail.
  auto expired = TranslateTokenError(Error("AADSTS7000222: The provided client secret keys are expired."));
  EXPECT_EQ(expired.Message,
            "Anmeldung bei Microsoft 365 fehlgeschlagen: Das Client Secret ist abgelaufen. Bitte in Microsoft Entra "
            "ein neues Secret erstellen und in Postwerft eintragen.");
  // A longer code that starts with a table code is matched by it.
  EXPECT_EQ(TranslateTokenError(Error("AADSTS900023: Specified tenant identifier is neither a valid DNS name")).Code,
            "AADSTS90002");
}

// A refusal whose body has no known code gets no code and no retry delay but is still temporary.
// An error without an answer names the host taken from the detail.
TEST(TranslateTokenError, RefusalAndNoAnswer) {
  auto refused = TranslateTokenError(Refusal("{\"error\":\"unauthorized_client\"}"));
  EXPECT_TRUE(refused.Temporary);
  EXPECT_EQ(refused.Code, "");
  EXPECT_EQ(refused.RetryAfter, Duration::zero());
  EXPECT_EQ(refused.Message,
            "Anmeldung bei Microsoft 365 fehlgeschlagen. Tenant, Anwendungs-ID und Zertifikat/Secret prüfen.");

  auto unreachable = TranslateTokenError(Refusal("", false));
  EXPECT_TRUE(unreachable.Temporary);
  EXPECT_EQ(unreachable.Message,
            "Keine Verbindung zur Microsoft-Anmeldung (login.example). Internetverbindung/Proxy prüfen.");

  // Without a detail, the host comes from the sign-in authority, here the default one because the
  // variable is empty.
  ScopedEnv login("POSTWERFT_LOGIN_URL", "");
  EXPECT_EQ(TranslateTokenError(Error("irgendein Fehler")).Message,
            "Keine Verbindung zur Microsoft-Anmeldung (login.microsoftonline.com). Internetverbindung/Proxy prüfen.");
}

// --- PKCS #12 ---------------------------------------------------------------------------

class PFXTest : public ::testing::Test {
 protected:
  // Creates the leaf and two CA key pairs once for the whole suite and frees them in
  // TearDownTestSuite. They are static pointers so that every test in the suite shares them.
  static void SetUpTestSuite() {
    leaf_ = new tlsutil::KeyPair(MakeCert("postwerft-app", true, 2048));
    ca1_ = new tlsutil::KeyPair(MakeCert("Zwischen-CA 1", false, 0, nullptr, true));
    ca2_ = new tlsutil::KeyPair(MakeCert("Zwischen-CA 2", false, 0, nullptr, true));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca1_;
    delete ca2_;
  }
  // Extra certificates in the order the parsed chain must list them after the leaf.
  static std::vector<X509*> Extra() { return {ca1_->chain[0].get(), ca2_->chain[0].get()}; }

  static tlsutil::KeyPair* leaf_;
  static tlsutil::KeyPair* ca1_;
  static tlsutil::KeyPair* ca2_;
};
tlsutil::KeyPair* PFXTest::leaf_ = nullptr;
tlsutil::KeyPair* PFXTest::ca1_ = nullptr;
tlsutil::KeyPair* PFXTest::ca2_ = nullptr;

TEST_F(PFXTest, ModernAndLegacyFilesOpenWithTheKeysCertificateFirst) {
  for (auto cipher : {PFXCipher::Modern, PFXCipher::Legacy}) {
    // The key's certificate is written last; the chain still starts with it.
    std::string pfx = MakePFX(*leaf_, Extra(), "Geheim!123", cipher, /*leafFirst=*/false);
    auto pair = ParsePFX(pfx, "Geheim!123");
    ASSERT_TRUE(pair) << pair.error().Message();
    // For both ciphers the chain has three entries: the leaf first, then the extras in the order
    // they were written.
    ASSERT_EQ(pair->chain.size(), 3u);
    EXPECT_EQ(tlsutil::Thumbprint(pair->chain[0].get()), tlsutil::Thumbprint(leaf_->chain[0].get()));
    EXPECT_EQ(tlsutil::Thumbprint(pair->chain[1].get()), tlsutil::Thumbprint(ca1_->chain[0].get()));
    EXPECT_EQ(tlsutil::Thumbprint(pair->chain[2].get()), tlsutil::Thumbprint(ca2_->chain[0].get()));
    // KeyMatches shows that chain[0] belongs to the parsed private key, beyond matching its
    // thumbprint.
    EXPECT_TRUE(tlsutil::KeyMatches(pair->chain[0].get(), pair->key.get()));
  }
  // A file made with an empty password opens with an empty password, and with no extras the chain
  // holds only the leaf.
  auto noPassword = ParsePFX(MakePFX(*leaf_, {}, ""), "");
  ASSERT_TRUE(noPassword) << noPassword.error().Message();
  EXPECT_EQ(noPassword->chain.size(), 1u);
}

// A wrong password gives ErrPFXPassword with a fixed message for both ciphers. Plain text, a file
// cut in half and empty input give a different error whose message starts with the unreadable-file
// prefix.
TEST_F(PFXTest, WrongPasswordIsToldApartFromAnUnreadableFile) {
  for (auto cipher : {PFXCipher::Modern, PFXCipher::Legacy}) {
    auto r = ParsePFX(MakePFX(*leaf_, {}, "richtig", cipher), "falsch");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrPFXPassword));
    EXPECT_EQ(r.error().Message(), "Zertifikat-Passwort ist falsch");
  }
  std::string pfx = MakePFX(*leaf_, {}, "pw");
  for (const std::string& junk : {std::string("keine PFX-Datei"), pfx.substr(0, pfx.size() / 2), std::string()}) {
    auto r = ParsePFX(junk, "pw");
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrPFXPassword));
    EXPECT_EQ(r.error().Message().rfind("Zertifikatsdatei (PFX) nicht lesbar: ", 0), 0u) << r.error().Message();
  }
}

// Secrets are listed in the order client secret, PFX, password, plus a fourth field. A blank
// client ID counts as missing. With auth "secret", a PFX alone is refused, while with auth
// "certificate" a client secret alone is accepted. A certificate with an EC key is refused with
// its own message.
TEST_F(PFXTest, NewTokenSourceChecksTheTenant) {
  fakes::FakeGraphOptions o;
  std::string pfx = MakePFX(*leaf_, {}, "pw");
  std::string ecPFX = MakePFX(MakeCert("ec", false), {}, "pw");
  struct Case {
    std::string tenantID, clientID, auth;
    model::TenantSecrets secrets;
    std::string error;  // empty: ok
  };
  const Case cases[] = {
      {"", "app", "secret", {"s", "", "", ""}, "Tenant-ID oder Anwendungs-ID fehlt"},
      {"t", " ", "certificate", {"s", pfx, "pw", ""}, "Tenant-ID oder Anwendungs-ID fehlt"},
      {"t", "app", "secret", {"", pfx, "pw", ""}, "weder Zertifikat noch Client Secret hinterlegt"},
      {"t", "app", "certificate", {}, "weder Zertifikat noch Client Secret hinterlegt"},
      {"t", "app", "certificate", {"", pfx, "falsch", ""}, "Zertifikat-Passwort ist falsch"},
      {"t",
       "app",
       "certificate",
       {"", ecPFX, "pw", ""},
       "Das Zertifikat hat keinen RSA-Schlüssel; Microsoft Entra verlangt RSA"},
      {"t", "app", "certificate", {"s", "", "", ""}, ""},
      {"t", "app", "certificate", {"", pfx, "pw", ""}, ""},
  };
  for (const auto& c : cases) {
    model::Tenant t;
    t.TenantID = c.tenantID;
    t.ClientID = c.clientID;
    t.AuthType = c.auth;
    TokenOptions to;
    to.Authority = "https://login.example";
    auto r = NewTokenSource(t, c.secrets, to);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // The authority is checked too: plain HTTP to a host that is not loopback makes NewTokenSource
  // fail.
  model::Tenant t;
  t.TenantID = "t";
  t.ClientID = "app";
  TokenOptions plain;
  plain.Authority = "http://login.example";
  EXPECT_FALSE(NewTokenSource(t, {"s", "", "", ""}, plain));
}

// --- against the fake sign-in service ----------------------------------------------------

class TokenTest : public GraphTest {};

// Both calls return the same token and the fake logs a single request, so the second call was
// served from the cache.
TEST_F(TokenTest, ClientSecretTokenIsCached) {
  Start();
  auto a = tokens_->Token(Context());
  ASSERT_TRUE(a) << a.error().Message();
  auto b = tokens_->Token(Context());
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  auto log = fake_->tokens();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["auth"], "secret");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(fake_->violations(), nlohmann::ordered_json::array());
}

// The options carry a certificate and no secret, so Start makes no client and MakeClient builds a
// new one for each cipher. Each of the two clients signs in once with a signed assertion.
TEST_F(TokenTest, SignedAssertionWithCertificate) {
  auto leaf = MakeCert("postwerft-app", true, 2048);
  fakes::FakeGraphOptions o;
  o.certPEM = tlsutil::CertificatePEM(leaf.chain[0].get());
  Start(o);
  for (auto cipher : {PFXCipher::Legacy, PFXCipher::Modern}) {
    model::TenantSecrets secrets;
    secrets.CertificatePFX = MakePFX(leaf, {}, "pfx-pass", cipher);
    secrets.CertificatePassword = "pfx-pass";
    MakeClient(secrets, "certificate");
    auto tok = tokens_->Token(Context());
    ASSERT_TRUE(tok) << tok.error().Message();
  }
  EXPECT_EQ(fake_->violations(), nlohmann::ordered_json::array()) << fake_->violations().dump();
  auto log = fake_->tokens();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    EXPECT_EQ(e["auth"], "assertion");
    EXPECT_EQ(e["status"], 200);
    // The audience is the tenant's token endpoint under the authority, issuer and subject are the
    // client ID, and the header algorithm is PS256.
    EXPECT_EQ(e["claims"]["aud"], fake_->authority() + "/contoso.example/oauth2/v2.0/token");
    EXPECT_EQ(e["claims"]["iss"], o.clientID);
    EXPECT_EQ(e["claims"]["sub"], o.clientID);
    EXPECT_EQ(e["jwtHeader"]["alg"], "PS256");
    // A random (version 4) UUID.
    EXPECT_TRUE(std::regex_match(e["claims"]["jti"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << e["claims"]["jti"];
  }
  // The two sign-ins used different jti values.
  EXPECT_NE(log[0]["claims"]["jti"], log[1]["claims"]["jti"]);

  // A certificate the app registration does not know.
  model::TenantSecrets other;
  other.CertificatePFX = MakePFX(MakeCert("fremd", true, 2048), {}, "x");
  other.CertificatePassword = "x";
  MakeClient(other, "certificate");
  // The fake refuses the unknown certificate, and the translated message is the one for a
  // certificate that is not registered or has expired.
  auto refused = tokens_->Token(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(TranslateTokenError(refused.error()).Message,
            "Anmeldung bei Microsoft 365 fehlgeschlagen: Das Zertifikat ist in der App-Registrierung nicht (mehr) "
            "hinterlegt oder abgelaufen.");
}

// Each case installs one fault on the token request and builds a new client, so no cached token
// hides the fault, and every resulting failure is temporary. Known codes keep their code and an
// unknown code gives none. A 503, a non-JSON page and a dropped connection all read as no
// connection to the fake's host, 127.0.0.1.
TEST_F(TokenTest, FailuresAreClassified) {
  Start();
  struct Case {
    std::string name;
    fakes::GraphFault fault;
    std::string code;     // expected Code
    std::string message;  // expected start of the message
  };
  auto fault = [](int status, std::string code, std::string action = "status", std::string body = "") {
    fakes::GraphFault f;
    f.op = "token";
    f.status = status;
    f.code = std::move(code);
    f.action = std::move(action);
    f.body = std::move(body);
    return f;
  };
  const Case cases[] = {
      {"abgelaufen", fault(401, "AADSTS7000222"), "AADSTS7000222",
       "Anmeldung bei Microsoft 365 fehlgeschlagen: Das Client Secret ist abgelaufen."},
      {"deaktiviert", fault(400, "AADSTS7000112"), "AADSTS7000112",
       "Anmeldung bei Microsoft 365 fehlgeschlagen: Die Anwendung ist im Tenant deaktiviert."},
      {"unbekannt", fault(400, "AADSTS50126"), "",
       "Anmeldung bei Microsoft 365 fehlgeschlagen. Tenant, Anwendungs-ID und Zertifikat/Secret prüfen."},
      {"Serverfehler", fault(503, ""), "", "Keine Verbindung zur Microsoft-Anmeldung (127.0.0.1)."},
      {"Proxy-Seite", fault(403, "", "body", "<html>Proxy sagt nein</html>"), "",
       "Keine Verbindung zur Microsoft-Anmeldung (127.0.0.1)."},
      {"Verbindung weg", fault(200, "", "drop"), "", "Keine Verbindung zur Microsoft-Anmeldung (127.0.0.1)."},
  };
  for (const auto& c : cases) {
    // Faults are cleared first so each case sees only its own fault.
    fake_->ClearFaults();
    fake_->AddFault(c.fault);
    MakeClient({kSecret, "", "", ""}, "secret");
    auto r = tokens_->Token(Context());
    ASSERT_FALSE(r) << c.name;
    auto e = TranslateTokenError(r.error());
    EXPECT_TRUE(e.Temporary) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message.rfind(c.message, 0), 0u) << c.name << ": " << e.Message;
    // When a code is recognised, the raw error still holds the service's JSON including
    // error_description.
    if (!c.code.empty()) {
      EXPECT_NE(r.error().Message().find("\"error_description\""), std::string::npos);
    }
  }
  fake_->ClearFaults();

  // The service's own refusal of a wrong secret and an unknown tenant.
  MakeClient({"falsches-secret", "", "", ""}, "secret");
  auto wrong = tokens_->Token(Context());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(TranslateTokenError(wrong.error()).Code, "AADSTS7000215");
  // Only the client's tenant changes; the fake keeps the one it was started with, so it answers
  // with the unknown-tenant code.
  options_.tenant = "fabrikam.example";
  MakeClient({kSecret, "", "", ""}, "secret");
  auto tenant = tokens_->Token(Context());
  ASSERT_FALSE(tenant);
  EXPECT_EQ(TranslateTokenError(tenant.error()).Code, "AADSTS90002");
  EXPECT_EQ(fake_->violations(), nlohmann::ordered_json::array()) << fake_->violations().dump();
}

// A ManualClock drives expiry, and the Advance comments count from a 60-minute token. With 6
// minutes left the cached token is still returned and the fake sees no new request. With 4 minutes
// left a new token is fetched.
TEST_F(TokenTest, RenewsWhenLessThanFiveMinutesRemain) {
  Start();
  ManualClock clock(SystemClock::Instance().Now());
  TokenOptions to;
  to.Authority = fake_->authority();
  to.clock = &clock;
  auto src = NewTokenSource(GraphTenant(options_), {kSecret, "", "", ""}, to);
  ASSERT_TRUE(src);
  auto first = (*src)->Token(Context());
  ASSERT_TRUE(first);
  clock.Advance(54min);  // 6 minutes left
  EXPECT_EQ(*(*src)->Token(Context()), *first);
  EXPECT_EQ(fake_->tokens().size(), 1u);
  clock.Advance(2min);  // 4 minutes left
  auto second = (*src)->Token(Context());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(fake_->tokens().size(), 2u);
}

// The fake delays its token answer by 400 ms, so all eight threads ask while the first request is
// still open. The block's end joins the threads before the results are read. Every thread must get
// the same token, "Fehler" marks a failed call, and the fake must log exactly one request.
TEST_F(TokenTest, ConcurrentCallersShareOneRenewal) {
  Start();
  fakes::GraphFault slow;
  slow.op = "token";
  slow.action = "delay";
  slow.delayMs = 400;
  fake_->AddFault(slow);
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i)
      callers.emplace_back([&, i] { got[i] = tokens_->Token(Context()).value_or("Fehler"); });
  }
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_NE(got[0], "Fehler");
  EXPECT_EQ(fake_->tokens().size(), 1u);
}

// With the fake stopped, nothing answers at the authority, and the 20 s timeout bounds the wait.
// The error must carry a SignInFailure with Refused false, which translates to the no-connection
// message naming 127.0.0.1.
TEST_F(TokenTest, NoServiceIsAConnectionFailure) {
  Start();
  std::string authority = fake_->authority();
  fake_->Stop();
  auto r = tokens_->Token(Context().WithTimeout(20s));
  ASSERT_FALSE(r);
  const auto* d = r.error().As<SignInFailure>();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Refused);
  EXPECT_EQ(TranslateTokenError(r.error()).Message,
            "Keine Verbindung zur Microsoft-Anmeldung (127.0.0.1). Internetverbindung/Proxy prüfen.");
}

}  // namespace
}  // namespace pw::graph
