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


def test_disk_against_tmpfs_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--samples", "12",
                             "--repeat", "1", "--disk-against-tmpfs", "24"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "disk / tmpfs" in result.stdout or "no /dev/shm here" in result.stdout
