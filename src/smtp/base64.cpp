/*
 * Standard Base64. The encoder packs each three bytes into a 24-bit value and emits four 6-bit
 * alphabet characters, padding a short tail with '='. The decoder strips the padding, checks the
 * length, and then shifts 6-bit values into an accumulator, emitting one byte whenever eight bits
 * are available.
 */
#include "smtp/base64.h"

namespace pw::smtp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character back to its index in kAlphabet; -1 marks anything else, including '=' and
// blanks.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==", two give three plus "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error bad("ungültige Base64-Daten");
  size_t pad = 0;
  // At most two '=' are stripped; a third stays and fails as an invalid character.
  while (pad < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  // With padding, the padded length must be a multiple of four.
  if (pad > 0 && (text.size() + pad) % 4 != 0) return Fail(bad);
  // Without padding any length passes except one leaving a single character, which cannot hold a
  // whole byte.
  if (text.size() % 4 == 1) return Fail(bad);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Value(c);
    if (v < 0) return Fail(bad);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each byte comes from the top of the valid bits; older bits shifted out of the 32-bit
    // accumulator are no longer needed.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, or the text is not canonical.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail(bad);
  return out;
}

}  // namespace pw::smtp
