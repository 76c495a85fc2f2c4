// Errors as values. Every fallible operation returns Result<T>; an Error
// carries a German text for administrators, optionally the error that
// caused it (kept attached so callers can test for a specific cause), and
// optionally a typed detail that a layer further up can look for.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pw {

// A sentinel is a well-known error identity such as ErrNotFound. Declare it
// as `inline constexpr Sentinel ErrX{"text"};` — identity is the object's
// address, so two sentinels with the same text are still different errors.
struct Sentinel {
  std::string_view text;
};

// Extra, typed information attached to an error (e.g. "permanent" for an
// upstream delivery failure). Found anywhere in the cause chain with As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with its text.
  explicit Error(std::string message);
  // The sentinel itself, e.g. `return Fail(ErrNotFound);`.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)
  // A complete text that already contains the cause's text somewhere
  // (e.g. "Datenverzeichnis /x: Zugriff verweigert"), with the cause kept.
  Error(std::string message, Error cause);

  // "context: cause text", cause kept attached.
  static Error Wrap(std::string_view context, Error cause);
  // Like Go's errors.Join: the texts joined by line ends; every part can be
  // found by Is/As.
  static Error Join(std::vector<Error> errors);

  // Attaches a typed detail (returns a copy carrying it).
  [[nodiscard]] Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  [[nodiscard]] const std::string& Message() const { return impl_->message; }
  [[nodiscard]] const Error* Cause() const { return impl_->cause.get(); }

  // Whether this error or any error in its cause chain is the sentinel.
  [[nodiscard]] bool Is(const Sentinel& sentinel) const;

  // The first detail of type T in this error or its causes, or nullptr.
  template <class T>
  [[nodiscard]] const T* As() const {
    const T* found = nullptr;
    Visit([&](const Error& e) {
      if (e.impl_->detail) found = dynamic_cast<const T*>(e.impl_->detail.get());
      return found != nullptr;
    });
    return found;
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const ErrorDetail> detail;
  };
  // Calls fn for this error and every error below it, depth first, until fn
  // returns true. Returns whether fn returned true.
  template <class Fn>
  bool Visit(Fn&& fn) const {
    if (fn(*this)) return true;
    if (impl_->cause && impl_->cause->Visit(fn)) return true;
    for (const auto& j : impl_->joined)
      if (j.Visit(fn)) return true;
    return false;
  }
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Sentinel& sentinel) {
  return err.Is(sentinel);
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(const Sentinel& s) {
  return std::unexpected<Error>(Error(s));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Result<> Ok() {
  return {};
}

// The system error number behind an error made by SysError.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int c) : code(c) {}
  int code;
};

// Error from errno (or a given code), with the system's text in lower case
// ("permission denied") and the number attached as ErrnoDetail.
Error SysError(int code);
Error SysError();
// Whether the error (or a cause) is the system error `code`.
bool IsErrno(const Error& err, int code);

}  // namespace pw
