#!/usr/bin/env python3
"""The MTA's end of the milter protocol for the milter benchmark, from the
wire format alone (every packet: 4-byte big-endian length, command byte,
data). It passes MAILS mails of SIZE body bytes to the milter on 127.0.0.1
PORT over SESSIONS connections at once, each mail on a connection of its
own as an MTA's one-mail session does, honours the steps and replies the
milter asks to skip, and prints the mails a second by the wall clock.

Usage: milter_client.py PORT MAILS SIZE SESSIONS
Exit status 1 when a mail is not answered "continue" or "accept" or its
connection fails."""
import socket
import struct
import sys
import threading
import time

MTA_VERSION = 6
ALL_ACTIONS = 0x1FF
# Every protocol step the MTA can leave out and every reply it can do
# without, as an MTA offers them; the milter picks the ones it wants.
ALL_PROTOCOL = 0x1FFFFF
NO_CONNECT, NO_HELO, NO_MAIL, NO_RCPT, NO_BODY, NO_HEADERS, NO_EOH = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40
NR_HEADER, NR_CONNECT, NR_HELO, NR_MAIL, NR_RCPT, NR_EOH, NR_BODY = 0x80, 0x1000, 0x2000, 0x4000, 0x8000, 0x40000, 0x80000
# The most body bytes a body packet carries.
BODY_CHUNK = 65535
# Replies that end a step; the others at the end of a message are changes.
FINAL_REPLIES = b"cadtrsy"
WAIT_BOUND = 120


def packet(command, data=b""):
    return struct.pack(">I", len(data) + 1) + command + data


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_BOUND)
        self.reader = self.sock.makefile("rb")

    def send(self, command, data=b""):
        self.sock.sendall(packet(command, data))

    def answer(self):
        head = self.reader.read(4)
        if len(head) != 4:
            raise OSError("the milter closed the connection")
        data = self.reader.read(struct.unpack(">I", head)[0])
        return data[:1], data[1:]

    def final(self):
        while True:
            reply, _ = self.answer()
            if reply in FINAL_REPLIES:
                return reply

    def close(self):
        self.reader.close()
        self.sock.close()


def pass_mail(port, headers, body):
    connection = Connection(port)
    connection.send(b"O", struct.pack(">III", MTA_VERSION, ALL_ACTIONS, ALL_PROTOCOL))
    command, data = connection.answer()
    if command != b"O":
        raise OSError("negotiation answered %r" % command)
    protocol = struct.unpack(">III", data[:12])[2]

    def step(skip, no_reply, command, data=b""):
        if protocol & skip:
            return b"c"
        connection.send(command, data)
        return b"c" if protocol & no_reply else connection.final()

    reply = step(NO_CONNECT, NR_CONNECT, b"C", b"client.example\0U")
    for skip, no_reply, command, data in ((NO_HELO, NR_HELO, b"H", b"client.example\0"),
                                          (NO_MAIL, NR_MAIL, b"M", b"<sender@example.com>\0"),
                                          (NO_RCPT, NR_RCPT, b"R", b"<recipient@example.com>\0")):
        if reply == b"c":
            reply = step(skip, no_reply, command, data)
    for name, value in headers:
        if reply == b"c":
            reply = step(NO_HEADERS, NR_HEADER, b"L", name + b"\0" + value + b"\0")
    if reply == b"c":
        reply = step(NO_EOH, NR_EOH, b"N")
    for at in range(0, len(body), BODY_CHUNK):
        if reply != b"c":
            break
        reply = step(NO_BODY, NR_BODY, b"B", body[at:at + BODY_CHUNK])
    if reply in (b"c", b"s"):
        connection.send(b"E")
        reply = connection.final()
    connection.send(b"Q")
    connection.close()
    return reply


def main():
    port, mails, size, sessions = (int(argument) for argument in sys.argv[1:5])
    headers = [(b"From", b"sender@example.com"), (b"To", b"recipient@example.com"),
               (b"Subject", b"benchmark"), (b"Message-ID", b"<bench@example.com>")]
    line = b"The quick brown fox jumps over the lazy dog, 0123456789 times.\r\n"
    body = (line * (size // len(line) + 1))[:size]
    next_mail = iter(range(mails))
    lock = threading.Lock()
    refused = []

    def session():
        while True:
            with lock:
                if next(next_mail, None) is None:
                    return
            try:
                reply = pass_mail(port, headers, body)
            except OSError as error:
                reply = str(error)
            if reply not in (b"c", b"a"):
                with lock:
                    refused.append(reply)

    start = time.monotonic()
    threads = [threading.Thread(target=session) for _ in range(sessions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    if refused:
        print("milter_client: %d mails answered %r" % (len(refused), refused[0]), file=sys.stderr)
        return 1
    print("%.1f" % (mails / elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
