/*
 * Runs the server side of SMTP. Engine::Serve takes connections from an Acceptor, records each in
 * conns_ under mu_, and starts a thread that builds a Connection and runs its command loop.
 * Connection reads command lines through a LineReader backed by EngineReader. EngineReader first
 * flushes the queued replies and marks the thread as waiting, so the answers to a pipelined group
 * leave together and a shutdown can tell an idle client from a busy one. Each command checks order
 * and syntax, then calls the Session created at the first HELO or EHLO, and turns the session's
 * errors into replies. When the loop ends, the thread removes its entry, hands its own jthread
 * over to be joined and closes the socket; Shutdown and Close wait on cv_ until conns_ is empty.
 */
#include "smtpd/engine.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "smtp/base64.h"
#include "smtp/data.h"
#include "smtp/io.h"
#include "smtp/reply.h"
#include "smtpd/command.h"

namespace pw::smtpd {

namespace {

using smtp::Reply;

// Protocol errors a client may make before it is sent away (binary
// garbage, a confused script): enough for a human typing by hand.
constexpr int kMaxProtocolErrors = 20;

// Replies shared by several commands; the braced triple is the enhanced status code, and empty
// braces send none.
const Reply kBadSequenceHelo{503, {5, 5, 1}, "Bitte zuerst EHLO oder HELO senden"};
const Reply kBadSequenceMail{503, {5, 5, 1}, "Bitte zuerst MAIL FROM"};
const Reply kNotRecognised{500, {5, 5, 2}, "Befehl nicht erkannt"};
const Reply kNotImplemented{502, {5, 5, 1}, "Befehl nicht implementiert"};
const Reply kLineTooLong{500, {5, 5, 2}, "Zeile zu lang"};
const Reply kTLSRequired{523, {5, 7, 10}, "TLS is required"};
const Reply kTooLarge{552, {5, 3, 4}, "Maximum message size exceeded"};

// Every caller passes the result to SendError, so each malformed argument counts towards
// kMaxProtocolErrors.
Reply Syntax(std::string text) {
  return Reply{501, {5, 5, 4}, std::move(text)};
}

}  // namespace

// Wrapped as a reply error, so a session can return it and SendSessionError sends it to the client
// unchanged.
Error ErrAuthFailed() {
  return smtp::ReplyError(535, {5, 7, 8}, "Authentication failed");
}

// Auth also sends this one directly, without counting it as a protocol error, when the client
// names a mechanism the session does not list.
Error ErrAuthUnknownMechanism() {
  return smtp::ReplyError(504, {5, 7, 4}, "Unsupported authentication mechanism");
}

// One client conversation, run by the connection's thread.
class Connection {
 public:
  // Members are initialised in declaration order, and the chain depends on it: reader_ reads
  // through connReader_, and lines_ reads through reader_, so lines_ comes last.
  Connection(Engine& eng, Engine::Tracked& t)
      : eng_(eng),
        cfg_(eng.cfg_),
        t_(t),
        net_(*t.conn),
        info_(net_),
        connReader_(net_, cfg_.ReadTimeout),
        reader_(*this),
        writer_(net_, cfg_.WriteTimeout),
        lines_(reader_, cfg_.MaxLineLength) {}

  // The loop starts only if the greeting reached the client. The final Flush sends the closing
  // reply (221 or 421) queued by the last Step; its failure is ignored because the connection ends
  // anyway.
  void Run() {
    Send({220, {}, cfg_.Domain + " ESMTP Service Ready"});
    if (Flush()) {
      while (Step()) {
      }
    }
    (void)Flush();
    if (session_) session_->Logout();
  }

 private:
  // Reads for the line reader: sends the replies still pending before the
  // engine waits for the client (RFC 2920 §3.2: the pipelined group's
  // answers go out together) and lets a shutdown see an idle connection.
  class EngineReader final : public Reader {
   public:
    explicit EngineReader(Connection& c) : c_(c) {}
    Result<size_t> Read(char* buf, size_t n) override {
      // If the flush fails, the read fails too, and ReadFailed then finds writeFailed_ set.
      if (auto r = c_.Flush(); !r) return Fail(r.error());
      // BeginWait fails only for a thread between commands once the engine is closing; EndWait
      // runs whatever the read returned, so waiting never stays set after a read.
      if (auto r = c_.eng_.BeginWait(c_.t_); !r) return Fail(r.error());
      auto got = c_.connReader_.Read(buf, n);
      c_.eng_.EndWait(c_.t_);
      return got;
    }

   private:
    Connection& c_;
  };

  // --- output ---------------------------------------------------------------

  void Send(const Reply& r) { out_ += r.Format(); }
  // The count is checked only at the start of the next Step, so the error reply itself is still
  // sent before the 421.
  void SendError(const Reply& r) {
    Send(r);
    ++errors_;
  }
  // out_ is cleared even when the write fails, so those bytes are not sent again; writeFailed_
  // lets ReadFailed treat the next read error as a result of the failed write.
  Result<> Flush() {
    if (out_.empty()) return Ok();
    auto r = writer_.Write(out_);
    out_.clear();
    if (!r) writeFailed_ = true;
    return r;
  }
  // A reply for a session's error: its own reply, else `fallback` with
  // (when given) the error's first line as text.
  void SendSessionError(const Error& err, Reply fallback, bool withText) {
    if (const Reply* r = smtp::AsReply(err)) {
      Send(*r);
      return;
    }
    Log("Fehler der Sitzung mit " + net_.RemoteAddr() + ": " + err.Message());
    // Only the first line of the message is used, for example "Benutzer gesperrt\ndetails" becomes
    // "Benutzer gesperrt"; AUTH passes an empty 454 fallback so that this text fills it.
    if (withText) fallback.text = err.Message().substr(0, err.Message().find('\n'));
    Send(fallback);
  }
  void Log(std::string_view text) const { eng_.Log(text); }

  // --- the command loop -----------------------------------------------------

  // Handles one command; false ends the connection.
  bool Step() {
    // Example: the 20th SendError sets errors_ to 20; the next Step queues 421 and returns false,
    // and Run's final Flush sends both replies together.
    if (errors_ >= kMaxProtocolErrors) {
      Send({421, {4, 7, 0}, cfg_.Domain + " Zu viele Fehler, Verbindung wird geschlossen"});
      return false;
    }
    // atCommand is true only while waiting for a command line. Together with waiting, it lets
    // BeginClose(false) shut down only idle clients, while a client sending DATA or an AUTH
    // continuation may finish.
    eng_.SetAtCommand(t_, true);
    auto line = lines_.ReadLine();
    eng_.SetAtCommand(t_, false);
    if (!line) return ReadFailed(line.error());

    // Unknown verbs and the verbs in the refusal list below both count as protocol errors.
    Command cmd = ParseCommand(*line);
    const std::string& v = cmd.verb;
    if (v == "EHLO" || v == "HELO") return Hello(cmd);
    if (v == "MAIL") return Mail(cmd.arg);
    if (v == "RCPT") return Rcpt(cmd.arg);
    if (v == "DATA") return Data(cmd.arg);
    if (v == "RSET") return Rset(cmd.arg);
    if (v == "NOOP") return Reply250("OK");
    if (v == "QUIT") {
      Send({221, {2, 0, 0}, cfg_.Domain + " Verbindung wird geschlossen"});
      return false;
    }
    if (v == "AUTH") return Auth(cmd.arg);
    if (v == "STARTTLS") return StartTLS(cmd.arg);
    // VRFY answers 252 without looking the address up; only a missing argument counts as an error.
    if (v == "VRFY") {
      if (cmd.arg.empty()) {
        SendError(Syntax("Syntax: VRFY Adresse"));
      } else {
        Send({252, {2, 5, 0}, "Adressen werden nicht geprüft"});
      }
      return true;
    }
    if (v == "HELP") {
      Send({214, {2, 0, 0}, "Befehle: EHLO HELO STARTTLS AUTH MAIL RCPT DATA RSET NOOP VRFY HELP QUIT"});
      return true;
    }
    if (v == "EXPN" || v == "BDAT" || v == "TURN" || v == "ETRN" || v == "SEND" || v == "SOML" || v == "SAML") {
      SendError(kNotImplemented);
      return true;
    }
    SendError(kNotRecognised);
    return true;
  }

  // The order of checks matters: after a failed write, the read error is only a consequence. A
  // line that is too long keeps the connection open; every other case ends it, with a 421 for a
  // shutdown or a time-out and without logging for a plain EOF or close.
  bool ReadFailed(const Error& err) {
    if (writeFailed_) {
      // The pending replies could not be sent; the client is gone or stuck.
      if (!err.Is(net::ErrClosed)) Log("Schreibfehler bei " + net_.RemoteAddr() + ": " + err.Message());
      return false;
    }
    if (err.Is(smtp::ErrLineTooLong)) {
      SendError(kLineTooLong);
      return true;
    }
    // A closed connection while the engine is closing is handled like ErrServerClosed rather than
    // as a client failure.
    if (err.Is(ErrServerClosed) || (err.Is(net::ErrClosed) && eng_.Closing())) {
      Send({421, {4, 3, 2}, cfg_.Domain + " Dienst wird beendet"});
      return false;
    }
    if (err.Is(net::ErrTimeout)) {
      Log("Zeitüberschreitung beim Lesen von " + net_.RemoteAddr());
      Send({421, {4, 4, 2}, cfg_.Domain + " Zeitüberschreitung, Verbindung wird geschlossen"});
      return false;
    }
    if (!err.Is(smtp::ErrEOF) && !err.Is(net::ErrClosed))
      Log("Lesefehler bei " + net_.RemoteAddr() + ": " + err.Message());
    return false;
  }

  bool Reply250(std::string text) {
    Send({250, {2, 0, 0}, std::move(text)});
    return true;
  }

  // Called for RSET, a repeated HELO or EHLO, after every DATA and before TLS starts; the session
  // is told through Reset.
  void EndTransaction() {
    inMail_ = false;
    rcpts_ = 0;
    if (session_) session_->Reset();
  }

  // --- commands -------------------------------------------------------------

  bool Hello(const Command& cmd) {
    bool ehlo = cmd.verb == "EHLO";
    if (cmd.arg.empty()) {
      SendError(Syntax(ehlo ? "Syntax: EHLO Rechnername" : "Syntax: HELO Rechnername"));
      return true;
    }
    // The hostname is set before NewSession so the factory can read it through info_. If the
    // factory refuses with a reply, the hostname is cleared and session_ stays empty, so MAIL,
    // RCPT, DATA and AUTH keep answering 503.
    info_.hostname_ = cmd.arg;
    if (!session_) {
      // Without a configured factory, this plain error takes the 421 path below and ends the
      // connection.
      auto s = cfg_.NewSession ? cfg_.NewSession(info_) : Fail(Error("keine Sitzungen eingerichtet"));
      if (!s) {
        if (smtp::AsReply(s.error()) != nullptr) {
          info_.hostname_.clear();
          SendSessionError(s.error(), {}, false);
          return true;
        }
        Log("Sitzung für " + net_.RemoteAddr() + " nicht angelegt: " + s.error().Message());
        Send({421, {4, 3, 0}, cfg_.Domain + " Temporärer Fehler, Verbindung wird geschlossen"});
        return false;
      }
      session_ = std::move(*s);
    } else {
      // A repeated greeting keeps the session and authed_ but ends any open transaction.
      EndTransaction();
    }
    if (!ehlo) {
      Send({250, {}, cfg_.Domain});
      return true;
    }
    std::string text = cfg_.Domain;
    text += "\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES";
    // SIZE is advertised in every EHLO reply; a negative limit is shown as 0, for example
    // MaxMessageBytes -5 gives "SIZE 0".
    text += "\nSIZE " + std::to_string(std::max<int64_t>(cfg_.MaxMessageBytes, 0));
    // TLSConfig is called for each EHLO, so a configuration that is unavailable at the moment is
    // simply not offered.
    if (!net_.TLS() && TLSConfig()) text += "\nSTARTTLS";
    if (AuthAllowed()) {
      auto mechs = session_->AuthMechanisms();
      if (!mechs.empty()) text += "\nAUTH " + Join(mechs, " ");
    }
    Send({250, {}, text});
    return true;
  }

  // Both an absent function and a function that returns nothing give nullopt; StartTLS tells these
  // two cases apart.
  std::optional<net::ServerTLSConfig> TLSConfig() const {
    if (!cfg_.TLSConfig) return std::nullopt;
    return cfg_.TLSConfig();
  }

  bool AuthAllowed() const { return net_.TLS().has_value() || cfg_.AllowInsecureAuth; }

  bool Mail(const std::string& arg) {
    if (!session_) {
      SendError(kBadSequenceHelo);
      return true;
    }
    if (inMail_) {
      SendError({503, {5, 5, 1}, "Absender bereits angegeben"});
      return true;
    }
    auto path = ParsePathArg(arg, "FROM");
    if (!path) {
      SendError(Syntax(path.error().Message()));
      return true;
    }
    MailOptions opts;
    // Each keyword may appear once; for example, "SIZE=10 SIZE=20" is refused with a 501.
    std::set<std::string> seen;
    for (const auto& p : path->params) {
      if (!seen.insert(p.keyword).second) {
        SendError(Syntax("Parameter " + p.keyword + " doppelt angegeben"));
        return true;
      }
      if (p.keyword == "SIZE") {
        int64_t size = 0;
        auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), size);
        // digitsOnly rejects an empty value, a sign and blanks, all of which from_chars alone
        // would not catch. An out-of-range result is let through here only so that it can be
        // compared with the limit.
        bool digitsOnly = !p.value.empty() && p.value.find_first_not_of("0123456789") == std::string::npos;
        if (!digitsOnly || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
            end != p.value.data() + p.value.size()) {
          SendError(Syntax("Ungültiger SIZE-Parameter"));
          return true;
        }
        // RFC 1870 §6.1: an announced size over the limit is refused at once.
        if (cfg_.MaxMessageBytes > 0 && (ec == std::errc::result_out_of_range || size > cfg_.MaxMessageBytes)) {
          Send(kTooLarge);
          return true;
        }
        opts.Size = size;
      } else if (p.keyword == "BODY") {
        // The BODY value is matched case-insensitively and stored in upper case, for example
        // "8bitmime" becomes "8BITMIME".
        std::string body = ToUpperASCII(p.value);
        if (body != "7BIT" && body != "8BITMIME") {
          SendError(Syntax("Ungültiger BODY-Parameter"));
          return true;
        }
        opts.Body = body;
      } else if (p.keyword == "AUTH" && p.hasValue) {
        opts.Auth = p.value;
      } else {
        SendError({555, {5, 5, 4}, "Parameter " + p.keyword + " wird nicht unterstützt"});
        return true;
      }
    }
    // A session error that is not a reply becomes a 451, so the client retries later.
    if (auto r = session_->Mail(path->address, opts); !r) {
      SendSessionError(r.error(), {451, {4, 3, 0}, "Temporärer Fehler, bitte später erneut versuchen"}, false);
      return true;
    }
    inMail_ = true;
    rcpts_ = 0;
    Send({250, {2, 1, 0}, "Absender OK"});
    return true;
  }

  bool Rcpt(const std::string& arg) {
    if (!session_) {
      SendError(kBadSequenceHelo);
      return true;
    }
    if (!inMail_) {
      SendError(kBadSequenceMail);
      return true;
    }
    auto path = ParsePathArg(arg, "TO");
    // An empty path such as "TO:<>" parses but is refused with the syntax hint; a parse failure
    // sends the parser's own message.
    if (!path || path->address.empty()) {
      SendError(Syntax(path ? "Syntax: RCPT TO:<Adresse>" : path.error().Message()));
      return true;
    }
    // RCPT accepts no parameters; the reply names the first one given.
    if (!path->params.empty()) {
      SendError({555, {5, 5, 4}, "Parameter " + path->params[0].keyword + " wird nicht unterstützt"});
      return true;
    }
    // The check comes before the session call, and rcpts_ grows only on success, so recipients the
    // session refuses do not use up the limit. With MaxRecipients 0, every RCPT gets 452.
    if (rcpts_ >= cfg_.MaxRecipients) {
      // RFC 5321 §4.5.3.1.10: a temporary refusal; the client sends the
      // rest in another transaction.
      Send({452, {4, 5, 3}, "Zu viele Empfänger"});
      return true;
    }
    if (auto r = session_->Rcpt(path->address); !r) {
      SendSessionError(r.error(), {451, {4, 3, 0}, "Temporärer Fehler, bitte später erneut versuchen"}, false);
      return true;
    }
    ++rcpts_;
    Send({250, {2, 1, 5}, "Empfänger OK"});
    return true;
  }

  bool Data(const std::string& arg) {
    if (!arg.empty()) {
      SendError(Syntax("Syntax: DATA"));
      return true;
    }
    if (!session_ || !inMail_) {
      SendError(session_ ? kBadSequenceMail : kBadSequenceHelo);
      return true;
    }
    // rcpts_ counts only recipients the session accepted.
    if (rcpts_ == 0) {
      SendError({554, {5, 5, 1}, "Keine gültigen Empfänger"});
      return true;
    }
    Send({354, {}, "Nachricht senden, Ende mit <CR><LF>.<CR><LF>"});
    // A limit of -1 is passed when MaxMessageBytes is 0 or negative, so the message is then read
    // without a size limit.
    smtp::DataReader message(lines_.Stream(), cfg_.MaxMessageBytes > 0 ? cfg_.MaxMessageBytes : -1);
    auto result = session_->Data(message);
    // Whatever the session left unread is read and dropped, so that the
    // next command is read from the right place.
    Result<> drained = message.ConnError() ? Fail(*message.ConnError()) : message.Drain();
    // The message is incomplete, so the transaction is dropped and the connection ends, with a 421
    // only for a time-out or a shutdown.
    if (!drained) {
      EndTransaction();
      const Error& err = drained.error();
      if (err.Is(net::ErrTimeout)) {
        Log("Zeitüberschreitung beim Empfang der Nachricht von " + net_.RemoteAddr());
        Send({421, {4, 4, 2}, cfg_.Domain + " Zeitüberschreitung, Verbindung wird geschlossen"});
      } else if (err.Is(ErrServerClosed) || (err.Is(net::ErrClosed) && eng_.Closing())) {
        Send({421, {4, 3, 2}, cfg_.Domain + " Dienst wird beendet"});
      } else {
        Log("Nachricht von " + net_.RemoteAddr() + " unvollständig: " + err.Message());
      }
      return false;
    }
    // An oversized message gets 552 even if the session accepted it; in every case below, the
    // transaction ends afterwards.
    if (message.TooLarge()) {
      Send(kTooLarge);
    } else if (!result) {
      SendSessionError(result.error(), {451, {4, 3, 0}, "Temporärer Fehler, bitte später erneut versuchen"}, false);
    } else {
      Send({250, {2, 0, 0}, "Nachricht angenommen"});
    }
    EndTransaction();
    return true;
  }

  bool Rset(const std::string& arg) {
    if (!arg.empty()) {
      SendError(Syntax("Syntax: RSET"));
      return true;
    }
    EndTransaction();
    return Reply250("OK");
  }

  bool Auth(const std::string& arg) {
    if (!session_) {
      SendError(kBadSequenceHelo);
      return true;
    }
    // authed_ allows one login per session; STARTTLS clears it.
    if (authed_) {
      SendError({503, {5, 5, 1}, "Bereits angemeldet"});
      return true;
    }
    if (inMail_) {
      SendError({503, {5, 5, 1}, "AUTH ist während einer Mail-Transaktion nicht erlaubt"});
      return true;
    }
    // 523 goes out without counting as a protocol error.
    if (!AuthAllowed()) {
      Send(kTLSRequired);
      return true;
    }
    auto parts = Split(arg, " ");
    // An empty argument, or more than a mechanism and one initial response, is refused.
    if (arg.empty() || parts.size() > 2) {
      SendError(Syntax("Syntax: AUTH Verfahren [Anfangsantwort]"));
      return true;
    }
    // The session lists its mechanisms in upper case, so the client's name is upper-cased before
    // the lookup.
    std::string mech = ToUpperASCII(parts[0]);
    auto mechs = session_->AuthMechanisms();
    if (std::find(mechs.begin(), mechs.end(), mech) == mechs.end()) {
      Send(*smtp::AsReply(ErrAuthUnknownMechanism()));
      return true;
    }
    // Left unset when the client gave no initial response, so Next receives nullopt, which is
    // distinct from "=" (an empty string).
    std::optional<std::string> response;
    if (parts.size() == 2) {
      // RFC 4954 §4: "=" is an initial response of zero length.
      if (parts[1] == "=") {
        response = "";
      } else {
        auto decoded = smtp::Base64Decode(parts[1]);
        if (!decoded) {
          SendError({501, {5, 5, 2}, "Ungültige Base64-Daten"});
          return true;
        }
        response = std::move(*decoded);
      }
    }
    auto sasl = session_->Auth(mech);
    if (!sasl) {
      SendSessionError(sasl.error(), {454, {4, 7, 0}, ""}, true);
      return true;
    }
    // Each pass gives Next the latest response. If Next is done, the login has succeeded;
    // otherwise its challenge is sent base64-encoded as a 334 reply, and the client's next line is
    // decoded and fed back in. An error from Next leaves authed_ false.
    for (;;) {
      auto step = (*sasl)->Next(response ? std::optional<std::string_view>(*response) : std::nullopt);
      if (!step) {
        SendSessionError(step.error(), {454, {4, 7, 0}, ""}, true);
        return true;
      }
      if (step->done) {
        authed_ = true;
        Send({235, {2, 7, 0}, "Authentication succeeded"});
        return true;
      }
      Send({334, {}, smtp::Base64Encode(step->challenge)});
      // This read is not marked as at-command, so a shutdown lets the exchange finish.
      auto line = lines_.ReadLine();
      if (!line) {
        // A line that is too long ends only the exchange; the connection stays open.
        if (line.error().Is(smtp::ErrLineTooLong)) {
          SendError(kLineTooLong);
          return true;
        }
        return ReadFailed(line.error());
      }
      // RFC 4954 §4: "*" cancels the exchange.
      if (*line == "*") {
        // A cancellation is not counted as a protocol error.
        Send({501, {5, 0, 0}, "Anmeldung abgebrochen"});
        return true;
      }
      auto decoded = smtp::Base64Decode(*line);
      if (!decoded) {
        SendError({501, {5, 5, 2}, "Ungültige Base64-Daten"});
        return true;
      }
      response = std::move(*decoded);
    }
  }

  bool StartTLS(const std::string& arg) {
    if (!arg.empty()) {
      SendError(Syntax("Syntax: STARTTLS"));
      return true;
    }
    if (net_.TLS()) {
      SendError({503, {5, 5, 1}, "TLS ist bereits aktiv"});
      return true;
    }
    // No function configured gives a permanent 502; a function that returns nothing gives a
    // temporary 454.
    if (!cfg_.TLSConfig) {
      SendError(kNotImplemented);
      return true;
    }
    auto tls = TLSConfig();
    if (!tls) {
      Send({454, {4, 7, 0}, "TLS ist zurzeit nicht verfügbar"});
      return true;
    }
    Send({220, {2, 0, 0}, "Bereit für TLS"});
    // The 220 must reach the client in clear text before the handshake starts.
    if (!Flush()) return false;
    // Nothing the client sent in the clear after STARTTLS may count as
    // said under TLS (RFC 3207 §4.2, command injection).
    lines_.Discard();
    // One deadline covers the whole handshake, using the longer of the two time-outs; it is
    // cleared afterwards so that the per-read time-outs apply again.
    net_.SetDeadline(std::chrono::steady_clock::now() + std::max(cfg_.ReadTimeout, cfg_.WriteTimeout));
    auto shake = net::StartServerTLS(net_, *tls);
    net_.SetDeadline(std::nullopt);
    if (!shake) {
      Log("STARTTLS mit " + net_.RemoteAddr() + " fehlgeschlagen: " + shake.error().Message());
      return false;
    }
    // RFC 3207 §4.2: the server forgets what it knew from before TLS;
    // the client starts over with EHLO and gets a fresh session.
    EndTransaction();
    if (session_) session_->Logout();
    session_.reset();
    info_.hostname_.clear();
    authed_ = false;
    return true;
  }

  Engine& eng_;
  const Config& cfg_;
  Engine::Tracked& t_;
  net::Conn& net_;
  // The view sessions receive; Connection writes hostname_ through friendship.
  Conn info_;
  smtp::ConnReader connReader_;
  EngineReader reader_;
  smtp::ConnWriter writer_;
  smtp::LineReader lines_;
  std::string out_;  // replies not yet sent
  std::unique_ptr<Session> session_;
  bool authed_ = false;
  bool writeFailed_ = false;
  bool inMail_ = false;
  // Recipients accepted in the current transaction.
  int rcpts_ = 0;
  // Protocol errors over the whole connection; RSET and STARTTLS leave it unchanged.
  int errors_ = 0;
};

// --- Engine --------------------------------------------------------------------

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}

// Close shuts down every connection and waits for their threads.
Engine::~Engine() {
  Close();
}

void Engine::Log(std::string_view text) const {
  if (cfg_.ErrorLog) cfg_.ErrorLog(text);
}

// Read under mu_ because BeginClose sets closing_ from another thread.
bool Engine::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

// BeginClose(false) shuts down only threads that are both atCommand and waiting. A thread that has
// not yet set waiting sees closing_ here and fails instead. Because both steps run under mu_, no
// idle client slips between them.
Result<> Engine::BeginWait(Tracked& t) {
  std::lock_guard lock(mu_);
  if (closing_ && t.atCommand) return Fail(ErrServerClosed);
  t.waiting = true;
  return Ok();
}

void Engine::EndWait(Tracked& t) {
  std::lock_guard lock(mu_);
  t.waiting = false;
}

void Engine::SetAtCommand(Tracked& t, bool at) {
  std::lock_guard lock(mu_);
  t.atCommand = at;
}

// The threads are joined after the lock is released; each of them may still be closing its socket,
// and joining under mu_ would hold up every other thread.
void Engine::ReapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  done.clear();  // joins
}

Result<> Engine::Serve(Acceptor& acceptor) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return Fail(ErrServerClosed);
    // Registered so that BeginClose can close the acceptor and make a blocked Accept return.
    acceptors_.insert(&acceptor);
  }
  for (;;) {
    auto c = acceptor.Accept();
    // Threads of ended connections are joined after each accept, so finished_ does not grow.
    ReapFinished();
    std::unique_lock lock(mu_);
    // A connection accepted after closing began is closed unserved. ErrServerClosed is returned in
    // preference to the accept error a closed acceptor produces.
    if (!c || closing_) {
      acceptors_.erase(&acceptor);
      bool closing = closing_;
      lock.unlock();
      if (c) (*c)->Close();
      if (closing) return Fail(ErrServerClosed);
      return Fail(c.error());
    }
    uint64_t id = nextID_++;
    auto t = std::make_unique<Tracked>();
    t->conn = std::move(*c);
    // Tracked sits behind a unique_ptr, so this reference stays valid while the map changes.
    Tracked& ref = *t;
    conns_.emplace(id, std::move(t));
    // Started under the lock, so the thread cannot deregister before its
    // handle is stored.
    ref.thread = std::jthread([this, id, &ref] { RunConnection(id, ref); });
  }
}

// The Connection is destroyed, which logs the session out, before the entry is removed.
void Engine::RunConnection(uint64_t id, Tracked& t) {
  {
    Connection c(*this, t);
    c.Run();
  }
  std::unique_ptr<net::Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    // A thread cannot join itself, so its handle moves to finished_ for ReapFinished. Close's
    // ReapFinished joins it, so Close returns only after this socket is closed.
    finished_.push_back(std::move(it->second->thread));
    conn = std::move(it->second->conn);
    conns_.erase(it);
    // Wakes Shutdown and Close, which wait until conns_ is empty.
    cv_.notify_all();
  }
  // No longer reachable by Shutdown/Close, so closing cannot race them.
  conn->Close();
}

// Closing the acceptors makes Serve return. With force, every connection is shut down; otherwise
// only clients blocked waiting for a command are. The Conn objects stay owned by their Tracked
// entries.
void Engine::BeginClose(bool force) {
  closing_ = true;
  for (Acceptor* a : acceptors_) a->Close();
  for (auto& [id, t] : conns_)
    if (force || (t->atCommand && t->waiting)) t->conn->Shutdown();
}

Result<> Engine::Shutdown(const Context& ctx) {
  Result<> result = Ok();
  {
    std::unique_lock lock(mu_);
    BeginClose(false);
    // The far bound means the wait ends only through ctx or a notification; ctx.Err() failing
    // means the context has ended, and the connections then stay open for Close.
    auto far = Context::Clock::now() + std::chrono::hours(24 * 365);
    while (!conns_.empty()) {
      WaitUntil(ctx, cv_, lock, far, [&] { return conns_.empty(); });
      if (conns_.empty()) break;
      if (auto e = ctx.Err(); !e) {
        result = Fail(Error::Wrap("SMTP-Server nicht rechtzeitig beendet", e.error()));
        break;
      }
    }
  }
  // Joins the threads that deregistered while Shutdown was waiting.
  ReapFinished();
  return result;
}

void Engine::Close() {
  {
    std::unique_lock lock(mu_);
    BeginClose(true);
    // This wait has no deadline, because every connection was shut down by force.
    cv_.wait(lock, [&] { return conns_.empty(); });
  }
  ReapFinished();
}

}  // namespace pw::smtpd
