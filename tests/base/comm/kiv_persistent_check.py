#!/usr/bin/env python3
"""Independent check of the typed serialisation's wire form.

Encodes every typed value with struct and utf-16-le, compares the bytes with
what the dump program writes, and feeds the program's loaders inputs built here,
good and bad. Usage: kiv_persistent_check.py DUMP_PROGRAM. Exit status 0 when
everything matches.
"""
import struct
import subprocess
import sys

E_VALUE_OVERFLOW = 0xE001000B
E_NOT_SUPPORTED = 0xE001003C
E_INVALID_DATA = 0xE001004A
E_UNKNOWN_CONNECTION_KIND = 0xE0010120
E_END_OF_STREAM = 0xE001018B

UNIX_EPOCH = 116444736000000000


def size(n):
    return struct.pack('<Q', n)


def string(text):
    units = text.encode('utf-16-le')
    return size(len(units) // 2) + units


def buffer(data):
    return size(len(data)) + data


def pipe(name):
    return b'\x01' + string(name)


def persistent_map(entries):
    # Ascending unsigned byte order of the names' UTF-8 form ("B" before "a").
    ordered = sorted(entries.items(), key=lambda kv: kv[0].encode('utf-8'))
    return size(len(ordered)) + b''.join(string(k) + pipe(v) for k, v in ordered)


EXPECTED = {
    'size_5': size(5),
    'size_max': size(0xFFFFFFFF),
    'bool_true': b'\x01',
    'bool_false': b'\x00',
    'int8_-2': struct.pack('<b', -2),
    'byte_171': struct.pack('<B', 171),
    'mbchar_228': b'\xe4',
    'int16_-2': struct.pack('<h', -2),
    'word_4660': struct.pack('<H', 0x1234),
    'wchar_8364': '\u20ac'.encode('utf-16-le'),
    'tchar_A': 'A'.encode('utf-16-le'),
    'int32_-2': struct.pack('<i', -2),
    'dword_305419896': struct.pack('<I', 0x12345678),
    'errorcode_E001004A': struct.pack('<i', E_INVALID_DATA - (1 << 32)),
    'int64_-2': struct.pack('<q', -2),
    'qword_72623859790382856': struct.pack('<Q', 0x0102030405060708),
    'filesize_4294967297': struct.pack('<q', 4294967297),
    'time_unix_epoch': struct.pack('<Q', UNIX_EPOCH),
    'time_undefined': struct.pack('<Q', 0xFFFFFFFFFFFFFFFF),
    'buffer_987': buffer(bytes([9, 8, 7])),
    'buffer_empty': buffer(b''),
    'string_ab': string('ab'),
    'string_empty': string(''),
    'string_utf8': string('\u00e4x\U0001F600'),
    'string_q300': string('q' * 300),
    'connection_pipe_ab': pipe('ab'),
    'map_4': persistent_map({n: 'pipe-' + n for n in ('abc', 'a', 'ab', 'B')}),
}

# The figures the wire form is known by, spelt out once more by hand.
LITERAL = {
    'size_5': '0500000000000000',
    'string_ab': '020000000000000061006200',
}


def hexs(text):
    return text.encode('utf-8').hex()


def check_stores(program, failures):
    out = subprocess.run([program, 'store'], check=True, capture_output=True, text=True).stdout
    seen = {}
    for line in out.splitlines():
        name, _, data = line.partition(' ')
        seen[name] = bytes.fromhex(data)
    for name, expected in EXPECTED.items():
        if name not in seen:
            failures.append(f'store {name}: missing from the dump')
        elif seen[name] != expected:
            failures.append(f'store {name}: got {seen[name].hex()} want {expected.hex()}')
    for name in seen.keys() - EXPECTED.keys():
        failures.append(f'store {name}: not checked here')
    if seen.get('size_5', b'').hex() != LITERAL['size_5']:
        failures.append('size 5 is not 05 00 00 00 00 00 00 00')
    if seen.get('string_ab', b'').hex() != LITERAL['string_ab']:
        failures.append('"ab" is not 02 00 00 00 00 00 00 00 61 00 62 00')


def load_cases():
    entries = string('one') + pipe('p1') + string('two') + pipe('p2')
    return [
        # kind, input, result, value (None: not compared)
        ('size', size(5), 0, '5'),
        ('size', bytes.fromhex('0100000001000000'), E_VALUE_OVERFLOW, None),
        ('size', size(5)[:4], E_END_OF_STREAM, None),
        ('bool', b'\x01', 0, '1'),
        ('bool', b'\x02', E_INVALID_DATA, None),
        ('word', struct.pack('<H', 0xBEEF), 0, str(0xBEEF)),
        ('word', b'\x34', E_END_OF_STREAM, None),
        ('int64', struct.pack('<q', -5), 0, '-5'),
        ('string', string('ab'), 0, hexs('ab')),
        ('string', string('\u00e4x\U0001F600'), 0, hexs('\u00e4x\U0001F600')),
        ('string', string('x' * 1000), 0, hexs('x' * 1000)),
        ('string', string(''), 0, ''),
        ('string', string('ab')[:-1], E_INVALID_DATA, None),           # longer than the message
        ('string', size(0x7FFFFFFF) + b'a\x00', E_INVALID_DATA, None),  # oversized
        ('string', bytes.fromhex('0200000001000000'), E_VALUE_OVERFLOW, None),
        ('buffer', buffer(b'\x01\x02\x03'), 0, '010203'),
        ('buffer', buffer(b''), 0, ''),
        ('buffer', size(4) + b'\x01\x02', E_INVALID_DATA, None),
        ('buffer', size(0xFFFFFFFF), E_INVALID_DATA, None),
        ('connection', pipe('root'), 0, '1:' + hexs('root')),
        ('connection', b'\x00', E_UNKNOWN_CONNECTION_KIND, None),
        ('connection', b'\x04', E_UNKNOWN_CONNECTION_KIND, None),
        ('connection', b'\x02', E_NOT_SUPPORTED, None),
        ('connection', b'\x03', E_NOT_SUPPORTED, None),
        ('map', size(0), 0, ''),
        ('map', size(2) + entries, 0, hexs('one') + '=' + hexs('p1') + ',' + hexs('two') + '=' + hexs('p2')),
        ('map', size(3) + entries + string('three') + b'\x04', E_UNKNOWN_CONNECTION_KIND, None),
        ('map', size(3) + entries + string('three'), E_END_OF_STREAM, None),
        ('map', size(1000) + entries, E_INVALID_DATA, None),
        ('map', size(2) + string('k') + pipe('first') + string('k') + pipe('second'), 0,
         hexs('k') + '=' + hexs('second')),
    ]


def check_loads(program, failures):
    for kind, data, result, value in load_cases():
        out = subprocess.run([program, 'load', kind, data.hex()], check=True, capture_output=True,
                             text=True).stdout.split()
        got_result = int(out[0], 16)
        got_value = out[1] if len(out) > 1 else ''
        label = f'load {kind} {data.hex()[:48]}'
        if got_result != result:
            failures.append(f'{label}: result {got_result:08x} want {result:08x}')
        elif value is not None and got_value != value:
            failures.append(f'{label}: value {got_value} want {value}')


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    failures = []
    check_stores(sys.argv[1], failures)
    check_loads(sys.argv[1], failures)
    for failure in failures:
        print(failure)
    print('checked' if not failures else f'{len(failures)} mismatches')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
