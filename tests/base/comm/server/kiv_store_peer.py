#!/usr/bin/env python3
"""An independent store client and notification server, written from the
wire formats alone: it handshakes with a store server, sends store commands
(well-formed or hostile), serves a notification pipe and reports what it saw
as lines on standard output. It exits non-zero when a byte differs from what
it expects.

Usage: kiv_store_peer.py RUN_FOLDER PIPE SCENARIO [ARGUMENTS...]
The handshake, keys and framing come from the pipe-protocol peer, the message
encodings from the store-message encoder (both found on PYTHONPATH).
"""
import os
import select
import socket
import struct
import sys

import KivBasPipeProtocol_peer as pp
from kiv_comm_message_check import code, pipe, size, string, word

WAIT = 60
# A component key (rights 010: read by everybody, written by nobody) and a key
# under it with rights 017 (group execute, everything for others).
KEY = '/Components/Test'
OPEN = '/Components/Test/Open'


def say(*words):
    print(' '.join(str(w) for w in words), flush=True)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            pp.fail('message of %d bytes read past its end' % len(self.data))
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        return self.take(2 * self.unpack('<Q')).decode('utf-16-le')

    def sub_map(self):
        names = []
        for _ in range(self.unpack('<Q')):
            names.append(self.string())
            if self.unpack('<B') != 1:
                pp.fail('sub-item served by anything but a pipe')
            self.string()
        return names

    def key_params(self, locks):
        self.take(2 * self.unpack('<Q'))
        maps = [self.sub_map() for _ in range(4 if locks else 3)]
        return maps


class Store:
    """A store-protocol connection at version 4, framed and encoded."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(path)
        self.xor = pp.handshake_only(self.sock)
        self.channel = pp.Channel(self.sock, True, self.xor)

    def send(self, message):
        self.channel.send(message)

    def receive(self):
        data, _ = self.channel.recv_frame()
        return Reader(self.xor.decode(data))

    def command(self, message, keyword):
        """Sends a command and returns the reader after the response's code."""
        self.send(message)
        r = self.receive()
        got = r.unpack('<H')
        if got != keyword + 1:
            pp.fail('answer %d to command %d' % (got, keyword))
        return r.unpack('<I'), r

    def code_of(self, message, keyword):
        return '%08x' % self.command(message, keyword)[0]

    def key_params(self, key=KEY):
        result, r = self.command(word(101) + string(key), 101)
        if result >= 0x80000000:
            return '%08x' % result, None, None
        maps = r.key_params(True)
        return '%08x' % result, r.unpack('<I'), maps

    def closed(self):
        """True when the server ends the connection without answering."""
        try:
            return self.sock.recv(1) == b''
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def add(keyword, name, key=OPEN):
    return word(keyword) + string(key) + string(name) + pipe('owner-pipe')


def remove(keyword, name, key=OPEN):
    return word(keyword) + string(key) + string(name)


def watch(keyword, item, notify_pipe):
    return word(keyword) + string(item) + string(notify_pipe)


class NotificationServer:
    """The client's notification pipe: the store server connects to it."""

    def __init__(self, run_folder, name):
        self.path = os.path.join(run_folder, name)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.settimeout(WAIT)
        self.listener.bind(self.path)
        self.listener.listen(4)

    def pending(self):
        return bool(select.select([self.listener], [], [], 0)[0])

    def accept(self, max_version=4):
        """Serves the handshake; versions above max_version are refused."""
        sock, _ = self.listener.accept()
        sock.settimeout(WAIT)
        while True:
            head = pp.recv_exact(sock, 10)
            keyword, n = struct.unpack('<HQ', head)
            rest = pp.recv_exact(sock, 2 * n + 4)
            ident = rest[:2 * n].decode('utf-16-le')
            version, _flags = struct.unpack('<HH', rest[2 * n:])
            say('NOTIFY-HELLO', keyword, ident, version)
            if version <= max_version:
                break
            sock.sendall(struct.pack('<HI', 2, 0xE001018D))
        sock.sendall(struct.pack('<H', 1))
        xor = pp.Xor()
        channel = pp.Channel(sock, version >= 4, xor)
        keyword, xk1, _ = channel.recv_buffer_message()
        k2 = os.urandom(len(xk1))
        channel.send(pp.key_message(6, pp.xor_bytes(xk1, k2)))
        keyword, k1k2, _ = channel.recv_buffer_message()
        if keyword != 7:
            pp.fail('K1K2 keyword %d' % keyword)
        xor.read_key, xor.write_key, xor.pos = pp.xor_bytes(k1k2, k2), k2, 0
        return NotificationConnection(sock, channel, xor, version)

    def close(self):
        self.listener.close()
        os.unlink(self.path)


class NotificationConnection:
    def __init__(self, sock, channel, xor, version):
        self.sock, self.channel, self.xor, self.version = sock, channel, xor, version

    def receive(self):
        if self.version >= 4:
            data, _ = self.channel.recv_frame()
            return Reader(self.xor.decode(data))
        # Unframed: a change message of an old version is its keyword and name.
        keyword, n = struct.unpack('<HQ', self.xor.decode(pp.recv_exact(self.sock, 10)))
        return Reader(struct.pack('<HQ', keyword, n) + self.xor.decode(pp.recv_exact(self.sock, 2 * n)))

    def serve_name(self, answer=0):
        r = self.receive()
        keyword = r.unpack('<H')
        say('SERVER-NAME', keyword, r.string())
        return keyword

    def answer_name(self, answer=0):
        self.channel.send(word(106) + code(answer))

    def key_changed(self, quiet=False):
        r = self.receive()
        keyword = r.unpack('<H')
        name = r.string()
        if self.version <= 2:
            say('NOTIFY', keyword, name)
            return
        maps = r.key_params(True)
        state_id = r.unpack('<I')
        line = 'NOTIFY %d %s %d %s' % (keyword, name, state_id, ','.join(maps[1]) or '-')
        if not quiet:
            say(line)
        return line

    def close(self):
        self.sock.close()

    def closed(self):
        try:
            return self.sock.recv(1) == b''
        except ConnectionResetError:
            return True


def basic(main_path, second_path):
    s = Store(main_path)
    result, state_id, maps = s.key_params()
    say('KEY', result, state_id, ','.join(maps[1]) or '-')
    say('UNKNOWN', s.key_params('/Components/test')[0])

    # A refused version keeps the connection open for another Hello.
    raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    raw.settimeout(WAIT)
    raw.connect(main_path)
    raw.sendall(pp.hello('KIVCOM', 5))
    say('HELLO5', pp.recv_exact(raw, 6).hex())
    raw.sendall(pp.hello('KIVCOM', 4))
    say('HELLO4', pp.recv_exact(raw, 2).hex())
    raw.close()

    # The second pipe's clients keep owner and group rights only.
    guest = Store(second_path)
    say('GUEST-READ', guest.key_params()[0])
    say('GUEST-ADD', guest.code_of(add(107, 'Guest'), 107))
    guest.close()
    say('COMPONENT-ADD', s.code_of(add(107, 'State', KEY), 107))

    say('ADD', s.code_of(add(107, 'State'), 107))
    say('ADD-AGAIN', s.code_of(add(103, 'State'), 103))
    other = Store(main_path)
    say('FOREIGN-REMOVE', other.code_of(remove(109, 'State'), 109))
    other.close()
    say('WRONG-KIND-REMOVE', s.code_of(remove(105, 'State'), 105))
    result, state_id, maps = s.key_params(OPEN)
    say('OPEN', result, state_id, ','.join(maps[1]) or '-')
    say('REMOVE', s.code_of(remove(109, 'State'), 109))
    s.close()


def begin_watch(main_path, run_folder, notify_name):
    """A notification server and a store connection that asks the server to
    report changes of KEY to it."""
    notify = NotificationServer(run_folder, notify_name)
    s = Store(main_path)
    s.send(watch(127, KEY, notify_name))
    return notify, s


def deferred_answer(s, label):
    r = s.receive()
    say(label, r.unpack('<H'), '%08x' % r.unpack('<I'))


def watch_and_leave(stores, connection, notify):
    """Reports the next change, then goes; the server then ends the
    notification connection."""
    say('WATCHING')
    connection.key_changed()
    for store in stores:
        store.close()
    say('NOTIFY-CLOSED', connection.closed())
    notify.close()


def watcher(main_path, run_folder, notify_name):
    notify, s = begin_watch(main_path, run_folder, notify_name)
    connection = notify.accept()
    connection.serve_name()
    # The command waits for the notification pipe's answer.
    say('ANSWER-BEFORE-NAME', bool(select.select([s.sock], [], [], 0)[0]))
    connection.answer_name()
    deferred_answer(s, 'REGISTERED')
    # A second registration through the same pipe shares the connection.
    say('AGAIN', s.code_of(watch(127, KEY, notify_name), 127))
    say('SECOND-CONNECTION', notify.pending())
    watch_and_leave([s], connection, notify)


def shared_pipe(main_path, run_folder, notify_name):
    """Two clients name one new pipe: the second shares the first's forwarder
    and is answered while the pipe still connects."""
    notify, first = begin_watch(main_path, run_folder, notify_name)
    second = Store(main_path)
    connection = notify.accept()
    say('SECOND', second.code_of(watch(127, KEY, notify_name), 127))
    connection.serve_name()
    connection.answer_name()
    deferred_answer(first, 'FIRST')
    say('SECOND-CONNECTION', notify.pending())
    watch_and_leave([first, second], connection, notify)


def dropped_pipe(main_path, run_folder, notify_name):
    """The notification connection breaks; a later change connects afresh."""
    notify, s = begin_watch(main_path, run_folder, notify_name)
    connection = notify.accept()
    connection.serve_name()
    connection.answer_name()
    deferred_answer(s, 'REGISTERED')
    connection.close()
    say('DROPPED')
    again = notify.accept()
    again.serve_name()
    again.answer_name()
    # The change that found the connection broken may come first.
    line = again.key_changed(True)
    while not line.endswith(',B'):
        line = again.key_changed(True)
    say(line)
    s.close()
    say('NOTIFY-CLOSED', again.closed())
    notify.close()


def old_pipe(main_path, run_folder, notify_name):
    """A notification server of version 2: no server name is exchanged."""
    notify, s = begin_watch(main_path, run_folder, notify_name)
    connection = notify.accept(2)
    deferred_answer(s, 'REGISTERED')
    watch_and_leave([s], connection, notify)


def wrong_answer(main_path, run_folder, notify_name):
    """A notification server that answers the server's name with another message."""
    notify, s = begin_watch(main_path, run_folder, notify_name)
    connection = notify.accept()
    connection.serve_name()
    connection.channel.send(word(101) + string(KEY))
    deferred_answer(s, 'REGISTERED')
    say('NOTIFY-CLOSED', connection.closed())
    s.close()
    notify.close()


def stuck_pipe(main_path, run_folder, notify_name, changes):
    """A notification server that stops reading while the changes pile up,
    then counts what reaches it before the server ends the connection."""
    notify, s = begin_watch(main_path, run_folder, notify_name)
    connection = notify.accept()
    connection.serve_name()
    connection.answer_name()
    deferred_answer(s, 'REGISTERED')
    say('STUCK')
    sys.stdin.readline()
    received = 0
    while True:
        head = connection.sock.recv(10, socket.MSG_WAITALL)
        if len(head) < 10:
            break
        _more, _kind, length = struct.unpack('<BBQ', head)
        pp.recv_exact(connection.sock, length)
        received += 1
    say('RECEIVED-FEWER', 0 < received < int(changes))
    s.close()
    notify.close()


def acquire_and_leave(main_path, lock):
    """Asks for a lock that another holds and goes before it is granted."""
    s = Store(main_path)
    s.send(word(139) + string(lock))
    say('ASKED')
    sys.stdin.readline()
    s.close()


def missing_pipe(main_path):
    s = Store(main_path)
    say('MISSING', s.code_of(watch(127, KEY, 'no-such-pipe'), 127))
    say('PATH', s.code_of(watch(127, KEY, '../elsewhere'), 127))
    s.close()


def leave(main_path):
    """Adds three sub-items and goes away."""
    s = Store(main_path)
    say('ADDED', s.code_of(add(107, 'V'), 107), s.code_of(add(135, 'L'), 135), s.code_of(add(103, 'S'), 103))
    s.close()


def locks(main_path, lock):
    s = Store(main_path)
    say('RELEASE-UNHELD', s.code_of(word(141) + string(lock), 141))
    say('ACQUIRE', s.code_of(word(139) + string(lock), 139), s.code_of(word(139) + string(lock), 139),
        s.code_of(word(139) + string(lock), 139))
    say('RELEASE', s.code_of(word(141) + string(lock), 141))
    s.close()


# Messages that must end the connection without an answer.
CLOSING = {
    'keyword-50': word(50),
    'keyword-100': word(100),
    'keyword-102': word(102),
    'keyword-142': word(142),
    'keyword-143': word(143),
    'cut-string': word(101) + size(10) + 'ab'.encode('utf-16-le'),
    'huge-count': word(101) + size(1 << 40),
    'upper-half': word(107) + string(OPEN) + size(0xFFFFFFFF00000004) + b'Vxyz',
    'wrong-type': word(107) + string(OPEN) + string('V') + b'\x09' + string('p'),
    'missing-field': word(127) + string(KEY),
    # A name is taken whole or refused, never cut at a NUL: that would
    # answer for the key before it, or add the value named by its start.
    'nul-in-key-path': word(101) + string(KEY + '\0/Open'),
    'nul-in-value-name': add(107, 'State\0xyz'),
    # Cut at the NUL, the removal would take the value the peer added first.
    'nul-in-removed-name': remove(109, 'State\0xyz'),
    'nul-in-watcher-pipe': watch(127, KEY, 'notify\0xyz'),
}
# Commands a case sends first, each with its keyword; all must succeed.
SETUP = {
    'nul-in-removed-name': [(add(107, 'State'), 107)],
}


def hostile(main_path, case):
    s = Store(main_path)
    for message, keyword in SETUP.get(case, []):
        result = s.code_of(message, keyword)
        if result != '00000000':
            pp.fail('%s: setup command %d answered %s' % (case, keyword, result))
    s.send(CLOSING[case])
    say('CLOSED', case, s.closed())


def main():
    run_folder, pipe_name, scenario = sys.argv[1:4]
    args = sys.argv[4:]
    main_path = os.path.join(run_folder, pipe_name)
    if scenario == 'basic':
        basic(main_path, main_path + '1')
    elif scenario == 'watch':
        watcher(main_path, run_folder, args[0])
    elif scenario == 'shared-pipe':
        shared_pipe(main_path, run_folder, args[0])
    elif scenario == 'dropped-pipe':
        dropped_pipe(main_path, run_folder, args[0])
    elif scenario == 'old-pipe':
        old_pipe(main_path, run_folder, args[0])
    elif scenario == 'wrong-answer':
        wrong_answer(main_path, run_folder, args[0])
    elif scenario == 'stuck-pipe':
        stuck_pipe(main_path, run_folder, args[0], args[1])
    elif scenario == 'acquire-and-leave':
        acquire_and_leave(main_path, args[0])
    elif scenario == 'missing-pipe':
        missing_pipe(main_path)
    elif scenario == 'leave':
        leave(main_path)
    elif scenario == 'locks':
        locks(main_path, args[0])
    elif scenario == 'hostile':
        for case in sorted(CLOSING):
            hostile(main_path, case)
        s = Store(main_path)
        say('STILL-SERVING', s.key_params()[0])
        s.close()
    else:
        pp.fail('unknown scenario ' + scenario)
    say('DONE')


if __name__ == '__main__':
    main()
