/*
 * Tests the IP helpers. ParseNet and ParseAddr turn text into Prefix and Addr values, which
 * Contains and the class predicates then query. AddrFromNet reads a peer from a socket structure
 * or from host:port text. LocalIPv4s and SuggestServerIP choose among local IPv4 networks. Most
 * interface tests inject a lambda that returns a fixed list, so filtering and ordering are checked
 * without depending on the host. Only the last test reads the real system list, and it checks
 * properties of the result rather than exact entries.
 */
#include "netutil/netutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace pw::netutil {
namespace {

TEST(ParseNet, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      {" 192.168.1.20 ", "192.168.1.20/32"},
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"\t10.1.2.3/8\n", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.5.4/12", "172.16.0.0/12"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::77/32", "2001:db8::/32"},
      {"2001:db8:1:2:3:4:5:6/127", "2001:db8:1:2:3:4:5:6/127"},
      {"::ffff:192.168.1.5", "::ffff:192.168.1.5/128"},
      {"192.168.1.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"printer", nullptr},
      {"", nullptr},
      {"192.168.1.300", nullptr},
      {"192.168.01.3", nullptr},  // leading zero: octal or decimal? refused
      {"192.168.1", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"fe80::1%eth0/64", nullptr},  // no zone in a network
      {"fe80::1%", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"192.168.1.0 /24", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParseNet(c.in);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when p
      // holds a value, so p->String() shows the prefix that was wrongly accepted.
      EXPECT_FALSE(p) << c.in << " → " << p->String();
      continue;
    }
    // Here the message is built only when p is empty, so p.error() is read only when there is an
    // error to read.
    ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->String(), c.want) << c.in;
    // A zone in the input, as in "fe80::1%eth0", is dropped from the address the prefix keeps.
    EXPECT_TRUE(p->Address().Zone().empty());
  }
  // Both messages quote the raw input. A text that is not an address and a prefix length out of
  // range produce different wording.
  EXPECT_EQ(ParseNet("printer").error().Message(), "ungültige IP-Adresse \"printer\"");
  EXPECT_EQ(ParseNet("192.168.1.0/33").error().Message(), "ungültiges Netz \"192.168.1.0/33\"");
}

// Unlike ParseNet, ParseAddr keeps the zone, and String prints hex digits in lower case even when
// the input used upper case.
TEST(ParseAddr, KeepsZoneAndFormats) {
  auto a = ParseAddr("FE80::1%eth0");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Zone(), "eth0");
  EXPECT_EQ(a->String(), "fe80::1%eth0");
  EXPECT_TRUE(a->IsLinkLocalUnicast());
  EXPECT_EQ(Addr().String(), "invalid IP");
  // A v4-mapped address compares unequal to its IPv4 form; Unmap is what makes the two equal.
  EXPECT_EQ(ParseAddr("::ffff:10.0.0.1")->Unmap(), *ParseAddr("10.0.0.1"));
  EXPECT_NE(*ParseAddr("::ffff:10.0.0.1"), *ParseAddr("10.0.0.1"));
}

TEST(AddrClasses, Table) {
  struct Case {
    const char* ip;
    bool loopback, priv, linkLocal;
  } cases[] = {
      {"127.0.0.1", true, false, false},      {"::1", true, false, false},          {"10.255.0.1", false, true, false},
      {"172.31.255.255", false, true, false}, {"172.32.0.1", false, false, false},  {"192.168.0.2", false, true, false},
      {"192.169.0.2", false, false, false},   {"fd12::1", false, true, false},      {"fe00::1", false, false, false},
      {"169.254.3.4", false, false, true},    {"203.0.113.7", false, false, false},
  };
  for (const auto& c : cases) {
    Addr a = *ParseAddr(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
  }
}

// Entries that do not parse are skipped, so one bad text does not spoil the list, and an empty
// list matches nothing. An IPv4 network never matches an IPv6 address and vice versa. A mapped
// address is unmapped first, so it matches IPv4 networks only.
TEST(Contains, Table) {
  struct Case {
    std::vector<std::string> nets;
    const char* ip;
    bool want;
  } cases[] = {
      {{"192.168.1.0/24"}, "::ffff:192.168.1.5", true},
      {{"192.168.1.0/24", "kein netz"}, "10.0.0.1", false},
      {{"kein netz", "10.0.0.0/8"}, "10.0.0.1", true},
      {{}, "10.0.0.1", false},
      {{"192.168.1.20"}, "192.168.1.20", true},
      {{"192.168.1.20"}, "192.168.1.21", false},
      {{"0.0.0.0/0"}, "2001:db8::1", false},  // families never mix
      {{"::/0"}, "10.0.0.1", false},
      {{"::/0"}, "::ffff:10.0.0.1", false},  // unmapped first: it is IPv4
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"fe80::/10"}, "fe80::1%eth0", true},
      {{"10.0.0.0/8"}, "", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseAddr(c.ip);
    // An address that fails to parse becomes a default Addr, which every case expects no network
    // to contain.
    EXPECT_EQ(Contains(c.nets, ip ? *ip : Addr()), c.want) << c.ip;
  }
}

// A v4-mapped IPv6 socket address comes back as plain IPv4. A non-IP family, or a length shorter
// than the structure, yields an invalid Addr.
TEST(AddrFromNet, SocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.9", &in.sin_addr);
  EXPECT_EQ(AddrFromNet(reinterpret_cast<sockaddr*>(&in), sizeof in).String(), "192.0.2.9");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_scope_id = 2;
  inet_pton(AF_INET6, "::ffff:192.0.2.9", &in6.sin6_addr);
  Addr mapped = AddrFromNet(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  EXPECT_TRUE(mapped.Is4());
  EXPECT_EQ(mapped.String(), "192.0.2.9");
  // The scope id set above does not show up as a zone in the printed address.
  inet_pton(AF_INET6, "fe80::7", &in6.sin6_addr);
  EXPECT_EQ(AddrFromNet(reinterpret_cast<sockaddr*>(&in6), sizeof in6).String(), "fe80::7");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(AddrFromNet(reinterpret_cast<sockaddr*>(&un), sizeof un).IsValid());
  EXPECT_FALSE(AddrFromNet(reinterpret_cast<sockaddr*>(&in), 2).IsValid());  // truncated
}

// The text form needs host:port, with an IPv6 host in brackets. The port must be present and fit
// in 16 bits, a bracketed IPv4 host is refused, and a bracketed zone is dropped from the result.
TEST(AddrFromNet, TextForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"192.0.2.9:25", "192.0.2.9"},
      {"[::ffff:192.0.2.9]:587", "192.0.2.9"},
      {"[2001:db8::1]:25", "2001:db8::1"},
      {"[fe80::1%eth0]:25", "fe80::1"},
      {"2001:db8::1:25", nullptr},
      {"192.0.2.9", nullptr},
      {"192.0.2.9:", nullptr},
      {"192.0.2.9:99999", nullptr},
      {"[192.0.2.9]:25", nullptr},
      {"/run/postwerft/control.sock", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Addr a = AddrFromNet(std::string_view(c.in));
    if (c.want == nullptr)
      EXPECT_FALSE(a.IsValid()) << c.in;
    else
      EXPECT_EQ(a.String(), c.want) << c.in;
  }
}

// An interface list as the injected source returns it.
InterfaceSource Ifaces(std::vector<Interface> list) {
  // The list is captured by value, so each call of the source returns the same entries.
  return [list] { return Result<std::vector<Interface>>(list); };
}
// Builds an interface address from an address text and a netmask text; both must parse, because
// the results are dereferenced unchecked.
InterfaceAddr V4(const char* ip, const char* mask) {
  return {*ParseAddr(ip), *ParseAddr(mask)};
}

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(LocalIPv4s, FiltersAndOrders) {
  auto src = Ifaces({
      {"lo", true, true, {V4("127.0.0.1", "255.0.0.0")}},
      {"eth0", true, false, {V4("203.0.113.7", "255.255.255.0"), V4("169.254.1.1", "255.255.0.0")}},
      {"eth1", true, false, {V4("192.168.0.2", "255.255.255.0"), {*ParseAddr("fd00::2"), *ParseAddr("ffff::")}}},
      {"down0", false, false, {V4("10.9.9.9", "255.0.0.0")}},
      {"odd", true, false, {V4("198.51.100.4", "255.0.255.0")}},
      {"mapped", true, false, {{*ParseAddr("::ffff:10.1.2.3"), *ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:0")}}},
  });
  EXPECT_EQ(Texts(LocalIPv4s(src)),
            (std::vector<std::string>{"192.168.0.2/24", "10.1.2.3/16", "203.0.113.7/24", "198.51.100.4/0"}));

  // A source that fails produces an empty list, not an error.
  InterfaceSource failing = [] { return Result<std::vector<Interface>>(Fail("kaputt")); };
  EXPECT_TRUE(LocalIPv4s(failing).empty());
}

// A local address is chosen when it lies in a device network or its own network holds a device
// address. Unparsable and IPv6 entries are ignored. With no match, the first local address in the
// ordered list wins, here 10.0.0.5.
TEST(SuggestServerIP, Table) {
  auto two = Ifaces({{"eth0", true, false, {V4("10.0.0.5", "255.0.0.0")}},
                     {"eth1", true, false, {V4("192.168.1.10", "255.255.255.0")}}});
  struct Case {
    std::vector<std::string> nets;
    const char* want;
  } cases[] = {
      {{"192.168.1.50"}, "192.168.1.10"},
      {{"172.20.0.0/16"}, "10.0.0.5"},
      {{"kaputt", "fd00::/8", "192.168.1.0/24"}, "192.168.1.10"},
      {{"192.168.0.0/16"}, "192.168.1.10"},  // the device network contains the local address
      {{}, "10.0.0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestServerIP(c.nets, two), c.want) << c.nets.size();

  auto none = Ifaces({{"lo", true, true, {V4("127.0.0.1", "255.0.0.0")}}});
  // When the source offers nothing but loopback, the loopback address is returned even though
  // LocalIPv4s would filter it out.
  EXPECT_EQ(SuggestServerIP({"192.168.1.50"}, none), "127.0.0.1");
}

// Runs against the real host, so only properties are checked. The filtered list holds usable IPv4
// addresses only, while the raw list must still show an IPv4 loopback address on a loopback
// interface.
TEST(LocalIPv4s, SystemListHoldsOnlyUsableIPv4) {
  for (const auto& p : LocalIPv4s()) {
    EXPECT_TRUE(p.Address().Is4()) << p.String();
    EXPECT_FALSE(p.Address().IsLoopback()) << p.String();
    EXPECT_FALSE(p.Address().IsLinkLocalUnicast()) << p.String();
  }
  auto ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces);
  bool sawLoopback = false;
  for (const auto& i : *ifaces)
    for (const auto& a : i.Addrs)
      if (i.Loopback && a.IP.Is4()) sawLoopback = sawLoopback || a.IP.IsLoopback();
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace pw::netutil
