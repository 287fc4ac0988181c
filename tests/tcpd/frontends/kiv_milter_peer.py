#!/usr/bin/env python3
"""An MTA's end of the milter protocol, written from the wire format alone
(struct and socket): every packet is a 4-byte big-endian length, a command
byte and its data. It connects to the milter socket given ("unix PATH" or
"inet PORT"), negotiates offering every action and protocol version 6, and
prints "OPTNEG version actions protocol" (hex) of the milter's answer. With
"mail" it then passes one mail and prints the milter's answer to every step
as "STEP letter". FAIL and exit status 1 on a malformed answer."""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "support"))
from kiv_pipe_server import WAIT_BOUND, fail, recv_exact  # noqa: E402

MTA_VERSION = 6
# Every action a milter may ask for, up to quarantine and beyond.
ALL_ACTIONS = 0x1FF


def send(sock, command, data=b""):
    sock.sendall(struct.pack(">I", len(data) + 1) + command + data)


def answer(sock):
    length = struct.unpack(">I", recv_exact(sock, 4))[0]
    if length < 1:
        fail("empty packet")
    data = recv_exact(sock, length)
    return data[:1], data[1:]


def main():
    kind, where, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        address = where
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("127.0.0.1", int(where))
    sock.settimeout(WAIT_BOUND)
    sock.connect(address)

    send(sock, b"O", struct.pack(">III", MTA_VERSION, ALL_ACTIONS, 0))
    command, data = answer(sock)
    if command != b"O" or len(data) < 12:
        fail("negotiation answer %r %s" % (command, data.hex()))
    version, actions, protocol = struct.unpack(">III", data[:12])
    print("OPTNEG %x %x %x" % (version, actions, protocol), flush=True)

    if mode == "mail":
        steps = [
            ("connect", b"C", b"mta.example\0U"),
            ("helo", b"H", b"client.example\0"),
            ("from", b"M", b"<a@example.org>\0"),
            ("rcpt", b"R", b"<b@example.org>\0"),
            ("header", b"L", b"Subject\0hi\0"),
            ("eoh", b"N", b""),
            ("body", b"B", b"text\r\n"),
            ("eom", b"E", b""),
        ]
        for step, command, data in steps:
            send(sock, command, data)
            reply, _ = answer(sock)
            print("%s %s" % (step.upper(), reply.decode("latin-1")), flush=True)
        send(sock, b"Q")
    sock.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    try:
        main()
    except (socket.timeout, OSError) as error:
        fail(str(error))
