#!/usr/bin/env python3
"""A checker daemon's end of a client pipe protocol ("SCAND" or "KIVASPAM"),
written from the wire format alone (struct and socket) and driven line by
line from stdin, so that a test can play every step of a conversation.

Arguments: the socket path, the protocol id, the highest version accepted.
"KIVASPAM" travels in frames at every version, "SCAND" (versions 1 to 3)
never.
Commands and their answers:
  accept                 HELLO v per Hello, refusing versions above the
                         highest, then AGREED v
  refuse CODE            reads one Hello, answers Result CODE (hex) and
                         closes: REFUSED
  expect-scan-file ID P [NAME]  the client's 101 for path P, reported
                         under NAME (P when absent): GOT
  expect-scan-paths ID P...  the client's 102 for the paths: GOT
  send-107 ID CODE [V1 V2 V3 V4 OBJECT DETECTION]
  send-105 ID CODE [...] a scan response laid out for the agreed version
  send-106 ID CODE OBJECT
  send-raw HEX           bytes as they are (one frame when framed)
  send-bytes HEX         bytes as they are, never framed
  expect-scan-stream ID  the client's 102 with the mail's descriptor:
                         GOT device inode content-as-hex
  expect-rule-version ID the client's 108: GOT
  send-103 ID CODE SCORE PHISHING
  send-109 ID CODE TIME VERSION...
                         each sending command answers SENT
  eof                    waits until the client closes: EOF
  close                  closes the connection: CLOSED
FAIL and exit status 1 on the first difference.
"""
import os
import struct
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "base", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "base", "server"))
from kiv_pipe_server import E_PROTOCOL_VERSION, accept, expect, fail, hello, listen, recv_exact, run  # noqa: E402
from KivBasPipeProtocol_peer import Channel, Xor  # noqa: E402
from kiv_scand_wire import error_response, scan_file_request, scan_paths_request, scan_response  # noqa: E402
import kiv_antispam_wire as spam  # noqa: E402

FRAMED = {"KIVASPAM": True, "SCAND": False}


def read_hello(sock, ident):
    """Checks one Hello for ident byte for byte and returns its version."""
    head = recv_exact(sock, 10)
    keyword, units = struct.unpack("<HQ", head)
    rest = recv_exact(sock, 2 * units + 4)
    version = struct.unpack("<H", rest[-4:-2])[0]
    if head + rest != hello(ident, version):
        fail("Hello: %s" % (head + rest).hex())
    return version


def info(words):
    if not words:
        return None
    v1, v2, v3, v4 = (int(w) for w in words[:4])
    return (v1, v2, v3, v4, words[4].encode() + b"\0", words[5].encode() + b"\0")


def expect_scan_stream(channel, ident):
    """The request id and the file's record, exactly one descriptor of a
    regular file beside it; returns that file's device, inode and bytes."""
    data, fds = channel.recv_frame()
    head = struct.pack("<HIH", spam.SCAN_STREAM, ident, spam.FILE_STREAM_KIND)
    if data[:len(head)] != head or len(data) != len(head) + spam.FILE_STATE.size:
        fail("request 102: %s" % data.hex())
    opened, rights, _, _, asynchronous = spam.FILE_STATE.unpack(data[len(head):])
    if not opened or not rights & 1 or asynchronous or len(fds) != 1:
        fail("request 102 state: %s with %d descriptors" % (data.hex(), len(fds)))
    info = os.fstat(fds[0])
    content = os.pread(fds[0], info.st_size, 0)
    os.close(fds[0])
    return "GOT %d %d %s" % (info.st_dev, info.st_ino, content.hex())


def main():
    path, ident, highest = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listener = listen(path)
    conn = None
    channel = None
    version = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        if command == "accept":
            conn = accept(listener)
            while True:
                version = read_hello(conn, ident)
                print("HELLO %d" % version, flush=True)
                if version <= highest:
                    conn.sendall(struct.pack("<H", 1))
                    break
                conn.sendall(struct.pack("<HI", 2, E_PROTOCOL_VERSION))
            channel = Channel(conn, FRAMED[ident], Xor())
            print("AGREED %d" % version, flush=True)
        elif command == "refuse":
            refused = accept(listener)
            read_hello(refused, ident)
            refused.sendall(struct.pack("<HI", 2, int(args[0], 16)))
            refused.close()
            print("REFUSED", flush=True)
        elif command == "expect-scan-file":
            report = args[2].encode() if len(args) > 2 else None
            expect(conn, scan_file_request(int(args[0]), args[1].encode(), version, report), "request 101")
            print("GOT", flush=True)
        elif command == "expect-scan-paths":
            paths = [p.encode() for p in args[1:]]
            expect(conn, scan_paths_request(int(args[0]), paths, version), "request 102")
            print("GOT", flush=True)
        elif command in ("send-105", "send-107"):
            keyword = int(command[5:])
            conn.sendall(scan_response(keyword, int(args[0]), int(args[1], 16), info(args[2:]), version))
            print("SENT", flush=True)
        elif command == "send-106":
            conn.sendall(error_response(int(args[0]), int(args[1], 16), args[2].encode() + b"\0"))
            print("SENT", flush=True)
        elif command == "send-raw":
            channel.send(bytes.fromhex(args[0]))
            print("SENT", flush=True)
        elif command == "send-bytes":
            conn.sendall(bytes.fromhex(args[0]))
            print("SENT", flush=True)
        elif command == "close":
            conn.close()
            print("CLOSED", flush=True)
        elif command == "expect-scan-stream":
            print(expect_scan_stream(channel, int(args[0])), flush=True)
        elif command == "expect-rule-version":
            data, fds = channel.recv_frame()
            if data != spam.rule_version_request(int(args[0])) or fds:
                fail("request 108: %s" % data.hex())
            print("GOT", flush=True)
        elif command == "send-103":
            channel.send(spam.scan_response(int(args[0]), int(args[1], 16), int(args[2]), args[3] == "1"))
            print("SENT", flush=True)
        elif command == "send-109":
            channel.send(spam.rule_version_response(int(args[0]), int(args[1], 16), " ".join(args[3:]),
                                                    int(args[2])))
            print("SENT", flush=True)
        elif command == "eof":
            try:
                more = conn.recv(1)
            except ConnectionResetError:
                # A client that closes before it read all we sent resets.
                more = b""
            if more != b"":
                fail("the client sent more")
            conn.close()
            print("EOF", flush=True)
        else:
            fail("unknown command " + command)
    listener.close()
    os.unlink(path)


if __name__ == "__main__":
    run(main)
