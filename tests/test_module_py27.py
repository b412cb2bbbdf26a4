"""The Python 2.7 module in the real CPython 2.7: each check runs a small
script under python2.7 (which has no pytest) and reads what it prints.
Skipped, saying why, where the build found no Python 2.7."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import SAMPLE, TESTS, dataset_entries, module_path, run_cli
from module_cases import BAD_KEYWORD_VALUES, BINDING_CASES, MULTIPLE, UNEXPECTED
from test_module import broken_dataset, many_samples, tree_bytes, two_failures

PYTHON27 = os.environ.get("MORVANE_PYTHON27")
pytestmark = pytest.mark.skipif(
    not PYTHON27, reason=os.environ.get("MORVANE_PY27_MISSING", "the build found no Python 2.7"))

MARK = "@report "
PRELUDE = textwrap.dedent(f"""
    import json, os, sys
    sys.path[:0] = [{os.path.dirname(module_path("py27"))!r}, {str(TESTS)!r}]
    import morvane
    MARK = {MARK!r}
    def report(value):
        sys.__stdout__.write(MARK + json.dumps(value) + "\\n")
    def failure(call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except BaseException as e:
            return [type(e).__name__, str(e)]
        return None
    """)


def python27(code, *args, env=None, check=True, prefix=()):
    """Runs PRELUDE + `code` under python2.7 with `args` as sys.argv[1:],
    the command after `prefix`."""
    result = subprocess.run([*prefix, PYTHON27, "-c", PRELUDE + textwrap.dedent(code),
                             *map(str, args)], capture_output=True, text=True, env=env)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def reported(code, *args, **kwargs):
    """The values the script passed to report(), in order."""
    out = python27(code, *args, **kwargs).stdout
    return [json.loads(line[len(MARK):]) for line in out.splitlines() if line.startswith(MARK)]


def test_module_shape_and_exports():
    [shape] = reported("""
        f = morvane.resize_dataset
        report([morvane.__name__, morvane.__doc__, sorted(n for n in dir(morvane)
                if not n.startswith("_")), f.__name__, f.__module__, f.__doc__,
                sys.modules["morvane"] is morvane])
        """)
    assert shape == ["morvane", None, ["resize_dataset"], "resize_dataset", "morvane", None,
                     True]
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    out = subprocess.run([nm, "-D", "--defined-only", module_path("py27")],
                         capture_output=True, text=True, check=True).stdout
    functions = [line.split()[-1] for line in out.splitlines()
                 if line.split()[1:2] in (["T"], ["W"], ["i"])]
    assert functions == ["initmorvane"]


@pytest.fixture(scope="module")
def binding_results(tmp_path_factory):
    """Every binding case's outcome under 2.7, keyed by its id. The call goes
    through PyObject_Call, so that non-string keys reach the function."""
    root = tmp_path_factory.mktemp("binding")
    results = reported("""
        import ctypes, module_cases
        call = ctypes.pythonapi.PyObject_Call
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object] * 3
        root = sys.argv[1]
        for n, case in enumerate(module_cases.BINDING_CASES):
            dataset = os.path.join(root, str(n), "in")
            os.makedirs(os.path.join(dataset, "Annotations"))
            out = os.path.join(root, str(n), "out")
            args, kwargs = module_cases.binding_arguments(case, dataset, out)
            try:
                result = ["result", call(morvane.resize_dataset, tuple(args), kwargs)]
            except TypeError as e:
                result = ["TypeError", str(e)]
            report([case[0], result, os.path.isdir(os.path.join(out, "JPEGImages"))])
        """, root)
    return {name: (result, created) for name, result, created in results}


@pytest.mark.parametrize("case", BINDING_CASES, ids=[c[0] for c in BINDING_CASES])
def test_argument_binding(binding_results, case):
    result, created = binding_results[case[0]]
    message = case[3]
    if message is None:
        assert result == ["result", [] if case[2].get("keep_going") else None]
        assert created
    else:
        assert result == ["TypeError", message]
        assert not created


def test_unicode_and_byte_keywords_and_bad_keyword_values(tmp_path):
    (tmp_path / "in" / "Annotations").mkdir(parents=True)
    results = reported("""
        import module_cases
        f, dataset, out = morvane.resize_dataset, sys.argv[1], sys.argv[2]
        report(failure(f, dataset, out, 0.5, **{u"in_dir": dataset}))
        report(failure(f, dataset, out, 0.5, **{u"bogus": 1}))
        report(failure(f, **{u"in_dir": dataset, u"out_dir": out, u"resize_scale": 1,
                             u"jobs": 2}))
        for _, keywords, _ in module_cases.BAD_KEYWORD_VALUES:
            report(failure(f, dataset, out + "-bad", 0.5, **keywords))
        report(os.path.exists(out + "-bad"))
        """, tmp_path / "in", tmp_path / "out")
    assert results[:3] == [["TypeError", MULTIPLE.format("in_dir")],
                           ["TypeError", UNEXPECTED.format("bogus")], None]
    assert [kind for kind, _ in results[3:-1]] == [c[2] for c in BAD_KEYWORD_VALUES]
    assert results[-1] is False


# (id, in_dir, out_dir as Python 2 expressions, the error os.listdir gives)
PATH_CASES = [
    ("an int", "1", "'out'", ["TypeError", "coercing to Unicode: need string or buffer, "
                                         "int found"]),
    ("None", "None", "'out'", ["TypeError", "coercing to Unicode: need string or buffer, "
                                           "NoneType found"]),
    ("NUL in in_dir", "'a\\0b'", "'out'", [
        "TypeError", "resize_dataset() argument 1 must be encoded string without null bytes, "
                     "not str"]),
    ("NUL in out_dir", "'in'", "'a\\0b'", [
        "TypeError", "resize_dataset() argument 2 must be encoded string without null bytes, "
                     "not str"]),
    ("unencodable unicode", "u'\\xe9'", "'out'", [
        "UnicodeEncodeError", "'ascii' codec can't encode character u'\\xe9' in position 0: "
                              "ordinal not in range(128)"]),
]


@pytest.mark.parametrize("case", PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_path_errors_are_those_of_os_functions(case, tmp_path):
    _, in_dir, out_dir, expected = case
    # An ASCII locale, so that the file-system encoding cannot encode é.
    env = dict(os.environ, LC_ALL="C", LANG="C")
    env.pop("PYTHONIOENCODING", None)
    [error] = reported(f"""
        os.chdir(sys.argv[1])
        report(failure(morvane.resize_dataset, {in_dir}, {out_dir}, 0.5))
        report(os.listdir("."))
        """, tmp_path, env=env)[:1]
    assert error == expected
    assert os.listdir(tmp_path) == []


def test_str_and_unicode_paths_give_the_command_lines_output(dataset, tmp_path):
    cli = run_cli(dataset, tmp_path / "cli", "0.5")
    assert cli.returncode == 0, cli.stderr
    unicode_dir = tmp_path / "ünï"
    shutil.copytree(dataset, unicode_dir)
    env = dict(os.environ, LC_ALL="C.UTF-8")
    result = python27("""
        morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.5)
        morvane.resize_dataset(sys.argv[3].decode("utf-8"), sys.argv[4].decode("utf-8"), 0.5)
        """, dataset, tmp_path / "str", unicode_dir, tmp_path / "unicode", env=env)
    assert result.stdout == cli.stdout * 2
    assert tree_bytes(tmp_path / "str") == tree_bytes(tmp_path / "cli")
    assert tree_bytes(tmp_path / "unicode") == tree_bytes(tmp_path / "cli")


def test_factors_of_every_number_type(tmp_path):
    python27("""
        for name, factor in [("int", 2), ("long", 2L), ("float", 2.0), ("bool", True),
                             ("one", 1.0)]:
            morvane.resize_dataset(sys.argv[1], os.path.join(sys.argv[2], name), factor)
        """, SAMPLE, tmp_path)
    assert tree_bytes(tmp_path / "int") == tree_bytes(tmp_path / "long")
    assert tree_bytes(tmp_path / "int") == tree_bytes(tmp_path / "float")
    assert tree_bytes(tmp_path / "bool") == tree_bytes(tmp_path / "one")


def test_factor_is_converted_only_for_a_first_sample(tmp_path):
    (tmp_path / "in" / "Annotations").mkdir(parents=True)
    results = reported("""
        report(failure(morvane.resize_dataset, sys.argv[1], sys.argv[3], "abc"))
        report(failure(morvane.resize_dataset, sys.argv[2], sys.argv[3], "abc"))
        """, tmp_path / "in", SAMPLE, tmp_path / "out")
    assert results == [None, ["TypeError", "a float is required"]]


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("")


# (id, damage, Python 2 exception, errno, file under the dataset or "OUT")
ERROR_CASES = [
    ("missing annotations", lambda d: shutil.rmtree(d / "Annotations"),
     "OSError", 2, "Annotations"),
    ("missing image", lambda d: (d / "JPEGImages" / "park-03.jpg").unlink(),
     "IOError", 2, "JPEGImages/park-03.jpg"),
    ("unreadable annotation", lambda d: (d / "Annotations" / "park-03.xml").chmod(0),
     "IOError", 13, "Annotations/park-03.xml"),
    ("output root not creatable", lambda d: touch(d / "blocker"),
     "OSError", 20, "blocker/out"),
    ("coordinate not a number", lambda d: (d / "Annotations" / "park-03.xml").write_text(
        "<a><object><bndbox><xmin>x</xmin></bndbox></object></a>"), "ValueError", None,
     "Annotations/park-03.xml"),
    ("coordinate infinite", lambda d: (d / "Annotations" / "park-03.xml").write_text(
        "<a><object><bndbox><xmin>inf</xmin></bndbox></object></a>"), "OverflowError", None,
     "Annotations/park-03.xml"),
    ("malformed XML", lambda d: (d / "Annotations" / "park-03.xml").write_text("<a>\n<b></a>"),
     "ParseError", None, "Annotations/park-03.xml"),
    ("undecodable image", lambda d: (d / "JPEGImages" / "park-03.jpg").write_text("x"),
     "RuntimeError", None, "JPEGImages/park-03.jpg"),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_are_those_python_2_raises(case, tmp_path):
    name, damage, kind, code, file_suffix = case
    prefix = ()
    if name == "unreadable annotation" and os.geteuid() == 0:
        # Root reads any file: the child runs without that privilege.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("root reads any file, and setpriv is not installed to drop that")
        prefix = (setpriv, "--bounding-set=-dac_override,-dac_read_search",
                  "--inh-caps=-dac_override,-dac_read_search")
    dataset = broken_dataset(tmp_path, damage)
    out = dataset / "blocker" / "out" if name.startswith("output") else tmp_path / "out"
    [error] = reported("""
        import xml.etree.ElementTree as ET
        try:
            morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.5)
        except Exception as e:
            report({"kind": type(e).__name__, "message": str(e),
                    "errno": getattr(e, "errno", None), "strerror": getattr(e, "strerror", None),
                    "filename": getattr(e, "filename", None),
                    "position": getattr(e, "position", None),
                    "io": isinstance(e, IOError), "parse": isinstance(e, ET.ParseError)})
        """, dataset, out, prefix=prefix)
    assert error["kind"] == kind
    target = str(dataset / file_suffix)
    if code is not None:
        assert (error["errno"], error["filename"]) == (code, target)
        assert error["strerror"] == os.strerror(code)
        assert error["io"] == (kind == "IOError")
    elif kind == "ParseError":
        assert error["parse"] and error["position"] == [2, 8]
        assert error["filename"] == target
    else:
        assert target in error["message"]


def test_print_statement_soft_space_and_replaced_stdout(tmp_path):
    result = python27("""
        import StringIO
        print "x",
        morvane.resize_dataset(sys.argv[1], sys.argv[2] + "/a", 0.5)
        sys.stdout = StringIO.StringIO()
        print "y",
        morvane.resize_dataset(sys.argv[1], sys.argv[2] + "/b", 0.5)
        captured = sys.stdout.getvalue()
        class Writer(object):
            def __init__(self):
                self.parts = []
            def write(self, text):
                self.parts.append(text)
        sys.stdout = Writer()
        morvane.resize_dataset(sys.argv[1], sys.argv[2] + "/c", 0.5)
        written = sys.stdout.parts
        del sys.stdout
        error = failure(morvane.resize_dataset, sys.argv[1], sys.argv[2] + "/d", 0.5)
        report([captured, written, error, len(os.listdir(sys.argv[2] + "/d/JPEGImages"))])
        """, SAMPLE, tmp_path)
    cli = run_cli(SAMPLE, tmp_path / "cli", "0.5").stdout
    first, report_line = result.stdout.split(MARK)
    assert first == "x " + cli
    captured, written, error, written_samples = json.loads(report_line)
    assert captured == "y " + cli
    assert "".join(written) == cli
    assert error == ["RuntimeError", "lost sys.stdout"]
    assert written_samples == 1


def test_jobs_and_keep_going(tmp_path):
    dataset = broken_dataset(tmp_path, two_failures)
    cli = run_cli("--keep-going", dataset, tmp_path / "cli", "0.5")
    [serial, parallel] = reported("""
        import StringIO, xml.etree.ElementTree as ET
        for jobs in (1, 4):
            sys.stdout = StringIO.StringIO()
            skipped = morvane.resize_dataset(sys.argv[1], "%s-%d" % (sys.argv[2], jobs), 0.5,
                                             jobs=jobs, keep_going=True)
            report([sys.stdout.getvalue(), [(name, type(e).__name__) for name, e in skipped]])
        """, dataset, tmp_path / "module")
    assert serial == parallel
    assert serial == [cli.stdout, [["street-02.xml", "RuntimeError"],
                                   ["night-04.xml", "ParseError"]]]
    for jobs in (1, 4):
        assert tree_bytes(tmp_path / f"module-{jobs}") == tree_bytes(tmp_path / "cli")


def test_progress_is_called_after_each_line_and_what_it_raises_ends_the_run(tmp_path):
    order = [line.split(" ")[1].rstrip(":")
             for line in run_cli(SAMPLE, tmp_path / "cli", "0.5").stdout.splitlines()]
    dataset = many_samples(tmp_path / "in", 4)
    results = reported("""
        import StringIO
        class Enough(Exception):
            pass
        for jobs in (1, 4):
            sys.stdout = StringIO.StringIO()
            calls = []
            def progress(done, total, name):
                calls.append([done, total, type(name).__name__, name,
                              sys.stdout.getvalue().splitlines()[-1]])
            morvane.resize_dataset(sys.argv[1], "%s-%d" % (sys.argv[3], jobs), 0.5, jobs=jobs,
                                   progress=progress)
            report(calls)
            def stop(done, total, name):
                if done == 3:
                    raise Enough(name)
            out = "%s-stopped-%d" % (sys.argv[3], jobs)
            sys.stdout = StringIO.StringIO()
            error = failure(morvane.resize_dataset, sys.argv[2], out, 0.5, jobs=jobs,
                            progress=stop)
            report([error, len(sys.stdout.getvalue().splitlines()),
                    len(os.listdir(os.path.join(out, "JPEGImages")))])
        """, SAMPLE, dataset, tmp_path / "module")
    for calls in results[0::2]:
        assert [call[:4] for call in calls] == [[i + 1, 5, "str", name]
                                                 for i, name in enumerate(order)]
        assert all(call[4].startswith("%d/5 %s: " % (call[0], call[3])) for call in calls)
    for error, printed, written in results[1::2]:
        assert error[0] == "Enough" and (printed, written) == (3, 3)


def test_quiet_prints_no_line_and_progress_is_still_called(tmp_path):
    order = [line.split(" ")[1].rstrip(":")
             for line in run_cli(SAMPLE, tmp_path / "cli", "0.5").stdout.splitlines()]
    results = reported("""
        import StringIO
        for jobs in (1, 4):
            sys.stdout = StringIO.StringIO()
            calls = []
            def progress(done, total, name):
                calls.append([done, total, name])
            morvane.resize_dataset(sys.argv[1], "%s-%d" % (sys.argv[2], jobs), 0.5, jobs=jobs,
                                   quiet=True, progress=progress)
            report([sys.stdout.getvalue(), calls])
        """, SAMPLE, tmp_path / "module")
    for printed, calls in results:
        assert printed == ""
        assert calls == [[i + 1, 5, name] for i, name in enumerate(order)]
    for jobs in (1, 4):
        assert tree_bytes(tmp_path / f"module-{jobs}") == tree_bytes(tmp_path / "cli")


def test_a_root_another_run_is_writing_is_an_ioerror(tmp_path):
    import errno
    import fcntl
    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".morvane.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        [raised] = reported("""
            try:
                morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.5)
            except EnvironmentError as e:
                report([type(e).__name__, e.errno, e.filename, e.strerror])
            """, SAMPLE, out)
    assert raised == ["IOError", errno.EAGAIN, str(out / ".morvane.lock"),
                      f"another run is writing {out}"]
    assert os.listdir(out) == [".morvane.lock"]


def test_options_give_the_command_lines_output(tmp_path):
    cli = run_cli("--max-side", "200", "--interpolation", "area", "--round", "--quality", "80",
                  SAMPLE, tmp_path / "cli")
    assert cli.returncode == 0, cli.stderr
    [printed] = reported("""
        import StringIO
        sys.stdout = StringIO.StringIO()
        morvane.resize_dataset(sys.argv[1], sys.argv[2], None, max_side=200L,
                               interpolation=u"area", round_coordinates=1, quality=80)
        report(sys.stdout.getvalue())
        """, SAMPLE, tmp_path / "module")
    assert printed == cli.stdout
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")


def test_shrink_on_load_gives_the_command_lines_output(tmp_path):
    cli = run_cli("--shrink-on-load", SAMPLE, tmp_path / "cli", "0.25")
    assert cli.returncode == 0, cli.stderr
    reported("""
        import StringIO
        sys.stdout = StringIO.StringIO()
        morvane.resize_dataset(sys.argv[1], sys.argv[2], 0.25, shrink_on_load=True)
        report(sys.stdout.getvalue())
        """, SAMPLE, tmp_path / "module")
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")
    exact = run_cli(SAMPLE, tmp_path / "exact", "0.25")
    assert exact.returncode == 0, exact.stderr
    assert tree_bytes(tmp_path / "exact") != tree_bytes(tmp_path / "cli")


def test_other_threads_run_meanwhile(tmp_path):
    dataset = many_samples(tmp_path / "in", 4)
    [ran] = reported("""
        import threading, time, StringIO
        sys.setcheckinterval(1000000)
        ticks, seen, stop = [0], [], threading.Event()
        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.0001)
        class Recorder(StringIO.StringIO):
            def write(self, text):
                seen.append(ticks[0])
                StringIO.StringIO.write(self, text)
        worker = threading.Thread(target=count)
        worker.start()
        sys.stdout = Recorder()
        morvane.resize_dataset(sys.argv[1], sys.argv[2], 2.0)
        stop.set()
        worker.join()
        report(seen[-1] > seen[0])
        """, dataset, tmp_path / "out")
    assert ran


def test_keyboard_interrupt_between_samples(tmp_path):
    dataset = many_samples(tmp_path / "in", 60)
    out = tmp_path / "out"
    child = subprocess.Popen(
        [PYTHON27, "-u", "-c", PRELUDE + "morvane.resize_dataset(sys.argv[1], sys.argv[2], 2.0)",
         str(dataset), str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    assert first.startswith("1/300 "), first
    child.send_signal(signal.SIGINT)
    # Read on through the same buffered pipe objects: readline may already
    # hold further lines, which communicate() would skip.
    rest, stderr = child.stdout.read(), child.stderr.read()
    child.wait(timeout=60)
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr
    printed = 1 + len(rest.splitlines())
    assert printed < 300, "the run finished before the signal"
    assert len(os.listdir(out / "JPEGImages")) == printed
    assert dataset_entries(out) == ["Annotations", "JPEGImages"]


def test_no_growth_over_a_thousand_calls(tmp_path):
    good = many_samples(tmp_path / "good", 0)  # the layout alone
    shutil.copy(SAMPLE / "Annotations" / "night-04.xml", good / "Annotations")
    shutil.copy(SAMPLE / "JPEGImages" / "night-04.jpg", good / "JPEGImages")
    bad = broken_dataset(tmp_path, lambda d: (d / "JPEGImages" / "park-03.jpg").unlink())
    [growth] = reported("""
        import gc, StringIO
        sys.stdout = StringIO.StringIO()
        def rss_kb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        def calls(n):
            for i in range(n):
                sys.stdout = StringIO.StringIO()
                morvane.resize_dataset(sys.argv[1], sys.argv[3], 0.5)
                try:
                    morvane.resize_dataset(sys.argv[2], sys.argv[3], 0.5, keep_going=i % 2)
                except IOError:
                    pass
        calls(100)
        gc.collect()
        before = rss_kb(), len(gc.get_objects())
        calls(1000)
        gc.collect()
        after = rss_kb(), len(gc.get_objects())
        report([after[0] - before[0], after[1] - before[1]])
        """, good, bad, tmp_path / "out")
    rss_kb, objects = growth
    assert objects <= 10, growth
    # AddressSanitizer keeps freed memory in quarantine.
    if not os.environ.get("MORVANE_SANITIZED"):
        assert rss_kb < 2048, growth


def test_names_with_control_characters_and_bytes_that_are_not_utf8(tmp_path):
    """The lines carry a name as listed, for the caller to show; a failing
    sample's ValueError names it byte for byte, never with an empty
    message; overwrite=True lets a second factor into the same root."""
    dataset = tmp_path / "in"
    shutil.copytree(SAMPLE, dataset)
    base = os.fsencode(dataset) + b"/%s/odd\x1b[31m\n\xff"
    with open(base % b"Annotations" + b".xml", "w") as f:
        f.write("<a><object><bndbox><xmin>x</xmin></bndbox></object></a>")
    shutil.copy(SAMPLE / "JPEGImages" / "park-03.jpg", base % b"JPEGImages" + b".jpg")
    [result] = reported("""
        import io
        lines = []
        class Out(object):
            softspace = 0
            def write(self, text):
                lines.append(text)
        sys.stdout = Out()
        error = failure(morvane.resize_dataset, sys.argv[1], sys.argv[2], 0.5, keep_going=False)
        sys.stdout = sys.__stdout__
        again = failure(morvane.resize_dataset, sys.argv[1], sys.argv[2], 0.25)
        over = failure(morvane.resize_dataset, sys.argv[1], sys.argv[3], 0.25, overwrite=True)
        text = lambda f: f and [f[0], f[1].decode("latin-1")]
        report([error[0], error[1].decode("latin-1"), text(again), text(over)])
        """, dataset, tmp_path / "out", tmp_path / "out")
    kind, message, again, over = result
    assert kind == "ValueError"
    assert "odd\x1b[31m\n\xff.xml" in message
    assert again[0] == "ValueError" and "; overwrite=True replaces" in again[1]
    assert over is not None and over[0] == "ValueError"  # the odd sample still fails


def test_a_factor_it_cannot_read_and_refusals_in_keywords(tmp_path):
    """As on Python 3: the same TypeError into a root whose record names
    another run, and refusals that name the keywords."""
    [result] = reported("""
        out = sys.argv[2]
        fresh = failure(morvane.resize_dataset, sys.argv[1], sys.argv[3], "x")
        morvane.resize_dataset(sys.argv[1], out, 0.5)
        recorded = failure(morvane.resize_dataset, sys.argv[1], out, "x")
        other = failure(morvane.resize_dataset, sys.argv[1], out, 0.25)
        shard = failure(morvane.resize_dataset, sys.argv[1], out, 0.5, shard=(0, 2),
                        overwrite=True)
        report([fresh, recorded, other, shard])
        """, SAMPLE, tmp_path / "out", tmp_path / "fresh")
    fresh, recorded, other, shard = result
    assert fresh == recorded == ["TypeError", "a float is required"]
    assert other[0] == "ValueError" and other[1].endswith("; overwrite=True replaces its outputs")
    assert shard[0] == "ValueError" and "overwrite without shard," in shard[1]
