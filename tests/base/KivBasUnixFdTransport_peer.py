#!/usr/bin/env python3
"""Outside peer of the descriptor transport, built on the standard library's
socket.recv_fds/send_fds. It talks on descriptor 3, a connected Unix-domain
stream socket: it receives one descriptor, reads the file behind it from its
start and sends the bytes back (8-byte little-endian size, then the bytes);
then it sends the descriptor of a file it wrote itself, holding the text
given as its first argument."""
import os
import socket
import struct
import sys
import tempfile


def main():
    sock = socket.socket(fileno=3)
    data, fds, _flags, _addr = socket.recv_fds(sock, 2, 1)
    if data != b"\0\0" or len(fds) != 1:
        return 2
    received = fds[0]
    os.lseek(received, 0, os.SEEK_SET)
    content = b""
    while True:
        chunk = os.read(received, 65536)
        if not chunk:
            break
        content += chunk
    os.close(received)
    sock.sendall(struct.pack("<Q", len(content)) + content)

    with tempfile.TemporaryFile() as own:
        own.write(sys.argv[1].encode("utf-8"))
        own.flush()
        own.seek(0)
        socket.send_fds(sock, [b"\0\0"], [own.fileno()])
        # Wait for the other side to finish reading before the file goes.
        sock.recv(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
