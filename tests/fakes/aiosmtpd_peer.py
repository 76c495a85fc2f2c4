#!/usr/bin/python3
"""An independent SMTP peer on Debian's python3-aiosmtpd, for tests of the
relay client against a server we did not write. Listens on 127.0.0.1 port 0
and prints "READY <port>". Each accepted message is appended to --record as
one JSON line: {"from", "to": [...], "data": base64 of the content as
received, "tls": bool, "login": user or null, "password": …}.

--tls none|starttls|implicit with --cert/--key (self-signed, made with
openssl when missing); --user/--password enable AUTH PLAIN and LOGIN (also
without TLS) and refuse other credentials with 535.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult

from selfsigned import make_cert


class Handler:
    def __init__(self, record, implicit):
        self.record = record
        self.implicit = implicit

    async def handle_DATA(self, server, session, envelope):
        login = None
        password = None
        if session.auth_data is not None:
            login = session.auth_data.login.decode()
            password = session.auth_data.password.decode()
        rec = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
               "data": base64.b64encode(envelope.original_content).decode(),
               "tls": self.implicit or session.ssl is not None, "login": login, "password": password,
               "mail_options": envelope.mail_options}
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 2.0.0 Ok: angenommen als AIO1"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    args = p.parse_args()

    ctx = None
    if args.tls != "none":
        make_cert(args.cert, args.key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == args.user and auth_data.password.decode() == args.password
        return AuthResult(success=ok, auth_data=auth_data if ok else None, handled=False)

    handler = Handler(args.record, args.tls == "implicit")

    def factory():
        kw = dict(hostname="aiosmtpd.test", data_size_limit=10 * 1024 * 1024)
        if args.tls == "starttls":
            kw["tls_context"] = ctx
        if args.user:
            kw["authenticator"] = authenticator
            kw["auth_require_tls"] = False
        return SMTP(handler, **kw)

    async def serve():
        server = await asyncio.get_running_loop().create_server(
            factory, "127.0.0.1", 0, ssl=ctx if args.tls == "implicit" else None)
        print("READY", server.sockets[0].getsockname()[1], flush=True)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
