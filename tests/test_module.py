"""The Python module, both flavours: the Python 3 build, and the 2.7 build
loaded into Python 3 through our stand-in (Python 2's str is bytes there)."""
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

from conftest import SAMPLE, module_path, run_cli

FLAVOURS = ["py3", "py27"]


def load(flavour):
    """Loads one flavour under the name morvane, then takes it out of
    sys.modules so that the other can load too."""
    saved = sys.modules.pop("morvane", None)
    try:
        if flavour == "py3":
            loader = importlib.machinery.ExtensionFileLoader("morvane", module_path("py3"))
            spec = importlib.util.spec_from_loader("morvane", loader)
            module = importlib.util.module_from_spec(spec)
            loader.exec_module(module)
        else:
            library = ctypes.PyDLL(module_path("py27"))
            library.initmorvane.restype = None
            library.initmorvane()
            module = sys.modules["morvane"]
        return module
    finally:
        sys.modules.pop("morvane", None)
        if saved is not None:
            sys.modules["morvane"] = saved


MODULES = {flavour: load(flavour) for flavour in FLAVOURS}


@pytest.fixture(params=FLAVOURS)
def flavour(request):
    return request.param


@pytest.fixture
def morvane(flavour):
    return MODULES[flavour]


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


def test_py27_flavour_registers_itself_in_sys_modules():
    saved = sys.modules.pop("morvane", None)
    try:
        library = ctypes.PyDLL(module_path("py27"))
        library.initmorvane.restype = None
        library.initmorvane()
        assert hasattr(sys.modules["morvane"], "resize_dataset")
    finally:
        sys.modules.pop("morvane", None)
        if saved is not None:
            sys.modules["morvane"] = saved


@pytest.mark.parametrize("flavour_name,module_file_flavour,symbol", [
    ("py3", "py3", "PyInit_morvane"), ("py27", "py27", "initmorvane")])
def test_exports_only_the_initialisation_function(flavour_name, module_file_flavour, symbol):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    out = subprocess.run([nm, "-D", "--defined-only", module_path(module_file_flavour)],
                         capture_output=True, text=True, check=True).stdout
    functions = [line.split()[-1] for line in out.splitlines()
                 if line.split()[1:2] in (["T"], ["W"], ["i"])]
    assert functions == [symbol]


def takes_exactly(n):
    return f"resize_dataset() takes exactly 3 positional arguments ({n} given)"


MULTIPLE = "resize_dataset() got multiple values for keyword argument '{}'"
UNEXPECTED = "resize_dataset() got an unexpected keyword argument '{}'"
NOT_STRINGS = "resize_dataset() keywords must be strings"

# (id, positional, keywords, error message or None); I, O and S stand for
# in_dir, out_dir and resize_scale's values.
BINDING_CASES = [
    ("three positional", "IOS", {}, None),
    ("empty keyword dict", "IOS", {"__empty__": True}, None),
    ("all keywords", "", {"in_dir": "I", "out_dir": "O", "resize_scale": "S"}, None),
    ("all keywords reordered", "", {"resize_scale": "S", "in_dir": "I", "out_dir": "O"}, None),
    ("one positional", "I", {"resize_scale": "S", "out_dir": "O"}, None),
    ("two positional", "IO", {"resize_scale": "S"}, None),
    ("no arguments", "", {}, takes_exactly(0)),
    ("one argument", "I", {}, takes_exactly(1)),
    ("two arguments", "IO", {}, takes_exactly(2)),
    ("four arguments", "IOSS", {}, takes_exactly(4)),
    ("four positional and a keyword", "IOSS", {"in_dir": "I"}, takes_exactly(4)),
    ("out_dir missing", "", {"in_dir": "I", "resize_scale": "S"}, takes_exactly(1)),
    ("in_dir missing", "", {"out_dir": "O", "resize_scale": "S"}, takes_exactly(0)),
    ("resize_scale missing", "I", {"out_dir": "O"}, takes_exactly(2)),
    ("missing beats unexpected", "I", {"bogus": 1, "resize_scale": "S"}, takes_exactly(1)),
    ("missing beats duplicate", "I", {"in_dir": "I", "resize_scale": "S"}, takes_exactly(1)),
    ("in_dir twice", "IOS", {"in_dir": "I"}, MULTIPLE.format("in_dir")),
    ("out_dir twice", "IO", {"out_dir": "O", "resize_scale": "S"}, MULTIPLE.format("out_dir")),
    ("unexpected keyword", "IOS", {"bogus": 1}, UNEXPECTED.format("bogus")),
    ("first offending keyword decides", "IO", {"resize_scale": "S", "zzz": 1, "out_dir": "O"},
     UNEXPECTED.format("zzz")),
    ("non-string keyword", "IOS", {1: 2}, NOT_STRINGS),
    ("non-string keyword with a missing parameter", "I", {1: 2}, takes_exactly(1)),
]


@pytest.mark.parametrize("case", BINDING_CASES, ids=[c[0] for c in BINDING_CASES])
def test_argument_binding(morvane, case, tmp_path):
    _, positional, keywords, message = case
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    out = tmp_path / "out"
    values = {"I": str(dataset), "O": str(out), "S": 0.5}
    args = [values[letter] for letter in positional]
    kwargs = {key: values.get(value, value) if isinstance(value, str) else value
              for key, value in keywords.items() if key != "__empty__"}
    if message is None:
        assert call_with_dict(morvane.resize_dataset, args, kwargs) is None
        assert (out / "JPEGImages").is_dir() and (out / "Annotations").is_dir()
    else:
        with pytest.raises(TypeError) as raised:
            call_with_dict(morvane.resize_dataset, args, kwargs)
        assert str(raised.value) == message
        assert not out.exists()


def test_byte_string_keywords(morvane, flavour, tmp_path):
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    args = [str(dataset), str(tmp_path / "out"), 0.5]
    with pytest.raises(TypeError) as raised:
        call_with_dict(morvane.resize_dataset, args, {b"in_dir": "x"})
    # Python 2's str is a keyword like any; Python 3 takes only str.
    expected = MULTIPLE.format("in_dir") if flavour == "py27" else NOT_STRINGS
    assert str(raised.value) == expected


def run_module(morvane, *args, **kwargs):
    """One call, its progress lines captured through a replaced sys.stdout."""
    with contextlib.redirect_stdout(io.StringIO()) as out:
        morvane.resize_dataset(*args, **kwargs)
    return out.getvalue()


def tree_bytes(root):
    return {str(path.relative_to(root)): path.read_bytes()
            for path in sorted(root.rglob("*"))
            if path.is_file() and not path.name.startswith(".morvane")}


def test_same_output_as_the_command_line(morvane, dataset, tmp_path):
    cli = run_cli(dataset, tmp_path / "cli", "0.5")
    assert cli.returncode == 0, cli.stderr
    printed = run_module(morvane, str(dataset), str(tmp_path / "module"), 0.5)
    assert printed == cli.stdout
    assert tree_bytes(tmp_path / "module") == tree_bytes(tmp_path / "cli")


@pytest.mark.parametrize("path_type", ["str", "bytes", "PathLike"])
def test_path_types_and_integer_factor(morvane, flavour, path_type, tmp_path):
    convert = {"str": str, "bytes": os.fsencode, "PathLike": lambda p: p}[path_type]
    if flavour == "py27" and path_type == "PathLike":
        # Python 2 knows no path objects.
        with pytest.raises(TypeError):
            run_module(morvane, convert(SAMPLE), convert(tmp_path / "int"), 2)
        assert not (tmp_path / "int").exists()
        return
    run_module(morvane, convert(SAMPLE), convert(tmp_path / "int"), 2)
    run_module(morvane, str(SAMPLE), str(tmp_path / "float"), 2.0)
    assert tree_bytes(tmp_path / "int") == tree_bytes(tmp_path / "float")


def test_factor_is_converted_only_for_a_first_sample(morvane, tmp_path):
    dataset = tmp_path / "in"
    (dataset / "Annotations").mkdir(parents=True)
    assert morvane.resize_dataset(str(dataset), str(tmp_path / "out"), "abc") is None
    with pytest.raises(TypeError):
        morvane.resize_dataset(str(SAMPLE), str(tmp_path / "out"), "abc")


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


def test_soft_space_is_written_once_and_cleared():
    morvane = MODULES["py27"]
    out = io.StringIO()
    out.softspace = 1
    with contextlib.redirect_stdout(out), tempfile.TemporaryDirectory() as tmp:
        morvane.resize_dataset(str(SAMPLE), tmp, 0.5)
    lines = out.getvalue().split("\n")
    assert lines[0].startswith(" 1/5 ")
    assert all(line[:1] != " " for line in lines[1:])
    assert out.softspace == 0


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


def test_other_threads_run_during_a_run(morvane, tmp_path):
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
            morvane.resize_dataset(str(dataset), str(tmp_path / "out"), 2.0)
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(saved_interval)
    assert seen[-1] > seen[0], "no other thread ran while samples were rescaled"


def test_sigint_stops_between_samples(flavour, tmp_path):
    dataset = many_samples(tmp_path / "in", 60)
    out = tmp_path / "out"
    if flavour == "py3":
        load_code = f"""
            import importlib.machinery, importlib.util
            loader = importlib.machinery.ExtensionFileLoader("morvane", {module_path("py3")!r})
            spec = importlib.util.spec_from_loader("morvane", loader)
            morvane = importlib.util.module_from_spec(spec)
            loader.exec_module(morvane)"""
    else:
        load_code = f"""
            import ctypes, sys
            ctypes.PyDLL({module_path("py27")!r}).initmorvane()
            morvane = sys.modules["morvane"]"""
    code = textwrap.dedent(load_code) + textwrap.dedent(f"""
        morvane.resize_dataset({str(dataset)!r}, {str(out)!r}, 2.0)
        """)
    child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()
    assert first.startswith("1/300 "), first
    child.send_signal(signal.SIGINT)
    rest, stderr = child.communicate(timeout=60)
    assert child.returncode != 0
    assert "KeyboardInterrupt" in stderr
    printed = 1 + len(rest.splitlines())
    assert printed < 300, "the run finished before the signal"
    # Exactly the printed samples are on disk, each whole; nothing else.
    assert len(os.listdir(out / "JPEGImages")) == printed
    assert len(os.listdir(out / "Annotations")) == printed
    assert sorted(os.listdir(out)) == ["Annotations", "JPEGImages"]
