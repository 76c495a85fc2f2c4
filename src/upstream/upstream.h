// The upstream delivery contract between the queue worker and the ways of
// handing a message on (Microsoft 365, another SMTP server, a pickup
// folder). The worker knows only this: it hands a Message to Sender::Send
// and decides between retry and dead letter by the classified Error that a
// failure carries somewhere in its cause chain (Classify).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace pw::upstream {

// One queued message as a sender sees it, built by the worker per attempt.
struct Message {
  int64_t ID = 0;  // queue row ID
  std::string From;
  std::vector<std::string> Recipients;
  int64_t Size = 0;  // size of the spool file in bytes
  // Opens the spooled message for reading from its start. May be called
  // more than once (a sender that starts over); every call yields its own
  // stream, closed when the caller drops it.
  std::function<pw::Result<std::unique_ptr<Reader>>()> Open;
};

struct Result {
  // The upstream's reference for this delivery (Graph request ID, the SMTP
  // server's final reply, "pickup:" + file name).
  std::string RequestID;
};

// A classified delivery failure: the only thing that decides retry or dead
// letter. Travels inside a pw::Error as its detail (see ToError), so layers
// above may wrap it and Classify still finds it.
struct Error : ErrorDetail {
  bool Temporary = false;
  int Status = 0;         // HTTP status or SMTP reply code; 0 when none
  std::string Code;       // upstream error code ("550 5.1.1", a Graph code, …)
  Duration RetryAfter{};  // minimum wait the upstream asked for
  std::string RequestID;
  std::string Message;           // German text for the log and the administrator
  std::optional<pw::Error> Err;  // the underlying cause

  // Message when set; else the cause's text; else
  // "Fehler beim Versand (HTTP <Status>)".
  [[nodiscard]] std::string Text() const;
  // A returnable error: text as Text(), cause Err kept attached, this record
  // attached as detail.
  [[nodiscard]] pw::Error ToError() const;
};

// Shorthands for the common cases, ready to return.
pw::Error Temporary(std::string message, std::optional<pw::Error> cause = std::nullopt);
pw::Error Permanent(std::string message, std::optional<pw::Error> cause = std::nullopt);

// The classified Error in err or anywhere in its causes, unchanged;
// otherwise a temporary Error with err's text and err as cause. Anything a
// sender reports without classifying it is therefore worth a retry.
Error Classify(const pw::Error& err);

// A way of delivering upstream. Implementations accept concurrent Send
// calls: one sender serves all deliveries of a tenant.
class Sender {
 public:
  virtual ~Sender() = default;
  // "graph", "smtp" or "pickup".
  [[nodiscard]] virtual std::string Name() const = 0;
  // Delivers one message; ctx carries the caller's cancellation and time
  // limit. A failure should carry a classified Error (see Classify).
  virtual pw::Result<Result> Send(const Context& ctx, const Message& msg) = 0;
};

}  // namespace pw::upstream
