"""An independent model of what the proxy does to a message's header block.

It is written from the rules the proxy is meant to follow (how a header block
is split into fields and written back, and what each kind of filter does), not
from the proxy's code, so that the suites can compute the message a client
should receive and compare it with what a real peer got.

Texts are bytes throughout; case folding is ASCII only.
"""

import random

CRLF = b"\r\n"
SEP = b"\x87"

# Filter kinds.
ADD, SET, DELETE, EXTRACT, RESERVED, COMMAND, RENAME, KEEP = range(8)
# Filter flags.
SUBSTRING = 0x01
IGNORE_CASE = 0x02
VALUE_FROM_FILE = 0x04
KEEP_OPEN = 0x08
LOG = 0x10
LOG_AFTER = 0x20
DISABLED = 0x40

SMTP, POP3 = 0, 1

# The pass in which each kind runs: command rewrites first, adds last.
PASS_OF = {COMMAND: 0, KEEP: 1, RENAME: 2, SET: 3, EXTRACT: 4, RESERVED: 5, DELETE: 6, ADD: 7}


def lower(text):
    return text.lower()  # bytes.lower() folds ASCII only


def normalize_name(name):
    colon = name.find(b":")
    if colon < 0:
        return name
    if colon == 0:
        return name[1:]
    return name[:colon]


def reverse_bits(text):
    """The scrambling of stored user names and passwords (its own inverse)."""
    out = bytearray()
    for c in text:
        r = int("{:08b}".format(c)[::-1], 2)
        if r == 0:
            break
        out.append(r)
    return bytes(out)


class Filter:
    """One filter as the user stores it."""

    def __init__(self, protocol, kind, pattern=b"", value=b"", flags=0, logfile=None,
                 marker=b"#", cut=False):
        if not all(isinstance(t, bytes) for t in (pattern, value, marker)):
            raise TypeError("filter texts are bytes")
        self.protocol = protocol
        self.kind = kind
        self.stored_pattern = pattern
        self.value = value
        self.flags = flags
        self.logfile = logfile
        self.marker = marker
        self.cut = cut
        # The pattern as the filter uses it: anchors taken off, lowered on request.
        p = pattern
        self.anchor_end = p.endswith(b"$")
        if self.anchor_end:
            p = p[:-1]
        self.anchor_start = p.startswith(b"^")
        if self.anchor_start:
            p = p[1:]
        if flags & IGNORE_CASE:
            p = lower(p)
        self.pattern = p

    def stored(self):
        """The profile value: fields joined by the byte 0x87."""
        fields = [b"0", str(self.protocol).encode(), str(self.kind).encode(),
                  self.stored_pattern, self.value, str(self.flags).encode()]
        if self.flags & LOG:
            fields.append(self.logfile or b"")
        if self.kind == EXTRACT:
            fields += [self.marker, b"1" if self.cut else b"0"]
        return SEP.join(fields)


class Field:
    def __init__(self, name, value, seq):
        self.name = name
        self.value = value
        self.handled = False
        self.seq = seq


class Message:
    """A header block split into fields (plus an untouched body)."""

    def __init__(self, text):
        self.fields = []
        self.order = []
        self.last = None
        self._seq = 0
        self.body = b""
        pos = 0
        while True:
            if pos >= len(text):
                break
            end = text.find(CRLF, pos)
            if end < 0:
                line, pos = text[pos:], len(text)
            else:
                line, pos = text[pos:end], end + 2
            if line == b"":
                self.body = text[pos:]
                break
            self._add_line(line)

    def _next_seq(self):
        self._seq += 1
        return self._seq

    def _add_line(self, line):
        if line[:1] in (b" ", b"\t") and self.last is not None:
            self.last.value += CRLF + line
            return
        sep = line.find(b": ")
        if sep < 0:
            name, value = line, b""
        else:
            name, value = line[:sep], line[sep + 2:] or b" "
        self._insert(Field(name, value, self._next_seq()))

    def _insert(self, field):
        self.fields.append(field)
        self.order.append(field.name)
        self.last = field

    def walk(self):
        """Fields by name (byte-wise), equal names in the order they were added."""
        return sorted(self.fields, key=lambda f: (f.name, f.seq))

    def find(self, name):
        name = normalize_name(name)
        for f in self.walk():
            if f.name == name:
                return f
        return None

    def add(self, name, value):
        f = Field(normalize_name(name), value, self._next_seq())
        f.handled = True
        self._insert(f)
        return f

    def remove(self, field):
        self.fields.remove(field)

    def replace(self, field, new_name):
        new = Field(normalize_name(new_name), field.value, self._next_seq())
        self.fields.remove(field)
        self._insert(new)
        return new

    def header_text(self):
        remaining = list(self.fields)
        lines = []
        for name in self.order:
            group = sorted((f for f in remaining if f.name == name), key=lambda f: f.seq)
            for f in group:
                lines.append(f.name + b": " + f.value)
                remaining.remove(f)
        return CRLF.join(lines)

    def text(self):
        headers = self.header_text()
        if not headers:
            return self.body
        return headers + CRLF + CRLF + self.body


def match_name(name, flt):
    if flt.flags & IGNORE_CASE:
        name = lower(name)
    p = flt.pattern
    if not flt.flags & SUBSTRING:
        return name == p
    if flt.anchor_start and flt.anchor_end:
        return name == p
    if flt.anchor_start:
        return name.startswith(p)
    if flt.anchor_end:
        return name.endswith(p)
    return p in name


def random_line_of(path):
    """A line of a value file; only files of one line are deterministic."""
    try:
        with open(path, "rb") as f:
            data = f.read(1023)
    except OSError:
        return b""
    lines = data.split(CRLF)
    if data.endswith(CRLF):
        lines.pop()
    if len(lines) <= 1:
        return lines[0] if lines else b""
    return random.choice(lines)


class Log:
    """What the filters with a log file are expected to append, per file."""

    def __init__(self):
        self.files = {}

    def append(self, flt, value):
        if flt.logfile:
            self.files.setdefault(flt.logfile, b"")
            self.files[flt.logfile] += value + b"\n"


def apply_header_rule(msg, flt, value, log):
    for field in msg.walk():
        if field.handled or not match_name(field.name, flt):
            continue
        if flt.flags & LOG and not flt.flags & LOG_AFTER:
            log.append(flt, field.value)
        if flt.kind == SET:
            field.value = value
        elif flt.kind == DELETE:
            msg.remove(field)
            continue
        elif flt.kind == RENAME:
            field = msg.replace(field, value)
        if flt.flags & LOG and flt.flags & LOG_AFTER:
            log.append(flt, field.value)
        if not flt.flags & KEEP_OPEN:
            field.handled = True


def apply_extract(msg, flt):
    source = None
    for f in msg.walk():
        if f.name == normalize_name(flt.pattern):
            source = f
            break
    if source is None or source.handled:
        return
    key = normalize_name(flt.value)
    v = source.value
    if v.startswith(key):
        return
    m = flt.marker
    d, e = v.find(m), v.rfind(m)
    if d < 0 or d == e:
        return
    if flt.cut:
        source.value = v[:d] + v[e + len(m):]
    f = v.find(key)
    msg.add(key, v[f + len(key) + 1:e])


def apply_filters(msg, filters, protocol, log):
    for pass_no in range(8):
        for flt in filters:
            if flt.flags & DISABLED or PASS_OF.get(flt.kind) != pass_no:
                continue
            if flt.protocol != protocol:
                continue
            if flt.kind == EXTRACT:
                apply_extract(msg, flt)
                continue
            if flt.kind == COMMAND:
                continue
            value = flt.value
            if flt.flags & VALUE_FROM_FILE:
                value = random_line_of(flt.value)
            if flt.kind == ADD:
                msg.add(flt.pattern, value)
            elif flt.kind in (SET, DELETE, RENAME, KEEP):
                apply_header_rule(msg, flt, value, log)


def filtered(text, filters, protocol, log=None):
    """The text as the proxy should pass it on."""
    msg = Message(text)
    apply_filters(msg, filters, protocol, log if log is not None else Log())
    return msg.text()


def rewrite_command(block, word, argument, ignore_case=False):
    """A client command line with the argument after `word` replaced."""
    hay = lower(block) if ignore_case else block
    at = hay.find(lower(word) if ignore_case else word)
    if at < 0:
        return block
    end = block.find(CRLF, at)
    if end < 0:
        return block
    return block[:at + len(word) + 1] + argument + block[end:]
