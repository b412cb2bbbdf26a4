import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("MORVANE_SOURCE", TESTS.parent))
BUILD = pathlib.Path(os.environ.get("MORVANE_BUILD", SOURCE / "build"))
SAMPLE = SOURCE / "data"
RACCOON = SOURCE.parent / "shared" / "datasets" / "raccoon"
PEER = TESTS / "peer_rescale.py"


def cli_path():
    return os.path.abspath(os.environ.get("MORVANE_CLI", BUILD / "morvane"))


def run_cli(*args, **kwargs):
    """morvane's command line with `args`, its output captured as text."""
    return subprocess.run([cli_path(), *map(str, args)], capture_output=True,
                          text=True, **kwargs)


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
        return env or str(next((BUILD / "python").glob("morvane*.so")))
    return os.environ.get("MORVANE_PY27_MODULE", str(BUILD / "py27" / "morvane.so"))
