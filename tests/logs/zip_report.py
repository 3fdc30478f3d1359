#!/usr/bin/python3
"""Reads a ZIP archive with Python's zipfile, independently of the launcher's writer.

zip_report.py ARCHIVE          one line per entry:
    name method dos_date dos_time made_by external_attr flags zip64 crc_ok
zip_report.py ARCHIVE ENTRY    the entry's bytes on stdout
"""
import struct
import sys
import zipfile


def main():
    with zipfile.ZipFile(sys.argv[1]) as archive:
        if len(sys.argv) > 2:
            sys.stdout.buffer.write(archive.read(sys.argv[2]))
            return
        bad = archive.testzip()
        raw = open(sys.argv[1], "rb").read()
        for info in archive.infolist():
            y, mo, d, h, mi, s = info.date_time
            dos_date = ((y - 1980) << 9) | (mo << 5) | d
            dos_time = (h << 11) | (mi << 5) | (s // 2)
            made_by = (info.create_system << 8) | info.create_version
            # ZIP64 shows as extra field 0x0001 in the central or the local header.
            local = raw[info.header_offset:info.header_offset + 30]
            name_len, extra_len = struct.unpack("<HH", local[26:30])
            start = info.header_offset + 30 + name_len
            extras = info.extra + raw[start:start + extra_len]
            zip64 = False
            at = 0
            while at + 4 <= len(extras):
                tag, size = struct.unpack("<HH", extras[at:at + 4])
                zip64 = zip64 or tag == 1
                at += 4 + size
            print(info.filename, info.compress_type, "0x%04X" % dos_date, "0x%04X" % dos_time,
                  "0x%04X" % made_by, "0x%08X" % info.external_attr, "0x%04X" % info.flag_bits,
                  "zip64" if zip64 else "no-zip64", "crc-bad" if bad == info.filename else "crc-ok")


main()
