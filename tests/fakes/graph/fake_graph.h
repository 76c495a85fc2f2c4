// A local stand-in for the Microsoft sign-in service and the Graph mail API,
// strict enough to catch a client that only looks right: it checks the
// token request's form fields, verifies a client assertion's PS256
// signature against the registered certificate, checks bearer tokens,
// base64, the draft's JSON shape and key order, and that upload chunks are
// contiguous and complete. It serves HTTPS on 127.0.0.1 (port chosen by
// the system) with a CA made when it starts, or plain HTTP.
//
// Routes (all below the server's origin):
//   POST   /login/{tenant}/oauth2/v2.0/token                      sign-in
//   POST   /v1.0/users/{mailbox}/sendMail                           raw MIME
//   POST   /v1.0/users/{mailbox}/messages                           draft
//   POST   /v1.0/users/{mailbox}/messages/{id}/attachments          attachment
//   POST   /v1.0/users/{mailbox}/messages/{id}/attachments/createUploadSession
//   PUT    /upload/{session}?authtoken=…                            chunk
//   POST   /v1.0/users/{mailbox}/messages/{id}/send                 send draft
//   DELETE /v1.0/users/{mailbox}/messages/{id}                      delete draft
//   GET    /_fake/{deliveries|requests|tokens|violations|drafts}    records
//   POST   /_fake/faults (a fault object or a list), DELETE /_fake/faults,
//   POST   /_fake/reset                                             control
//
// Fault switches (GraphFault) answer a request of one operation with a
// status and Graph error code (or an AADSTS error for the sign-in), stall
// it, drop the connection in the middle of the answer, delay it, or answer
// a given body.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pw::fakes {

// The digest the fake records for each attachment ("sha256"), lower-case hex.
std::string Sha256Hex(std::string_view data);

struct GraphFault {
  // token, sendMail, createDraft, attachment, createUploadSession, chunk,
  // send, delete, or any (every Graph operation, not the sign-in).
  std::string op;
  // status: answer status/code/message (empty code and message: empty
  // body); stall: answer nothing for stallSeconds; drop: close the
  // connection after the header; delay: wait delayMs, then work normally;
  // body: answer status with `body` as it is.
  std::string action = "status";
  int status = 500;
  std::string code;     // Graph error code, or for op token the AADSTS code
  std::string message;  // Graph error message
  std::string retryAfter;
  std::string body;
  std::string mailbox;  // only requests for this mailbox (any letter case); empty: all
  int skip = 0;         // let this many matching requests pass first
  int times = 1;        // then apply to this many (0: to all)
  int delayMs = 0;

  static GraphFault FromJSON(const nlohmann::ordered_json& j);
  // "op=chunk,status=503,times=2,retryAfter=1" (the command-line form)
  static GraphFault Parse(const std::string& text);
};

struct FakeGraphOptions {
  bool plainHTTP = false;
  std::string tenant = "contoso.example";
  std::string clientID = "6f1c2e0a-7d3b-4f5e-9a8b-0c1d2e3f4a5b";
  std::string clientSecret;            // empty: no secret is accepted
  std::string certPEM;                 // registered certificate; empty: no assertion is accepted
  std::vector<std::string> mailboxes;  // empty: every mailbox exists
  int64_t tokenLifetime = 3600;        // seconds
  size_t uploadMinSize = 3000000;      // smaller upload sessions are refused as Graph does
  size_t requestLimit = 4194304;       // larger API request bodies: 413
  std::string recordFile;              // every delivery appended as one JSON line
  int stallSeconds = 30;
};

class FakeGraph {
 public:
  // Starts serving; throws std::runtime_error when it cannot.
  explicit FakeGraph(FakeGraphOptions options);
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  [[nodiscard]] int port() const;
  [[nodiscard]] std::string origin() const;     // https://127.0.0.1:port
  [[nodiscard]] std::string baseURL() const;    // origin + /v1.0
  [[nodiscard]] std::string authority() const;  // origin + /login
  [[nodiscard]] std::string caPEM() const;      // empty for plain HTTP

  void AddFault(const GraphFault& f);
  void ClearFaults();
  // Forgets tokens it issued (a client's cached token then gets 401).
  void RevokeTokens();

  // Delivered messages: {"kind":"mime","mailbox","mimeBase64","requestId"}
  // or {"kind":"draft","mailbox","draft" (contentBytes replaced by size and
  // sha256),"attachments":[{"name","contentType","contentId","isInline",
  // "size","sha256","via":"draft|post|upload","chunks":[Content-Range…]}],
  // "requestId"}.
  [[nodiscard]] nlohmann::ordered_json deliveries() const;
  // Every request: {"method","op","path","status","contentType",
  // "contentRange","contentLength","authorization","remotePort"}.
  [[nodiscard]] nlohmann::ordered_json requests() const;
  // Every sign-in: {"auth":"secret|assertion","tenant","status","jwtHeader","claims"}.
  [[nodiscard]] nlohmann::ordered_json tokens() const;
  // What a strict service would have refused, with the reason.
  [[nodiscard]] nlohmann::ordered_json violations() const;
  // IDs of drafts created and neither sent nor deleted.
  [[nodiscard]] std::vector<std::string> openDrafts() const;
  // How many requests are being held by a stall fault right now.
  [[nodiscard]] int stalled() const;
  // Every access token and upload token handed out (to look for them
  // where they must not appear).
  [[nodiscard]] std::vector<std::string> issuedSecrets() const;

  // Ends stalls and stops serving (also done by the destructor).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pw::fakes
