#!/usr/bin/env python3
"""Turns dialog templates and menus (JSON files) into res/dialogs.h (IDD_, IDR_, IDC_ and ID_
constants) and the C++ source of their tables. Fails, naming the file, on a malformed entry, an
unknown kind or style, a repeated id, or a name given two numbers. Places are in dialog units;
texts are one text or {"en": ..., "es": ...}."""

import argparse
import json
import re
import sys

sys.dont_write_bytecode = True  # no cache folder beside the sources
from resgen_common import cxx_literal, write  # noqa: E402

NAME = re.compile(r"[A-Z][A-Z0-9_]*\Z")
MAX_ID = 65535
MAX_ITEMS = 1024
MAX_DEPTH = 16

# Ids the platform names itself; templates may use them without defining a constant.
PREDEFINED = {"IDOK": 1, "IDCANCEL": 2, "IDABORT": 3, "IDRETRY": 4, "IDIGNORE": 5, "IDYES": 6, "IDNO": 7,
              "IDCLOSE": 8, "IDHELP": 9, "IDC_STATIC": -1}

STYLES = {
    "WS_OVERLAPPED": 0x0, "WS_POPUP": 0x80000000, "WS_CHILD": 0x40000000, "WS_VISIBLE": 0x10000000,
    "WS_DISABLED": 0x08000000, "WS_CAPTION": 0x00C00000, "WS_BORDER": 0x00800000, "WS_SYSMENU": 0x00080000,
    "WS_VSCROLL": 0x00200000, "WS_HSCROLL": 0x00100000, "WS_GROUP": 0x00020000, "WS_TABSTOP": 0x00010000,
    "WS_MINIMIZEBOX": 0x00020000, "WS_MAXIMIZEBOX": 0x00010000, "WS_THICKFRAME": 0x00040000,
    "WS_OVERLAPPEDWINDOW": 0x00CF0000,
    "DS_SETFONT": 0x40, "DS_MODALFRAME": 0x80, "DS_CENTER": 0x800,
    "BS_PUSHBUTTON": 0x0, "BS_DEFPUSHBUTTON": 0x1, "BS_CHECKBOX": 0x2, "BS_AUTOCHECKBOX": 0x3,
    "BS_RADIOBUTTON": 0x4, "BS_3STATE": 0x5, "BS_AUTO3STATE": 0x6, "BS_GROUPBOX": 0x7,
    "BS_AUTORADIOBUTTON": 0x9, "BS_OWNERDRAW": 0xB,
    "SS_LEFT": 0x0, "SS_CENTER": 0x1, "SS_RIGHT": 0x2, "SS_ICON": 0x3, "SS_BITMAP": 0xE, "SS_NOTIFY": 0x100,
    "ES_LEFT": 0x0, "ES_MULTILINE": 0x4, "ES_PASSWORD": 0x20, "ES_AUTOVSCROLL": 0x40, "ES_AUTOHSCROLL": 0x80,
    "ES_READONLY": 0x800, "ES_WANTRETURN": 0x1000, "ES_NUMBER": 0x2000,
    "LBS_NOTIFY": 0x1, "LBS_SORT": 0x2, "LBS_MULTIPLESEL": 0x8,
    "CBS_SIMPLE": 0x1, "CBS_DROPDOWN": 0x2, "CBS_DROPDOWNLIST": 0x3, "CBS_AUTOHSCROLL": 0x40, "CBS_SORT": 0x100,
    "CBS_HASSTRINGS": 0x200,
    "LVS_REPORT": 0x1, "LVS_SINGLESEL": 0x4, "LVS_SHOWSELALWAYS": 0x8,
    "TBS_VERT": 0x2, "TBSTYLE_TOOLTIPS": 0x100, "TBSTYLE_FLAT": 0x800,
    "WS_EX_TOPMOST": 0x8, "WS_EX_TOOLWINDOW": 0x80, "WS_EX_CLIENTEDGE": 0x200, "WS_EX_STATICEDGE": 0x20000,
}

# Kind: class name and the styles it starts with.
KINDS = {
    "PUSHBUTTON": ("Button", ["BS_PUSHBUTTON", "WS_TABSTOP"]),
    "DEFPUSHBUTTON": ("Button", ["BS_DEFPUSHBUTTON", "WS_TABSTOP"]),
    "OWNERDRAWBUTTON": ("Button", ["BS_OWNERDRAW", "WS_TABSTOP"]),
    "CHECKBOX": ("Button", ["BS_AUTOCHECKBOX", "WS_TABSTOP"]),
    "RADIOBUTTON": ("Button", ["BS_AUTORADIOBUTTON"]),
    "GROUPBOX": ("Button", ["BS_GROUPBOX"]),
    "LTEXT": ("Static", ["SS_LEFT", "WS_GROUP"]),
    "CTEXT": ("Static", ["SS_CENTER", "WS_GROUP"]),
    "RTEXT": ("Static", ["SS_RIGHT", "WS_GROUP"]),
    "ICON": ("Static", ["SS_ICON"]),
    "BITMAP": ("Static", ["SS_BITMAP"]),
    "EDITTEXT": ("Edit", ["ES_LEFT", "WS_BORDER", "WS_TABSTOP"]),
    "COMBOBOX": ("ComboBox", ["WS_TABSTOP"]),
    "LISTBOX": ("ListBox", ["LBS_NOTIFY", "WS_BORDER", "WS_TABSTOP"]),
    "LISTVIEW": ("SysListView32", ["LVS_REPORT", "WS_BORDER", "WS_TABSTOP"]),
    "TAB": ("SysTabControl32", ["WS_TABSTOP"]),
    "PROGRESS": ("msctls_progress32", []),
    "TRACKBAR": ("msctls_trackbar32", ["WS_TABSTOP"]),
    "TOOLBAR": ("ToolbarWindow32", []),
    "STATUSBAR": ("msctls_statusbar32", []),
    "RICHEDIT": ("RichEdit20A", ["ES_MULTILINE", "WS_BORDER", "WS_TABSTOP"]),
}

MENU_FLAGS = {"MF_GRAYED": 0x1, "MF_DISABLED": 0x2, "MF_CHECKED": 0x8, "MF_OWNERDRAW": 0x100, "MF_DEFAULT": 0x1000}
MF_POPUP = 0x10
MF_SEPARATOR = 0x800


class TemplateError(Exception):
    pass


class Names:
    """Every constant the files define, with the file that first gave it."""

    def __init__(self):
        self.values = {}

    def define(self, name, number, where, dialog_scope=False):
        if not isinstance(name, str) or not NAME.match(name):
            raise TemplateError(f"{where}: bad name {name!r}")
        if name in PREDEFINED:
            if number is not None and number != PREDEFINED[name]:
                raise TemplateError(f"{where}: {name} is {PREDEFINED[name]}")
            return PREDEFINED[name]
        if number is None:
            if name in self.values:
                return self.values[name][0]
            raise TemplateError(f"{where}: {name} has no number")
        if not isinstance(number, int) or isinstance(number, bool) or not 1 <= number <= MAX_ID:
            raise TemplateError(f"{where}: {name} needs a number from 1 to {MAX_ID}")
        if name in self.values and self.values[name][0] != number:
            raise TemplateError(f"{where}: {name} is {number} here but {self.values[name][0]} in {self.values[name][1]}")
        self.values.setdefault(name, (number, where))
        return number


def text_of(value, where):
    if value is None:
        return ("", "")
    if isinstance(value, str):
        return (value, value)
    if isinstance(value, dict) and set(value) == {"en", "es"} and all(isinstance(v, str) for v in value.values()):
        return (value["en"], value["es"])
    raise TemplateError(f"{where}: a text is a string or {{\"en\": ..., \"es\": ...}}")


def styles_of(names, where):
    if not isinstance(names, list):
        raise TemplateError(f"{where}: styles are a list of names")
    bits = 0
    for n in names:
        negate = isinstance(n, str) and n.startswith("NOT ")
        key = n[4:] if negate else n
        if key not in STYLES:
            raise TemplateError(f"{where}: unknown style {n!r}")
        bits = bits & ~STYLES[key] if negate else bits | STYLES[key]
    return bits


def rect_of(value, where):
    if (not isinstance(value, list) or len(value) != 4
            or not all(isinstance(v, int) and not isinstance(v, bool) and -32768 <= v <= 32767 for v in value)):
        raise TemplateError(f"{where}: rect is [x, y, width, height] in dialog units")
    return value


def read_dialog(d, where, names):
    if not isinstance(d, dict):
        raise TemplateError(f"{where}: a dialog is an object")
    number = names.define(d.get("name"), d.get("id"), where)
    where = f"{where} ({d['name']})"
    style = styles_of(d.get("style", ["WS_POPUP", "WS_CAPTION", "WS_SYSMENU", "DS_MODALFRAME"]), where)
    font = d.get("font", ["MS Shell Dlg", 8])
    if not (isinstance(font, list) and len(font) == 2 and isinstance(font[0], str) and isinstance(font[1], int)):
        raise TemplateError(f"{where}: font is [face, points]")
    controls = d.get("controls", [])
    if not isinstance(controls, list) or len(controls) > MAX_ITEMS:
        raise TemplateError(f"{where}: controls are a list of at most {MAX_ITEMS}")
    items, ids = [], {}
    for n, c in enumerate(controls, 1):
        cw = f"{where} control {n}"
        if not isinstance(c, dict) or c.get("kind") not in list(KINDS) + ["CONTROL"]:
            raise TemplateError(f"{cw}: kind is one of {', '.join(sorted(KINDS))} or CONTROL")
        if c["kind"] == "CONTROL":
            cls = c.get("class")
            if not isinstance(cls, str) or not cls:
                raise TemplateError(f"{cw}: CONTROL needs a class")
            base = []
        else:
            cls, base = KINDS[c["kind"]]
        cid = names.define(c["name"], c.get("id"), cw) if "name" in c else -1
        if cid != -1 and cid in ids:
            raise TemplateError(f"{cw}: id {cid} repeated in the dialog (first in control {ids[cid]})")
        ids.setdefault(cid, n)
        visible = [] if c.get("hidden") else ["WS_VISIBLE"]
        bits = styles_of(base + visible + ["WS_CHILD"] + c.get("style", []), cw)
        items.append((cls, cid, bits, styles_of(c.get("exstyle", []), cw), rect_of(c.get("rect"), cw),
                      text_of(c.get("text"), cw)))
    return (number, style, styles_of(d.get("exstyle", []), where), rect_of(d.get("rect"), where),
            text_of(d.get("caption"), where), font, items)


def read_menu_items(items, where, names, depth, out):
    if depth > MAX_DEPTH or not isinstance(items, list):
        raise TemplateError(f"{where}: items are a list, at most {MAX_DEPTH} deep")
    for n, i in enumerate(items, 1):
        iw = f"{where} item {n}"
        if not isinstance(i, dict):
            raise TemplateError(f"{iw}: an item is an object")
        if len(out) >= MAX_ITEMS:
            raise TemplateError(f"{iw}: more than {MAX_ITEMS} items")
        if i.get("separator"):
            out.append((depth, 0, MF_SEPARATOR, ("", "")))
            continue
        flags = 0
        for f in i.get("flags", []):
            if f not in MENU_FLAGS:
                raise TemplateError(f"{iw}: unknown flag {f!r}")
            flags |= MENU_FLAGS[f]
        if "items" in i:
            out.append((depth, 0, flags | MF_POPUP, text_of(i.get("text"), iw)))
            read_menu_items(i["items"], iw, names, depth + 1, out)
        else:
            out.append((depth, names.define(i.get("name"), i.get("id"), iw), flags, text_of(i.get("text"), iw)))


def read_files(paths):
    names, dialogs, menus, dialog_ids, menu_ids = Names(), [], [], {}, {}
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
            raise TemplateError(f"{path}: cannot read: {e}")
        if not isinstance(data, dict) or set(data) - {"dialogs", "menus"}:
            raise TemplateError(f"{path}: expected an object with \"dialogs\" and \"menus\"")
        for n, d in enumerate(data.get("dialogs", []), 1):
            dialog = read_dialog(d, f"{path}: dialog {n}", names)
            if dialog[0] in dialog_ids:
                raise TemplateError(f"{path}: dialog {n}: dialog number {dialog[0]} repeated ({dialog_ids[dialog[0]]})")
            dialog_ids[dialog[0]] = path
            dialogs.append(dialog)
        for n, m in enumerate(data.get("menus", []), 1):
            where = f"{path}: menu {n}"
            if not isinstance(m, dict):
                raise TemplateError(f"{where}: a menu is an object")
            number = names.define(m.get("name"), m.get("id"), where)
            if number in menu_ids:
                raise TemplateError(f"{where}: menu number {number} repeated ({menu_ids[number]})")
            menu_ids[number] = path
            items = []
            read_menu_items(m.get("items", []), where, names, 0, items)
            menus.append((number, items))
    return names, sorted(dialogs), sorted(menus)


def lit(text):
    return cxx_literal(text) + "sv"


def local(t):
    return f"{{{lit(t[0])}, {lit(t[1])}}}"


def header(names):
    lines = ["// Generated by res/make_dialogs.py from the dialog and menu templates; do not edit.",
             "// Identifiers of dialogs, menus, controls and commands; an id missing from the templates",
             "// does not compile.", "#pragma once", "", '#include "win/types.h"', ""]
    for name, (number, _) in sorted(names.values.items(), key=lambda e: (e[1][0], e[0])):
        lines.append(f"inline constexpr win::UINT {name} = {number};")
    return "\n".join(lines) + "\n"


def source(dialogs, menus, namespace, include):
    out = ["// Generated by res/make_dialogs.py from the dialog and menu templates; do not edit.",
           f'#include "{include}"', "", "#include <array>", "#include <string_view>", "",
           f"namespace {namespace} {{", "namespace {", "", "using namespace std::string_view_literals;", ""]
    for number, _, _, _, _, _, items in dialogs:
        rows = [f"    {{{lit(cls)}, {cid}, 0x{style:08X}u, 0x{ex:08X}u, {r[0]}, {r[1]}, {r[2]}, {r[3]}, {local(t)}}},"
                for cls, cid, style, ex, r, t in items]
        out += [f"constexpr std::array<win::DialogItemTemplate, {len(rows)}> kDialog{number}Items{{{{"] + rows + ["}};", ""]
    for number, items in menus:
        rows = [f"    {{{d}, {i}, 0x{f:X}u, {local(t)}}}," for d, i, f, t in items]
        out += [f"constexpr std::array<win::MenuItemTemplate, {len(rows)}> kMenu{number}Items{{{{"] + rows + ["}};", ""]
    rows = [f"    {{{n}, 0x{s:08X}u, 0x{e:08X}u, {r[0]}, {r[1]}, {r[2]}, {r[3]}, {local(c)}, {lit(f[0])}, {f[1]}, kDialog{n}Items}},"
            for n, s, e, r, c, f, _ in dialogs]
    out += [f"constexpr std::array<win::DialogTemplate, {len(rows)}> kDialogs{{{{"] + rows + ["}};", ""]
    rows = [f"    {{{n}, kMenu{n}Items}}," for n, _ in menus]
    out += [f"constexpr std::array<win::MenuTemplate, {len(rows)}> kMenus{{{{"] + rows + ["}};", ""]
    out += ["}  // namespace", "",
            "std::span<const win::DialogTemplate> DialogTemplates() { return kDialogs; }",
            "std::span<const win::MenuTemplate> MenuTemplates() { return kMenus; }", "",
            f"}}  // namespace {namespace}", ""]
    return "\n".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--header", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--namespace", default="res")
    parser.add_argument("--include", default="res/Resources.h", help="the header declaring the two functions")
    parser.add_argument("templates", nargs="*")
    args = parser.parse_args(argv)
    try:
        names, dialogs, menus = read_files(args.templates)
    except TemplateError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    write(args.header, header(names))
    write(args.source, source(dialogs, menus, args.namespace, args.include))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
