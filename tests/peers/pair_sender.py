#!/usr/bin/python3
"""The gaming PC's side of six-digit pairing, written independently of the receiver's code.

It follows the wire description of the pairing exchange: ECDH P-256 (public keys X||Y, 32 bytes
big-endian each; the shared secret is the X coordinate least significant byte first), the key
schedule salt = SHA-256(salt label || PS || PR), extract = HMAC(salt, Z), commit/confirm/pairing
keys = HMAC(extract, label), per-digit commitments HMAC(commit, S || i || d || nonce), answers
HMAC(commit, R || i || d), finish codes over the cleaned name (and the media port, big-endian), and
the per-pairing key set (auth, status, SRT keys, key id, SRT passphrase). Only the label bytes come
from the receiver's build, as a JSON file.

Usage: pair_sender.py --port P --code DDDDDD --labels FILE [--host H] [--source ADDR]
                      [--name NAME | --name-hex HEX] [--pub TEXT] [--wrong-digit I]
                      [--omit-c I] [--wrong-index I] [--bad-fin] [--no-check-r] [--hello]
Prints every message received as "recv <line>", then one line:
  result done key=<64 hex> kid=<16 hex> pass=<32 hex> name=<receiver name> port=<media port>
  result <kind of the final message> | result eof | result bad-r <i> | result bad-done
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import sys

from cryptography.hazmat.primitives.asymmetric import ec

from peer_lines import Lines, mac


def clean_name(raw):
    kept = bytes(b for b in raw if b >= 0x20 and b not in (0x22, 0x5C))
    if len(kept) > 63:
        cut = 63
        # Never end inside a UTF-8 sequence: back off over continuation bytes to the lead byte,
        # and drop that sequence when it does not fit whole.
        while cut > 0 and (kept[cut] & 0xC0) == 0x80:
            cut -= 1
        kept = kept[:cut]
    return kept if kept else b"PC"


def key_set(labels, key):
    srt = mac(key, labels["key_srt"])
    return {
        "kid": mac(key, labels["key_id"])[:8].hex(),
        "pass": mac(srt, labels["srt_passphrase"])[:16].hex(),
    }


def end(kind):
    print("result " + kind, flush=True)
    sys.exit(0)


def final_kind(line):
    if line is None:
        end("eof")
    try:
        return json.loads(line.decode("utf-8")).get("t", "?")
    except ValueError:
        return "?"


def raw_string(b):
    """A JSON string member as the receiver's raw scan reads it: quote and backslash escaped with a
    backslash, other bytes as they are (a line feed cannot travel inside a line)."""
    out = bytearray()
    for c in b:
        if c == 0x0A:
            continue
        if c in (0x22, 0x5C):
            out.append(0x5C)
        out.append(c)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--source", default="")
    ap.add_argument("--code", required=True)
    ap.add_argument("--labels", required=True)
    ap.add_argument("--name", default="Gaming Rig")
    ap.add_argument("--name-hex", default="")
    ap.add_argument("--pub", default=None)
    ap.add_argument("--wrong-digit", type=int, default=0)
    ap.add_argument("--omit-c", type=int, default=0)
    ap.add_argument("--wrong-index", type=int, default=0)
    ap.add_argument("--bad-fin", action="store_true")
    ap.add_argument("--no-check-r", action="store_true")
    ap.add_argument("--hello", action="store_true", help="the receiver speaks first (its control session)")
    a = ap.parse_args()

    with open(a.labels, "rb") as f:
        labels = {k: v.encode("ascii") for k, v in json.loads(f.read().decode("ascii")).items()}
    name = bytes.fromhex(a.name_hex) if a.name_hex else os.fsencode(a.name)
    code = a.code.encode("ascii")
    digits = bytearray(code)
    if a.wrong_digit:
        i = a.wrong_digit - 1
        digits[i] = ord("0") + (digits[i] - ord("0") + 1) % 10

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if a.source:
        sock.bind((a.source, 0))
    sock.settimeout(30)
    sock.connect((a.host, a.port))
    io = Lines(sock, echo=True)
    if a.hello and final_kind(io.recv()) != "hello":
        end("no-hello")

    own = ec.generate_private_key(ec.SECP256R1())
    nums = own.public_key().public_numbers()
    ps = nums.x.to_bytes(32, "big") + nums.y.to_bytes(32, "big")
    pub_text = a.pub.encode("ascii") if a.pub is not None else ps.hex().encode()
    io.send(b'{"t":"p2.start","pub":"' + pub_text + b'"}')

    line = io.recv()
    if line is None or final_kind(line) != "p2.pub":
        end(final_kind(line))
    pr = bytes.fromhex(json.loads(line)["pub"])
    if len(pr) != 64:
        end("bad-pub")
    peer = ec.EllipticCurvePublicNumbers(
        int.from_bytes(pr[:32], "big"), int.from_bytes(pr[32:], "big"), ec.SECP256R1()).public_key()
    z = own.exchange(ec.ECDH(), peer)[::-1]  # X coordinate, least significant byte first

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
        line = io.recv()
        kind = final_kind(line)
        if kind != "p2.r":
            end(kind)
        msg = json.loads(line)
        if msg.get("i") != i:
            end("bad-r %d" % i)
        expected = mac(commit, labels["receiver_tag"], bytes([i]), bytes([code[i - 1]]))
        if not a.no_check_r and not a.wrong_digit and not hmac.compare_digest(bytes.fromhex(msg["p"]), expected):
            end("bad-r %d" % i)
        index = i + 1 if a.wrong_index == i else i
        out = b'{"t":"p2.o","i":%d,"n":"%s"' % (index, nonces[i - 1].hex().encode())
        if i < 6:
            if a.omit_c != i:
                out += b',"c":"' + commitment(i + 1).hex().encode() + b'"'
        else:
            fin = mac(confirm, labels["sender_finish"], bytes([len(sent_name)]), sent_name)
            if a.bad_fin:
                fin = bytes([fin[0] ^ 1]) + fin[1:]
            out += b',"name":"' + raw_string(name) + b'","fin":"' + fin.hex().encode() + b'"'
        io.send(out + b"}")

    line = io.recv()
    kind = final_kind(line)
    if kind != "p2.done":
        end(kind)
    done = json.loads(line)
    rname = done["name"].encode("utf-8")
    port = done["media_port"]
    expected = mac(confirm, labels["receiver_finish"], bytes([len(rname)]), rname, port.to_bytes(2, "big"))
    if not hmac.compare_digest(bytes.fromhex(done["fin"]), expected):
        end("bad-done")
    ks = key_set(labels, pairing)
    end("done key=%s kid=%s pass=%s name=%s port=%d" % (pairing.hex(), ks["kid"], ks["pass"], done["name"], port))


if __name__ == "__main__":
    main()
