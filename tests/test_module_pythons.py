"""The one Python 3 module file imported and run under every CPython 3.8 and
later that pyenv has on this machine (besides Debian's, which runs the full
suite), its output compared with the command line's. Skipped where pyenv is
missing."""
import os
import shutil
import subprocess

import pytest

from conftest import SAMPLE, module_path, run_cli
from test_module import tree_bytes

CHECK = """
import sys
sys.path.insert(0, sys.argv[1])
import morvane
assert morvane.__file__.endswith("morvane.abi3.so"), morvane.__file__
skipped = morvane.resize_dataset(sys.argv[2], sys.argv[3], 0.5, jobs=2, keep_going=True)
assert skipped == [], skipped
"""


def pyenv_pythons():
    """(version, interpreter) for each pyenv CPython 3.8+."""
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        return []
    versions = subprocess.run([pyenv, "versions", "--bare"], capture_output=True,
                              text=True).stdout.split()
    found = []
    for version in versions:
        parts = version.split(".")
        if len(parts) < 2 or not all(p.isdigit() for p in parts[:2]):
            continue
        if (int(parts[0]), int(parts[1])) < (3, 8):
            continue
        prefix = subprocess.run([pyenv, "prefix", version], capture_output=True,
                                text=True).stdout.strip()
        python = os.path.join(prefix, "bin", "python3")
        if os.access(python, os.X_OK):
            found.append((version, python))
    return found


PYTHONS = pyenv_pythons()


@pytest.mark.skipif(not PYTHONS, reason="pyenv, or a CPython 3.8+ under it, not installed")
@pytest.mark.parametrize("python", [p for _, p in PYTHONS], ids=[v for v, _ in PYTHONS])
def test_imports_and_runs_like_the_command_line(python, tmp_path):
    cli = run_cli(SAMPLE, tmp_path / "cli", "0.5")
    assert cli.returncode == 0, cli.stderr
    result = subprocess.run([python, "-c", CHECK, os.path.dirname(module_path("py3")),
                             str(SAMPLE), str(tmp_path / "module")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == cli.stdout
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")
