#include "mimeutil/header.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "base/random.h"
#include "base/text.h"
#include "mimeutil/gmime.h"

namespace pw::mimeutil {

namespace {

// RFC 5322 §2.1.1: lines SHOULD stay within 78 characters.
constexpr size_t kFoldWidth = 78;

bool IsWSP(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimWSP(std::string_view s) {
  while (!s.empty() && IsWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWSP(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 5322 §3.6.8: printable US-ASCII except the colon.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126 || c == ':') return false;
  return true;
}

// A value that becomes one logical line: line breaks inside it (never meant
// to be there) turn into blanks, so no caller can smuggle in a field.
std::string OneLine(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n')) ++i;
    bool wspFollows = i + 1 < value.size() && IsWSP(value[i + 1]);
    if (!wspFollows && !out.empty() && !IsWSP(out.back())) out += ' ';
  }
  return out;
}

// Folds "Name: value" at blanks so that lines stay within kFoldWidth where
// a blank allows it (RFC 5322 §2.2.3); never right after the colon.
std::string Fold(std::string_view line, size_t minBreak) {
  std::string out;
  size_t start = 0;
  while (line.size() - start > kFoldWidth) {
    size_t lo = std::max(start + 1, minBreak);
    size_t best = std::string_view::npos;
    for (size_t p = std::min(start + kFoldWidth, line.size() - 1); p >= lo && p > start; --p) {
      if (IsWSP(line[p]) && !IsWSP(line[p - 1])) {
        best = p;
        break;
      }
    }
    if (best == std::string_view::npos) {
      // A word longer than a line: break at the first blank after it.
      for (size_t p = std::max(lo, start + kFoldWidth + 1); p < line.size(); ++p)
        if (IsWSP(line[p]) && !IsWSP(line[p - 1])) {
          best = p;
          break;
        }
    }
    if (best == std::string_view::npos) break;
    out.append(line.substr(start, best - start));
    out += "\r\n";
    start = best;
  }
  out.append(line.substr(start));
  return out;
}

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

uint64_t Random64() {
  uint64_t v = 0;
  if (auto b = RandomBytes(sizeof v)) {
    std::memcpy(&v, b->data(), sizeof v);
    return v;
  }
  // The system's random source does not fail once the system runs; should
  // it, a Message-Id still must not collide with the next one.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return gen();
}

std::string LocalHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// "<time.random@host>": time in nanoseconds and a 64-bit random number,
// both in base 36 (RFC 5322 §3.6.4 leaves the form to the generator).
std::string NewMessageID(const Clock& clock, const std::string& hostname) {
  auto ns = static_cast<uint64_t>(clock.Now().time_since_epoch().count());
  return "<" + Base36(ns) + "." + Base36(Random64()) + "@" + (hostname.empty() ? LocalHostName() : hostname) + ">";
}

// The module's one word decoder: the library's options, created once.
GMimeParserOptions* WordDecoder() {
  static GMimeParserOptions* options = [] {
    EnsureInit();
    return g_mime_parser_options_new();  // kept for the life of the process
  }();
  return options;
}

}  // namespace

std::string HeaderField::Value() const {
  std::string_view v(raw);
  size_t colon = v.find(':');
  v = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n') continue;
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
    out += v[i];
  }
  return std::string(TrimWSP(out));
}

std::optional<std::string> Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFoldASCII(f.name, name)) return f.Value();
  return std::nullopt;
}

int Header::Count(std::string_view name) const {
  int n = 0;
  for (const auto& f : fields_)
    if (EqualFoldASCII(f.name, name)) ++n;
  return n;
}

std::string Header::Subject() const {
  auto v = Get("Subject");
  if (!v) return {};
  auto decoded = DecodeWord(*v);
  return decoded ? *decoded : *v;
}

std::optional<Address> Header::From() const {
  auto v = Get("From");
  if (!v || v->empty()) return std::nullopt;
  auto list = ParseAddressList(*v);
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

void Header::prepend(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + OneLine(value);
  fields_.insert(fields_.begin(), HeaderField{std::string(name), Fold(line, name.size() + 2) + "\r\n"});
}

void Header::removeAll(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFoldASCII(f.name, name); });
}

bool Header::Rewrite(const RewriteOptions& o) {
  const std::optional<Address> orig = From();
  const bool changed = !o.KeepFrom && (!orig || !EqualFoldASCII(orig->Address, o.From));

  // In the order added; each goes on top, so the last added ends up first.
  std::vector<std::pair<std::string_view, std::string>> added;
  if (changed) {
    removeAll("From");
    added.emplace_back("From", FormatAddress(Address{orig ? orig->Name : std::string(), o.From}));
    if (o.ReplyToOriginal && orig && !orig->Address.empty() && Count("Reply-To") == 0)
      added.emplace_back("Reply-To", FormatAddress(*orig));
  }
  removeAll("Sender");
  removeAll("Return-Path");
  removeAll("Bcc");
  if (Count("Date") == 0) added.emplace_back("Date", RFC5322Date(o.clock->Now()));
  if (Count("Message-Id") == 0) added.emplace_back("Message-Id", NewMessageID(*o.clock, o.Hostname));
  if (Count("MIME-Version") == 0) added.emplace_back("Mime-Version", "1.0");
  if (!o.Received.empty()) added.emplace_back("Received", o.Received);
  for (const auto& [name, value] : added) prepend(name, value);
  return changed;
}

std::string Header::Bytes() const {
  std::string out;
  size_t n = separator_.empty() ? 2 : separator_.size();
  for (const auto& f : fields_) n += f.raw.size();
  out.reserve(n);
  for (const auto& f : fields_) out += f.raw;
  out += separator_.empty() ? std::string_view("\r\n") : std::string_view(separator_);
  return out;
}

Result<Header> ReadHeader(BufferedReader& r) {
  auto fail = [](Error cause) { return Fail(Error::Wrap("Kopfzeilen der Nachricht nicht lesbar", std::move(cause))); };
  Header h;
  size_t total = 0;
  std::string line;
  for (;;) {
    line.clear();
    const size_t room = MaxHeaderBytes - total;
    auto n = r.ReadUntil('\n', line, room + 1);
    if (!n) return fail(n.error());
    if (*n == 0) break;  // the stream ended without the empty line: the header ends here
    if (line.size() > room) return fail(Error("Kopfbereich länger als " + std::to_string(MaxHeaderBytes) + " Bytes"));
    total += line.size();

    if (line == "\r\n" || line == "\n") {
      h.separator_ = line;
      break;
    }
    // A last line cut off by the end of the stream still ends a line.
    if (line.back() != '\n') line += "\r\n";

    if (IsWSP(line.front())) {
      if (h.fields_.empty()) return fail(Error("Fortsetzungszeile vor dem ersten Feld"));
      h.fields_.back().raw += line;
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(0, colon);
    while (!name.empty() && IsWSP(name.back())) name.remove_suffix(1);  // obs-optional (RFC 5322 §4.5.8)
    if (!ValidFieldName(name)) {
      std::string_view shown = std::string_view(line).substr(0, 64);
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
      return fail(Error("ungültige Kopfzeile " + Quote(shown)));
    }
    if (h.fields_.size() >= MaxHeaderFields)
      return fail(Error("mehr als " + std::to_string(MaxHeaderFields) + " Kopffelder"));
    h.fields_.push_back(HeaderField{std::string(name), line});
  }
  return h;
}

Result<std::string> DecodeWord(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail("Kopfzeile enthält ein NUL-Zeichen");
  std::string in(text);
  GString out(g_mime_utils_header_decode_text(WordDecoder(), in.c_str()));
  if (!out) return Fail("Kopfzeile nicht dekodierbar");
  return std::string(out.get());
}

}  // namespace pw::mimeutil
