/*
 * Implements the address and prefix types and their text and socket conversions. An Addr holds 16
 * bytes, a bit length (0 invalid, 32 or 128) and an optional zone; a Prefix pairs an Addr with a
 * length that stays -1 when invalid. ParseAddr splits off the zone and hands the rest to
 * inet_pton, ParsePrefix adds a checked length, and ParseNet picks one of the two for an
 * administrator's entry and clears host bits. AddrFromNet unmaps what it returns, so dual-stack
 * peers compare equal to IPv4 networks, and Contains reparses every network text on each call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "netutil/netutil.h"

namespace pw::netutil {

namespace {

// The ::ffff:0:0/96 prefix, compared against the first 12 bytes of an IPv6 address.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Whether the first `bits` bits of a and b agree.
bool PrefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  // Whole bytes are compared with memcmp, then the leftover bits under a mask from the top of the
  // next byte. For bits=20: full=2, rest=4, mask 0xf0 on byte 2. For bits=128, rest is 0, so a[16]
  // is never read.
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& bytes) {
  Addr a;
  a.bits_ = 32;
  // Bytes 4 to 15 keep their zero default, so equal IPv4 addresses compare and hash equal.
  std::memcpy(a.b_.data(), bytes.data(), 4);
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& bytes, std::string zone) {
  Addr a;
  a.bits_ = 128;
  a.b_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::Is4In6() const {
  return Is6() && std::memcmp(b_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

bool Addr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (Is6()) {
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b_ == kLoop;
  }
  return false;
}

bool Addr::IsPrivate() const {
  // For 172.16/12 the second byte's top nibble must be 1, so 16 to 31 match and 172.32 (0x20) does
  // not.
  if (Is4()) return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xf0) == 16) || (b_[0] == 192 && b_[1] == 168);
  // Masking off the low bit of the first byte covers both fc and fd.
  if (Is6()) return (b_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return b_[0] == 169 && b_[1] == 254;
  // For fe80::/10 the top two bits of the second byte must be 10, which gives fe80 through febf.
  if (Is6()) return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
  return false;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
    return buf;
  }
  if (Is6()) {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
    std::string out = buf;
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  return "invalid IP";
}

// An invalid address or a length outside 0..BitLen leaves bits_ at -1, so an IPv4 address with 33
// is invalid. Length 0 is valid and contains every address of that family.
Prefix::Prefix(const netutil::Addr& addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr;
  bits_ = bits;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.Bytes();
  for (int i = 0; i < 16; ++i) {
    // The bits kept in byte i. For /20, bytes 0 and 1 keep 8, byte 2 keeps 4 (0xf0), and the rest
    // are cleared.
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  if (addr_.Is4()) return {netutil::Addr::From4({b[0], b[1], b[2], b[3]}), bits_};
  return {netutil::Addr::From16(b), bits_};
}

bool Prefix::Contains(const netutil::Addr& ip) const {
  // The families must match, so a mapped IPv6 address never matches an IPv4 prefix.
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen()) return false;
  return PrefixEqual(addr_.Bytes(), ip.Bytes(), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Addr> ParseAddr(std::string_view text) {
  std::string s(text);
  auto bad = [&] { return Fail("ungültige IP-Adresse " + Quote(text)); };
  // Without a colon only the IPv4 parser is tried, so a '%' in such text makes inet_pton fail.
  if (s.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return bad();
    return Addr::From4(b);
  }
  std::string zone;
  // The zone is split at the first '%' before parsing; "fe80::1%" with an empty zone is rejected.
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return bad();
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return bad();
  return Addr::From16(b, std::move(zone));
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&] { return Fail("ungültiges Netz " + Quote(text)); };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return bad();
  // Decimal only, no sign and no leading zero, at most three digits.
  if (!AllDigits(bitsText) || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return bad();
  auto addr = ParseAddr(addrText);
  if (!addr) return bad();
  // With at most three digits stoi cannot overflow. The range check is the constructor's, so "/33"
  // on IPv4 or "/129" on IPv6 gives an invalid prefix and the error.
  Prefix p(*addr, std::stoi(std::string(bitsText)));
  if (!p.IsValid()) return bad();
  return p;
}

Result<Prefix> ParseNet(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.find('/') == std::string_view::npos) {
    auto addr = ParseAddr(s);
    if (!addr) return Fail(addr.error());
    return Prefix(addr->WithoutZone(), addr->BitLen());
  }
  auto p = ParsePrefix(s);
  if (!p) return Fail(p.error());
  return p->Masked();
}

Addr AddrFromNet(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  // The length check keeps a short buffer from being read as a full sockaddr_in or sockaddr_in6.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    // Built without a zone, so the scope id is never used, then unmapped.
    return Addr::From16(b).Unmap();
  }
  return {};
}

Addr AddrFromNet(std::string_view addrPort) {
  // The port is split off at the last colon, so "[::1]:25" gives host "[::1]" and port "25". At
  // most five digits keeps stoi in range, and 65536 to 99999 are rejected.
  size_t colon = addrPort.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addrPort.substr(0, colon), port = addrPort.substr(colon + 1);
  if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return {};
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return {};  // "[1.2.3.4]:25" is no IPv6 form
  } else if (host.find(':') != std::string_view::npos) {
    return {};  // IPv6 needs its brackets before a port
  }
  auto addr = ParseAddr(host);
  if (!addr) return {};
  return addr->WithoutZone().Unmap();
}

bool Contains(const std::vector<std::string>& nets, const Addr& ip) {
  // Unmapped once. Entries that fail ParseNet are skipped on every call.
  Addr a = ip.Unmap();
  for (const auto& n : nets) {
    auto p = ParseNet(n);
    if (p && p->Contains(a)) return true;
  }
  return false;
}

}  // namespace pw::netutil

// The hash mixes all 16 bytes, the shifted zone hash and the bit length. Equal Addrs share all
// three, so they hash equally.
size_t std::hash<pw::netutil::Addr>::operator()(const pw::netutil::Addr& a) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(a.Bytes().data()), a.Bytes().size());
  return std::hash<std::string_view>()(bytes) ^ (std::hash<std::string>()(a.Zone()) << 1) ^
         static_cast<size_t>(a.BitLen());
}
