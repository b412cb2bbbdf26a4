#!/usr/bin/env python3
"""Benchmark: morvane against the straightforward Python script, and
against the floor (decode, resize and encode alone, in one process).

    bench/run                      # 500 samples, capacity, growth 1,000 -> 10,000
    bench/run --samples 200 --no-growth
    bench/run --capacity-only --repeat 5
    bench/run --dataset DIR        # an existing VOC dataset instead
    bench/run --shards 4           # also: 4 shards at once into one root
    bench/run --against OTHER      # only: this build's program against OTHER's
    bench/run --huge               # only: growth 1,000 -> 1,000,000 samples (minutes)

Beside the runs, `morvane --check` of the same dataset, at -j 1 and at the
core count; and the check with its contact sheet (--preview) on a copy
whose boxes, in nine samples of ten, have no area.

Generated datasets are photo-like: 500x375 crops of the real photos in
../shared/datasets/raccoon (the bundled samples where that is missing),
flipped and re-encoded so that every image is different, with their
annotations. Every line runs in a fresh process on a fresh output root;
each line is the best of --repeat runs (3 by default) of wall-clock time,
and the largest peak RSS among them.

The capacity line is what the machine does with the work of one
`-j N` run (N: the CPUs this process may run on) split into N
independent `-j 1` processes, each on its own slice and into its own
output root, measured in alternation with `-j N` on the union; the
ratio of the two is how much of the machine one process gets.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
PEER = ROOT / "tests" / "peer_rescale.py"
RACCOON = ROOT.parent / "shared" / "datasets" / "raccoon"
PYTHON = sys.executable


def photo_sources():
    root = RACCOON if RACCOON.is_dir() else ROOT / "data"
    return sorted((root / "JPEGImages").glob("*.jpg"))


def annotation(name, width, height):
    return f"""<annotation>
	<folder>JPEGImages</folder>
	<filename>{name}.jpg</filename>
	<size>
		<width>{width}</width>
		<height>{height}</height>
		<depth>3</depth>
	</size>
	<object>
		<name>thing</name>
		<bndbox>
			<xmin>49</xmin>
			<ymin>101</ymin>
			<xmax>301</xmax>
			<ymax>374</ymax>
		</bndbox>
	</object>
</annotation>
"""


def make_dataset(root, samples):
    """Made in a child process, so that this one stays small: a child's
    peak RSS counts the parent's memory at the fork."""
    subprocess.run([PYTHON, __file__, "--make-dataset", str(root), str(samples)], check=True)
    os.sync()  # no writeback of the new files competing with the runs


def write_dataset(root, samples, width=500, height=375):
    """`samples` different photo-like images of width x height."""
    import cv2

    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    sources = [cv2.imread(str(p)) for p in photo_sources()]
    for i in range(samples):
        image = sources[i % len(sources)]
        variant = i // len(sources)
        fitted = cv2.resize(image, (width + 40, height + 30), interpolation=cv2.INTER_AREA)
        dx, dy = variant % 41, (variant // 41) % 31
        crop = fitted[dy:dy + height, dx:dx + width]
        if variant % 2:
            crop = cv2.flip(crop, 1)
        name = f"{i:06d}"
        cv2.imwrite(str(root / "JPEGImages" / f"{name}.jpg"), crop,
                    [cv2.IMWRITE_JPEG_QUALITY, 90])
        (root / "Annotations" / f"{name}.xml").write_text(annotation(name, width, height))


def measure(command, out, repeat, env=None, status=0, stdout=subprocess.DEVNULL):
    """(best seconds, largest peak RSS in MB) of `repeat` runs of one
    command writing to `out`, which is removed after each (None: a command
    that writes nothing), each exiting with `status`. Its standard output
    goes to `stdout`: a file, or PIPE for a pipe that this process reads line
    by line as the lines come."""
    runs = []
    for _ in range(repeat):
        runs.append(measure_once(command, env, status, stdout))
        if out is not None:
            shutil.rmtree(out)
    return min(r[0] for r in runs), max(r[1] for r in runs)


def read_lines(stream):
    for _ in stream:
        pass


def measure_once(command, env, expected_status=0, stdout=subprocess.DEVNULL):
    return measure_at_once([command], env, expected_status, stdout)


def measure_at_once(commands, env, expected_status=0, stdout=subprocess.DEVNULL):
    """(seconds until the last ends, largest peak RSS in MB) of `commands`
    started together."""
    start = time.perf_counter()
    children = [subprocess.Popen(c, stdout=stdout, stderr=subprocess.PIPE, env=env)
                for c in commands]
    readers = []
    if stdout == subprocess.PIPE:
        readers = [threading.Thread(target=read_lines, args=(child.stdout,)) for child in children]
        for reader in readers:
            reader.start()
    peak = 0
    for command, child in zip(commands, children):
        _, status, usage = os.wait4(child.pid, 0)
        stderr = child.stderr.read().decode()
        child.stderr.close()
        if expected_status is not None and os.waitstatus_to_exitcode(status) != expected_status:
            sys.exit(f"failed: {' '.join(map(str, command))}\n{stderr}")
        peak = max(peak, usage.ru_maxrss / 1024)
    for reader, child in zip(readers, children):
        reader.join()
        child.stdout.close()
    return time.perf_counter() - start, peak


def measure_shards(dataset, out, scale, shards, repeat):
    """`shards` runs at once, one shard each, sharing the cores."""
    jobs = max(1, (os.cpu_count() or 1) // shards)
    commands = [[str(BUILD / "morvane"), "-j", str(jobs), "--shard", f"{k}/{shards}",
                 str(dataset), str(out), str(scale)] for k in range(shards)]
    runs = []
    for _ in range(repeat):
        runs.append(measure_at_once(commands, None))
        shutil.rmtree(out)
    return f"{shards} shards at once, -j {jobs} each", min(r[0] for r in runs), \
        max(r[1] for r in runs)


def measure_together(commands, outs):
    """(wall-clock seconds, CPU seconds) of `commands` started at once, until
    the last has ended; the CPU seconds are their user and system time
    together. The `outs` are removed afterwards."""
    start = time.perf_counter()
    children = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for c in commands]
    cpu, failed = 0.0, []
    for child, command in zip(children, commands):
        _, status, usage = os.wait4(child.pid, 0)
        cpu += usage.ru_utime + usage.ru_stime
        stderr = child.stderr.read().decode()
        child.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            failed.append(f"failed: {' '.join(map(str, command))}\n{stderr}")
    seconds = time.perf_counter() - start
    if failed:
        sys.exit("\n".join(failed))
    for out in outs:
        shutil.rmtree(out)
    return seconds, cpu


def module_command(dataset, out, scale, jobs):
    code = ("import morvane, sys; morvane.resize_dataset(sys.argv[1], sys.argv[2], "
            "float(sys.argv[3]), jobs=int(sys.argv[4]))")
    return [PYTHON, "-c", code, str(dataset), str(out), str(scale), str(jobs)]


def module_job_counts():
    """The module at one worker, four, and one per core."""
    cores = os.cpu_count() or 1
    return sorted({1, min(4, cores), cores})


def job_counts():
    cores = os.cpu_count() or 1
    counts, n = [], 2
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores] if cores > 1 else []


def floor_seconds(dataset, scale, repeat):
    best = None
    for _ in range(repeat):
        out = subprocess.run([str(BUILD / "morvane_floor"), str(dataset), str(scale)],
                             capture_output=True, text=True, check=True).stdout.split()
        best = float(out[1]) if best is None else min(best, float(out[1]))
    return best


def comparison(dataset, scale, scratch, repeat, shards):
    samples = len(os.listdir(dataset / "Annotations"))
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    lines = [("python script (cv2 + ElementTree)", [PYTHON, str(PEER)]),
             ("morvane -j 1", [str(BUILD / "morvane"), "-j", "1"])]
    lines += [(f"morvane -j {n}", [str(BUILD / "morvane"), "-j", str(n)]) for n in job_counts()]
    out = scratch / "out"
    results = []
    for label, command in lines:
        command = command + [str(dataset), str(out), str(scale)]
        results.append((label, *measure(command, out, repeat, env)))
    if shards:
        results.append(measure_shards(dataset, out, scale, shards, repeat))
    for jobs in module_job_counts():
        label = "module from Python" + (f", jobs={jobs}" if jobs > 1 else "")
        results.append((label, *measure(module_command(dataset, out, scale, jobs), out,
                                        repeat, env)))
    # The check reads what a run reads and writes nothing; a dataset of
    # ours has no problems, one given may have some (exit status 1).
    status = 0 if dataset.parent == scratch else None
    for n in [1] + job_counts()[-1:]:
        command = [str(BUILD / "morvane"), "--check", "-j", str(n), str(dataset)]
        results.append((f"morvane --check -j {n}", *measure(command, None, repeat, env, status)))
    floor = floor_seconds(dataset, scale, repeat)
    peer = results[0][1]
    j1 = results[1][1]

    print(f"\n{samples} samples at {scale}, {os.cpu_count()} cores")
    print(f"{'':36} {'seconds':>8} {'samples/s':>10} {'x script':>9} {'x floor':>8} "
          f"{'x -j 1':>7} {'peak RSS':>9}")
    for label, seconds, rss in results:
        print(f"{label:36} {seconds:8.3f} {samples / seconds:10.0f} {seconds / peer:9.3f} "
              f"{seconds / floor:8.3f} {j1 / seconds:7.2f} {rss:7.0f} MB")
    print(f"{'floor (decode + resize + encode)':36} {floor:8.3f} {samples / floor:10.0f} "
          f"{floor / peer:9.3f} {1:8.3f}")


def progress(dataset, scale, scratch, repeat):
    """The cost of the progress lines, each flushed as it is printed: the
    same run with none (-q), into a file and into a pipe read as the lines
    come."""
    samples = len(os.listdir(dataset / "Annotations"))
    cores = os.cpu_count() or 1
    out = scratch / "out"
    print(f"\nprogress lines, {samples} samples at {scale}: seconds")
    print(f"{'':14} {'-q':>7} {'file':>7} {'pipe':>7} {'pipe/-q':>8}")
    for jobs in sorted({1, cores}):
        command = [str(BUILD / "morvane"), "-j", str(jobs), str(dataset), str(out), str(scale)]
        quiet, _ = measure(command[:1] + ["-q"] + command[1:], out, repeat)
        with open(scratch / "lines", "w") as lines:
            to_file, _ = measure(command, out, repeat, stdout=lines)
        to_pipe, _ = measure(command, out, repeat, stdout=subprocess.PIPE)
        print(f"{f'morvane -j {jobs}':14} {quiet:7.3f} {to_file:7.3f} {to_pipe:7.3f} "
              f"{to_pipe / quiet:8.3f}")


def contact_sheet(dataset, scratch, repeat):
    """What --preview adds to a check where most samples have problems: the
    dataset again (its images linked) with the box of nine samples in ten
    made to have no area, so that far more samples have problems than the
    sheet shows."""
    faulty = scratch / "faulty"
    (faulty / "Annotations").mkdir(parents=True)
    (faulty / "JPEGImages").symlink_to((dataset / "JPEGImages").resolve())
    for i, xml in enumerate(sorted((dataset / "Annotations").iterdir())):
        text = xml.read_text()
        xmin = re.search(r"<xmin>([^<]*)</xmin>", text)
        if i % 10 and xmin:
            text = re.sub(r"<xmax>[^<]*</xmax>", f"<xmax>{xmin.group(1)}</xmax>", text)
        (faulty / "Annotations" / xml.name).write_text(text)
    samples = len(os.listdir(faulty / "Annotations"))
    print(f"\ncontact sheet, {samples} samples, 9 in 10 with a box without area: "
          "seconds and peak RSS")
    print(f"{'':14} {'--check':>8} {'RSS':>6} {'--preview':>10} {'RSS':>6}")
    for jobs in sorted({1, os.cpu_count() or 1}):
        check = [str(BUILD / "morvane"), "--check", "-j", str(jobs), str(faulty)]
        seconds, rss = measure(check, None, repeat, status=1)
        sheet_seconds, sheet_rss = measure(check + ["--preview", str(scratch / "sheet.jpg")],
                                           None, repeat, status=1)
        print(f"morvane -j {jobs:<3} {seconds:8.3f} {rss:3.0f} MB {sheet_seconds:10.3f} "
              f"{sheet_rss:3.0f} MB")
    shutil.rmtree(faulty)


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def link_dataset(dataset, root, copies, part=0, parts=1):
    """A dataset at `root` of the samples of `dataset`, `copies` times over
    under new names, every `parts`-th of them from `part` on; its files are
    links to the originals (copies where links cannot be made)."""
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    bases = sorted(p.stem for p in (dataset / "Annotations").iterdir())
    names = [(copy, base) for copy in range(copies) for base in bases]
    for copy, base in names[part::parts]:
        for folder, suffix in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            source = dataset / folder / (base + suffix)
            target = root / folder / f"{copy:02d}-{base}{suffix}"
            try:
                os.link(source, target)
            except OSError:
                shutil.copyfile(source, target)


def capacity(dataset, scale, scratch, repeat, samples):
    """-j N on a dataset of about `samples` samples against N independent
    -j 1 processes on N slices of it, alternated, best of `repeat` each."""
    cpus = usable_cpus()
    base = len(os.listdir(dataset / "Annotations"))
    copies = max(1, round(samples / base))
    union = scratch / "capacity"
    link_dataset(dataset, union, copies)
    slices = [scratch / f"capacity-{k}" for k in range(cpus)]
    for k, root in enumerate(slices):
        link_dataset(dataset, root, copies, k, cpus)
    morvane = str(BUILD / "morvane")
    together = [[morvane, "-j", "1", str(root), str(root) + "-out", str(scale)]
                for root in slices]
    one = [[morvane, "-j", str(cpus), str(union), str(union) + "-out", str(scale)]]
    split, whole = [], []
    for _ in range(repeat):
        split.append(measure_together(together, [c[4] for c in together]))
        whole.append(measure_together(one, [one[0][4]]))
    for root in slices + [union]:
        shutil.rmtree(root)
    split_best, whole_best = min(split), min(whole)
    print(f"\ncapacity: {base * copies} samples at {scale}, {cpus} CPUs, "
          f"best of {repeat} alternated")
    print(f"{'':36} {'seconds':>8} {'samples/s':>10} {'CPU s':>7}")
    for label, (seconds, cpu) in ((f"{cpus} x morvane -j 1, a slice each", split_best),
                                  (f"morvane -j {cpus} on the union", whole_best)):
        print(f"{label:36} {seconds:8.3f} {base * copies / seconds:10.0f} {cpu:7.2f}")
    print(f"{f'-j {cpus} / capacity':36} {split_best[0] / whole_best[0]:8.2f}")


def growth(scale, scratch, repeat):
    """Time per sample and peak RSS at 1,000 and 10,000 samples, with the
    floor's time per image at the same size: a machine that slows down under
    sustained load slows the floor too."""
    cores = os.cpu_count() or 1
    print(f"\ngrowth at {scale}: ms per sample and peak RSS")
    print(f"{'samples':>8} {'floor':>7} {'-j 1':>7} {'x floor':>8} {'RSS':>7} "
          f"{f'-j {cores}':>7} {'RSS':>7}")
    for samples in (1000, 10000):
        dataset = scratch / f"growth-{samples}"
        make_dataset(dataset, samples)
        per_sample = {}
        for jobs in (1, cores):
            out = scratch / "out"
            seconds, rss = measure([str(BUILD / "morvane"), "-j", str(jobs), str(dataset),
                                    str(out), str(scale)], out, repeat)
            per_sample[jobs] = (1000 * seconds / samples, rss)
        floor = 1000 * floor_seconds(dataset, scale, repeat) / samples
        (j1, rss1), (jn, rssn) = per_sample[1], per_sample[cores]
        print(f"{samples:8} {floor:7.3f} {j1:7.3f} {j1 / floor:8.3f} {rss1:4.0f} MB "
              f"{jn:7.3f} {rssn:4.0f} MB")
        shutil.rmtree(dataset)


HUGE_SIZES = (1000, 10000, 100000, 1000000)
HUGE_SOURCES = 2000


def link_huge_roots(scratch, sizes):
    """One root per size in `sizes`, each of that many samples named
    "<7 digits>.xml" and ".jpg", every file a hard link to one of
    HUGE_SOURCES small images (96x72) and their annotations, made once in
    a child process: the disk holds the sources and the directory entries,
    and no root is a prefix of another, since a run lists its whole root."""
    sources = scratch / "huge-sources"
    subprocess.run([PYTHON, __file__, "--make-dataset", str(sources),
                    str(min(HUGE_SOURCES, max(sizes))), "--size", "96", "72"], check=True)
    bases = sorted(p.stem for p in (sources / "Annotations").iterdir())
    roots = []
    for samples in sizes:
        root = scratch / f"huge-{samples}"
        for folder, suffix in (("JPEGImages", ".jpg"), ("Annotations", ".xml")):
            (root / folder).mkdir(parents=True)
            source_dir, target_dir = sources / folder, root / folder
            for i in range(samples):
                os.link(source_dir / (bases[i % len(bases)] + suffix),
                        target_dir / f"{i:07d}{suffix}")
        roots.append((samples, root))
    os.sync()
    return sources, roots


def run_usage(command):
    """(wall seconds, user + system CPU seconds, system seconds, peak RSS
    in MB) of one run of `command`."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    stderr = child.stderr.read().decode()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}\n{stderr}")
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_stime, usage.ru_maxrss / 1024


def huge(scale, scratch, repeat, sizes=HUGE_SIZES):
    """Time per sample (wall, and CPU with the system's share) and peak RSS
    from 1,000 to 1,000,000 samples at -j 1 and at the core count, on roots
    of hard links to a few thousand small images; best of `repeat` runs for
    the time, the largest peak RSS (one run past 100,000 samples: removing
    the output of a million takes minutes). Each run writes a fresh output
    root, removed after it."""
    cores = os.cpu_count() or 1
    sources, roots = link_huge_roots(scratch, sizes)
    print(f"\nhuge growth at {scale}, 96x72 images: us per sample (wall, CPU, system) "
          f"and peak RSS, best of {repeat}")
    print(f"{'samples':>8} {'-j':>3} {'wall':>7} {'CPU':>7} {'system':>7} {'RSS':>8}")
    try:
        for samples, root in roots:
            for jobs in sorted({1, cores}):
                out = scratch / "huge-out"
                runs = []
                for _ in range(repeat if samples <= 100000 else 1):
                    runs.append(run_usage([str(BUILD / "morvane"), "-q", "-j", str(jobs),
                                           str(root), str(out), str(scale)]))
                    subprocess.run(["rm", "-rf", str(out)], check=True)
                wall, cpu, system = (min(r[k] for r in runs) for k in range(3))
                rss = max(r[3] for r in runs)
                per = 1e6 / samples
                print(f"{samples:8} {jobs:3} {wall * per:7.1f} {cpu * per:7.1f} "
                      f"{system * per:7.1f} {rss:5.0f} MB", flush=True)
    finally:
        for _, root in roots:
            subprocess.run(["rm", "-rf", str(root)], check=True)
        shutil.rmtree(sources)


def against(dataset, scale, scratch, repeat, other):
    """This build's program against another (`other`, the program of an
    earlier build, say) on the same dataset, without progress lines, at -j 1
    and at the core count: the two alternated run by run, best of `repeat`
    each, so that the machine's load weighs on both alike."""
    cores = os.cpu_count() or 1
    programs = [("this", BUILD / "morvane"), ("other", pathlib.Path(other))]
    samples = len(os.listdir(dataset / "Annotations"))
    print(f"\nagainst {other}: {samples} samples at {scale}, best of {repeat} alternated")
    print(f"{'':12}{'this s':>9}{'other s':>9}{'this/other':>12}")
    for jobs in sorted({1, cores}):
        best = {}
        for _ in range(repeat):
            for key, program in programs:
                out = scratch / f"against-{key}"
                command = [str(program), "-q", "-j", str(jobs), str(dataset), str(out),
                           str(scale)]
                seconds = measure_once(command, None)[0]
                shutil.rmtree(out)
                best[key] = min(best.get(key, seconds), seconds)
        print(f"{'-j ' + str(jobs):12}{best['this']:9.3f}{best['other']:9.3f}"
              f"{best['this'] / best['other']:12.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=500)
    parser.add_argument("--scale", type=float, default=0.5)
    parser.add_argument("--dataset", type=pathlib.Path)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-growth", action="store_true")
    parser.add_argument("--shards", type=int, default=0,
                        help="also time this many shards run at once into one root")
    parser.add_argument("--capacity-samples", type=int, default=3000,
                        help="samples in the capacity line's dataset, the "
                             "benchmark's own linked under several names (0: none)")
    parser.add_argument("--capacity-only", action="store_true",
                        help="only the capacity line")
    parser.add_argument("--against", metavar="PROGRAM",
                        help="only time this build's program against PROGRAM, "
                             "alternated, at -j 1 and the core count")
    parser.add_argument("--huge", action="store_true",
                        help="only the growth line from 1,000 to 1,000,000 samples, on "
                             "roots of hard links to small images (minutes)")
    parser.add_argument("--huge-sizes", type=lambda text: [int(n) for n in text.split(",")],
                        default=list(HUGE_SIZES), metavar="N,N,...",
                        help="the --huge line's sample counts")
    parser.add_argument("--make-dataset", nargs=2, metavar=("DIR", "SAMPLES"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--size", nargs=2, type=int, default=(500, 375), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_dataset:
        write_dataset(pathlib.Path(args.make_dataset[0]), int(args.make_dataset[1]),
                      *args.size)
        return
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as tmp:
        scratch = pathlib.Path(tmp)
        if args.huge:
            huge(args.scale, scratch, args.repeat, args.huge_sizes)
            return
        dataset = args.dataset
        if dataset is None:
            dataset = scratch / "dataset"
            make_dataset(dataset, args.samples)
        if args.against:
            against(dataset, args.scale, scratch, args.repeat, args.against)
            return
        if not args.capacity_only:
            comparison(dataset, args.scale, scratch, args.repeat, args.shards)
            progress(dataset, args.scale, scratch, args.repeat)
            contact_sheet(dataset, scratch, args.repeat)
        if args.capacity_samples > 0:
            capacity(dataset, args.scale, scratch, args.repeat, args.capacity_samples)
        if not args.no_growth and not args.capacity_only:
            growth(args.scale, scratch, args.repeat)


if __name__ == "__main__":
    main()
