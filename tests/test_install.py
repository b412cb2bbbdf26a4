"""cmake --install: what goes where under a prefix, by component, and that
the installed program and module work from there; a build to install has
no test programs, and ./run builds quietly."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import BUILD, SOURCE, cli_path, module_path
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


TEST_PROGRAMS = {"rescale_tests", "decode_compare", "shard_run", "mask_resize"}


def targets(build):
    listed = subprocess.run(["cmake", "--build", str(build), "--target", "help"],
                            check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\.\.\. (\S+)", listed, re.M))


def test_a_build_to_install_has_no_test_programs_and_no_tests(tmp_path):
    plain = tmp_path / "plain"
    subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(plain), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython3_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    built = targets(plain)
    assert "morvane" in built and not built & TEST_PROGRAMS, built
    listed = subprocess.run(["ctest", "-N"], cwd=plain, capture_output=True, text=True).stdout
    assert "Total Tests: 0" in listed, listed
    # The tests' own build asked for them.
    assert TEST_PROGRAMS <= targets(BUILD)


def test_run_builds_quietly_once_configured_and_says_so_where_the_build_fails(tmp_path):
    if not (SOURCE / "build" / "CMakeCache.txt").exists():
        pytest.skip("./run's build tree is not configured")
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "cmake").write_text("#!/bin/sh\necho '[ 50%] Building CXX object noise.o'\n"
                                "exit ${FAKE_CMAKE_STATUS:-0}\n")
    (fake / "cmake").chmod(0o755)
    env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
    env.pop("MORVANE_TEST_SETUP", None)
    quiet = subprocess.run([str(SOURCE / "run"), "--version"], env=env, capture_output=True,
                           text=True)
    assert (quiet.returncode, quiet.stderr) == (0, "")
    assert quiet.stdout.startswith("morvane ")
    failing = subprocess.run([str(SOURCE / "run"), "--version"],
                             env=dict(env, FAKE_CMAKE_STATUS="1"), capture_output=True, text=True)
    assert failing.returncode != 0 and failing.stdout == ""
    assert failing.stderr.startswith("[ 50%] Building CXX object noise.o\n"), failing.stderr
    assert "the build failed" in failing.stderr
