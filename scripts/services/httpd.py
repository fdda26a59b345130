#!/usr/bin/python3
"""HTTP and HTTPS test server for the online services.

Every request below a site prefix ("/<site>/cgi-bin/qrzt.cgi" or any other
path under "/<site>/", or "/<site>" itself) is recorded and answered with the reply scripted for
that site, so tests running at the same time keep apart by using their own
prefix as the program's site root.

Control requests (plain HTTP or HTTPS, any client):
  POST /__script/<site>    body: JSON {"status": 200, "body": "...",
                           "close": false, "delay": 0.0, "first": [500, 500]};
                           the reply for every later request of <site> (close:
                           drop the connection without a reply; delay: seconds
                           to wait first; first: the statuses of the next
                           requests, one each, before "status" applies)
  GET  /__requests/<site>  the requests recorded for <site>, as JSON lines
                           {"method", "path", "headers", "body"}
Without a script a site answers 200 with an empty body.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import threading
import time

lock = threading.Lock()
scripts = {}
recorded = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, body, content_type="text/html"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _site(self):
        # "/<site>/..." and "/<site>" (an exporter's "/metrics", for one).
        parts = self.path.split("?")[0].split("/")
        return parts[1] if len(parts) > 1 else ""

    def _handle(self):
        body = self._body()
        if self.path.startswith("/__script/"):
            site = self.path[len("/__script/"):]
            with lock:
                scripts[site] = json.loads(body.decode("utf-8") or "{}")
                recorded.pop(site, None)
            return self._reply(200, "ok", "text/plain")
        if self.path.startswith("/__requests/"):
            site = self.path[len("/__requests/"):]
            with lock:
                lines = [json.dumps(r) for r in recorded.get(site, [])]
            return self._reply(200, "".join(l + "\n" for l in lines), "application/json")
        site = self._site()
        with lock:
            recorded.setdefault(site, []).append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            script = dict(scripts.get(site, {}))
            first = scripts.get(site, {}).get("first") or []
            if first:
                script["status"] = first.pop(0)
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if script.get("close"):
            self.close_connection = True
            return
        self._reply(int(script.get("status", 200)), script.get("body", ""))

    do_GET = _handle
    do_POST = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    plain = Server(("127.0.0.1", args.http_port), Handler)
    secure = Server(("127.0.0.1", args.https_port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    servers = [plain, secure]
    # The TLS listener on [::1] too, where the network has IPv6.
    try:
        secure6 = Server6(("::1", args.https_port), Handler)
        secure6.socket = context.wrap_socket(secure6.socket, server_side=True)
        servers.append(secure6)
    except OSError:
        pass
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(args.ready, "w") as ready:
        ready.write(str(os.getpid()))
    threading.Event().wait()


if __name__ == "__main__":
    main()
