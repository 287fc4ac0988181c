#!/usr/bin/env python3
"""A server of the request/response tests' protocol, written from the wire
format alone (struct and socket): it listens on the socket path given as its
first argument and follows commands from its standard input, one a line,
reporting what it saw on standard output.

Commands:
  accept                 take the next connection
  hello MAX              server handshake: refuse versions above MAX with
                         0xE001018D, then Success; prints HELLO v per Hello
                         and AGREED v
  answer [HEX]           read one Hello (prints HELLO id v) and answer with HEX
  request                read one request; prints REQUEST id text
  reply ID LAST          send a reply for ID, LAST 0 or 1
  close                  close the connection; prints CLOSED
  eof                    read until the client closes; prints EOF and the
                         bytes seen in hexadecimal
  refuse N CODE          N times: accept, read a Hello, answer Result CODE,
                         await the client's close; prints PAUSES with the
                         milliseconds from each end of a connection (here or
                         before) to the next connection
  quit
Every wait is bounded; a broken expectation prints FAIL and exits 1.
"""
import os
import struct
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "base", "support"))
from kiv_pipe_server import E_PROTOCOL_VERSION, accept, fail, listen, recv_exact, run  # noqa: E402

REQUEST, REPLY = 100, 101


def read_hello(sock):
    keyword, units = struct.unpack("<HQ", recv_exact(sock, 10))
    if keyword != 4:
        fail("keyword %d instead of Hello" % keyword)
    ident = recv_exact(sock, 2 * units).decode("utf-16-le")
    version, flags = struct.unpack("<HH", recv_exact(sock, 4))
    if flags != 0:
        fail("Hello flags %d" % flags)
    print("HELLO %s %d" % (ident, version), flush=True)
    return version


def result(code):
    return struct.pack("<HI", 2, code)


def read_to_end(sock):
    seen = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return seen
        seen += chunk


def main():
    path = sys.argv[1]
    listener = listen(path)
    conn = None
    ended = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "accept":
            conn = accept(listener)
        elif command == "hello":
            highest = int(words[1])
            while True:
                version = read_hello(conn)
                if version <= highest:
                    break
                conn.sendall(result(E_PROTOCOL_VERSION))
            conn.sendall(struct.pack("<H", 1))
            print("AGREED %d" % version, flush=True)
        elif command == "answer":
            read_hello(conn)
            if len(words) > 1:
                conn.sendall(bytes.fromhex(words[1]))
        elif command == "request":
            keyword, ident, size = struct.unpack("<HIQ", recv_exact(conn, 14))
            if keyword != REQUEST:
                fail("keyword %d instead of a request" % keyword)
            text = recv_exact(conn, size).decode()
            print("REQUEST %d %s" % (ident, text), flush=True)
        elif command == "reply":
            conn.sendall(struct.pack("<HIB", REPLY, int(words[1]), int(words[2])))
        elif command == "close":
            conn.close()
            conn = None
            ended = time.monotonic()
            print("CLOSED", flush=True)
        elif command == "eof":
            seen = read_to_end(conn)
            ended = time.monotonic()
            conn.close()
            conn = None
            print("EOF " + seen.hex(), flush=True)
        elif command == "refuse":
            count, code = int(words[1]), int(words[2], 16)
            pauses = []
            for _ in range(count):
                conn = accept(listener)
                if ended is not None:
                    pauses.append(int((time.monotonic() - ended) * 1000))
                read_hello(conn)
                conn.sendall(result(code))
                read_to_end(conn)
                ended = time.monotonic()
                conn.close()
            conn = None
            print("PAUSES " + " ".join(str(p) for p in pauses), flush=True)
        elif command == "quit":
            break
        else:
            fail("unknown command " + command)
    listener.close()
    os.unlink(path)


if __name__ == "__main__":
    run(main)
