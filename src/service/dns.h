// Name resolution for the control methods and the diagnostics, on c-ares:
// forward lookups (host name to addresses) and reverse lookups (address to
// names), each bounded by the caller's context — its deadline is a hard
// limit, unlike the system resolver, whose time-outs are its own. A
// Resolver owns one c-ares channel and is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pw::service {

class Resolver {
 public:
  static Result<std::unique_ptr<Resolver>> New();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The host's addresses as text, in the resolver's order (an IP literal
  // gives itself). /etc/hosts is consulted before DNS.
  Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);
  // The names of an address (PTR, or /etc/hosts), each as the answer
  // spells it.
  Result<std::vector<std::string>> LookupAddr(const Context& ctx, std::string_view ip);

 private:
  struct Channel;
  explicit Resolver(std::unique_ptr<Channel> ch);
  // Drives the channel until done is set or ctx ends (the queries are then
  // cancelled and their callbacks run).
  Result<> wait(const Context& ctx, const bool& done);

  std::unique_ptr<Channel> ch_;
};

}  // namespace pw::service
