#include "mimeutil/address.h"

#include <string>

#include "mimeutil/gmime.h"

namespace pw::mimeutil {

namespace {

bool ValidAddrSpec(const char* addr) {
  if (addr == nullptr) return false;
  std::string_view a(addr);
  size_t at = a.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < a.size();
}

void Collect(InternetAddressList* list, std::vector<Address>& out, bool& ok) {
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);  // borrowed
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      if (!ValidAddrSpec(addr)) {
        ok = false;
        return;
      }
      const char* name = internet_address_get_name(ia);
      out.push_back(Address{name != nullptr ? name : "", addr});
    } else if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      Collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, ok);
      if (!ok) return;
    }
  }
}

// Counts the non-empty top-level elements of an address list (a group
// counts as one): the library skips an element it cannot read without
// saying so, and a shortfall against this count reveals that.
// -1 for a text that cannot be an address list because of its angle
// brackets (RFC 5322 §3.4): a '>' that closes no '<', a second '<', an
// angle-addr after an addr-spec ("a@b <c@d>"), a semicolon inside the
// angle-addr, a comma inside it outside an obsolete route ("<a@b,c>"), or
// anything but blanks and comments after the angle-addr; a quoted string,
// comment or angle-addr left open. The library's parser leaks memory on
// those forms, so they never reach it.
int CountElements(std::string_view text) {
  int count = 0;
  bool content = false;
  int comment = 0;
  bool quoted = false, angle = false, group = false;
  // Within the current mailbox: an '@' outside angle brackets was seen; the
  // angle-addr was closed. Inside angle brackets: nothing read yet; an
  // obsolete route ("<@a,@b:x@y>", RFC 5322 §4.4) is open.
  bool addrSpec = false, closed = false;
  bool angleFirst = false, route = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    switch (c) {
      case '"':
        if (closed) return -1;
        quoted = true;
        content = true;
        break;
      case '(':
        comment = 1;
        break;
      case '<':
        if (angle || addrSpec || closed) return -1;
        angle = angleFirst = true;
        route = false;
        content = true;
        break;
      case '>':
        if (!angle) return -1;
        angle = false;
        closed = true;
        break;
      case ':':
        if (!angle) {
          if (closed) return -1;
          group = true;
          addrSpec = false;
        }
        route = angleFirst = false;
        content = true;
        break;
      case ';':
        if (angle) return -1;
        group = addrSpec = closed = false;
        break;
      case ',':
        if (!angle) {
          addrSpec = closed = false;
          if (!group) {
            if (content) ++count;
            content = false;
          }
        } else if (!route) {
          return -1;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        if (closed) return -1;
        if (c == '@' && !angle) addrSpec = true;
        if (angle && angleFirst) route = c == '@';
        angleFirst = false;
        content = true;
    }
  }
  // A quoted string, comment or angle-addr that never closes.
  if (quoted || comment > 0 || angle) return -1;
  if (content) ++count;
  return count;
}

struct Parsed {
  std::vector<Address> addresses;
  bool ok = true;
  bool sawGroup = false;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  const int elements = CountElements(text);
  if (elements < 0) {
    p.ok = false;
    return p;
  }
  StrictOptions options;
  std::string input(text);
  GPtr<InternetAddressList> list(internet_address_list_parse(options.get(), input.c_str()));
  if (!list || options.Warned()) {
    p.ok = false;
    return p;
  }
  int n = internet_address_list_length(list.get());
  if (n != elements) {
    p.ok = false;
    return p;
  }
  for (int i = 0; i < n; ++i)
    if (INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list.get(), i))) p.sawGroup = true;
  Collect(list.get(), p.addresses, p.ok);
  return p;
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  Parsed p = Parse(text);
  if (!p.ok || p.sawGroup || p.addresses.empty()) return Fail("keine gültige Adresse");
  if (p.addresses.size() != 1) return Fail("mehr als eine Adresse");
  return p.addresses.front();
}

Result<std::vector<Address>> ParseAddressList(std::string_view text) {
  Parsed p = Parse(text);
  if (!p.ok || p.addresses.empty()) return Fail("Adressliste nicht lesbar");
  return p.addresses;
}

std::string FormatAddress(const Address& address) {
  EnsureInit();
  GPtr<InternetAddress> mb(
      internet_address_mailbox_new(address.Name.empty() ? nullptr : address.Name.c_str(), address.Address.c_str()));
  GMimeFormatOptions* fmt = g_mime_format_options_get_default();  // library-owned
  GString s(internet_address_to_string(mb.get(), fmt, TRUE));
  return s ? std::string(s.get()) : address.Address;
}

}  // namespace pw::mimeutil
