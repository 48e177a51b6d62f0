#!/usr/bin/python3
"""The gaming PC's side of the control-link login and the sealed link, written independently of
the receiver's code, from the wire description:

- hello: {"t":"hello","v":2,"v3":1[,"v4":1,"er":<128 hex>],"nr":<32 hex>,"pairing":0|1}
- key set from the pairing key K: auth = HMAC(K, auth label), status = HMAC(K, status label),
  kid = hex of the first 8 bytes of HMAC(K, kid label)
- proofs: v2 = HMAC(auth, tag|nr|ns), v3 = ...|v3 label, v4 = HMAC(auth, tag|nr|ns|er|es|v4 label),
  upgrade = HMAC(auth, upgrade tag|nr|ns|upgrade label); the sender proves with its side tag,
  the receiver answers with its own
- v2/v3 session key = HMAC(status, nr|ns); v3 line key = HMAC(session, line label)
- v4 master = HMAC(status, session label|Z|nr|ns|er|es) with Z the X coordinate least significant
  byte first; chain = HMAC(master, chain label|channel|side), step = HMAC(key, step label) every
  4096 messages per direction
- envelopes: v2 {"t":"K","n":N,...,"mac":M}, v3 {"t":"e","n":N,"d":B}, v4 {"t":"e4","n":N,"d":B};
  v3 nonce = side,0,0,0,N(8 BE), AAD = v3 frame label; v4 nonce = side,channel,0,0,N(8 BE),
  AAD = v4 frame label|channel|N(8 BE)

Only the label bytes come from the receiver's build, as a JSON file.

Usage: login_sender.py --port P --labels FILE --key HEX [--version 4|3|2] [--script FILE]
                       [--bad-mac] [--kid TEXT] [--es-digits N] [--es-without-v4]
                       [--members N] [--v4-claim-on-v3] [--first LINE]
Prints "hello <line>", "login <line>", "proof ok|bad|none", the script's output, then
"result <what>".
Script commands (one a line):
  seal <json>        seal and send
  recv               read one envelope, open it, print "recv <plain>"
  raw <line>         send a line as it is
  status <n>         n status polls, each answered; prints "status <last reply>"
  mutate <how> <json>  send a faulty envelope: replay, skip, zero, wrongkind, short, nokind,
                     flip (a byte before "mac" on v2, a base64 byte on v3/v4)
  eof                expect the receiver to close without a reply ("closed" or "answered <line>")
  sleep <ms>         wait
  askuntil <piece> <tries> <ms> <json>  ask again every <ms> ms until the answer holds <piece>
                     (at most <tries> times); every answer printed as "recv <plain>"
  epochs             print "epochs send=<e> recv=<e>"
  brbpic <file> <w> <h> <id>  a Be Right Back picture upload: brbpic.begin, chunks of 49,152 bytes,
                     brbpic.end; every answer printed as "recv <plain>"
  brbimage <file> <id> [repeat]  a picture for the presenter: brb.image.begin, chunks of 32,768 bytes
                     (the first one sent twice with "repeat"), brb.image.commit; answers printed
  touch <path>       create the file (tells the test a step was reached)
  waitfile <path>    wait (up to 60 s) until the file exists
  sealevery <ms> <path> <first> <json>  seal and send the json every <ms> ms until the file exists
                     (up to 60 s), $SEQ in it counting up from <first>; reads one envelope after
                     each, printed as "recv <plain>" (a state kept up until the test saw its effect)
  cardack <poll> | <members>  sends the status poll every 100 ms (up to 40 s) until a reply offers a
                     check ("card_sync" with "secs":20), prints "offer <card_sync>", then sends
                     {"t":"card.sync.ack","id":<the offer's id><members>} and prints "recv <reply>"
  brbstatus          one status poll asking for the Be Right Back part ("brb_v":1); prints "status <reply>"
  collect <file>     asks for the streaming PC's report (diag.collect): joins the diag.chunk payloads
                     in "i" order, checks diag.end's SHA-256 and writes the ZIP to the file; prints
                     "diag ok chunks=N sizes=A,B,... bytes=N" (or "diag badhash ..."), or "diag <kind>"
                     for any other answer
In sealed texts, $EPOCH stands for the latest epoch the receiver named in a "brb" status, and $TEPOCH
for the latest "telemetry_epoch" of a status reply (0 before one).
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import time

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from peer_lines import Lines, mac


def end(what):
    print("result " + what, flush=True)
    sys.exit(0)


class Chain:
    def __init__(self, labels, master, side):
        self.labels = labels
        self.channel = labels["control_tag"]
        self.side = side
        self.key = mac(master, labels["chain_v4"], self.channel, side)
        self.epoch = 0
        self.n = 0

    def key_for(self, n):
        e = (n - 1) // 4096
        while self.epoch < e:
            self.key = mac(self.key, self.labels["step_v4"])
            self.epoch += 1
        return self.key

    def parts(self, n):
        nonce = self.side + self.channel + b"\0\0" + n.to_bytes(8, "big")
        aad = self.labels["frame_v4"] + self.channel + n.to_bytes(8, "big")
        return nonce, aad


class Link:
    """The sender's end of the sealed link."""

    def __init__(self, labels, version, session=None, master=None):
        self.labels = labels
        self.version = version
        self.session = session
        self.send_n = 0
        self.recv_n = 0
        self.last = None
        if version == 4:
            self.tx = Chain(labels, master, labels["sender_tag"])
            self.rx = Chain(labels, master, labels["receiver_tag"])

    def envelope(self, kind, n, data):
        return b'{"t":"%s","n":%d,"d":"%s"}' % (kind, n, base64.b64encode(data))

    def seal(self, plain, n=None):
        n = self.send_n + 1 if n is None else n
        if self.version == 4:
            nonce, aad = self.tx.parts(n)
            out = self.envelope(b"e4", n, AESGCM(self.tx.key_for(max(n, 1))).encrypt(nonce, plain, aad))
        elif self.version == 3:
            line = mac(self.session, self.labels["line_key"])
            nonce = self.labels["sender_tag"] + b"\0\0\0" + n.to_bytes(8, "big")
            out = self.envelope(b"e", n, AESGCM(line).encrypt(nonce, plain, self.labels["frame_v3"]))
        else:
            close = plain.index(b'"', 6)
            text = plain[:close + 1] + b',"n":%d' % n + plain[close + 1:-1]
            m = mac(self.session, self.labels["sender_tag"], text)
            out = text + b',"mac":"' + m.hex().encode() + b'"}'
        self.send_n = max(self.send_n, n)
        self.last = out
        return out

    def open(self, line):
        if self.version == 2:
            a = line.find(b',"mac":"')
            if a < 0 or len(line) != a + 74:
                return None
            want = mac(self.session, self.labels["receiver_tag"], line[:a])
            if not hmac.compare_digest(want.hex().encode(), line[a + 8:a + 72].lower()):
                return None
            inner = line[:a] + b"}"
            n = json.loads(inner)["n"]
            if n != self.recv_n + 1:
                return None
            self.recv_n = n
            return inner
        kind = b"e4" if self.version == 4 else b"e"
        try:
            msg = json.loads(line)
        except ValueError:
            return None
        if msg.get("t") != kind.decode() or msg.get("n") != self.recv_n + 1:
            return None
        n = msg["n"]
        data = base64.b64decode(msg["d"])
        try:
            if self.version == 4:
                nonce, aad = self.rx.parts(n)
                plain = AESGCM(self.rx.key_for(n)).decrypt(nonce, data, aad)
            else:
                line_key = mac(self.session, self.labels["line_key"])
                nonce = self.labels["receiver_tag"] + b"\0\0\0" + n.to_bytes(8, "big")
                plain = AESGCM(line_key).decrypt(nonce, data, self.labels["frame_v3"])
        except Exception:
            return None
        self.recv_n = n
        return plain


def mutate(link, how, plain):
    if how == "replay":
        return link.last
    if how == "skip":
        return link.seal(plain, link.send_n + 2)
    if how == "zero":
        if link.version == 2:
            close = plain.index(b'"', 6)
            text = plain[:close + 1] + b',"n":0' + plain[close + 1:-1]
            m = mac(link.session, link.labels["sender_tag"], text)
            return text + b',"mac":"' + m.hex().encode() + b'"}'
        return link.seal(plain, 0)
    if how == "wrongkind":
        env = link.seal(plain)
        if link.version == 4:
            return env.replace(b'{"t":"e4"', b'{"t":"e"', 1)
        return env.replace(b'{"t":"e"', b'{"t":"e4"', 1)
    if how == "short":
        n = link.send_n + 1
        kind = b"e4" if link.version == 4 else b"e"
        return link.envelope(kind, n, os.urandom(17))
    if how == "nokind":
        return link.seal(b'{"x":"status"}')
    if how == "flip":
        env = bytearray(link.seal(plain))
        if link.version == 2:
            at = env.find(b',"mac"') - 2
        else:
            at = env.find(b'"d":"') + 6
        env[at] = ord("A") if env[at] != ord("A") else ord("B")
        return bytes(env)
    raise SystemExit("unknown mutation " + how)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--labels", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--version", type=int, default=4)
    ap.add_argument("--script", default="")
    ap.add_argument("--bad-mac", action="store_true")
    ap.add_argument("--kid", default=None)
    ap.add_argument("--es-digits", type=int, default=128)
    ap.add_argument("--es-without-v4", action="store_true")
    ap.add_argument("--members", type=int, default=0)
    ap.add_argument("--v4-claim-on-v3", action="store_true")
    ap.add_argument("--first", default=None, help="send this line in place of auth2 and print the answer")
    a = ap.parse_args()

    with open(a.labels, "rb") as f:
        labels = {k: v.encode("ascii") for k, v in json.loads(f.read().decode("ascii")).items()}
    key = bytes.fromhex(a.key)
    auth = mac(key, labels["key_auth"])
    status_key = mac(key, labels["key_status"])
    kid = a.kid if a.kid is not None else mac(key, labels["key_id"])[:8].hex()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.connect((a.host, a.port))
    io = Lines(sock)
    line = io.recv()
    if line is None:
        end("eof")
    print("hello " + line.decode(), flush=True)
    hello = json.loads(line)
    if a.first is not None:
        io.send(a.first.encode())
        line = io.recv()
        print(("login " + line.decode()) if line is not None else "login none", flush=True)
        end("first")
    nr = bytes.fromhex(hello["nr"])
    ns = os.urandom(16)
    er = bytes.fromhex(hello["er"]) if "er" in hello else b""
    version = a.version

    own = ec.generate_private_key(ec.SECP256R1())
    nums = own.public_key().public_numbers()
    es = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
    if version == 4:
        proof = mac(auth, labels["sender_tag"], nr, ns, er, es, labels["proof_v4"])
    elif version == 3:
        proof = mac(auth, labels["sender_tag"], nr, ns, labels["proof_v3"])
    else:
        proof = mac(auth, labels["sender_tag"], nr, ns)
    if a.bad_mac:
        proof = bytes([proof[0] ^ 1]) + proof[1:]
    parts = [b'"t":"auth2"', b'"kid":"' + kid.encode() + b'"']
    if version >= 3:
        parts.append(b'"v3":1')
    if version == 4 or a.v4_claim_on_v3 or a.es_without_v4:
        if not a.es_without_v4:
            parts.append(b'"v4":1')
        parts.append(b'"es":"' + es.hex()[:a.es_digits].encode() + b'"')
    parts.append(b'"ns":"' + ns.hex().encode() + b'"')
    for i in range(max(0, a.members - len(parts) - 1)):
        parts.append(b'"x%d":%d' % (i, i))
    parts.append(b'"mac":"' + proof.hex().encode() + b'"')
    io.send(b"{" + b",".join(parts) + b"}")

    line = io.recv()
    if line is None:
        print("login none", flush=True)
        end("eof")
    print("login " + line.decode(), flush=True)
    reply = json.loads(line)
    if reply.get("t") == "upgrade" and "mac" in reply:
        want = mac(auth, labels["upgrade_tag"], nr, ns, labels["proof_upgrade"])
        print("proof " + ("ok" if hmac.compare_digest(bytes.fromhex(reply["mac"]), want) else "bad"), flush=True)
        end("upgrade")
    if reply.get("t") != "auth2.ok":
        print("proof none", flush=True)
        end(reply.get("t", "?"))
    if version == 4:
        want = mac(auth, labels["receiver_tag"], nr, ns, er, es, labels["proof_v4"])
    elif version == 3:
        want = mac(auth, labels["receiver_tag"], nr, ns, labels["proof_v3"])
    else:
        want = mac(auth, labels["receiver_tag"], nr, ns)
    good = hmac.compare_digest(bytes.fromhex(reply["mac"]), want)
    print("proof " + ("ok" if good else "bad"), flush=True)
    if not good:
        end("bad-proof")

    if version == 4:
        peer = ec.EllipticCurvePublicNumbers(
            int.from_bytes(er[:32], "big"), int.from_bytes(er[32:], "big"), ec.SECP256R1()).public_key()
        z = own.exchange(ec.ECDH(), peer)[::-1]
        master = mac(status_key, labels["session_v4"], z, nr, ns, er, es)
        link = Link(labels, 4, master=master)
    else:
        link = Link(labels, version, session=mac(status_key, nr, ns))

    brb = {"epoch": 0, "tepoch": 0}

    def note_epoch(plain):
        try:
            msg = json.loads(plain)
        except ValueError:
            return
        part = msg.get("brb") if isinstance(msg, dict) else None
        if isinstance(part, dict) and isinstance(part.get("epoch"), int) and part["epoch"]:
            brb["epoch"] = part["epoch"]
        if isinstance(msg, dict) and isinstance(msg.get("telemetry_epoch"), int):
            brb["tepoch"] = msg["telemetry_epoch"]

    def fill(text):
        return text.replace(b"$TEPOCH", str(brb["tepoch"]).encode()).replace(b"$EPOCH", str(brb["epoch"]).encode())

    def receive():
        line = io.recv()
        if line is None:
            end("eof")
        got = link.open(line)
        if got is None:
            end("bad-frame")
        return got

    def exchange(plain, label="recv"):
        if not io.send(link.seal(fill(plain))):
            end("send-failed")
        got = receive()
        note_epoch(got)
        print(label + " " + got.decode(), flush=True)

    commands = []
    if a.script:
        with open(a.script, "rb") as f:
            commands = [c for c in f.read().split(b"\n") if c.strip()]
    for c in commands:
        op, _, arg = c.partition(b" ")
        if op == b"seal":
            io.send(link.seal(fill(arg)))
        elif op == b"brbpic":
            path, w, h, uid = arg.split(b" ")
            with open(path, "rb") as f:
                data = f.read()
            exchange(b'{"t":"brbpic.begin","id":"%s","sha256":"%s","bytes":%d,"w":%s,"h":%s}' % (
                uid, hashlib.sha256(data).hexdigest().encode(), len(data), w, h))
            for n, at in enumerate(range(0, len(data), 49152)):
                exchange(b'{"t":"brbpic.chunk","id":"%s","n":%d,"data":"%s"}' % (
                    uid, n, base64.b64encode(data[at:at + 49152])))
            exchange(b'{"t":"brbpic.end","id":"%s"}' % uid)
        elif op == b"brbimage":
            parts = arg.split(b" ")
            with open(parts[0], "rb") as f:
                data = f.read()
            rid = int(parts[1])
            head = b'"id":%d,"epoch":$EPOCH' % rid
            exchange(b'{"t":"brb.image.begin",%s,"size":%d}' % (head, len(data)))
            offsets = list(range(0, len(data), 32768))
            if len(parts) > 2 and parts[2] == b"repeat":
                offsets.insert(1, 0)
            for at in offsets:
                exchange(b'{"t":"brb.image.chunk",%s,"offset":%d,"data":"%s"}' % (
                    head, at, base64.b64encode(data[at:at + 32768])))
            exchange(b'{"t":"brb.image.commit",%s}' % head)
        elif op == b"touch":
            open(arg, "wb").close()
        elif op == b"waitfile":
            deadline = time.monotonic() + 60
            while not os.path.exists(arg):
                if time.monotonic() > deadline:
                    end("waitfile-timeout")
                time.sleep(0.01)
        elif op == b"sealevery":
            pause, path, first, plain = arg.split(b" ", 3)
            deadline = time.monotonic() + 60
            seq = int(first)
            while not os.path.exists(path):
                if time.monotonic() > deadline:
                    end("sealevery-timeout")
                exchange(plain.replace(b"$SEQ", str(seq).encode()))
                seq += 1
                time.sleep(int(pause) / 1000.0)
        elif op == b"ask":
            exchange(arg)
        elif op == b"cardack":
            poll, _, tail = arg.partition(b" | ")
            deadline = time.monotonic() + 40
            offer = None
            while offer is None:
                if time.monotonic() > deadline:
                    end("cardack-timeout")
                if not io.send(link.seal(poll)):
                    end("send-failed")
                part = json.loads(receive()).get("card_sync")
                if isinstance(part, dict) and part.get("secs") == 20:
                    offer = part
                else:
                    time.sleep(0.1)
            print("offer " + json.dumps(offer, separators=(",", ":")), flush=True)
            exchange(b'{"t":"card.sync.ack","id":%d%s}' % (offer["id"], tail))
        elif op == b"askuntil":
            # askuntil PIECE TRIES MS JSON: asks again every MS ms until the answer holds PIECE,
            # at most TRIES times; every answer printed.
            piece, tries, pause, plain = arg.split(b" ", 3)
            for _ in range(int(tries)):
                if not io.send(link.seal(plain)):
                    end("send-failed")
                got = receive()
                print("recv " + got.decode(), flush=True)
                if piece in got:
                    break
                time.sleep(int(pause) / 1000.0)
        elif op == b"destset":
            # destset COUNTER FILE [flip]: the list of FILE sealed towards the receiver under this
            # connection's destinations secret (version 4: the connection secret; else the
            # session key), the counter in the nonce.
            parts = arg.split(b" ")
            counter, path = int(parts[0]), parts[1]
            with open(path, "rb") as f:
                plain = f.read()
            secret = mac(master, labels["conn_secret_v4"]) if version == 4 else link.session
            derived = mac(secret, labels["dest_seal"])
            key = mac(derived, labels["media_seal"])[:16]
            nonce = labels["dest_nonce"] + b"\0\0\0" + counter.to_bytes(8, "big")
            blob = bytearray(AESGCM(key).encrypt(nonce, plain, None))
            if len(parts) > 2 and parts[2] == b"flip":
                blob[0] ^= 1
            exchange(b'{"t":"dest.set","c":%d,"blob":"%s"}' % (counter, bytes(blob).hex().encode()))
        elif op == b"collect":
            io.sock.settimeout(120)  # the report is gathered before the first chunk comes
            if not io.send(link.seal(b'{"t":"diag.collect"}')):
                end("send-failed")
            chunks = {}
            while True:
                msg = json.loads(receive())
                kind = msg.get("t")
                if kind == "diag.chunk":
                    chunks[int(msg["i"])] = base64.b64decode(msg["b64"], validate=True)
                    continue
                if kind != "diag.end":
                    print("diag " + str(kind), flush=True)
                    break
                order = sorted(chunks)
                data = b"".join(chunks[i] for i in order)
                good = order == list(range(len(order))) and hashlib.sha256(data).hexdigest() == msg.get("sha256")
                with open(arg, "wb") as f:
                    f.write(data)
                print("diag %s chunks=%d sizes=%s bytes=%d" % ("ok" if good else "badhash", len(order),
                      ",".join(str(len(chunks[i])) for i in order), len(data)), flush=True)
                break
        elif op == b"brbstatus":
            exchange(b'{"t":"status","v":3,"brb_v":1}', "status")
        elif op == b"raw":
            io.send(arg)
        elif op == b"recv":
            line = io.recv()
            if line is None:
                end("eof")
            plain = link.open(line)
            if plain is None:
                print("bad-frame " + line.decode(), flush=True)
                end("bad-frame")
            note_epoch(plain)
            print("recv " + plain.decode(), flush=True)
        elif op == b"status":
            last = b""
            for _ in range(int(arg)):
                if not io.send(link.seal(b'{"t":"status","v":3}')):
                    end("send-failed")
                line = io.recv()
                if line is None:
                    end("eof")
                last = link.open(line)
                if last is None:
                    end("bad-frame")
            print("status " + last.decode(), flush=True)
        elif op == b"mutate":
            how, _, plain = arg.partition(b" ")
            io.send(mutate(link, how.decode(), plain))
        elif op == b"eof":
            line = io.recv()
            print(("answered " + line.decode()) if line is not None else "closed", flush=True)
        elif op == b"sleep":
            time.sleep(int(arg) / 1000.0)
        elif op == b"epochs":
            if version == 4:
                print("epochs send=%d recv=%d" % (link.tx.epoch, link.rx.epoch), flush=True)
        else:
            raise SystemExit("unknown command")
    end("done")


if __name__ == "__main__":
    main()
