#include "graph/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "brand/brand.h"
#include "platform/files.h"
#include "tlsutil/x509.h"

namespace pw::graph {

namespace {

// --- addresses ------------------------------------------------------------------

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
};

std::optional<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (HasPrefix(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = ToLowerASCII(rest.substr(1, close - 1));
  } else {
    p.host = ToLowerASCII(rest.substr(0, rest.find(':')));
  }
  return p;
}

bool IsLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

Result<std::string> EndpointFromEnv(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  std::string url = v != nullptr && *v != '\0' ? std::string(TrimSpace(v)) : std::string(fallback);
  while (HasSuffix(url, "/")) url.pop_back();
  if (auto r = CheckEndpoint(url); !r) return Fail(Error::Wrap(std::string(var), r.error()));
  return url;
}

// --- libcurl --------------------------------------------------------------------

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A German summary of a transfer failure; the detail from libcurl follows
// it in brackets.
std::string Summary(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Name nicht auflösbar";
    case CURLE_COULDNT_CONNECT:
      return "Verbindung nicht möglich";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitlimit überschritten";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "Serverzertifikat nicht vertrauenswürdig";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "TLS-Verbindung fehlgeschlagen";
    case CURLE_GOT_NOTHING:
      return "Server hat ohne Antwort getrennt";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "Verbindung unterbrochen";
    case CURLE_ABORTED_BY_CALLBACK:
      return "abgebrochen";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "ungültige Adresse";
    default:
      return "HTTP-Übertragung fehlgeschlagen";
  }
}

struct Transfer {
  const Context* ctx = nullptr;
  HTTPResponse* resp = nullptr;
  size_t limit = 0;
  bool truncated = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->limit - t->resp->Body.size();
  if (len > room) {
    // The cap is reached: keep what fits and stop reading. Do() tells this
    // stop from a real write failure by the flag.
    t->resp->Body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->resp->Body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (HasPrefix(line, "HTTP/")) {
    // A new status line (after 100 Continue or a proxy's CONNECT reply):
    // only the final response's header counts.
    t->resp->Headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp->Headers.push_back(
        HTTPHeader{std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

// Adds the extra trusted certificates to each new TLS context.
CURLcode OnSSLContext(CURL*, void* sslctx, void* user) {
  auto* certs = static_cast<const std::vector<tlsutil::X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());  // a duplicate only queues an error
  return CURLE_OK;
}

}  // namespace

// --- addresses (public) ------------------------------------------------------------

Result<> CheckEndpoint(std::string_view url) {
  auto p = SplitURL(url);
  if (!p || p->host.empty()) return Fail("ungültige Adresse " + Quote(url));
  if (p->scheme == "https") return Ok();
  if (p->scheme == "http" && IsLoopback(p->host)) return Ok();
  return Fail("Adresse " + Quote(url) + " muss HTTPS verwenden (HTTP nur zu 127.0.0.1, ::1 oder localhost)");
}

Result<std::string> GraphBaseURL() {
  return EndpointFromEnv("POSTWERFT_GRAPH_URL", kPublicGraphURL);
}

Result<std::string> LoginAuthority() {
  return EndpointFromEnv("POSTWERFT_LOGIN_URL", kPublicLoginURL);
}

std::string HostOf(std::string_view url) {
  auto p = SplitURL(url);
  return p ? p->host : std::string();
}

std::string RedactURL(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // RFC 3986 unreserved characters plus the caller's.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~").find(ch) != std::string_view::npos;
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  return PercentEncode(s, "$&+=:@");
}

std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& h : Headers)
    if (EqualFoldASCII(h.Name, name)) return h.Value;
  return "";
}

// --- client -------------------------------------------------------------------------

// Idle handles are kept for the next request: a handle keeps its open
// connections, so the requests of one delivery (draft, attachments, send)
// reuse one TLS connection. The connection cache itself is not shared
// between handles, which libcurl does not support across threads; DNS
// answers and TLS sessions are.
constexpr size_t kMaxIdleHandles = 8;

struct HTTPClient::Impl {
  Duration timeout{};
  std::vector<tlsutil::X509Ptr> extraCAs;
  CURLSH* share = nullptr;
  // One lock per kind of shared data (DNS cache, TLS sessions).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURL*> idle;  // guarded by poolMu

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }
  CURL* Take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    // The options point into the finished request's stack frame (error
    // buffer, header list, callbacks' data): cleared before anyone can see
    // them; the open connections stay.
    curl_easy_reset(h);
    std::lock_guard lock(poolMu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HTTPClient::HTTPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPClient::~HTTPClient() = default;

Duration HTTPClient::Timeout() const {
  return impl_->timeout;
}

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(Duration timeout) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  if (const char* file = std::getenv("POSTWERFT_CA_FILE"); file != nullptr && *file != '\0') {
    auto pem = platform::ReadFile(file);
    if (!pem)
      return Fail(Error::Wrap("CA-Datei " + std::string(file) + " (POSTWERFT_CA_FILE) nicht ladbar", pem.error()));
    impl->extraCAs = tlsutil::ParseCertificates(*pem);
    if (impl->extraCAs.empty())
      return Fail("CA-Datei " + std::string(file) + " (POSTWERFT_CA_FILE) enthält kein Zertifikat im PEM-Format");
  }
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Fail("HTTP-Client nicht erzeugbar");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(impl)));
}

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req, size_t bodyLimit) const {
  const std::string shown = req.Method + " " + RedactURL(req.URL);
  auto transportError = [&](const std::string& summary, std::string detail) {
    // ": " separates the parts of the text (the last one is the reason), so
    // the library's detail must not add more of them.
    for (size_t p; (p = detail.find(": ")) != std::string::npos;) detail.replace(p, 2, " – ");
    std::string text = shown + ": " + summary;
    if (!detail.empty()) text += " (" + detail + ")";
    // A transfer the caller's context ended keeps that cause, so callers
    // further up can tell a stop from a network failure.
    Error err = ctx.Done() ? Error(text, ctx.Err().error()) : Error(text);
    return Fail(err.WithDetail(std::make_shared<TransportError>()));
  };
  if (ctx.Done()) return transportError("abgebrochen", "");

  auto giveBack = [this](CURL* h) { impl_->Give(h); };
  std::unique_ptr<CURL, decltype(giveBack)> h(impl_->Take(), giveBack);
  if (!h) return Fail(shown + ": HTTP-Anfrage nicht erzeugbar");
  CURL* c = h.get();

  HTTPResponse resp;
  Transfer t{&ctx, &resp, bodyLimit, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SListFree> headers;
  auto addHeader = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool hasContentType = false;
  for (const auto& hd : req.Headers) {
    addHeader(hd.Name + ": " + hd.Value);
    if (EqualFoldASCII(hd.Name, "Content-Type")) hasContentType = true;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  addHeader("Expect:");
  if ((req.Body || req.Method == "POST") && !hasContentType) addHeader("Content-Type:");
  if (!headers) return Fail(shown + ": HTTP-Anfrage nicht erzeugbar");

  auto ms = [](Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  long timeout = std::max(
      1L,
      static_cast<long>(ctx.Remaining(std::chrono::duration_cast<std::chrono::milliseconds>(impl_->timeout)).count()));
  std::string userAgent = std::string(brand::kProduct) + "/" + std::string(brand::Version);

  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, ms(30s)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!impl_->extraCAs.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &impl_->extraCAs);
  }
  if (req.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Body || req.Method == "POST") {
    // A POST without body goes out with Content-Length: 0. The data is not
    // copied: it stays the caller's until Do returns.
    std::string_view body = req.Body.value_or(std::string_view());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;  // our own stop at the cap
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) detail.clear();
    return transportError(Summary(rc), std::string(TrimSpace(detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.Status = static_cast<int>(status);
  return resp;
}

}  // namespace pw::graph
