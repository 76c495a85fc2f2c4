// Server side of the SASL mechanisms offered with AUTH (RFC 4954): PLAIN
// (RFC 4616) and LOGIN (the widespread, never standardised two-step
// user name / password exchange). The engine does the Base64 coding; these
// objects see and return plain bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::smtpd {

struct SASLStep {
  std::string challenge;  // sent to the client when not done
  bool done = false;
};

// One authentication exchange. Next is called first with the client's
// initial response (nothing when the AUTH command had none), then with each
// response to a challenge. An error ends the exchange; when it carries an
// SMTP reply (smtp::ReplyError) that is the client's answer.
class SASLServer {
 public:
  virtual ~SASLServer() = default;
  virtual Result<SASLStep> Next(std::optional<std::string_view> response) = 0;
};

// Checks (authorization identity, user name, password) of a PLAIN login.
using PlainAuthenticator =
    std::function<Result<>(std::string_view identity, std::string_view username, std::string_view password)>;
// Checks (user name, password) of a LOGIN login.
using LoginAuthenticator = std::function<Result<>(std::string_view username, std::string_view password)>;

// PLAIN: one message "identity NUL user NUL password". Without an initial
// response the client gets an empty challenge first.
std::unique_ptr<SASLServer> NewPlainServer(PlainAuthenticator check);

// LOGIN: the challenges "Username:" and "Password:" (an initial response
// counts as the user name), then the check; any response after that is
// the error "unerwartete LOGIN-Antwort".
std::unique_ptr<SASLServer> NewLoginServer(LoginAuthenticator check);

}  // namespace pw::smtpd
