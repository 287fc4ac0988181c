#!/usr/bin/env python3
"""A scan daemon's end of the "SCAND" protocol, written from the wire format
alone (struct and socket): it serves one client on the socket path given
first, accepts protocol versions up to the second argument, checks every byte
of the client's Hellos and of its two requests, then sends a fixed set of
responses laid out for the agreed version and waits for the client to close.

Lines: READY, HELLO v per Hello, AGREED v, REQUEST 101 and REQUEST 102 once
their bytes matched, SENT after the responses, EOF; FAIL and exit status 1 on
the first difference.
"""
import os
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "support"))
from kiv_pipe_server import E_PROTOCOL_VERSION, accept, expect, hello, listen, run  # noqa: E402
from kiv_scand_wire import error_response, name, request_part, scan_file_request, scan_response, size  # noqa: E402


def main():
    path, highest = sys.argv[1], int(sys.argv[2])
    listener = listen(path)
    conn = accept(listener)
    version = 3
    while True:
        expect(conn, hello("SCAND", version), "Hello")
        print("HELLO %d" % version, flush=True)
        if version <= highest:
            conn.sendall(struct.pack("<H", 1))
            break
        conn.sendall(struct.pack("<HI", 2, E_PROTOCOL_VERSION))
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
    run(main)
