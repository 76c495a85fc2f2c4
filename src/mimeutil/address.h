// RFC 5322 addresses (RFC 5322 §3.4): a bare addr-spec or a display name
// with the address in angle brackets. Display names come back decoded
// (RFC 2047) as UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::mimeutil {

struct Address {
  std::string Name;     // display name, decoded; may be empty
  std::string Address;  // local@domain as written (case kept)
};

// Exactly one mailbox with a local part and a domain; anything else (a
// list, a group, a missing "@", trailing text) is an error.
Result<Address> ParseAddress(std::string_view text);

// A whole address list (To, Cc, From fields); groups contribute their
// members. Fails when the parser had to skip or guess anything.
Result<std::vector<Address>> ParseAddressList(std::string_view text);

// The address in header form: encoded display name (when present) and the
// address in angle brackets, or the bare address.
std::string FormatAddress(const Address& address);

}  // namespace pw::mimeutil
