"""The benchmark runs end to end on a small dataset (its figures are not
checked: speed is measured, never asserted)."""
import subprocess
import sys

from conftest import SOURCE


def test_benchmark_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--samples", "12",
                             "--repeat", "1", "--no-growth", "--shards", "3",
                             "--capacity-samples", "48"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("python script", "morvane -j 1", "3 shards at once", "module from Python",
                  "morvane --check -j 1", "floor", "progress lines", "contact sheet",
                  "x morvane -j 1, a slice each", "/ capacity"):
        assert label in result.stdout


def test_huge_growth_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--huge",
                             "--huge-sizes", "5,20", "--repeat", "1"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "huge growth" in result.stdout
    rows = [line.split() for line in result.stdout.splitlines() if line.strip()[:1].isdigit()]
    assert [row[0] for row in rows[::len(rows) // 2]] == ["5", "20"]
