/*
 * Turns log records into one key=value line and writes that line to each sink. Format stamps the
 * line with the injected clock's time, the German level name, the message and each attribute.
 * Every key and value passes through AppendValue, which quotes only when NeedsQuoting asks for it.
 * Log drops records below the minimum level, formats outside the mutex and holds the lock only
 * while writing to the sinks.
 */
#include "applog/logger.h"

#include <unistd.h>

#include "base/text.h"
#include "platform/files.h"

namespace pw::applog {

// Maps levels by range, so a level between the named ones takes the next lower name. For example,
// 6 gives "WARNUNG", -2 gives "DEBUG" and 12 gives "FEHLER".
std::string_view levelDE(Level level) {
  int l = static_cast<int>(level);
  if (l >= static_cast<int>(Level::Error)) return "FEHLER";
  if (l >= static_cast<int>(Level::Warn)) return "WARNUNG";
  if (l >= static_cast<int>(Level::Info)) return "INFO";
  return "DEBUG";
}

Attr::Attr(std::string_view key, Duration d) : key_(key), value_(DurationText(d)) {}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.width == 1) return true;
    if (r.value == '=' || r.value == '"' || IsSpace(r.value) || !IsPrint(r.value)) return true;
    i += r.width;
  }
  return false;
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value))
    out += Quote(value);
  else
    out += value;
}

Logger::Logger(Level min, std::vector<std::shared_ptr<Sink>> sinks, const Clock& clock)
    : min_(min), sinks_(std::move(sinks)), clock_(&clock) {}

const Logger& Logger::Discard() {
  // Has no sinks, so Log returns before formatting anything.
  static const Logger discard(Level::Error, {});
  return discard;
}

std::string Logger::Format(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  std::string line;
  line.reserve(96 + msg.size());
  line += "zeit=";
  AppendValue(line, DateTimeText(clock_->Now()));
  line += " stufe=";
  AppendValue(line, levelDE(level));
  line += " meldung=";
  AppendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    AppendValue(line, a.key());
    line += '=';
    AppendValue(line, a.value());
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Formatting happens before the lock is taken, so concurrent records wait only for the writes
  // themselves.
  if (!Enabled(level) || sinks_.empty()) return;
  std::string line = Format(level, msg, attrs);
  std::lock_guard lock(mu_);
  for (const auto& sink : sinks_)
    if (!sink->Write(line)) break;
}

Result<> StderrSink::Write(std::string_view line) {
  return platform::WriteAll(STDERR_FILENO, line);
}

}  // namespace pw::applog
