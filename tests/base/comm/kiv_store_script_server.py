#!/usr/bin/env python3
"""A scripted store server for the client's byte-level tests, written from the
wire format alone (struct and socket only).

Usage: kiv_store_script_server.py LISTEN_FD MAX_VERSION [OPTION...]
It accepts connections on the listening socket LISTEN_FD, runs the server side
of the handshake and key exchange up to MAX_VERSION, and answers the store
commands from a small store of values, printing "CMD <keyword> <parameters
hex>" for every command and "CONNECTED <version>" for every connection.
Options change the answers so that a test can show one fault:
  write-limit=N      writes take at most N bytes per command
  reply=K:CODE       command K is answered with error code CODE (hex)
  keyword=K:R        command K is answered with response keyword R (code 0)
  read-extra=N       read answers carry N bytes more than asked
  write-extra=N      write answers report N bytes more than were written
  empty-read         read answers carry no bytes, with success
  value=NAME:HEX     a value with this content exists from the start
  hang=K             command K is never answered; the connection stays open
"""
import os
import socket
import struct
import sys
import threading

E_END_OF_STREAM = 0xE001018B
E_NOT_FOUND = 0xE0010002

lock = threading.Lock()


def say(text):
    with lock:
        print(text, flush=True)


class Closed(Exception):
    pass


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Closed()
        data += chunk
    return data


def string(text):
    units = text.encode("utf-16-le")
    return struct.pack("<Q", len(units) // 2) + units


class Xor:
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
    def __init__(self, sock, framed, xor):
        self.sock, self.framed, self.xor, self.frame = sock, framed, xor, b""

    def start_message(self):
        if self.framed:
            further, kind, size = struct.unpack("<BBQ", recv_exact(self.sock, 10))
            if further or kind:
                raise Closed()
            self.frame = self.xor.apply(recv_exact(self.sock, size), self.xor.read_key)

    def take(self, n):
        if self.framed:
            data, self.frame = self.frame[:n], self.frame[n:]
            if len(data) != n:
                raise Closed()
            return data
        return self.xor.apply(recv_exact(self.sock, n), self.xor.read_key)

    def send(self, message):
        data = self.xor.apply(message, self.xor.write_key)
        if self.framed:
            data = struct.pack("<BBQ", 0, 0, len(data)) + data
        self.sock.sendall(data)


def handshake(sock, max_version):
    while True:
        keyword, n = struct.unpack("<HQ", recv_exact(sock, 10))
        rest = recv_exact(sock, 2 * n + 4)
        version, _flags = struct.unpack("<HH", rest[2 * n:])
        if keyword != 4 or rest[:2 * n].decode("utf-16-le") != "KIVCOM":
            sock.sendall(struct.pack("<HI", 2, 0xE001018C))
            raise Closed()
        if version > max_version:
            sock.sendall(struct.pack("<HI", 2, 0xE001018D))
            continue
        sock.sendall(struct.pack("<H", 1))
        break
    xor = Xor()
    conn = Connection(sock, version >= 4, xor)
    conn.start_message()
    keyword, size = struct.unpack("<HQ", conn.take(10))
    xk1 = conn.take(size)
    k2 = os.urandom(len(xk1))
    conn.send(struct.pack("<HQ", 6, len(k2)) + bytes(a ^ b for a, b in zip(xk1, k2)))
    conn.start_message()
    keyword, size = struct.unpack("<HQ", conn.take(10))
    k1k2 = conn.take(size)
    xor.read_key, xor.write_key, xor.pos = bytes(a ^ b for a, b in zip(k1k2, k2)), k2, 0
    return conn, version


# Fields of each command after its keyword.
STRING, QWORD, CONN, DATA, SID = "s", "q", "c", "d", "i"
FIELDS = {101: [STRING], 115: [STRING], 117: [STRING], 125: [STRING], 139: [STRING], 141: [STRING],
          119: [STRING, QWORD, SID], 121: [STRING, QWORD, QWORD], 123: [STRING, QWORD, DATA, SID]}
for k in (103, 107, 111, 135):
    FIELDS[k] = [STRING, STRING, CONN]
for k in (105, 109, 113, 137, 127, 129, 131, 133):
    FIELDS[k] = [STRING, STRING]


def read_fields(conn, keyword, version):
    raw, values = b"", []
    for kind in FIELDS[keyword]:
        if kind == STRING:
            head = conn.take(8)
            units = conn.take(2 * struct.unpack("<Q", head)[0])
            raw += head + units
            values.append(units.decode("utf-16-le"))
        elif kind == QWORD:
            data = conn.take(8)
            raw += data
            values.append(struct.unpack("<q", data)[0])
        elif kind == CONN:
            kind_byte = conn.take(1)
            raw += kind_byte
            if kind_byte == b"\x01":
                head = conn.take(8)
                raw += head + conn.take(2 * struct.unpack("<Q", head)[0])
        elif kind == DATA:
            head = conn.take(8)
            data = conn.take(struct.unpack("<Q", head)[0])
            raw += head + data
            values.append(data)
        elif kind == SID and version > 2:
            raw += conn.take(4)
    return raw, values


def sub_map(entries):
    out = struct.pack("<Q", len(entries))
    for name, pipe in sorted(entries.items(), key=lambda kv: kv[0].encode()):
        out += string(name) + b"\x01" + string(pipe)
    return out


class Store:
    def __init__(self, options):
        self.values, self.options = {}, options
        for value in options.get("value", []):
            name, content = value.split(":")
            self.values[name] = bytearray.fromhex(content)

    def answer(self, keyword, values, version):
        sid = struct.pack("<I", 7) if version > 2 else b""
        ok = struct.pack("<i", 0)
        for rule in self.options.get("reply", []):
            k, code = rule.split(":")
            if int(k) == keyword:
                return struct.pack("<HI", keyword + 1, int(code, 16))
        for rule in self.options.get("keyword", []):
            k, r = rule.split(":")
            if int(k) == keyword:
                return struct.pack("<H", int(r)) + ok
        reply = struct.pack("<H", keyword + 1)
        if keyword == 101:
            key = struct.pack("<Q", 0) + sub_map({"child": "PC"}) + sub_map({}) + sub_map({})
            return reply + ok + key + (sub_map({"L": "PL"}) if version > 1 else b"") + sid
        if keyword == 115:
            return reply + ok + struct.pack("<QB", 0, 1)
        if keyword == 125:
            return reply + ok + struct.pack("<QB", 0, 2) + string("chanpipe")
        if keyword in (117, 119, 121, 123):
            value = self.values.setdefault(values[0], bytearray())
        if keyword == 117:
            return reply + ok + struct.pack("<q", len(value)) + sid
        if keyword == 119:
            del value[values[1]:]
            value.extend(bytes(max(0, values[1] - len(value))))
            return reply + ok + sid
        if keyword == 121:
            offset, count = values[1], values[2]
            if version <= 2 and count == 0x10000:
                count = 0
            if "empty-read" in self.options:
                return reply + ok + struct.pack("<Q", 0) + sid
            if offset >= len(value) and count != 0:
                return struct.pack("<HI", keyword + 1, E_END_OF_STREAM)
            data = bytes(value[offset:] if count == 0 else value[offset:offset + count])
            data += b"x" * int(self.options.get("read-extra", ["0"])[0])
            return reply + ok + struct.pack("<Q", len(data)) + data + sid
        if keyword == 123:
            offset, data = values[1], values[2]
            limit = int(self.options.get("write-limit", [str(len(data))])[0])
            data = data[:limit]
            if len(value) < offset:
                value.extend(bytes(offset - len(value)))
            value[offset:offset + len(data)] = data
            extra = int(self.options.get("write-extra", ["0"])[0])
            return reply + ok + struct.pack("<Q", len(data) + extra) + sid
        return reply + ok


def serve(sock, max_version, store):
    try:
        conn, version = handshake(sock, max_version)
        say("CONNECTED %d" % version)
        while True:
            conn.start_message()
            keyword = struct.unpack("<H", conn.take(2))[0]
            raw, values = read_fields(conn, keyword, version)
            say("CMD %d %s" % (keyword, raw.hex()))
            if str(keyword) in store.options.get("hang", []):
                while sock.recv(4096):
                    pass
                raise Closed()
            conn.send(store.answer(keyword, values, version))
    except (Closed, ConnectionResetError, BrokenPipeError):
        pass
    finally:
        sock.close()


def main():
    listener = socket.socket(fileno=int(sys.argv[1]))
    max_version = int(sys.argv[2])
    options = {}
    for option in sys.argv[3:]:
        name, _, value = option.partition("=")
        options.setdefault(name, []).append(value)
    store = Store(options)
    say("LISTENING")
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, max_version, store), daemon=True).start()


if __name__ == "__main__":
    main()
