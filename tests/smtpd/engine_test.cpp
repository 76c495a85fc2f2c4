/*
 * Tests the SMTP server engine end to end over real TCP connections. TestServer runs the engine
 * with a Config that an optional lambda may change, Client sends lines and reads replies, and
 * Journal records the events the session passes on, such as mail, rcpt, data, reset, logout and
 * log lines. Each test can therefore compare the protocol exchange with what reached the session.
 * Later tests cover limits, time-outs, shutdown, and real clients started as external processes.
 * The last namespace drives the SASL LOGIN and PLAIN servers directly, without the engine.
 */
#include <gtest/gtest.h>

#include <random>

#include "harness.h"
#include "smtp/base64.h"

namespace pw::smtpd::testing {
namespace {

// Shorthand for building an expected Reply from code, enhanced code and text.
Reply R(int code, smtp::EnhancedCode e, std::string text) {
  return Reply{code, e, std::move(text)};
}

// Default config: EHLO offers SIZE 10000 and AUTH PLAIN LOGIN. The journal keeps the sender's
// case, upper-cases BODY, shows the dot-stuffed "..Punkt" unstuffed, and follows the data with a
// reset. Both rcpt events appear, including the refused address, while only the first got 250.
TEST(Engine, GreetingEhloAndAFullTransaction) {
  Journal j;
  TestServer srv(j);
  Client c(srv.Port());
  EXPECT_EQ(c.Read(), R(220, {}, "mx.test ESMTP Service Ready"));
  EXPECT_EQ(c.Cmd("EHLO drucker.local"),
            R(250, {}, "mx.test\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nSIZE 10000\nAUTH PLAIN LOGIN"));
  EXPECT_EQ(c.Cmd("MAIL FROM:<Scan@Example.org> SIZE=120 BODY=8bitmime").code, 250);
  EXPECT_EQ(c.Cmd("RCPT TO:<a@example.org>"), R(250, {2, 1, 5}, "Empfänger OK"));
  EXPECT_EQ(c.Cmd("RCPT TO:<nobody@example.org>"), R(550, {5, 1, 1}, "Unbekannter Empfänger"));
  EXPECT_EQ(c.Cmd("DATA").code, 354);
  EXPECT_EQ(c.Cmd("Subject: Test\r\n\r\n..Punkt am Anfang\r\nEnde\r\n."), R(250, {2, 0, 0}, "Nachricht angenommen"));
  EXPECT_EQ(c.Cmd("NOOP"), R(250, {2, 0, 0}, "OK"));
  EXPECT_EQ(c.Cmd("VRFY a@example.org").code, 252);
  EXPECT_EQ(c.Cmd("HELP").code, 214);
  EXPECT_EQ(c.Cmd("QUIT"), R(221, {2, 0, 0}, "mx.test Verbindung wird geschlossen"));
  EXPECT_TRUE(c.ClosedByServer());
  ASSERT_TRUE(j.WaitFor("logout"));
  EXPECT_EQ(j.Events(), (std::vector<std::string>{
                            "session 127.0.0.1",
                            "mail <Scan@Example.org> size=120 body=8BITMIME helo=drucker.local tls=nein",
                            "rcpt <a@example.org>",
                            "rcpt <nobody@example.org>",
                            "data Subject: Test\r\n\r\n.Punkt am Anfang\r\nEnde\r\n",
                            "reset",
                            "logout",
                        }));
}

// STARTTLS is listed only when TLSConfig is set. AUTH is listed only when AllowInsecureAuth allows
// it on this unencrypted connection; otherwise AUTH is answered 523 5.7.10. HELO still works in
// every case and gets the bare host name.
TEST(Engine, EhloOffersWhatTheConnectionAllows) {
  struct Case {
    std::string name;
    bool tls, insecureAuth;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"plain, login allowed", false, true, "\nAUTH PLAIN LOGIN"},
      {"plain, TLS required for login", false, false, ""},
      {"TLS configured, login allowed", true, true, "\nSTARTTLS\nAUTH PLAIN LOGIN"},
      {"TLS configured and required", true, false, "\nSTARTTLS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Journal j;
    TestServer srv(j, [&](Config& cfg) {
      cfg.AllowInsecureAuth = tc.insecureAuth;
      // TLSConfig is a callable returning an optional config. A default ServerTLSConfig is enough
      // here because no handshake is started.
      if (tc.tls) cfg.TLSConfig = [] { return std::optional<net::ServerTLSConfig>(net::ServerTLSConfig{}); };
    });
    Client c(srv.Port());
    c.Read();
    EXPECT_EQ(c.Cmd("EHLO x").text, "mx.test\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\nSIZE 10000" + tc.tail);
    if (!tc.insecureAuth) {
      EXPECT_EQ(c.Cmd("AUTH PLAIN AGRldgBnZWhlaW0="), R(523, {5, 7, 10}, "TLS is required"));
    }
    EXPECT_EQ(c.Cmd("HELO x"), R(250, {}, "mx.test"));
  }
}

TEST(Engine, PipelinedCommandsGetTheirRepliesInOrder) {
  Journal j;
  TestServer srv(j);
  Client c(srv.Port());
  c.Read();
  // All commands go out in one write. Replies must come one per command in sending order, with the
  // 550 for the unknown recipient between the 250s.
  c.Send(
      "EHLO p\r\nMAIL FROM:<p@example.org>\r\nRCPT TO:<a@example.org>\r\nRCPT TO:<nobody@example.org>\r\n"
      "RCPT TO:<b@example.org>\r\nDATA\r\n");
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 550);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 354);
  // The end of the data, the next transaction and QUIT in one go.
  c.Send("eins\r\n.\r\nRSET\r\nMAIL FROM:<>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n");
  // These replies answer, in order, the end of data, RSET, MAIL, RCPT and DATA.
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 354);
  c.Send("zwei\n.\nQUIT\r\n");  // bare LF line ends, as some devices send them
  EXPECT_EQ(c.Read().code, 250);
  EXPECT_EQ(c.Read().code, 221);
  ASSERT_TRUE(j.WaitFor("logout"));
  EXPECT_TRUE(j.Has("data eins\r\n"));
  EXPECT_TRUE(j.Has("data zwei\r\n"));
  // The null sender is logged as "<>", and with no SIZE parameter the size shows as 0.
  EXPECT_TRUE(j.Has("mail <> size=0"));
}

TEST(Engine, Auth) {
  // Empty authorization identity, user dev, password geheim, the pair the test server accepts.
  // otherID adds the identity "chef", which the engine refuses.
  const std::string plain = smtp::Base64Encode(std::string("\0dev\0geheim", 11));
  const std::string wrong = smtp::Base64Encode(std::string("\0dev\0falsch", 11));
  const std::string otherID = smtp::Base64Encode(std::string("chef\0dev\0geheim", 15));
  const std::string dev = smtp::Base64Encode("dev"), geheim = smtp::Base64Encode("geheim");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Reply>> steps;  // client line -> server reply
  };
  const Reply ok = R(235, {2, 7, 0}, "Authentication succeeded");
  const Reply failed = R(535, {5, 7, 8}, "Authentication failed");
  const Reply cancelled = R(501, {5, 0, 0}, "Anmeldung abgebrochen");
  const Reply badB64 = R(501, {5, 5, 2}, "Ungültige Base64-Daten");
  const std::vector<Case> cases = {
      {"PLAIN with initial response", {{"AUTH PLAIN " + plain, ok}}},
      {"PLAIN lower case", {{"auth plain " + plain, ok}}},
      {"PLAIN after an empty challenge", {{"AUTH PLAIN", R(334, {}, "")}, {plain, ok}}},
      {"PLAIN wrong password", {{"AUTH PLAIN " + wrong, failed}, {"AUTH PLAIN " + plain, ok}}},
      {"PLAIN identity of someone else", {{"AUTH PLAIN " + otherID, failed}}},
      {"PLAIN empty initial response", {{"AUTH PLAIN =", R(501, {5, 5, 2}, "Ungültige PLAIN-Anmeldedaten")}}},
      {"LOGIN", {{"AUTH LOGIN", R(334, {}, "VXNlcm5hbWU6")}, {dev, R(334, {}, "UGFzc3dvcmQ6")}, {geheim, ok}}},
      {"LOGIN with the user as initial response", {{"AUTH LOGIN " + dev, R(334, {}, "UGFzc3dvcmQ6")}, {geheim, ok}}},
      {"LOGIN cancelled",
       {{"AUTH LOGIN", R(334, {}, "VXNlcm5hbWU6")}, {"*", cancelled}, {"NOOP", R(250, {2, 0, 0}, "OK")}}},
      {"PLAIN cancelled", {{"AUTH PLAIN", R(334, {}, "")}, {"*", cancelled}}},
      {"bad Base64 in a response", {{"AUTH LOGIN", R(334, {}, "VXNlcm5hbWU6")}, {"!!", badB64}}},
      {"bad Base64 initial response", {{"AUTH PLAIN %%%", badB64}}},
      {"unknown mechanism", {{"AUTH CRAM-MD5", R(504, {5, 7, 4}, "Unsupported authentication mechanism")}}},
      {"twice", {{"AUTH PLAIN " + plain, ok}, {"AUTH PLAIN " + plain, R(503, {5, 5, 1}, "Bereits angemeldet")}}},
      {"inside a transaction",
       {{"MAIL FROM:<a@example.org>", R(250, {2, 1, 0}, "Absender OK")},
        {"AUTH PLAIN " + plain, R(503, {5, 5, 1}, "AUTH ist während einer Mail-Transaktion nicht erlaubt")}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Journal j;
    TestServer srv(j);
    Client c(srv.Port());
    c.Read();
    c.Cmd("EHLO x");
    // Every case gets a fresh server, and the steps run after EHLO. The LOGIN challenges are
    // compared in their Base64 wire form. "*" cancels an exchange with 501 and leaves the session
    // usable, and a failed password does not block a retry.
    for (const auto& [line, want] : tc.steps) EXPECT_EQ(c.Cmd(line), want) << line;
  }
}

// AUTH before any greeting command gets 503. The broken and refuse senders trigger an internal
// error (451 4.3.0 plus a log event) and a refusal (550 5.7.1). Neither starts a transaction, so
// the next MAIL is accepted rather than answered "Absender bereits angegeben".
TEST(Engine, AuthBeforeEhloAndSessionErrorsWithoutReply) {
  Journal j;
  TestServer srv(j);
  Client c(srv.Port());
  c.Read();
  EXPECT_EQ(c.Cmd("AUTH PLAIN"), R(503, {5, 5, 1}, "Bitte zuerst EHLO oder HELO senden"));
  c.Cmd("EHLO x");
  EXPECT_EQ(c.Cmd("MAIL FROM:<broken@example.org>"),
            R(451, {4, 3, 0}, "Temporärer Fehler, bitte später erneut versuchen"));
  EXPECT_TRUE(j.WaitFor("log Fehler der Sitzung mit 127.0.0.1"));
  EXPECT_EQ(c.Cmd("MAIL FROM:<refuse@example.org>"), R(550, {5, 7, 1}, "Absender nicht erlaubt"));
  EXPECT_EQ(c.Cmd("MAIL FROM:<ok@example.org>").code, 250);  // the refusals started no transaction
}

TEST(Engine, CommandsOutOfOrderAndBadSyntax) {
  struct Case {
    std::vector<std::string> before;
    std::string line;
    Reply want;
  };
  const Reply needHelo = R(503, {5, 5, 1}, "Bitte zuerst EHLO oder HELO senden");
  const Reply needMail = R(503, {5, 5, 1}, "Bitte zuerst MAIL FROM");
  const std::vector<Case> cases = {
      {{}, "MAIL FROM:<a@b.c>", needHelo},
      {{}, "RCPT TO:<a@b.c>", needHelo},
      {{}, "DATA", needHelo},
      {{"EHLO x"}, "RCPT TO:<a@b.c>", needMail},
      {{"EHLO x"}, "DATA", needMail},
      {{"EHLO x", "MAIL FROM:<a@b.c>"}, "DATA", R(554, {5, 5, 1}, "Keine gültigen Empfänger")},
      {{"EHLO x", "MAIL FROM:<a@b.c>"}, "MAIL FROM:<a@b.c>", R(503, {5, 5, 1}, "Absender bereits angegeben")},
      {{"EHLO x", "MAIL FROM:<a@b.c>", "RSET"}, "RCPT TO:<a@b.c>", needMail},
      {{}, "EHLO", R(501, {5, 5, 4}, "Syntax: EHLO Rechnername")},
      {{"EHLO x"}, "MAIL TO:<a@b.c>", R(501, {5, 5, 4}, "Syntax: MAIL FROM:<Adresse>")},
      {{"EHLO x"}, "MAIL FROM:<a@b.c", R(501, {5, 5, 4}, "Syntax: MAIL FROM:<Adresse>")},
      {{"EHLO x"}, "MAIL FROM:<a@b.c> SIZE=abc", R(501, {5, 5, 4}, "Ungültiger SIZE-Parameter")},
      {{"EHLO x"}, "MAIL FROM:<a@b.c> BODY=BINARYMIME", R(501, {5, 5, 4}, "Ungültiger BODY-Parameter")},
      {{"EHLO x"}, "MAIL FROM:<a@b.c> SMTPUTF8", R(555, {5, 5, 4}, "Parameter SMTPUTF8 wird nicht unterstützt")},
      {{"EHLO x"}, "MAIL FROM:<a@b.c> SIZE=1 SIZE=2", R(501, {5, 5, 4}, "Parameter SIZE doppelt angegeben")},
      {{"EHLO x", "MAIL FROM:<a@b.c>"}, "RCPT TO:<>", R(501, {5, 5, 4}, "Syntax: RCPT TO:<Adresse>")},
      {{"EHLO x", "MAIL FROM:<a@b.c>"},
       "RCPT TO:<a@b.c> NOTIFY=NEVER",
       R(555, {5, 5, 4}, "Parameter NOTIFY wird nicht unterstützt")},
      {{"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<a@b.c>"}, "DATA x", R(501, {5, 5, 4}, "Syntax: DATA")},
      {{}, "RSET x", R(501, {5, 5, 4}, "Syntax: RSET")},
      {{}, "VRFY", R(501, {5, 5, 4}, "Syntax: VRFY Adresse")},
      {{}, "EXPN staff", R(502, {5, 5, 1}, "Befehl nicht implementiert")},
      {{}, "BDAT 10 LAST", R(502, {5, 5, 1}, "Befehl nicht implementiert")},
      {{}, "STARTTLS", R(502, {5, 5, 1}, "Befehl nicht implementiert")},
      {{}, "GET / HTTP/1.1", R(500, {5, 5, 2}, "Befehl nicht erkannt")},
      {{}, "", R(500, {5, 5, 2}, "Befehl nicht erkannt")},
  };
  // One server serves all cases, each on a new connection. The before commands must all get codes
  // below 400, and the NOOP afterwards shows that no error ends the connection. STARTTLS gets 502
  // because no TLS is configured here. Unsupported parameters get 555, while bad values and
  // duplicates get 501.
  Journal j;
  TestServer srv(j);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    Client c(srv.Port());
    c.Read();
    for (const auto& b : tc.before) EXPECT_LT(c.Cmd(b).code, 400) << b;
    EXPECT_EQ(c.Cmd(tc.line), tc.want);
    EXPECT_EQ(c.Cmd("NOOP").code, 250);  // the connection goes on
  }
}

// Each form is sent on its own connection. A source route is dropped, a quoted local part keeps
// its '>', and an AUTH=<> parameter is accepted without showing in the journal.
TEST(Engine, PathsDevicesReallySend) {
  // Lenient forms seen in the field, and what the session gets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MAIL FROM: <a@b.c>", "mail <a@b.c>"},
      {"MAIL FROM:a@b.c", "mail <a@b.c>"},
      {"mail from:<a@b.c>", "mail <a@b.c>"},
      {"MAIL FROM:<@relay.x,@r2.y:a@b.c>", "mail <a@b.c>"},
      {"MAIL FROM:<\"x y>\"@b.c>", "mail <\"x y>\"@b.c>"},
      {"MAIL FROM:<a@b.c> AUTH=<>", "mail <a@b.c>"},
  };
  Journal j;
  TestServer srv(j);
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    Client c(srv.Port());
    c.Read();
    c.Cmd("HELO x");
    EXPECT_EQ(c.Cmd(line).code, 250);
    c.Cmd("QUIT");
    EXPECT_TRUE(c.ClosedByServer());
  }
  // The journal is shared by all connections, so the checks run once after all of them.
  for (const auto& [line, want] : cases) EXPECT_TRUE(j.Has(want)) << want;
}

TEST(Engine, RecipientLimit) {
  Journal j;
  TestServer srv(j, [](Config& c) { c.MaxRecipients = 100; });
  Client c(srv.Port());
  c.Read();
  c.Cmd("EHLO x");
  c.Cmd("MAIL FROM:<a@example.org>");
  std::string batch;
  // r0 to r100 makes 101 recipients, one more than MaxRecipients.
  for (int i = 0; i < 101; ++i) batch += "RCPT TO:<r" + std::to_string(i) + "@example.org>\r\n";
  c.Send(batch);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.Read().code, 250) << i;
  EXPECT_EQ(c.Read(), R(452, {4, 5, 3}, "Zu viele Empfänger"));
  // The 452 refuses only the 101st. The transaction keeps the 100 accepted recipients, and no rcpt
  // event for r100 reaches the journal.
  EXPECT_EQ(c.Cmd("DATA").code, 354);  // the 100 accepted still count
  EXPECT_EQ(c.Cmd("x\r\n.").code, 250);
  EXPECT_FALSE(j.Has("rcpt <r100@"));
}

TEST(Engine, OverLongCommandLine) {
  Journal j;
  TestServer srv(j, [](Config& c) { c.MaxLineLength = 512; });
  Client c(srv.Port());
  c.Read();
  EXPECT_EQ(c.Cmd("EHLO " + std::string(507, 'a')).code, 250);  // 512 bytes exactly
  // One 500 answers the whole 100,000-byte line. The NOOP after it gets 250, so the remainder of
  // the long line was skipped rather than parsed as further commands.
  EXPECT_EQ(c.Cmd("NOOP " + std::string(100000, 'x')), R(500, {5, 5, 2}, "Zeile zu lang"));
  EXPECT_EQ(c.Cmd("NOOP"), R(250, {2, 0, 0}, "OK"));
}

TEST(Engine, MessageSizeLimit) {
  Journal j;
  TestServer srv(j, [](Config& c) { c.MaxMessageBytes = 1000; });
  Client c(srv.Port());
  c.Read();
  c.Cmd("EHLO x");
  const Reply tooLarge = R(552, {5, 3, 4}, "Maximum message size exceeded");
  // Announced too large: refused at MAIL.
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@example.org> SIZE=1001"), tooLarge);
  // This value is beyond the 64-bit range. It must be treated as too large, not as a syntax error.
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@example.org> SIZE=99999999999999999999999"), tooLarge);
  // Not announced: the whole message is read and then refused.
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@example.org> SIZE=1000").code, 250);
  c.Cmd("RCPT TO:<b@example.org>");
  EXPECT_EQ(c.Cmd("DATA").code, 354);
  std::string line(98, 'x');
  std::string body;
  for (int i = 0; i < 30; ++i) body += line + "\r\n";  // 3000 bytes
  // An announced SIZE is not trusted: the engine reads the 3000 bytes through the marker and only
  // then answers 552. The journal shows a data error followed by a reset.
  EXPECT_EQ(c.Cmd(body + "."), tooLarge);
  EXPECT_TRUE(j.Has("data-fehler"));
  EXPECT_TRUE(j.Has("reset"));
  // Exactly at the limit passes, and the connection is still in step.
  EXPECT_EQ(c.Cmd("MAIL FROM:<a@example.org>").code, 250);
  c.Cmd("RCPT TO:<b@example.org>");
  c.Cmd("DATA");
  // The first 1000 bytes are ten full 100-byte lines ending in CRLF, so the unstuffed message is
  // exactly at the limit.
  EXPECT_EQ(c.Cmd(body.substr(0, 1000) + "."), R(250, {2, 0, 0}, "Nachricht angenommen"));
}

TEST(Engine, SessionThatStopsReadingEarly) {
  Journal j;
  TestServer srv(j);
  Client c(srv.Port());
  c.Read();
  c.Cmd("EHLO x");
  c.Cmd("MAIL FROM:<a@example.org>");
  c.Cmd("RCPT TO:<b@example.org>");
  c.Cmd("DATA");
  std::string rest(5000, 'y');
  // The X-Stop header makes the test session stop reading after the headers and fail with 554
  // 5.6.0. The engine must still consume the remaining 5000 bytes and the marker.
  EXPECT_EQ(c.Cmd("X-Stop: early\r\n\r\n" + rest + "\r\n."), R(554, {5, 6, 0}, "Nachricht nicht lesbar"));
  EXPECT_EQ(c.Cmd("NOOP").code, 250);  // the unread rest was skipped, not taken as commands
}

TEST(Engine, ClientStallsMidData) {
  Journal j;
  // With a 300 ms ReadTimeout, a stall inside DATA ends in 421 4.4.2 and a close. The partial
  // message reaches the journal as a data error, never as a data event.
  TestServer srv(j, [](Config& c) { c.ReadTimeout = 300ms; });
  Client c(srv.Port());
  c.Read();
  c.Cmd("EHLO x");
  c.Cmd("MAIL FROM:<a@example.org>");
  c.Cmd("RCPT TO:<b@example.org>");
  c.Cmd("DATA");
  c.Send("Subject: halb\r\n");  // and then nothing
  EXPECT_EQ(c.Read(), R(421, {4, 4, 2}, "mx.test Zeitüberschreitung, Verbindung wird geschlossen"));
  EXPECT_TRUE(c.ClosedByServer());
  ASSERT_TRUE(j.WaitFor("logout"));
  EXPECT_TRUE(j.Has("data-fehler"));
  EXPECT_FALSE(j.Has("data Subject"));
}

TEST(Engine, IdleClientTimesOut) {
  Journal j;
  TestServer srv(j, [](Config& c) { c.ReadTimeout = 300ms; });
  Client c(srv.Port());
  c.Read();
  // With no command after the greeting, the read time-out alone produces 421 and closes the
  // connection.
  EXPECT_EQ(c.Read().code, 421);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Engine, ClientThatDoesNotReadItsReplies) {
  Journal j;
  TestServer srv(j, [](Config& c) { c.WriteTimeout = 300ms; });
  Client c(srv.Port());
  c.Read();
  c.Cmd("EHLO x");
  std::string noops;
  for (int i = 0; i < 20000; ++i) noops += "NOOP\r\n";
  // Keeps sending and never reads; the server's replies back up until its
  // write time-out gives up on the client.
  c.conn().SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
  // Up to 200 writes of 20,000 NOOPs each, stopping at the first failed write, as happens once the
  // server has closed.
  for (int i = 0; i < 200; ++i)
    if (!c.conn().Write(noops)) break;
  EXPECT_TRUE(j.WaitFor("log Schreibfehler bei 127.0.0.1"));
  EXPECT_TRUE(j.WaitFor("logout"));
  // A Shutdown that finishes within 5 s shows that the stuck session really ended.
  EXPECT_TRUE(srv.engine().Shutdown(Context().WithTimeout(5s)));
}

TEST(Engine, ClientVanishesMidData) {
  Journal j;
  TestServer srv(j);
  {
    Client c(srv.Port());
    c.Read();
    c.Cmd("EHLO x");
    c.Cmd("MAIL FROM:<a@example.org>");
    c.Cmd("RCPT TO:<b@example.org>");
    c.Cmd("DATA");
    c.Send("Subject: weg\r\n\r\nhalb");
    // The connection closes in mid-line inside DATA. The journal must show a data error and a
    // logout, but no data event.
    c.Close();
  }
  ASSERT_TRUE(j.WaitFor("logout"));
  EXPECT_TRUE(j.Has("data-fehler"));
  EXPECT_FALSE(j.Has("data Subject"));
  // Nothing is left running: a graceful shutdown ends at once.
  EXPECT_TRUE(srv.engine().Shutdown(Context().WithTimeout(5s)));
}

TEST(Engine, BinaryGarbageEndsWithTooManyErrors) {
  Journal j;
  TestServer srv(j);
  Client c(srv.Port());
  c.Read();
  std::mt19937 rng(42);
  std::string junk;
  // One write the engine takes in at once: closing with unread input would
  // make the kernel reset the connection before the client reads the 421.
  for (int i = 0; i < 40000; ++i) junk += static_cast<char>(rng() % 256);
  junk += "\r\n";
  c.Send(junk);
  int errors = 0;
  Reply r;
  while ((r = c.Read()).code == 500) ++errors;
  EXPECT_GT(errors, 0);
  EXPECT_EQ(r, R(421, {4, 7, 0}, "mx.test Zu viele Fehler, Verbindung wird geschlossen"));
  EXPECT_TRUE(c.ClosedByServer());
  // The engine still serves others.
  Client other(srv.Port());
  EXPECT_EQ(other.Read().code, 220);
}

TEST(Engine, GracefulShutdownLetsAMessageFinish) {
  Journal j;
  TestServer srv(j);
  Client idle(srv.Port());
  idle.Read();
  idle.Cmd("EHLO idle");
  Client busy(srv.Port());
  busy.Read();
  busy.Cmd("EHLO busy");
  busy.Cmd("MAIL FROM:<a@example.org>");
  busy.Cmd("RCPT TO:<b@example.org>");
  busy.Cmd("DATA");
  busy.Send("Subject: eins\r\n");

  Result<> shut = Fail("nicht gelaufen");
  // Shutdown blocks until sessions end, so it runs on its own thread. shut starts as a failure, so
  // the check below fails if the thread never assigned it.
  std::jthread stopper([&] { shut = srv.engine().Shutdown(Context().WithTimeout(20s)); });
  EXPECT_TRUE(idle.ClosedByServer());  // waiting between commands: let go at once
  // No longer accepting: refused, or closed without a greeting.
  if (auto late = net::Conn::Dial(Context().WithTimeout(5s), "127.0.0.1", srv.Port())) {
    char b;
    (*late)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto n = (*late)->Read(&b, 1);
    // A late connection may be refused outright, or accepted and closed without a greeting; both
    // are accepted here.
    EXPECT_TRUE(!n || *n == 0);
  }
  busy.Send("\r\nText\r\n.\r\n");
  EXPECT_EQ(busy.Read(), R(250, {2, 0, 0}, "Nachricht angenommen"));
  // The busy session finishes its message with 250, and only then gets 421 4.3.2 and is closed.
  EXPECT_EQ(busy.Read(), R(421, {4, 3, 2}, "mx.test Dienst wird beendet"));
  EXPECT_TRUE(busy.ClosedByServer());
  stopper.join();
  EXPECT_TRUE(shut) << shut.error().Message();
  auto served = srv.Served();
  // Once shut down, Served reports ErrServerClosed, not success.
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
  EXPECT_TRUE(j.Has("data Subject: eins"));
}

TEST(Engine, ShutdownPastItsDeadlineThenForcedClose) {
  Journal j;
  TestServer srv(j);
  Client busy(srv.Port());
  busy.Read();
  busy.Cmd("EHLO busy");
  busy.Cmd("MAIL FROM:<a@example.org>");
  busy.Cmd("RCPT TO:<b@example.org>");
  busy.Cmd("DATA");
  busy.Send("Subject: haengt\r\n");
  // With a message stuck in DATA, a 200 ms Shutdown returns ErrDeadlineExceeded. Only the later
  // Close cuts the session, which the journal records as a data error followed by a logout.
  auto shut = srv.engine().Shutdown(Context().WithTimeout(200ms));
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(ErrDeadlineExceeded));
  srv.engine().Close();
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(j.Has("data-fehler"));
  EXPECT_TRUE(j.Has("logout"));
  auto served = srv.Served();
  EXPECT_TRUE(!served && served.error().Is(ErrServerClosed));
}

TEST(Engine, RealClientsPythonSmtplib) {
  Journal j;
  TestServer srv(j);
  // AUTH PLAIN through login(), then AUTH LOGIN forced, a message each.
  const std::string script = R"(
import smtplib, sys
port = int(sys.argv[1])
msg = "Subject: Hallo\r\n\r\n.Zeile mit Punkt\r\nGr\xfc\xdfe\r\n".encode("utf-8")
with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
    s.ehlo("python")
    assert s.has_extn("pipelining") and s.has_extn("8bitmime"), s.esmtp_features
    assert s.esmtp_features["size"] == "10000"
    s.login("dev", "geheim")
    refused = s.sendmail("a@example.org", ["b@example.org", "nobody@example.org"], msg, mail_options=["BODY=8BITMIME"])
    assert list(refused) == ["nobody@example.org"], refused
with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
    s.ehlo("python2")
    s.user, s.password = "dev", "geheim"
    code, _ = s.auth("LOGIN", s.auth_login, initial_response_ok=False)
    assert code == 235
    code, _ = s.login("dev", "geheim")
    assert code == 503, code  # smtplib's sign for "already logged in"
    try:
        s.sendmail("a@example.org", ["c@example.org"], b"x" * 20000)
        raise SystemExit("oversized message accepted")
    except smtplib.SMTPSenderRefused as e:
        assert e.smtp_code == 552, e
print("ok")
)";
  // The script gets the port as its first argument. A non-zero exit code fails the test, and the
  // script's output is shown with the failure.
  auto r = Python(script, {std::to_string(srv.Port())});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(j.Has("login dev"));
  EXPECT_TRUE(j.Has("auth LOGIN"));
  // The UTF-8 body sent with BODY=8BITMIME must arrive byte for byte, and the line beginning
  // "..Zeile" on the wire must reach the session unstuffed.
  EXPECT_TRUE(j.Has("mail <a@example.org> size=") && j.Has("data Subject: Hallo\r\n\r\n.Zeile mit Punkt\r\nGrüße\r\n"));
}

TEST(Engine, RealClientSwaksWithPipelining) {
  Journal j;
  TestServer srv(j);
  // An external command-line client with pipelining, AUTH LOGIN, two recipients and a body whose
  // lines are "." and "..". The context gives the process 60 s.
  auto r = platform::RunCommand({"swaks",
                                 "--server",
                                 "127.0.0.1",
                                 "--port",
                                 std::to_string(srv.Port()),
                                 "--from",
                                 "swaks@example.org",
                                 "--to",
                                 "x@example.org,y@example.org",
                                 "--auth",
                                 "LOGIN",
                                 "--auth-user",
                                 "dev",
                                 "--auth-password",
                                 "geheim",
                                 "--pipeline",
                                 "--header",
                                 "Subject: swaks",
                                 "--body",
                                 ".\n..\nEnde",
                                 "--timeout",
                                 "10"},
                                Context().WithTimeout(60s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  EXPECT_TRUE(j.Has("rcpt <y@example.org>"));
  bool found = false;
  // found is overwritten by each matching data event, so the last one decides. Lines that were "."
  // and ".." in the body must come back unchanged, with CRLF line ends.
  for (const auto& e : j.Events())
    if (HasPrefix(e, "data ") && e.find("Subject: swaks") != std::string::npos)
      found = e.find("\r\n.\r\n..\r\nEnde\r\n") != std::string::npos;
  EXPECT_TRUE(found) << ListText(j.Events());
}

}  // namespace
}  // namespace pw::smtpd::testing

namespace pw::smtpd {
namespace {

TEST(SASL, LoginExchangeAndItsEnd) {
  std::vector<std::string> seen;
  auto check = [&](std::string_view u, std::string_view p) -> Result<> {
    seen.push_back(std::string(u) + "/" + std::string(p));
    return Ok();
  };
  // Next with nullopt starts without an initial response. The check runs once, on the password
  // step, and any response after done is an error.
  auto s = NewLoginServer(check);
  EXPECT_EQ(s->Next(std::nullopt)->challenge, "Username:");
  EXPECT_EQ(s->Next("dev")->challenge, "Password:");
  EXPECT_TRUE(s->Next("geheim")->done);
  auto after = s->Next("mehr");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "unerwartete LOGIN-Antwort");
  EXPECT_EQ(seen, (std::vector<std::string>{"dev/geheim"}));

  // PLAIN hands identity, user and password over as they came.
  std::string got;
  auto p = NewPlainServer([&](std::string_view id, std::string_view u, std::string_view pw) -> Result<> {
    got = std::string(id) + "|" + std::string(u) + "|" + std::string(pw);
    return Ok();
  });
  // Four NUL-separated parts are rejected with a message starting "501". A password with a space
  // passes as it is. The callback, not the parser, decides on an identity such as "chef": here it
  // accepts, while the engine refused it.
  EXPECT_TRUE(p->Next(std::string_view("chef\0dev\0a\0b", 12)).error().Message().starts_with("501"));
  EXPECT_TRUE(p->Next(std::string_view("chef\0dev\0geh eim", 16))->done);
  EXPECT_EQ(got, "chef|dev|geh eim");
}

}  // namespace
}  // namespace pw::smtpd
