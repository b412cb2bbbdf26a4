"""The Debian package that `cpack -G DEB` makes: its fields, its files, a
program and a module that work once unpacked (from another python3 too, as
the README says), and lintian's verdict."""
import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BUILD, SOURCE, module_path
from installed import check_module, check_program

VERSION = (SOURCE / "VERSION").read_text().strip()


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out), "--config",
                    str(BUILD / "CPackConfig.cmake")], check=True, capture_output=True)
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    return out / f"morvane_{VERSION}_{architecture}.deb"


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *map(str, args)], capture_output=True, text=True,
                          check=True).stdout


def test_fields_and_depends_with_the_codecs_opened_at_run_time(deb):
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", dpkg_deb("--info", deb), re.MULTILINE))
    assert fields["Package"] == "morvane"
    assert fields["Version"] == VERSION
    assert fields["Maintainer"].startswith("the morvane authors <")
    description = dpkg_deb("--field", deb, "Description").splitlines()
    assert description[0] == "rescale a Pascal VOC dataset by one factor"
    assert len(description) > 3
    depends = {d.split(" ")[0] for d in fields["Depends"].split(", ")}
    # dpkg-shlibdeps' part: the packages of the libraries the program links,
    # whatever this release calls them.
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", subprocess.run(
        ["objdump", "-p", str(BUILD / "morvane")], capture_output=True, text=True,
        check=True).stdout, re.MULTILINE)
    assert any(n.startswith("libopencv_core.so.") for n in needed)
    for library in needed:
        assert owners(library) & depends, library
    # By hand: the package of the codecs library the program opens by soname.
    soname = re.search(rb"libopencv_imgcodecs\.so\.\d+", (BUILD / "morvane").read_bytes())
    assert owners(soname.group().decode()) & depends
    assert "python3" in depends
    # The contact sheet's fonts: DejaVu, one CJK font or another, one
    # Devanagari font or another.
    assert fields["Recommends"] == ("fonts-dejavu-core, fonts-wqy-microhei | fonts-noto-cjk,"
                                    " fonts-lohit-deva | fonts-noto-core")
    assert {"libfreetype6", "libfontconfig1", "libharfbuzz0b", "libfribidi0",
            "libyaml-0-2"} <= depends


def owners(library):
    """The packages that hold a file of this name."""
    found = subprocess.run(["dpkg-query", "-S", f"*/{library}"], capture_output=True,
                           text=True, check=True).stdout
    return {package.split(":")[0] for line in found.splitlines()
            for package in line.split(": ")[0].split(", ")}


def test_contents_are_the_program_the_manual_the_module_and_the_debian_files(deb):
    files = sorted(line.split()[-1] for line in dpkg_deb("--contents", deb).splitlines()
                   if not line.startswith("d"))
    assert files == sorted([
        "./usr/bin/morvane",
        "./usr/share/man/man1/morvane.1.gz",
        "./usr/share/doc/morvane/README.md",
        "./usr/share/doc/morvane/copyright",
        "./usr/share/doc/morvane/changelog.gz",
        f"./usr/lib/python3/dist-packages/{os.path.basename(module_path('py3'))}",
    ])


def test_unpacked_program_and_module_work(deb, tmp_path):
    root = tmp_path / "root"
    dpkg_deb("-x", deb, root)
    check_program(root / "usr" / "bin" / "morvane", tmp_path)
    check_module(root / "usr" / "lib" / "python3" / "dist-packages", tmp_path)
    doc = root / "usr" / "share" / "doc" / "morvane"
    licence = (SOURCE / "LICENSE").read_text()
    permission = licence[licence.index("Permission"):].split("\n\n")[0]
    copyright_text = (doc / "copyright").read_text()
    assert "License: Expat\n" in copyright_text
    assert " " + permission.replace("\n", "\n ") in copyright_text
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"morvane ({VERSION}) ")


PYENV_ROOT = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def other_python3():
    """The newest pyenv CPython 3.8 or later: a python3 that is not Debian's."""
    found = []
    for python in PYENV_ROOT.glob("versions/3.*/bin/python3"):
        version = tuple(int(part) for part in python.parent.parent.name.split(".")[:2])
        if version >= (3, 8):
            found.append((version, python))
    return max(found)[1] if found else None


def test_another_python3_uses_the_module_as_the_readme_says(deb, tmp_path):
    python = other_python3()
    if python is None:
        pytest.skip(f"no pyenv CPython 3.8 or later under {PYENV_ROOT}")
    root = tmp_path / "root"
    dpkg_deb("-x", deb, root)
    dist_packages = root / "usr" / "lib" / "python3" / "dist-packages"
    env = tmp_path / "env"
    subprocess.run([str(python), "-m", "venv", "--without-pip", str(env)], check=True)
    clean = {key: value for key, value in os.environ.items()
             if key not in ("PYTHONPATH", "PYTHONHOME")}
    clean["PATH"] = f"{env / 'bin'}:{clean['PATH']}"
    missing = subprocess.run(["python3", "-c", "import morvane"], env=clean, cwd=tmp_path,
                             capture_output=True, text=True)
    assert "No module named 'morvane'" in missing.stderr
    readme = (SOURCE / "README.md").read_text()
    [link] = [line.strip() for line in readme.splitlines()
              if line.startswith("    ln -s /usr/lib/python3/dist-packages/morvane")]
    link = link.replace("/usr/lib/python3/dist-packages", str(dist_packages))
    subprocess.run(["sh", "-c", link], env=clean, check=True)
    code = ("import morvane, sys; morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.5, "
            "quiet=True)")
    works = subprocess.run(["python3", "-c", code, str(SOURCE / "data"), str(tmp_path / "out")],
                           env=clean, cwd=tmp_path, capture_output=True, text=True)
    assert works.returncode == 0, works.stderr
    assert len(list((tmp_path / "out" / "JPEGImages").iterdir())) == 5


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed")
def test_lintian_reports_no_error(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", str(deb)], capture_output=True,
                            text=True)
    print(result.stdout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")]
