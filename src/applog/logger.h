// The application log: one key=value line per record, German level names,
// written to the daily rolling file and (in the foreground) the console.
// Line: zeit="2026-03-05 14:07:09" stufe=INFO meldung="…" key=value…
// A value is bare unless it is empty or holds a blank, '=', '"' or a
// non-printable character; then it is double-quoted with escapes.
// Secrets never belong in a record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pw::applog {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARNUNG", "FEHLER" by range.
std::string_view levelDE(Level level);

// One attribute of a record, already rendered as text.
class Attr {
 public:
  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(v) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v ? "true" : "false") {}
  Attr(std::string_view key, int v) : key_(key), value_(std::to_string(v)) {}
  Attr(std::string_view key, long v) : key_(key), value_(std::to_string(v)) {}
  Attr(std::string_view key, long long v) : key_(key), value_(std::to_string(v)) {}
  Attr(std::string_view key, unsigned long v) : key_(key), value_(std::to_string(v)) {}
  Attr(std::string_view key, unsigned long long v) : key_(key), value_(std::to_string(v)) {}
  Attr(std::string_view key, const pw::Error& e) : key_(key), value_(e.Message()) {}
  Attr(std::string_view key, Duration d);

  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

// A target of log lines (rolling file, console, test buffer).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<> Write(std::string_view line) = 0;
};

// Appends the value in its log form (bare or quoted) to out.
void AppendValue(std::string& out, std::string_view value);

class Logger {
 public:
  // Records below `min` are dropped. Each line goes to the sinks in order
  // and stops at the first that fails (so a record the file cannot take
  // does not reach the console either).
  Logger(Level min, std::vector<std::shared_ptr<Sink>> sinks, const Clock& clock = SystemClock::Instance());

  // A logger that writes nowhere.
  static const Logger& Discard();

  [[nodiscard]] bool Enabled(Level level) const { return level >= min_; }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // The line a record becomes (without writing it).
  [[nodiscard]] std::string Format(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  [[nodiscard]] std::string Format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    return Format(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }

 private:
  Level min_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  const Clock* clock_;
  mutable std::mutex mu_;  // keeps the lines of concurrent records whole on every sink
};

// Writes to the process's error output.
class StderrSink final : public Sink {
 public:
  Result<> Write(std::string_view line) override;
};

}  // namespace pw::applog
