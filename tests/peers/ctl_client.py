#!/usr/bin/python3
"""An independent client of the OBS plug-in's control path (the loopback port 47801 of the
streaming PC's plug-in), written from the protocol's description: the greeting, the auth2 login,
and signed lines in both directions. It shares only the exported labels (kv_link_labels) with the
plug-in.

    ctl_client.py --port P --labels FILE [--key HEX] [--bind ADDR] [--paired true|false] STEP...

Without a first-line option the client checks the greeting, logs in with the key and runs the
steps in order; every result is printed as one line, "FAIL <why>" ends the run with exit code 1.

Steps after login:
    ping                 expects {"t":"pong"}
    clock.ping           expects t2 <= t3, and t2 not below the t3 of an earlier ping
    send:<json>          sends the object signed, prints "reply <line as the plug-in wrote it>"
    report:<path>        asks for the text report, writes its bytes to <path>, prints "report <length>"
    preview:<path>       asks for the dongle's preview, writes the bytes after its header to <path>,
                         prints "preview <header line>"
    shot:<path>          asks for OBS's program preview ("preview"), writes the bytes after its line to
                         <path>, prints "shot <length>"
    ticket               asks for a go-live ticket, keeps it, prints "ticket <number> ttl <ttl>" (from 0)
    golive:<number>      sends "stream.set" with "on":1 and that kept ticket, prints "reply <line>"
    offer:<ver>:<count>:<file>
                         offers <file> as the update <ver> (its SHA-256 and length); after "update.ready"
                         prints "ready", sends its first <count> bytes (-1: all), prints "reply <line>"
    offerclose:<ver>:<count>:<file>
                         the same, but closes the connection after sending, prints "sent"
    n:<text>             sends a ping whose "n" is <text> (properly MACed), prints "closed" or the reply
    flip                 sends a signed ping with one byte changed before "mac"
    upper                sends a signed ping whose MAC is in upper case, expects pong
    twomac               sends a signed ping that carries an earlier, bogus "mac" member, expects pong
    long                 sends 1,030 bytes of a signed-looking line without a line feed
    idle:<s>             prints "idle", then waits up to s seconds for the plug-in to end the connection
    stream:<kind>:<bytes>:<path>
                         starts a sound stream ("listen" or "return"), prints "header <line>", then
                         writes the first <bytes> raw bytes after it to <path> (0: until the plug-in
                         ends the stream) and prints "stream <count> ended|open"
    stall:<kind>:<s>     starts a sound stream, prints "header <line>" and "stalled", then reads
                         nothing for s seconds (a peer that stopped reading)
The lines the plug-in closes on are reported as "closed" (the connection ended without a reply).

First-line modes (instead of the login): --first <text> sends that plain line ("RAW:<text>": without
its line feed) and prints
"first-reply <line>" and then "closed" or "open".  --ns <text> / --mac-upper / --mac-len N change
the auth2 line.

--limits runs the connection limit checks (see limits()).
"""
import argparse
import hashlib
import hmac
import json
import os
import re
import socket
import sys
import time

from peer_lines import Lines, mac

HELLO = re.compile(r'^\{"t":"hello","l2":1,"p2":1,"pairing":0,"nr":"([0-9a-f]{32})","paired":(true|false),'
                   r'"srt_ready":(true|false),"ver":"0\.6\.10"\}$')


def fail(why):
    print("FAIL " + why, flush=True)
    sys.exit(1)


def say(text):
    print(text, flush=True)


def pad32(label):
    return label.encode().ljust(32, b"\0")


class Labels:
    def __init__(self, path):
        with open(path) as f:
            table = json.load(f)
        self.login = pad32(table["ctl_login"])
        self.session = pad32(table["ctl_session"])
        self.srt = pad32(table["ctl_srt"])
        self.word = table["ctl_passphrase"].encode()
        self.client = table["ctl_client_tag"].encode()
        self.server = table["ctl_server_tag"].encode()


def passphrase(labels, key):
    c = mac(key, labels.srt)
    return mac(c, labels.word).hex()[:47]


class Conn:
    def __init__(self, port, bind, timeout=15.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if bind:
            self.sock.bind((bind, 0))
        self.sock.connect(("127.0.0.1", port))
        self.lines = Lines(self.sock)

    def line(self):
        """One line without its line feed; None when the connection ended (or the wait ran out)."""
        line = self.lines.recv()
        return None if line is None else line.decode()

    def ended(self, wait):
        """True when the plug-in closes the connection within `wait` seconds without sending."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class Signer:
    def __init__(self, key, send_tag, recv_tag):
        self.key, self.send_tag, self.recv_tag = key, send_tag, recv_tag
        self.sent = 0
        self.received = 0

    def sign(self, obj_text, n=None, upper=False):
        self.sent += 1
        body = obj_text[:-1] + ("" if obj_text == "{}" else ",") + '"n":' + (str(self.sent) if n is None else n)
        m = mac(self.key, self.send_tag, body.encode()).hex()
        return body + ',"mac":"' + (m.upper() if upper else m) + '"}'

    def check(self, line):
        at = line.rfind(',"mac":"')
        if at < 0 or len(line) - at != 74:
            fail("reply not signed: " + line)
        if not hmac.compare_digest(mac(self.key, self.recv_tag, line[:at].encode()).hex(), line[at + 8:at + 72]):
            fail("reply MAC wrong: " + line)
        body = line[:at]
        n_at = body.rfind('"n":')
        n = int(body[n_at + 4:])
        if n != self.received + 1:
            fail("reply counter %d after %d" % (n, self.received))
        self.received = n
        cut = n_at - 1 if body[n_at - 1] == "," else n_at
        return body[:cut] + "}"


def hello(conn, want_paired):
    line = conn.line()
    if line is None:
        fail("no greeting")
    m = HELLO.match(line)
    if not m:
        fail("greeting out of shape: " + line)
    if want_paired is not None and m.group(2) != want_paired:
        fail("greeting says paired %s, expected %s" % (m.group(2), want_paired))
    return bytes.fromhex(m.group(1))


def auth2_line(labels, key, nr, ns_text=None, mac_upper=False, mac_len=64):
    cn = os.urandom(16)
    if ns_text is None:
        ns_text = cn.hex()
    else:
        try:
            cn = bytes.fromhex(ns_text[:32].ljust(32, "0"))
        except ValueError:
            pass
    a = mac(key, labels.login)
    m = mac(a, labels.client, nr, cn).hex()[:mac_len]
    if mac_upper:
        m = m.upper()
    return '{"t":"auth2","ns":"%s","mac":"%s"}' % (ns_text, m), cn


def login(conn, labels, key, nr):
    text, cn = auth2_line(labels, key, nr)
    conn.send(text.encode() + b"\n")
    reply = conn.line()
    if reply is None:
        fail("no answer to auth2")
    a = mac(key, labels.login)
    want = '{"t":"auth2.ok","mac":"%s"}' % mac(a, labels.server, nr, cn).hex()
    if reply != want:
        fail("auth2 answer: " + reply)
    b = mac(key, labels.session)
    return Signer(mac(b, nr, cn), labels.client, labels.server)


def ask(conn, signer, raw):
    conn.send(raw.encode() + b"\n")
    line = conn.line()
    if line is None:
        return None
    return signer.check(line)


def write_payload(conn, want, path, what):
    """Reads the want bytes that follow a reply line and writes them to path."""
    data = conn.lines.buf
    while len(data) < want:
        chunk = conn.sock.recv(65536)
        if not chunk:
            fail("%s ended after %d of %d bytes" % (what, len(data), want))
        data += chunk
    conn.lines.buf = data[want:]
    with open(path, "wb") as out:
        out.write(data[:want])


def run_steps(conn, signer, steps):
    last_t3 = None
    tickets = []
    for step in steps:
        if step == "ping":
            reply = ask(conn, signer, signer.sign('{"t":"ping"}'))
            if reply != '{"t":"pong"}':
                fail("ping answered %s" % reply)
            say("pong")
        elif step == "clock.ping":
            reply = ask(conn, signer, signer.sign('{"t":"clock.ping"}'))
            m = re.match(r'^\{"t":"clock\.pong","t2":(-?\d+),"t3":(-?\d+)\}$', reply or "")
            if not m:
                fail("clock.ping answered %s" % reply)
            t2, t3 = int(m.group(1)), int(m.group(2))
            if t2 > t3 or (last_t3 is not None and t2 < last_t3):
                fail("clock readings out of order: %d %d after %s" % (t2, t3, last_t3))
            last_t3 = t3
            say("clock.pong ordered")
        elif step.startswith("send:"):
            reply = ask(conn, signer, signer.sign(step[5:]))
            say("closed" if reply is None else "reply " + reply)
        elif step.startswith("report:"):
            reply = ask(conn, signer, signer.sign('{"t":"report"}'))
            m = re.match(r'^\{"t":"report","len":(\d+)\}$', reply or "")
            if not m:
                fail("report answered %s" % reply)
            write_payload(conn, int(m.group(1)), step[7:], "report")
            say("report %d" % int(m.group(1)))
        elif step.startswith("preview:"):
            reply = ask(conn, signer, signer.sign('{"t":"dongle.preview"}'))
            m = re.match(r'^\{"t":"dongle\.preview","len":(\d+),"w":640,"h":360\}$', reply or "")
            if not m:
                fail("dongle.preview answered %s" % reply)
            write_payload(conn, int(m.group(1)), step[8:], "preview")
            say("preview " + reply)
        elif step.startswith("shot:"):
            reply = ask(conn, signer, signer.sign('{"t":"preview"}'))
            m = re.match(r'^\{"t":"preview","len":(\d+)\}$', reply or "")
            if not m:
                fail("preview answered %s" % reply)
            write_payload(conn, int(m.group(1)), step[5:], "preview")
            say("shot %d" % int(m.group(1)))
        elif step == "ticket":
            reply = ask(conn, signer, signer.sign('{"t":"golive.ticket"}'))
            m = re.match(r'^\{"t":"golive\.ticket","ticket":"([0-9a-f]{32})","ttl":(\d+)\}$', reply or "")
            if not m:
                fail("golive.ticket answered %s" % reply)
            tickets.append(m.group(1))
            say("ticket %d ttl %s" % (len(tickets) - 1, m.group(2)))
        elif step.startswith("golive:"):
            ticket = tickets[int(step[7:])]
            reply = ask(conn, signer, signer.sign('{"t":"stream.set","on":1,"ticket":"%s"}' % ticket))
            say("closed" if reply is None else "reply " + reply)
        elif step.startswith("offer:") or step.startswith("offerclose:"):
            what, ver, count, path = step.split(":", 3)
            with open(path, "rb") as f:
                data = f.read()
            line = '{"t":"update.offer","ver":"%s","sha256":"%s","len":%d}' % (
                ver, hashlib.sha256(data).hexdigest(), len(data))
            reply = ask(conn, signer, signer.sign(line))
            if reply != '{"t":"update.ready"}':
                say("closed" if reply is None else "reply " + reply)
                continue
            say("ready")
            count = int(count)
            conn.sock.sendall(data if count < 0 else data[:count])
            if what == "offerclose":
                conn.sock.close()
                say("sent")
                return
            reply = conn.line()
            say("closed" if reply is None else "reply " + signer.check(reply))
        elif step.startswith("n:"):
            reply = ask(conn, signer, signer.sign('{"t":"ping"}', n=step[2:]))
            say("closed" if reply is None else "reply " + reply)
        elif step == "flip":
            line = signer.sign('{"t":"ping"}')
            line = line.replace('"ping"', '"pinh"', 1)
            reply = ask(conn, signer, line)
            say("closed" if reply is None else "reply " + reply)
        elif step == "upper":
            reply = ask(conn, signer, signer.sign('{"t":"ping"}', upper=True))
            say("closed" if reply is None else "reply " + reply)
        elif step == "twomac":
            reply = ask(conn, signer, signer.sign('{"t":"ping","mac":"%s"}' % ("0" * 64)))
            say("closed" if reply is None else "reply " + reply)
        elif step == "long":
            body = '{"t":"ping","pad":"' + "x" * 1100
            conn.send(body.encode()[:1030])
            say("closed" if conn.ended(15) else "open")
        elif step.startswith("stream:"):
            kind, want, path = step[7:].split(":", 2)
            want = int(want)
            reply = ask(conn, signer, signer.sign('{"t":"%s"}' % kind))
            if reply is None:
                fail("%s answered nothing" % kind)
            say("header " + reply)
            data = conn.lines.buf
            conn.lines.buf = b""
            ended = False
            conn.sock.settimeout(90)
            while want == 0 or len(data) < want:
                try:
                    chunk = conn.sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    ended = True
                    break
                data += chunk
            if want:
                data = data[:want]
            with open(path, "wb") as out:
                out.write(data)
            say("stream %d %s" % (len(data), "ended" if ended else "open"))
        elif step.startswith("stall:"):
            kind, wait = step[6:].split(":", 1)
            reply = ask(conn, signer, signer.sign('{"t":"%s"}' % kind))
            if reply is None:
                fail("%s answered nothing" % kind)
            say("header " + reply)
            say("stalled")
            time.sleep(float(wait))
        elif step.startswith("idle:"):
            say("idle")
            say("closed" if conn.ended(float(step[5:])) else "open")
        else:
            fail("unknown step " + step)


def first_line(args, labels):
    conn = Conn(args.port, args.bind)
    nr = hello(conn, args.paired)
    if args.first is not None:
        text = args.first
    else:
        key = bytes.fromhex(args.key) if args.key else os.urandom(32)
        text, _ = auth2_line(labels, key, nr, args.ns, args.mac_upper, args.mac_len)
    if text.startswith("RAW:"):
        conn.send(text[4:].encode())  # no line feed: half a line, then silence
    else:
        conn.send(text.encode() + b"\n")
    reply = conn.line()
    say("first-reply " + ("<none>" if reply is None else reply))
    say("closed" if conn.ended(10) else "open")


def greet(port, bind, wait=10.0):
    """A connection that got its greeting, or None when the plug-in closed it at once."""
    conn = Conn(port, bind, wait)
    line = conn.line()
    if line is None:
        conn.close()
        return None, None
    m = HELLO.match(line)
    if not m:
        fail("greeting out of shape: " + line)
    return conn, bytes.fromhex(m.group(1))


def greet_eventually(port, bind):
    """Retries for a while: the plug-in frees slots when it notices a closed connection."""
    for _ in range(200):
        conn, nr = greet(port, bind)
        if conn:
            return conn, nr
        time.sleep(0.05)
    fail("no greeting from %s after the slots should have been freed" % bind)


def limits(args, labels):
    key = bytes.fromhex(args.key)
    port = args.port
    # Ten live, logged in one after another from one address (each login frees its pending slot).
    live = []
    for _ in range(10):
        conn, nr = greet_eventually(port, "127.0.0.2")
        run_steps(conn, login(conn, labels, key, nr), [])
        live.append(conn)
    eleventh = Conn(port, "127.0.0.3")
    if not eleventh.ended(10):
        fail("an eleventh connection was kept")
    say("eleventh closed")
    for conn in live:
        conn.close()

    # One pending connection per address; the slot goes at login.
    first, nr = greet_eventually(port, "127.0.0.2")
    second = Conn(port, "127.0.0.2")
    if not second.ended(10):
        fail("a second pending connection from one address was kept")
    say("second pending closed")
    first_signer = login(first, labels, key, nr)
    third, _ = greet_eventually(port, "127.0.0.2")
    say("slot released at login")
    third.close()
    first.close()

    # Four pending slots.
    pending = [greet_eventually(port, "127.0.0.%d" % i)[0] for i in range(2, 6)]
    fifth = Conn(port, "127.0.0.6")
    if not fifth.ended(10):
        fail("a fifth pending connection was kept")
    say("fifth pending closed")
    pending[0].close()
    late, _ = greet_eventually(port, "127.0.0.6")
    say("freed slot taken")

    # Silence after the greeting ends the session (3 s).
    if not late.ended(20):
        fail("a silent pending connection was kept")
    say("silent pending closed")
    for conn in pending[1:]:
        conn.close()

    # Fifty connections opened at once and left idle: the plug-in sheds them and serves again.
    crowd = []
    for i in range(50):
        try:
            crowd.append(Conn(port, "127.0.0.%d" % (2 + i % 8), 20))
        except OSError:
            pass
    for conn in crowd:
        conn.ended(20)
        conn.close()
    conn, nr = greet_eventually(port, "127.0.0.9")
    run_steps(conn, login(conn, labels, key, nr), ["ping"])
    say("served after the crowd")
    del first_signer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--labels", required=True)
    p.add_argument("--key")
    p.add_argument("--bind", default="127.0.0.2")
    p.add_argument("--paired", choices=["true", "false"])
    p.add_argument("--first")
    p.add_argument("--ns")
    p.add_argument("--mac-upper", action="store_true")
    p.add_argument("--mac-len", type=int, default=64)
    p.add_argument("--limits", action="store_true")
    p.add_argument("--passphrase", action="store_true", help="print the SRT passphrase of the key and stop")
    p.add_argument("steps", nargs="*")
    args = p.parse_args()
    labels = Labels(args.labels)
    if args.passphrase:
        say("passphrase " + passphrase(labels, bytes.fromhex(args.key)))
        return
    if args.limits:
        limits(args, labels)
        say("done")
        return
    if args.first is not None or args.ns is not None or args.mac_upper or args.mac_len != 64 or not args.key:
        first_line(args, labels)
        return
    conn = Conn(args.port, args.bind)
    nr = hello(conn, args.paired)
    signer = login(conn, labels, bytes.fromhex(args.key), nr)
    say("logged in")
    run_steps(conn, signer, args.steps)
    say("done")


if __name__ == "__main__":
    main()
