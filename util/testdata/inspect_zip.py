"""Prints, as JSON, what Python's zipfile reads from the archive given as the only argument."""
import json
import struct
import sys
import zipfile


def zip64_in_local_header(raw, info):
    """Whether the entry's local header carries the ZIP64 extended-information extra field (id 0x0001)."""
    raw.seek(info.header_offset)
    header = raw.read(30)
    name_length, extra_length = struct.unpack("<HH", header[26:30])
    raw.seek(info.header_offset + 30 + name_length)
    extra = raw.read(extra_length)
    offset = 0
    while offset + 4 <= len(extra):
        field_id, size = struct.unpack("<HH", extra[offset:offset + 4])
        if field_id == 0x0001:
            return True
        offset += 4 + size
    return False


def main(path):
    with zipfile.ZipFile(path) as archive, open(path, "rb") as raw:
        entries = []
        for info in archive.infolist():
            entries.append({
                "name": info.filename,
                "date_time": list(info.date_time),
                "mode": info.external_attr >> 16,
                "compress_type": info.compress_type,
                "zip64_in_local_header": zip64_in_local_header(raw, info),
                "content": archive.read(info).decode("utf-8"),
            })
        print(json.dumps({"bad_entry": archive.testzip(), "entries": entries}))


if __name__ == "__main__":
    main(sys.argv[1])
