// Text helpers shared by every module: quoting and list forms used in
// messages, durations, and the date forms shown to users (German), written
// into logs, JSON (RFC 3339) and mail headers (RFC 5322).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pw {

// --- UTF-8 -----------------------------------------------------------------

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[pos]. Invalid or truncated sequences yield
// {kRuneError, 1}, so a caller walking byte by byte never stalls.
struct Rune {
  char32_t value;
  size_t width;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Whether the rune is printable text (letters, marks, numbers, punctuation,
// symbols and the ASCII blank); other spaces, controls and format
// characters are not.
bool IsPrint(char32_t r);
bool IsSpace(char32_t r);

// --- quoting and plain forms ------------------------------------------------

// Double-quoted with backslash escapes; printable runes are kept, others
// escaped as \n, \xNN, \uNNNN, \UNNNNNNNN (the %q form of messages).
std::string Quote(std::string_view s);
// "[a b c]": the items separated by blanks inside square brackets (%v).
std::string ListText(const std::vector<std::string>& items);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// --- case and blanks --------------------------------------------------------

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Two lower-case hexadecimal digits per byte, high nibble first.
std::string Hex(std::string_view bytes);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Removes leading and trailing white space (Unicode spaces included).
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// --- durations and times ----------------------------------------------------

// "45s", "2m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string DurationText(Duration d);

// The parts of an instant in the local zone.
struct LocalTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
  int weekday;        // 0 = Sunday
  int offsetSeconds;  // east of UTC
};
LocalTime ToLocal(TimePoint t);
// The instant of a local calendar time (the zone's rules applied; a time in
// a gap moves forward as mktime does).
TimePoint FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

std::string GermanDate(TimePoint t);           // "05.03.2026"
std::string GermanDateTimeShort(TimePoint t);  // "05.03. 14:07"
std::string DateISO(TimePoint t);              // "2026-03-05"
std::string Date8(TimePoint t);                // "20260305"
std::string DateTimeText(TimePoint t);         // "2026-03-05 14:07:09"
std::string TimeHM(TimePoint t);               // "14:07"

// RFC 3339 in the local zone with as many fraction digits as needed
// ("2025-03-04T09:15:02.123+01:00"; "Z" when the offset is zero).
std::string RFC3339(TimePoint t);
// The same without any fraction.
std::string RFC3339Seconds(TimePoint t);
Result<TimePoint> ParseRFC3339(std::string_view s);
// RFC 5322 date-time with English names and a numeric zone:
// "Thu, 05 Mar 2026 14:07:09 +0100".
std::string RFC5322Date(TimePoint t);

// Milliseconds since the epoch, sub-millisecond part dropped.
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);
// Seconds since the epoch.
TimePoint FromUnixSeconds(int64_t secs);

// A TimePoint holds nanoseconds in 64 bits (years 1678 to 2262). Later
// instants - certificates "valid until 9999", expiry dates typed far ahead -
// are held as kLatestTime (2262-01-01T00:00:00Z) by ParseRFC3339,
// FromUnixMillis and FromUnixSeconds instead of wrapping into the past.
inline constexpr TimePoint kLatestTime{std::chrono::seconds(9214646400)};

}  // namespace pw
