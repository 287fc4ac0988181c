#!/usr/bin/env python3
"""A hostile client of the pipe servers (socket and struct only): it holds
many silent connections and sends frames that announce huge lengths.

Usage: kiv_flood_peer.py
It takes one command per line on standard input and answers each with one line:
  flood PATH COUNT   opens up to COUNT connections to the socket PATH that send
                     nothing; stops early once the server's backlog stays full
                     -> "HELD <opened>"
  frames PATH        on fresh connections: a Hello whose name announces
                     2^16, 2^31-1 and 2^32-1 characters, and after a correct
                     "KIVCOM" handshake a frame announcing 2^31-1, 2^32-1 and
                     2^32 bytes; the connections stay open
                     -> "SENT <connections>"
  close              closes every connection held -> "CLOSED"
It exits with status 0 at the end of its input.
"""
import os
import socket
import struct
import sys
import time

# A full backlog is retried this many times, this far apart, before the flood
# of one path counts as held: the server may only be slower than this peer.
FULL_BACKLOG_RETRIES = 200
FULL_BACKLOG_PAUSE = 0.01
# What the server may take to answer the handshake before the frame.
HANDSHAKE_WAIT = 60
HELLO_LENGTHS = (1 << 16, (1 << 31) - 1, (1 << 32) - 1)
FRAME_LENGTHS = ((1 << 31) - 1, (1 << 32) - 1, 1 << 32)

held = []


def open_silent(path):
    """A connected socket, or None while the backlog is full."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        sock.connect(path)
    except BlockingIOError:
        sock.close()
        return None
    return sock


def flood(path, count):
    opened = 0
    retries = 0
    while opened < count and retries < FULL_BACKLOG_RETRIES:
        sock = open_silent(path)
        if sock is None:
            retries += 1
            time.sleep(FULL_BACKLOG_PAUSE)
            continue
        retries = 0
        held.append(sock)
        opened += 1
    return opened


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def xor_bytes(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def connect_blocking(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(HANDSHAKE_WAIT)
    sock.connect(path)
    return sock


def handshake(sock):
    """The client's side up to the agreed keys at version 4 (framed); False
    when the server refused or closed."""
    name = "KIVCOM".encode("utf-16-le")
    sock.sendall(struct.pack("<HQ", 4, len(name) // 2) + name + struct.pack("<HH", 4, 0))
    if recv_exact(sock, 2) != b"\x01\x00":
        return False
    k1, x = os.urandom(256), os.urandom(256)
    xk1 = xor_bytes(x, k1)
    sock.sendall(struct.pack("<BBQ", 0, 0, 10 + len(xk1)) + struct.pack("<HQ", 5, len(xk1)) + xk1)
    header = recv_exact(sock, 10)
    if header is None:
        return False
    _, _, size = struct.unpack("<BBQ", header)
    body = recv_exact(sock, size)
    if body is None or len(body) != 10 + 256:
        return False
    k2 = xor_bytes(body[10:], xk1)
    key = xor_bytes(k1, k2)
    sock.sendall(struct.pack("<BBQ", 0, 0, 10 + len(key)) + struct.pack("<HQ", 7, len(key)) + key)
    return True


def frames(path):
    sent = 0
    for length in HELLO_LENGTHS:
        sock = connect_blocking(path)
        sock.sendall(struct.pack("<HQ", 4, length))
        held.append(sock)
        sent += 1
    for length in FRAME_LENGTHS:
        sock = connect_blocking(path)
        held.append(sock)
        try:
            if handshake(sock):
                sock.sendall(struct.pack("<BBQ", 0, 0, length))
        except OSError:
            pass
        sent += 1
    return sent


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "flood":
            print("HELD %d" % flood(words[1], int(words[2])), flush=True)
        elif words[0] == "frames":
            print("SENT %d" % frames(words[1]), flush=True)
        elif words[0] == "close":
            while held:
                held.pop().close()
            print("CLOSED", flush=True)
        else:
            print("UNKNOWN " + words[0], flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
