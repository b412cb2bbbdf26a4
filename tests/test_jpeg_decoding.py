"""Our direct JPEG decoder against cv::imdecode: identical pixels on every
kind of JPEG, and the direct path really taken where it should be."""
import os
import subprocess

import pytest

from conftest import BUILD, RACCOON, SAMPLE
from jpeg_corpus import make_corpus

COMPARE = os.environ.get("MORVANE_DECODE_COMPARE", str(BUILD / "decode_compare"))


def compare(paths):
    out = subprocess.run([COMPARE, *map(str, paths)], capture_output=True, text=True,
                         check=True).stdout
    return {os.path.basename(line.rsplit(" ", 2)[0]): tuple(line.rsplit(" ", 2)[1:])
            for line in out.splitlines()}


def test_generated_corpus(tmp_path):
    kinds = make_corpus(tmp_path)
    results = compare(sorted(tmp_path.iterdir()))
    assert len(results) == len(kinds)
    different = [name for name, (_, same) in results.items()
                 if same != "same" and kinds[name] != "direct-whole"]
    assert different == []
    wrong_path = {name: (results[name][0], kind) for name, kind in kinds.items()
                  if results[name][0] != kind.replace("-whole", "")}
    assert wrong_path == {}


@pytest.mark.parametrize("root", [SAMPLE, RACCOON], ids=["sample", "raccoon"])
def test_real_images(root):
    if not root.is_dir():
        pytest.skip(f"{root} not found")
    results = compare(sorted((root / "JPEGImages").iterdir()))
    assert results and all(r == ("direct", "same") for r in results.values()), results
