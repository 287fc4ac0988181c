#!/usr/bin/env python3
"""A client of a line server of kivtcpd: connects to HOST PORT, or to the
local socket PATH, reads the greeting up to its final "220 " line and prints
each line without its CR LF, then says QUIT and reads until the server
closes. A refused connection prints REFUSED, one that closes before the
greeting is complete CLOSED."""
import socket
import sys

# Generous: a greeting comes in well under a second.
WAIT_SECONDS = 30


def complete(data):
    last = data[:-2].rsplit(b"\r\n", 1)[-1]
    return data.endswith(b"\r\n") and last.startswith(b"220 ")


def main():
    args = sys.argv[1:]
    try:
        if len(args) == 2:
            sock = socket.create_connection((args[0], int(args[1])), timeout=WAIT_SECONDS)
        else:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(WAIT_SECONDS)
            sock.connect(args[0])
    except (ConnectionRefusedError, FileNotFoundError):
        print("REFUSED")
        return
    data = b""
    while not complete(data):
        chunk = sock.recv(4096)
        if not chunk:
            print("CLOSED")
            break
        data += chunk
    for line in data.split(b"\r\n")[:-1]:
        print(line.decode())
    if complete(data):
        sock.sendall(b"QUIT\r\n")
        while sock.recv(4096):
            pass
    sock.close()


if __name__ == "__main__":
    main()
