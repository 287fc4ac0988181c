#!/usr/bin/env python3
# A client of the command protocol "KIV_COMMAND" written from the wire format
# alone (struct, socket and json only). It is also the independent encoder of
# the message tests.
#
#   kiv_command_client.py [--version N] [--id TEXT] TARGET ACTION...
#       (the options may also follow TARGET)
#       TARGET: a Unix-domain socket path, or the number of an open socket.
#       The handshake offers version N (default 2) and lowers it after each
#       0xE001018D, as the pipe protocol does; then the actions run in order:
#         stop:NAME          Stop (100), prints the response's result
#         statistic          Statistic (104), prints result and blob
#         runupdate:A,B,...  RunUpdate (122) with these arguments and flag 0
#         raw:KEYWORD[:HEX]  any keyword with these parameter bytes
#         wait               reads one line from standard input first
#       Output lines: "REFUSED <version> 0x<code>", "AGREED <version>",
#       "RESULT <keyword> 0x<code>", "BLOB <hex>", "REPLY <keyword> <hex>",
#       and "CLOSED" when the server closes the connection instead of
#       answering (the remaining actions are skipped).
#   kiv_command_client.py encode
#       Reads JSON lines [keyword, format, field...] and prints each message's
#       bytes (keyword first) in hex; see FIELDS for the fields per keyword.
import json
import os
import socket
import struct
import sys

HELLO, SUCCESS, RESULT, XK1, XK1K2, K1K2 = 4, 1, 2, 5, 6, 7
E_PROTOCOL_VERSION = 0xE001018D
KEY_SIZE = 256


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


class Closed(Exception):
    pass


# ---- field encoders: each returns the bytes of one field

def text(value):
    units = value.encode("utf-16-le")
    return struct.pack("<Q", len(units) // 2) + units


def result(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def dword(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def count(value):
    return struct.pack("<Q", value)


def flag(value):
    return bytes([1 if value else 0])


def blob(hex_bytes):
    data = bytes.fromhex(hex_bytes)
    return count(len(data)) + data


def time_value(value):
    return struct.pack("<Q", value)


def arguments(fmt, values):
    if fmt == 1:
        return text(" ".join(values))
    return count(len(values)) + b"".join(text(v) for v in values)


def statistic_response(fmt, code, blob_hex=""):
    out = result(code)
    return out if code & 0x80000000 else out + blob(blob_hex)


def shm_values(fmt, code, *values):
    return result(code) + count(len(values)) + b"".join(struct.pack("<i", v) for v in values)


NAME = lambda fmt, name: text(name)
RESULT_ONLY = lambda fmt, code: result(code)
NOTHING = lambda fmt: b""
INT32 = lambda fmt, value: struct.pack("<i", value)

# keyword -> function(format, fields...) giving the parameter bytes
FIELDS = {
    100: NAME, 101: RESULT_ONLY, 102: NAME, 103: RESULT_ONLY, 104: NOTHING,
    105: statistic_response,
    120: lambda fmt, name, value: text(name) + dword(value), 121: RESULT_ONLY,
    122: lambda fmt, values, fl: arguments(fmt, values) + flag(fl), 123: RESULT_ONLY,
    124: NAME, 125: RESULT_ONLY,
    126: lambda fmt, values: arguments(fmt, values), 127: RESULT_ONLY,
    141: NAME, 142: RESULT_ONLY, 143: NOTHING,
    144: lambda fmt, code, version: result(code) + time_value(version),
    160: INT32, 161: RESULT_ONLY, 180: INT32, 181: RESULT_ONLY, 200: INT32, 201: RESULT_ONLY,
    220: INT32, 221: lambda fmt, code, first, second: result(code) + text(first) + text(second),
    240: INT32, 241: shm_values,
}


def encode(keyword, fmt, *fields):
    return struct.pack("<H", keyword) + FIELDS[keyword](fmt, *fields)


# ---- the connection

def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            if not data:
                raise Closed()
            fail("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class Xor:
    """Masks message bytes from one position counted over both directions."""

    def __init__(self):
        self.read_key, self.write_key, self.pos = b"", b"", 0

    def apply(self, data, key):
        out = bytearray(data)
        if key:
            for i in range(len(out)):
                out[i] ^= key[(self.pos + i) % len(key)]
            self.pos += len(out)
        return bytes(out)


class Connection:
    def __init__(self, sock):
        self.sock, self.xor = sock, Xor()

    def send(self, message):
        data = self.xor.apply(message, self.xor.write_key)
        self.sock.sendall(struct.pack("<BBQ", 0, 0, len(data)) + data)

    def recv(self):
        further, kind, size = struct.unpack("<BBQ", recv_exact(self.sock, 10))
        if further != 0 or kind != 0:
            fail("frame with %d further blocks of type %d" % (further, kind))
        data = self.xor.apply(recv_exact(self.sock, size), self.xor.read_key)
        keyword, = struct.unpack_from("<H", data)
        return keyword, data[2:]

    def handshake(self, ident, version):
        while True:
            units = ident.encode("utf-16-le")
            self.sock.sendall(struct.pack("<HQ", HELLO, len(units) // 2) + units + struct.pack("<HH", version, 0))
            keyword, = struct.unpack("<H", recv_exact(self.sock, 2))
            if keyword == SUCCESS:
                break
            if keyword != RESULT:
                fail("answer keyword %d to Hello" % keyword)
            code, = struct.unpack("<I", recv_exact(self.sock, 4))
            print("REFUSED %d 0x%08x" % (version, code), flush=True)
            if code != E_PROTOCOL_VERSION or version <= 1:
                return False
            version -= 1
        x, k1 = os.urandom(KEY_SIZE), os.urandom(KEY_SIZE)
        xk1 = bytes(a ^ b for a, b in zip(x, k1))
        self.send(struct.pack("<HQ", XK1, KEY_SIZE) + xk1)
        keyword, params = self.recv()
        size, = struct.unpack_from("<Q", params)
        if keyword != XK1K2 or size != KEY_SIZE or len(params) != 8 + KEY_SIZE:
            fail("key answer keyword %d size %d" % (keyword, size))
        k2 = bytes(a ^ b for a, b in zip(params[8:], xk1))
        self.send(struct.pack("<HQ", K1K2, KEY_SIZE) + bytes(a ^ b for a, b in zip(k1, k2)))
        self.xor.read_key, self.xor.write_key, self.xor.pos = k2, k1, 0
        self.version = version
        print("AGREED %d" % version, flush=True)
        return True


def report(keyword, params):
    print("REPLY %d %s" % (keyword, params.hex()), flush=True)
    if keyword % 2 == 1 and len(params) >= 4:
        code, = struct.unpack_from("<I", params)
        print("RESULT %d 0x%08x" % (keyword, code), flush=True)
        if keyword == 105 and not code & 0x80000000:
            size, = struct.unpack_from("<Q", params, 4)
            if len(params) != 12 + size:
                fail("statistic blob of %d bytes in %d" % (size, len(params)))
            print("BLOB %s" % params[12:].hex(), flush=True)


def run(conn, action):
    name, _, rest = action.partition(":")
    if name == "wait":
        sys.stdin.readline()
        return
    if name == "stop":
        message = encode(100, conn.version, rest)
    elif name == "statistic":
        message = encode(104, conn.version)
    elif name == "runupdate":
        message = encode(122, conn.version, rest.split(",") if rest else [], 0)
    elif name == "raw":
        keyword, _, params = rest.partition(":")
        message = struct.pack("<H", int(keyword)) + bytes.fromhex(params)
    else:
        fail("unknown action " + action)
    conn.send(message)
    report(*conn.recv())


def main():
    args = sys.argv[1:]
    if args == ["encode"]:
        for line in sys.stdin:
            print(encode(*json.loads(line)).hex(), flush=True)
        return
    version, ident, words = 2, "KIV_COMMAND", []
    while args:
        if args[0] in ("--version", "--id") and len(args) > 1:
            if args[0] == "--version":
                version = int(args[1])
            else:
                ident = args[1]
            args = args[2:]
        elif args[0].startswith("--"):
            fail("unknown option " + args[0])
        else:
            words.append(args[0])
            args = args[1:]
    target, actions = words[0], words[1:]
    if target.isdigit():
        sock = socket.socket(fileno=int(target))
    else:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(target)
    sock.settimeout(60)
    conn = Connection(sock)
    try:
        if not conn.handshake(ident, version):
            return
        for action in actions:
            run(conn, action)
    except Closed:
        print("CLOSED", flush=True)
    except ConnectionResetError:
        print("CLOSED", flush=True)


if __name__ == "__main__":
    main()
