/*
 * Runs the server side of the PLAIN and LOGIN SASL exchanges as small state machines behind
 * SASLServer. Each is built by a factory that takes the caller's credential check. The engine
 * calls Next with the initial response or with each reply to a challenge. A step that is not done
 * carries the next challenge, and a done step means the check passed. An error from the callback
 * ends the exchange unchanged.
 */
#include "smtpd/sasl.h"

#include "smtp/reply.h"

namespace pw::smtpd {

namespace {

class PlainServer final : public SASLServer {
 public:
  explicit PlainServer(PlainAuthenticator check) : check_(std::move(check)) {}

  // With no response, the client first gets an empty challenge. A second missing response fails
  // because asked_ is already set.
  Result<SASLStep> Next(std::optional<std::string_view> response) override {
    if (!response) {
      if (asked_) return Fail("unerwartete PLAIN-Antwort");
      asked_ = true;
      return SASLStep{"", false};
    }
    // RFC 4616 §2: [authzid] UTF8NUL authcid UTF8NUL passwd, exactly two NULs.
    std::string_view msg = *response;
    size_t a = msg.find('\0');
    // b stays npos when the first NUL is missing, so the one test below covers both missing
    // separators. Example: "\0bob\0pw" gives a=0 and b=4, so identity is empty, user is "bob" and
    // pass is "pw". "a\0b\0c\0d" has a third NUL and is refused with 501.
    size_t b = a == std::string_view::npos ? a : msg.find('\0', a + 1);
    if (b == std::string_view::npos || msg.find('\0', b + 1) != std::string_view::npos)
      return Fail(smtp::ReplyError(501, {5, 5, 2}, "Ungültige PLAIN-Anmeldedaten"));
    std::string_view identity = msg.substr(0, a);
    std::string_view user = msg.substr(a + 1, b - a - 1);
    std::string_view pass = msg.substr(b + 1);
    if (auto r = check_(identity, user, pass); !r) return Fail(r.error());
    return SASLStep{"", true};
  }

 private:
  PlainAuthenticator check_;
  bool asked_ = false;
};

class LoginServer final : public SASLServer {
 public:
  explicit LoginServer(LoginAuthenticator check) : check_(std::move(check)) {}

  Result<SASLStep> Next(std::optional<std::string_view> response) override {
    switch (state_) {
      // state_ is 0 before anything is asked, 1 after "Username:", 2 after "Password:" and 3 once
      // the check has run.
      case 0:
        state_ = 1;
        if (!response) return SASLStep{"Username:", false};
        return TakeUsername(*response);
      case 1:
        // An absent response is taken here as an empty user name.
        return TakeUsername(response.value_or(""));
      case 2: {
        // state_ moves to 3 before the check, so any later call fails whether the check passed or
        // not.
        state_ = 3;
        if (auto r = check_(username_, response.value_or("")); !r) return Fail(r.error());
        return SASLStep{"", true};
      }
      default:
        return Fail("unerwartete LOGIN-Antwort");
    }
  }

 private:
  Result<SASLStep> TakeUsername(std::string_view user) {
    username_ = std::string(user);
    state_ = 2;
    return SASLStep{"Password:", false};
  }

  LoginAuthenticator check_;
  int state_ = 0;
  std::string username_;
};

}  // namespace

std::unique_ptr<SASLServer> NewPlainServer(PlainAuthenticator check) {
  return std::make_unique<PlainServer>(std::move(check));
}

std::unique_ptr<SASLServer> NewLoginServer(LoginAuthenticator check) {
  return std::make_unique<LoginServer>(std::move(check));
}

}  // namespace pw::smtpd
