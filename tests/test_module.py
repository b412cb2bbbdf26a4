"""The Python 3 module, under Debian's python3 (which has cv2 for the peer
comparisons). The same binding table runs under the real Python 2.7 in
test_module_py27.py, and a short check under every other CPython 3.8+ in
test_module_pythons.py."""
import contextlib
import ctypes
import errno
import importlib.machinery
import importlib.util
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import SAMPLE, SOURCE, dataset_entries, module_path, run_cli, tree_bytes
from module_cases import (BAD_KEYWORD_VALUES, BINDING_CASES, MULTIPLE, NOT_STRINGS,
                          binding_arguments, binding_result)


def load():
    """Loads the module file under the name morvane, leaving sys.modules as
    it was."""
    loader = importlib.machinery.ExtensionFileLoader("morvane", module_path("py3"))
    spec = importlib.util.spec_from_loader("morvane", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


MODULE = load()


@pytest.fixture
def morvane():
    return MODULE


def as_text(path):
    return os.fsdecode(path)


def call_with_dict(function, args, kwargs):
    """Calls `function` with a keyword dictionary as it stands, non-string
    keys included, past Python's own checks of ** arguments."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(function, tuple(args), kwargs)


def test_module_shape(morvane):
    assert morvane.__name__ == "morvane"
    assert morvane.__doc__ is None
    assert [name for name in dir(morvane) if not name.startswith("_")] == ["resize_dataset"]
    function = morvane.resize_dataset
    assert (function.__name__, function.__module__, function.__doc__) == (
        "resize_dataset", "morvane", None)


def test_one_module_file_for_the_stable_abi():
    assert os.path.basename(module_path("py3")) == "morvane.abi3.so"
    assert sorted(os.listdir(os.path.dirname(module_path("py3")))) == ["morvane.abi3.so"]


def test_exports_only_the_initialisation_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    out = subprocess.run([nm, "-D", "--defined-only", module_path("py3")],
                         capture_output=True, text=True, check=True).stdout
    functions = [line.split()[-1] for line in out.splitlines()
                 if line.split()[1:2] in (["T"], ["W"], ["i"])]
    assert functions == ["PyInit_morvane"]


@pytest.mark.parametrize("case", BINDING_CASES, ids=[c[0] for c in BINDING_CASES])
def test_argument_binding(morvane, case, tmp_path):
    _, _, _, message = case
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    out = tmp_path / "out"
    args, kwargs = binding_arguments(case, str(dataset), str(out))
    if message is None:
        assert call_with_dict(morvane.resize_dataset, args, kwargs) == binding_result(case)
        assert (out / "JPEGImages").is_dir() and (out / "Annotations").is_dir()
    else:
        with pytest.raises(TypeError) as raised:
            call_with_dict(morvane.resize_dataset, args, kwargs)
        assert str(raised.value) == message
        assert not out.exists()


def test_byte_string_keywords(morvane, tmp_path):
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    args = [str(dataset), str(tmp_path / "out"), 0.5]
    with pytest.raises(TypeError) as raised:
        call_with_dict(morvane.resize_dataset, args, {b"in_dir": "x"})
    assert str(raised.value) == NOT_STRINGS


def run_module(morvane, *args, **kwargs):
    """One call, its progress lines captured through a replaced sys.stdout."""
    with contextlib.redirect_stdout(io.StringIO()) as out:
        morvane.resize_dataset(*args, **kwargs)
    return out.getvalue()


def test_same_output_as_the_command_line(morvane, dataset, tmp_path):
    cli = run_cli(dataset, tmp_path / "cli", "0.5")
    assert cli.returncode == 0, cli.stderr
    printed = run_module(morvane, str(dataset), str(tmp_path / "module"), 0.5)
    assert printed == cli.stdout
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")


@pytest.mark.parametrize("path_type", ["str", "bytes", "PathLike"])
def test_path_types_and_integer_factor(morvane, path_type, tmp_path):
    convert = {"str": str, "bytes": os.fsencode, "PathLike": lambda p: p}[path_type]
    run_module(morvane, convert(SAMPLE), convert(tmp_path / "int"), 2)
    run_module(morvane, str(SAMPLE), str(tmp_path / "float"), 2.0)
    assert tree_bytes(tmp_path / "int") == tree_bytes(tmp_path / "float")


def test_factor_is_converted_only_for_a_first_sample(morvane, tmp_path):
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    assert morvane.resize_dataset(str(dataset), str(tmp_path / "out"), "abc") is None
    with pytest.raises(TypeError):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), "abc")
    # Nor does the run record name a factor that was never given.
    assert not (tmp_path / "out" / ".morvane-run").exists()


@pytest.mark.parametrize("root", ["a new root", "a root with a record"])
def test_a_factor_it_cannot_read_is_the_same_type_error_into_any_root(morvane, tmp_path, root):
    """The record is compared only with arguments the run could read."""
    out = tmp_path / "out"
    if root == "a root with a record":
        run_module(morvane, str(SAMPLE), str(out), 0.5)
    record = (out / ".morvane-run").read_bytes() if out.exists() else None
    for shard in (None, (0, 2)):
        with pytest.raises(TypeError) as raised:
            morvane.resize_dataset(str(SAMPLE), str(out), "x", shard=shard)
        assert str(raised.value) == "must be real number, not str"
    assert ((out / ".morvane-run").read_bytes() if record else None) == record


def test_inputs_removed_during_a_run_are_never_taken_for_its_outputs(morvane, tmp_path):
    """The progress callable removes the inputs of the samples just ahead
    (which the workers may have read already): their freed inode numbers
    go to the run's outputs, none of which is taken for a file a later
    sample read; a sample whose inputs were gone fails only for that."""
    import cv2
    import numpy as np
    for round in range(10):
        root, out = tmp_path / f"in{round}", tmp_path / f"out{round}"
        (root / "JPEGImages").mkdir(parents=True)
        (root / "Annotations").mkdir()
        for i in range(60):
            image = np.random.default_rng(i).integers(0, 256, (72, 96, 3), dtype=np.uint8)
            cv2.imwrite(str(root / "JPEGImages" / f"s{i:03}.jpg"), image)
            (root / "Annotations" / f"s{i:03}.xml").write_text(
                "<annotation><size><width>96</width><height>72</height></size></annotation>")
        names = os.listdir(root / "Annotations")

        def progress(done, total, name):
            for later in names[done:done + 3]:
                for file in (root / "JPEGImages" / f"{later[:-4]}.jpg",
                             root / "Annotations" / later):
                    file.unlink(missing_ok=True)

        with contextlib.redirect_stdout(io.StringIO()):
            skipped = morvane.resize_dataset(str(root), str(out), 0.5, jobs=4,
                                             progress=progress, keep_going=True)
        assert all(isinstance(e, FileNotFoundError) for _, e in skipped), (round, skipped)


def shard_of_two_over_its_other_half(morvane, tmp_path):
    """OUT holds shard 1's samples at 0.25 that no run recorded."""
    out = tmp_path / "out"
    run_module(morvane, str(SAMPLE), str(out), 0.25, shard=(1, 2))
    os.remove(out / ".morvane-run")
    return out, {"shard": (0, 2)}


def refused_keyword_call(morvane, tmp_path, arrange):
    out, kwargs = arrange(morvane, tmp_path)
    with pytest.raises(ValueError) as raised:
        run_module(morvane, str(SAMPLE), str(out), 0.5, **kwargs)
    return str(raised.value)


KEYWORD_MESSAGES = [
    # (what, arrange(morvane, tmp_path) -> (OUT, keywords), what the message ends with)
    ("outputs no run made", lambda morvane, tmp_path: (
        run_module(morvane, str(SAMPLE), str(tmp_path / "out"), 0.25) and None or
        os.remove(tmp_path / "out" / ".morvane-run") or (tmp_path / "out", {})),
     "; overwrite=True replaces them"),
    ("another factor's record", lambda morvane, tmp_path: (
        run_module(morvane, str(SAMPLE), str(tmp_path / "out"), 0.25) and None or
        (tmp_path / "out", {})),
     "; overwrite=True replaces its outputs"),
    ("a shard over another shard's foreign samples", shard_of_two_over_its_other_half,
     "which the record this run starts would vouch for; rescale into an empty out_dir,"
     " or with overwrite=True and without shard"),
    ("overwriting a shard", lambda morvane, tmp_path: (
        tmp_path / "out", {"shard": (0, 2), "overwrite": True}),
     "; overwrite without shard, or rescale into a fresh root"),
]


@pytest.mark.parametrize("what, arrange, ending", KEYWORD_MESSAGES,
                         ids=[case[0] for case in KEYWORD_MESSAGES])
def test_refusals_name_the_keywords(morvane, tmp_path, what, arrange, ending):
    message = refused_keyword_call(morvane, tmp_path, arrange)
    assert message.endswith(ending), message
    assert "--" not in message, message


@pytest.mark.parametrize("absence", ["missing", "None"])
def test_lost_stdout(morvane, absence, tmp_path, monkeypatch):
    if absence == "missing":
        monkeypatch.delattr(sys, "stdout")
    else:
        monkeypatch.setattr(sys, "stdout", None)
    with pytest.raises(RuntimeError) as raised:
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), 0.5)
    monkeypatch.undo()
    assert str(raised.value) == "lost sys.stdout"
    # The run ended at the first line, after its sample was written.
    assert len(os.listdir(tmp_path / "out" / "JPEGImages")) == 1


def test_stdout_is_looked_up_for_every_line(morvane, tmp_path):
    outputs = []

    class Switching(io.StringIO):
        def write(self, text):
            outputs.append(self)
            sys.stdout = Switching()
            return super().write(text)

    with contextlib.redirect_stdout(Switching()):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), 0.5)
    # Each line goes to whatever sys.stdout is when the line is written; its
    # text and its newline go to the same object, as print() does.
    assert len(outputs) == 10
    assert all(outputs[i] is outputs[i + 1] for i in range(0, 10, 2))
    assert len(set(map(id, outputs))) == 5


def broken_dataset(tmp_path, damage):
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    damage(dataset)
    return dataset


def bad_xml(text):
    return lambda d: (d / "Annotations" / "park-03.xml").write_text(text)


ERROR_CASES = [
    ("missing annotations", lambda d: shutil.rmtree(d / "Annotations"),
     FileNotFoundError, "Annotations"),
    ("missing image", lambda d: (d / "JPEGImages" / "park-03.jpg").unlink(),
     FileNotFoundError, "JPEGImages/park-03.jpg"),
    ("coordinate not a number", bad_xml("<a><object>" + "<bndbox><xmin>x</xmin></bndbox></object></a>"),
     ValueError, "Annotations/park-03.xml"),
    ("coordinate NaN", bad_xml("<a><object><bndbox><xmin>nan</xmin></bndbox></object></a>"),
     ValueError, "Annotations/park-03.xml"),
    ("coordinate infinite", bad_xml("<a><object><bndbox><xmin>inf</xmin></bndbox></object></a>"),
     OverflowError, "Annotations/park-03.xml"),
    ("malformed XML", bad_xml("<a>\n<b></a>"), ET.ParseError, "Annotations/park-03.xml"),
    ("undecodable image", lambda d: (d / "JPEGImages" / "park-03.jpg").write_text("x"),
     RuntimeError, "JPEGImages/park-03.jpg"),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_reach_python_as_their_kind(morvane, case, tmp_path):
    _, damage, kind, file_suffix = case
    dataset = broken_dataset(tmp_path, damage)
    with pytest.raises(kind) as raised:
        run_module(morvane, str(dataset), str(tmp_path / "out"), 0.5)
    error = raised.value
    if isinstance(error, OSError):
        assert error.errno == errno.ENOENT
        assert as_text(error.filename) == str(dataset / file_suffix)
    elif isinstance(error, ET.ParseError):
        assert error.position == (2, 8)
        assert as_text(error.filename) == str(dataset / file_suffix)
    else:
        assert str(dataset / file_suffix) in str(error)
    if file_suffix == "Annotations":  # nothing is made before the input is listed
        assert not (tmp_path / "out").exists()


# A sample whose base name is not UTF-8, and the exception its failure
# raises: the message names it as os.fsdecode does.
UNDECODABLE_NAME_CASES = [
    ("coordinate not a number", "<a><object><bndbox><xmin>x</xmin></bndbox></object></a>", None,
     ValueError),
    ("coordinate infinite", "<a><object><bndbox><xmin>inf</xmin></bndbox></object></a>", None,
     OverflowError),
    ("undecodable image", "<a/>", b"x", RuntimeError),
]


@pytest.mark.parametrize("case", UNDECODABLE_NAME_CASES, ids=[c[0] for c in UNDECODABLE_NAME_CASES])
def test_messages_name_samples_that_are_not_utf8_as_fsdecode_does(morvane, case, tmp_path):
    _, annotation, image, kind = case
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    base = os.fsencode(dataset) + b"/%s/bad\xff."
    with open(base % b"Annotations" + b"xml", "w") as f:
        f.write(annotation)
    with open(base % b"JPEGImages" + b"jpg", "wb") as f:
        f.write(image or (SAMPLE / "JPEGImages" / "park-03.jpg").read_bytes())
    with pytest.raises(kind) as raised:
        run_module(morvane, str(dataset), str(tmp_path / "out"), 0.5)
    assert os.fsdecode(b"bad\xff.") in str(raised.value)
    assert not isinstance(raised.value, ValueError) or "cannot " in str(raised.value)


def test_overwrite_replaces_what_no_run_with_these_arguments_made(morvane, tmp_path):
    out = tmp_path / "out"
    run_module(morvane, str(SAMPLE), str(out), 0.25)
    before = tree_bytes(out)
    with pytest.raises(ValueError,
                       match="records a run with other arguments .*; overwrite=True replaces"):
        run_module(morvane, str(SAMPLE), str(out), 0.5)
    assert tree_bytes(out) == before
    run_module(morvane, str(SAMPLE), str(out), 0.5, overwrite=True)
    run_module(morvane, str(SAMPLE), str(tmp_path / "fresh"), 0.5)
    assert tree_bytes(out) == tree_bytes(tmp_path / "fresh")


def test_a_root_another_run_is_writing_is_refused(morvane, tmp_path):
    """BlockingIOError (EAGAIN) naming the lock file; nothing is written."""
    import fcntl
    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".morvane.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(OSError) as raised:
            run_module(morvane, str(SAMPLE), str(out), 0.5)
    error = raised.value
    assert type(error) is BlockingIOError
    assert error.errno == errno.EAGAIN
    assert as_text(error.filename) == str(out / ".morvane.lock")
    assert as_text(error.strerror) == f"another run is writing {out}"
    assert os.listdir(out) == [".morvane.lock"]


def many_samples(root, copies):
    """A dataset of `copies` copies of each bundled sample."""
    for sub in ("JPEGImages", "Annotations"):
        (root / sub).mkdir(parents=True)
    for path in (SAMPLE / "Annotations").iterdir():
        base = path.stem
        for i in range(copies):
            shutil.copy(path, root / "Annotations" / f"{base}-{i}.xml")
            shutil.copy(SAMPLE / "JPEGImages" / f"{base}.jpg",
                        root / "JPEGImages" / f"{base}-{i}.jpg")
    return root


@pytest.mark.parametrize("jobs", [1, 4])
def test_other_threads_run_during_a_run(morvane, jobs, tmp_path):
    dataset = many_samples(tmp_path / "in", 4)
    # Other threads now get the lock only when its holder lets it go.
    saved_interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0001)

    seen = []

    class Recorder(io.StringIO):
        def write(self, text):
            seen.append(ticks[0])
            return super().write(text)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        with contextlib.redirect_stdout(Recorder()):
            morvane.resize_dataset(str(dataset), str(tmp_path / "out"), 2.0, jobs=jobs)
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(saved_interval)
    assert seen[-1] > seen[0], "no other thread ran while samples were rescaled"


@pytest.mark.parametrize("jobs", [1, 4])
def test_sigint_stops_between_samples(jobs, tmp_path):
    dataset = many_samples(tmp_path / "in", 60)
    out = tmp_path / "out"
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(module_path("py3"))!r})
        import morvane
        morvane.resize_dataset({str(dataset)!r}, {str(out)!r}, 2.0, jobs={jobs})
        """)
    child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    assert first.startswith("1/300 "), first
    child.send_signal(signal.SIGINT)
    # Read on through the same buffered pipe objects: readline may already
    # hold further lines, which communicate() would skip.
    rest, stderr = child.stdout.read(), child.stderr.read()
    child.wait(timeout=60)
    assert child.returncode != 0
    assert "KeyboardInterrupt" in stderr
    printed = 1 + len(rest.splitlines())
    assert printed < 300, "the run finished before the signal"
    # Exactly the printed samples are on disk, each whole; nothing else.
    assert len(os.listdir(out / "JPEGImages")) == printed
    assert len(os.listdir(out / "Annotations")) == printed
    assert dataset_entries(out) == ["Annotations", "JPEGImages"]


@pytest.mark.parametrize("case", BAD_KEYWORD_VALUES, ids=[c[0] for c in BAD_KEYWORD_VALUES])
def test_bad_keyword_only_values_fail_before_anything_is_touched(morvane, case, tmp_path):
    _, keywords, kind = case
    with pytest.raises({"ValueError": ValueError, "TypeError": TypeError}[kind]):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), 0.5, **keywords)
    assert not (tmp_path / "out").exists()


# Keyword-only options and the command-line options they stand for.
OPTION_CASES = [
    ("max_side", None, {"max_side": 200}, ["--max-side", "200"]),
    ("max_side without upscaling", None, {"max_side": 300, "upscale": False},
     ["--max-side", "300", "--no-upscale"]),
    ("interpolation", 0.5, {"interpolation": "area"}, ["--interpolation", "area"]),
    ("rounded coordinates", 0.3, {"round_coordinates": True}, ["--round"]),
    ("quality", 0.5, {"quality": 70, "jobs": 3}, ["--quality", "70", "-j", "3"]),
    ("a pixel limit", 0.5, {"max_pixels": 0}, ["--max-pixels", "0"]),
    ("shrink on load", 0.25, {"shrink_on_load": True, "interpolation": "area"},
     ["--shrink-on-load", "--interpolation", "area"]),
]


@pytest.mark.parametrize("case", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_options_do_what_the_command_line_options_do(morvane, case, tmp_path):
    _, factor, keywords, flags = case
    operands = [str(SAMPLE), str(tmp_path / "cli")] + ([] if factor is None else [str(factor)])
    cli = run_cli(*flags, *operands)
    assert cli.returncode == 0, cli.stderr
    printed = run_module(morvane, str(SAMPLE), str(tmp_path / "module"), factor, **keywords)
    assert printed == cli.stdout
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")


def test_shards_together_give_the_tree_of_one_run_and_resume_finishes(morvane, tmp_path):
    whole = run_module(morvane, str(SAMPLE), str(tmp_path / "whole"), 0.5)
    printed = [run_module(morvane, str(SAMPLE), str(tmp_path / "shards"), 0.5, shard=(k, 3))
               for k in range(3)]
    assert sorted(line.split(" ", 1)[1] for part in printed for line in part.splitlines()) == \
        sorted(line.split(" ", 1)[1] for line in whole.splitlines())
    assert tree_bytes(tmp_path / "shards") == tree_bytes(tmp_path / "whole")
    os.remove(tmp_path / "shards" / "JPEGImages" / "park-03.jpg")
    assert run_module(morvane, str(SAMPLE), str(tmp_path / "shards"), 0.5, resume=True) == \
        "1/1 park-03.xml: 333x250 -> 166x125\n"
    assert tree_bytes(tmp_path / "shards") == tree_bytes(tmp_path / "whole")
    with pytest.raises(ValueError, match="records a run with other arguments"):
        run_module(morvane, str(SAMPLE), str(tmp_path / "shards"), 0.25, resume=True)


def test_a_pixel_limit_fails_a_larger_image(morvane, tmp_path):
    with pytest.raises(RuntimeError, match="exceeds the limit of 100 pixels"):
        run_module(morvane, str(SAMPLE), str(tmp_path / "out"), 0.5, max_pixels=100)


def test_preview_writes_the_contact_sheet_of_the_output(morvane, tmp_path):
    sheet = tmp_path / "sheet.jpg"
    run_module(morvane, str(SAMPLE), str(tmp_path / "out"), 0.5, preview=sheet)
    cli = run_cli("--check", "--preview", str(tmp_path / "cli.jpg"), str(tmp_path / "out"))
    assert cli.returncode == 0, cli.stderr
    assert sheet.read_bytes() == (tmp_path / "cli.jpg").read_bytes()


def test_preview_is_png_or_jpeg_by_its_name(morvane, tmp_path):
    for name, signature in [("sheet.png", b"\x89PNG\r\n\x1a\n"), ("sheet.JPEG", b"\xff\xd8\xff")]:
        run_module(morvane, str(SAMPLE), str(tmp_path / ("out" + name)), 0.5,
                   preview=tmp_path / name)
        assert (tmp_path / name).read_bytes().startswith(signature), name
    with pytest.raises(ValueError, match=r"^resize_dataset\(\) preview must end in .png, .jpg or"
                                         r" .jpeg, not '.*sheet.gif'$"):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), 0.5,
                               preview=tmp_path / "sheet.gif")


@pytest.mark.parametrize("jobs", [0, 4])
def test_jobs_give_the_tree_and_lines_of_one_worker(morvane, dataset, jobs, tmp_path):
    serial = run_module(morvane, str(dataset), str(tmp_path / "serial"), 0.5)
    parallel = run_module(morvane, str(dataset), str(tmp_path / "parallel"), 0.5, jobs=jobs)
    assert parallel == serial
    assert tree_bytes(tmp_path / "parallel") == tree_bytes(tmp_path / "serial")


def two_failures(dataset):
    (dataset / "JPEGImages" / "street-02.jpg").write_text("x")
    (dataset / "Annotations" / "night-04.xml").write_text("<a>\n<b></a>")


@pytest.mark.parametrize("jobs", [1, 4])
def test_a_failure_stops_where_it_stops_with_one_worker(morvane, jobs, tmp_path):
    dataset = broken_dataset(tmp_path, two_failures)
    cli = run_cli(dataset, tmp_path / "cli", "0.5")
    out = tmp_path / "module"
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        with pytest.raises(RuntimeError):
            morvane.resize_dataset(str(dataset), str(out), 0.5, jobs=jobs)
    assert printed.getvalue() == cli.stdout
    assert tree_bytes(out) == tree_bytes(tmp_path / "cli")


@pytest.mark.parametrize("jobs", [1, 4])
def test_keep_going_returns_what_it_skipped(morvane, jobs, tmp_path):
    dataset = broken_dataset(tmp_path, two_failures)
    cli = run_cli("--keep-going", dataset, tmp_path / "cli", "0.5")
    out = tmp_path / "module"
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        skipped = morvane.resize_dataset(str(dataset), str(out), 0.5, jobs=jobs,
                                         keep_going=True)
    assert printed.getvalue() == cli.stdout
    assert tree_bytes(out) == tree_bytes(tmp_path / "cli")
    assert [(name, type(error)) for name, error in skipped] == [
        ("street-02.xml", RuntimeError), ("night-04.xml", ET.ParseError)]
    assert skipped[1][1].position == (2, 8)
    assert str(dataset / "JPEGImages" / "street-02.jpg") in str(skipped[0][1])


def listing_order(dataset, tmp_path):
    """The entry names of `dataset` in the order a run takes them."""
    lines = run_cli(dataset, tmp_path / "listing", "0.5").stdout.splitlines()
    return [line.split(" ")[1].rstrip(":") for line in lines]


@pytest.mark.parametrize("jobs", [1, 4])
def test_progress_is_called_after_each_sample_s_line(morvane, jobs, tmp_path):
    order = listing_order(SAMPLE, tmp_path)
    dataset = broken_dataset(tmp_path, two_failures)
    cli = run_cli("--keep-going", dataset, tmp_path / "cli", "0.5")
    calls = []
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        def progress(done, total, name):
            lines = printed.getvalue().splitlines()
            calls.append((done, total, name, lines[-1] if lines else None,
                          threading.get_ident()))

        skipped = morvane.resize_dataset(str(dataset), str(tmp_path / "out"), 0.5, jobs=jobs,
                                         keep_going=True, progress=progress)
    assert printed.getvalue() == cli.stdout
    assert [call[:3] for call in calls] == [(i + 1, 5, name) for i, name in enumerate(order)]
    # Each sample's own line is the last one printed when it is told of;
    # a skipped sample's is the one before it.
    skipped_names = [name for name, _ in skipped]
    for done, _, name, last, _ in calls:
        if name not in skipped_names:
            assert last.startswith(f"{done}/5 {name}: "), (name, last)
    assert {call[4] for call in calls} == {threading.get_ident()}


@pytest.mark.parametrize("jobs", [1, 4])
def test_quiet_prints_no_line_and_progress_is_still_told(morvane, jobs, tmp_path, capfd):
    """What a tqdm bar driven by progress= needs: nothing else on stdout."""
    order = listing_order(SAMPLE, tmp_path)
    dataset = broken_dataset(tmp_path, two_failures)
    cli = run_cli("--keep-going", dataset, tmp_path / "cli", "0.5")
    calls = []
    skipped = morvane.resize_dataset(str(dataset), str(tmp_path / "out"), 0.5, jobs=jobs,
                                     keep_going=True, quiet=True,
                                     progress=lambda *call: calls.append(call))
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == ("", "")
    assert calls == [(i + 1, 5, name) for i, name in enumerate(order)]
    assert sorted(name for name, _ in skipped) == ["night-04.xml", "street-02.xml"]
    assert tree_bytes(tmp_path / "out") == tree_bytes(tmp_path / "cli")
    # quiet=False is the default: the lines are there.
    morvane.resize_dataset(str(SAMPLE), str(tmp_path / "loud"), 0.5, quiet=False)
    assert capfd.readouterr().out == run_cli(SAMPLE, tmp_path / "cli-loud", "0.5").stdout


def test_the_readmes_tqdm_recipe_fills_its_bar_alone(morvane, tmp_path, capfd, monkeypatch):
    tqdm = pytest.importorskip("tqdm", reason="tqdm is not installed (python3-tqdm)")
    readme = (SOURCE / "README.md").read_text()
    start = readme.index("      from tqdm import tqdm")
    end = readme.index("progress=progress)", start) + len("progress=progress)")
    recipe = textwrap.dedent(readme[start:end])
    bars = []

    class recorded_bar(tqdm.tqdm):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, file=io.StringIO(), **kwargs)
            bars.append(self)
    monkeypatch.setattr(tqdm, "tqdm", recorded_bar)
    monkeypatch.setitem(sys.modules, "morvane", morvane)
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAMPLE, tmp_path / "data")
    exec(recipe, {})
    assert capfd.readouterr().out == ""
    assert [(bar.n, bar.total) for bar in bars] == [(5, 5)]
    assert run_cli(SAMPLE, tmp_path / "cli", "0.5").returncode == 0
    assert tree_bytes(tmp_path / "out") == tree_bytes(tmp_path / "cli")


@pytest.mark.parametrize("jobs", [1, 4])
def test_an_exception_from_progress_ends_the_run_and_reaches_the_caller(morvane, jobs,
                                                                        tmp_path):
    dataset = many_samples(tmp_path / "in", 4)
    out = tmp_path / "out"

    class Enough(Exception):
        pass

    def progress(done, total, name):
        if done == 3:
            raise Enough(name)

    with contextlib.redirect_stdout(io.StringIO()) as printed:
        with pytest.raises(Enough) as raised:
            morvane.resize_dataset(str(dataset), str(out), 0.5, jobs=jobs, progress=progress)
    lines = printed.getvalue().splitlines()
    assert len(lines) == 3 and lines[2].startswith(f"3/20 {raised.value.args[0]}: ")
    # The samples it was told of stay in place, each whole; nothing else.
    assert len(os.listdir(out / "JPEGImages")) == len(os.listdir(out / "Annotations")) == 3
    assert dataset_entries(out) == ["Annotations", "JPEGImages"]


def test_progress_counts_the_samples_the_run_takes_and_names_them_as_fsdecode(morvane,
                                                                              tmp_path):
    dataset = many_samples(tmp_path / "in", 2)
    for sub, suffix in (("Annotations", ".xml"), ("JPEGImages", ".jpg")):
        shutil.copy(SAMPLE / sub / f"park-03{suffix}",
                    os.fsencode(dataset / sub) + b"/bad\xff" + suffix.encode())
    out = tmp_path / "out"
    calls = []

    def progress(done, total, name):
        calls.append((done, total, name))

    run_module(morvane, str(dataset), str(out), 0.5, shard=(0, 2), progress=progress)
    in_shard = len(calls)
    assert 0 < in_shard < 11
    assert calls == [(i + 1, in_shard, name) for i, (_, _, name) in enumerate(calls)]
    run_module(morvane, str(dataset), str(out), 0.5, resume=True, progress=progress)
    assert [call[:2] for call in calls[in_shard:]] == [(i + 1, 11 - in_shard)
                                                      for i in range(11 - in_shard)]
    assert sorted(name for _, _, name in calls) == sorted(
        os.fsdecode(name) for name in os.listdir(os.fsencode(dataset / "Annotations")))


def test_a_progress_callable_that_drops_every_reference_to_itself(morvane, tmp_path):
    calls = []
    keywords = {}

    def progress(done, total, name):
        keywords.clear()
        calls.append(done)

    keywords["progress"] = progress
    del progress
    with contextlib.redirect_stdout(io.StringIO()):
        call_with_dict(morvane.resize_dataset, (str(SAMPLE), str(tmp_path / "out"), 0.5),
                       keywords)
    assert calls == [1, 2, 3, 4, 5]


def test_a_line_that_cannot_be_written_ends_the_run_once_progress_is_told_of_it(morvane,
                                                                              tmp_path):
    # As a signal that comes during a sample does: its line is taken first,
    # the sample being in place, then progress, then the run ends.
    class Full(io.StringIO):
        def write(self, text):
            if self.getvalue().count("\n") == 2:
                raise OSError(errno.ENOSPC, "full")
            return super().write(text)

    calls = []
    out = tmp_path / "out"
    with contextlib.redirect_stdout(Full()):
        with pytest.raises(OSError, match="full"):
            morvane.resize_dataset(str(SAMPLE), str(out), 0.5,
                                   progress=lambda *call: calls.append(call[0]))
    assert calls == [1, 2, 3]
    assert len(os.listdir(out / "JPEGImages")) == 3


def test_keep_going_still_ends_at_a_failure_of_the_output(morvane, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    with pytest.raises(RuntimeError, match="lost sys.stdout"):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), 0.5, keep_going=True)


def short_ppm_dataset(root, samples=4):
    """`samples` samples whose images are PPMs cut short, which OpenCV's
    decoder refuses in a multi-line text of its own."""
    (root / "JPEGImages").mkdir(parents=True)
    (root / "Annotations").mkdir()
    for i in range(samples):
        (root / "JPEGImages" / f"s{i}.jpg").write_bytes(b"P6\n64 64\n255\n" + bytes(100))
        (root / "Annotations" / f"s{i}.xml").write_text("<annotation></annotation>")
    return root


@pytest.mark.parametrize("jobs", [1, 4])
def test_a_run_leaves_the_callers_cv2_as_it_was(morvane, tmp_path, capfd, jobs):
    """OpenCV's reason is in the one error, nothing reaches standard error,
    and the caller's log level, error callback and errors are those it had."""
    import cv2
    import numpy

    def cv2_error():
        try:
            cv2.resize(numpy.zeros((0, 0), numpy.uint8), (2, 2))
        except cv2.error as e:
            return str(e)

    dataset = short_ppm_dataset(tmp_path / "in")
    error_before = cv2_error()
    level = cv2.getLogLevel()
    caught = []
    cv2.setLogLevel(5)  # debug
    cv2.redirectError(lambda status, function, text, file, line: caught.append(text))
    try:
        capfd.readouterr()
        with pytest.raises(RuntimeError) as raised:
            morvane.resize_dataset(str(dataset), str(tmp_path / "out"), 0.5, jobs=jobs)
        assert str(raised.value).endswith(": Unexpected end of input stream")
        assert str(raised.value).count("\n") == 0
        assert capfd.readouterr() == ("", "")
        assert cv2.getLogLevel() == 5
        assert caught == []
        assert cv2_error() == error_before
        assert caught and "ssize.empty()" in caught[-1]
    finally:
        cv2.redirectError(None)
        cv2.setLogLevel(level)
def test_a_preview_in_a_dataset_folder_is_a_value_error_before_anything_is_done(morvane, tmp_path):
    shutil.copytree(SAMPLE, tmp_path / "in")
    before = tree_bytes(tmp_path)
    image = tmp_path / "in" / "JPEGImages" / "park-03.jpg"
    with pytest.raises(ValueError, match=r"^cannot write contact sheet .*park-03.jpg: it would be in"
                                         r" .*JPEGImages, which a run reads or writes"):
        morvane.resize_dataset(str(tmp_path / "in"), str(tmp_path / "out"), 0.5, preview=image)
    assert tree_bytes(tmp_path) == before
    assert not (tmp_path / "out").exists()
