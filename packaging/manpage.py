#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the man page of quillmere-cli from its own help texts.

    manpage.py QUILLMERE_CLI VERSION OUT.1.gz

The main help gives the sections; every command listed there adds its own
help as a subsection of COMMANDS. The line naming the catalogue in use
belongs to the machine that ran the program and is left out; FILES names
both layouts instead.
"""
import gzip
import re
import subprocess
import sys

cli, version, out_path = sys.argv[1:4]


def help_of(*words):
    # --db keeps the program from looking at a real catalogue's location.
    run = subprocess.run([cli, "--db", "/nonexistent/quillmere.db", *words, "--help"],
                         capture_output=True, check=True)
    text = run.stdout.decode("utf-8")
    return re.sub(r"\n*Catalogue in use: .*\n?", "\n", text).rstrip("\n")


def roff(text):
    lines = []
    for line in text.split("\n"):
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def block(text):
    return ".nf\n" + roff(text) + "\n.fi"


main = help_of()
paragraphs = main.split("\n\n")
usage = paragraphs[0].split("\n")
description = paragraphs[1]
sections = []  # (title, body, command names)
for part in re.split(r"\n\n(?=[A-Z][^\n]*:\n)", "\n\n".join(paragraphs[2:])):
    title, _, body = part.partition("\n")
    names = []
    for line in body.split("\n"):
        m = re.match(r"  ([a-z]+(?: [a-z]+)?)(?= |$)", line)
        if m and title.endswith("commands:") or m and title.startswith("Operations"):
            names.append(m.group(1))
    sections.append((title.rstrip(":"), body, names))

page = [
    '.TH QUILLMERE\\-CLI 1 "" "quillmere\\-cli %s" "User Commands"' % version,
    ".SH NAME",
    "quillmere\\-cli \\- back up folders with QuillMere from a terminal, a script or a timer",
    ".SH SYNOPSIS",
    block("\n".join(u.replace("Usage: ", "").strip() for u in usage)),
    ".SH DESCRIPTION",
    roff(description.replace("\n", " ")),
]
commands = []
for title, body, names in sections:
    page.append(".SH " + roff(title.upper()))
    page.append(block(body))
    commands += names
page.append(".SH COMMANDS")
for name in commands:
    page.append(".SS " + roff(name))
    page.append(block(help_of(*name.split())))
page += [
    ".SH FILES",
    ".TP",
    ".I {program folder}/data/quillmere.db",
    "The catalogue of a portable copy: used when the folder of the program holds",
    ".I data/",
    "already or can be written, as in a build folder.",
    ".TP",
    ".I ${XDG_DATA_HOME:\\-~/.local/share}/quillmere/quillmere.db",
    "The catalogue of an installed copy; manifests go to",
    ".I manifests/",
    "beside it.",
    ".PP",
    "The main help,",
    ".BR \"quillmere\\-cli \\-\\-help\" ,",
    "names the catalogue in use.",
    ".SH SEE ALSO",
    ".BR quillmere (1)",
]
with open(out_path, "wb") as raw:
    with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
        out.write(("\n".join(page) + "\n").encode("utf-8"))
