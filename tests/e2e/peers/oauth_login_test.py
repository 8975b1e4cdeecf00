#!/usr/bin/env python3
"""`mavoctl oauth login` against the scripted authorization server, the test
playing the browser: the loopback redirect, the pasted address and the device
code; then what the token file holds and what status and logout show, and how
bad input from the user, the file or the provider ends.
"""

import json
import os
import re
import stat
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oauthlib  # noqa: E402
import peerlib  # noqa: E402
from oauthlib import browser_location  # noqa: E402
from peerlib import check, check_equal  # noqa: E402

LOCAL_PASSWORD = "my local pass 42"
USER = "alice@example.org"


class Setup:
    """A registry and profile in the workspace, the authorization server and
    one server entry "Mail" that signs in with it."""

    def __init__(self, args, ws, server_options=()):
        self.ws = ws
        self.mavoctl = os.path.join(args.build_dir, "mavoctl")
        self.env = dict(os.environ, HOME=ws.path("home"), MAVO_REGISTRY=ws.path("conf", "registry.ini"),
                        MAVO_RUNTIME_DIR=ws.path("run"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"):
            self.env.pop(name, None)
        self.base = oauthlib.start_authserver(ws, ["--user", USER] + list(server_options))
        self.password_file = ws.path("local-password")
        with open(self.password_file, "w") as f:
            f.write(LOCAL_PASSWORD + "\n")
        self.token_file = ws.path("conf", "oauth-tokens.json")
        self.ctl(["init"])
        self.ctl(["server", "add", "--local-port", "1110", "--protocol", "pop3", "--host",
                  "127.0.0.1", "--name", "Mail", "--user", USER, "--auth", "oauth2",
                  "--provider", "custom", "--client-id", "mavo-test", "--auth-url",
                  self.base + "/authorize", "--token-url", self.base + "/token",
                  "--device-url", self.base + "/device", "--scope", "mail", "--no-reload"])

    def ctl(self, words, expect=0, stdin=""):
        result = subprocess.run([self.mavoctl] + words, input=stdin, capture_output=True,
                                text=True, env=self.env, timeout=60)
        check(result.returncode == expect, "mavoctl {} ended with {} (expected {}):\n{}{}".format(
            " ".join(words), result.returncode, expect, result.stdout, result.stderr))
        self.outputs.append(result.stdout + result.stderr)
        return result

    outputs = []

    def admin(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as reply:
            return json.loads(reply.read())

    def login(self, extra=()):
        """mavoctl oauth login running, with its output line by line."""
        return oauthlib.Login(self.mavoctl, self.env, ["oauth", "login", "Mail",
                              "--local-password-file", self.password_file, "--timeout", "30"] +
                              list(extra), self.outputs)

    def status(self):
        items = json.loads(self.ctl(["oauth", "status", "--json"]).stdout)
        check_equal(len(items), 1, "status entries")
        return items[0]


def check_signed_in(s):
    item = s.status()
    check(item["signed_in"], "status says signed in: {}".format(item))
    check(item["access_valid"], "status says the access token is valid: {}".format(item))
    check_equal(item["user"], USER, "status account")
    mode = stat.S_IMODE(os.stat(s.token_file).st_mode)
    check_equal(oct(mode), oct(0o600), "token file mode")
    data = open(s.token_file, "rb").read()
    tokens = s.admin("/admin/tokens")
    check(tokens["refresh"], "the server handed out a refresh token")
    for secret in tokens["refresh"] + tokens["access"] + [LOCAL_PASSWORD]:
        check(secret.encode() not in data, "a secret is in clear in the token file")


def check_no_secret_printed(s):
    tokens = s.admin("/admin/tokens")
    for out in s.outputs:
        for secret in tokens["refresh"] + tokens["access"] + [LOCAL_PASSWORD]:
            check(secret not in out, "a secret was printed: {!r}".format(out))


def case_loopback(args, ws):
    s = Setup(args, ws)
    login = s.login()
    url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
    check("code_challenge_method=S256" in url, "PKCE in {}".format(url))
    check("login_hint=alice%40example.org" in url, "the account in {}".format(url))
    # The browser: the authorization page sends it on to mavoctl's loopback address.
    with urllib.request.urlopen(url, timeout=10) as page:
        check(b"You may close this window" in page.read(), "the page the browser ends on")
    out, _ = login.finish()
    check("signed in Mail as " + USER in out, out)
    check_signed_in(s)
    check_equal(s.admin("/admin/stats")["requests"].get("POST /token authorization_code"), 1,
                "code exchanges")

    table = s.ctl(["oauth", "status"]).stdout
    check("Mail" in table and "ok (signed in)" in table, table)
    s.ctl(["oauth", "logout", "Mail"])
    check(not s.status()["signed_in"], "signed out")
    check("was not signed in" in s.ctl(["oauth", "logout", "Mail"]).stdout, "second logout")
    check_no_secret_printed(s)


def case_paste(args, ws):
    s = Setup(args, ws)
    login = s.login(["--no-browser"])
    url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
    login.wait_for(r"The browser is then sent to")
    out, _ = login.finish(stdin=browser_location(url) + "\n")
    check("signed in Mail" in out, out)
    check_signed_in(s)
    check_no_secret_printed(s)


def case_device(args, ws):
    s = Setup(args, ws)
    login = s.login(["--device"])
    code = login.wait_for(r"enter the code (\S+)").group(1)
    time.sleep(1.5)  # a poll or two while the user is still busy
    with urllib.request.urlopen(s.base + "/device/verify?user_code=" + code, timeout=10):
        pass
    out, _ = login.finish()
    check("signed in Mail" in out, out)
    check_signed_in(s)
    counts = s.admin("/admin/stats")["requests"]
    check(counts.get("POST /token urn:ietf:params:oauth:grant-type:device_code", 0) >= 2,
          "the device code was polled until answered: {}".format(counts))


def case_refused_or_foreign_answers(args, ws):
    s = Setup(args, ws)
    # An answer of another sign-in (its state differs) is refused.
    login = s.login(["--no-browser"])
    url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
    login.wait_for(r"The browser is then sent to")
    forged = re.sub(r"state=[^&]*", "state=forged", browser_location(url))
    _, err = login.finish(expect=1, stdin=forged + "\n")
    check("state differs" in err, err)
    # The user said no at the provider.
    login = s.login(["--no-browser"])
    login.wait_for(r"The browser is then sent to")
    _, err = login.finish(expect=1, stdin="http://127.0.0.1:9/?error=access_denied&"
                          "error_description=The+user+declined\n")
    check("access_denied (The user declined)" in err, err)
    # The provider fails at the code exchange.
    for mode, text in (("status500", "HTTP 500"), ("nonjson", "not a JSON object"),
                       ("redirect", "redirects are not followed")):
        s.admin("/admin/fault?path=/token&mode=" + mode)
        login = s.login()
        url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
        urllib.request.urlopen(url, timeout=10).read()
        _, err = login.finish(expect=1)
        check(text in err, "{}: {}".format(mode, err))
    check(not os.path.exists(s.token_file), "no token file after failed sign-ins")
    # Device codes the user turned down.
    login = s.login(["--device"])
    code = login.wait_for(r"enter the code (\S+)").group(1)
    urllib.request.urlopen(s.base + "/device/verify?deny=1&user_code=" + code, timeout=10).read()
    _, err = login.finish(expect=1)
    check("access_denied" in err, err)


def case_damaged_token_file(args, ws):
    s = Setup(args, ws)
    garbage = b'{"format": "mavo-oauth-tokens", "version": 1, "accounts": {"Ma'
    with open(s.token_file, "wb") as f:
        f.write(garbage)
    for words in (["oauth", "status"], ["oauth", "logout", "Mail"]):
        err = s.ctl(words, expect=1).stderr
        check("damaged" in err and s.token_file in err, err)
    login = s.login()
    _, err = login.finish(expect=1)
    check("damaged" in err and "--force" in err, err)
    check_equal(open(s.token_file, "rb").read(), garbage, "the damaged file is kept")

    login = s.login(["--force"])
    url = login.wait_for(r"^\s+(http://\S+/authorize\?\S+)").group(1)
    urllib.request.urlopen(url, timeout=10).read()
    login.finish()
    check_equal(open(s.token_file + ".old", "rb").read(), garbage, "the old file kept aside")
    check_signed_in(s)


def case_server_add_checks(args, ws):
    s = Setup(args, ws)
    base = ["server", "add", "--local-port", "1111", "--protocol", "pop3", "--host", "h",
            "--no-reload"]
    bad = [
        (["--auth", "oauth2", "--provider", "google", "--client-id", "x"], "needs --user"),
        (["--user", "u", "--auth", "oauth2", "--client-id", "x"], "--provider"),
        (["--user", "u", "--auth", "oauth2", "--provider", "yahoo", "--client-id", "x"],
         "unknown provider"),
        (["--user", "u", "--auth", "oauth2", "--provider", "custom", "--client-id", "x",
          "--auth-url", "https://a/auth"], "needs --token-url"),
        (["--user", "u", "--auth", "oauth2", "--provider", "custom", "--client-id", "x",
          "--token-url", "http://auth.example/token", "--auth-url", "https://a/x"],
         "must be an https URL"),
        (["--user", "u", "--auth", "oauth2", "--provider", "google", "--client-id", "x",
          "--client-secret-file", ws.path("missing")], "cannot read the client secret"),
        (["--user", "u", "--client-id", "x"], "needs --auth oauth2"),
        (["--user", "u", "--auth", "kerberos"], "unknown sign-in method"),
    ]
    for words, text in bad:
        err = s.ctl(base + words, expect=2).stderr
        check(text in err, "{}: {}".format(words, err))
    secret = ws.path("client-secret")
    with open(secret, "w") as f:
        f.write("s3cret\n")
    s.ctl(base + ["--name", "Gmail", "--user", "bob@gmail.example", "--auth", "oauth2",
                  "--provider", "google", "--client-id", "123.apps", "--client-secret-file",
                  secret])
    listing = json.loads(s.ctl(["server", "list", "--json"]).stdout)
    gmail = [e for e in listing if e["name"] == "Gmail"][0]
    check_equal((gmail["auth"], gmail["oauth_provider"], gmail["oauth_client_id"], gmail["password"]),
                ("oauth2", "google", "123.apps", False), "stored entry")
    check("oauth2 (google)" in s.ctl(["server", "list"]).stdout, "the table shows the method")
    # A password entry has no OAuth 2.0 sign-in.
    s.ctl(base[:3] + ["1112"] + base[4:] + ["--name", "Plain"])
    err = s.ctl(["oauth", "login", "Plain", "--local-password-file", s.password_file],
                expect=1).stderr
    check("does not sign in with OAuth 2.0" in err, err)
    err = s.ctl(["oauth", "login", "Nope", "--local-password-file", s.password_file],
                expect=1).stderr
    check("no server named 'Nope'" in err, err)


if __name__ == "__main__":
    peerlib.run_suite("oauth-login", [
        ("loopback", case_loopback),
        ("paste", case_paste),
        ("device", case_device),
        ("refused_or_foreign_answers", case_refused_or_foreign_answers),
        ("damaged_token_file", case_damaged_token_file),
        ("server_add_checks", case_server_add_checks),
    ])
