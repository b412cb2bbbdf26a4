"""Writes the module-definition (.def) file of a Python DLL, from which
dlltool makes the import library that extension modules link against:

  python_def.py stable PC/python3dll.c            python3.dll's exports,
                                                  the stable ABI
  python_def.py headers CC INCLUDE_DIR DLL_NAME   every function and
                                                  variable the headers in
                                                  INCLUDE_DIR import, as CC
                                                  preprocesses them"""
import re
import subprocess
import sys


def stable_exports(python3dll_c):
    """(name, is_data) for each EXPORT_FUNC and EXPORT_DATA line."""
    text = open(python3dll_c, encoding="utf-8").read()
    for kind, name in re.findall(r"^EXPORT_(FUNC|DATA)\((\w+)\)", text, re.M):
        yield name, kind == "DATA"


def declared_name(declaration):
    """The name a preprocessed declaration (the text between dllimport
    and its semicolon) declares, and whether it is a variable."""
    paren = declaration.find("(")
    if paren < 0:
        return re.findall(r"\w+", re.sub(r"\[[^]]*\]", "", declaration))[-1], True
    before = declaration[:paren].rstrip()
    if before and (before[-1].isalnum() or before[-1] == "_"):
        return re.findall(r"\w+", before)[-1], False
    pointer = re.match(r"\s*\*\s*(\w+)", declaration[paren + 1:])  # a pointer to a function
    return pointer.group(1), True


def header_imports(cc, include_dir):
    """(name, is_data) for each declaration that Python.h imports, with
    and without PY_SSIZE_T_CLEAN (which renames the argument parsers)."""
    seen = {}
    for defines in ([], ["-DPY_SSIZE_T_CLEAN"]):
        text = subprocess.run(
            [cc, "-E", "-P", *defines, "-I", include_dir, "-x", "c", "-"],
            input="#include <Python.h>\n#include <structmember.h>\n",
            capture_output=True, text=True, check=True).stdout
        for declaration in re.findall(r"__attribute__\(\(dllimport\)\)([^;]*);", text):
            name, is_data = declared_name(declaration)
            seen.setdefault(name, is_data)
    return sorted(seen.items())


def main(argv):
    if argv[1] == "stable":
        library, exports = "python3.dll", list(stable_exports(argv[2]))
    else:
        library, exports = argv[4], header_imports(argv[2], argv[3])
    print(f"LIBRARY {library}")
    print("EXPORTS")
    for name, is_data in exports:
        print(f"  {name}{' DATA' if is_data else ''}")


if __name__ == "__main__":
    main(sys.argv)
