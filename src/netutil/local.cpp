/*
 * Reads this computer's interfaces with getifaddrs and works out which IPv4 addresses devices
 * could use to reach it. SystemInterfaces merges the per-family list entries into one Interface
 * per name. LocalIPv4s keeps up, non-loopback, non-link-local IPv4 addresses (mapped ones
 * included), turns netmasks into prefix lengths and puts private addresses first. SuggestServerIP
 * matches that list against a device's networks. The overloads taking an InterfaceSource let the
 * list be substituted; the others pass SystemInterfaces.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "netutil/netutil.h"

namespace pw::netutil {

namespace {

// Frees the getifaddrs list on every return path of SystemInterfaces.
struct FreeIfaddrs {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

Addr FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return {};
  // Passing sizeof(sockaddr_in) satisfies AddrFromNet's length check. Families other than AF_INET
  // and AF_INET6 give the invalid address.
  if (sa->sa_family == AF_INET) return AddrFromNet(sa, sizeof(sockaddr_in));
  if (sa->sa_family == AF_INET6) {
    // Not through AddrFromNet: a mask must not be unmapped on its own.
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return Addr::From16(b);
  }
  return {};
}

// Leading one bits of a mask; a mask that is not ones followed by zeros
// gives 0.
int MaskLength(const Addr& mask) {
  int n = mask.BitLen() / 8, ones = 0;
  bool zeroSeen = false;
  for (int i = 0; i < n; ++i) {
    uint8_t byte = mask.Bytes()[i];
    if (zeroSeen && byte != 0) return 0;
    int lead = std::countl_one(byte);
    if (lead < 8) {
      // Bits after the leading ones must all be zero: 0xf4 has four leading ones but leaves 0x40,
      // so the mask gives 0.
      if (static_cast<uint8_t>(byte << lead) != 0) return 0;
      zeroSeen = true;
    }
    ones += lead;
  }
  return ones;
}

}  // namespace

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail(Error::Wrap("Netzwerkschnittstellen lesen", SysError()));
  std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);
  std::vector<Interface> out;
  for (ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    std::string name = it->ifa_name != nullptr ? it->ifa_name : "";
    // An interface appears once per address family, so entries are merged by name, and Up and
    // Loopback come from its first entry.
    auto iface = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.Name == name; });
    if (iface == out.end()) {
      out.push_back(Interface{name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = out.end() - 1;
    }
    Addr ip = FromSockaddr(it->ifa_addr), mask = FromSockaddr(it->ifa_netmask);
    // Entries without an IP address or mask, such as link-layer ones, add only the interface.
    if (ip.IsValid() && mask.IsValid()) iface->Addrs.push_back({ip, mask});
  }
  return out;
}

std::vector<Prefix> LocalIPv4s() {
  return LocalIPv4s(SystemInterfaces);
}

std::vector<Prefix> LocalIPv4s(const InterfaceSource& source) {
  auto ifaces = source();
  if (!ifaces) return {};
  std::vector<Prefix> out;
  for (const auto& iface : *ifaces) {
    if (!iface.Up || iface.Loopback) continue;
    for (const auto& a : iface.Addrs) {
      Addr ip = a.IP.Unmap();
      if (!ip.Is4() || ip.IsLinkLocalUnicast()) continue;
      int bits = MaskLength(a.Mask);
      // A 128-bit mask on an IPv4-mapped address counts from the mapped part.
      if (a.Mask.Is6()) bits = bits >= 96 ? bits - 96 : 0;
      out.emplace_back(ip, bits);
    }
  }
  // The sort is stable, so interface order is kept within the private group and within the rest.
  std::stable_sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) {
    return a.Address().IsPrivate() && !b.Address().IsPrivate();
  });
  return out;
}

std::string SuggestServerIP(const std::vector<std::string>& deviceNets) {
  return SuggestServerIP(deviceNets, SystemInterfaces);
}

std::string SuggestServerIP(const std::vector<std::string>& deviceNets, const InterfaceSource& source) {
  std::vector<Prefix> local = LocalIPv4s(source);
  for (const auto& l : local) {
    Prefix localNet = l.Masked();
    for (const auto& n : deviceNets) {
      auto dev = ParseNet(n);
      if (!dev || !dev->Address().Is4()) continue;
      if (localNet.Contains(dev->Address()) || dev->Contains(l.Address())) return l.Address().String();
    }
  }
  // With no match the first local address wins, which is a private one when any exists.
  return local.empty() ? "127.0.0.1" : local.front().Address().String();
}

}  // namespace pw::netutil
