"""-j N gives what -j 1 gives: the same lines, the same files, the same
stopping point on a failure."""
import os
import shutil

import pytest

from conftest import SAMPLE, run_cli


def tree_bytes(root):
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*")) if path.is_file()}


def run_both(in_dir, tmp_path, *options, jobs=("1", "8"), in_place=False):
    results = {}
    for j in jobs:
        if in_place:
            out = tmp_path / f"j{j}"
            shutil.copytree(in_dir, out)
            source = out
        else:
            out, source = tmp_path / f"j{j}", in_dir
        result = run_cli("-j", j, *options, source, out, "0.5")
        results[j] = (result.returncode, result.stdout, result.stderr.replace(str(out), "OUT"),
                      tree_bytes(out))
    return results


@pytest.mark.parametrize("jobs", ["2", "8", "0"])
def test_same_output_whatever_the_jobs(dataset, jobs, tmp_path):
    results = run_both(dataset, tmp_path, jobs=("1", jobs))
    assert results["1"][0] == 0, results["1"][2]
    assert results[jobs] == results["1"]


def test_failure_mid_listing_stops_at_the_same_sample(dataset, tmp_path):
    broken = tmp_path / "in"
    shutil.copytree(dataset, broken)
    names = os.listdir(broken / "Annotations")
    victim = os.path.splitext(names[len(names) // 2])[0]
    (broken / "JPEGImages" / (victim + ".jpg")).write_bytes(b"not a jpeg")
    results = run_both(broken, tmp_path / "runs")
    assert results["1"][0] == 1
    assert results["8"] == results["1"]
    lines = results["1"][1].splitlines()
    assert len(lines) == len(names) // 2
    files = results["1"][3]
    assert sorted({os.path.dirname(name) for name in files}) == ["Annotations", "JPEGImages"]


def test_in_place_with_entries_sharing_a_base_name(tmp_path):
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    # Both entries name street-01's files: the second rescales the first's output.
    (dataset / "Annotations" / "street-01.copy").write_text("")
    (dataset / "Annotations" / "park-03.again.xml").write_text("")
    shutil.copy(dataset / "JPEGImages" / "park-03.jpg", dataset / "JPEGImages" / "park-03.again.jpg")
    shutil.copy(dataset / "Annotations" / "park-03.xml", dataset / "Annotations" / "park-03.again.xml")
    results = run_both(dataset, tmp_path / "runs", in_place=True)
    assert results["1"][0] == 0, results["1"][2]
    assert results["8"] == results["1"]
    lines = [line for line in results["1"][1].splitlines() if " street-01." in line]
    assert [line.split(": ")[1] for line in lines] == ["320x240 -> 160x120", "160x120 -> 80x60"]


@pytest.mark.parametrize("jobs", ["2", "8"])
def test_in_place_where_every_sample_waits_for_another(jobs, tmp_path):
    # Three entries per base name, many more samples than the workers keep
    # ahead: each sample waits for the commit of the one before it.
    dataset = tmp_path / "in"
    (dataset / "JPEGImages").mkdir(parents=True)
    (dataset / "Annotations").mkdir()
    sources = sorted((SAMPLE / "Annotations").iterdir())
    for i in range(60):
        source = sources[i % len(sources)]
        base = f"s{i:03d}"
        shutil.copy(SAMPLE / "JPEGImages" / (source.stem + ".jpg"),
                    dataset / "JPEGImages" / (base + ".jpg"))
        shutil.copy(source, dataset / "Annotations" / (base + ".xml"))
        for other in (".copy", ".again"):
            (dataset / "Annotations" / (base + other)).write_text("")
    results = run_both(dataset, tmp_path / "runs", jobs=("1", jobs), in_place=True)
    assert results["1"][0] == 0, results["1"][2]
    assert len(results["1"][1].splitlines()) == 180
    assert results[jobs] == results["1"]
