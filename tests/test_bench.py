"""The benchmark runs end to end on a small dataset (its figures are not
checked: speed is measured, never asserted), and its Pillow peer writes
the tree the cv2 script does."""
import subprocess
import sys

import cv2

from conftest import BUILD, PEER, SAMPLE, SOURCE


def test_benchmark_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--samples", "12",
                             "--repeat", "1", "--no-growth", "--shards", "3",
                             "--capacity-samples", "48", "--large-samples", "3",
                             "--build", str(BUILD)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("python script", "morvane -j 1", "3 shards at once", "module from Python",
                  "morvane --check -j 1", "fair floor, 1 thread", "pixels only",
                  "progress lines", "contact sheet",
                  "x morvane -j 1, a slice each", "/ capacity",
                  "shrink-on-load, 12 samples of 640x480", "shrink-on-load, 12 samples of 500x375",
                  "pillow draft pool, 1 process", "quality of 640x480 at 0.25",
                  "large images: 3 samples of 2000x1500", "--shrink-on-load"):
        assert label in result.stdout, label


def test_pillow_peer_writes_the_tree_of_the_cv2_script(tmp_path):
    """The same annotations and image sizes; the pixels differ (draft-mode
    decoding, Pillow's own resample)."""
    outs = {"pillow": tmp_path / "pillow", "cv2": tmp_path / "cv2"}
    subprocess.run([sys.executable, str(SOURCE / "bench" / "peer_pillow_draft.py"), "-j", "2",
                    str(SAMPLE), str(outs["pillow"]), "0.3"], check=True, capture_output=True)
    subprocess.run([sys.executable, str(PEER), str(SAMPLE), str(outs["cv2"]), "0.3"],
                   check=True, capture_output=True)
    names = sorted(p.name for p in (SAMPLE / "Annotations").iterdir())
    for name in names:
        base = name.rsplit(".", 1)[0]
        assert ((outs["pillow"] / "Annotations" / name).read_bytes()
                == (outs["cv2"] / "Annotations" / name).read_bytes()), name
        shapes = [cv2.imread(str(out / "JPEGImages" / (base + ".jpg"))).shape
                  for out in outs.values()]
        assert shapes[0] == shapes[1], name
    for out in outs.values():
        assert sorted(p.name for p in (out / "Annotations").iterdir()) == names


def test_disk_against_tmpfs_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--samples", "12",
                             "--repeat", "1", "--disk-against-tmpfs", "24"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "disk / tmpfs" in result.stdout or "no /dev/shm here" in result.stdout


def test_huge_growth_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--huge",
                             "--huge-sizes", "5,20", "--repeat", "1"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "huge growth" in result.stdout
    rows = [line.split() for line in result.stdout.splitlines() if line.strip()[:1].isdigit()]
    assert [row[0] for row in rows[::len(rows) // 2]] == ["5", "20"]


def test_against_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--dataset",
                             str(SAMPLE), "--repeat", "2", "--against", str(BUILD / "morvane")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    rows = {line.split()[1]: line.split() for line in result.stdout.splitlines()
            if line.startswith("-j ")}
    assert "1" in rows and len(rows["1"]) == 7, result.stdout


def test_fair_floor_writes_the_tree_of_a_run(tmp_path):
    """The floor does a run's work: the same image and annotation bytes,
    on one thread and on several, exact and with shrink-on-load."""
    run_out = tmp_path / "run"
    subprocess.run([str(BUILD / "morvane"), "-q", str(SAMPLE), str(run_out), "0.3"], check=True)
    for extra in ([], ["--shrink-on-load"]):
        if extra:
            run_out = tmp_path / "run-shrink"
            subprocess.run([str(BUILD / "morvane"), "-q", *extra, str(SAMPLE), str(run_out), "0.3"],
                           check=True)
        for threads in ("1", "3"):
            floor_out = tmp_path / f"floor-{threads}{'-shrink' if extra else ''}"
            subprocess.run([str(BUILD / "morvane_fair_floor"), str(SAMPLE), str(floor_out), "0.3",
                            threads, *extra], check=True, capture_output=True)
            for folder in ("JPEGImages", "Annotations"):
                names = sorted(p.name for p in (run_out / folder).iterdir())
                assert sorted(p.name for p in (floor_out / folder).iterdir()) == names
                for name in names:
                    assert ((floor_out / folder / name).read_bytes()
                            == (run_out / folder / name).read_bytes()), (threads, extra, name)


def test_fair_floor_and_peers_lines_run(tmp_path):
    common = [sys.executable, str(SOURCE / "bench" / "run.py"), "--samples", "12", "--repeat", "1",
              "--build", str(BUILD)]
    result = subprocess.run(common + ["--fair-floor", "--shrink-samples", "6",
                                      "--instructions-samples", "0"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("fair floor, 12 samples of 500x375", "fair floor, 6 samples of 640x480",
                  "fair floor, 1 thread", "x floor, CPU", "load average"):
        assert label in result.stdout, label
    result = subprocess.run(common + ["--peers"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("peers, 12 samples", "cv2 script, 1 process", "Pillow draft script",
                  "vipsthumbnail", "ImageMagick"):
        assert label in result.stdout, label


def test_hostile_lines_run(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--hostile",
                             "--hostile-sizes", "64,2,96,2,1", "--repeat", "1",
                             "--build", str(BUILD)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("memory budget", "2 x 64x64 noise PNG at 0.999", "2 x 96x96 large PNG at 0.5",
                  "PNG data past the last row", "the image", "the mask"):
        assert label in result.stdout, label


def test_the_sheet_cost_lines_run():
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--sheet-cost",
                             "--repeat", "1", "--build", str(BUILD)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("1 object, 1 MB name", "1 object, 9.5 MB name", "20,000 x 1,000 chars"):
        assert label in result.stdout, label


def test_size_modes_line_runs(tmp_path):
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "run.py"), "--size-modes",
                             "--samples", "6", "--repeat", "1", "--instructions-samples", "0",
                             "--build", str(BUILD)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("default run at 1.28", "--size 640x640 --fit pad", "ns/placed px"):
        assert label in result.stdout, label


def test_coco_bench_runs(tmp_path):
    """The COCO JSON bench end to end on a small generated file, and its
    Python peer writes what morvane_coco_json writes but for RLE masks
    (which it leaves as they are)."""
    import json
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "coco_bench.py"), str(BUILD),
                             str(tmp_path), "0.002", "1"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("morvane -j 1 ", "morvane -j ", "python json", "peak RSS"):
        assert label in result.stdout, label
    source = tmp_path / "instances_0.002.json"
    ours, theirs = tmp_path / "ours.json", tmp_path / "theirs.json"
    subprocess.run([str(BUILD / "morvane_coco_json"), str(source), str(ours), "2"], check=True,
                   capture_output=True)
    subprocess.run([sys.executable, str(SOURCE / "bench" / "coco_peer_json.py"), str(source),
                    str(theirs)], check=True, capture_output=True)
    a, b = json.loads(ours.read_text()), json.loads(theirs.read_text())
    for x, y in zip(a["annotations"], b["annotations"]):
        if x["iscrowd"]:
            x.pop("segmentation")
            y.pop("segmentation")
    assert a == b


def test_coco_run_bench_runs(tmp_path):
    """The whole COCO run against a VOC run of the same images, end to end
    on a few images."""
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "coco_run_bench.py"),
                             str(BUILD), str(tmp_path), "4", "1"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("voc  run of 4 images", "coco run of 4 images", "per image", "peak RSS"):
        assert label in result.stdout, label


def test_coco_check_bench_runs(tmp_path):
    """The COCO check's bench end to end on a small generated file."""
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "coco_check_bench.py"),
                             str(BUILD), str(tmp_path), "0.001", "2", "1"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("at -j 1:", "at -j 2 with a sheet:", "peak RSS", "load average after"):
        assert label in result.stdout, label


def test_coco_root_bench_runs(tmp_path):
    """A whole run and 8 shards of a generated COCO root, end to end on a
    small fraction of the full JSON."""
    result = subprocess.run([sys.executable, str(SOURCE / "bench" / "coco_root_bench.py"),
                             str(BUILD), str(tmp_path), "0.0005", "2"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for label in ("one run at -j 2", "8 shards at -j 2", "the shard that wrote the JSON",
                  "peak RSS"):
        assert label in result.stdout, label
