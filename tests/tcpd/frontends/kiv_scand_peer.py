#!/usr/bin/env python3
"""Both ends of the "SCAND" protocol, written from the wire format alone
(struct and socket).

Server (arguments: socket path, highest version): serves one client, accepts
protocol versions up to the highest, checks every byte of the client's Hellos
and of its two requests, then sends a fixed set of responses laid out for the
agreed version and waits for the client to close. Lines: READY, HELLO v per
Hello, AGREED v, REQUEST 101 and REQUEST 102 once their bytes matched, SENT
after the responses, EOF.

Client (arguments: "client", socket path, then requests "101:ID:PATH" or
"102:ID:PATH,PATH..."): offers version 3 and one lower after each refusal,
whose bytes it checks, then sends each request laid out for the agreed
version and reads its partial scan responses (105) up to the final one (107),
checking their layout. Lines: REFUSED v per refusal, AGREED v, and per request
SENT <hex>, then per response GOT <hex> and "105|107 ID RESULT" (eight hex
digits) followed, with object info, by the four values and the object and
detection names. A last request "raw:HEX" sends
those bytes and expects the server to close the connection: CLOSED.

Either end prints FAIL and exits with status 1 on the first difference.
"""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "support"))
from kiv_pipe_server import (  # noqa: E402
    E_PROTOCOL_VERSION, WAIT_BOUND, accept, expect, fail, hello, listen, recv_exact, run)
from kiv_scand_wire import error_response, name, request_part, scan_file_request, scan_response, size  # noqa: E402

SUCCESS = struct.pack("<H", 1)
REFUSAL = struct.pack("<HI", 2, E_PROTOCOL_VERSION)


def request_bytes(text, version):
    """The request "KEYWORD:ID:PATHS" as it travels at version."""
    keyword, ident, paths = text.split(":", 2)
    if keyword == "101":
        return scan_file_request(int(ident), paths.encode(), version)
    listed = [p.encode() + b"\0" for p in paths.split(",")]
    return (struct.pack("<H", 102) + request_part(int(ident), b"", version) + size(len(listed))
            + b"".join(name(p) for p in listed))


def read_size(conn, got):
    data = recv_exact(conn, 8)
    got.append(data)
    low, high = struct.unpack("<II", data)
    if high != 0:
        fail("size with its upper half set: %s" % data.hex())
    return low


def read_name(conn, got):
    data = recv_exact(conn, read_size(conn, got))
    got.append(data)
    if not data.endswith(b"\0"):
        fail("name without its NUL: %s" % data.hex())
    return data[:-1].decode()


def read_scan_response(conn, version):
    """A partial (105) or final (107) scan response as a line, and its bytes."""
    got = [recv_exact(conn, 11)]
    keyword, ident, code, info = struct.unpack("<HIIB", got[0])
    if keyword not in (105, 107) or info > 1:
        fail("not a scan response: %s" % got[0].hex())
    line = "%d %d %08x" % (keyword, ident, code)
    if info:
        got.append(recv_exact(conn, 12))
        v1, v3, v2 = struct.unpack("<III", got[-1])
        obj = read_name(conn, got)
        detection = read_name(conn, got)
        v4 = 0
        if version == 3:
            got.append(recv_exact(conn, 4))
            v4, = struct.unpack("<I", got[-1])
        line += " %d %d %d %d %s %s" % (v1, v2, v3, v4, obj, detection)
    return line, b"".join(got)


def client():
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(WAIT_BOUND)
    conn.connect(sys.argv[2])
    version = 3
    while True:
        conn.sendall(hello("SCAND", version))
        answer = recv_exact(conn, 2)
        if answer == SUCCESS:
            break
        answer += recv_exact(conn, 4)
        if answer != REFUSAL or version == 1:
            fail("answer to Hello %d: %s" % (version, answer.hex()))
        print("REFUSED %d" % version, flush=True)
        version -= 1
    print("AGREED %d" % version, flush=True)
    for text in sys.argv[3:]:
        if text.startswith("raw:"):
            conn.sendall(bytes.fromhex(text[4:]))
            if conn.recv(1) != b"":
                fail("the connection stays open after %s" % text)
            print("CLOSED", flush=True)
            break
        data = request_bytes(text, version)
        conn.sendall(data)
        print("SENT " + data.hex(), flush=True)
        line = ""
        while not line.startswith("107 "):
            line, got = read_scan_response(conn, version)
            print("GOT " + got.hex(), flush=True)
            print(line, flush=True)
    conn.close()


def serve():
    path, highest = sys.argv[1], int(sys.argv[2])
    listener = listen(path)
    conn = accept(listener)
    version = 3
    while True:
        expect(conn, hello("SCAND", version), "Hello")
        print("HELLO %d" % version, flush=True)
        if version <= highest:
            conn.sendall(SUCCESS)
            break
        conn.sendall(REFUSAL)
        version -= 1
    print("AGREED %d" % version, flush=True)

    # Scan file "/t/m" under id 7: the path is both the file name and the buffer.
    expect(conn, scan_file_request(7, b"/t/m", version), "request 101")
    print("REQUEST 101", flush=True)
    # Scan paths "/a" and "/bc" under id 8, no file name.
    expect(conn, struct.pack("<H", 102) + request_part(8, b"", version) + size(2) + name(b"/a\0") + name(b"/bc\0"),
           "request 102")
    print("REQUEST 102", flush=True)

    conn.sendall(
        # A clean final result: 9 bytes after the keyword.
        scan_response(107, 7, 0, None, version)
        + scan_response(105, 8, 0, (11, 22, 33, 44, b"/a\0", b"EICAR\0"), version)
        + scan_response(105, 8, 0xE001003D, None, version)
        # A name that comes without its NUL loses its last byte to one.
        + error_response(8, 0xE0010058, b"/bcd")
        + scan_response(107, 8, 0xE001930F, (1, 2, 3, 4, b"/bc\0", b"Test\0"), version))
    print("SENT", flush=True)
    conn.recv(1)
    print("EOF", flush=True)
    conn.close()
    listener.close()
    os.unlink(path)


if __name__ == "__main__":
    run(client if sys.argv[1] == "client" else serve)
