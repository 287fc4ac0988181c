"""The scan-daemon protocol's bytes as they travel at versions 1 to 3, built
from the wire format alone (struct): sizes are 8 bytes little-endian, names
carry their NUL, and the peers of the scan-daemon tests share these."""
import struct


def size(n):
    return struct.pack("<Q", n)


def name(text):
    return size(len(text)) + text


def request_part(ident, file_name, version):
    """What every request carries after its keyword; the flag byte from
    version 2 on."""
    flag = b"\x00" if version > 1 else b""
    return struct.pack("<I", ident) + name(file_name) + flag


def scan_file_request(ident, path, version, report=None):
    """101: the path is the buffer and, unless a report name is given, the
    file name too."""
    text = path + b"\0"
    file_name = text if report is None else report + b"\0"
    return struct.pack("<H", 101) + request_part(ident, file_name, version) + name(text)


def scan_response(keyword, ident, code, info, version):
    """105 or 107; info: None, or (value1, value2, value3, value4, object,
    detection)."""
    data = struct.pack("<HIIB", keyword, ident, code, 1 if info else 0)
    if info:
        v1, v2, v3, v4, obj, detection = info
        # The values travel in the order 1, 3, 2.
        data += struct.pack("<III", v1, v3, v2) + name(obj) + name(detection)
        if version == 3:
            data += struct.pack("<I", v4)
    return data


def error_response(ident, code, obj):
    return struct.pack("<HII", 106, ident, code) + name(obj)


def scan_paths_request(ident, paths, version):
    """102: an empty file name, then the count and each path with its NUL."""
    data = struct.pack("<H", 102) + request_part(ident, b"", version) + size(len(paths))
    for path in paths:
        data += name(path + b"\0")
    return data
