#!/usr/bin/env python3
# An independent peer of the pipe protocols, written from the wire format alone
# (struct and socket only): it plays the server or the client of the handshake,
# the key exchange and framed or unframed messages with descriptors, or sends
# one hostile frame. It reports what it saw as lines on standard output and
# exits non-zero when a byte differs from what it expects.
import os
import socket
import struct
import sys

ECHO, ECHO_REPLY = 100, 101


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def hello(ident, version, flags=0):
    units = ident.encode("utf-16-le")
    return struct.pack("<HQ", 4, len(units) // 2) + units + struct.pack("<HH", version, flags & 0xFFFF)


def key_message(keyword, key):
    return struct.pack("<HQ", keyword, len(key)) + key


class Xor:
    """One position for both directions; an empty key leaves bytes as they are."""

    def __init__(self, read_key=b"", write_key=b""):
        self.read_key, self.write_key, self.pos = read_key, write_key, 0

    def apply(self, data, key):
        out = bytearray(data)
        for i in range(len(out)):
            if key:
                out[i] ^= key[(self.pos + i) % len(key)]
        self.pos += len(out)
        return bytes(out)

    def encode(self, data):
        return self.apply(data, self.write_key)

    def decode(self, data):
        return self.apply(data, self.read_key)


class Channel:
    def __init__(self, sock, framed, xor):
        self.sock, self.framed, self.xor = sock, framed, xor

    def send(self, message, fds=()):
        data = self.xor.encode(message)
        if not self.framed:
            self.sock.sendall(data)
            return
        self.sock.sendall(struct.pack("<BBQ", 1 if fds else 0, 0, len(data)) + data +
                          (struct.pack("<BQ", 1, len(fds)) if fds else b""))
        for fd in fds:
            socket.send_fds(self.sock, [b"\0\0"], [fd])

    def recv_frame(self):
        further, kind, size = struct.unpack("<BBQ", recv_exact(self.sock, 10))
        data, fds = b"", []
        while True:
            if kind == 0:
                data = recv_exact(self.sock, size)
            elif kind == 1:
                for _ in range(size):
                    msg, got, _flags, _addr = socket.recv_fds(self.sock, 2, 1)
                    if msg != b"\0\0" or len(got) != 1:
                        fail("bad descriptor message")
                    fds += got
            else:
                fail("block type %d" % kind)
            if further == 0:
                return data, fds
            further -= 1
            kind, size = struct.unpack("<BQ", recv_exact(self.sock, 9))

    def recv_buffer_message(self):
        """Keyword and one buffer field: framed as one frame, unframed field by field."""
        if self.framed:
            data, fds = self.recv_frame()
            data = self.xor.decode(data)
            keyword, size = struct.unpack_from("<HQ", data)
            if len(data) != 10 + size:
                fail("frame of %d bytes for a %d-byte buffer" % (len(data), size))
            return keyword, data[10:], fds
        keyword, size = struct.unpack("<HQ", self.xor.decode(recv_exact(self.sock, 10)))
        return keyword, self.xor.decode(recv_exact(self.sock, size)), []


def xor_bytes(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def serve(sock, ident, max_version, encrypted, first_framed, count):
    while True:
        head = recv_exact(sock, 10)
        keyword, n = struct.unpack("<HQ", head)
        if keyword != 4:
            fail("first keyword %d" % keyword)
        rest = recv_exact(sock, 2 * n + 4)
        their_id = rest[:2 * n].decode("utf-16-le")
        version, flags = struct.unpack("<HH", rest[2 * n:])
        print("HELLO %s %d %d %s" % (their_id, version, flags, (head + rest).hex()), flush=True)
        if their_id != ident:
            sock.sendall(struct.pack("<HI", 2, 0xE001018C))
        elif version > max_version:
            sock.sendall(struct.pack("<HI", 2, 0xE001018D))
        else:
            sock.sendall(struct.pack("<H", 1))
            break
    framed = version >= first_framed
    xor = Xor()
    channel = Channel(sock, framed, xor)
    if encrypted:
        keyword, xk1, _ = channel.recv_buffer_message()
        if keyword != 5 or len(xk1) != 256:
            fail("XK1 keyword %d length %d" % (keyword, len(xk1)))
        k2 = os.urandom(len(xk1))
        channel.send(key_message(6, xor_bytes(xk1, k2)))
        keyword, k1k2, _ = channel.recv_buffer_message()
        if keyword != 7:
            fail("K1K2 keyword %d" % keyword)
        k1 = xor_bytes(k1k2, k2)
        xor.read_key, xor.write_key, xor.pos = k1, k2, 0
        print("KEYS %s %s" % (k1.hex(), k2.hex()), flush=True)
    print("AGREED %d %s" % (version, "framed" if framed else "unframed"), flush=True)
    for _ in range(count):
        keyword, payload, fds = channel.recv_buffer_message()
        if keyword != ECHO:
            fail("echo keyword %d" % keyword)
        contents = [os.pread(fd, 64, 0).decode() for fd in fds]
        print("ECHO %s %s" % (payload.hex(), ",".join(contents)), flush=True)
        channel.send(key_message(ECHO_REPLY, payload[::-1]), fds)
        for fd in fds:
            os.close(fd)
    print("DONE", flush=True)


def client_handshake(sock, ident, version, first_framed, refused="REFUSED %d %08x"):
    """The client's Hello, one version lower after each 0xE001018D, and the key
    exchange: the channel and the agreed version, or None when refused (each
    refusal printed with the format, from version and code)."""
    while True:
        sock.sendall(hello(ident, version))
        keyword, = struct.unpack("<H", recv_exact(sock, 2))
        if keyword == 1:
            break
        code, = struct.unpack("<I", recv_exact(sock, 4))
        print(refused % (version, code), flush=True)
        if code != 0xE001018D or version == 1:
            return None
        version -= 1
    xor = Xor()
    channel = Channel(sock, version >= first_framed, xor)
    k1, x = os.urandom(256), os.urandom(256)
    xk1 = xor_bytes(x, k1)
    channel.send(key_message(5, xk1))
    keyword, xk1k2, _ = channel.recv_buffer_message()
    if keyword != 6 or len(xk1k2) != 256:
        fail("XK1K2 keyword %d length %d" % (keyword, len(xk1k2)))
    k2 = xor_bytes(xk1k2, xk1)
    channel.send(key_message(7, xor_bytes(k1, k2)))
    xor.read_key, xor.write_key, xor.pos = k2, k1, 0
    print("AGREED %d" % version, flush=True)
    return channel, version


def client(sock, ident, version, count, payload_hex):
    """Handshake as a client (framed from version 4, encrypted), then count echoes."""
    agreed = client_handshake(sock, ident, version, 4)
    if agreed is None:
        return
    channel = agreed[0]
    payload = bytes.fromhex(payload_hex)
    for _ in range(count):
        channel.send(key_message(ECHO, payload))
        keyword, answer, fds = channel.recv_buffer_message()
        print("REPLY %d %s %d" % (keyword, answer.hex(), len(fds)), flush=True)
        for fd in fds:
            os.close(fd)
    print("DONE", flush=True)


def hostile(sock, case):
    """A correct handshake at version 4, then one broken frame; the other end
    must close the connection."""
    client_keys = handshake_only(sock)
    if case == "huge-frame":
        sock.sendall(struct.pack("<BBQ", 0, 0, 0x7FFFFFFF))
    elif case == "upper-half":
        sock.sendall(struct.pack("<BBQ", 0, 0, 1 << 32))
    elif case == "unknown-block":
        sock.sendall(struct.pack("<BBQ", 1, 0, 2) + client_keys.encode(struct.pack("<H", ECHO)) +
                     struct.pack("<BQ", 9, 1))
    elif case == "descriptor-flood":
        data = client_keys.encode(key_message(ECHO, b"x"))
        sock.sendall(struct.pack("<BBQ", 1, 0, len(data)) + data + struct.pack("<BQ", 1, 17))
        fd = os.open("/dev/null", os.O_RDONLY)
        try:
            for _ in range(17):
                socket.send_fds(sock, [b"\0\0"], [fd])
        except OSError:
            pass
        os.close(fd)
    elif case == "other-keyword":
        data = client_keys.encode(struct.pack("<H", 9))
        sock.sendall(struct.pack("<BBQ", 0, 0, len(data)) + data)
    elif case == "cut-message":
        data = client_keys.encode(struct.pack("<HQ", ECHO, 10) + b"ab")
        sock.sendall(struct.pack("<BBQ", 0, 0, len(data)) + data)
    elif case == "truncated":
        sock.sendall(struct.pack("<BBQ", 0, 0, 100) + b"\0" * 50)
        sock.shutdown(socket.SHUT_WR)
    else:
        fail("unknown case " + case)
    sock.settimeout(60)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    print("CLOSED", flush=True)


def handshake_only(sock):
    sock.sendall(hello("KIVCOM", 4))
    if recv_exact(sock, 2) != b"\x01\x00":
        fail("no Success")
    xor = Xor()
    channel = Channel(sock, True, xor)
    k1, x = os.urandom(256), os.urandom(256)
    xk1 = xor_bytes(x, k1)
    channel.send(key_message(5, xk1))
    _, xk1k2, _ = channel.recv_buffer_message()
    k2 = xor_bytes(xk1k2, xk1)
    channel.send(key_message(7, xor_bytes(k1, k2)))
    xor.read_key, xor.write_key, xor.pos = k2, k1, 0
    return xor


def main():
    args = sys.argv[1:]
    sock = socket.socket(fileno=int(args[0]))
    mode = args[1]
    if mode == "server":
        serve(sock, args[2], int(args[3]), args[4] == "1", int(args[5]), int(args[6]))
    elif mode == "client":
        client(sock, args[2], int(args[3]), int(args[4]), args[5])
    elif mode == "hostile":
        hostile(sock, args[2])
    else:
        fail("unknown mode " + mode)


if __name__ == "__main__":
    main()
