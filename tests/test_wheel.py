"""The wheel that pip builds from pyproject.toml: its name, files and
metadata, and its module imported, once installed, by every CPython 3 here
that the wheel's tag admits."""
import email.parser
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import SOURCE
from installed import check_module

VERSION = (SOURCE / "VERSION").read_text().strip()
PYENV_ROOT = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def pip(*args, python=sys.executable):
    subprocess.run([python, "-m", "pip", *map(str, args)], check=True, capture_output=True,
                   env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4"))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel built from a copy of the source tree without its builds, as
    from a fresh clone."""
    source = tmp_path_factory.mktemp("source") / "morvane"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build", "build-*", "out", ".git", "__pycache__", "*.egg-info"))
    dist = tmp_path_factory.mktemp("dist")
    pip("wheel", "--no-build-isolation", "--no-deps", "-w", dist, source)
    wheels = list(dist.iterdir())
    assert len(wheels) == 1
    return wheels[0]


def admitted_versions(wheel):
    """What (major, minor) of CPython the wheel's tags admit: from its own up
    for the stable ABI, its own alone otherwise."""
    _, _, python_tag, abi_tag, _ = wheel.stem.split("-")
    version = (int(python_tag[2]), int(python_tag[3:]))
    return (lambda v: v >= version) if abi_tag == "abi3" else (lambda v: v == version)


def pyenv_pythons():
    """Each pyenv CPython 3 with its (major, minor)."""
    for path in sorted(PYENV_ROOT.glob("versions/3.*/bin/python3")):
        match = re.match(r"(\d+)\.(\d+)\.\d+$", path.parent.parent.name)
        if match:
            yield path, (int(match[1]), int(match[2]))


def test_one_wheel_with_the_one_module_and_the_metadata(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version) == ("morvane", VERSION)
    assert platform_tag.startswith("linux_")
    assert (python_tag, abi_tag) == ("cp38", "abi3")
    with zipfile.ZipFile(wheel) as archive:
        files = archive.namelist()
        metadata = email.parser.Parser().parsestr(
            archive.read(f"morvane-{VERSION}.dist-info/METADATA").decode())
        # Where the metadata keeps licence files: newer setuptools (Debian
        # 13's) puts them in licenses/, older ones beside METADATA.
        licence_files = [f for f in files if f in (f"morvane-{VERSION}.dist-info/LICENSE",
                                                  f"morvane-{VERSION}.dist-info/licenses/LICENSE")]
        assert len(licence_files) == 1, files
        licence = archive.read(licence_files[0]).decode()
    modules = [f for f in files if not f.startswith(f"morvane-{VERSION}.dist-info/")]
    assert modules == ["morvane.abi3.so"]
    assert metadata["Name"] == "morvane"
    assert metadata["Version"] == VERSION
    assert metadata["Summary"] == "Rescale a Pascal VOC dataset by one factor"
    assert metadata["License"] == "MIT"
    assert metadata["Requires-Python"] == ">=3.8"
    assert licence == (SOURCE / "LICENSE").read_text()


def test_installed_wheel_imports_in_every_admitted_cpython(wheel, tmp_path):
    site = tmp_path / "site"
    pip("install", "--no-index", "--no-deps", "--target", site, wheel)
    check_module(site, tmp_path)
    admitted = admitted_versions(wheel)
    others = [path for path, version in pyenv_pythons() if admitted(version)]
    if not others:
        pytest.skip(f"no other CPython 3 that {wheel.name} admits under {PYENV_ROOT}")
    for python in others:
        check_module(site, tmp_path, python=str(python))


def test_wheel_installs_into_a_virtual_environment(wheel, tmp_path):
    venv = tmp_path / "venv"
    created = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True)
    if created.returncode != 0:
        pytest.skip("no venv here (Debian's python3-venv)")
    pip("install", "--no-index", "--no-deps", wheel, python=venv / "bin" / "python")
    check_module(next((venv / "lib").glob("python3*/site-packages")), tmp_path,
                 python=str(venv / "bin" / "python"))
