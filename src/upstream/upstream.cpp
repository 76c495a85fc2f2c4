/*
 * Builds and recovers classified delivery failures. ToError puts a copy of the record on a
 * pw::Error as its detail and keeps Err as the cause. Temporary and Permanent fill a record from
 * text. Classify finds the record again through As; when there is none, it makes a temporary
 * record that wraps the error.
 */
#include "upstream/upstream.h"

#include <memory>

namespace pw::upstream {

std::string Error::Text() const {
  if (!Message.empty()) return Message;
  if (Err) return Err->Message();
  // Reached only when both Message and Err are empty; Status 503, for example, gives "Fehler beim
  // Versand (HTTP 503)".
  return "Fehler beim Versand (HTTP " + std::to_string(Status) + ")";
}

pw::Error Error::ToError() const {
  auto detail = std::make_shared<const Error>(*this);
  if (Err) return pw::Error(Text(), *Err).WithDetail(std::move(detail));
  return pw::Error(Text()).WithDetail(std::move(detail));
}

namespace {

pw::Error Make(bool temporary, std::string message, std::optional<pw::Error> cause) {
  Error e;
  e.Temporary = temporary;
  e.Message = std::move(message);
  e.Err = std::move(cause);
  return e.ToError();
}

}  // namespace

pw::Error Temporary(std::string message, std::optional<pw::Error> cause) {
  return Make(true, std::move(message), std::move(cause));
}

pw::Error Permanent(std::string message, std::optional<pw::Error> cause) {
  return Make(false, std::move(message), std::move(cause));
}

Error Classify(const pw::Error& err) {
  if (const auto* e = err.As<Error>()) return *e;
  Error e;
  e.Temporary = true;
  e.Message = err.Message();
  e.Err = err;
  return e;
}

}  // namespace pw::upstream
