#!/usr/bin/env python3
"""A scripted OAuth 2.0 authorization server for the tests, standard library only.

It plays a provider such as Microsoft's or Google's on 127.0.0.1: the browser
step is approved at once (or by a request of the test), tokens expire after a
few seconds if asked to, refresh tokens can be revoked, and the mail servers
under test (Dovecot's oauth2 passdb, a scripted SMTP server) check access
tokens at its introspection endpoint.

Command line:
  authserver.py --port-file FILE [--port N] [--client-id ID] [--client-secret S]
                [--token-lifetime SECONDS] [--user ADDRESS] [--refresh-token TOKEN]
                [--rotate-refresh] [--device-interval SECONDS]

  --port-file        written (atomically) with the port once it listens
  --port             the port to listen on (default: one the kernel chooses)
  --client-id        the only client id accepted (default "mavo-test")
  --client-secret    when given, token requests must carry it
  --token-lifetime   seconds an access token lives (default 3600)
  --user             the account the browser step signs in as when the
                     request names none with login_hint (default
                     "user@example.org")
  --refresh-token    a refresh token valid from the start, for --user, so a
                     test can begin signed in without a browser step
  --rotate-refresh   every refresh hands out a new refresh token and revokes
                     the old one (as Microsoft does)
  --device-interval  the polling interval of the device flow (default 1)

Endpoints (all on http://127.0.0.1:PORT):
  GET  /authorize       authorization code with PKCE (S256 only); redirects
                        at once to the loopback redirect_uri with code and state
  POST /token           grant types authorization_code, refresh_token and
                        urn:ietf:params:oauth:grant-type:device_code
  POST /device          device authorization (RFC 8628)
  GET  /device/verify?user_code=CODE[&deny=1]
                        the user's answer to a device code (the browser step)
  GET|POST /introspect  RFC 7662: the token as form field or query parameter
                        "token", or as "Authorization: Bearer"; answers
                        {"active": true, "username", "email", "sub", "exp", ...}
  POST /revoke          RFC 7009: forgets a refresh token (and its access tokens)
Control, for tests:
  GET /admin/stats      {"requests": {"/token refresh_token": N, ...}}
  GET /admin/revoke     revokes every refresh token
  GET /admin/expire     every access token expires now
  GET /admin/tokens     {"refresh": [...], "access": [...]}: every token handed
                        out, so a test can look for them where they must not be
  GET /admin/fault?path=/token&mode=MODE[&count=N]
                        the next N requests to the path misbehave: nonjson,
                        missing (200 without an access token), status400,
                        status500, hang (never answers), redirect (to another
                        host), huge (an endless body)
It ends on SIGTERM or SIGINT.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.codes = {}      # code -> dict(user, redirect_uri, challenge, expires)
        self.refresh = {}    # refresh token -> user
        self.access = {}     # access token -> dict(user, exp, refresh)
        self.devices = {}    # device code -> dict(user_code, state, user, expires, last_poll)
        self.counts = {}
        self.faults = {}     # path -> [mode, count]
        if args.refresh_token:
            self.refresh[args.refresh_token] = args.user

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def take_fault(self, path):
        with self.lock:
            fault = self.faults.get(path)
            if not fault:
                return None
            fault[1] -= 1
            if fault[1] <= 0:
                del self.faults[path]
            return fault[0]

    def issue(self, user, refresh=None):
        """New access token (and refresh token unless one is kept)."""
        access = "at-" + secrets.token_urlsafe(24)
        with self.lock:
            if refresh is None:
                refresh = "rt-" + secrets.token_urlsafe(24)
                self.refresh[refresh] = user
            self.access[access] = {"user": user, "exp": time.time() + self.args.token_lifetime,
                                   "refresh": refresh}
        return {"access_token": access, "token_type": "Bearer",
                "expires_in": self.args.token_lifetime, "refresh_token": refresh,
                "scope": "mail"}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def loopback_redirect(uri):
    parts = urllib.parse.urlsplit(uri)
    return parts.scheme == "http" and parts.hostname in ("127.0.0.1", "localhost", "::1")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "authserver/1"

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    # -- answers --
    def send(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def oauth_error(self, error, description="", status=400):
        body = {"error": error}
        if description:
            body["error_description"] = description
        self.send(status, body)

    def fault(self, path):
        mode = self.state.take_fault(path)
        if mode is None:
            return False
        if mode == "nonjson":
            self.send(200, b"<html>Service unavailable</html>", "text/html")
        elif mode == "missing":
            self.send(200, {"token_type": "Bearer", "expires_in": 60})
        elif mode == "status400":
            self.send(400, {"error": "invalid_request", "error_description": "scripted fault"})
        elif mode == "status500":
            self.send(500, b"internal error", "text/plain")
        elif mode == "hang":
            time.sleep(3600)
        elif mode == "redirect":
            port = self.server.server_address[1]
            self.send(307, b"", "text/plain",
                      [("Location", "http://127.0.0.2:{}{}".format(port, path))])
        elif mode == "huge":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            try:
                chunk = b'{"pad":"' + b"x" * 65536
                for _ in range(1024):
                    self.wfile.write(chunk)
            except OSError:
                pass
        self.close_connection = True
        return True

    # -- requests --
    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        return {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        self.state.count("GET " + url.path)
        if self.fault(url.path):
            return
        routes = {"/authorize": self.authorize, "/device/verify": self.device_verify,
                  "/introspect": self.introspect, "/admin/stats": self.admin_stats,
                  "/admin/revoke": self.admin_revoke, "/admin/expire": self.admin_expire,
                  "/admin/fault": self.admin_fault, "/admin/tokens": self.admin_tokens}
        route = routes.get(url.path)
        if route is None:
            self.send(404, {"error": "not_found"})
        else:
            route(query)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        form = self.form()
        key = "POST " + path
        if path == "/token":
            key += " " + form.get("grant_type", "?")
        self.state.count(key)
        if self.fault(path):
            return
        routes = {"/token": self.token, "/device": self.device, "/introspect": self.introspect,
                  "/revoke": self.revoke}
        route = routes.get(path)
        if route is None:
            self.send(404, {"error": "not_found"})
        else:
            route(form)

    def client_ok(self, params):
        args = self.state.args
        if params.get("client_id") != args.client_id:
            return False
        return args.client_secret is None or params.get("client_secret") == args.client_secret

    def authorize(self, q):
        if q.get("client_id") != self.state.args.client_id:
            return self.send(400, b"unknown client", "text/plain")
        redirect = q.get("redirect_uri", "")
        if not loopback_redirect(redirect):
            return self.send(400, b"redirect_uri must be a loopback address", "text/plain")
        if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256" \
                or not q.get("code_challenge"):
            return self.send(400, b"code flow with PKCE S256 only", "text/plain")
        code = "code-" + secrets.token_urlsafe(16)
        with self.state.lock:
            self.state.codes[code] = {"user": q.get("login_hint") or self.state.args.user,
                                      "redirect_uri": redirect,
                                      "challenge": q["code_challenge"],
                                      "expires": time.time() + 120}
        target = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(
            {"code": code, "state": q.get("state", "")})
        self.send(302, b"", "text/plain", [("Location", target)])

    def token(self, f):
        if not self.client_ok(f):
            return self.oauth_error("invalid_client", status=401)
        grant = f.get("grant_type")
        if grant == "authorization_code":
            with self.state.lock:
                entry = self.state.codes.pop(f.get("code", ""), None)
            if entry is None or entry["expires"] < time.time():
                return self.oauth_error("invalid_grant", "unknown or used code")
            if f.get("redirect_uri") != entry["redirect_uri"]:
                return self.oauth_error("invalid_grant", "redirect_uri differs")
            verifier = f.get("code_verifier", "").encode()
            if b64url(hashlib.sha256(verifier).digest()) != entry["challenge"]:
                return self.oauth_error("invalid_grant", "PKCE verification failed")
            return self.send(200, self.state.issue(entry["user"]))
        if grant == "refresh_token":
            old = f.get("refresh_token", "")
            with self.state.lock:
                user = self.state.refresh.get(old)
                if user is not None and self.state.args.rotate_refresh:
                    del self.state.refresh[old]
            if user is None:
                return self.oauth_error("invalid_grant", "refresh token revoked or unknown")
            keep = None if self.state.args.rotate_refresh else old
            reply = self.state.issue(user, keep)
            if keep is not None:
                del reply["refresh_token"]
            return self.send(200, reply)
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            now = time.time()
            with self.state.lock:
                device = self.state.devices.get(f.get("device_code", ""))
                if device is None:
                    result = "invalid_grant"
                elif device["expires"] < now:
                    result = "expired_token"
                elif device["state"] == "denied":
                    result = "access_denied"
                elif device["state"] == "approved":
                    del self.state.devices[f["device_code"]]
                    result = None
                elif now - device["last_poll"] < self.state.args.device_interval / 2:
                    result = "slow_down"
                else:
                    result = "authorization_pending"
                if device is not None:
                    device["last_poll"] = now
            if result is not None:
                return self.oauth_error(result)
            return self.send(200, self.state.issue(device["user"]))
        return self.oauth_error("unsupported_grant_type")

    def device(self, f):
        if not self.client_ok(f):
            return self.oauth_error("invalid_client", status=401)
        code = "dc-" + secrets.token_urlsafe(16)
        user_code = secrets.token_hex(4).upper()
        with self.state.lock:
            self.state.devices[code] = {"user_code": user_code, "state": "pending",
                                        "user": self.state.args.user,
                                        "expires": time.time() + 300, "last_poll": 0}
        base = "http://127.0.0.1:{}/device/verify".format(self.server.server_address[1])
        self.send(200, {"device_code": code, "user_code": user_code, "verification_uri": base,
                        "verification_uri_complete": base + "?user_code=" + user_code,
                        "expires_in": 300, "interval": self.state.args.device_interval})

    def device_verify(self, q):
        with self.state.lock:
            for device in self.state.devices.values():
                if device["user_code"] == q.get("user_code"):
                    device["state"] = "denied" if q.get("deny") else "approved"
                    if q.get("user"):
                        device["user"] = q["user"]
                    break
            else:
                return self.send(404, b"unknown code", "text/plain")
        self.send(200, b"You may close this window.", "text/plain")

    def introspect(self, params):
        token = params.get("token", "")
        auth = self.headers.get("Authorization", "")
        if not token and auth.lower().startswith("bearer "):
            token = auth[7:].strip()
        with self.state.lock:
            entry = self.state.access.get(token)
            live = entry is not None and entry["exp"] > time.time() \
                and entry["refresh"] in self.state.refresh
        if not live:
            return self.send(200, {"active": False})
        self.send(200, {"active": True, "username": entry["user"], "email": entry["user"],
                        "sub": entry["user"], "scope": "mail", "client_id":
                        self.state.args.client_id, "token_type": "Bearer",
                        "exp": int(entry["exp"])})

    def revoke(self, f):
        with self.state.lock:
            self.state.refresh.pop(f.get("token", ""), None)
        self.send(200, b"", "text/plain")

    def admin_stats(self, q):
        with self.state.lock:
            counts = dict(self.state.counts)
        self.send(200, {"requests": counts})

    def admin_revoke(self, q):
        with self.state.lock:
            self.state.refresh.clear()
        self.send(200, {"revoked": True})

    def admin_expire(self, q):
        with self.state.lock:
            for entry in self.state.access.values():
                entry["exp"] = 0
        self.send(200, {"expired": True})

    def admin_tokens(self, q):
        with self.state.lock:
            tokens = {"refresh": list(self.state.refresh), "access": list(self.state.access)}
        self.send(200, tokens)

    def admin_fault(self, q):
        with self.state.lock:
            self.state.faults[q.get("path", "/token")] = [q.get("mode", "nonjson"),
                                                           int(q.get("count", "1"))]
        self.send(200, {"fault": True})


def main():
    parser = argparse.ArgumentParser(description="scripted OAuth 2.0 authorization server")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--client-id", default="mavo-test")
    parser.add_argument("--client-secret", default=None)
    parser.add_argument("--token-lifetime", type=int, default=3600)
    parser.add_argument("--user", default="user@example.org")
    parser.add_argument("--refresh-token", default=None)
    parser.add_argument("--rotate-refresh", action="store_true")
    parser.add_argument("--device-interval", type=int, default=1)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write("{}\n".format(server.server_address[1]))
    os.replace(temp, args.port_file)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
