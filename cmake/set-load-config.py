#!/usr/bin/env python3
"""Points a 32-bit PE image's load configuration directory at its `_load_config_used` object.

usage: set-load-config.py EXE MAP

GNU ld before 2.41 leaves that data directory empty even when the object is linked in (MSVC's
linker fills it itself), so the loader would never read the DependentLoadFlags it carries. The
object's address comes from the linker's map; the entry gets its RVA and the size the object's
first word states. The image is otherwise left byte for byte as it was.
"""
import re
import struct
import sys

exe, map_file = sys.argv[1], sys.argv[2]
address = None
with open(map_file) as f:
    for line in f:
        m = re.match(r"\s+0x([0-9a-fA-F]+)\s+_{1,2}load_config_used\s*$", line)
        if m:
            address = int(m.group(1), 16)
if address is None:
    sys.exit(f"{map_file}: no __load_config_used")

with open(exe, "r+b") as f:
    image = bytearray(f.read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{exe}: not a PE image")
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != 0x10B:
        sys.exit(f"{exe}: not a 32-bit image")
    image_base = struct.unpack_from("<I", image, optional + 28)[0]
    rva = address - image_base
    # The object's own first word is its size; read it from the section that holds it.
    size = None
    table = optional + optional_size
    for i in range(sections):
        header = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", image, header + 8)
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            size = struct.unpack_from("<I", image, raw_pointer + rva - virtual_address)[0]
    if size is None:
        sys.exit(f"{exe}: __load_config_used lies in no section")
    struct.pack_into("<II", image, optional + 96 + 10 * 8, rva, size)
    f.seek(0)
    f.write(image)
