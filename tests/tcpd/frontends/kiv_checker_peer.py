#!/usr/bin/env python3
"""A checker daemon's end of a client pipe protocol ("SCAND" or "KIVASPAM"),
written from the wire format alone (struct and socket) and driven line by
line from stdin, so that a test can play every step of a conversation.

Arguments: the socket path, the protocol id, the highest version accepted.
Commands and their answers:
  accept                 HELLO v per Hello, refusing versions above the
                         highest, then AGREED v
  refuse CODE            reads one Hello, answers Result CODE (hex) and
                         closes: REFUSED
  expect-scan-file ID P  the client's 101 for path P: GOT
  send-107 ID CODE [V1 V2 V3 V4 OBJECT DETECTION]
  send-105 ID CODE [...] a scan response laid out for the agreed version
  send-106 ID CODE OBJECT
  send-raw HEX           bytes as they are
                         each sending command answers SENT
  eof                    waits until the client closes: EOF
FAIL and exit status 1 on the first difference.
"""
import os
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "support"))
from kiv_pipe_server import E_PROTOCOL_VERSION, accept, expect, fail, hello, listen, recv_exact, run  # noqa: E402
from kiv_scand_wire import error_response, scan_file_request, scan_response  # noqa: E402


def read_hello(sock, ident):
    """Checks one Hello for ident byte for byte and returns its version."""
    head = recv_exact(sock, 10)
    keyword, units = struct.unpack("<HQ", head)
    rest = recv_exact(sock, 2 * units + 4)
    version = struct.unpack("<H", rest[-4:-2])[0]
    if head + rest != hello(ident, version):
        fail("Hello: %s" % (head + rest).hex())
    return version


def info(words):
    if not words:
        return None
    v1, v2, v3, v4 = (int(w) for w in words[:4])
    return (v1, v2, v3, v4, words[4].encode() + b"\0", words[5].encode() + b"\0")


def main():
    path, ident, highest = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listener = listen(path)
    conn = None
    version = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        if command == "accept":
            conn = accept(listener)
            while True:
                version = read_hello(conn, ident)
                print("HELLO %d" % version, flush=True)
                if version <= highest:
                    conn.sendall(struct.pack("<H", 1))
                    break
                conn.sendall(struct.pack("<HI", 2, E_PROTOCOL_VERSION))
            print("AGREED %d" % version, flush=True)
        elif command == "refuse":
            refused = accept(listener)
            read_hello(refused, ident)
            refused.sendall(struct.pack("<HI", 2, int(args[0], 16)))
            refused.close()
            print("REFUSED", flush=True)
        elif command == "expect-scan-file":
            expect(conn, scan_file_request(int(args[0]), args[1].encode(), version), "request 101")
            print("GOT", flush=True)
        elif command in ("send-105", "send-107"):
            keyword = int(command[5:])
            conn.sendall(scan_response(keyword, int(args[0]), int(args[1], 16), info(args[2:]), version))
            print("SENT", flush=True)
        elif command == "send-106":
            conn.sendall(error_response(int(args[0]), int(args[1], 16), args[2].encode() + b"\0"))
            print("SENT", flush=True)
        elif command == "send-raw":
            conn.sendall(bytes.fromhex(args[0]))
            print("SENT", flush=True)
        elif command == "eof":
            try:
                more = conn.recv(1)
            except ConnectionResetError:
                # A client that closes before it read all we sent resets.
                more = b""
            if more != b"":
                fail("the client sent more")
            conn.close()
            print("EOF", flush=True)
        else:
            fail("unknown command " + command)
    listener.close()
    os.unlink(path)


if __name__ == "__main__":
    run(main)
