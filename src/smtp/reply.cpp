/*
 * Formats replies for the server and parses them for the client. Format and Summary both split the
 * text at LF with TextLines. ReplyError wraps a Reply as an error detail that AsReply recovers
 * later. ReadReply reads lines until one has a blank after its code, requires every line to repeat
 * the first line's code, and removes an enhanced code with SplitEnhanced when it equals the first
 * line's.
 */
#include "smtp/reply.h"

#include <fmt/format.h>

#include "base/text.h"
#include "smtp/io.h"

namespace pw::smtp {

namespace {

// Reply lines as the text gives them; a CR never reaches the wire.
std::vector<std::string> TextLines(std::string_view text) {
  // An empty text still gives one empty line and a trailing LF gives a trailing empty line, so
  // every reply has at least one line.
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  lines.push_back(std::move(cur));
  return lines;
}

// Accepts 1 to maxLen ASCII digits only, with no sign and no blanks.
bool Digits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string EnhancedCode::Text() const {
  return fmt::format("{}.{}.{}", klass, subject, detail);
}

std::string Reply::Format() const {
  std::string out;
  auto lines = TextLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += std::to_string(code);
    // Code 250 with text "a\nb" gives "250-a\r\n250 b\r\n".
    out += i + 1 < lines.size() ? '-' : ' ';
    if (!enhanced.Empty()) {
      out += enhanced.Text();
      // An empty line gets no blank after the enhanced code: "250 2.0.0\r\n".
      if (!lines[i].empty()) out += ' ';
    }
    out += lines[i];
    out += "\r\n";
  }
  return out;
}

std::string Reply::Summary() const {
  std::string out = std::to_string(code);
  if (!enhanced.Empty()) out += " " + enhanced.Text();
  // Empty lines are skipped, so a multi-line reply collapses into one line of its non-empty parts
  // joined by blanks.
  for (const auto& line : TextLines(text))
    if (!line.empty()) out += " " + line;
  return out;
}

Error ReplyError(Reply reply) {
  std::string text = reply.Summary();
  // The summary is taken before the reply is moved into the detail.
  return Error(std::move(text)).WithDetail(std::make_shared<ReplyDetail>(std::move(reply)));
}

Error ReplyError(int code, EnhancedCode enhanced, std::string text) {
  return ReplyError(Reply{code, enhanced, std::move(text)});
}

const Reply* AsReply(const Error& err) {
  const auto* d = err.As<ReplyDetail>();
  return d != nullptr ? &d->reply : nullptr;
}

SplitText SplitEnhanced(std::string_view text) {
  // RFC 3463 §2: class "." 1*3digit "." 1*3digit, then a blank or the end.
  size_t end = text.find(' ');
  // Without a blank, npos makes the whole text the candidate token.
  std::string_view token = text.substr(0, end);
  auto parts = Split(token, ".");
  // Subject and detail are limited to three digits, so stoi cannot overflow; on failure the whole
  // text comes back with an empty code.
  if (parts.size() != 3 || (parts[0] != "2" && parts[0] != "4" && parts[0] != "5") || !Digits(parts[1], 3) ||
      !Digits(parts[2], 3))
    return {{}, text};
  // The class is one character, '2', '4' or '5', so subtracting '0' yields its value.
  EnhancedCode code{parts[0][0] - '0', std::stoi(parts[1]), std::stoi(parts[2])};
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return {code, rest};
}

Result<Reply> ReadReply(LineReader& in) {
  // Caps how many lines a misbehaving server can add to one reply.
  constexpr int kMaxLines = 1000;
  Reply reply;
  for (int n = 0;; ++n) {
    if (n == kMaxLines) return Fail("SMTP-Antwort mit zu vielen Zeilen");
    auto line = in.ReadLine();
    if (!line) return Fail(line.error());
    std::string_view l = *line;
    // Each line needs three digits, the first from 2 to 5, followed by nothing, a blank or a
    // hyphen.
    if (l.size() < 3 || !Digits(l.substr(0, 3), 3) || l[0] < '2' || l[0] > '5' ||
        (l.size() > 3 && l[3] != ' ' && l[3] != '-'))
      return Fail("ungültige SMTP-Antwort: " + Quote(l));
    int code = std::stoi(std::string(l.substr(0, 3)));
    if (n > 0 && code != reply.code) return Fail("ungültige SMTP-Antwort: " + Quote(l));
    reply.code = code;
    // A bare "250" or "250 " gives empty text.
    std::string_view text = l.size() > 4 ? l.substr(4) : std::string_view();
    auto split = SplitEnhanced(text);
    // Only the first line sets the code; a later line with a different enhanced code keeps it as
    // text.
    if (n == 0) reply.enhanced = split.enhanced;
    if (!split.enhanced.Empty() && split.enhanced == reply.enhanced) text = split.rest;
    if (n > 0) reply.text += '\n';
    reply.text += text;
    // A line of three digits alone or with a blank ends the reply; a hyphen continues it.
    if (l.size() <= 3 || l[3] == ' ') return reply;
  }
}

}  // namespace pw::smtp
