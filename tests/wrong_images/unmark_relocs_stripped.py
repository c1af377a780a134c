#!/usr/bin/python3
"""Copies a PE image with IMAGE_FILE_RELOCS_STRIPPED (0x0001) cleared in its
COFF header's Characteristics, and nothing else changed.

  unmark_relocs_stripped.py IN OUT
"""
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
if data[:2] != b"MZ":
    sys.exit(f"{sys.argv[1]}: no MZ header")
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"{sys.argv[1]}: no PE signature at {pe:#x}")
at = pe + 4 + 18  # Characteristics, after Machine .. SizeOfOptionalHeader
characteristics = struct.unpack_from("<H", data, at)[0]
if not characteristics & 0x0001:
    sys.exit(f"{sys.argv[1]}: characteristics {characteristics:#06x}: not marked relocation-free")
struct.pack_into("<H", data, at, characteristics & ~0x0001)
open(sys.argv[2], "wb").write(data)
