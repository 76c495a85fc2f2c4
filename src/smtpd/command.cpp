/*
 * Parses SMTP command lines without any state. ParseCommand splits off the verb. ParsePathArg then
 * takes the argument of MAIL or RCPT: it finds the path after the prefix and colon, drops a source
 * route, and checks the mailbox with ValidMailbox. It then collects the ESMTP parameters that
 * follow, checking them with ValidKeyword and ValidValue. Every failure gives the same syntax
 * text, except a bad parameter, whose text names the token.
 */
#include "smtpd/command.h"

#include "base/text.h"

namespace pw::smtpd {

namespace {

// Verbs longer than this are rejected.
constexpr size_t kMaxVerb = 16;

bool IsAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// esmtp-keyword = (ALPHA / DIGIT) *(ALPHA / DIGIT / "-")
bool ValidKeyword(std::string_view k) {
  if (k.empty() || !(IsAlpha(k[0]) || IsDigit(k[0]))) return false;
  for (char c : k)
    if (!(IsAlpha(c) || IsDigit(c) || c == '-')) return false;
  return true;
}

// esmtp-value = 1*(%d33-60 / %d62-126)
bool ValidValue(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Besides controls, blank and DEL, '=' (61) is excluded, so a value can never hold a second
    // "=".
    if (u < 33 || u > 126 || c == '=') return false;
  }
  return true;
}

// A mailbox as the path carries it: no control characters and no blanks
// outside a quoted local part.
bool ValidMailbox(std::string_view m) {
  bool quoted = false;
  for (size_t i = 0; i < m.size(); ++i) {
    auto u = static_cast<unsigned char>(m[i]);
    // Controls and DEL fail even inside quotes.
    if (u < 32 || u == 127) return false;
    // Inside quotes a backslash escapes the next byte, so an escaped quote does not end the quoted
    // part; a backslash as the last byte fails.
    if (quoted && m[i] == '\\') {
      ++i;
      if (i == m.size()) return false;
      continue;
    }
    if (m[i] == '"') quoted = !quoted;
    // Outside quotes, a blank or angle bracket fails. An unclosed quote fails at the end.
    if (!quoted && (m[i] == ' ' || m[i] == '<' || m[i] == '>')) return false;
  }
  return !quoted;
}

}  // namespace

Command ParseCommand(std::string_view line) {
  Command cmd;
  size_t i = 0;
  while (i < line.size() && i <= kMaxVerb && IsAlpha(line[i])) ++i;
  // The verb must be followed by the end or a blank; "MAIL:FROM" and "HELO1" give an empty verb.
  if (i == 0 || i > kMaxVerb || (i < line.size() && !IsBlank(line[i]))) return cmd;
  cmd.verb = ToUpperASCII(line.substr(0, i));
  // All leading blanks go, so "MAIL  FROM:<a>" gives the argument "FROM:<a>".
  cmd.arg = std::string(TrimBlanks(line.substr(i)));
  return cmd;
}

Result<PathArg> ParsePathArg(std::string_view arg, std::string_view prefix) {
  // Any prefix other than "FROM" is named RCPT TO in the message.
  const std::string syntax = "Syntax: " + std::string(prefix == "FROM" ? "MAIL FROM" : "RCPT TO") + ":<Adresse>";
  // The prefix matches in any case, and blanks may surround the colon: "from : <a>" passes.
  if (arg.size() < prefix.size() || !EqualFoldASCII(arg.substr(0, prefix.size()), prefix)) return Fail(syntax);
  std::string_view rest = TrimBlanks(arg.substr(prefix.size()));
  if (rest.empty() || rest[0] != ':') return Fail(syntax);
  rest = TrimBlanks(rest.substr(1));
  if (rest.empty()) return Fail(syntax);

  std::string_view path;
  if (rest[0] == '<') {
    // The closing bracket is the first one outside a quoted local part.
    bool quoted = false;
    size_t end = std::string_view::npos;
    // The scan starts after '<', so in <"a>b"@c> only the last bracket closes the path.
    for (size_t i = 1; i < rest.size(); ++i) {
      char c = rest[i];
      // An escape may skip past the end; the loop then ends without a closing bracket and the path
      // fails.
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '>') {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) return Fail(syntax);
    path = rest.substr(1, end - 1);
    rest = rest.substr(end + 1);
    // Anything glued to the closing bracket, as in "<a@b>SIZE=1", is a syntax error.
    if (!rest.empty() && !IsBlank(rest[0])) return Fail(syntax);
  } else {
    // Without brackets the path runs to the first blank; an empty address, as for "<>", is only
    // possible in bracket form.
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    path = rest.substr(0, end);
    rest = rest.substr(end);
  }
  // From "@a,@b:user@c" only "user@c" remains; a route with no colon, or nothing after it, fails.
  if (!path.empty() && path[0] == '@') {
    // A source route: the mailbox follows the first colon.
    size_t colon = path.find(':');
    if (colon == std::string_view::npos) return Fail(syntax);
    path = path.substr(colon + 1);
    if (path.empty()) return Fail(syntax);
  }
  if (!ValidMailbox(path)) return Fail(syntax);

  PathArg out;
  out.address = std::string(path);
  rest = TrimBlanks(rest);
  // Parameters are blank-separated tokens kept in their order, duplicates included.
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    rest = TrimBlanks(rest.substr(end));
    Param p;
    size_t eq = token.find('=');
    std::string_view key = token.substr(0, eq);
    if (!ValidKeyword(key)) return Fail("Ungültiger Parameter " + Quote(token));
    p.keyword = ToUpperASCII(key);
    // "BODY" alone is a keyword without a value, while "SIZE=" fails because its value is empty.
    if (eq != std::string_view::npos) {
      std::string_view value = token.substr(eq + 1);
      if (!ValidValue(value)) return Fail("Ungültiger Parameter " + Quote(token));
      p.value = std::string(value);
      p.hasValue = true;
    }
    out.params.push_back(std::move(p));
  }
  return out;
}

}  // namespace pw::smtpd
