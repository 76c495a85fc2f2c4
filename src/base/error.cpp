/*
 * Builds the shared, immutable Impl behind each Error: plain texts, sentinels recorded by address,
 * wrapped causes, joined lists and attached details. Copies of an Error share one Impl, so
 * WithDetail copies the Impl into a new one instead of changing it. SysError turns errno into a
 * lower-cased text with the number attached as a detail.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pw {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}, nullptr, nullptr})) {}

Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(Impl{std::string(sentinel.text), nullptr, {}, &sentinel, nullptr})) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<const Impl>(
          Impl{std::move(message), std::make_shared<const Error>(std::move(cause)), {}, nullptr, nullptr})) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.Message();
  // The cause is kept whole, so its sentinel and detail stay findable beneath the new text.
  return Error(std::move(text), std::move(cause));
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Message();
  }
  // An empty list gives an error with empty text and no parts.
  return Error(std::make_shared<const Impl>(Impl{std::move(text), nullptr, std::move(errors), nullptr, nullptr}));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Impl copy = *impl_;
  copy.detail = std::move(detail);
  // Replaces any detail on this level only; details on causes stay.
  return Error(std::make_shared<const Impl>(std::move(copy)));
}

bool Error::Is(const Sentinel& sentinel) const {
  // Compared by address, so a different Sentinel object with the same text does not match.
  return Visit([&](const Error& e) { return e.impl_->sentinel == &sentinel; });
}

Error SysError(int code) {
  // Lower-case first letter, as system error texts read inside a sentence
  // ("mkdir /x: permission denied").
  std::string text = std::strerror(code);
  // Only an ASCII capital is lowered, e.g. "Permission denied" becomes "permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::move(text)).WithDetail(std::make_shared<ErrnoDetail>(code));
}

Error SysError() {
  // errno is read at call time, so this must come before anything else can change it.
  return SysError(errno);
}

bool IsErrno(const Error& err, int code) {
  const auto* d = err.As<ErrnoDetail>();
  return d != nullptr && d->code == code;
}

}  // namespace pw
