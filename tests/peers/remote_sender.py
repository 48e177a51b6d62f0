#!/usr/bin/python3
"""A Remote gaming PC, written independently of the receiver's code from the wire description of
invites, the commit lane and the Remote login.

- invite: the gaming PC holds an invite id (8 bytes), a gate key and a bind key (32 bytes each) and
  a six-digit code. Its first message is
  {"t":"inv.hello","id":<16 hex>,"nonce":<32 hex ns>,"mac":HMAC(gate, gate play|nr|ns|id)}; the
  receiver answers {"t":"inv.ok","mac":HMAC(gate, gate live|nr|ns|id)} or inv.err.
- then the six-digit pairing exchange (as pair_sender.py) on the invite's code gives the pairing
  key P and kid (the key id of P).
- r4 / rlogin: K = HKDF-SHA256(salt = Remote salt, P, info = Remote info, 32); play MAC =
  HMAC(K, login play|type|kid|nr|ns|er|es|T) (type 1 normal, 2 recover, 3 r4; T the 32-byte ticket or
  32 zero bytes); the answer carries the same with the login live label. The version-4 link keys
  then come from P's status key as for an ordinary version-4 login (login_sender.py).
- rconf both ways, sealed; bind.play {"kid","mac":HMAC(bind, bind play|kid|nr|ns)}, answered by
  bind.live (bind live label); bind hash H = SHA-256(bind hash label|id|nr|ns|kid) is the recover
  ticket; bind.ack {"kid","r":HMAC(bind, commit play|H)}, answered by commit.ok
  {"r":HMAC(bind, commit live|H)}; commit.fin {"kid","r":HMAC(bind, commit fin|H)}.

Only the label bytes come from the receiver's build, as a JSON file.

Usage:
  remote_sender.py invite --port P --labels FILE --invite FILE [--name N] [options]
  remote_sender.py rlogin --port P --labels FILE --key HEX [--intent normal|recover --ticket HEX
                   --invite FILE] [--polls N] [options]
  remote_sender.py path --port P --labels FILE --key HEX [--fresh] [--from ADDR] [--junk N]
                   [--no-uptest] [--early-allow] [--hold FILE] [--allow-nonce TEXT]... [--mid KIND]
    after the Remote login: the path check and the media accept key. path.start gives path.ok
    {run, key (the 32-byte record key), port}; UDP test records "KVU1" (64 or 1144 bytes: magic,
    run id (8), seq (4), send time µs (8), type, slot, channel, token (8), zeros, and the first 8
    bytes of HMAC-SHA256(record key, the rest)) go to that port: small probes (type 1) and large
    ones (2) on channels 1 and 2, whose answers (type | 128) carry the channel's token, echoed back
    in type 4; then path.result, uptest.go with a short ramp of slot marks (5) and data (3) while
    "KVR1" reports (128 bytes, tagged over bytes 0..119) come back, path.skip and path.done. Then
    media.allow {"nonce"} -> media.ok {epoch, nl}: the media key is the 32 hex digits of
    HKDF-SHA256(salt = Remote salt, P, info = media key label|kid|epoch (4, big-endian)|nl|nonce, 16).
    Ends "result path ok=<n> saw=<n> stop=<n> answers=<n> reports=<n> media=<key or the error>";
    with --hold it then keeps the link until FILE exists, sends path.start again (printing the
    reply, then ends the check) and path.start with fresh 1 (the same), and media.allow, and ends
    "result held <kinds of the replies>".
Prints what it receives and ends with one line "result <what>"; a finished invite ends
"result committed key=<64 hex> kid=<16 hex> ticket=<64 hex>", one stopped after bind.live
"result bound key=... kid=... ticket=...", a Remote login "result logged-in polls=<n>".
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from login_sender import Link
from pair_sender import clean_name, raw_string
from peer_lines import Lines, mac


def end(what):
    print("result " + what, flush=True)
    sys.exit(0)


def kind_of(line):
    if line is None:
        return "eof"
    try:
        return json.loads(line).get("t", "?")
    except ValueError:
        return "?"


def pub_bytes(key):
    n = key.public_key().public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def agree(own, peer_pub):
    peer = ec.EllipticCurvePublicNumbers(
        int.from_bytes(peer_pub[:32], "big"), int.from_bytes(peer_pub[32:], "big"), ec.SECP256R1()).public_key()
    return own.exchange(ec.ECDH(), peer)[::-1]  # X coordinate, least significant byte first


def key_id(labels, key):
    return mac(key, labels["key_id"])[:8].hex()


def login_key(labels, key):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=labels["remote_salt"],
                info=labels["remote_info"]).derive(key)


def login_mac(labels, k, live, kind, kid, nr, ns, er, es, ticket):
    lab = labels["login_live"] if live else labels["login_play"]
    return mac(k, lab, bytes([kind]), kid.encode(), nr, ns, er, es, ticket or bytes(32))


def v4_link(labels, key, own, nr, ns, er, es):
    status_key = mac(key, labels["key_status"])
    master = mac(status_key, labels["session_v4"], agree(own, er), nr, ns, er, es)
    return Link(labels, 4, master=master)


class Peer:
    def __init__(self, a, labels):
        self.a = a
        self.labels = labels
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(30)
        sock.connect((a.host, a.port))
        self.io = Lines(sock)
        line = self.io.recv()
        if line is None:
            end("eof")
        print("hello " + line.decode(), flush=True)
        self.hello = json.loads(line)
        self.nr = bytes.fromhex(self.hello["nr"])
        self.er = bytes.fromhex(self.hello.get("er", "00" * 64))
        self.link = None

    def recv_plain(self):
        line = self.io.recv()
        print("recv " + (line.decode() if line is not None else "eof"), flush=True)
        return line

    def recv_sealed(self):
        line = self.io.recv()
        if line is None:
            print("recv eof", flush=True)
            return None
        plain = self.link.open(line)
        print("recv " + (plain.decode() if plain is not None else "unopened " + line.decode()), flush=True)
        return plain

    def send_sealed(self, text):
        return self.io.send(self.link.seal(text))

    def expect_eof(self, wait):
        self.io.sock.settimeout(wait)
        line = self.io.recv()
        if line is None:
            return "closed"
        return "answered " + line.decode()

    def login(self, kind, kid, key, ticket=None, intent=None):
        """r4 (kind 3) or rlogin; then rconf both ways. False when the receiver refused."""
        a = self.a
        own = ec.generate_private_key(ec.SECP256R1())
        es = pub_bytes(own)
        ns = self.ns if kind == 3 else os.urandom(16)
        k = login_key(self.labels, key)
        m = login_mac(self.labels, k, False, kind, kid, self.nr, ns, self.er, es, ticket)
        es_text = es.hex()
        if a.upper_es:
            es_text = es_text[:-1] + es_text[-1].upper() if es_text[-1].isalpha() else "A" + es_text[1:]
        if kind == 3:
            msg = b'{"t":"r4","v":1,"kid":"%s","es":"%s","mac":"%s"}' % (kid.encode(), es_text.encode(),
                                                                           m.hex().encode())
        else:
            v = b'"1"' if a.v_string else b"%d" % a.v
            msg = b'{"t":"rlogin","v":%s,"kid":"%s","intent":"%s","nonce":"%s","es":"%s","mac":"%s"' % (
                v, kid.encode(), intent.encode(), ns.hex().encode(), es_text.encode(), m.hex().encode())
            if ticket is not None or a.normal_with_t:
                msg += b',"T":"%s"' % (ticket or bytes(32)).hex().encode()
            msg += b"}"
        self.io.send(msg)
        if a.second_rlogin:
            self.io.send(msg)
        line = self.recv_plain()
        want = "r4.ok" if kind == 3 else "rlogin.ok"
        if kind_of(line) != want:
            return False
        answer = bytes.fromhex(json.loads(line)["mac"])
        if not hmac.compare_digest(answer, login_mac(self.labels, k, True, kind, kid, self.nr, ns, self.er, es, ticket)):
            end("bad-login-mac")
        self.link = v4_link(self.labels, key, own, self.nr, ns, self.er, es)
        plain = self.recv_sealed()
        if plain is None or kind_of(plain) != "rconf":
            end("no-rconf")
        self.send_sealed(b'{"t":"rconf"}')
        return True

    def commit(self, kid, bind_key, bind_hash):
        """bind.ack and commit.fin; the receiver then closes."""
        a = self.a
        play = mac(bind_key, self.labels["commit_play"], bind_hash).hex()
        if a.ack_r63:
            play = play[:63]
        ack_kid = kid[:-1] + ("0" if kid[-1] != "0" else "1") if a.ack_kid_off else kid
        ack = b'{"t":"bind.ack","kid":"%s","r":"%s"}' % (ack_kid.encode(), play.encode())
        for _ in range(2 if a.ack_twice else 1):
            self.send_sealed(ack)
            plain = self.recv_sealed()
            if plain is None or kind_of(plain) != "commit.ok":
                end("no-commit-ok " + self.expect_eof(5))
            if json.loads(plain)["r"] != mac(bind_key, self.labels["commit_live"], bind_hash).hex():
                end("bad-commit-ok")
        if a.silent:
            t0 = time.monotonic()
            what = self.expect_eof(40)
            end("silent %s after %.0f s" % (what, time.monotonic() - t0))
        if a.p2_in_commit:
            self.send_sealed(b'{"t":"p2.start","pub":"00"}')
            end("p2-in-commit " + self.expect_eof(10))
        fin = mac(bind_key, self.labels["commit_fin"], bind_hash).hex()
        self.send_sealed(b'{"t":"commit.fin","kid":"%s","r":"%s"}' % (kid.encode(), fin.encode()))
        return self.expect_eof(10)


def exchange(peer, code_text, name, wrong_digit):
    """The six-digit exchange (as pair_sender.py) on this connection; the pairing key, or None."""
    labels = peer.labels
    io = peer.io
    code = code_text.encode("ascii")
    digits = bytearray(code)
    if wrong_digit:
        i = wrong_digit - 1
        digits[i] = ord("0") + (digits[i] - ord("0") + 1) % 10
    own = ec.generate_private_key(ec.SECP256R1())
    ps = pub_bytes(own)
    io.send(b'{"t":"p2.start","pub":"' + ps.hex().encode() + b'"}')
    line = peer.recv_plain()
    if kind_of(line) != "p2.pub":
        return None
    pr = bytes.fromhex(json.loads(line)["pub"])
    z = agree(own, pr)
    salt = hashlib.sha256(labels["pair_salt"] + ps + pr).digest()
    extract = mac(salt, z)
    commit = mac(extract, labels["pair_commit"])
    confirm = mac(extract, labels["pair_confirm"])
    pairing = mac(extract, labels["pair_link"])
    nonces = [os.urandom(16) for _ in range(6)]

    def commitment(i):
        return mac(commit, labels["sender_tag"], bytes([i]), bytes([digits[i - 1]]), nonces[i - 1])

    io.send(b'{"t":"p2.c","i":1,"c":"' + commitment(1).hex().encode() + b'"}')
    sent_name = clean_name(name)
    for i in range(1, 7):
        line = peer.recv_plain()
        if kind_of(line) != "p2.r":
            return None
        out = b'{"t":"p2.o","i":%d,"n":"%s"' % (i, nonces[i - 1].hex().encode())
        if i < 6:
            out += b',"c":"' + commitment(i + 1).hex().encode() + b'"'
        else:
            fin = mac(confirm, labels["sender_finish"], bytes([len(sent_name)]), sent_name)
            out += b',"name":"' + raw_string(name) + b'","fin":"' + fin.hex().encode() + b'"'
        io.send(out + b"}")
    line = peer.recv_plain()
    if kind_of(line) != "p2.done":
        return None
    done = json.loads(line)
    rname = done["name"].encode("utf-8")
    want = mac(confirm, labels["receiver_finish"], bytes([len(rname)]), rname, done["media_port"].to_bytes(2, "big"))
    if not hmac.compare_digest(bytes.fromhex(done["fin"]), want):
        end("bad-done")
    return pairing


def wait_file(path):
    for _ in range(600):
        if os.path.exists(path):
            return
        time.sleep(0.1)
    end("no-file " + path)


def run_invite(a, labels, invite):
    peer = Peer(a, labels)
    if peer.hello.get("rv") != 1:
        end("no-rv")
    inv_id = bytes.fromhex(invite["id"])
    gate = bytes.fromhex(invite["gate"])
    bind_key = bytes.fromhex(invite["bind"])
    peer.ns = os.urandom(16)
    m = mac(gate, labels["gate_play"], peer.nr, peer.ns, inv_id)
    if a.bad_gate_mac:
        m = bytes([m[0] ^ 1]) + m[1:]
    id_text = invite["id"].upper() if a.upper_id else invite["id"]
    hello = b'{"t":"inv.hello","id":"%s","nonce":"%s","mac":"%s"' % (id_text.encode(), peer.ns.hex().encode(),
                                                                     m.hex().encode())
    if a.fifth_member:
        hello += b',"x":"1"'
    peer.io.send(hello + b"}")
    line = peer.recv_plain()
    if kind_of(line) == "inv.err":
        end("inv.err " + json.loads(line)["code"] + " " + peer.expect_eof(10))
    if kind_of(line) != "inv.ok":
        end(kind_of(line))
    if json.loads(line)["mac"] != mac(gate, labels["gate_live"], peer.nr, peer.ns, inv_id).hex():
        end("bad-inv-ok")
    if a.mark:
        open(a.mark, "w").close()
    if a.wait:
        wait_file(a.wait)
    name = os.fsencode(a.name)
    key = exchange(peer, a.code or invite["code"], name, a.wrong_digit)
    if key is None:
        end("exchange-failed")
    kid = key_id(labels, key)
    if not peer.login(3, kid, key):
        end("r4-refused " + peer.expect_eof(5))
    bind_kid = kid[:-1] + ("0" if kid[-1] != "0" else "1") if a.bind_kid_off else kid
    peer.send_sealed(b'{"t":"bind.play","kid":"%s","mac":"%s"}' % (
        bind_kid.encode(), mac(bind_key, labels["bind_play"], kid.encode(), peer.nr, peer.ns).hex().encode()))
    plain = peer.recv_sealed()
    if plain is None or kind_of(plain) != "bind.live":
        end("no-bind-live " + ("closed" if plain is None else plain.decode()))
    if json.loads(plain)["mac"] != mac(bind_key, labels["bind_live"], kid.encode(), peer.nr, peer.ns).hex():
        end("bad-bind-live")
    bind_hash = hashlib.sha256(labels["bind_hash"] + inv_id + peer.nr + peer.ns + kid.encode()).digest()
    facts = "key=%s kid=%s ticket=%s" % (key.hex(), kid, bind_hash.hex())
    if a.stop_after_bind:
        end("bound " + facts)
    if a.bind_play_in_commit:
        peer.send_sealed(b'{"t":"bind.play","kid":"%s","mac":"%s"}' % (kid.encode(), "0" * 64))
        end("bind-play-in-commit " + peer.expect_eof(10))
    how = peer.commit(kid, bind_key, bind_hash)
    end("committed %s %s" % (facts, how))


def run_rlogin(a, labels):
    peer = Peer(a, labels)
    key = bytes.fromhex(a.key)
    kid = a.kid or key_id(labels, key)
    ticket = bytes.fromhex(a.ticket) if a.ticket else None
    if not peer.login(2 if a.intent == "recover" else 1, kid, key, ticket, a.intent):
        end("refused " + peer.expect_eof(10))
    if a.intent == "recover":
        invite = json.load(open(a.invite))
        end("recovered " + peer.commit(kid, bytes.fromhex(invite["bind"]), ticket))
    if a.ack_in_link:
        peer.send_sealed(b'{"t":"bind.ack","kid":"%s","r":"%s"}' % (kid.encode(), b"0" * 64))
        end("ack-in-link " + peer.expect_eof(10))
    answered = 0
    for _ in range(a.polls):
        peer.send_sealed(b'{"t":"status"}')
        plain = peer.recv_sealed()
        if plain is None:
            break
        answered += 1
    end("logged-in polls=%d" % answered)


def record(rkey, run, seq, rtype, slot, channel, token=b"\0" * 8, send_us=None):
    size = 1144 if rtype in (2, 3, 130) else 64
    if send_us is None:
        send_us = int(time.monotonic() * 1e6)
    head = b"KVU1" + run[:8] + struct.pack(">IQBBB", seq, send_us, rtype, slot, channel) + token
    body = head + b"\0" * (size - 8 - len(head))
    return body + hmac.new(rkey, body, hashlib.sha256).digest()[:8]


def tag_ok(rkey, data):
    return hmac.compare_digest(hmac.new(rkey, data[:-8], hashlib.sha256).digest()[:8], data[-8:])


class PathCheck:
    """One path check from path.ok on: the UDP side."""

    def __init__(self, ok, host, source):
        self.run = bytes.fromhex(ok["run"])
        self.rkey = bytes.fromhex(ok["key"])
        self.dest = (host, ok["port"])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((source, 0))
        self.seq = 0
        self.tokens = {}
        self.answers = 0
        self.reports = []

    def send(self, rtype, slot=0, channel=0, token=b"\0" * 8):
        self.seq += 1
        self.udp.sendto(record(self.rkey, self.run, self.seq, rtype, slot, channel, token), self.dest)

    def receive(self, wait):
        self.udp.settimeout(wait)
        try:
            data, _ = self.udp.recvfrom(4096)
        except (socket.timeout, OSError):
            return None
        if data[:4] == b"KVR1" and len(data) == 128 and data[4:12] == self.run[:8] and tag_ok(self.rkey, data):
            self.reports.append(data)
            return "report"
        if data[:4] != b"KVU1" or data[4:12] != self.run[:8] or not tag_ok(self.rkey, data):
            return "bad"
        rtype, channel, token = data[24], data[26], data[27:35]
        if rtype not in (129, 130) or len(data) != (64 if rtype == 129 else 1144):
            return "bad"
        self.answers += 1
        self.tokens[channel] = token
        return "answer"

    def probe(self, rtype, channel, wait=2.0):
        """Sends a probe until its answer comes (datagrams may be lost); the answer kind or None."""
        for _ in range(5):
            self.send(rtype, 0, channel)
            got = self.receive(wait)
            while got == "report":
                got = self.receive(wait)
            if got == "answer":
                return got
        return None


def run_path(a, labels):
    peer = Peer(a, labels)
    key = bytes.fromhex(a.key)
    kid = key_id(labels, key)
    if not peer.login(1, kid, key, None, "normal"):
        end("refused " + peer.expect_eof(10))
    media = "none"
    for nonce in a.allow_nonce:
        peer.send_sealed(b'{"t":"media.allow","nonce":"%s"}' % nonce.encode())
        print("allow " + kind_of(peer.recv_sealed()), flush=True)
    if a.early_allow:
        peer.send_sealed(b'{"t":"media.allow","nonce":"%s"}' % os.urandom(16).hex().encode())
        media = kind_of(peer.recv_sealed())
    peer.send_sealed(b'{"t":"path.start","fresh":1}' if a.fresh else b'{"t":"path.start"}')
    plain = peer.recv_sealed()
    if plain is None or kind_of(plain) != "path.ok":
        end("path-refused " + (plain.decode() if plain else "eof"))
    check = PathCheck(json.loads(plain), a.host, a.source)
    if a.mid:
        peer.send_sealed(b'{"t":"%s"}' % a.mid.encode())
        end("mid " + peer.expect_eof(40))
    if a.junk:
        # The receiver takes probes only in the first six seconds of the check: on a busy machine the
        # junk must not use that window up, so it stops after a second whatever its count.
        junk_until = time.monotonic() + 1.0
        for i in range(a.junk):
            check.udp.sendto(os.urandom(64 if i % 2 else 1144), check.dest)
            if i % 256 == 255 and time.monotonic() >= junk_until:
                break
    for channel in (1, 2):
        if check.probe(1, channel, 0.5 if a.source != a.host else 2.0) is None:
            break
        check.send(4, 0, channel, check.tokens[channel])
        for _ in range(3):
            if check.probe(2, channel) is None:
                break
    verdict = 1 if check.answers >= 8 else 0
    peer.send_sealed(b'{"t":"path.result","ok":%d}' % verdict)
    if verdict and not a.no_uptest:
        peer.send_sealed(b'{"t":"uptest.go"}')
        go = peer.recv_sealed()
        if kind_of(go) == "uptest.go.ok":
            # A short ramp: six slots of a few data records, each stamped by a slot mark.
            for slot in range(6):
                for _ in range(4):
                    check.send(3, slot, 0)
                check.send(5, slot, 0)
                end_at = time.monotonic() + 0.3
                while time.monotonic() < end_at:
                    check.receive(0.05)
    peer.send_sealed(b'{"t":"path.skip"}' if verdict else b'{"t":"path.end"}')
    done = None
    while True:
        plain = peer.recv_sealed()
        if plain is None or kind_of(plain) == "path.done":
            done = json.loads(plain) if plain else None
            break
    while check.receive(0.2) is not None:
        pass
    if done is None:
        end("path-eof answers=%d" % check.answers)
    if done.get("ok") == 1:
        nonce = os.urandom(16)
        peer.send_sealed(b'{"t":"media.allow","nonce":"%s"}' % nonce.hex().encode())
        plain = peer.recv_sealed()
        if kind_of(plain) == "media.ok":
            got = json.loads(plain)
            info = labels["media_key"] + kid.encode() + struct.pack(">I", got["epoch"]) + \
                bytes.fromhex(got["nl"]) + nonce
            media = HKDF(algorithm=hashes.SHA256(), length=16, salt=labels["remote_salt"],
                         info=info).derive(key).hex()
        else:
            media = kind_of(plain)
    print("result path ok=%s saw=%s stop=%s answers=%d reports=%d media=%s" % (
        done.get("ok"), done.get("saw"), done.get("stop"), check.answers, len(check.reports), media), flush=True)
    if not a.hold:
        sys.exit(0)
    kinds = []
    while not os.path.exists(a.hold):
        peer.send_sealed(b'{"t":"ping"}')
        pong = peer.recv_sealed()
        if pong is None:
            end("held eof")
        time.sleep(0.5)
    for start in (b'{"t":"path.start"}', b'{"t":"path.start","fresh":1}'):
        peer.send_sealed(start)
        reply = kind_of(peer.recv_sealed())
        kinds.append(reply)
        if reply == "path.ok":
            peer.send_sealed(b'{"t":"path.end"}')
            kinds.append(kind_of(peer.recv_sealed()))
    peer.send_sealed(b'{"t":"media.allow","nonce":"%s"}' % os.urandom(16).hex().encode())
    kinds.append(kind_of(peer.recv_sealed()))
    end("held " + " ".join(kinds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["invite", "rlogin", "path"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=47821)
    ap.add_argument("--labels", required=True)
    ap.add_argument("--invite", default="")
    ap.add_argument("--name", default="Remote Rig")
    ap.add_argument("--code", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--kid", default="")
    ap.add_argument("--intent", default="normal")
    ap.add_argument("--ticket", default="")
    ap.add_argument("--polls", type=int, default=3)
    ap.add_argument("--v", type=int, default=1)
    ap.add_argument("--v-string", action="store_true")
    ap.add_argument("--normal-with-t", action="store_true")
    ap.add_argument("--second-rlogin", action="store_true")
    ap.add_argument("--upper-es", action="store_true")
    ap.add_argument("--ack-in-link", action="store_true")
    ap.add_argument("--fifth-member", action="store_true")
    ap.add_argument("--upper-id", action="store_true")
    ap.add_argument("--bad-gate-mac", action="store_true")
    ap.add_argument("--wrong-digit", type=int, default=0)
    ap.add_argument("--mark", default="", help="touch this file once inv.ok arrived")
    ap.add_argument("--wait", default="", help="then wait for this file before the exchange")
    ap.add_argument("--stop-after-bind", action="store_true")
    ap.add_argument("--bind-kid-off", action="store_true")
    ap.add_argument("--bind-play-in-commit", action="store_true")
    ap.add_argument("--ack-r63", action="store_true")
    ap.add_argument("--ack-kid-off", action="store_true")
    ap.add_argument("--ack-twice", action="store_true")
    ap.add_argument("--silent", action="store_true", help="say nothing after commit.ok")
    ap.add_argument("--p2-in-commit", action="store_true")
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--from", dest="source", default="", help="UDP source address (default: --host)")
    ap.add_argument("--junk", type=int, default=0, help="junk datagrams before the probes")
    ap.add_argument("--no-uptest", action="store_true")
    ap.add_argument("--early-allow", action="store_true", help="media.allow before the path check")
    ap.add_argument("--hold", default="")
    ap.add_argument("--allow-nonce", action="append", default=[], help="media.allow with this nonce text first")
    ap.add_argument("--mid", default="", help="send this kind right after path.ok")
    a = ap.parse_args()
    with open(a.labels, "rb") as f:
        labels = {k: v.encode("ascii") for k, v in json.loads(f.read().decode("ascii")).items()}
    if not a.source:
        a.source = a.host
    if a.mode == "invite":
        run_invite(a, labels, json.load(open(a.invite)))
    elif a.mode == "path":
        run_path(a, labels)
    else:
        run_rlogin(a, labels)


if __name__ == "__main__":
    main()
