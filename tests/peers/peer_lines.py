"""Line framing of the control link for the test senders: one message per line, ended by a line
feed; HMAC-SHA256 over concatenated pieces."""
import hashlib
import hmac
import socket


def mac(key, *pieces):
    return hmac.new(key, b"".join(pieces), hashlib.sha256).digest()


class Lines:
    def __init__(self, sock, echo=False):
        self.sock = sock
        self.buf = b""
        self.echo = echo  # print every received line as "recv <line>"

    def recv(self):
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, OSError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        if self.echo:
            print("recv " + line.decode("utf-8", "replace"), flush=True)
        return line

    def send(self, data):
        try:
            self.sock.sendall(data + b"\n")
            return True
        except OSError:
            return False
