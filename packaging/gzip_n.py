#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""gzip -9n: compressed without name or time stamp, so the output is reproducible."""
import gzip
import sys

with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as raw:
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
        out.write(src.read())
