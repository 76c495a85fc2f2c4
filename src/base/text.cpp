/*
 * Implements UTF-8 decoding and classification, message quoting, plain string helpers, duration
 * text and the date and time conversions. DecodeRune is the single decoder that ValidUTF8, Quote
 * and TrimSpace walk strings with; each advances by the returned width, so a bad byte costs
 * exactly one step. Every calendar form goes through ToLocal, which splits nanoseconds since the
 * epoch into floor seconds and a remainder and asks localtime_r for the fields. ParseRFC3339 goes
 * the other way with its own civil-day arithmetic and shares the kLatestTime clamp with the Unix
 * converters.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace pw {

// --- UTF-8 -----------------------------------------------------------------

Rune DecodeRune(std::string_view s, size_t pos) {
  // pos must be below s.size(), because the first byte is read without a bounds check. n counts
  // the bytes left, so cont never reads past the end.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t n = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong forms of ASCII.
  // Example: 0xC3 followed by 0xA9 gives (0x03 << 6) | 0x29 = 0xE9 with width 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong three-byte forms (below 0x800) and UTF-16 surrogates, which are not valid
    // scalar values.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Lead 0xF4 can still encode values above 0x10FFFF, and lead 0xF0 can encode overlong values
    // below 0x10000. Both cases are errors.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates are written as U+FFFD, so every branch below emits a
  // well-formed sequence of one to four bytes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Width 1 tells a decoding error apart from a genuine U+FFFD in the text, which decodes with
    // width 3.
    if (r.value == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are the typographic spaces of various widths.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // ASCII controls and DEL are never printable. The ASCII blank 0x20 is printable even though
  // IsSpace also counts it.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;                    // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;      // no-break space, soft hyphen
  if (IsSpace(r)) return false;                  // other spaces and separators
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidi embedding
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  // Anything above 0x10FFFF is not a code point at all.
  return r <= 0x10FFFF;
}

// --- quoting and plain forms ------------------------------------------------

std::string Hex(std::string_view bytes) {
  // Example: the byte 0x0f becomes "0f". The reserve matches the exact output size of two
  // characters per byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A byte that starts no valid sequence is shown as \xNN and skipped on its own, so the rest of
    // the string still decodes. For example, a lone 0x80 becomes \x80.
    if (r.value == kRuneError && r.width == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      // Printable runes are copied as their original bytes rather than re-encoded.
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(c));
          }
      }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  // Example: {"a", "b"} gives "[a b]", and an empty list gives "[]".
  return "[" + Join(items, " ") + "]";
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator cannot be searched for, so the whole string becomes the one item.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // Example: Split("a,,b", ",") gives "a", "" and "b". Every call returns at least one item,
      // and an empty input gives one empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// --- case and blanks --------------------------------------------------------

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Only A to Z are folded. Bytes of multi-byte UTF-8 runes must match exactly, so umlauts that
  // differ only in case compare unequal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    // A bad byte decodes as U+FFFD, which is not a space, so trimming stops there.
    if (!IsSpace(r.value)) break;
    start += r.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    Rune r = DecodeRune(s, p);
    if (p + r.width != end) {  // not a complete rune: a stray byte is not space
      break;
    }
    if (!IsSpace(r.value)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a prefix longer than s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, because substr with a start beyond the size throws
  // std::out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// --- durations ---------------------------------------------------------------

namespace {

// Writes the lowest `prec` decimal digits of v as a fraction (trailing
// zeros dropped, no dot when all are zero) in front of *w; returns v / 10^prec.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  // Digits are taken lowest first. print turns on at the first non-zero digit, so trailing zeros
  // of the fraction are dropped. Example: v = 1500000000 with prec = 9 appends "5." and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void FormatInt(std::string& rev, uint64_t v) {
  // Zero still needs one digit, because the loop alone would write nothing.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string DurationText(Duration d) {
  // Built back to front, then reversed; the micro sign is two bytes and is
  // pushed in reverse order for that reason.
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating n + 1 and then adding one avoids overflow on INT64_MIN, whose magnitude does not fit
  // in int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string rev;
  constexpr uint64_t kSecond = 1000000000;
  // Below one second the unit is chosen by size, and the value is printed as a fraction of that
  // unit. Example: 250000000 ns takes prec 6 and the unit "ms"; its six low digits are all zero,
  // so it prints as "250ms".
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    // Without this early return, zero would fall into the nanosecond branch and print as "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    // From one second on, seconds are always written, and minutes are written whenever hours are,
    // even when zero. Example: 90 s gives "1m30s", and 3600 s gives "1h0m0s".
    rev += 's';
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  std::reverse(rev.begin(), rev.end());
  return rev;
}

// --- times -------------------------------------------------------------------

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, and this rounds down instead. Example: -1500000000
  // divided by 1000000000 gives -2, which keeps the remainder non-negative.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string ZoneText(int offsetSeconds, bool colon) {
  // Only the RFC 3339 form shortens a zero offset to Z; the RFC 5322 form writes +0000. Any
  // seconds in the offset are dropped by the division.
  if (colon && offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  int minutes = off / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60)
               : fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

std::string RFC3339Impl(TimePoint t, bool withFraction) {
  LocalTime lt = ToLocal(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
  if (withFraction && lt.nanos != 0) {
    // Pads to nine digits with leading zeros, then strips trailing zeros. Example: 123000000 ns
    // becomes ".123", and 5 ns becomes ".000000005".
    std::string frac = fmt::format("{:09}", lt.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += ZoneText(lt.offsetSeconds, true);
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  // Fails without reading when fewer than n bytes remain. On a bad digit, value may already be
  // partly written.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Shifts the year to start in March so that the leap day falls last. Example: 1970-01-01 gives y
  // = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // For negative years, subtracting 399 makes the division round down to the correct 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

LocalTime ToLocal(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  // FloorDiv keeps nanos between 0 and 999999999, even for instants before 1970.
  int64_t nanos = ns - secs * kNanosPerSecond;
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  // tm_gmtoff is a glibc and BSD extension that gives the zone's offset at that instant, with
  // daylight saving included.
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   nanos,
                   tm.tm_wday,
                   static_cast<int>(tm.tm_gmtoff)};
}

TimePoint FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The value -1 lets mktime decide whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  time_t tt = mktime(&tm);
  return TimePoint(std::chrono::seconds(tt));
}

std::string GermanDate(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:02}.{:02}.{:04}", lt.day, lt.month, lt.year);
}

std::string GermanDateTimeShort(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:02}.{:02}. {:02}:{:02}", lt.day, lt.month, lt.hour, lt.minute);
}

std::string DateISO(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
}

std::string Date8(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04}{:02}{:02}", lt.year, lt.month, lt.day);
}

std::string DateTimeText(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

std::string TimeHM(TimePoint t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:02}:{:02}", lt.hour, lt.minute);
}

std::string RFC3339(TimePoint t) {
  return RFC3339Impl(t, true);
}
std::string RFC3339Seconds(TimePoint t) {
  return RFC3339Impl(t, false);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("ungültige Zeitangabe " + Quote(s)); };
  int year, month, day, hour, minute, second;
  // Length is checked after the year digits. 20 characters is the shortest valid form,
  // "YYYY-MM-DDTHH:MM:SSZ", so every fixed position read here lies inside the string.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second))
    return bad();
  // The table allows 29 days in February, and the leap-year test below rejects the 29th in common
  // years. A seconds value of 60 is rejected.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59)
    return bad();
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are consumed but ignored, which truncates to nanoseconds. Shorter
      // fractions are scaled up, so ".5" gives 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the "+hh:mm" form is accepted. The pos + 3 >= size test also guards the read of the
    // colon.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // Example: "+01:00" gives 3600, which is subtracted below, so 10:00+01:00 becomes 09:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Any text after the zone makes the whole string invalid.
  if (pos != s.size()) return bad();
  // Nanoseconds since the epoch in 64 bits reach from 1677 to 2262.
  if (year < 1678) return bad();
  // The range checks come after the full syntax check, so a malformed far-future string still
  // fails.
  if (year > 2261) return kLatestTime;
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  return TimePoint(Duration(secs * kNanosPerSecond + nanos));
}

std::string RFC5322Date(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  LocalTime lt = ToLocal(t);
  // weekday 0 is Sunday, which matches the order of kDays; month is 1-based, hence the index
  // shift.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[lt.weekday], lt.day, kMonths[lt.month - 1],
                     lt.year, lt.hour, lt.minute, lt.second, ZoneText(lt.offsetSeconds, false));
}

int64_t UnixMillis(TimePoint t) {
  // Rounds down, so one nanosecond before the epoch gives -1 ms, not 0.
  return FloorDiv(t.time_since_epoch().count(), 1000000);
}

TimePoint FromUnixMillis(int64_t ms) {
  constexpr int64_t kLatestMillis = kLatestTime.time_since_epoch().count() / 1000000;
  constexpr int64_t kEarliestMillis = INT64_MIN / 1000000;  // rounds toward zero: still representable
  // Millisecond values from kLatestTime on return kLatestTime. The lower clamp keeps the
  // conversion to nanoseconds from overflowing.
  if (ms >= kLatestMillis) return kLatestTime;
  return TimePoint(std::chrono::milliseconds(std::max(ms, kEarliestMillis)));
}

TimePoint FromUnixSeconds(int64_t secs) {
  // Seconds whose millisecond value would overflow int64_t are passed on as the extremes, which
  // FromUnixMillis then clamps.
  return FromUnixMillis(secs > INT64_MAX / 1000 ? INT64_MAX : secs < INT64_MIN / 1000 ? INT64_MIN : secs * 1000);
}

}  // namespace pw
