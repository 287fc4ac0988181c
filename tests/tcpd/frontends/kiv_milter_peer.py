#!/usr/bin/env python3
"""An MTA's end of the milter protocol, written from the wire format alone
(struct and socket): every packet is a 4-byte big-endian length, a command
byte and its data. It connects to the milter socket given ("unix PATH" or
"inet PORT"), negotiates offering every action and protocol version 6, and
prints "OPTNEG version actions protocol" (hex) of the milter's answer. With
"mail" it then passes one mail, with "script JSON" the steps of the JSON list
(each [step, arguments...]: connect, helo, from, rcpt, header NAME VALUE, eoh,
body TEXT, bodysize COUNT (COUNT bytes "x" in pieces the protocol allows),
eom, abort, wait (prints WAITING and reads a line), quit (prints QUIT once
the milter has closed the connection)), and prints the
milter's answer to every step as "STEP letter". Before the answer to end of
message it prints every change the milter asked for: "CHGHEADER index
name=value" (CR and LF shown as \r and \n; no value for a deletion),
"ADDHEADER name=value", "DELRCPT address", "ADDRCPT address", "REPLBODY
length" per piece and, once, "NEWBODY hex" of the whole replacement. FAIL and
exit status 1 on a malformed answer."""
import json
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


# The most body one packet carries.
BODY_CHUNK = 65535
# The answers a milter gives to a step, and those that only change the mail.
FINAL = b"acdrty"


def text(data):
    return data.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n")


def fields(data):
    return data.split(b"\0")


def end_of_message(sock):
    """The milter's changes, then its final answer."""
    body = b""
    while True:
        reply, data = answer(sock)
        if reply == b"m":
            index = struct.unpack(">I", data[:4])[0]
            parts = fields(data[4:])
            name, value = parts[0], parts[1]
            shown = "" if value == b"" else "=" + text(value)
            print("CHGHEADER %d %s%s" % (index, text(name), shown), flush=True)
        elif reply == b"h":
            parts = fields(data)
            print("ADDHEADER %s=%s" % (text(parts[0]), text(parts[1])), flush=True)
        elif reply in (b"-", b"+"):
            print("%s %s" % ("DELRCPT" if reply == b"-" else "ADDRCPT", text(fields(data)[0])), flush=True)
        elif reply == b"b":
            print("REPLBODY %d" % len(data), flush=True)
            body += data
        elif reply == b"p":
            continue
        elif len(reply) == 1 and reply in FINAL:
            if body:
                print("NEWBODY %s" % body.hex(), flush=True)
            return reply
        else:
            fail("unexpected change %r" % reply)


def run(sock, steps):
    packets = {"connect": b"C", "helo": b"H", "from": b"M", "rcpt": b"R", "header": b"L", "eoh": b"N",
               "body": b"B"}
    for step in steps:
        name, arguments = step[0], [a.encode("latin-1") for a in step[1:]]
        if name == "wait":
            print("WAITING", flush=True)
            sys.stdin.readline()
            continue
        if name == "quit":
            # The milter closes the connection once its close step is done.
            send(sock, b"Q")
            if sock.recv(1) != b"":
                fail("data after quit")
            print("QUIT", flush=True)
            continue
        if name == "abort":
            # Abort has no answer.
            send(sock, b"A")
            continue
        if name == "eom":
            send(sock, b"E")
            print("EOM %s" % end_of_message(sock).decode("latin-1"), flush=True)
            continue
        if name == "bodysize":
            count = int(step[1])
            pieces = [b"x" * min(BODY_CHUNK, count - at) for at in range(0, count, BODY_CHUNK)]
            name = "body"
        elif name == "connect":
            pieces = [b"mta.example\0U"]
        elif name == "header":
            pieces = [arguments[0] + b"\0" + arguments[1] + b"\0"]
        elif name == "body":
            pieces = [arguments[0]]
        else:
            pieces = [b"".join(a + b"\0" for a in arguments)]
        replies = b""
        for piece in pieces:
            send(sock, packets[name], piece)
            replies += answer(sock)[0]
        print("%s %s" % (name.upper(), replies.decode("latin-1")), flush=True)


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
        run(sock, [["connect"], ["helo", "client.example"], ["from", "<a@example.org>"], ["rcpt", "<b@example.org>"],
                   ["header", "Subject", "hi"], ["eoh"], ["body", "text\r\n"], ["eom"], ["quit"]])
    elif mode == "script":
        run(sock, json.loads(sys.argv[4]))
    sock.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    try:
        main()
    except (socket.timeout, OSError) as error:
        fail(str(error))
