#!/usr/bin/env python3
"""Benchmark: morvane against the straightforward Python script, and
against the floor (decode, resize and encode alone, in one process).

    bench/run                      # 500 samples, capacity, growth 1,000 -> 10,000
    bench/run --samples 200 --no-growth
    bench/run --capacity-only --repeat 5
    bench/run --dataset DIR        # an existing VOC dataset instead
    bench/run --shards 4           # also: 4 shards at once into one root
    bench/run --against OTHER      # only: this build's program against OTHER's
    bench/run --shrink-only        # only: shrink-on-load and the Pillow draft pool
    bench/run --large-only --large-samples 300
    bench/run --build OTHER_BUILD  # time OTHER_BUILD's morvane and floor
    bench/run --disk-against-tmpfs # only: -j <cores>, output on the disk and on /dev/shm
    bench/run --huge               # only: growth 1,000 -> 1,000,000 samples (minutes)
    bench/run --fair-floor         # only: against the fair floor, wall, CPU, instructions
    bench/run --peers              # only: the peers' table, alone and in pools
    bench/run --hostile            # only: peak RSS of costly PNGs; PNG data past the rows
    bench/run --sheet-cost         # only: the contact sheet on long names, many objects
    bench/run --size-modes         # only: --size 640x640 --fit pad against the default run

The status line's cost: the same -q run with standard error on a
pseudo-terminal, with the status line and with --progress=never.

Beside the runs, `morvane --check` of the same dataset, at -j 1 and at the
core count; and the check with its contact sheet (--preview) on a copy
whose boxes, in nine samples of ten, have no area.

Then, on the dataset and on a photo-like 640x480 set (exact halves at
0.5): morvane exact and with --shrink-on-load (where the build has it),
and a Pillow script decoding in draft mode in a pool of processes
(bench/peer_pillow_draft.py), at one worker and at the core count; and the
quality of both modes, the mean PSNR of their output against the exact
output with --interpolation area. Last, a set of photo-like 2000x1500
images, where decoding is most of the work: the cv2 script, morvane and
the floor. These lines alternate their runs and give the median and the
best of them.

Generated datasets are photo-like: 500x375 crops of the real photos in
the real dataset raccoon (in MORVANE_DATASETS, else ../shared/datasets;
the bundled samples where that is missing),
flipped and re-encoded so that every image is different, with their
annotations; a large image is a grid of such crops of different photos,
each near its photo's own size. Every line runs in a fresh process on a
fresh output root; each line is the best of --repeat runs (3 by default)
of wall-clock time, and the largest peak RSS among them.

The capacity line is what the machine does with the work of one
`-j N` run (N: the CPUs this process may run on) split into N
independent `-j 1` processes, each on its own slice and into its own
output root, measured in alternation with `-j N` on the union; the
ratio of the two is how much of the machine one process gets.
"""
import argparse
import itertools
import os
import pathlib
import pty
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
PEER = ROOT / "tests" / "peer_rescale.py"
PILLOW_PEER = ROOT / "bench" / "peer_pillow_draft.py"
RACCOON = pathlib.Path(os.environ.get("MORVANE_DATASETS", ROOT.parent / "shared" / "datasets"),
                       "raccoon")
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


def make_dataset(root, samples, size=(500, 375)):
    """Made in a child process, so that this one stays small: a child's
    peak RSS counts the parent's memory at the fork."""
    subprocess.run([PYTHON, __file__, "--make-dataset", str(root), str(samples),
                    f"{size[0]}x{size[1]}"], check=True)
    os.sync()  # no writeback of the new files competing with the runs


def photo_tile(sources, i, width, height):
    """A width x height crop of a photo resized a little larger, flipped in
    every other round through the photos, so that no two are alike."""
    import cv2

    image = sources[i % len(sources)]
    variant = i // len(sources)
    fitted = cv2.resize(image, (width + 40, height + 30), interpolation=cv2.INTER_AREA)
    dx, dy = variant % 41, (variant // 41) % 31
    crop = fitted[dy:dy + height, dx:dx + width]
    return cv2.flip(crop, 1) if variant % 2 else crop


def photo(sources, i, width, height):
    """Sample i's image: one photo tile, or for sizes well past the photos'
    own a grid of tiles of different photos, each near its photo's size,
    so that a large image has a photo's detail in every part of it rather
    than one photo's blown up."""
    import numpy

    columns, rows = max(1, round(width / 600)), max(1, round(height / 450))
    if columns == rows == 1:
        return photo_tile(sources, i, width, height)
    xs = [width * c // columns for c in range(columns + 1)]
    ys = [height * r // rows for r in range(rows + 1)]
    grid = [[photo_tile(sources, i + 7 * (r * columns + c), xs[c + 1] - xs[c],
                        ys[r + 1] - ys[r]) for c in range(columns)] for r in range(rows)]
    return numpy.vstack([numpy.hstack(row) for row in grid])


def write_dataset(root, samples, width=500, height=375):
    """`samples` different photo-like images of width x height."""
    import cv2

    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    sources = [cv2.imread(str(p)) for p in photo_sources()]
    for i in range(samples):
        crop = photo(sources, i, width, height)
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


def measure_together(commands, outs, env=None):
    """(wall-clock seconds, CPU seconds) of `commands` started at once (in
    `env`, where given), until the last has ended; the CPU seconds are their
    user and system time together. The `outs` are removed afterwards."""
    start = time.perf_counter()
    children = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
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


def fair_floor_seconds(dataset, scale, scratch, repeat, threads=1):
    """Best wall-clock seconds of the fair floor (bench/fair_floor.cpp) as
    a whole process, on `threads` threads."""
    out = scratch / "fair-floor-out"
    return measure([str(BUILD / "morvane_fair_floor"), str(dataset), str(out), str(scale),
                    str(threads)], out, repeat)[0]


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
    floor = fair_floor_seconds(dataset, scale, scratch, repeat)
    pixels = floor_seconds(dataset, scale, repeat)
    peer = results[0][1]
    j1 = results[1][1]

    print(f"\n{samples} samples at {scale}, {os.cpu_count()} cores; x floor: against the "
          "fair floor on one thread")
    print(f"{'':36} {'seconds':>8} {'samples/s':>10} {'x script':>9} {'x floor':>8} "
          f"{'x -j 1':>7} {'peak RSS':>9}")
    for label, seconds, rss in results:
        print(f"{label:36} {seconds:8.3f} {samples / seconds:10.0f} {seconds / peer:9.3f} "
              f"{seconds / floor:8.3f} {j1 / seconds:7.2f} {rss:7.0f} MB")
    for label, seconds in (("fair floor, 1 thread", floor),
                           ("pixels only (decode+resize+encode)", pixels)):
        print(f"{label:36} {seconds:8.3f} {samples / seconds:10.0f} {seconds / peer:9.3f} "
              f"{seconds / floor:8.3f}")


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


def seconds_on_terminal(command, out):
    """Wall-clock seconds of one run whose standard error is a
    pseudo-terminal that this process drains, its output root removed after."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    while True:
        try:
            if not os.read(master, 65536):
                break
        except OSError:  # EIO: the child has closed the terminal
            break
    status = child.wait()
    seconds = time.perf_counter() - start
    os.close(master)
    if status != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    shutil.rmtree(out)
    return seconds


def status_line(dataset, scale, scratch, repeat):
    """The cost of the status line on a terminal: -q runs with standard
    error on a pseudo-terminal, --progress=never against the default (the
    status line redrawn), in alternation."""
    samples = len(os.listdir(dataset / "Annotations"))
    cores = os.cpu_count() or 1
    out = scratch / "out"
    print(f"\nstatus line on a terminal, {samples} samples at {scale}, -q: seconds")
    print(f"{'':14} {'never':>7} {'auto':>7} {'auto/never':>11}")
    for jobs in sorted({1, cores}):
        command = [str(BUILD / "morvane"), "-q", "-j", str(jobs), str(dataset), str(out),
                   str(scale)]
        never, shown = [], []
        for _ in range(repeat):
            never.append(seconds_on_terminal(command[:1] + ["--progress=never"] + command[1:],
                                             out))
            shown.append(seconds_on_terminal(command, out))
        print(f"{f'morvane -j {jobs}':14} {min(never):7.3f} {min(shown):7.3f} "
              f"{min(shown) / min(never):11.3f}")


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


def sheet_cost(scratch, repeat):
    """The contact sheet on names a cell cannot show: one object named with
    1 MB and with 9.5 MB of text (libxml2 refuses a text of 10,000,000
    bytes or more), and 20,000 objects with names of 1,000 characters, in
    one sample of the bundled park-03.jpg; --check alone and with --preview."""
    # (line, objects, characters of each name: 11 bytes in 8 characters)
    cases = [("1 object, 1 MB name", 1, (1 << 20) * 8 // 11),
             ("1 object, 9.5 MB name", 1, 9_500_000 * 8 // 11),
             ("20,000 x 1,000 chars", 20000, 1000)]
    print("\ncontact sheet on long names, one sample: seconds and peak RSS")
    print(f"{'':22} {'--check':>8} {'RSS':>6} {'--preview':>10} {'RSS':>6}")
    for label, objects, length in cases:
        root = scratch / "names"
        (root / "JPEGImages").mkdir(parents=True)
        (root / "Annotations").mkdir()
        shutil.copyfile(ROOT / "data" / "JPEGImages" / "park-03.jpg", root / "JPEGImages" / "a.jpg")
        # Arabic and Latin alternating, so that the names need shaping.
        name = ("\u0643\u062a\u0628 cat " * (length // 8 + 1))[:length]
        box = "<bndbox><xmin>4</xmin><ymin>4</ymin><xmax>40</xmax><ymax>30</ymax></bndbox>"
        with open(root / "Annotations" / "a.xml", "w", encoding="utf-8") as xml:
            xml.write("<annotation><size><width>333</width><height>250</height></size>")
            for _ in range(objects):
                xml.write(f"<object><name>{name}</name>{box}</object>")
            xml.write("</annotation>")
        check = [str(BUILD / "morvane"), "--check", str(root)]
        seconds, rss = measure(check, None, repeat)
        sheet_seconds, sheet_rss = measure(check + ["--preview", str(scratch / "sheet.png")],
                                           None, repeat)
        print(f"{label:22} {seconds:8.3f} {rss:3.0f} MB {sheet_seconds:10.3f} {sheet_rss:3.0f} MB")
        shutil.rmtree(root)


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
    fair floor's time per sample (one thread) at the same size: a machine
    that slows down under sustained load slows the floor too."""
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
        floor = 1000 * fair_floor_seconds(dataset, scale, scratch, repeat) / samples
        (j1, rss1), (jn, rssn) = per_sample[1], per_sample[cores]
        print(f"{samples:8} {floor:7.3f} {j1:7.3f} {j1 / floor:8.3f} {rss1:4.0f} MB "
              f"{jn:7.3f} {rssn:4.0f} MB")
        shutil.rmtree(dataset)


def supports_shrink_on_load():
    help_text = subprocess.run([str(BUILD / "morvane"), "--help"], capture_output=True,
                               text=True).stdout
    return "--shrink-on-load" in help_text


def timed_command(command, out):
    """A run of `command`, which writes `out`, as a function that times it
    once in a fresh process and removes `out`."""
    def run():
        seconds = measure_once(command, None)[0]
        shutil.rmtree(out)
        return seconds
    return run


def timed_floor(dataset, scale):
    def run():
        out = subprocess.run([str(BUILD / "morvane_floor"), str(dataset), str(scale)],
                             capture_output=True, text=True, check=True).stdout.split()
        return float(out[1])
    return run


def alternated(lines, repeat):
    """{label: (median, best) seconds} of the (label, timed function)
    `lines`, run one after the other `repeat` times over, so that the
    machine's load weighs on all alike."""
    times = {label: [] for label, _ in lines}
    for _ in range(repeat):
        for label, run in lines:
            times[label].append(run())
    return {label: (statistics.median(t), min(t)) for label, t in times.items()}


def morvane_line(jobs, shrink=False):
    return (f"morvane -j {jobs}" + (" --shrink-on-load" if shrink else ""),
            [str(BUILD / "morvane"), "-j", str(jobs)] + (["--shrink-on-load"] if shrink else []))


def pillow_line(jobs):
    return (f"pillow draft pool, {jobs} process" + ("es" if jobs > 1 else ""),
            [PYTHON, str(PILLOW_PEER), "-j", str(jobs)])


def shrink_on_load(sets, scale, scratch, repeat):
    """On each (name, dataset) of `sets`: morvane exact and with
    --shrink-on-load, and the Pillow draft-mode pool, at one worker and at
    the core count, alternated; then the quality of both modes' output,
    at the factor and at half of it (where a bilinear resample skips
    pixels)."""
    cores = os.cpu_count() or 1
    shrink = supports_shrink_on_load()
    out = scratch / "out"
    for name, dataset in sets:
        samples = len(os.listdir(dataset / "Annotations"))
        groups = []
        for jobs in sorted({1, cores}):
            group = [morvane_line(jobs)] + ([morvane_line(jobs, True)] if shrink else [])
            groups.append(group + [pillow_line(jobs)])
        lines = [(label, timed_command(command + [str(dataset), str(out), str(scale)], out))
                 for group in groups for label, command in group]
        times = alternated(lines, repeat)
        print(f"\nshrink-on-load, {samples} samples of {name} at {scale}, {cores} cores, "
              f"{repeat} alternated runs")
        print(f"{'':36} {'median s':>8} {'best s':>8} {'x exact':>8} {'x pillow':>8}")
        for group in groups:
            exact, pillow = times[group[0][0]][0], times[group[-1][0]][0]
            for label, _ in group:
                median, best = times[label]
                print(f"{label:36} {median:8.3f} {best:8.3f} {median / exact:8.3f} "
                      f"{median / pillow:8.3f}")
        if not shrink:
            print(f"{'morvane --shrink-on-load':36} skipped: not in {BUILD / 'morvane'}")
        for factor in (scale, scale / 2):
            quality(name, dataset, factor, scratch, shrink)


def quality(name, dataset, scale, scratch, shrink):
    """The mean PSNR over the images of the exact bilinear output, of the
    --shrink-on-load output and of the Pillow draft pool's, against the
    exact output with --interpolation area, which has no aliasing."""
    morvane = [str(BUILD / "morvane"), "-q"]
    runs = {"area": morvane + ["--interpolation", "area"], "exact bilinear": morvane}
    if shrink:
        runs["--shrink-on-load"] = morvane + ["--shrink-on-load"]
    runs["pillow draft pool"] = [PYTHON, str(PILLOW_PEER)]
    outs = {}
    for label, command in runs.items():
        outs[label] = scratch / f"quality-{len(outs)}"
        subprocess.run(command + [str(dataset), str(outs[label]), str(scale)], check=True,
                       stdout=subprocess.DEVNULL)
    # In a child process, as the datasets are made: cv2 and numpy stay out
    # of this one.
    result = subprocess.run([PYTHON, __file__, "--psnr"] + [str(o) for o in outs.values()],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    print(f"quality of {name} at {scale}: mean PSNR against --interpolation area")
    for label, line in zip(list(runs)[1:], result):
        if label.startswith("pillow") and not shrink:
            print(f"  {'--shrink-on-load':34} skipped: not in {BUILD / 'morvane'}")
        print(f"  {label:34} {line}")
    for out in outs.values():
        shutil.rmtree(out)


def write_psnr(reference, others):
    """For each of `others`, a line: the mean over the images of
    `reference`/JPEGImages of their PSNR against the same image in it,
    leaving out the images equal to it, and how many those are."""
    import cv2
    import numpy

    names = sorted(os.listdir(reference / "JPEGImages"))
    for other in others:
        values, equal = [], 0
        for name in names:
            a = cv2.imread(str(reference / "JPEGImages" / name)).astype(numpy.float64)
            b = cv2.imread(str(other / "JPEGImages" / name)).astype(numpy.float64)
            error = numpy.mean((a - b) ** 2)
            if error == 0:
                equal += 1
            else:
                values.append(10 * numpy.log10(255 ** 2 / error))
        if values:
            print(f"{statistics.mean(values):6.2f} dB, {equal} of {len(names)} images equal "
                  "to it, left out")
        else:
            print(f"equal to it in all {len(names)} images")


def large_images(scale, scratch, repeat, samples):
    """Photo-like 2000x1500 images, where decoding is most of the work: the
    cv2 script, morvane at one worker and at the core count (and with
    --shrink-on-load where the build has it) and the floor, alternated."""
    cores = os.cpu_count() or 1
    dataset = scratch / "large"
    make_dataset(dataset, samples, (2000, 1500))
    out = scratch / "out"
    shrink = supports_shrink_on_load()
    commands = [("python script (cv2 + ElementTree)", [PYTHON, str(PEER)])]
    for jobs in sorted({1, cores}):
        commands.append(morvane_line(jobs))
        if shrink:
            commands.append(morvane_line(jobs, True))
    lines = [(label, timed_command(command + [str(dataset), str(out), str(scale)], out))
             for label, command in commands]
    floor = "floor (decode + resize + encode)"
    times = alternated(lines + [(floor, timed_floor(dataset, scale))], repeat)
    print(f"\nlarge images: {samples} samples of 2000x1500 at {scale}, {cores} cores, "
          f"{repeat} alternated runs")
    print(f"{'':36} {'median s':>8} {'best s':>8} {'samples/s':>10} {'x script':>9} "
          f"{'x floor':>8}")
    for label, (median, best) in times.items():
        print(f"{label:36} {median:8.3f} {best:8.3f} {samples / median:10.1f} "
              f"{median / times[commands[0][0]][0]:9.3f} {median / times[floor][0]:8.3f}")
    if not shrink:
        print(f"{'morvane --shrink-on-load':36} skipped: not in {BUILD / 'morvane'}")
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
                    str(min(HUGE_SOURCES, max(sizes))), "96x72"], check=True)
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
    and at the core count: the two alternated run by run, best and median
    of `repeat` each, so that the machine's load weighs on both alike. Each
    run writes a fresh root, all removed at the end (see disk_against_tmpfs)."""
    cores = os.cpu_count() or 1
    programs = [("this", BUILD / "morvane"), ("other", pathlib.Path(other))]
    samples = len(os.listdir(dataset / "Annotations"))
    print(f"\nagainst {other}: {samples} samples at {scale}, {repeat} runs alternated")
    print(f"{'':8}{'this best':>10}{'other best':>11}{'this median':>12}{'other median':>13}"
          f"{'other/this':>11}")
    for jobs in sorted({1, cores}):
        outs = scratch / f"against-j{jobs}"

        def line(key, program):
            runs = itertools.count()

            def run():
                command = [str(program), "-q", "-j", str(jobs), str(dataset),
                           str(outs / f"{key}-{next(runs)}"), str(scale)]
                seconds = measure_once(command, None)[0]
                os.sync()  # no writeback of this run's files competing with the next
                return seconds
            return key, run
        try:
            timed = alternated([line(key, program) for key, program in programs], repeat)
        finally:
            shutil.rmtree(outs, ignore_errors=True)
        (this_median, this_best), (other_median, other_best) = timed["this"], timed["other"]
        print(f"{'-j ' + str(jobs):8}{this_best:10.3f}{other_best:11.3f}"
              f"{this_median:12.3f}{other_median:13.3f}{other_median / this_median:11.3f}")


def cpu_timed(commands, out, env=None):
    """A run of `commands` started together (each writing under `out`, in
    `env` where given) as a function giving (wall-clock seconds, their CPU
    seconds, user and system), in fresh processes; `out` is removed after
    each run and the file system synced, so that no writeback of one run
    weighs on the next."""
    def run():
        seconds, cpu = measure_together(commands, [], env)
        shutil.rmtree(out)
        os.sync()
        return seconds, cpu
    return run


def spread(values):
    """'median (min to max)' of `values`."""
    return (f"{statistics.median(values):7.3f} ({min(values):.3f} to {max(values):.3f})")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def callgrind_instructions(command):
    """The instructions `command` executes, by callgrind; None without valgrind."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        return None
    result = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                             *command], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"failed under callgrind: {' '.join(command)}\n{result.stderr}")
    found = re.search(r"Collected : (\d+)", result.stderr)
    return int(found.group(1)) if found else None


def fair_floor(sets, scale, scratch, repeat, instructions_samples):
    """On each (name, dataset) of `sets`: morvane -q against the fair floor
    (bench/fair_floor.cpp, the least a correct run does) at one thread and
    at the core count, exact and with shrink-on-load, alternated run by
    run: wall-clock and CPU medians with their spread, the load average
    beside them. Then, on the first `instructions_samples` samples of the
    first set, the instructions of -j 1 against the floor on one thread."""
    cores = usable_cpus()
    shrink = supports_shrink_on_load()
    out = scratch / "fair-out"
    for name, dataset in sets:
        samples = len(os.listdir(dataset / "Annotations"))
        target = [str(dataset), str(out), str(scale)]
        lines = []
        for jobs in sorted({1, cores}):
            for extra in [[]] + ([["--shrink-on-load"]] if shrink else []):
                flag = " " + extra[0] if extra else ""
                lines.append((f"morvane -j {jobs}{flag}",
                              cpu_timed([[str(BUILD / "morvane"), "-q", "-j", str(jobs), *extra,
                                          *target]], out)))
                lines.append((f"fair floor, {jobs} thread{'s' if jobs > 1 else ''}{flag}",
                              cpu_timed([[str(BUILD / "morvane_fair_floor"), *target, str(jobs),
                                          *extra]], out)))
        before = load_average()
        runs = {label: [] for label, _ in lines}
        # Each run against its floor, alternated, every other round the
        # floor first; after one run not counted, since the first run on
        # many threads after runs on one pays for the idle CPUs waking up.
        for i in range(0, len(lines), 2):
            pair = lines[i:i + 2]
            pair[0][1]()
            for round_number in range(repeat):
                for label, run in pair[::-1] if round_number % 2 else pair:
                    runs[label].append(run())
        print(f"\nfair floor, {samples} samples of {name} at {scale}, {cores} CPUs, "
              f"{repeat} alternated runs, load average {before} before, {load_average()} after")
        print(f"{'':36} {'wall seconds: median (spread)':>31} {'CPU seconds: median (spread)':>31}"
              f" {'x floor, CPU':>12}")
        for i in range(0, len(lines), 2):
            (run_label, _), (floor_label, _) = lines[i], lines[i + 1]
            run_cpu = [c for _, c in runs[run_label]]
            floor_cpu = [c for _, c in runs[floor_label]]
            ratio = statistics.median(run_cpu) / statistics.median(floor_cpu)
            for label, ratio_text in ((run_label, f"{ratio:12.3f}"), (floor_label, "")):
                wall = [w for w, _ in runs[label]]
                cpu = [c for _, c in runs[label]]
                print(f"{label:36} {spread(wall):>31} {spread(cpu):>31} {ratio_text}")
    if instructions_samples:
        name, dataset = sets[0]
        part = scratch / "fair-instructions"
        bases = sorted(p.stem for p in (dataset / "Annotations").iterdir())
        link_dataset(dataset, part, 1, 0, max(1, len(bases) // instructions_samples))
        target = [str(part), str(out), str(scale)]
        counts = []
        for command in ([str(BUILD / "morvane"), "-q", "-j", "1", *target],
                        [str(BUILD / "morvane_fair_floor"), *target, "1"]):
            counts.append(callgrind_instructions(command))
            shutil.rmtree(out)
        shutil.rmtree(part)
        if None in counts:
            print("\ninstructions: skipped, valgrind is not installed")
        else:
            taken = len(os.listdir(dataset / "Annotations")) // max(
                1, len(bases) // instructions_samples)
            print(f"\ninstructions, about {taken} samples of {name} at {scale} (callgrind): "
                  f"morvane -j 1 {counts[0]:,}, fair floor {counts[1]:,}, "
                  f"ratio {counts[0] / counts[1]:.4f}")


def peer_commands(dataset, out, scale, processes):
    """The peers a user would compare morvane with, each in `processes`
    processes (the Pillow script's own pool; the others on slices of
    `dataset`, hard links made under `out`'s parent, libvips on one thread
    each): (label, commands), or (label, why) for one that cannot run
    here; and the slices. vipsthumbnail and ImageMagick resize the images
    only; the scripts write the annotations as well."""
    import cv2

    processes = min(processes, len(os.listdir(dataset / "Annotations")))
    slices = [out.parent / f"peer-slice-{k}" for k in range(processes)]
    for k, root in enumerate(slices):
        if not root.exists():
            link_dataset(dataset, root, 1, k, processes)
    first = next((dataset / "JPEGImages").iterdir())
    height, width = cv2.imread(str(first)).shape[:2]
    size = f"{int(width * scale)}x{int(height * scale)}"
    outs = [out / f"{k}" for k in range(processes)]
    lines = [("cv2 script", [[PYTHON, str(PEER), str(root), str(o), str(scale)]
                             for root, o in zip(slices, outs)]),
             ("Pillow draft script", [[PYTHON, str(PILLOW_PEER), "-j", str(processes),
                                       str(dataset), str(out / "pillow"), str(scale)]])]
    vips = shutil.which("vipsthumbnail")
    lines.append(("vipsthumbnail, images only",
                  [["sh", "-c", f'mkdir -p "$1" && VIPS_CONCURRENCY=1 exec {vips} -s {size}! -o "$1/%s.jpg[Q=95]" '
                    f'"$2"/JPEGImages/*.jpg', "vips", str(o), str(root)]
                   for root, o in zip(slices, outs)]
                  if vips else "vipsthumbnail is not installed (Debian's libvips-tools)"))
    magick = shutil.which("mogrify")
    lines.append(("ImageMagick mogrify, images only",
                  [["sh", "-c", f'mkdir -p "$1" && exec {magick} -path "$1" -filter Triangle '
                    f'-resize {size}! -quality 95 "$2"/JPEGImages/*.jpg', "magick", str(o),
                    str(root)] for root, o in zip(slices, outs)]
                  if magick else "ImageMagick is not installed (Debian's imagemagick)"))
    return lines, slices


def peers(dataset, scale, scratch, repeat):
    """The peers' table: each peer alone (one process) and in a pool of one
    process a CPU, against morvane -j 1 and -j <cores> and the fair floor,
    alternated, wall-clock and CPU medians. A peer that is not installed is
    named with its reason; nothing here installs one."""
    cores = usable_cpus()
    samples = len(os.listdir(dataset / "Annotations"))
    out = scratch / "peers-out"
    # The peers run as a user runs them: without the sanitizers' runtime
    # that a sanitized test run preloads into its children (libvips hangs
    # under it).
    peer_env = {key: value for key, value in os.environ.items()
                if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    target = [str(dataset), str(out), str(scale)]
    lines, skipped, made = [], [], []
    for jobs in sorted({1, cores}):
        lines.append((f"morvane -j {jobs}", jobs,
                      cpu_timed([[str(BUILD / "morvane"), "-q", "-j", str(jobs), *target]], out)))
        lines.append((f"fair floor, {jobs} thread{'s' if jobs > 1 else ''}", jobs,
                      cpu_timed([[str(BUILD / "morvane_fair_floor"), *target, str(jobs)]], out)))
        pool = scratch / f"peers-{jobs}" / "out"
        pool.parent.mkdir()
        peer_lines, slices = peer_commands(dataset, pool, scale, jobs)
        made += slices
        for label, commands in peer_lines:
            label = f"{label}, {jobs} process{'es' if jobs > 1 else ''}"
            if isinstance(commands, str):
                skipped.append(f"{label}: skipped, {commands}")
            else:
                lines.append((label, jobs, cpu_timed(commands, pool, peer_env)))
    runs = {label: [] for label, _, _ in lines}
    before = load_average()
    for _ in range(repeat):
        for label, _, run in lines:
            runs[label].append(run())
    floor = {jobs: statistics.median(w for w, _ in runs[label])
             for label, jobs, _ in lines if label.startswith("fair floor")}
    print(f"\npeers, {samples} samples at {scale}, {cores} CPUs, {repeat} alternated runs, "
          f"load average {before} before, {load_average()} after")
    print(f"{'':48} {'wall: median (spread)':>31} {'CPU median':>10} {'x fair floor':>12}")
    for label, jobs, _ in lines:
        wall = [w for w, _ in runs[label]]
        cpu = statistics.median(c for _, c in runs[label])
        print(f"{label:48} {spread(wall):>31} {cpu:10.3f} "
              f"{statistics.median(wall) / floor[jobs]:12.3f}")
    for line in skipped:
        print(line)


def image_pixels(root):
    """The pixels of the images under root/JPEGImages, from their headers."""
    from PIL import Image
    total = 0
    for path in (root / "JPEGImages").iterdir():
        with Image.open(path) as image:
            total += image.size[0] * image.size[1]
    return total


def size_modes(dataset, scratch, repeat, instructions_samples):
    """--size 640x640 --fit pad against the default run at 1.28 (each
    500x375 image to the same 640x480 resampled pixels) and at 0.5, -j 1,
    alternated: CPU-time medians per pixel of the placed image (the
    resampled one) and per pixel written (the canvas), the load average
    beside them; then the instructions of both on the first
    `instructions_samples` samples (callgrind, where installed)."""
    out = scratch / "size-out"
    samples = len(os.listdir(dataset / "Annotations"))
    # (label, options, factor, pixels of each placed image)
    runs = [("default run at 1.28", [], "1.28", 640 * 480),
            ("default run at 0.5", [], "0.5", 250 * 187),
            ("--size 640x640 --fit pad", ["--size", "640x640", "--fit", "pad"], None, 640 * 480)]
    pixels = {}
    for label, options, factor, placed in runs:
        command = [str(BUILD / "morvane"), "-q", "-j", "1", *options, str(dataset), str(out)]
        command += [factor] if factor else []
        subprocess.run(command, check=True, capture_output=True)
        pixels[label] = (samples * placed, image_pixels(out), command)
        shutil.rmtree(out)
    runs = [(label, None) for label, *_ in runs]
    lines = [(label, cpu_timed([pixels[label][2]], out)) for label, _ in runs]
    times = {label: [] for label, _ in lines}
    before = load_average()
    for _ in range(repeat):
        for label, run in lines:
            times[label].append(run()[1])
    print(f"\nsize modes, {samples} samples of 500x375, -j 1, {repeat} alternated runs, "
          f"load average {before} before, {load_average()} after")
    print(f"{'':28} {'CPU s median':>12} {'ns/placed px':>13} {'ns/written px':>14}")
    for label, _ in runs:
        cpu = statistics.median(times[label])
        placed, written, _ = pixels[label]
        print(f"{label:28} {cpu:12.3f} {cpu / placed * 1e9:13.2f} {cpu / written * 1e9:14.2f}")
    if instructions_samples <= 0 or not shutil.which("valgrind"):
        return
    part = scratch / "size-instructions"
    link_dataset(dataset, part, 1, 0, max(1, samples // instructions_samples))
    count = len(os.listdir(part / "Annotations"))
    print(f"instructions on {count} samples (callgrind, load-independent)")
    for label, _ in runs:
        command = [str(part) if c == str(dataset) else c for c in pixels[label][2]]
        instructions = callgrind_instructions(command)
        shutil.rmtree(out)
        placed, written, _ = pixels[label]
        per = samples / count
        print(f"{label:28} {instructions:14,} {instructions * per / placed:13.2f} "
              f"{instructions * per / written:14.2f} per placed and written px")
    shutil.rmtree(part)


def image_sets(args, dataset, scratch, shrink_samples):
    """The shrink-on-load lines on a 640x480 set and on `dataset`, and the
    large-image lines, as the arguments ask."""
    if shrink_samples > 0 and not args.large_only:
        halves = scratch / "dataset-640x480"
        make_dataset(halves, shrink_samples, (640, 480))
        name = str(args.dataset) if args.dataset else "500x375"
        shrink_on_load([("640x480", halves), (name, dataset)], args.scale, scratch, args.repeat)
        shutil.rmtree(halves)
    if args.large_samples > 0 and not args.shrink_only:
        large_images(args.scale, scratch, args.repeat, args.large_samples)


def disk_against_tmpfs(dataset, scale, scratch, repeat, samples):
    """-j N (N: the CPUs this process may run on) on a dataset of about
    `samples` samples, its output on the disk (beside the scratch dataset)
    against the same run with its output on a tmpfs (/dev/shm), alternated
    run by run, best and median of `repeat` each: how much of the run the
    output file system's own work takes."""
    tmpfs = pathlib.Path("/dev/shm")
    if not tmpfs.is_dir():
        print("\ndisk against tmpfs: no /dev/shm here, skipped")
        return
    cpus = usable_cpus()
    base = len(os.listdir(dataset / "Annotations"))
    copies = max(1, round(samples / base))
    union = scratch / "disk-against-tmpfs"
    link_dataset(dataset, union, copies)
    # Each run into a fresh root, all removed at the end: on an ext4 without
    # a journal, files made within 30 s of removing many others wait while
    # the allocator passes over every inode just freed.
    roots = {"disk": scratch / "disk-against-tmpfs-out",
             "tmpfs": pathlib.Path(tempfile.mkdtemp(dir=tmpfs))}
    times = {key: [] for key in roots}
    try:
        for run in range(repeat):
            for key, root in roots.items():
                command = [str(BUILD / "morvane"), "-q", "-j", str(cpus), str(union),
                           str(root / str(run)), str(scale)]
                times[key].append(measure_once(command, None)[0])
                os.sync()  # no writeback of this run's files competing with the next
    finally:
        for root in roots.values():
            shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(union)
    best = {key: min(t) for key, t in times.items()}
    median = {key: sorted(t)[len(t) // 2] for key, t in times.items()}
    print(f"\ndisk against tmpfs: {base * copies} samples at {scale}, -j {cpus}, "
          f"{repeat} runs alternated")
    print(f"{'':28} {'best s':>8} {'median s':>9} {'samples/s':>10}")
    for key in roots:
        print(f"{'output on ' + key:28} {best[key]:8.3f} {median[key]:9.3f} "
              f"{base * copies / best[key]:10.0f}")
    print(f"{'disk / tmpfs':28} {best['disk'] / best['tmpfs']:8.3f} "
          f"{median['disk'] / median['tmpfs']:9.3f}")


def png_of_rows(width, height, colour_type, raw, extra=b"", palette=None, exif=None):
    """A PNG of `raw` (its filtered rows), whose compressed data are
    followed, inside the stream, by the self-contained deflate blocks
    `extra` (which decode to zeros past the rows); an eXIf chunk where
    given."""
    import struct
    import zlib

    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    compressor = zlib.compressobj(6)
    stream = compressor.compress(raw) + compressor.flush(zlib.Z_FULL_FLUSH)
    adler = zlib.adler32(raw)
    if extra:
        blocks, zeros = extra
        stream += blocks
        for _ in range(zeros >> 24):
            adler = zlib.adler32(bytes(1 << 24), adler)
        stream += b"\x01\x00\x00\xff\xff" + struct.pack(">I", adler)
    else:
        stream = stream + b"\x01\x00\x00\xff\xff" + struct.pack(">I", adler)
    head = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
    if palette is not None:
        data += chunk(b"PLTE", palette)
    if exif is not None:
        data += chunk(b"eXIf", exif)
    return data + chunk(b"IDAT", stream) + chunk(b"IEND", b"")


def trailing_blocks(megabytes):
    """Deflate blocks of about `megabytes` MB that decode to zeros: each
    16 MiB of zeros compressed alone, repeated; and the number of zeros."""
    import zlib

    compressor = zlib.compressobj(9)
    compressor.compress(b"")
    compressor.flush(zlib.Z_FULL_FLUSH)
    piece = compressor.compress(bytes(1 << 24)) + compressor.flush(zlib.Z_FULL_FLUSH)
    count = max(1, (megabytes << 20) // len(piece))
    return piece * count, count << 24


def hostile_sets(scratch, noise_side, noise_samples, large_side, large_samples):
    """The sets of the memory lines, scratch/hostile-noise: `noise_samples`
    samples of a noise_side x noise_side noise PNG with EXIF orientation 6,
    and scratch/hostile-large: `large_samples` of a large_side x large_side
    smooth PNG; each set one file, hard-linked under every name."""
    import numpy

    exif = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00"
    rng = numpy.random.default_rng(1)
    for name, side, samples in [("noise", noise_side, noise_samples),
                                ("large", large_side, large_samples)]:
        if name == "noise":
            pixels = rng.integers(0, 256, (side, side, 3), dtype=numpy.uint8)
        else:
            ramp = (numpy.arange(side, dtype=numpy.uint32) * 255 // max(1, side - 1)).astype(numpy.uint8)
            pixels = numpy.empty((side, side, 3), numpy.uint8)
            pixels[:, :, 0] = ramp[None, :]
            pixels[:, :, 1] = ramp[:, None]
            pixels[:, :, 2] = 128
        rows = numpy.zeros((side, side * 3 + 1), numpy.uint8)
        rows[:, 1:] = pixels.reshape(side, side * 3)
        png = png_of_rows(side, side, 2, rows.tobytes(), exif=exif if name == "noise" else None)
        del pixels, rows
        root = scratch / f"hostile-{name}"
        (root / "JPEGImages").mkdir(parents=True)
        (root / "Annotations").mkdir()
        first = root / "JPEGImages" / "000000.png"
        first.write_bytes(png)
        for i in range(samples):
            if i:
                os.link(first, root / "JPEGImages" / f"{i:06d}.png")
            (root / "Annotations" / f"{i:06d}.xml").write_text(annotation(f"{i:06d}", side, side))


def trailing_sets(scratch, megabytes):
    """Two one-sample sets whose PNG's compressed data run on for
    `megabytes` MB past its last row: the image, and a mask."""
    import cv2
    import numpy

    blocks = trailing_blocks(megabytes)
    width, height = 64, 48
    image_rows = bytes((width * 3 + 1) * height)
    mask_rows = bytes((width + 1) * height)
    sets = []
    for name in ("image", "mask"):
        root = scratch / f"trailing-{name}"
        (root / "JPEGImages").mkdir(parents=True)
        (root / "Annotations").mkdir()
        (root / "Annotations" / "s.xml").write_text(
            f"<annotation><size><width>{width}</width><height>{height}</height>"
            "<depth>3</depth></size></annotation>")
        if name == "image":
            image = png_of_rows(width, height, 2, image_rows, blocks)
            (root / "JPEGImages" / "s.png").write_bytes(image)
        else:
            jpeg = cv2.imencode(".jpg", numpy.zeros((height, width, 3), numpy.uint8))[1]
            (root / "JPEGImages" / "s.jpg").write_bytes(jpeg.tobytes())
            (root / "SegmentationClass").mkdir()
            mask = png_of_rows(width, height, 3, mask_rows, blocks, palette=bytes(3 * 4))
            (root / "SegmentationClass" / "s.png").write_bytes(mask)
        sets.append((name, root))
    return sets


def memory_budget_mb():
    """What the run's default budget is here: 1 GiB, or an eighth of the
    machine's memory where that is less."""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return min(1 << 30, memory // 8) / (1 << 20)


def hostile(scratch, repeat, noise_side, noise_samples, large_side, large_samples,
            trailing_mb):
    """Peak RSS of runs whose images cost the most memory, at -j 1 and at
    the core count, against the memory budget; then the time of a run and
    of a check of one sample whose PNG's compressed data go on past its
    rows, as the image and as a mask."""
    cores = usable_cpus()
    # Made in a child process, as make_dataset's are.
    subprocess.run([PYTHON, __file__, "--make-hostile", str(scratch),
                    f"{noise_side},{noise_samples},{large_side},{large_samples}"], check=True)
    os.sync()
    sets = [(name, scratch / f"hostile-{name}", samples, side)
            for name, side, samples in [("noise", noise_side, noise_samples),
                                        ("large", large_side, large_samples)]]
    print(f"\nmemory budget: peak RSS against the budget of {memory_budget_mb():.0f} MB")
    print(f"{'':46} {'-j 1':>8} {f'-j {cores}':>8}")
    scales = {"noise": "0.999", "large": "0.5"}
    for name, root, samples, side in sets:
        peaks = []
        for jobs in (1, cores):
            out = scratch / "hostile-out"
            _, rss = measure([str(BUILD / "morvane"), "-q", "-j", str(jobs), str(root), str(out),
                              scales[name]], out, repeat)
            peaks.append(rss)
        label = f"{samples} x {side}x{side} {name} PNG at {scales[name]}"
        print(f"{label:46} {peaks[0]:5.0f} MB {peaks[1]:5.0f} MB")
        shutil.rmtree(root)
    sets = trailing_sets(scratch, trailing_mb)
    print(f"\nPNG data past the last row ({trailing_mb} MB of it): seconds")
    print(f"{'':24} {'run':>8} {'--check':>8}")
    for name, root in sets:
        out = scratch / "trailing-out"
        run, _ = measure([str(BUILD / "morvane"), "-q", str(root), str(out), "0.5"], out, repeat)
        check, _ = measure([str(BUILD / "morvane"), "--check", str(root)], None, repeat)
        print(f"{'the ' + name:24} {run:8.3f} {check:8.3f}")
        shutil.rmtree(root)


def main():
    global BUILD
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
    parser.add_argument("--disk-against-tmpfs", type=int, nargs="?", const=20000,
                        metavar="SAMPLES",
                        help="only time -j <cores> with the output on the disk against "
                             "the output on /dev/shm, alternated, on SAMPLES samples "
                             "(20,000 by default) linked from the benchmark's own")
    parser.add_argument("--build", type=pathlib.Path, default=BUILD,
                        help="the build whose morvane and morvane_floor are timed "
                             "(default: build/ of this checkout)")
    parser.add_argument("--shrink-samples", type=int,
                        help="samples in the 640x480 set of the shrink-on-load lines "
                             "(default: --samples; 0: no shrink-on-load lines)")
    parser.add_argument("--large-samples", type=int, default=100,
                        help="samples in the 2000x1500 set (0: no large-image lines)")
    parser.add_argument("--shrink-only", action="store_true",
                        help="only the shrink-on-load lines")
    parser.add_argument("--large-only", action="store_true",
                        help="only the large-image lines")
    parser.add_argument("--fair-floor", action="store_true",
                        help="only morvane against the fair floor (bench/fair_floor.cpp), "
                             "exact and with shrink-on-load, at one thread and the core "
                             "count, on the dataset and a 640x480 set, alternated, in "
                             "wall-clock and CPU time; and -j 1's instructions against "
                             "the floor's (callgrind, where installed)")
    parser.add_argument("--instructions-samples", type=int, default=300,
                        help="samples of the --fair-floor instruction counts (0: none)")
    parser.add_argument("--peers", action="store_true",
                        help="only the peers' table: the cv2 script, the Pillow draft "
                             "script, vipsthumbnail and ImageMagick (images only), alone "
                             "and in a pool of one process a CPU, beside morvane and the "
                             "fair floor")
    parser.add_argument("--hostile", action="store_true",
                        help="only the memory lines (peak RSS of PNGs that take the most, "
                             "-j 1 and the core count, against the budget) and the lines "
                             "of PNGs whose data go on past their rows")
    parser.add_argument("--hostile-sizes", type=lambda text: [int(n) for n in text.split(",")],
                        default=[4400, 30, 8000, 15, 4], metavar="SIDE,N,SIDE,N,MB",
                        help="the --hostile sets: noise side and samples, large side and "
                             "samples, MB past the rows")
    parser.add_argument("--sheet-cost", action="store_true",
                        help="only: the contact sheet on long names and many objects")
    parser.add_argument("--size-modes", action="store_true",
                        help="only: --size 640x640 --fit pad against the default run, CPU "
                             "time and instructions per pixel")
    parser.add_argument("--make-dataset", nargs=3, metavar=("DIR", "SAMPLES", "SIZE"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--psnr", nargs="+", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--make-hostile", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_dataset:
        width, height = map(int, args.make_dataset[2].split("x"))
        write_dataset(pathlib.Path(args.make_dataset[0]), int(args.make_dataset[1]),
                      width, height)
        return
    if args.psnr:
        write_psnr(args.psnr[0], args.psnr[1:])
        return
    if args.make_hostile:
        hostile_sets(pathlib.Path(args.make_hostile[0]),
                     *map(int, args.make_hostile[1].split(",")))
        return
    BUILD = args.build.resolve()
    shrink_samples = args.samples if args.shrink_samples is None else args.shrink_samples
    with tempfile.TemporaryDirectory(dir=ROOT / "build") as tmp:
        scratch = pathlib.Path(tmp)
        if args.huge:
            huge(args.scale, scratch, args.repeat, args.huge_sizes)
            return
        if args.hostile:
            hostile(scratch, args.repeat, *args.hostile_sizes)
            return
        if args.sheet_cost:
            sheet_cost(scratch, args.repeat)
            return
        dataset = args.dataset
        if dataset is None:
            dataset = scratch / "dataset"
            make_dataset(dataset, args.samples)
        if args.fair_floor:
            sets = [(str(args.dataset) if args.dataset else "500x375", dataset)]
            if shrink_samples > 0:
                halves = scratch / "dataset-640x480"
                make_dataset(halves, shrink_samples, (640, 480))
                sets.append(("640x480", halves))
            fair_floor(sets, args.scale, scratch, args.repeat, args.instructions_samples)
            return
        if args.peers:
            peers(dataset, args.scale, scratch, args.repeat)
            return
        if args.size_modes:
            size_modes(dataset, scratch, args.repeat, args.instructions_samples)
            return
        if args.against:
            against(dataset, args.scale, scratch, args.repeat, args.against)
            return
        if args.shrink_only or args.large_only:
            image_sets(args, dataset, scratch, shrink_samples)
            return
        if args.disk_against_tmpfs:
            disk_against_tmpfs(dataset, args.scale, scratch, args.repeat,
                               args.disk_against_tmpfs)
            return
        if not args.capacity_only:
            comparison(dataset, args.scale, scratch, args.repeat, args.shards)
            progress(dataset, args.scale, scratch, args.repeat)
            status_line(dataset, args.scale, scratch, args.repeat)
            contact_sheet(dataset, scratch, args.repeat)
        if args.capacity_samples > 0:
            capacity(dataset, args.scale, scratch, args.repeat, args.capacity_samples)
        if not args.no_growth and not args.capacity_only:
            growth(args.scale, scratch, args.repeat)
        if not args.capacity_only:
            image_sets(args, dataset, scratch, shrink_samples)


if __name__ == "__main__":
    main()
