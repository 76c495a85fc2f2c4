#!/usr/bin/python3
"""A fake upstream SMTP server with fault switches, for tests of the relay
client. Python standard library only; listens on 127.0.0.1 (or --host),
port 0 unless told otherwise, and prints "READY <port>" once it accepts.

Every finished session is appended to --record as one JSON line:
  {"tls": bool, "ehlo": [names], "auth": {"mech", "user", "password"},
   "mail": "MAIL FROM:<…> …", "rcpt": ["RCPT TO:<…>", …],
   "data": base64 of the message after dot-unstuffing,
   "raw": base64 of the bytes between DATA's 354 and the final dot line,
   "commands": [every command line]}

Fault switches (repeatable):
  --reply STAGE=REPLY   answer REPLY instead of the normal reply at STAGE;
                        REPLY may hold several lines separated by "|".
  --stall STAGE         never answer at STAGE (the client must time out).
  --drop STAGE          close the connection at STAGE without answering.
STAGE is one of greeting, ehlo, starttls, auth, mail, rcpt (every
recipient), rcpt:ADDRESS (one recipient), data, end (after the data), quit;
--drop body closes the connection in the middle of the message data.

TLS: --tls none|starttls|implicit with --cert/--key (made with openssl when
the files do not exist: a self-signed certificate for localhost and
127.0.0.1). --hide-starttls keeps STARTTLS out of the EHLO reply.
Login: --auth "PLAIN LOGIN" (the offered mechanisms; empty hides AUTH),
--user/--password (checked when given; a mismatch is 535 5.7.8).
"""
import argparse
import base64
import binascii
import json
import os
import socket
import ssl
import sys
import threading
import time

from selfsigned import make_cert


class Stop(Exception):
    pass


class Session:
    def __init__(self, server, sock):
        self.srv = server
        self.sock = sock
        self.buf = b""
        self.rec = {"tls": False, "ehlo": [], "auth": None, "mail": None, "rcpt": [],
                    "data": None, "raw": None, "commands": []}

    # --- I/O ---
    def send(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def readline(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Stop()
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def fault(self, stage, normal):
        """Answers at a stage: the normal reply or what the switches say.
        Returns False when the reply replaced the normal one by an error."""
        if stage in self.srv.drop:
            raise Stop()
        if stage in self.srv.stall:
            self.stall()
        reply = self.srv.replies.get(stage)
        if reply is None:
            self.send(normal)
            return True
        lines = reply.split("|")
        out = ""
        for i, line in enumerate(lines):
            code, text = line[:3], line[4:]
            sep = "-" if i < len(lines) - 1 else " "
            out += f"{code}{sep}{text}\r\n"
        self.send(out)
        return out.startswith("2") or out.startswith("3")

    def stall(self):
        # Hold the connection without answering until the client gives up.
        self.sock.settimeout(0.2)
        while not self.srv.stopping.is_set():
            try:
                if not self.sock.recv(65536):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        raise Stop()

    # --- dialogue ---
    def run(self):
        try:
            if self.srv.args.tls == "implicit":
                self.wrap()
            self.fault("greeting", "220 fake.test ESMTP bereit\r\n")
            while True:
                line = self.readline()
                self.rec["commands"].append(line)
                verb = line.split(" ", 1)[0].upper()
                arg = line[len(verb) + 1:] if " " in line else ""
                if verb in ("EHLO", "HELO"):
                    self.rec["ehlo"].append(arg)
                    self.fault("ehlo", self.ehlo_reply(arg))
                elif verb == "STARTTLS":
                    if self.fault("starttls", "220 2.0.0 TLS starten\r\n"):
                        self.wrap()
                elif verb == "AUTH":
                    self.auth(arg)
                elif verb == "MAIL":
                    self.rec["mail"] = line
                    self.fault("mail", "250 2.1.0 Ok\r\n")
                elif verb == "RCPT":
                    self.rec["rcpt"].append(line)
                    addr = arg[arg.find("<") + 1:arg.find(">")] if "<" in arg else arg
                    stage = "rcpt:" + addr
                    if stage in self.srv.replies or stage in self.srv.stall or stage in self.srv.drop:
                        self.fault(stage, "250 2.1.5 Ok\r\n")
                    else:
                        self.fault("rcpt", "250 2.1.5 Ok\r\n")
                elif verb == "DATA":
                    if self.fault("data", "354 Daten senden, Ende mit <CRLF>.<CRLF>\r\n"):
                        self.data()
                        self.fault("end", "250 2.0.0 Ok: queued as FAKE0001\r\n")
                elif verb == "RSET":
                    self.send("250 2.0.0 Ok\r\n")
                elif verb == "NOOP":
                    self.send("250 2.0.0 Ok\r\n")
                elif verb == "QUIT":
                    self.rec["quit"] = True
                    self.fault("quit", "221 2.0.0 Tschüss\r\n")
                    break
                else:
                    self.send("502 5.5.2 Befehl unbekannt\r\n")
        except (Stop, OSError, ssl.SSLError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.srv.record(self.rec)

    def ehlo_reply(self, name):
        ext = ["fake.test grüßt " + name, "SIZE 10485760", "8BITMIME", "ENHANCEDSTATUSCODES"]
        if self.srv.args.tls == "starttls" and not self.rec["tls"] and not self.srv.args.hide_starttls:
            ext.append("STARTTLS")
        if self.srv.args.auth:
            ext.append("AUTH " + self.srv.args.auth)
        return "".join(f"250{'-' if i < len(ext) - 1 else ' '}{e}\r\n" for i, e in enumerate(ext))

    def wrap(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.srv.args.cert, self.srv.args.key)
        self.sock = ctx.wrap_socket(self.sock, server_side=True)
        self.buf = b""
        self.rec["tls"] = True

    def auth(self, arg):
        parts = arg.split()
        mech = parts[0].upper() if parts else ""
        offered = self.srv.args.auth.upper().split()
        if mech not in offered:
            self.send("504 5.5.4 Verfahren nicht unterstützt\r\n")
            return
        try:
            if mech == "PLAIN":
                if len(parts) > 1:
                    blob = parts[1]
                else:
                    self.send("334 \r\n")
                    blob = self.readline()
                fields = base64.b64decode(blob).split(b"\0")
                authz, user, password = fields[0], fields[1], fields[2]
                if authz:
                    raise ValueError("authorization identity")
            else:
                self.send("334 VXNlcm5hbWU6\r\n")
                user = base64.b64decode(self.readline())
                self.send("334 UGFzc3dvcmQ6\r\n")
                password = base64.b64decode(self.readline())
        except (ValueError, IndexError, binascii.Error):
            self.send("501 5.5.2 Ungültige Anmeldedaten\r\n")
            return
        user, password = user.decode("utf-8"), password.decode("utf-8")
        self.rec["auth"] = {"mech": mech, "user": user, "password": password}
        if self.srv.args.user and (user != self.srv.args.user or password != self.srv.args.password):
            self.send("535 5.7.8 Anmeldung fehlgeschlagen\r\n")
            return
        self.fault("auth", "235 2.7.0 Anmeldung erfolgreich\r\n")

    def data(self):
        raw = b""
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise Stop()
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            if line == b".":
                break
            raw += line + b"\r\n"
            if "body" in self.srv.drop:
                raise Stop()
        lines = raw.split(b"\r\n")
        unstuffed = b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)
        self.rec["raw"] = base64.b64encode(raw).decode()
        self.rec["data"] = base64.b64encode(unstuffed).decode()


class Server:
    def __init__(self, args):
        self.args = args
        self.replies = {}
        for r in args.reply:
            stage, _, reply = r.partition("=")
            self.replies[stage] = reply
        self.stall = set(args.stall)
        self.drop = set(args.drop)
        self.stopping = threading.Event()
        self.lock = threading.Lock()

    def record(self, rec):
        if not self.args.record:
            return
        with self.lock, open(self.args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    def serve(self):
        family = socket.AF_INET6 if ":" in self.args.host else socket.AF_INET
        ls = socket.socket(family, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((self.args.host, self.args.port))
        ls.listen(16)
        print("READY", ls.getsockname()[1], flush=True)
        while True:
            conn, _ = ls.accept()
            threading.Thread(target=Session(self, conn).run, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", default="")
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--hide-starttls", action="store_true")
    p.add_argument("--auth", default="PLAIN LOGIN")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--stall", action="append", default=[])
    p.add_argument("--drop", action="append", default=[])
    args = p.parse_args()
    if args.tls != "none":
        make_cert(args.cert, args.key)
    try:
        Server(args).serve()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
