// IP addresses and networks as the intake, the ban list, the device
// validation and the control methods need them: parsing the address or
// CIDR entries administrators type for devices, turning a peer's socket
// address into a plain address, matching addresses against device
// networks, and choosing which of this computer's IPv4 addresses devices
// should use as their SMTP server. Pure functions; no state, no locks.
//
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d, RFC 4291 §2.5.5.2) are
// unmapped wherever an address is compared, so a dual-stack listener sees
// IPv4 clients as IPv4.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::netutil {

// An IPv4 or IPv6 address (IPv6 possibly with a zone), or the invalid
// address (the default value), which matches nothing.
class Addr {
 public:
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& bytes);
  static Addr From16(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  [[nodiscard]] bool IsValid() const { return bits_ != 0; }
  [[nodiscard]] bool Is4() const { return bits_ == 32; }
  [[nodiscard]] bool Is6() const { return bits_ == 128; }
  [[nodiscard]] bool Is4In6() const;
  // 32, 128, or 0 for the invalid address.
  [[nodiscard]] int BitLen() const { return bits_; }
  [[nodiscard]] const std::string& Zone() const { return zone_; }
  // The first BitLen()/8 bytes are the address.
  [[nodiscard]] const std::array<uint8_t, 16>& Bytes() const { return b_; }

  // ::ffff:a.b.c.d becomes a.b.c.d; every other address stays as it is.
  [[nodiscard]] Addr Unmap() const;
  [[nodiscard]] Addr WithoutZone() const;

  [[nodiscard]] bool IsLoopback() const;
  // RFC 1918 (10/8, 172.16/12, 192.168/16) and fc00::/7 (RFC 4193).
  [[nodiscard]] bool IsPrivate() const;
  // 169.254/16 and fe80::/10.
  [[nodiscard]] bool IsLinkLocalUnicast() const;

  // "192.168.1.5", "fe80::1%eth0", "::ffff:10.0.0.1"; "invalid IP" for the
  // invalid address.
  [[nodiscard]] std::string String() const;

  friend auto operator<=>(const Addr&, const Addr&) = default;
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  int bits_ = 0;                 // 0 invalid, 32 IPv4, 128 IPv6
  std::array<uint8_t, 16> b_{};  // IPv4 in the first four bytes, rest zero
  std::string zone_;             // IPv6 only
};

// An address with a prefix length (0–32 for IPv4, 0–128 for IPv6).
class Prefix {
 public:
  Prefix() = default;  // invalid
  // An out-of-range length gives the invalid prefix.
  Prefix(const netutil::Addr& addr, int bits);

  [[nodiscard]] bool IsValid() const { return bits_ >= 0; }
  [[nodiscard]] const netutil::Addr& Address() const { return addr_; }
  [[nodiscard]] int Bits() const { return bits_; }
  // The same prefix with the host bits cleared.
  [[nodiscard]] Prefix Masked() const;
  // The first Bits() bits agree. An IPv4 prefix never contains an IPv6
  // address and the reverse (unmap first where that matters); zones are
  // not compared.
  [[nodiscard]] bool Contains(const netutil::Addr& ip) const;
  // "192.168.1.0/24"; "invalid Prefix" when invalid.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  netutil::Addr addr_;
  int bits_ = -1;
};

// A dotted IPv4 quad (no leading zeros) or IPv6 text with an optional zone
// ("fe80::1%eth0"). Error: "ungültige IP-Adresse %q".
Result<Addr> ParseAddr(std::string_view text);
// "address/length" without a zone; the host bits are kept.
// Error: "ungültiges Netz %q".
Result<Prefix> ParsePrefix(std::string_view text);

// One entry as administrators type it for a device: an address (full-length
// prefix, zone removed) or a CIDR network (host bits cleared, so
// 192.168.1.77/24 becomes 192.168.1.0/24). Blanks around it are ignored.
Result<Prefix> ParseNet(std::string_view text);

// The peer's IP address of a socket address: the bytes of an AF_INET or
// AF_INET6 address (zone dropped, unmapped); any other family gives the
// invalid address.
Addr AddrFromNet(const sockaddr* sa, socklen_t len);
// The same from the text form "ip:port" / "[ipv6]:port" that net::Conn
// reports; text that is not address-and-port gives the invalid address.
Addr AddrFromNet(std::string_view addrPort);

// Whether any of the network texts (parsed with ParseNet; entries that do
// not parse are skipped) contains the unmapped address. Empty list: false.
bool Contains(const std::vector<std::string>& nets, const Addr& ip);

// --- this computer's interfaces ------------------------------------------------

struct InterfaceAddr {
  Addr IP;
  Addr Mask;  // the network mask in address form (255.255.255.0)
};

struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<InterfaceAddr> Addrs;
};

// Where the interface list comes from; tests inject their own.
using InterfaceSource = std::function<Result<std::vector<Interface>>()>;

// The system's interfaces from getifaddrs(3), in its order, addresses
// grouped by interface.
Result<std::vector<Interface>> SystemInterfaces();

// This computer's IPv4 addresses with their interfaces' prefix lengths
// (host bits kept): interfaces that are up and not loopback, IPv6 and
// link-local addresses skipped, private addresses (RFC 1918) first,
// otherwise in interface order. An enumeration error gives an empty list.
std::vector<Prefix> LocalIPv4s();
std::vector<Prefix> LocalIPv4s(const InterfaceSource& source);

// The address a device with these networks should use to reach this
// computer: the first local IPv4 address whose network contains one of
// the device's IPv4 networks (or is contained by it), else the first local
// address, else "127.0.0.1".
std::string SuggestServerIP(const std::vector<std::string>& deviceNets);
std::string SuggestServerIP(const std::vector<std::string>& deviceNets, const InterfaceSource& source);

}  // namespace pw::netutil

template <>
struct std::hash<pw::netutil::Addr> {
  size_t operator()(const pw::netutil::Addr& a) const noexcept;
};
