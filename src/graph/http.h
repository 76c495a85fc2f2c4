// HTTPS for the Microsoft 365 driver: the Graph API calls, the attachment
// uploads and the sign-in token requests, on libcurl. The client trusts the
// system's CA store plus POSTWERFT_CA_FILE, honours HTTPS_PROXY/NO_PROXY
// from the environment, never follows redirects, keeps connections open for
// the client's next requests (and shares TLS sessions), and bounds every transfer
// by its own time limit and the caller's context (a cancelled context
// aborts a running transfer within about a second).
//
// Upstream addresses must be HTTPS; plain HTTP is allowed only to a loopback
// host (127.0.0.1, ::1, localhost), which tests use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pw::graph {

using namespace std::chrono_literals;

// The public Graph v1.0 service root and sign-in authority.
inline constexpr std::string_view kPublicGraphURL = "https://graph.microsoft.com/v1.0";
inline constexpr std::string_view kPublicLoginURL = "https://login.microsoftonline.com";

// Ok for https://host…, and for http://host… when host is a loopback name.
Result<> CheckEndpoint(std::string_view url);
// POSTWERFT_GRAPH_URL or the public root, checked, without trailing slash.
Result<std::string> GraphBaseURL();
// POSTWERFT_LOGIN_URL or the public authority, checked, without trailing slash.
Result<std::string> LoginAuthority();
// The host name of a URL ("login.microsoftonline.com"; IPv6 without brackets).
std::string HostOf(std::string_view url);
// The URL without query and fragment: upload URLs carry their authorisation
// in the query, which must never reach a text.
std::string RedactURL(std::string_view url);
// Percent-encodes every byte except the RFC 3986 unreserved characters and
// those in `keep`; with nothing kept it is the form encoding of
// application/x-www-form-urlencoded values.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
// Percent-encodes a text as one URL path segment (RFC 3986 §3.3): only the
// unreserved characters and "$&+=:@" stay as they are, so a "/" can never
// add a segment.
std::string PathEscape(std::string_view s);

struct HTTPHeader {
  std::string Name;
  std::string Value;
};

struct HTTPRequest {
  std::string Method;  // "GET", "POST", "PUT", "DELETE"
  std::string URL;
  std::vector<HTTPHeader> Headers;
  // Not owned; none: no body. A POST or PUT without a Content-Type header is
  // sent without one (libcurl's form type is suppressed).
  std::optional<std::string_view> Body;
};

struct HTTPResponse {
  int Status = 0;
  std::vector<HTTPHeader> Headers;  // of the final response
  std::string Body;                 // at most the limit given to Do
  // The first value of the header (name in any letter case), or "".
  [[nodiscard]] std::string Get(std::string_view name) const;
};

// Marks a failure without an HTTP response (connection, TLS, time-out,
// abort), as opposed to an error in preparing the request.
struct TransportError : ErrorDetail {};

class HTTPClient {
 public:
  // timeout bounds each whole request. Loads POSTWERFT_CA_FILE when set;
  // an unreadable file fails here.
  static Result<std::shared_ptr<HTTPClient>> New(Duration timeout);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One request. Any HTTP status is a response; reading stops after
  // bodyLimit bytes of the body (the rest is not read). A failure without
  // response reads "METHOD URL: Grund (Einzelheit)" and carries
  // TransportError; the URL is shown without its query.
  [[nodiscard]] Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req, size_t bodyLimit) const;
  [[nodiscard]] Duration Timeout() const;

 private:
  struct Impl;
  explicit HTTPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pw::graph
