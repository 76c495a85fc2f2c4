// App credentials and access tokens of the Microsoft 365 driver. The relay
// signs in as an application registered in Microsoft Entra ID (no user):
// OAuth 2.0 client credentials (RFC 6749 §4.4) against the tenant's token
// endpoint, authenticated by a client secret or by a client assertion
// (RFC 7523 §2.2) signed with the key of the tenant's PKCS #12 certificate.
// The token client is our own: it caches one token per scope, renews it
// when less than five minutes remain, and lets concurrent callers share
// one renewal. Sign-in failures become classified delivery errors with
// German explanations (TranslateTokenError).
//
// Secrets (client secret, private key, certificate password, tokens) never
// appear in an error text or a log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "applog/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "graph/http.h"
#include "model/model.h"
#include "tlsutil/x509.h"
#include "upstream/upstream.h"

namespace pw::graph {

// Hands out bearer tokens for Microsoft Graph; safe for concurrent calls.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// The one scope the relay asks for: the Graph resource's default scope.
inline constexpr std::string_view kGraphScope = "https://graph.microsoft.com/.default";

struct TokenOptions {
  std::string Authority;                      // empty: LoginAuthority()
  std::shared_ptr<HTTPClient> HTTP;           // empty: a client with a 1-minute limit
  const Clock* clock = nullptr;               // empty: the system clock
  std::shared_ptr<const applog::Logger> Log;  // debug lines on renewal; may be empty
};

// The token source of a tenant: the certificate when the tenant signs in by
// certificate and one is stored, else the client secret. Errors: "Tenant-ID
// oder Anwendungs-ID fehlt", ParsePFX's errors, "weder Zertifikat noch
// Client Secret hinterlegt", a certificate without RSA key, a bad
// authority address.
Result<std::shared_ptr<TokenSource>> NewTokenSource(const model::Tenant& tenant, const model::TenantSecrets& secrets,
                                                    TokenOptions options = {});

inline constexpr Sentinel ErrPFXPassword{"Zertifikat-Passwort ist falsch"};

// Decodes a PKCS #12 file: the chain starts with the certificate of the
// private key, followed by the file's other certificates in file order.
// Files with RC2/3DES bags (as Windows exports them) open too. A wrong
// password fails with ErrPFXPassword; anything else with "Zertifikatsdatei
// (PFX) nicht lesbar: …".
Result<tlsutil::KeyPair> ParsePFX(std::string_view pfx, std::string_view password);

// What the token client knows about a failed sign-in: which host it asked,
// and whether the service answered with a refusal (HTTP 4xx with an error
// body) rather than not usefully at all.
struct SignInFailure : ErrorDetail {
  std::string Host;
  bool Refused = false;
  int Status = 0;
};

// The sign-in error codes with their explanations.
struct AADSTSMessage {
  std::string_view Code;
  std::string_view Text;
};
const std::vector<AADSTSMessage>& aadstsMessages();

// A sign-in failure as a delivery error; always temporary. A known AADSTS
// code in the text gives its explanation (Code set, RetryAfter 5 minutes);
// else a refusal or a connection failure text.
upstream::Error TranslateTokenError(const Error& err);

}  // namespace pw::graph
