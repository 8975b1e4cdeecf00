#!/usr/bin/env python3
"""A tiny POP3 + SMTP server on loopback for trying Mavo out.

POP3 serves a few sample messages (any user name and password is accepted);
SMTP accepts every message and stores it as <store>/sent-N.eml. Both listen on
127.0.0.1 only. With port 0 the kernel picks a free port; the ports actually
used are written to --ports-file as "pop3=N" and "smtp=N" lines once both
sockets listen, so a caller can wait for that file.
"""
import argparse
import os
import signal
import socketserver
import sys
import threading

SAMPLES = [
    (
        "From: Alice <alice@example.org>\r\n"
        "To: you@example.org\r\n"
        "Subject: Lunch on Friday?\r\n"
        "X-Spam-Flag: NO\r\n"
        "X-Spam-Level: \r\n"
        "Date: Mon, 1 Jun 2026 09:00:00 +0000\r\n"
        "Message-ID: <lunch@example.org>\r\n"
        "\r\n"
        "Shall we try the new place on the corner?\r\n"
        "..and bring Bob.\r\n"
    ),
    (
        "From: Offers <win@spam.example>\r\n"
        "To: you@example.org\r\n"
        "Subject: You have WON!!!\r\n"
        "X-Spam-Flag: YES\r\n"
        "X-Spam-Level: *********\r\n"
        "X-Spam-Status: Yes, score=9.1\r\n"
        "Date: Mon, 1 Jun 2026 09:05:00 +0000\r\n"
        "\r\n"
        "Click here.\r\n"
    ),
    (
        "From: Carol <carol@example.org>\r\n"
        "To: you@example.org\r\n"
        "Subject: #X-Project: apollo# Minutes of the meeting\r\n"
        "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n"
        "\r\n"
        "Minutes attached in spirit.\r\n"
    ),
]

MAX_LINE = 8192
MAX_MESSAGE = 10 * 1024 * 1024


class LineHandler(socketserver.StreamRequestHandler):
    timeout = 300

    def send(self, text):
        self.wfile.write(text.encode("latin-1"))
        self.wfile.flush()

    def lines(self):
        while True:
            raw = self.rfile.readline(MAX_LINE)
            if not raw:
                return
            yield raw.decode("latin-1").rstrip("\r\n")


class Pop3Handler(LineHandler):
    def handle(self):
        deleted = set()
        self.send("+OK demo POP3 server ready\r\n")
        for line in self.lines():
            word, _, arg = line.partition(" ")
            word = word.upper()
            if word == "CAPA":
                self.send("+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n")
            elif word in ("USER", "PASS", "NOOP"):
                self.send("+OK\r\n")
            elif word == "STAT":
                live = [m for i, m in enumerate(SAMPLES) if i not in deleted]
                self.send("+OK %d %d\r\n" % (len(live), sum(len(m) for m in live)))
            elif word in ("LIST", "UIDL"):
                self.listing(word, arg, deleted)
            elif word in ("RETR", "TOP"):
                self.retrieve(word, arg, deleted)
            elif word == "DELE":
                index = self.index(arg, deleted)
                if index is not None:
                    deleted.add(index)
                    self.send("+OK deleted\r\n")
            elif word == "RSET":
                deleted.clear()
                self.send("+OK\r\n")
            elif word == "QUIT":
                self.send("+OK bye\r\n")
                return
            else:
                self.send("-ERR unknown command\r\n")

    def index(self, arg, deleted):
        try:
            number = int(arg.split()[0])
        except (ValueError, IndexError):
            number = 0
        if 1 <= number <= len(SAMPLES) and number - 1 not in deleted:
            return number - 1
        self.send("-ERR no such message\r\n")
        return None

    def listing(self, word, arg, deleted):
        def entry(i):
            return "%d %s" % (i + 1, len(SAMPLES[i]) if word == "LIST" else "demo-%d" % (i + 1))

        if arg:
            index = self.index(arg, deleted)
            if index is not None:
                self.send("+OK %s\r\n" % entry(index))
            return
        body = "".join(entry(i) + "\r\n" for i in range(len(SAMPLES)) if i not in deleted)
        self.send("+OK\r\n" + body + ".\r\n")

    def retrieve(self, word, arg, deleted):
        index = self.index(arg, deleted)
        if index is None:
            return
        text = SAMPLES[index]
        if word == "TOP":
            head, _, body = text.partition("\r\n\r\n")
            try:
                count = int(arg.split()[1])
            except (ValueError, IndexError):
                count = 0
            text = head + "\r\n\r\n" + "".join(l + "\r\n" for l in body.split("\r\n")[:count] if l)
        stuffed = "".join(("." + l if l.startswith(".") else l) + "\r\n"
                          for l in text[:-2].split("\r\n"))
        self.send("+OK %d octets\r\n%s.\r\n" % (len(text), stuffed))


class SmtpHandler(LineHandler):
    def handle(self):
        self.send("220 demo SMTP server ready\r\n")
        recipients = []
        for line in self.lines():
            word = line.split(" ", 1)[0].upper()
            if word == "EHLO":
                self.send("250-demo greets you\r\n250-8BITMIME\r\n250 SIZE %d\r\n" % MAX_MESSAGE)
            elif word == "HELO":
                self.send("250 demo\r\n")
            elif word == "MAIL":
                recipients = []
                self.send("250 OK\r\n")
            elif word == "RCPT":
                recipients.append(line[5:].strip())
                self.send("250 OK\r\n")
            elif word == "DATA":
                if not recipients:
                    self.send("503 RCPT first\r\n")
                    continue
                self.send("354 end with <CR><LF>.<CR><LF>\r\n")
                self.store(self.message())
                self.send("250 OK stored\r\n")
            elif word in ("RSET", "NOOP"):
                self.send("250 OK\r\n")
            elif word == "QUIT":
                self.send("221 bye\r\n")
                return
            else:
                self.send("502 unknown command\r\n")

    def message(self):
        lines, size = [], 0
        for line in self.lines():
            if line == ".":
                break
            line = line[1:] if line.startswith(".") else line
            size += len(line) + 2
            if size <= MAX_MESSAGE:
                lines.append(line)
        return "".join(l + "\r\n" for l in lines)

    def store(self, text):
        with self.server.lock:
            self.server.count += 1
            path = os.path.join(self.server.store, "sent-%d.eml" % self.server.count)
        with open(path, "w", encoding="latin-1", newline="") as out:
            out.write(text)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pop3-port", type=int, default=0)
    parser.add_argument("--smtp-port", type=int, default=0)
    parser.add_argument("--store", default=".", help="folder for the messages received by SMTP")
    parser.add_argument("--ports-file", help="where to write the ports in use")
    args = parser.parse_args()

    os.makedirs(args.store, exist_ok=True)
    pop3 = Server(("127.0.0.1", args.pop3_port), Pop3Handler)
    smtp = Server(("127.0.0.1", args.smtp_port), SmtpHandler)
    smtp.store, smtp.count, smtp.lock = args.store, 0, threading.Lock()
    ports = "pop3=%d\nsmtp=%d\n" % (pop3.server_address[1], smtp.server_address[1])
    if args.ports_file:
        temp = args.ports_file + ".tmp"
        with open(temp, "w") as out:
            out.write(ports)
        os.replace(temp, args.ports_file)
    else:
        sys.stdout.write(ports)
        sys.stdout.flush()

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=smtp.shutdown).start())
    threading.Thread(target=pop3.serve_forever, daemon=True).start()
    try:
        smtp.serve_forever()
    except KeyboardInterrupt:
        pass
    pop3.shutdown()


if __name__ == "__main__":
    main()
