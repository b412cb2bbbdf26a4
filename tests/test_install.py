"""cmake --install: what goes where under a prefix, by component, and that
the installed program and module work from there."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import BUILD, cli_path, module_path
from installed import check_module, check_program

PROGRAM = ["bin/morvane", "share/doc/morvane/README.md"]
MANUAL = ["share/man/man1/morvane.1"]
PYTHON3 = [f"lib/python3/dist-packages/{os.path.basename(module_path('py3'))}"]
# Installed only where the 2.7 module is built against a real Python 2.7.
PYTHON27 = [path for path in [os.environ.get("MORVANE_INSTALLED_PY27")] if path]
PYENV_ROOT = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def install(prefix, *component):
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), *component],
                   check=True, capture_output=True)
    return sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())


@pytest.mark.parametrize("component, files", [
    ([], sorted(PROGRAM + MANUAL + PYTHON3 + PYTHON27)),
    (["--component", "program"], PROGRAM),
    (["--component", "manual"], MANUAL),
    (["--component", "python3"], PYTHON3),
    (["--component", "python27"], PYTHON27),
], ids=["all", "program", "manual", "python3", "python27"])
def test_install_puts_each_component_under_the_prefix(tmp_path, component, files):
    assert install(tmp_path / "prefix", *component) == files


def test_installed_program_and_module_work_from_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    check_program(prefix / "bin" / "morvane", tmp_path)
    check_module(prefix / "lib" / "python3" / "dist-packages", tmp_path)
    python27 = next(PYENV_ROOT.glob("versions/2.7*/bin/python2.7"), None)
    if PYTHON27 and python27:
        check_module(prefix / os.path.dirname(PYTHON27[0]), tmp_path, python=str(python27))


def test_the_manual_describes_every_option_of_the_help(tmp_path):
    install(tmp_path / "prefix", "--component", "manual")
    manual = (tmp_path / "prefix" / MANUAL[0]).read_text()
    usage = subprocess.run([cli_path(), "--help"], capture_output=True, text=True).stdout
    # Every option the help names, in its usage lines, its option column
    # (with a short form or without) or its text.
    short = re.findall(r"^ {2,}(-\w),", usage, re.MULTILINE)
    long_names = re.findall(r"(?<![\w-])(--[a-z][\w-]*)", usage)
    assert {"--wait", "--max-side", "--check"} <= set(long_names)
    missing = sorted({option for option in short + long_names
                      if f"\\fB{option}\\fR" not in manual})
    assert not missing
