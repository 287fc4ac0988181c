"""What the python3 servers of the pipe-protocol tests share: a listening
Unix-domain socket that announces itself, reads of exact byte counts, the
Hello as it travels, and failing with a line the test can show. Every wait
is bounded, so a client that hangs fails the test instead of stalling it."""
import os
import socket
import struct
import sys

WAIT_BOUND = 60
E_PROTOCOL_VERSION = 0xE001018D


def fail(text):
    print("FAIL " + text, flush=True)
    sys.exit(1)


def listen(path):
    """A listener on path; prints READY once clients may connect."""
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    listener.settimeout(WAIT_BOUND)
    print("READY", flush=True)
    return listener


def accept(listener):
    conn, _ = listener.accept()
    conn.settimeout(WAIT_BOUND)
    return conn


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("the other end closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def expect(sock, wanted, what):
    """Reads as many bytes as wanted holds and fails unless they are those."""
    got = recv_exact(sock, len(wanted))
    if got != wanted:
        fail("%s: %s instead of %s" % (what, got.hex(), wanted.hex()))


def hello(ident, version):
    """Keyword 4, the id's length in UTF-16 units as a size, the id, the
    version and flags 0."""
    units = ident.encode("utf-16-le")
    return struct.pack("<HQ", 4, len(units) // 2) + units + struct.pack("<HH", version, 0)


def run(main):
    try:
        main()
    except socket.timeout:
        fail("timed out")
