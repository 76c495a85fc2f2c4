/*
 * Obtains OAuth 2.0 client-credentials access tokens for Microsoft Graph and turns sign-in
 * failures into upstream errors. NewTokenSource checks the tenant data, then either loads a
 * certificate through ParsePFX, which walks the PKCS #12 safe bags with OpenSSL, or takes the
 * client secret; it then resolves the authority and the HTTP client and wraps a credential in a
 * credAdapter. The credential keeps a token cache per scope under a mutex: one caller renews at a
 * time, while the others wait on a condition variable and share the outcome. Each renewal posts a
 * form carrying either a PS256-signed JWT assertion or the secret; a failure carries a
 * SignInFailure detail, which TranslateTokenError reads along with the AADSTS code table.
 */
#include "graph/token.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "smtp/base64.h"

namespace pw::graph {

namespace {

// A cached token is renewed once less than five minutes of its lifetime remain.
constexpr Duration kRenewBefore = 5min;
constexpr Duration kAssertionLifetime = 10min;
constexpr size_t kMaxErrorBody = 2000;
// A token response is read up to 1 MiB.
constexpr size_t kTokenResponseLimit = 1 << 20;

// --- sign-in error table --------------------------------------------------------------

const std::vector<AADSTSMessage> kAADSTS = {
    {"AADSTS7000215", "Das Client Secret ist ungültig. Bitte das Secret in Postwerft neu eintragen."},
    {"AADSTS7000222",
     "Das Client Secret ist abgelaufen. Bitte in Microsoft Entra ein neues Secret erstellen und in Postwerft "
     "eintragen."},
    {"AADSTS700016", "Die Anwendungs-ID wurde im Tenant nicht gefunden. Anwendungs-ID und Tenant prüfen."},
    {"AADSTS90002", "Der Tenant wurde nicht gefunden. Tenant-ID bzw. Domain prüfen."},
    {"AADSTS700027", "Das Zertifikat ist in der App-Registrierung nicht (mehr) hinterlegt oder abgelaufen."},
    {"AADSTS7000112", "Die Anwendung ist im Tenant deaktiviert."},
    {"AADSTS50049", "Unbekannte oder ungültige Tenant-Angabe."},
};

// --- encodings -------------------------------------------------------------------------

std::string Base64URL(std::string_view data) {
  // Produces unpadded base64url: the bytes FB FF encode as "+/8=", which becomes "-_8".
  std::string s = smtp::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Never cuts inside a UTF-8 sequence. With "aäb" (61 C3 A4 62) and max 2, s[2] is a continuation
// byte, so n drops to 1 and the result is "a…". The ellipsis adds 3 bytes beyond max.
std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

// Reads the most recent queued OpenSSL error, then clears the whole queue so later checks start
// clean; an empty queue gives "unbekannter Fehler".
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unbekannter Fehler";
  if (code != 0) {
    if (const char* r = ERR_reason_error_string(code)) {
      text = r;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

// --- PKCS #12 --------------------------------------------------------------------------

// Windows exports PKCS #12 files with RC2 and 3DES bags, which OpenSSL 3
// keeps in its legacy provider. Loading it turns off the implicit default
// provider, so that one is loaded explicitly beside it.
void LoadProviders() {
  // Runs once per process; the error left by a missing legacy module is cleared with the rest.
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");  // missing module: such files stay unreadable, reported then
    OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
  });
}

struct PKCS12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Keeps the first private key it meets and every X.509 certificate, recursing into nested
// safe-contents bags; failure holds the reason for the first failure.
struct BagWalk {
  const char* pass;
  int passLen;
  std::vector<tlsutil::X509Ptr> certs;  // file order
  tlsutil::PKeyPtr key;
  std::string failure;

  bool Walk(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
          if (!key) {
            EVP_PKEY* k = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
            if (k == nullptr) return Failed("privater Schlüssel nicht lesbar: ");
            key.reset(k);
          }
          break;
        case NID_pkcs8ShroudedKeyBag:
          if (!key) {
            // The key is decrypted with the same password form that passed the MAC check.
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLen);
            EVP_PKEY* k = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
            // The PKCS #8 structure is freed whether or not the conversion to a key worked.
            PKCS8_PRIV_KEY_INFO_free(p8);
            if (k == nullptr) return Failed("privater Schlüssel nicht entschlüsselbar: ");
            key.reset(k);
          }
          break;
        case NID_certBag:
          // Certificate bags of other types are skipped.
          if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            X509* x = PKCS12_SAFEBAG_get1_cert(bag);
            if (x == nullptr) return Failed("Zertifikat nicht lesbar: ");
            certs.emplace_back(x);
          }
          break;
        case NID_safeContentsBag:
          // A failure in a nested bag stops the whole walk.
          if (!Walk(PKCS12_SAFEBAG_get0_safes(bag))) return false;
          break;
        default:
          break;  // CRLs, secrets: not needed
      }
    }
    return true;
  }
  bool Failed(std::string_view what) {
    failure = std::string(what) + OpenSSLReason();
    return false;
  }
};

// --- the token client ----------------------------------------------------------------------

struct CachedToken {
  std::string value;
  // An absolute time, computed from when the request was sent.
  TimePoint expires{};
};

// Our client-credentials client for one application in one tenant.
class credential {
 public:
  credential(std::string tenantID, std::string clientID, std::string authority, std::shared_ptr<HTTPClient> http,
             const Clock& clock, std::shared_ptr<const applog::Logger> log)
      : clientID_(std::move(clientID)),
        tokenURL_(authority + "/" + PathEscape(tenantID) + "/oauth2/v2.0/token"),
        host_(HostOf(authority)),
        http_(std::move(http)),
        clock_(clock),
        log_(std::move(log)) {}
  ~credential() {
    tlsutil::Wipe(secret_);
    for (auto& [scope, tok] : cache_) tlsutil::Wipe(tok.value);
  }
  credential(const credential&) = delete;
  credential& operator=(const credential&) = delete;

  void useSecret(std::string secret) { secret_ = std::move(secret); }
  // Requires a non-empty chain. ParsePFX puts the certificate that matches the key first, so x5t
  // names that certificate by its DER SHA-256 in base64url.
  void useCertificate(tlsutil::KeyPair pair) {
    std::string der = tlsutil::DER(pair.chain.front().get());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    x5t_ = Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    pair_ = std::move(pair);
  }

  // A token for the scope: the cached one while more than five minutes
  // remain, else a new one. Callers that arrive during a renewal wait for
  // it and share its outcome.
  Result<std::string> get(const Context& ctx, const std::string& scope) {
    std::unique_lock lock(mu_);
    for (;;) {
      // A token that expires in 60 minutes is served for 55 of them.
      if (auto it = cache_.find(scope); it != cache_.end() && clock_.Now() + kRenewBefore < it->second.expires)
        return it->second.value;
      // When no renewal is running, this caller becomes the renewer.
      if (!renewing_) break;
      // The round number taken here lets a waiter recognise that the renewal it waited for has
      // finished, whether it succeeded or failed.
      const uint64_t round = rounds_;
      while (rounds_ == round && !ctx.Done())
        WaitUntil(ctx, cv_, lock, Context::Clock::now() + 1s, [&] { return rounds_ != round; });
      if (auto r = ctx.Err(); !r) return Fail(r.error());
      if (!lastErr_) {
        // The renewal we waited for succeeded: its token serves us even
        // when the service grants less than the renewal margin.
        if (auto it = cache_.find(scope); it != cache_.end() && clock_.Now() < it->second.expires)
          return it->second.value;
      } else if (!lastErrWasCallers_) {
        // Waiters share the renewer's error instead of asking again themselves.
        return Fail(*lastErr_);
      }
      // The renewal failed for its own caller's context (that caller
      // stopped): try again ourselves.
    }
    // renewing_ is a single flag for all scopes, so callers for other scopes also wait. The lock
    // is released during the HTTP request so waiters can keep checking their contexts.
    renewing_ = true;
    lock.unlock();
    auto fetched = fetch(ctx, scope);
    lock.lock();
    renewing_ = false;
    // Finishing a round wakes every waiter, whether the renewal succeeded or failed.
    ++rounds_;
    cv_.notify_all();
    if (!fetched) {
      lastErr_ = fetched.error();
      // Records whether the renewer's own context ended, so waiters retry rather than inherit that
      // cancellation.
      lastErrWasCallers_ = ctx.Done();
      return Fail(fetched.error());
    }
    lastErr_.reset();
    // Copied before the token is moved into the cache.
    std::string value = fetched->value;
    if (log_)
      log_->Debug("Zugriffstoken für Microsoft Graph erneuert",
                  {{"host", host_}, {"gueltigBis", RFC3339Seconds(fetched->expires)}});
    auto& slot = cache_[scope];
    // The previous token is wiped before it is overwritten.
    tlsutil::Wipe(slot.value);
    slot = std::move(*fetched);
    return value;
  }

 private:
  Result<CachedToken> fetch(const Context& ctx, const std::string& scope) {
    std::string form =
        "grant_type=client_credentials&client_id=" + PercentEncode(clientID_) + "&scope=" + PercentEncode(scope);
    // A loaded key selects the certificate assertion; otherwise the client secret is sent.
    if (pair_.key) {
      auto jwt = assertion();
      if (!jwt) return Fail(jwt.error());
      form += "&client_assertion_type=" + PercentEncode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
              "&client_assertion=" + PercentEncode(*jwt);
    } else {
      form += "&client_secret=" + PercentEncode(secret_);
    }
    // Taken before sending, so an expires_in of 3600 counts from the request and the cached expiry
    // errs on the early side.
    const TimePoint asked = clock_.Now();
    HTTPRequest req{"POST",
                    tokenURL_,
                    {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                    std::string_view(form)};
    auto resp = http_->Do(ctx, req, kTokenResponseLimit);
    // The form holds the secret or the assertion, so it is wiped as soon as the request is done.
    tlsutil::Wipe(form);
    // A transport failure has no status: it is marked with status 0 and as not refused.
    if (!resp)
      return Fail(failure(
          Error("Microsoft-Anmeldung (" + host_ + ") nicht erreichbar: " + resp.error().Message(), resp.error()), false,
          0));

    auto doc = json::Parse(resp->Body);
    // Success requires a string access_token and a positive expires_in, given either as an integer
    // or as a numeric string such as "3599". A string such as "abc" parses to 0, so the answer is
    // reported as unintelligible.
    if (resp->Status >= 200 && resp->Status < 300) {
      if (doc && doc->is_object()) {
        const auto& j = *doc;
        std::string token =
            j.contains("access_token") && j["access_token"].is_string() ? j["access_token"].get<std::string>() : "";
        int64_t expiresIn = 0;
        if (j.contains("expires_in")) {
          if (j["expires_in"].is_number_integer()) expiresIn = j["expires_in"].get<int64_t>();
          if (j["expires_in"].is_string()) expiresIn = std::atoll(j["expires_in"].get<std::string>().c_str());
        }
        if (!token.empty() && expiresIn > 0)
          return CachedToken{std::move(token), asked + std::chrono::seconds(expiresIn)};
      }
      return Fail(failure(Error("Antwort der Microsoft-Anmeldung (" + host_ + ") unverständlich (HTTP " +
                                std::to_string(resp->Status) + ")"),
                          false, resp->Status));
    }
    // The service's own JSON text stays in the message: its
    // error_description carries the AADSTS code TranslateTokenError looks for.
    bool refused = resp->Status >= 400 && resp->Status < 500 && doc && doc->is_object() && doc->contains("error");
    std::string body = std::string(TrimSpace(resp->Body));
    std::string text = "Microsoft-Anmeldung (" + host_ + ") antwortet mit HTTP " + std::to_string(resp->Status);
    if (!body.empty()) text += ": " + CutUTF8(body, kMaxErrorBody);
    return Fail(failure(Error(text), refused, resp->Status));
  }

  // Attaches the host, the refusal flag and the status, which TranslateTokenError reads back
  // through As<SignInFailure>.
  Error failure(Error err, bool refused, int status) const {
    auto d = std::make_shared<SignInFailure>();
    d->Host = host_;
    d->Refused = refused;
    d->Status = status;
    return err.WithDetail(std::move(d));
  }

  // The client assertion: a JWT (RFC 7519) signed PS256 (RFC 7518 §3.5,
  // salt as long as the digest), naming the certificate by the base64url
  // SHA-256 of its DER form.
  Result<std::string> assertion() const {
    auto rnd = RandomBytes(16);
    if (!rnd) return Fail(Error::Wrap("Zufallszahlen nicht verfügbar", rnd.error()));
    std::string& b = *rnd;
    // Sets the version bits (4) and the variant bits (binary 10), making the 16 random bytes a
    // random UUID.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    // UUID form 8-4-4-4-12.
    std::string jti = Hex(b);
    // Inserting from the right keeps the earlier offsets valid: 32 hex digits become 8-4-4-4-12.
    for (size_t at : {20, 16, 12, 8}) jti.insert(at, 1, '-');
    // JWT times are whole seconds since the epoch; exp lies 600 seconds after nbf and iat.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    json::Json header = {{"alg", "PS256"}, {"typ", "JWT"}, {"x5t#S256", x5t_}};
    json::Json claims = {
        {"aud", tokenURL_}, {"exp", now + std::chrono::duration_cast<std::chrono::seconds>(kAssertionLifetime).count()},
        {"iss", clientID_}, {"jti", jti},
        {"nbf", now},       {"iat", now},
        {"sub", clientID_}};
    std::string input = Base64URL(json::Dump(header)) + "." + Base64URL(json::Dump(claims));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign call with no buffer only reports the maximum signature length. The
    // second call signs, and len then shrinks to the actual size.
    bool ok = md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, pair_.key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
      sig.resize(len);
    }
    if (!ok) return Fail("Anmeldenachweis nicht signierbar: " + OpenSSLReason());
    return input + "." + Base64URL(sig);
  }

  const std::string clientID_;
  const std::string tokenURL_;
  const std::string host_;
  const std::shared_ptr<HTTPClient> http_;
  const Clock& clock_;
  const std::shared_ptr<const applog::Logger> log_;
  std::string secret_;     // set once before use
  tlsutil::KeyPair pair_;  // set once before use
  std::string x5t_;        // set once before use

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, CachedToken> cache_;  // guarded by mu_
  bool renewing_ = false;                     // guarded by mu_
  uint64_t rounds_ = 0;                       // finished renewals; guarded by mu_
  std::optional<Error> lastErr_;              // guarded by mu_
  bool lastErrWasCallers_ = false;            // guarded by mu_
};

// Adapts the token client to TokenSource: every call asks for the Graph
// default scope.
class credAdapter final : public TokenSource {
 public:
  explicit credAdapter(std::function<Result<std::string>(const Context&, const std::string&)> get)
      : get_(std::move(get)) {}
  Result<std::string> Token(const Context& ctx) override { return get_(ctx, std::string(kGraphScope)); }

 private:
  std::function<Result<std::string>(const Context&, const std::string&)> get_;
};

}  // namespace

// Exposes the same table that TranslateTokenError matches against.
const std::vector<AADSTSMessage>& aadstsMessages() {
  return kAADSTS;
}

// Every result is marked temporary. An AADSTS code found in the text wins, with the first match in
// table order setting Code and a five-minute retry. Otherwise a refused sign-in gives the generic
// message. Anything else is treated as a connection failure, naming the host from the detail, else
// from LoginAuthority, else from the public authority.
upstream::Error TranslateTokenError(const Error& err) {
  upstream::Error e;
  e.Temporary = true;
  e.Err = err;
  const std::string& text = err.Message();
  for (const auto& m : kAADSTS) {
    if (text.find(m.Code) != std::string::npos) {
      e.Code = std::string(m.Code);
      e.Message = "Anmeldung bei Microsoft 365 fehlgeschlagen: " + std::string(m.Text);
      e.RetryAfter = 5min;
      return e;
    }
  }
  const auto* d = err.As<SignInFailure>();
  if (d != nullptr && d->Refused) {
    e.Message = "Anmeldung bei Microsoft 365 fehlgeschlagen. Tenant, Anwendungs-ID und Zertifikat/Secret prüfen.";
    return e;
  }
  std::string host = d != nullptr ? d->Host : "";
  if (host.empty()) {
    auto authority = LoginAuthority();
    host = HostOf(authority ? *authority : std::string(kPublicLoginURL));
  }
  e.Message = "Keine Verbindung zur Microsoft-Anmeldung (" + host + "). Internetverbindung/Proxy prüfen.";
  return e;
}

Result<tlsutil::KeyPair> ParsePFX(std::string_view pfx, std::string_view password) {
  // Loads the legacy provider before decoding so the RC2 and 3DES bags mentioned above can be
  // read.
  LoadProviders();
  ERR_clear_error();
  auto unreadable = [](std::string reason) {
    return Fail(Error::Wrap("Zertifikatsdatei (PFX) nicht lesbar", Error(std::move(reason))));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(pfx.data());
  std::unique_ptr<PKCS12, PKCS12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size())));
  if (!p12) return unreadable("keine PKCS#12-Datei (" + OpenSSLReason() + ")");

  // The MAC is checked first, so a wrong password is told apart from a
  // damaged file. An empty password may have been applied as "no
  // password" or as the empty text; both are tried.
  std::string pass(password);
  const char* passPtr = pass.c_str();
  int passLen = static_cast<int>(pass.size());
  if (PKCS12_mac_present(p12.get()) == 1) {
    // 1: the MAC matches; 0: it does not (the password is wrong); -1: it
    // cannot be computed (an algorithm this OpenSSL does not have). A
    // mismatch queues no error, a computation failure does.
    std::string reason;
    // Returns 1 when the MAC matches, 0 for a wrong password and -1 when the MAC cannot be
    // computed, keeping the OpenSSL reason in reason.
    auto verify = [&](const char* pw, int len) {
      ERR_clear_error();
      if (PKCS12_verify_mac(p12.get(), pw, len) == 1) return 1;
      unsigned long code = ERR_peek_last_error();
      if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && ERR_GET_REASON(code) == PKCS12_R_MAC_VERIFY_FAILURE)) {
        ERR_clear_error();
        return 0;
      }
      reason = OpenSSLReason();
      return -1;
    };
    int ok = 0;
    if (pass.empty()) {
      // An empty password is tried first as "no password". When that matches, passPtr becomes null
      // so decryption uses the same form; otherwise the empty text is tried next.
      ok = verify(nullptr, 0);
      if (ok == 1) {
        passPtr = nullptr;
      } else if (ok == 0) {
        ok = verify("", 0);
      }
    } else {
      ok = verify(passPtr, passLen);
    }
    if (ok == 0) {
      tlsutil::Wipe(pass);
      return Fail(ErrPFXPassword);
    }
    if (ok < 0) {
      tlsutil::Wipe(pass);
      return unreadable("Prüfsumme nicht berechenbar (" + reason + ")");
    }
  }

  BagWalk walk{passPtr, passLen, {}, {}, {}};
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  bool ok = safes != nullptr;
  if (!ok) walk.failure = "Inhalt nicht lesbar: " + OpenSSLReason();
  // Plain data safes are unpacked directly; encrypted safes are decrypted with the password form
  // that passed the MAC check.
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    if (PKCS7_type_is_data(p7)) {
      bags = PKCS12_unpack_p7data(p7);
    } else if (PKCS7_type_is_encrypted(p7)) {
      bags = PKCS12_unpack_p7encdata(p7, passPtr, passLen);
    } else {
      continue;  // enveloped (public-key) safes are not used by certificate exports
    }
    if (bags == nullptr) {
      walk.failure = "Inhalt nicht entschlüsselbar: " + OpenSSLReason();
      ok = false;
      break;
    }
    ok = walk.Walk(bags);
    // The bags are freed after each walk; the certificates and the key collected from them hold
    // their own references.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  if (safes != nullptr) sk_PKCS7_pop_free(safes, PKCS7_free);
  tlsutil::Wipe(pass);
  if (!ok) return unreadable(walk.failure);
  if (!walk.key) return unreadable("kein privater Schlüssel enthalten");

  tlsutil::KeyPair pair;
  pair.key = std::move(walk.key);
  for (auto& c : walk.certs) {
    // Exactly one certificate, the first that matches the key, goes to the front of the chain.
    if (!pair.chain.empty() || !tlsutil::KeyMatches(c.get(), pair.key.get())) continue;
    pair.chain.push_back(std::move(c));
  }
  if (pair.chain.empty()) return unreadable("kein Zertifikat zum privaten Schlüssel enthalten");
  // The remaining certificates follow in file order: CA, leaf, intermediate with the leaf matching
  // gives leaf, CA, intermediate.
  for (auto& c : walk.certs)
    if (c) pair.chain.push_back(std::move(c));
  return pair;
}

Result<std::shared_ptr<TokenSource>> NewTokenSource(const model::Tenant& tenant, const model::TenantSecrets& secrets,
                                                    TokenOptions options) {
  // Blank IDs are rejected; the IDs are passed on trimmed.
  if (TrimSpace(tenant.TenantID).empty() || TrimSpace(tenant.ClientID).empty())
    return Fail("Tenant-ID oder Anwendungs-ID fehlt");
  // The certificate is used only when AuthType is "certificate" and a PFX is stored; otherwise the
  // client secret is required.
  const bool useCert = tenant.AuthType == "certificate" && !secrets.CertificatePFX.empty();
  if (!useCert && secrets.ClientSecret.empty()) return Fail("weder Zertifikat noch Client Secret hinterlegt");

  tlsutil::KeyPair pair;
  if (useCert) {
    auto parsed = ParsePFX(secrets.CertificatePFX, secrets.CertificatePassword);
    if (!parsed) return Fail(parsed.error());
    int type = EVP_PKEY_get_base_id(parsed->key.get());
    // Both RSA key types are accepted because the assertion is signed with PS256.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS)
      return Fail("Das Zertifikat hat keinen RSA-Schlüssel; Microsoft Entra verlangt RSA");
    pair = std::move(*parsed);
  }
  if (options.Authority.empty()) {
    auto authority = LoginAuthority();
    if (!authority) return Fail(authority.error());
    options.Authority = *authority;
  } else {
    while (HasSuffix(options.Authority, "/")) options.Authority.pop_back();
    if (auto r = CheckEndpoint(options.Authority); !r) return Fail(r.error());
  }
  if (!options.HTTP) {
    // The default client bounds each token request to one minute.
    auto http = HTTPClient::New(1min);
    if (!http) return Fail(http.error());
    options.HTTP = std::move(*http);
  }
  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::Instance();

  auto cred =
      std::make_shared<credential>(std::string(TrimSpace(tenant.TenantID)), std::string(TrimSpace(tenant.ClientID)),
                                   options.Authority, options.HTTP, clock, options.Log);
  if (useCert) {
    cred->useCertificate(std::move(pair));
  } else {
    cred->useSecret(secrets.ClientSecret);
  }
  // The lambda's copy of cred keeps the credential, its cache and its secrets alive for as long as
  // the adapter exists.
  return std::shared_ptr<TokenSource>(std::make_shared<credAdapter>(
      [cred](const Context& ctx, const std::string& scope) { return cred->get(ctx, scope); }));
}

}  // namespace pw::graph
