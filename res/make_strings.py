#!/usr/bin/env python3
"""Turns the English and Spanish string tables into res/resource.h (one IDS_ constant per entry)
and the C++ source of the tables. Fails, naming file and line, on a malformed entry, a repeated
name or number, or when the two tables do not hold the same names under the same numbers."""

import argparse
import re
import sys

sys.dont_write_bytecode = True  # no cache folder beside the sources
from resgen_common import cxx_literal, write  # noqa: E402

NAME = re.compile(r"IDS_[A-Z0-9_]+\Z")
ENTRY = re.compile(r"(\S+)\s+(\S+)\s*(.*)\Z")
PIECE = re.compile(r'"((?:[^"\\]|\\.)*)"\s*')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
MAX_ID = 65535
MAX_TEXT_BYTES = 65535


class TableError(Exception):
    pass


def unescape(raw, where):
    out, i = [], 0
    while i < len(raw):
        c = raw[i]
        if c == "\\":
            e = raw[i + 1] if i + 1 < len(raw) else ""
            if e not in ESCAPES:
                raise TableError(f"{where}: unknown escape \\{e}")
            out.append(ESCAPES[e])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_pieces(rest, where):
    """The joined text of the quoted pieces that make up rest, which may be empty."""
    text, pos = [], 0
    while pos < len(rest):
        m = PIECE.match(rest, pos)
        if not m:
            raise TableError(f"{where}: expected a quoted text")
        text.append(unescape(m.group(1), where))
        pos = m.end()
    return "".join(text)


def read_table(path):
    """Entries of one table file, in file order: (name, number, text, line)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        raise TableError(f"{path}: cannot read: {e}")
    entries, current = [], None
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        if stripped.startswith('"'):
            if current is None:
                raise TableError(f"{where}: text without an entry")
            current[2].append(parse_pieces(stripped, where))
            continue
        m = ENTRY.match(stripped)
        if not m:
            raise TableError(f"{where}: expected NAME NUMBER \"text\"")
        name, id_text, rest = m.groups()
        if not NAME.match(name):
            raise TableError(f"{where}: bad name {name!r} (IDS_ followed by capitals, digits, _)")
        if not id_text.isdigit() or not 1 <= int(id_text) <= MAX_ID:
            raise TableError(f"{where}: bad number {id_text!r} (1 to {MAX_ID})")
        current = [name, int(id_text), [parse_pieces(rest, where)] if rest else [], number]
        entries.append(current)
    result = []
    for name, ident, pieces, number in entries:
        where = f"{path}:{number}"
        if not pieces:
            raise TableError(f"{where}: {name} has no text")
        text = "".join(pieces)
        if "\0" in text:
            raise TableError(f"{where}: {name} holds a zero character")
        if len(text.encode("utf-8")) > MAX_TEXT_BYTES:
            raise TableError(f"{where}: {name} is longer than {MAX_TEXT_BYTES} bytes")
        result.append((name, ident, text, number))
    names, ids = {}, {}
    for name, ident, _, number in result:
        if name in names:
            raise TableError(f"{path}:{number}: {name} repeated (first on line {names[name]})")
        if ident in ids:
            raise TableError(f"{path}:{number}: number {ident} repeated (first on line {ids[ident]})")
        names[name], ids[ident] = number, number
    return result


def check_same_entries(english, english_path, spanish, spanish_path):
    en = {name: (ident, number) for name, ident, _, number in english}
    es = {name: (ident, number) for name, ident, _, number in spanish}
    problems = []
    for name, (ident, number) in en.items():
        if name not in es:
            problems.append(f"{english_path}:{number}: {name} is missing from {spanish_path}")
        elif es[name][0] != ident:
            problems.append(f"{spanish_path}:{es[name][1]}: {name} is {es[name][0]} here but {ident} in {english_path}")
    for name, (ident, number) in es.items():
        if name not in en:
            problems.append(f"{spanish_path}:{number}: {name} is missing from {english_path}")
    if problems:
        raise TableError("\n".join(problems))


def header(entries):
    lines = [
        "// Generated from res/strings.en.txt and res/strings.es.txt by res/make_strings.py; do not edit.",
        "// Identifiers of the interface strings; an id missing from the tables does not compile.",
        "#pragma once",
        "",
        '#include "win/types.h"',
        "",
    ]
    for name, ident, _, _ in sorted(entries, key=lambda e: e[1]):
        lines.append(f"inline constexpr win::UINT {name} = {ident};")
    return "\n".join(lines) + "\n"


def table(var, entries):
    rows = [f"    {{{ident}, {cxx_literal(text)}sv}}," for _, ident, text, _ in sorted(entries, key=lambda e: e[1])]
    return "\n".join([f"constexpr std::array<win::StringEntry, {len(rows)}> {var}{{{{"] + rows + ["}};"])


def source(english, spanish):
    return "\n".join([
        "// Generated from res/strings.en.txt and res/strings.es.txt by res/make_strings.py; do not edit.",
        '#include "res/Resources.h"',
        "",
        "#include <array>",
        "#include <string_view>",
        "",
        "namespace res {",
        "namespace {",
        "",
        "using namespace std::string_view_literals;",
        "",
        table("kEnglish", english),
        "",
        table("kSpanish", spanish),
        "",
        "}  // namespace",
        "",
        "const win::ResourceModule& Module() {",
        "  static const win::ResourceModule module(kEnglish, kSpanish, DialogTemplates(), MenuTemplates());",
        "  return module;",
        "}",
        "",
        "}  // namespace res",
        "",
    ])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--english", required=True)
    parser.add_argument("--spanish", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args(argv)
    try:
        english = read_table(args.english)
        spanish = read_table(args.spanish)
        check_same_entries(english, args.english, spanish, args.spanish)
    except TableError as e:
        print(f"error: {e}".replace("\n", "\nerror: "), file=sys.stderr)
        return 1
    write(args.header, header(english))
    write(args.source, source(english, spanish))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
