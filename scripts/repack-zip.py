#!/usr/bin/env python3
"""Writes a zip archive of a folder that depends on nothing but the files' names and bytes:
entries sorted by name, every time stamp the given epoch, fixed modes, no owners.
usage: repack-zip.py ROOT PREFIX OUT [--epoch SECONDS]   (entries are PREFIX/<path below ROOT>)"""
import argparse
import os
import time
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("prefix")
parser.add_argument("out")
parser.add_argument("--epoch", type=int, default=315532800)
args = parser.parse_args()

when = time.gmtime(max(args.epoch, 315532800))[:6]  # a zip cannot hold a time before 1980
entries = []
for folder, dirs, files in os.walk(args.root):
    rel = os.path.relpath(folder, args.root)
    for name in dirs:
        entries.append((os.path.normpath(os.path.join(rel, name)), True))
    for name in files:
        entries.append((os.path.normpath(os.path.join(rel, name)), False))
entries.sort(key=lambda e: e[0].replace(os.sep, "/"))

temporary = args.out + ".part"
with zipfile.ZipFile(temporary, "w") as archive:
    top = zipfile.ZipInfo(args.prefix + "/", when)
    top.external_attr = (0o40755 << 16) | 0x10
    archive.writestr(top, b"")
    for rel, is_dir in entries:
        name = args.prefix + "/" + rel.replace(os.sep, "/")
        if is_dir:
            info = zipfile.ZipInfo(name + "/", when)
            info.external_attr = (0o40755 << 16) | 0x10  # a directory, in Unix and in DOS terms
            archive.writestr(info, b"")
            continue
        info = zipfile.ZipInfo(name, when)
        info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(args.root, rel), "rb") as f:
            archive.writestr(info, f.read(), compresslevel=9)
os.replace(temporary, args.out)
