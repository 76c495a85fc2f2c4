// The Microsoft 365 sender: delivers a spooled message through the Microsoft
// Graph REST API (v1.0) as the mailbox of the envelope sender, with an
// application token. Small messages whose visible recipients equal the
// envelope go as raw MIME in one request (POST /users/{mailbox}/sendMail);
// all others become a draft (POST /users/{mailbox}/messages) that gets the
// attachments that did not fit into it — one request each, or an upload
// session in 3 MiB chunks for large ones — and is then sent. Every Graph
// failure becomes a classified delivery error with a German explanation.
//
// One Client serves all deliveries of a tenant at once: its fields are set
// at construction and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/logger.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "graph/http.h"
#include "graph/parse.h"
#include "graph/token.h"
#include "upstream/upstream.h"

namespace pw::graph {

// Limits of the Graph API that drive the choice of path.
inline constexpr size_t kRawLimit = 2900000;            // raw MIME and single-request attachments: below this
inline constexpr int64_t kDraftBudget = 3490000;        // body plus base64 attachments inside the draft
inline constexpr size_t kResponseLimit = 4194304;       // response bodies read
inline constexpr size_t kChunkResponseLimit = 1048576;  // chunk responses read
inline constexpr size_t kChunkSize = 3145728;           // upload chunk
inline constexpr int kChunkAttempts = 4;
inline constexpr Duration kDeleteTimeout = 30s;

class Client final : public upstream::Sender {
 public:
  // baseURL: the Graph v1.0 root without trailing slash. http serves the
  // API calls (5-minute limit), uploadHTTP the chunk uploads (10 minutes).
  Client(std::string baseURL, std::shared_ptr<TokenSource> tokens, std::shared_ptr<HTTPClient> http,
         std::shared_ptr<HTTPClient> uploadHTTP);

  [[nodiscard]] std::string Name() const override { return "graph"; }
  pw::Result<upstream::Result> Send(const Context& ctx, const upstream::Message& msg) override;

  // Seams, set before the first Send. The logger gets one debug line per
  // request; the clock reads Retry-After dates; sleep waits between chunk
  // attempts (default sleepCtx).
  void SetLogger(std::shared_ptr<const applog::Logger> log) { log_ = std::move(log); }
  void SetClock(const Clock& clock) { clock_ = &clock; }
  void SetSleep(std::function<bool(const Context&, Duration)> sleep) { sleep_ = std::move(sleep); }

  // --- the steps of a send, exposed for their tests ---

  struct response {
    int status = 0;
    std::string body;  // at most kResponseLimit bytes
    std::string requestID;
  };

  // BaseURL + "/users/" + the mailbox as one path segment + the parts.
  [[nodiscard]] std::string userURL(std::string_view mailbox, std::initializer_list<std::string_view> parts) const;
  // One authenticated API request; never retried. A status outside 2xx is
  // translated; a transport failure is temporary (or the context's error
  // when the context ended).
  pw::Result<response> do_(const Context& ctx, std::string_view method, const std::string& url,
                           std::string_view contentType, std::optional<std::string_view> body,
                           std::string_view mailbox) const;
  // The classified error of a Graph response outside 2xx.
  [[nodiscard]] upstream::Error translate(const HTTPResponse& resp, std::string_view body,
                                          std::string_view mailbox) const;

  pw::Result<upstream::Result> sendMIME(const Context& ctx, std::string_view mailbox, std::string_view raw) const;
  pw::Result<upstream::Result> sendDraft(const Context& ctx, std::string_view mailbox,
                                         const std::vector<std::string>& recipients, RawMessage raw) const;
  pw::Result<> postAttachment(const Context& ctx, const std::string& messageURL, std::string_view mailbox,
                              const Attachment& a) const;
  pw::Result<> uploadAttachment(const Context& ctx, const std::string& messageURL, std::string_view mailbox,
                                const Attachment& a) const;
  pw::Result<> putChunk(const Context& ctx, const std::string& uploadURL, std::string_view chunk, int64_t first,
                        int64_t last, int64_t total, std::string_view mailbox) const;

 private:
  pw::Result<upstream::Result> sendDraftParsed(const Context& ctx, std::string_view mailbox, const Parsed& parsed,
                                               const std::vector<std::string>& recipients) const;
  void logRequest(std::string_view method, const std::string& url, int status, const std::string& requestID) const;

  const std::string baseURL_;
  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<HTTPClient> http_;
  const std::shared_ptr<HTTPClient> uploadHTTP_;
  std::shared_ptr<const applog::Logger> log_;
  const Clock* clock_ = &SystemClock::Instance();
  std::function<bool(const Context&, Duration)> sleep_;
};

// The Graph sender as the service core builds it for a tenant: baseURL from
// GraphBaseURL(), the API client with 5 minutes and the upload client with
// 10 minutes per request.
pw::Result<std::shared_ptr<Client>> NewClient(std::string baseURL, std::shared_ptr<TokenSource> tokens,
                                              std::shared_ptr<const applog::Logger> log = nullptr);

// Whether the To and Cc header fields name exactly the envelope recipients
// (letter case ignored): Graph takes a raw message's recipients from those
// fields, so only then may the raw path be used.
bool recipientsMatchHeaders(std::string_view raw, const std::vector<std::string>& recipients);

struct SplitRecipients {
  std::vector<mimeutil::Address> to, cc, bcc;
};
// Each envelope recipient once: in To or Cc as the header writes it, or
// else as a blind copy (lower-cased, no name). Header addresses that are
// not envelope recipients get nothing.
SplitRecipients splitRecipients(const Parsed& parsed, const std::vector<std::string>& recipients);

// The header request-id, else client-request-id.
std::string requestID(const HTTPResponse& resp);
// Retry-After as seconds or as an HTTP date (RFC 9110 §10.2.3, §5.6.7: the
// IMF-fixdate, RFC 850 and asctime forms); 0 when missing or unreadable.
Duration retryAfter(const HTTPResponse& resp, TimePoint now);
// The last ": "-separated part of an error text when it is short, else the
// whole text.
std::string shortNetErr(const Error& err);
// Waits for d; false when the context ended first.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace pw::graph
