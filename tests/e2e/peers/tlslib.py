"""Fixtures for the suites where the proxy talks TLS to the real server.

A test CA and server certificates are made per suite with the openssl
program; Dovecot serves POP3 over TLS (implicit and STLS) with them, and a
small SMTP server of ours (Python's ssl module; Postfix's smtp-sink has no
TLS) takes submissions over implicit TLS or STARTTLS. Loopback only, ports
from the kernel, every wait bounded.
"""

import os
import shutil
import socket
import ssl
import subprocess
import threading
import time

import mailmodel
from peerlib import (CRLF, DOVECOT, DOVECOT_CONF, DOVECOT_IMAP, CheckFailed, ServerEntry, Skip,
                     dovecot_home, free_port, require_programs, wait_listening, with_imap)

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

PLAIN, TLS, STARTTLS = 0, 1, 2


def run_openssl(args, cwd):
    proc = subprocess.run([OPENSSL] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=60)
    if proc.returncode != 0:
        raise CheckFailed("openssl {} failed: {}".format(args[0], proc.stdout.decode(errors="replace")))
    return proc.stdout


class TestPki:
    """A CA, a server certificate for `names` signed by it, and a self-signed one."""

    def __init__(self, ws, names=("DNS:localhost",)):
        require_programs(OPENSSL)
        self.dir = ws.path("pki")
        os.makedirs(self.dir)
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run_openssl(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                     "-subj", "/CN=Mavo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"], d)
        run_openssl(["req"] + ec + ["-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost"], d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName={}\nbasicConstraints=CA:FALSE\n".format(",".join(names)))
        run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"], d)
        run_openssl(["req", "-x509"] + ec + ["-keyout", "self.key", "-out", "self.pem", "-days", "2",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"], d)
        for name in os.listdir(d):
            os.chmod(os.path.join(d, name), 0o644)
        self.ca = os.path.join(d, "ca.pem")
        self.cert = os.path.join(d, "server.pem")
        self.key = os.path.join(d, "server.key")
        self.self_cert = os.path.join(d, "self.pem")
        self.self_key = os.path.join(d, "self.key")

    def fingerprint(self, cert):
        out = run_openssl(["x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], self.dir)
        return out.decode().strip().split("=", 1)[1]

    def server_context(self, self_signed=False):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self_signed:
            ctx.load_cert_chain(self.self_cert, self.self_key)
        else:
            ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def client_context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return ctx


class TlsServerEntry(ServerEntry):
    """A server entry with the security fields the proxy stores after the old seven."""

    def __init__(self, protocol, server_port, security, host=b"localhost", ca_file=b"",
                 fingerprint=b"", **kw):
        super().__init__(protocol, server_port, host=host, **kw)
        self.security = security
        self.ca_file = ca_file
        self.fingerprint = fingerprint

    def stored(self):
        fields = [str(self.local_port).encode(), str(self.server_port).encode(),
                  str(self.protocol).encode(), self.host, self.name,
                  mailmodel.reverse_bits(self.user) if self.user else b"",
                  mailmodel.reverse_bits(self.password) if self.user else b"",
                  str(self.security).encode(), self.ca_file, self.fingerprint]
        return mailmodel.SEP.join(fields)


TLS_CONF = """
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
service pop3-login {{
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {tls_port}
    ssl = yes
  }}
}}
"""


class TlsDovecot:
    """Dovecot with three POP3 listeners: plain with STLS, implicit TLS, and the
    plain one also serves as the reference for what an unencrypted proxy sees."""

    def __init__(self, ws, pki, messages, user=b"alice", password=b"wonder4land",
                 self_signed=False, imap=False):
        require_programs(DOVECOT)
        if imap:
            require_programs(DOVECOT_IMAP)
        self.user = user
        self.password = password
        self.port = free_port()       # plain, offers STLS
        self.tls_port = free_port()   # TLS from the first byte
        # The same for IMAP, when asked for: STARTTLS, and TLS from the first byte.
        self.imap_port = free_port() if imap else None
        self.imaps_port = free_port() if imap else None
        base, account = dovecot_home(ws, messages, user, password)
        conf = os.path.join(base, "dovecot.conf")
        plain = DOVECOT_CONF.format(base=base, port=self.port, uid=account.pw_uid,
                                    gid=account.pw_gid).replace("ssl = no\n", "")
        if imap:
            plain = with_imap(plain, self.imap_port, self.imaps_port)
        with open(conf, "w") as f:
            f.write(plain)
            f.write(TLS_CONF.format(cert=pki.self_cert if self_signed else pki.cert,
                                    key=pki.self_key if self_signed else pki.key,
                                    tls_port=self.tls_port))
        self.proc = ws.spawn([DOVECOT, "-F", "-c", conf], "dovecot.out")
        ws.logs.append(os.path.join(base, "dovecot.log"))
        ports = [self.port, self.tls_port] + ([self.imap_port, self.imaps_port] if imap else [])
        wait_listening(ports, 15, "dovecot", self.proc)


# --- a small SMTP server with TLS ---------------------------------------------

EXTENSIONS = [b"PIPELINING", b"SIZE 10240000", b"STARTTLS", b"8BITMIME", b"SMTPUTF8",
              b"BINARYMIME", b"CHUNKING"]


def ehlo_reply(tls_active):
    lines = [b"sink.example.org greets you"]
    lines += [e for e in EXTENSIONS if not (tls_active and e == b"STARTTLS")]
    return b"".join(b"250" + (b" " if i == len(lines) - 1 else b"-") + l + CRLF
                    for i, l in enumerate(lines))


class TlsSmtpSink:
    """Takes submissions on an implicit-TLS port and on a plain port offering
    STARTTLS; keeps each message's DATA bytes and how the session went."""

    def __init__(self, pki, self_signed=False):
        self.ctx = pki.server_context(self_signed)
        self.lock = threading.Lock()
        self.messages = []   # (tls_active, data bytes)
        self.commands = []   # every command line, as received
        self.stop = False
        self.listeners = []
        self.threads = []
        self.tls_port = self._listen(True)
        self.port = self._listen(False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _listen(self, implicit):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        s.settimeout(0.2)
        self.listeners.append(s)
        t = threading.Thread(target=self._accept, args=(s, implicit), daemon=True)
        t.start()
        self.threads.append(t)
        return s.getsockname()[1]

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(5)
        for s in self.listeners:
            s.close()

    def _accept(self, listener, implicit):
        while not self.stop:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn, implicit), daemon=True)
            t.start()

    def _serve(self, conn, implicit):
        conn.settimeout(30)
        try:
            if implicit:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            self._dialogue(conn, implicit)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _dialogue(self, conn, tls_active):
        buf = b""

        def line():
            nonlocal buf
            while CRLF not in buf:
                data = conn.recv(65536)
                if not data:
                    raise OSError("closed")
                buf += data
            out, buf = buf.split(CRLF, 1)
            return out

        conn.sendall(b"220 sink.example.org ESMTP ready" + CRLF)
        while not self.stop:
            cmd = line()
            with self.lock:
                self.commands.append((tls_active, cmd))
            verb = cmd.split(b" ", 1)[0].upper()
            if verb == b"EHLO":
                conn.sendall(ehlo_reply(tls_active))
            elif verb == b"STARTTLS" and not tls_active:
                if buf:
                    conn.sendall(b"554 5.5.1 data after STARTTLS" + CRLF)
                    return
                conn.sendall(b"220 2.0.0 Ready to start TLS" + CRLF)
                conn = self.ctx.wrap_socket(conn, server_side=True)
                tls_active = True
            elif verb == b"DATA":
                conn.sendall(b"354 End data with <CR><LF>.<CR><LF>" + CRLF)
                data = buf
                while b"\r\n.\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        raise OSError("closed in DATA")
                    data += more
                end = data.index(b"\r\n.\r\n") + 5
                buf = data[end:]
                with self.lock:
                    self.messages.append((tls_active, data[:end]))
                conn.sendall(b"250 2.0.0 Ok: queued" + CRLF)
            elif verb == b"BDAT":
                conn.sendall(b"503 5.5.1 BDAT is not expected through the proxy" + CRLF)
            elif verb == b"QUIT":
                conn.sendall(b"221 2.0.0 Bye" + CRLF)
                return
            elif verb in (b"MAIL", b"RCPT", b"RSET", b"NOOP", b"HELO"):
                conn.sendall(b"250 2.0.0 Ok" + CRLF)
            else:
                conn.sendall(b"502 5.5.2 Error: command not recognized" + CRLF)

    def wait_messages(self, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.messages) >= count:
                    return list(self.messages)
            time.sleep(0.05)
        raise CheckFailed("{} messages expected, {} arrived".format(count, len(self.messages)))
