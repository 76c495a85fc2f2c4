/*
 * Exercises the TCP layer over loopback: data both ways, the address strings connections and
 * listeners report, deadlines and Shutdown or Close waking blocked reads, writes and accepts, and
 * the messages for a busy port and a refused dial. Connect builds a connected pair by accepting on
 * a second thread while the test thread dials.
 */
#include "net/conn.h"

#include <gtest/gtest.h>

#include <thread>

namespace pw::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair Connect(const std::string& host = "127.0.0.1") {
  Pair p;
  // Port 0 lets the system pick a free port, read back through Port().
  p.listener = std::move(*Listener::Listen(host, 0));
  // Accept blocks until the dial arrives, so it runs on its own thread; joining before returning
  // guarantees server is set.
  std::jthread accept([&] { p.server = std::move(*p.listener->Accept()); });
  p.client = std::move(*Conn::Dial(Context().WithTimeout(5s), host, p.listener->Port()));
  accept.join();
  return p;
}

// Stops at want bytes, at an orderly end (0) or at a failed read, so a short result shows where
// the transfer stopped.
std::string ReadAll(Conn& c, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Conn, BytesBothWaysAndAddresses) {
  Pair p = Connect();
  // The writer runs on its own thread because a 1 MiB write would block once kernel buffers fill
  // with nobody reading.
  std::string big(1 << 20, 'x');
  std::jthread writer([&] { ASSERT_TRUE(p.client->Write(big)); });
  EXPECT_EQ(ReadAll(*p.server, big.size()), big);
  writer.join();
  EXPECT_EQ(p.server->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(p.server->LocalAddr(), "127.0.0.1:" + std::to_string(p.listener->Port()));
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  p.client->Close();
  char c;
  // After the client closes, Read reports 0 bytes instead of an error.
  EXPECT_EQ(*p.server->Read(&c, 1), 0u);  // orderly end
}

TEST(Conn, AllInterfacesListenerShowsIPv4PeersAsIPv4) {
  auto l = Listener::Listen("", 0);
  ASSERT_TRUE(l);
  // An empty host binds all interfaces as IPv6, shown as [::], yet an IPv4 peer is reported as
  // plain 127.0.0.1.
  EXPECT_EQ((*l)->Addr(), "[::]:" + std::to_string((*l)->Port()));
  std::unique_ptr<Conn> server;
  std::jthread accept([&] { server = std::move(*(*l)->Accept()); });
  auto client = Conn::Dial(Context().WithTimeout(5s), "127.0.0.1", (*l)->Port());
  accept.join();
  EXPECT_EQ(server->RemoteIP(), "127.0.0.1");
  auto v6 = Listener::Listen("::1", 0);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:" + std::to_string((*v6)->Port()));
}

TEST(Conn, ReadDeadlineAndShutdownWakeBlockedReads) {
  Pair p = Connect();
  char c;
  // No data is sent, so the read can only end by the 50 ms deadline.
  p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = p.server->Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));

  // With the deadline cleared the read would wait forever; only Shutdown from another thread ends
  // it, as ErrClosed.
  p.server->SetReadDeadline(std::nullopt);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    p.server->Shutdown();
  });
  auto blocked = p.server->Read(&c, 1);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrClosed));
}

TEST(Conn, WriteDeadlineWhenThePeerStopsReading) {
  Pair p = Connect();
  p.server->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
  std::string chunk(1 << 20, 'x');
  Result<> r = Ok();
  // The server never reads, so buffers fill and a write blocks until the 200 ms deadline; up to
  // 200 attempts keep the loop bounded.
  for (int i = 0; i < 200 && r; ++i) r = p.server->Write(chunk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
}

TEST(Listener, CloseWakesAcceptAndBusyPortFails) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*l)->Close();
  });
  // Close from the other thread wakes this blocked Accept with ErrClosed.
  auto c = (*l)->Accept();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrClosed));

  auto taken = Listener::Listen("127.0.0.1", 0);
  // taken is still open and holds the port, so binding it again must fail.
  auto again = Listener::Listen("127.0.0.1", (*taken)->Port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos) << again.error().Message();
}

TEST(Conn, DialFailures) {
  auto l = Listener::Listen("127.0.0.1", 0);
  int port = (*l)->Port();
  // Resetting the listener frees the port, so the dial is refused; the message gives the address
  // as host:port.
  l->reset();
  auto refused = Conn::Dial(Context().WithTimeout(5s), "127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  // IPv6 hosts are bracketed, IPv4 hosts are not.
  EXPECT_EQ(JoinHostPort("::1", 25), "[::1]:25");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 587), "10.0.0.1:587");
}

}  // namespace
}  // namespace pw::net
