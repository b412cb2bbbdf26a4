"""Checks shared by the tests of an installed morvane (cmake --install, the
Debian package, the wheel): it works from where it was put, with nothing
from the build tree."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import cv2

from conftest import BUILD, SAMPLE


def clean_environment(**extra):
    """This environment without anything that points into the build tree."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("MORVANE_") and key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


def png_content_dataset(root):
    """The bundled sample with one image's content re-encoded as PNG under its
    .jpg name: OpenCV's image codecs, opened at run time, decode it."""
    shutil.copytree(SAMPLE, root)
    image = root / "JPEGImages" / "street-01.jpg"
    encoded, png = cv2.imencode(".png", cv2.imread(str(image)))
    assert encoded
    image.write_bytes(png.tobytes())
    return root


def check_program(program, tmp_path):
    """The program rescales the bundled sample and a PNG-content sample, and
    has no run-path and no path of the build tree in it."""
    for name, dataset in (("sample", SAMPLE), ("png", png_content_dataset(tmp_path / "png"))):
        result = subprocess.run([str(program), str(dataset), str(tmp_path / f"out-{name}"), "0.5"],
                                capture_output=True, text=True, env=clean_environment())
        assert (result.returncode, result.stderr) == (0, ""), name
        assert len(result.stdout.splitlines()) == 5, name
        assert " street-01.xml: 320x240 -> 160x120" in result.stdout, name
    dynamic = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True,
                             check=True).stdout
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    assert str(BUILD).encode() not in program.read_bytes()


def check_module(module_dir, tmp_path, python=sys.executable):
    """`python` imports morvane from `module_dir` and rescales the bundled
    sample with it."""
    code = ("import morvane, sys; print(morvane.__file__); "
            "morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.5)")
    out = pathlib.Path(tempfile.mkdtemp(dir=tmp_path)) / "out"
    result = subprocess.run([python, "-c", code, str(SAMPLE), str(out)], capture_output=True,
                            text=True, cwd=tmp_path,
                            env=clean_environment(PYTHONPATH=str(module_dir)))
    assert result.returncode == 0, result.stderr
    where, *lines = result.stdout.splitlines()
    assert os.path.dirname(where) == str(module_dir)
    assert len(lines) == 5
