import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("MORVANE_SOURCE", TESTS.parent))
BUILD = pathlib.Path(os.environ.get("MORVANE_BUILD", SOURCE / "build"))
SAMPLE = SOURCE / "data"


# The folder of the real datasets that some tests read: MORVANE_DATASETS,
# else shared/datasets beside the source folder. Tests that need one that
# is not there skip, naming where it was looked for.
DATASETS = pathlib.Path(os.environ.get("MORVANE_DATASETS",
                                       SOURCE.parent / "shared" / "datasets"))


def shared_dataset(name):
    """The real dataset `name` in DATASETS (which may not be there)."""
    return DATASETS / name


RACCOON = shared_dataset("raccoon")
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
    """The names in `directory`, less the lock files that stay once made and
    the run record, sorted."""
    return sorted(name for name in os.listdir(directory)
                  if not (is_ours(name) and (name.endswith(".lock") or name == ".morvane-run")))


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


def make_dataset(root, count, width=64, height=48):
    """A dataset of `count` samples s0000, s0001, ... at `root`: smooth,
    photo-like images (a few distinct ones, repeated) and one box each."""
    import cv2
    import numpy as np
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    rng = np.random.default_rng(count)
    images = []
    for _ in range(min(count, 8)):
        coarse = rng.integers(0, 256, (max(height // 16, 2), max(width // 16, 2), 3),
                              dtype=np.uint8)
        ok, jpeg = cv2.imencode(".jpg", cv2.resize(coarse, (width, height),
                                                   interpolation=cv2.INTER_CUBIC))
        assert ok
        images.append(jpeg.tobytes())
    for i in range(count):
        (root / "JPEGImages" / f"s{i:04}.jpg").write_bytes(images[i % len(images)])
        (root / "Annotations" / f"s{i:04}.xml").write_text(
            f"<annotation><size><width>{width}</width><height>{height}</height></size>"
            f"<object><name>thing</name><bndbox><xmin>1</xmin><ymin>2</ymin>"
            f"<xmax>{width // 2}</xmax><ymax>{height - 1}</ymax></bndbox></object>"
            f"</annotation>")
    return root


def fnv1a_64(data):
    """64-bit FNV-1a, as morvane hashes a base name to pick its shard."""
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) % 2**64
    return value


def shard_of(base, count):
    return fnv1a_64(os.fsencode(base)) % count


def dataset_tree(root):
    """Every file under `root` and its bytes, but the runs' own bookkeeping
    (names starting with .morvane: the run record, locks)."""
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*"))
            if path.is_file() and not path.name.startswith(".morvane")}
