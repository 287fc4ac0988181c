#!/usr/bin/env python3
"""A client of the anti-spam protocol "KIVASPAM", written from the wire format
alone (struct and socket), for the anti-spam stand-in.

Arguments: socket path, then steps in order:
  hello:V        offers version V, and one lower after each refusal; lines
                 REFUSED v per refusal, AGREED v
  scan:ID:PATH   sends a scan-stream request (102) for the file at PATH, opened
                 read-only (without waiting for a FIFO's writer); its
                 descriptor travels with it, nothing of its bytes
  rules:ID       sends a rule-version request (108)
  frame          reads one message and prints its whole frame in hex:
                 "FRAME HEX" (the frame's header included)
  read           reads one response and prints it, its layout checked:
                 "103 ID RESULT SCORE PHISHING" (RESULT eight hex digits; a
                 negative result carries no score: "-" "-") or
                 "109 ID RESULT VERSION TIME"
  raw:HEX        sends those bytes as a message
  closed         expects the server to close the connection: CLOSED
Every message travels in a frame, at every version: the descriptors follow
its data, one per control message. Prints FAIL and exits with status 1 on
the first difference.
"""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "base", "support"))
from kiv_pipe_server import E_PROTOCOL_VERSION, WAIT_BOUND, fail, hello, recv_exact, run  # noqa: E402

SUCCESS = struct.pack("<H", 1)
REFUSAL = struct.pack("<HI", 2, E_PROTOCOL_VERSION)
FILE_STREAM = 4
RIGHT_READ = 1


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_BOUND)
        self.sock.connect(path)

    def handshake(self, version):
        while True:
            self.sock.sendall(hello("KIVASPAM", version))
            answer = recv_exact(self.sock, 2)
            if answer == SUCCESS:
                break
            answer += recv_exact(self.sock, 4)
            if answer != REFUSAL or version == 1:
                fail("answer to Hello %d: %s" % (version, answer.hex()))
            print("REFUSED %d" % version, flush=True)
            version -= 1
        print("AGREED %d" % version, flush=True)

    def send(self, data, fds=()):
        self.sock.sendall(struct.pack("<BBQ", 1 if fds else 0, 0, len(data)) + data +
                          (struct.pack("<BQ", 1, len(fds)) if fds else b""))
        for fd in fds:
            socket.send_fds(self.sock, [b"\0\0"], [fd])

    def message(self):
        """The next message: its whole frame."""
        return Framed(self.frame()[10:])

    def frame(self):
        """The next frame's bytes, its header included."""
        header = recv_exact(self.sock, 10)
        further, kind, size = struct.unpack("<BBQ", header)
        if further != 0 or kind != 0:
            fail("a response with more than data: %d %d" % (further, kind))
        return header + recv_exact(self.sock, size)


class Framed:
    def __init__(self, data):
        self.data = data

    def take(self, n):
        if len(self.data) < n:
            fail("the frame ends %d bytes early" % (n - len(self.data)))
        part, self.data = self.data[:n], self.data[n:]
        return part

    def end(self):
        if self.data:
            fail("bytes after the message: %s" % self.data.hex())


def read_response(conn):
    message = conn.message()
    keyword, ident, result = struct.unpack("<HIi", message.take(10))
    if keyword == 103:
        if result < 0:
            line = "103 %d %08x - -" % (ident, result & 0xFFFFFFFF)
        else:
            score, phishing = struct.unpack("<BB", message.take(2))
            if phishing > 1:
                fail("phishing byte %d" % phishing)
            line = "103 %d %08x %d %d" % (ident, result, score, phishing)
    elif keyword == 109:
        units, high = struct.unpack("<II", message.take(8))
        if high != 0:
            fail("string size with its upper half set")
        version = message.take(units * 2).decode("utf-16-le")
        time, = struct.unpack("<Q", message.take(8))
        line = "109 %d %08x %s %d" % (ident, result & 0xFFFFFFFF, version, time)
    else:
        fail("keyword %d" % keyword)
    message.end()
    return line


def main():
    conn = Connection(sys.argv[1])
    for step in sys.argv[2:]:
        kind, _, rest = step.partition(":")
        if kind == "hello":
            conn.handshake(int(rest))
        elif kind == "scan":
            ident, _, path = rest.partition(":")
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
            # Keyword, id, then the file's record: kind, open, the descriptor
            # aside, rights, two state values and the asynchronous flag.
            conn.send(struct.pack("<HIHBBqqB", 102, int(ident), FILE_STREAM, 1, RIGHT_READ, 0, 0, 0), [fd])
            os.close(fd)
        elif kind == "rules":
            conn.send(struct.pack("<HI", 108, int(rest)))
        elif kind == "read":
            print(read_response(conn), flush=True)
        elif kind == "frame":
            print("FRAME " + conn.frame().hex(), flush=True)
        elif kind == "raw":
            conn.send(bytes.fromhex(rest))
        elif kind == "closed":
            # A server that closes with bytes unread resets the connection.
            try:
                if conn.sock.recv(1) != b"":
                    fail("the connection stays open")
            except ConnectionResetError:
                pass
            print("CLOSED", flush=True)
        else:
            fail("unknown step " + step)
    conn.sock.close()


if __name__ == "__main__":
    run(main)
