import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("MORVANE_SOURCE", TESTS.parent))
BUILD = SOURCE / "build"
SAMPLE = SOURCE / "data"
RACCOON = SOURCE.parent / "shared" / "datasets" / "raccoon"
PEER = TESTS / "peer_rescale.py"


def cli_path():
    return os.path.abspath(os.environ.get("MORVANE_CLI", BUILD / "morvane"))


def run_cli(*args, **kwargs):
    """morvane's command line with `args`, its output captured as text."""
    return subprocess.run([cli_path(), *map(str, args)], capture_output=True,
                          text=True, **kwargs)


def is_ours(name):
    """Whether a name is one of the files morvane keeps beside a dataset
    (lock files, journals, temporary files): never part of a compared tree."""
    return name.startswith(".morvane")


def dataset_entries(directory):
    """The names in `directory`, less the lock files that stay once made,
    sorted."""
    return sorted(name for name in os.listdir(directory)
                  if not (is_ours(name) and name.endswith(".lock")))


def tree_bytes(root):
    """Every dataset file under `root` by relative path, with its content."""
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*"))
            if path.is_file() and not any(is_ours(part) for part in path.relative_to(root).parts)}


def run_peer(*args):
    return subprocess.run([sys.executable, str(PEER), *map(str, args)],
                          capture_output=True, text=True, check=True)


@pytest.fixture(params=["sample", "raccoon"])
def dataset(request):
    """Each dataset the output is compared on: the bundled one and a real one."""
    if request.param == "sample":
        return SAMPLE
    if not RACCOON.is_dir():
        pytest.skip(f"real dataset not found at {RACCOON}")
    return RACCOON


def module_path(flavour):
    """The built module file of one flavour: "py3" or "py27"."""
    if flavour == "py3":
        env = os.environ.get("MORVANE_PY3_MODULE")
        return env or str(BUILD / "python" / "morvane.abi3.so")
    return os.environ.get("MORVANE_PY27_MODULE", str(BUILD / "py27" / "morvane.so"))
