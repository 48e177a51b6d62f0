#!/usr/bin/python3
"""An independent peer for the receiver's crypto tests, built on python3-cryptography.

Reads one request per line from the file named by the first argument and prints one answer line
per request, in order. Byte arguments are lower-case hex, "-" for no bytes. Requests:

  ecdh <our public X||Y>                 -> <peer public X||Y> <shared X, big-endian>
  gcm_seal <key> <nonce> <aad> <plain>    -> <ciphertext> <tag>
  gcm_open <key> <nonce> <aad> <ct> <tag> -> <plain> | FAIL
  seal <secret> <label> <tag byte> <counter> <plain>      -> <ciphertext> <tag>
  open <secret> <label> <tag byte> <counter> <ct> <tag>   -> <plain> | FAIL
  ed_sign <message>                       -> <public key> <signature>   (a fresh key per request)
  hkdf <salt> <ikm> <info> <length>       -> <output>
"""
import hashlib
import hmac
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def hexed(b):
    return b.hex() if b else "-"


def seal_key_nonce(secret, label, tag_byte, counter):
    key = hmac.new(secret, label, hashlib.sha256).digest()[:16]
    nonce = bytes([tag_byte, 0, 0, 0]) + counter.to_bytes(8, "big")
    return key, nonce


def answer(words):
    op, args = words[0], words[1:]
    if op == "ecdh":
        ours = unhex(args[0])
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + ours)
        mine = ec.generate_private_key(ec.SECP256R1())
        pub = mine.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.UncompressedPoint)[1:]
        return f"{pub.hex()} {mine.exchange(ec.ECDH(), peer).hex()}"
    if op == "gcm_seal":
        key, nonce, aad, plain = (unhex(a) for a in args)
        out = AESGCM(key).encrypt(nonce, plain, aad or None)
        return f"{hexed(out[:-16])} {out[-16:].hex()}"
    if op == "gcm_open":
        key, nonce, aad, ct, tag = (unhex(a) for a in args)
        try:
            return hexed(AESGCM(key).decrypt(nonce, ct + tag, aad or None))
        except InvalidTag:
            return "FAIL"
    if op in ("seal", "open"):
        key, nonce = seal_key_nonce(unhex(args[0]), unhex(args[1]), int(args[2]), int(args[3]))
        if op == "seal":
            out = AESGCM(key).encrypt(nonce, unhex(args[4]), None)
            return f"{hexed(out[:-16])} {out[-16:].hex()}"
        try:
            return hexed(AESGCM(key).decrypt(nonce, unhex(args[4]) + unhex(args[5]), None))
        except InvalidTag:
            return "FAIL"
    if op == "ed_sign":
        key = ed25519.Ed25519PrivateKey.generate()
        pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return f"{pub.hex()} {key.sign(unhex(args[0])).hex()}"
    if op == "hkdf":
        salt, ikm, info = (unhex(a) for a in args[:3])
        out = HKDF(algorithm=hashes.SHA256(), length=int(args[3]), salt=salt or None, info=info).derive(ikm)
        return hexed(out)
    return "UNKNOWN"


def main():
    with open(sys.argv[1], encoding="ascii") as requests:
        for line in requests:
            words = line.split()
            if words:
                print(answer(words), flush=True)


if __name__ == "__main__":
    main()
