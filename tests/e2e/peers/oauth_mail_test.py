#!/usr/bin/env python3
"""Signing in with OAuth 2.0 end to end: Dovecot checks access tokens against the
scripted authorization server (its oauth2 passdb with introspection), rozediz signs
in with them for a mail program that knows only its local password."""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailmodel as mm  # noqa: E402
import oauthlib  # noqa: E402
from peerlib import (Dovecot, Pop3Raw, Proxy, ServerEntry, check, check_equal,  # noqa: E402
                     free_port, make_message, run_suite, wait_listening)

LOCAL_PASSWORD = b"local-secret"
OAUTH2_PASSDB = """
auth_mechanisms = plain xoauth2 oauthbearer
passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {base}/oauth2.conf.ext
}}
"""


def oauth_dovecot(ws, base_url):
    """Dovecot whose POP3 takes XOAUTH2 and asks the authorization server about
    each token; the plain password file stays for the other mechanisms."""
    dovecot = Dovecot(ws, [make_message(1, b"first", [b"X-Spam-Flag: YES"]),
                           make_message(2, b"second", [])])
    base = os.path.dirname(dovecot.conf)
    with open(os.path.join(base, "oauth2.conf.ext"), "w") as f:
        f.write("introspection_mode = post\n"
                "introspection_url = {}/introspect\n"
                "username_attribute = username\n"
                "active_attribute = active\n"
                "active_value = true\n".format(base_url))
    with open(dovecot.conf) as f:
        conf = f.read()
    conf = conf.replace("auth_mechanisms = plain\n", "")
    conf = conf.replace("passdb {", OAUTH2_PASSDB.format(base=base).strip() + "\npassdb {", 1)
    with open(dovecot.conf, "w") as f:
        f.write(conf)
    dovecot.proc.terminate()
    dovecot.proc.wait(10)
    dovecot.proc = ws.spawn(["/usr/sbin/dovecot", "-F", "-c", dovecot.conf], "dovecot2.out")
    time.sleep(0.3)
    wait_listening([dovecot.port], 15, "dovecot", dovecot.proc)
    return dovecot


def run_checked(words, env):
    done = subprocess.run(words, env=env, capture_output=True, timeout=60)
    check_equal(done.returncode, 0, "{}: {}".format(" ".join(words[1:3]), done.stderr.decode()))


def admin(base_url, path):
    with urllib.request.urlopen(base_url + path, timeout=10) as reply:
        return reply.read()


def dovecot_log(dovecot):
    with open(os.path.join(os.path.dirname(dovecot.conf), "dovecot.log"), "rb") as f:
        return f.read()


def setup(args, ws, lifetime):
    base_url = oauthlib.start_authserver(ws, ["--token-lifetime", str(lifetime), "--user", "alice"])
    dovecot = oauth_dovecot(ws, base_url)
    placeholder = ServerEntry(mm.POP3, dovecot.port, b"placeholder")
    proxy = Proxy(ws, args.build_dir, [placeholder],
                  [mm.Filter(mm.POP3, mm.DELETE, b"X-Spam-Flag")])
    env = dict(os.environ, MAVO_REGISTRY=proxy.registry,
               MAVO_RUNTIME_DIR=ws.path("runtime"), HOME=ws.path("home"))
    mavoctl = os.path.join(args.build_dir, "mavoctl")
    port = free_port()
    run_checked([mavoctl] + [
        "server", "add", "--name", "Mail", "--local-port", str(port), "--protocol", "pop3",
        "--host", "127.0.0.1", "--port", str(dovecot.port), "--user", "alice",
        "--auth", "oauth2", "--provider", "custom", "--client-id", "mavo-test",
        "--auth-url", base_url + "/authorize", "--token-url", base_url + "/token"], env)
    password_file = ws.path("local-password")
    with open(password_file, "wb") as f:
        f.write(LOCAL_PASSWORD + b"\n")
    oauthlib.sign_in(mavoctl, env, "Mail", password_file)
    wait_listening([port], 15, "rozediz", proxy.proc)
    return base_url, dovecot, proxy, port


def fetch(port, password):
    with Pop3Raw(port) as c:
        r1 = c.command(b"USER alice")
        r2 = c.command(b"PASS " + password)
        if not r2.startswith(b"+OK"):
            return r1, r2, None
        message = c.multiline(b"RETR 1")
        c.command(b"QUIT")
        return r1, r2, message


def case_mail_program_signs_in_with_its_local_password(args, ws):
    base_url, dovecot, proxy, port = setup(args, ws, lifetime=3)
    _, r2, message = fetch(port, LOCAL_PASSWORD)
    check(r2.startswith(b"+OK"), "sign-in through the proxy: {!r}".format(r2))
    check(b"Subject: first" in message and b"X-Spam-Flag" not in message,
          "the message was not filtered: {!r}".format(message[:300]))
    # The access token expires meanwhile: refreshed, the client notices nothing.
    time.sleep(4)
    _, r2, message = fetch(port, LOCAL_PASSWORD)
    check(r2.startswith(b"+OK") and message is not None, "after expiry: {!r}".format(r2))
    stats = json.loads(admin(base_url, "/admin/stats"))["requests"]
    check(stats.get("POST /token refresh_token", 0) >= 1, "no refresh: {}".format(stats))
    # curl signs in with AUTH PLAIN where offered: the same local password.
    done = subprocess.run(["curl", "-sS", "--max-time", "30", "-u",
                           "alice:" + LOCAL_PASSWORD.decode(), "--login-options", "AUTH=PLAIN",
                           "pop3://127.0.0.1:{}/2".format(port)], capture_output=True, timeout=60)
    check_equal(done.returncode, 0, "curl through the proxy: " + done.stderr.decode())
    check(b"Subject: second" in done.stdout, "curl fetched: {!r}".format(done.stdout[:200]))
    # The server saw XOAUTH2, never the local password.
    log = dovecot_log(dovecot)
    check(LOCAL_PASSWORD not in log, "the local password reached the server")
    proxy.wait_counters({"MessagesIn": 3})


def case_wrong_local_password_never_reaches_the_server(args, ws):
    base_url, dovecot, proxy, port = setup(args, ws, lifetime=60)
    _, r2, _ = fetch(port, b"not-the-password")
    check(r2.startswith(b"-ERR Mavo: wrong password"), "a wrong local password: {!r}".format(r2))
    oauthlib.peerlib.wait_until(lambda: b"Disconnected" in dovecot_log(dovecot), 10,
                                "the server to see the session end")
    log = dovecot_log(dovecot)
    check(b"no auth attempts" in log and b"auth failed" not in log,
          "the server saw a sign-in attempt:\n" + log.decode(errors="replace"))


def case_revoked_sign_in_tells_the_user_what_to_do(args, ws):
    base_url, dovecot, proxy, port = setup(args, ws, lifetime=60)
    admin(base_url, "/admin/revoke")
    admin(base_url, "/admin/expire")
    _, r2, _ = fetch(port, LOCAL_PASSWORD)
    check_equal(r2, b'-ERR Mavo: sign-in expired, run "mavoctl oauth login Mail" \r\n',
                "reply once the sign-in is revoked")


if __name__ == "__main__":
    # Short names: Dovecot's sockets live under the case's folder.
    run_suite("oauth_mail", [
        ("signs_in", case_mail_program_signs_in_with_its_local_password),
        ("wrong_pw", case_wrong_local_password_never_reaches_the_server),
        ("revoked", case_revoked_sign_in_tells_the_user_what_to_do),
    ])
