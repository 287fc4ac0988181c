#!/usr/bin/env python3
# A client of the command protocol "KIV_COMMAND" written from the wire format
# alone (standard library only; the handshake, key exchange and frames are
# those of the pipe-protocol peer beside the framework's tests). It is also
# the independent encoder of the message tests.
#
#   kiv_command_client.py [--version N] [--id TEXT] TARGET ACTION...
#       (the options may also follow TARGET)
#       TARGET: a Unix-domain socket path, or the number of an open socket.
#       The handshake offers version N (default 2) and lowers it after each
#       0xE001018D, as the pipe protocol does; then the actions run in order:
#         stop:NAME          Stop (100), prints the response's result
#         statistic          Statistic (104), prints result and blob
#         runupdate:A,B,...  RunUpdate (122) with these arguments and flag 0
#         raw:KEYWORD[:HEX]  any keyword with these parameter bytes
#         wait               reads one line from standard input first
#       Output lines: "REFUSED <version> 0x<code>", "AGREED <version>",
#       "RESULT <keyword> 0x<code>", "BLOB <hex>", "REPLY <keyword> <hex>",
#       and "CLOSED" when the server closes the connection instead of
#       answering (the remaining actions are skipped).
#   kiv_command_client.py encode
#       Reads JSON lines [keyword, format, field...] and prints each message's
#       bytes (keyword first) in hex; see FIELDS for the fields per keyword.
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "base", "server"))
from KivBasPipeProtocol_peer import client_handshake, fail  # noqa: E402

# Every agreed version of the command protocol travels framed.
FIRST_FRAMED_VERSION = 1


# ---- field encoders: each returns the bytes of one field

def text(value):
    units = value.encode("utf-16-le")
    return struct.pack("<Q", len(units) // 2) + units


def result(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def dword(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def count(value):
    return struct.pack("<Q", value)


def flag(value):
    return bytes([1 if value else 0])


def blob(hex_bytes):
    data = bytes.fromhex(hex_bytes)
    return count(len(data)) + data


def time_value(value):
    return struct.pack("<Q", value)


def arguments(fmt, values):
    if fmt == 1:
        return text(" ".join(values))
    return count(len(values)) + b"".join(text(v) for v in values)


def statistic_response(fmt, code, blob_hex=""):
    out = result(code)
    return out if code & 0x80000000 else out + blob(blob_hex)


def shm_values(fmt, code, *values):
    return result(code) + count(len(values)) + b"".join(struct.pack("<i", v) for v in values)


NAME = lambda fmt, name: text(name)
RESULT_ONLY = lambda fmt, code: result(code)
NOTHING = lambda fmt: b""
INT32 = lambda fmt, value: struct.pack("<i", value)

# keyword -> function(format, fields...) giving the parameter bytes
FIELDS = {
    100: NAME, 101: RESULT_ONLY, 102: NAME, 103: RESULT_ONLY, 104: NOTHING,
    105: statistic_response,
    120: lambda fmt, name, value: text(name) + dword(value), 121: RESULT_ONLY,
    122: lambda fmt, values, fl: arguments(fmt, values) + flag(fl), 123: RESULT_ONLY,
    124: NAME, 125: RESULT_ONLY,
    126: lambda fmt, values: arguments(fmt, values), 127: RESULT_ONLY,
    141: NAME, 142: RESULT_ONLY, 143: NOTHING,
    144: lambda fmt, code, version: result(code) + time_value(version),
    160: INT32, 161: RESULT_ONLY, 180: INT32, 181: RESULT_ONLY, 200: INT32, 201: RESULT_ONLY,
    220: INT32, 221: lambda fmt, code, first, second: result(code) + text(first) + text(second),
    240: INT32, 241: shm_values,
}


# The responses: each begins with its result code.
RESPONSES = {101, 103, 105, 121, 123, 125, 127, 142, 144, 161, 181, 201, 221, 241}


def encode(keyword, fmt, *fields):
    return struct.pack("<H", keyword) + FIELDS[keyword](fmt, *fields)


# ---- the conversation

def receive(channel):
    """The reply's keyword and parameters; None when the server closed the
    connection instead of answering."""
    try:
        if not channel.sock.recv(1, socket.MSG_PEEK):
            return None
    except ConnectionResetError:
        return None
    data, _ = channel.recv_frame()
    data = channel.xor.decode(data)
    return struct.unpack_from("<H", data)[0], data[2:]


def report(keyword, params):
    print("REPLY %d %s" % (keyword, params.hex()), flush=True)
    if keyword in RESPONSES and len(params) >= 4:
        code, = struct.unpack_from("<I", params)
        print("RESULT %d 0x%08x" % (keyword, code), flush=True)
        if keyword == 105 and not code & 0x80000000:
            size, = struct.unpack_from("<Q", params, 4)
            if len(params) != 12 + size:
                fail("statistic blob of %d bytes in %d" % (size, len(params)))
            print("BLOB %s" % params[12:].hex(), flush=True)


def run(channel, version, action):
    """Sends one action's message and reports the reply; False once the
    server closed the connection."""
    name, _, rest = action.partition(":")
    if name == "wait":
        sys.stdin.readline()
        return True
    if name == "stop":
        message = encode(100, version, rest)
    elif name == "statistic":
        message = encode(104, version)
    elif name == "runupdate":
        message = encode(122, version, rest.split(",") if rest else [], 0)
    elif name == "raw":
        keyword, _, params = rest.partition(":")
        message = struct.pack("<H", int(keyword)) + bytes.fromhex(params)
    else:
        fail("unknown action " + action)
    channel.send(message)
    reply = receive(channel)
    if reply is None:
        print("CLOSED", flush=True)
        return False
    report(*reply)
    return True


def main():
    args = sys.argv[1:]
    if args == ["encode"]:
        for line in sys.stdin:
            print(encode(*json.loads(line)).hex(), flush=True)
        return
    version, ident, words = 2, "KIV_COMMAND", []
    while args:
        if args[0] in ("--version", "--id") and len(args) > 1:
            if args[0] == "--version":
                version = int(args[1])
            else:
                ident = args[1]
            args = args[2:]
        elif args[0].startswith("--"):
            fail("unknown option " + args[0])
        else:
            words.append(args[0])
            args = args[1:]
    target, actions = words[0], words[1:]
    if target.isdigit():
        sock = socket.socket(fileno=int(target))
    else:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(target)
    sock.settimeout(60)
    agreed = client_handshake(sock, ident, version, FIRST_FRAMED_VERSION, "REFUSED %d 0x%08x")
    if agreed is None:
        return
    channel, version = agreed
    for action in actions:
        if not run(channel, version, action):
            break


if __name__ == "__main__":
    main()
