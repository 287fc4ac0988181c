"""The anti-spam protocol's bytes as they travel, built from the wire format
alone (struct): request ids and codes are 4 bytes, sizes 8 bytes, all
little-endian; strings are a size in UTF-16 units and the UTF-16LE units.
Every message travels in a frame; a descriptor passes beside it."""
import struct

SCAN_BUFFER, SCAN_STREAM, SCAN_RESPONSE, RULE_VERSION, RULE_VERSION_RESPONSE = 101, 102, 103, 108, 109
# The kind word of a file's record and the layout of its state: open flag,
# rights byte, two 8-byte state values, the asynchronous flag.
FILE_STREAM_KIND = 4
FILE_STATE = struct.Struct("<?Bqq?")


def size(n):
    return struct.pack("<Q", n)


def string(text):
    units = text.encode("utf-16-le")
    return size(len(units) // 2) + units


def negative(code):
    return code >= 0x80000000


def scan_buffer_request(ident, data):
    return struct.pack("<HI", SCAN_BUFFER, ident) + size(len(data)) + data


def rule_version_request(ident):
    return struct.pack("<HI", RULE_VERSION, ident)


def scan_response(ident, code, score, phishing):
    """103: score and phishing follow only a code that is not negative."""
    data = struct.pack("<HII", SCAN_RESPONSE, ident, code)
    if not negative(code):
        data += struct.pack("<BB", score, 1 if phishing else 0)
    return data


def rule_version_response(ident, code, version, time):
    """109: version and time travel whatever the code."""
    return struct.pack("<HII", RULE_VERSION_RESPONSE, ident, code) + string(version) + struct.pack("<Q", time)


def frame(data, descriptors=0):
    """Further-blocks flag, data block type 0, the size, the data; with
    descriptors their block header (type 1, count) follows."""
    header = struct.pack("<BBQ", 1 if descriptors else 0, 0, len(data))
    tail = struct.pack("<BQ", 1, descriptors) if descriptors else b""
    return header + data + tail
