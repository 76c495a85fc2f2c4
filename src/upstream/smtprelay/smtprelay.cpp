#include "upstream/smtprelay/smtprelay.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stop_token>

#include "base/io.h"
#include "base/text.h"
#include "net/conn.h"
#include "smtp/base64.h"
#include "smtp/data.h"
#include "smtp/io.h"
#include "smtp/reply.h"

namespace pw::upstream::smtprelay {

using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = 60s;
// How long the server may take to accept the message after the final dot
// (RFC 5321 §4.5.3.2.6 asks for 10 minutes at least).
constexpr auto kDataEndTimeout = 12min;
// The message is already accepted when QUIT goes out; a server that does
// not answer it must not hold the delivery slot for a full command limit.
constexpr auto kQuitTimeout = 10s;
// RFC 5321 §4.5.3.1.5 allows 512 octets per reply line; be generous.
constexpr size_t kMaxReplyLine = 4096;

std::string ExtensionKey(std::string_view line) {
  return ToUpperASCII(line.substr(0, line.find(' ')));
}

}  // namespace

// One connection to the server with its reply reader. Every read and
// write gets a fresh deadline (the current limit from now, never later
// than the context's deadline), and cancelling the context shuts the
// connection down so that a blocked call returns at once.
class Sender::Session {
 public:
  Session(const Context& ctx, std::unique_ptr<net::Conn> conn, std::chrono::milliseconds limit)
      : ctx_(ctx), conn_(std::move(conn)), limit_(limit), in_(*this), out_(*this), lines_(in_, kMaxReplyLine) {
    onCancel_.emplace(ctx.StopToken(), Shutdown{conn_.get()});
  }
  ~Session() {
    // No Shutdown from a cancelling thread may meet the closing socket.
    onCancel_.reset();
    conn_->Close();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  net::Conn& conn() { return *conn_; }
  Writer& out() { return out_; }
  void SetLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  net::Deadline Deadline() const {
    auto d = std::chrono::steady_clock::now() + limit_;
    if (auto cd = ctx_.Deadline(); cd && *cd < d) d = *cd;
    return d;
  }

  // An I/O failure as the caller should see it: when the context ended,
  // that (cancellation or time limit) is the real cause.
  pw::Error Cause(const pw::Error& err) const {
    if (auto e = ctx_.Err(); !e) return pw::Error::Wrap(err.Message(), e.error());
    return err;
  }

  pw::Result<> Write(std::string_view line) {
    std::string buf(line);
    buf += "\r\n";
    if (auto r = out_.Write(buf); !r) return Fail(Cause(r.error()));
    return Ok();
  }

  pw::Result<smtp::Reply> Read() {
    auto r = smtp::ReadReply(lines_);
    if (!r) return Fail(Cause(r.error()));
    return r;
  }

  // After STARTTLS nothing read in the clear may count (RFC 3207 §4.2).
  void DiscardBuffered() { lines_.Discard(); }

  // EHLO keywords (upper case) with their parameters.
  std::map<std::string, std::string> ext;

 private:
  class In final : public Reader {
   public:
    explicit In(Session& s) : s_(s) {}
    pw::Result<size_t> Read(char* buf, size_t n) override {
      s_.conn_->SetReadDeadline(s_.Deadline());
      return s_.conn_->Read(buf, n);
    }

   private:
    Session& s_;
  };
  class Out final : public Writer {
   public:
    explicit Out(Session& s) : s_(s) {}
    pw::Result<> Write(std::string_view data) override {
      s_.conn_->SetWriteDeadline(s_.Deadline());
      return s_.conn_->Write(data);
    }

   private:
    Session& s_;
  };
  struct Shutdown {
    net::Conn* conn;
    void operator()() const { conn->Shutdown(); }
  };

  Context ctx_;
  std::unique_ptr<net::Conn> conn_;
  std::chrono::milliseconds limit_;
  In in_;
  Out out_;
  smtp::LineReader lines_;
  std::optional<std::stop_callback<Shutdown>> onCancel_;
};

namespace {

using Session = Sender::Session;

// Sends a command and expects one of the reply codes; any failure comes
// back classified for the stage.
pw::Result<smtp::Reply> Command(const Sender& s, Session& ss, std::string_view line, std::string_view stage,
                                std::initializer_list<int> expect) {
  if (auto w = ss.Write(line); !w) return Fail(s.classify(w.error(), stage).ToError());
  auto r = ss.Read();
  if (!r) return Fail(s.classify(r.error(), stage).ToError());
  if (std::find(expect.begin(), expect.end(), r->code) == expect.end())
    return Fail(s.classify(smtp::ReplyError(*r), stage).ToError());
  return r;
}

// Named "Begrüßung" in every mode: a server that refuses or drops the
// connection before its greeting has not seen our EHLO.
pw::Result<> Greeting(const Sender& s, Session& ss) {
  auto r = ss.Read();
  if (!r) return Fail(s.classify(r.error(), "Begrüßung").ToError());
  if (r->code != 220) return Fail(s.classify(smtp::ReplyError(*r), "Begrüßung").ToError());
  return Ok();
}

void TakeExtensions(Session& ss, const smtp::Reply& ehlo) {
  ss.ext.clear();
  auto lines = Split(ehlo.text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line names the server
    std::string_view l = TrimSpace(lines[i]);
    size_t sp = l.find(' ');
    ss.ext[ExtensionKey(l)] = sp == std::string_view::npos ? "" : std::string(TrimSpace(l.substr(sp + 1)));
  }
}

pw::Result<> Ehlo(const Sender& s, Session& ss) {
  auto r = Command(s, ss, "EHLO " + s.heloName(), "EHLO", {250});
  if (!r) return Fail(r.error());
  TakeExtensions(ss, *r);
  return Ok();
}

std::chrono::milliseconds Limit(const Config& cfg) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeout > Duration::zero() ? cfg.Timeout
                                                                                              : kDefaultTimeout);
}

bool Offers(const std::string& params, std::string_view mech) {
  for (const auto& m : Split(ToUpperASCII(params), " "))
    if (m == mech) return true;
  return false;
}

}  // namespace

Sender::Sender(Config cfg) : cfg_(std::move(cfg)) {}
Sender::~Sender() = default;

std::string Sender::addr() const {
  return net::JoinHostPort(cfg_.Host, cfg_.Port);
}

std::string Sender::heloName() const {
  if (!cfg_.HeloName.empty()) return cfg_.HeloName;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "postwerft.local";
}

std::string shortErr(const pw::Error& err) {
  const std::string& text = err.Message();
  size_t at = text.rfind(": ");
  if (at == std::string::npos || at == 0) return text;
  size_t runes = 0;
  for (size_t i = at; i < text.size(); i += DecodeRune(text, i).width) ++runes;
  if (runes >= 100) return text;
  return text.substr(at + 2);
}

upstream::Error Sender::classify(const pw::Error& err, std::string_view stage) const {
  if (const smtp::Reply* r = smtp::AsReply(err)) {
    upstream::Error e;
    e.Status = r->code;
    e.Code = fmt::format("{} {}.{}.{}", r->code, r->enhanced.klass, r->enhanced.subject, r->enhanced.detail);
    e.Err = err;
    e.Temporary = r->code >= 400 && r->code <= 499;
    std::string text(TrimSpace(r->text));
    if (r->code == 534 || r->code == 535)
      e.Message = "Der SMTP-Server lehnt die Anmeldung ab (Benutzername/Passwort prüfen): " + text;
    else if (r->code == 530)
      e.Message = "Der SMTP-Server verlangt eine Anmeldung bzw. TLS: " + text;
    else if (r->code == 552)
      e.Message = "Die Nachricht ist für den SMTP-Server zu groß: " + text;
    else if (r->code == 554 && ToLowerASCII(text).find("relay") != std::string::npos)
      e.Message = "Der SMTP-Server erlaubt kein Relaying für diesen Absender/Empfänger: " + text;
    else
      e.Message = fmt::format("SMTP-Server antwortet bei {} mit {}: {}", stage, r->code, text);
    return e;
  }
  if (const auto* e = err.As<upstream::Error>()) return *e;
  upstream::Error e;
  e.Temporary = true;
  e.Message = fmt::format("Verbindung zum SMTP-Server bei {} unterbrochen: {}", stage, shortErr(err));
  e.Err = err;
  return e;
}

upstream::Error Sender::netErr(std::string_view format, const pw::Error& err) const {
  upstream::Error e;
  e.Temporary = true;
  e.Message = fmt::format(fmt::runtime(format), addr()) + ": " + shortErr(err);
  e.Err = err;
  return e;
}

upstream::Error Sender::tlsErr(const pw::Error& err) const {
  upstream::Error e;
  e.Temporary = true;
  e.Message = "TLS-Verbindung zu " + addr() + " fehlgeschlagen: " + shortErr(err);
  e.Err = err;
  if (err.As<CertificateError>() != nullptr || err.Message().find("certificate") != std::string::npos) {
    e.Message += " (Zertifikat nicht vertrauenswürdig? Ggf. „Zertifikat nicht prüfen“ aktivieren.)";
    e.Temporary = false;
  }
  return e;
}

pw::Result<std::shared_ptr<const TLSClient>> Sender::tls() {
  std::lock_guard lock(mu_);
  if (!tls_) {
    auto c = TLSClient::New();
    if (!c) return Fail(c.error());
    tls_ = *c;
  }
  return tls_;
}

pw::Result<> Sender::handshake(Session& s, bool verify) {
  auto client = tls();
  if (!client) return Fail(tlsErr(client.error()).ToError());
  s.conn().SetDeadline(s.Deadline());
  if (auto r = (*client)->Handshake(s.conn(), cfg_.Host, verify); !r) return Fail(tlsErr(s.Cause(r.error())).ToError());
  s.DiscardBuffered();
  return Ok();
}

pw::Result<> Sender::startTLS(Session& s, bool required) {
  if (auto r = Greeting(*this, s); !r) return r;
  if (auto w = s.Write("EHLO " + heloName()); !w)
    return Fail(netErr("Verbindung zu {} unterbrochen", w.error()).ToError());
  auto r = s.Read();
  if (!r) return Fail(classify(r.error(), "EHLO").ToError());
  if (r->code != 250) return Fail(classify(smtp::ReplyError(*r), "EHLO").ToError());
  TakeExtensions(s, *r);
  if (ToUpperASCII(r->text).find("STARTTLS") == std::string::npos) {
    if (required)
      return Fail(Permanent("Der SMTP-Server " + addr() +
                            " unterstützt kein STARTTLS. Verschlüsselung auf „TLS (SMTPS)“ oder „keine“ stellen."));
    return Ok();  // stays plain with the extensions just read
  }
  if (auto w = s.Write("STARTTLS"); !w) return Fail(netErr("Verbindung zu {} unterbrochen", w.error()).ToError());
  auto st = s.Read();
  if (!st) return Fail(classify(st.error(), "STARTTLS").ToError());
  if (st->code != 220) return Fail(classify(smtp::ReplyError(*st), "STARTTLS").ToError());
  // In mode "auto" encryption is opportunistic: any certificate will do.
  return handshake(s, !cfg_.SkipVerify && cfg_.TLS != "auto");
}

pw::Result<std::unique_ptr<Sender::Session>> Sender::connect(const Context& ctx) {
  const auto limit = Limit(cfg_);
  auto conn = net::Conn::Dial(ctx.WithTimeout(limit), cfg_.Host, cfg_.Port);
  if (!conn) {
    pw::Error cause = conn.error();
    if (auto e = ctx.Err(); !e) cause = pw::Error::Wrap(cause.Message(), e.error());
    return Fail(netErr("Verbindung zu {} nicht möglich", cause).ToError());
  }
  auto s = std::make_unique<Session>(ctx, std::move(*conn), limit);

  const std::string& mode = cfg_.TLS;
  if (mode == "tls") {
    if (auto r = handshake(*s, !cfg_.SkipVerify); !r) return Fail(r.error());
    if (auto r = Greeting(*this, *s); !r) return Fail(r.error());
    if (auto r = Ehlo(*this, *s); !r) return Fail(r.error());
  } else if (mode == "auto" || mode == "starttls" || mode.empty()) {
    if (auto r = startTLS(*s, mode != "auto"); !r) return Fail(r.error());
    // Inside TLS the server's extensions must be asked for again (RFC 3207
    // §4.2); on a plain connection the first answer stands.
    if (s->conn().TLS()) {
      if (auto r = Ehlo(*this, *s); !r) return Fail(r.error());
    }
  } else {
    if (auto r = Greeting(*this, *s); !r) return Fail(r.error());
    if (auto r = Ehlo(*this, *s); !r) return Fail(r.error());
  }

  if (!cfg_.Username.empty()) {
    const std::string& mechs = s->ext["AUTH"];
    if (Offers(mechs, "PLAIN")) {
      std::string blob = smtp::Base64Encode(std::string(1, '\0') + cfg_.Username + '\0' + cfg_.Password);
      if (auto r = Command(*this, *s, "AUTH PLAIN " + blob, "Anmeldung", {235}); !r) return Fail(r.error());
    } else if (Offers(mechs, "LOGIN")) {
      if (auto r = Command(*this, *s, "AUTH LOGIN", "Anmeldung", {334}); !r) return Fail(r.error());
      if (auto r = Command(*this, *s, smtp::Base64Encode(cfg_.Username), "Anmeldung", {334}); !r)
        return Fail(r.error());
      if (auto r = Command(*this, *s, smtp::Base64Encode(cfg_.Password), "Anmeldung", {235}); !r)
        return Fail(r.error());
    } else {
      return Fail(Permanent("Der SMTP-Server " + addr() +
                            " bietet keine Anmeldung (AUTH PLAIN/LOGIN) an – Benutzername leer lassen oder TLS "
                            "aktivieren."));
    }
  }
  return s;
}

pw::Result<upstream::Result> Sender::Send(const Context& ctx, const upstream::Message& msg) {
  auto session = connect(ctx);
  if (!session) return Fail(session.error());
  Session& s = **session;

  std::string mail = "MAIL FROM:<" + msg.From + ">";
  if (s.ext.contains("SIZE")) mail += " SIZE=" + std::to_string(msg.Size);
  // Devices send 8-bit text; say so where the server can take it (RFC 6152).
  if (s.ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (auto r = Command(*this, s, mail, "MAIL FROM", {250}); !r) return Fail(r.error());
  for (const auto& rcpt : msg.Recipients) {
    if (auto r = Command(*this, s, "RCPT TO:<" + rcpt + ">", "Empfänger " + rcpt, {250, 251}); !r)
      return Fail(r.error());
  }

  auto body = msg.Open();
  if (!body) {
    return Fail(Permanent("Nachricht in der Warteschlange nicht lesbar: " + body.error().Message(), body.error()));
  }
  if (auto r = Command(*this, s, "DATA", "DATA", {354}); !r) return Fail(r.error());
  smtp::DotWriter data(s.out());
  if (auto n = Copy(data, **body); !n)
    return Fail(netErr("Übertragung an {} abgebrochen", s.Cause(n.error())).ToError());
  // The end-of-data line belongs to the final exchange, not to the copy.
  if (auto c = data.Close(); !c) return Fail(classify(s.Cause(c.error()), "Nachricht").ToError());

  s.SetLimit(kDataEndTimeout);
  auto final = s.Read();
  if (!final) return Fail(classify(final.error(), "Nachricht").ToError());
  if (final->code != 250) return Fail(classify(smtp::ReplyError(*final), "Nachricht").ToError());

  s.SetLimit(std::min<std::chrono::milliseconds>(kQuitTimeout, Limit(cfg_)));
  if (s.Write("QUIT")) (void)s.Read();
  return upstream::Result{final->text.substr(0, kMaxRequestID)};
}

pw::Result<> Sender::Test(const Context& ctx) {
  auto session = connect(ctx);
  if (!session) return Fail(session.error());
  Session& s = **session;
  if (auto w = s.Write("QUIT"); !w) return w;
  auto r = s.Read();
  if (!r) return Fail(r.error());
  if (r->code != 221) return Fail(smtp::ReplyError(*r));
  return Ok();
}

}  // namespace pw::upstream::smtprelay
