#!/usr/bin/env python3
"""Independent encoder of the store ("KIVCOM") and notification ("KIVNOT")
messages.

Builds every message's bytes for protocol versions 1 to 4 with struct and
utf-16-le, compares them with what the dump program stores, feeds the bytes
back to the program's loaders, and checks the loaders on broken input.
Usage: kiv_comm_message_check.py DUMP_PROGRAM. Exit status 0 when all agree.
"""
import struct
import subprocess
import sys

E_INVALID_ARG = 0xE0010002
E_VALUE_OVERFLOW = 0xE001000B
E_NOT_SUPPORTED = 0xE001003C
E_INVALID_DATA = 0xE001004A
E_UNKNOWN_CONNECTION_KIND = 0xE0010120
E_END_OF_STREAM = 0xE001018B

STATE_ID = 0x01020304
DATA = b'hello'
VERSIONS = (1, 2, 3, 4)


def word(n):
    return struct.pack('<H', n)


def dword(n):
    return struct.pack('<I', n)


def code(n):
    return struct.pack('<I', n & 0xFFFFFFFF)


def size(n):
    return struct.pack('<Q', n)


def file_size(n):
    return struct.pack('<q', n)


def string(text):
    units = text.encode('utf-16-le')
    return size(len(units) // 2) + units


def pipe(name):
    return b'\x01' + string(name)


def sub_map(entries):
    # Ascending unsigned byte order of the names.
    ordered = sorted(entries.items(), key=lambda kv: kv[0].encode('utf-8'))
    return size(len(ordered)) + b''.join(string(k) + pipe(v) for k, v in ordered)


# Entries (entity, rights) as they travel: the low 8 bits of each.
ACL = size(2) + bytes([2, 6]) + bytes([0x180 & 0xFF, 0x114 & 0xFF])


def key_params(locks):
    body = ACL + sub_map({'a': 'PA', 'B': 'PB'}) + sub_map({'abc': 'PW', 'ab': 'PV'}) + sub_map({})
    return body + (sub_map({'L': 'PL'}) if locks else b'')


VALUE_PARAMS = ACL + bytes([0xFF])
CHANNEL_PARAMS = ACL + bytes([3]) + string('chanpipe')
SUB_ITEM = string('Child') + pipe('P1')


def sid(v):
    return dword(STATE_ID) if v > 2 else b''


def response(keyword, ok_params):
    """The ok and error forms of a response: a negative code ends it."""
    return {'ok': word(keyword) + code(0) + ok_params, 'err': word(keyword) + code(E_INVALID_ARG)}


def store_cases(v):
    cases = {
        'get_key_params_cmd': (101, word(101) + string('/K/sub')),
        'get_value_params_cmd': (115, word(115) + string('/K/v')),
        'get_value_size_cmd': (117, word(117) + string('/K/v')),
        'set_value_size_cmd': (119, word(119) + string('/K/v') + file_size(77) + sid(v)),
        'read_value_data_cmd_0': (121, word(121) + string('/K/v') + file_size(9) + size(0x10000 if v <= 2 else 0)),
        'read_value_data_cmd_5': (121, word(121) + string('/K/v') + file_size(-1) + size(5)),
        'write_value_data_cmd': (123, word(123) + string('/K/v') + file_size(0x10) + size(3) + DATA[:3]
                                 + (dword(0) if v > 2 else b'')),
        'write_value_data_cmd_empty': (123, word(123) + string('/K/v') + file_size(0) + size(0) + sid(v)),
        'get_channel_params_cmd': (125, word(125) + string('/K/c')),
        'acquire_lock_cmd': (139, word(139) + string('/K/l')),
        'release_lock_cmd': (141, word(141) + string('/K/l')),
        'read_value_data_resp_empty': (122, word(122) + code(0) + size(0) + sid(v)),
    }
    for name, keyword in (('add_sub_key', 103), ('add_value', 107), ('add_channel', 111), ('add_lock', 135)):
        cases[name + '_cmd'] = (keyword, word(keyword) + string('/K') + SUB_ITEM)
    for name, keyword in (('remove_sub_key', 105), ('remove_value', 109), ('remove_channel', 113),
                          ('remove_lock', 137)):
        cases[name + '_cmd'] = (keyword, word(keyword) + string('/K') + string('Child'))
    for name, keyword in (('register_key_watcher', 127), ('unregister_key_watcher', 129),
                          ('register_value_watcher', 131), ('unregister_value_watcher', 133)):
        cases[name + '_cmd'] = (keyword, word(keyword) + string('/K/v') + string('notify-pipe'))
    code_only = (('add_sub_key', 104), ('remove_sub_key', 106), ('add_value', 108), ('remove_value', 110),
                 ('add_channel', 112), ('remove_channel', 114), ('add_lock', 136), ('remove_lock', 138),
                 ('acquire_lock', 140), ('release_lock', 142), ('register_key_watcher', 128),
                 ('unregister_key_watcher', 130), ('register_value_watcher', 132),
                 ('unregister_value_watcher', 134))
    for name, keyword in code_only:
        for form, data in response(keyword, b'').items():
            cases['%s_resp_%s' % (name, form)] = (keyword, data)
    with_params = (
        ('get_key_params', 102, key_params(v > 1) + sid(v)),
        ('get_value_params', 116, VALUE_PARAMS),
        ('get_value_size', 118, file_size(0x123456789) + sid(v)),
        ('set_value_size', 120, sid(v)),
        ('read_value_data', 122, size(len(DATA)) + DATA + sid(v)),
        ('write_value_data', 124, size(3) + sid(v)),
        ('get_channel_params', 126, CHANNEL_PARAMS),
    )
    for name, keyword, params in with_params:
        for form, data in response(keyword, params).items():
            cases['%s_resp_%s' % (name, form)] = (keyword, data)
    return cases


def not_cases(v):
    records = v > 2
    return {
        'not_key_changed': (101, word(101) + string('/K') + (key_params(True) + dword(STATE_ID) if records else b'')),
        'not_value_changed': (102, word(102) + string('/K/v')
                              + (VALUE_PARAMS + size(len(DATA)) + DATA + dword(STATE_ID) if records else b'')),
        'not_value_changed_empty': (102, word(102) + string('/K/v')
                                    + (VALUE_PARAMS + size(0) + dword(STATE_ID) if records else b'')),
        'not_server_name_cmd': (105, word(105) + string('srv-pipe')),
        'not_server_name_resp': (106, bytes.fromhex('6a0000000000')),
    }


# Loads of broken or special input: (protocol, keyword, version, bytes, expected line).
def special_loads():
    def err(n):
        return 'err %08X' % n
    add = word(103) + string('/K') + string('Child')
    long_count = word(122) + code(0) + size(0xFFFFFFF0) + DATA
    zero_name = word(103) + string('')
    return [
        # Connection types other than a pipe.
        ('com', 103, 4, add + b'\x00', err(E_UNKNOWN_CONNECTION_KIND)),
        ('com', 103, 4, add + b'\x04', err(E_UNKNOWN_CONNECTION_KIND)),
        ('com', 103, 4, add + b'\x02', err(E_NOT_SUPPORTED)),
        ('com', 103, 4, add + b'\x03', err(E_NOT_SUPPORTED)),
        # A size with its upper half set.
        ('com', 101, 4, word(101) + struct.pack('<Q', 0x100000000), err(E_VALUE_OVERFLOW)),
        # Data that ends inside the message.
        ('com', 103, 4, zero_name, err(E_END_OF_STREAM)),
        ('com', 118, 3, word(118) + code(0) + file_size(5), err(E_END_OF_STREAM)),
        # A byte count far beyond what the message holds is refused before
        # anything is allocated.
        ('com', 122, 4, long_count, err(E_INVALID_DATA)),
        # 65536 means 0 only up to version 2.
        ('com', 121, 2, word(121) + string('v') + file_size(0) + size(0x10000),
         'ok ' + (word(121) + string('v') + file_size(0) + size(0x10000)).hex() + ' count=0'),
        ('com', 121, 3, word(121) + string('v') + file_size(0) + size(0x10000),
         'ok ' + (word(121) + string('v') + file_size(0) + size(0x10000)).hex() + ' count=65536'),
        # A read response without bytes hands out no data.
        ('com', 122, 4, word(122) + code(0) + size(0) + dword(1),
         'ok ' + (word(122) + code(0) + size(0) + dword(1)).hex() + ' data=null'),
        # A negative code ends a response: what follows stays unread.
        ('com', 102, 4, word(102) + code(E_INVALID_ARG) + b'\x01',
         'ok ' + (word(102) + code(E_INVALID_ARG)).hex() + ' unread'),
        # Destroyed-item place holders are read (the name skipped) but never sent.
        ('not', 103, 4, word(103) + string(''), err(E_NOT_SUPPORTED)),
        ('not', 104, 4, word(104) + string('gone'), err(E_NOT_SUPPORTED)),
    ]


def main():
    program = sys.argv[1]
    lines = []
    expected = []
    for v in VERSIONS:
        for protocol, cases in (('com', store_cases(v)), ('not', not_cases(v))):
            for name, (keyword, data) in sorted(cases.items()):
                lines.append('store %s %d' % (name, v))
                expected.append(('store %s v%d' % (name, v), 'ok ' + data.hex()))
                lines.append('load %s %d %d %s' % (protocol, keyword, v, data.hex()))
                detail = ''
                if name.startswith('read_value_data_cmd'):
                    detail = ' count=%d' % (0 if name.endswith('_0') else 5)
                elif name.startswith('read_value_data_resp_ok') or name == 'read_value_data_resp_empty':
                    detail = ' data=set' if name.endswith('_ok') else ' data=null'
                elif name == 'read_value_data_resp_err':
                    detail = ' data=null'
                expected.append(('load %s v%d' % (name, v), 'ok ' + data.hex() + detail))
        for name in ('not_key_destroyed', 'not_value_destroyed'):
            lines.append('store %s %d' % (name, v))
            expected.append(('store %s v%d' % (name, v), 'err %08X' % E_NOT_SUPPORTED))
    for protocol, keyword, v, data, result in special_loads():
        lines.append('load %s %d %d %s' % (protocol, keyword, v, data.hex() or '-'))
        expected.append(('special load %s %d v%d' % (protocol, keyword, v), result))
    run = subprocess.run([program], input='\n'.join(lines) + '\n', capture_output=True, text=True, check=False)
    got = run.stdout.splitlines()
    failures = 0
    if run.returncode != 0 or len(got) != len(expected):
        print('dump program failed (%d), %d lines for %d requests: %s' % (run.returncode, len(got), len(expected),
                                                                          run.stderr))
        return 1
    for (what, want), have in zip(expected, got):
        if want != have:
            failures += 1
            print('MISMATCH %s\n  want %s\n  have %s' % (what, want, have))
    if failures:
        return 1
    print('checked %d messages' % len(expected))
    return 0


if __name__ == '__main__':
    sys.exit(main())
