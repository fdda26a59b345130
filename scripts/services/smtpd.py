#!/usr/bin/python3
"""Test SMTP server for the mail tests (aiosmtpd; run with Debian's python3).

Three listeners on 127.0.0.1:
  plain     no TLS, no AUTH
  starttls  STARTTLS required before MAIL, AUTH (PLAIN, LOGIN) required
  tls       TLS from the first byte, AUTH LOGIN only, AUTH required

Every accepted message is stored before the end-of-data reply is sent, so a
client that saw 250 finds it on disk:
  STORE/NNNNNN.eml   the message data as received (dot-unstuffed)
  STORE/NNNNNN.json  envelope: listener, mail_from, rcpt_tos, tls, auth_user

The password is read from the environment (TALVANE_SMTPD_PASSWORD), never from
the command line.
"""

import argparse
import itertools
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

_counter = itertools.count(1)
_counter_lock = threading.Lock()


class StoreHandler:
    def __init__(self, listener, store):
        self.listener = listener
        self.store = store

    async def handle_DATA(self, server, session, envelope):
        with _counter_lock:
            n = next(_counter)
        base = os.path.join(self.store, "%06d" % n)
        auth = session.auth_data
        login = auth.login if isinstance(auth, LoginPassword) else None
        envelope_info = {
            "listener": self.listener,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth_user": login.decode("utf-8", "replace") if isinstance(login, bytes) else login,
        }
        # Data first, envelope last: a reader that sees the .json finds both.
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        with open(base + ".json.tmp", "w") as f:
            json.dump(envelope_info, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 Message accepted for delivery"


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
                and auth_data.password == self.password):
            return AuthResult(success=True, auth_data=auth_data)
        # handled=False lets the server send its 535 reply itself.
        return AuthResult(success=False, handled=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--plain-port", type=int, required=True)
    ap.add_argument("--starttls-port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--ready", required=True, help="file written once all listeners answer")
    args = ap.parse_args()
    password = os.environ["TALVANE_SMTPD_PASSWORD"]
    os.makedirs(args.store, exist_ok=True)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    auth = Authenticator(args.user, password)

    controllers = [
        Controller(StoreHandler("plain", args.store), hostname="127.0.0.1",
                   port=args.plain_port, server_hostname="localhost"),
        Controller(StoreHandler("starttls", args.store), hostname="127.0.0.1",
                   port=args.starttls_port, server_hostname="localhost",
                   tls_context=context, require_starttls=True,
                   auth_required=True, auth_require_tls=True, authenticator=auth),
        Controller(StoreHandler("tls", args.store), hostname="127.0.0.1",
                   port=args.tls_port, server_hostname="localhost", ssl_context=context,
                   auth_required=True, auth_require_tls=False, authenticator=auth,
                   auth_exclude_mechanism=["PLAIN"]),
    ]
    for c in controllers:
        c.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    with open(args.ready, "w") as f:
        f.write("ready\n")
    while not stop.wait(1.0):
        pass
    for c in controllers:
        c.stop()


if __name__ == "__main__":
    main()
