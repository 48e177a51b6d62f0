#!/usr/bin/env python3
"""A local HTTPS update server for the update tests.

update_server.py PKI_DIR ROOT_DIR [--slow BYTES_PER_PIECE]
Makes a CA and a certificate for 127.0.0.1 in PKI_DIR (ca.pem, other-ca.pem, server.pem,
server.key) unless they are there, serves the files below ROOT_DIR by path, and prints
"PORT <n>" once it listens. Special paths: /redirect (301 to the feed), /stall (announces 1000
bytes, sends 10, then nothing), /big (131,073 bytes), /headers (the request's headers as text). Each request is printed as
"GET <path> ua=<User-Agent> os=<X-KV-OS-Build> cache=<Cache-Control>" on standard error.
With --slow, files go out in pieces with a short pause between them, so a download takes a while.
"""
import datetime
import http.server
import ipaddress
import os
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


# RSA keys, as the other HTTPS tests' servers have.
def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def make_ca(name):
    key = new_key()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, key_encipherment=False, content_commitment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_pki(folder):
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    ca_key, ca = make_ca("Korvanel Test Update CA")
    _, other = make_ca("Some Other CA")
    key = new_key()
    now = datetime.datetime.now(datetime.timezone.utc)
    # The address is named as a DNS name too: Wine 8 matches the server's name against the DNS-name
    # entries only, and with nothing but the IP-address entry the handshake fails there (WinHTTP
    # error 12157). Marked for TLS servers and chained to its CA by key ids, as a real one is.
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("127.0.0.1"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_encipherment=True, content_commitment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(folder, "other-ca.pem"), "wb") as f:
        f.write(other.public_bytes(pem))
    with open(os.path.join(folder, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem) + ca.public_bytes(pem))


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    slow = 0
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        sys.stderr.write("GET %s ua=%s os=%s cache=%s\n" % (self.path, self.headers.get("User-Agent"),
                                                           self.headers.get("X-KV-OS-Build"),
                                                           self.headers.get("Cache-Control")))
        sys.stderr.flush()
        if self.path == "/redirect":
            self.send_response(301)
            self.send_header("Location", "/korvanel/latest-rp-beta.json")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            # Nothing more until the client gives up and closes.
            while self.rfile.read(1):
                pass
            return
        if self.path == "/big":
            body = b" " * 131073
        elif self.path == "/headers":
            body = ("ua=%s\nos=%s\ncache=%s\ncookie=%s\n" % (self.headers.get("User-Agent"),
                                                          self.headers.get("X-KV-OS-Build"),
                                                          self.headers.get("Cache-Control"),
                                                          self.headers.get("Cookie"))).encode()
        else:
            path = os.path.normpath(os.path.join(self.root, self.path.lstrip("/")))
            if not path.startswith(os.path.abspath(self.root)) or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.slow:
            for i in range(0, len(body), self.slow):
                self.wfile.write(body[i:i + self.slow])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.wfile.write(body)


def main():
    pki, root = sys.argv[1], os.path.abspath(sys.argv[2])
    make_pki(pki)
    Handler.root = root
    if "--slow" in sys.argv:
        Handler.slow = int(sys.argv[sys.argv.index("--slow") + 1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # TLS 1.2 is what every client of these tests speaks, Wine's Schannel included.
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
