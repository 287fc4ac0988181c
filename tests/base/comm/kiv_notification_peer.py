#!/usr/bin/env python3
"""A store server's notification connection, written from the wire formats
alone: it connects to a client's notification pipe and sends what the steps
say, so that a test can show how the client takes (or refuses) it.

Usage: kiv_notification_peer.py SOCKET_PATH VERSION STEP...
  name:PIPE              ServerName with this store pipe; prints "NAMED <code>"
  unanswered:PIPE        the same without waiting for an answer
  key:PATH:SID:SUBKEY    OnKeyChanged listing SUBKEY (on pipe "p") with the
                         state id SID (versions 1 and 2: the name alone)
  dummy:KEYWORD          a destroyed message (103 or 104) with an empty name
  raw:KEYWORD            a message made of this keyword alone
  closed                 waits for the client to close; prints "CLOSED"
It prints "SENT" after the steps, then keeps the connection until its
standard input ends. The handshake, keys and framing come from the
pipe-protocol peer, the encodings from the store-message encoder (both on
PYTHONPATH).
"""
import os
import socket
import struct
import sys

import KivBasPipeProtocol_peer as pp
from kiv_comm_message_check import code, size, string, sub_map, word

WAIT = 60


def say(*words):
    print(' '.join(str(w) for w in words), flush=True)


def connect(path, version):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(WAIT)
    sock.connect(path)
    try:
        sock.sendall(pp.hello('KIVNOT', version))
        if pp.recv_exact(sock, 2) != b'\x01\x00':
            pp.fail('handshake refused')
    except (ConnectionResetError, BrokenPipeError):
        pp.fail('connection refused')
    xor = pp.Xor()
    channel = pp.Channel(sock, version >= 4, xor)
    k1, x = os.urandom(256), os.urandom(256)
    xk1 = pp.xor_bytes(x, k1)
    channel.send(pp.key_message(5, xk1))
    _, xk1k2, _ = channel.recv_buffer_message()
    k2 = pp.xor_bytes(xk1k2, xk1)
    channel.send(pp.key_message(7, pp.xor_bytes(k1, k2)))
    xor.read_key, xor.write_key, xor.pos = k2, k1, 0
    return sock, channel, xor


def key_changed(version, path, sid, subkey):
    message = word(101) + string(path)
    if version <= 2:
        return message
    acl = size(0)
    maps = sub_map({subkey: 'p'}) + sub_map({}) + sub_map({}) + sub_map({})
    return message + acl + maps + struct.pack('<I', int(sid))


def receive(sock, channel, xor, version):
    if version >= 4:
        data, _ = channel.recv_frame()
        return xor.decode(data)
    return xor.decode(pp.recv_exact(sock, 6))


def main():
    path, version = sys.argv[1], int(sys.argv[2])
    sock, channel, xor = connect(path, version)
    for step in sys.argv[3:]:
        kind, _, rest = step.partition(':')
        if kind == 'name':
            channel.send(word(105) + string(rest))
            answer = receive(sock, channel, xor, version)
            keyword, result = struct.unpack('<HI', answer[:6])
            if keyword != 106:
                pp.fail('answer %d to ServerName' % keyword)
            say('NAMED', '%08x' % result)
        elif kind == 'unanswered':
            channel.send(word(105) + string(rest))
        elif kind == 'key':
            item, sid, subkey = rest.split(':')
            channel.send(key_changed(version, item, sid, subkey))
        elif kind == 'dummy':
            channel.send(word(int(rest)) + string(''))
        elif kind == 'raw':
            channel.send(word(int(rest)))
        elif kind == 'closed':
            try:
                while sock.recv(64):
                    pass
            except ConnectionResetError:
                pass
            say('CLOSED')
        else:
            pp.fail('unknown step ' + step)
    say('SENT')
    sys.stdin.read()
    sock.close()


if __name__ == '__main__':
    main()
