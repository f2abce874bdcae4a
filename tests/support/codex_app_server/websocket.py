"""A minimal WebSocket (RFC 6455) over a connected stream socket, both sides, standard library
only: what the Codex app server speaks on `--listen unix://PATH`. Test tooling."""
import base64
import hashlib
import os
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


class Messages:
    """JSON-RPC messages, one per WebSocket text message; pings are answered, a close ends."""

    def __init__(self, sock, client):
        self.sock = sock
        self.client = client  # a client masks what it sends
        self.buf = b""

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError()
            self.buf += data

    def _head(self):
        self._need(4)
        while b"\r\n\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head

    def write_frame(self, opcode, payload, fin=True):
        n = len(payload)
        first = bytes([(0x80 if fin else 0) | opcode])
        mask_bit = 0x80 if self.client else 0
        if n < 126:
            length = bytes([mask_bit | n])
        elif n < 65536:
            length = bytes([mask_bit | 126]) + struct.pack(">H", n)
        else:
            length = bytes([mask_bit | 127]) + struct.pack(">Q", n)
        if self.client:
            mask = os.urandom(4)
            payload = mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(first + length + payload)

    def read_frame(self):
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        mask = None
        if b1 & 0x80:
            self._need(off + 4)
            mask, off = self.buf[off:off + 4], off + 4
        self._need(off + n)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def read(self):
        """The next message's bytes, or None once the peer closed."""
        message = b""
        try:
            while True:
                fin, opcode, payload = self.read_frame()
                if opcode == 0x9:
                    self.write_frame(0xA, payload)
                elif opcode == 0x8:
                    self.write_frame(0x8, payload[:2])
                    return None
                elif opcode in (0x0, 0x1, 0x2):
                    message += payload
                    if fin:
                        return message
        except (EOFError, OSError):
            return None

    def write(self, text):
        self.write_frame(0x1, text.encode())

    def close(self):
        try:
            self.write_frame(0x8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.sock.close()


def connect(sock):
    """The client side of the upgrade on a connected socket."""
    key = base64.b64encode(os.urandom(16))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    messages = Messages(sock, client=True)
    head = messages._head()
    if not head.startswith(b"HTTP/1.1 101") or accept_key(key) not in head:
        raise RuntimeError("upgrade refused: %r" % head[:200])
    return messages


def accept(sock):
    """The server side of the upgrade on an accepted socket; None when the request has no key."""
    messages = Messages(sock, client=False)
    try:
        head = messages._head()
    except EOFError:
        return None
    key = next((line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                if line.lower().startswith(b"sec-websocket-key:")), None)
    if key is None:
        return None
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                 b"sec-websocket-accept: " + accept_key(key) + b"\r\n\r\n")
    return messages
