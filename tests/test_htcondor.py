"""deploy/htcondor/morvane.sub, on paper (no pool here): the jobs its
queue statement makes and the arguments each one runs morvane with, read
as condor_submit reads the file's macros."""
import re
import shlex

from conftest import SOURCE

SUBMIT = SOURCE / "deploy" / "htcondor" / "morvane.sub"
GIVEN = {"N": "16", "IN": "/data/in dir", "OUT": "/data/out", "SCALE": "0.5"}


def commands():
    """The file's `name = value` commands by lower-case name, and its queue
    statement's argument; `if` blocks are left out (they only check the
    macros given)."""
    found, queue, depth = {}, None, 0
    for line in SUBMIT.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word = line.split()[0].lower()
        if word == "if":
            depth += 1
        elif word == "endif":
            depth -= 1
        elif depth == 0 and word == "queue":
            queue = line[len("queue"):].strip()
        elif depth == 0:
            name, _, value = line.partition("=")
            assert _, line
            found[name.strip().lower()] = value.strip()
    return found, queue


def expand(text, macros):
    """`text` with every $(name) replaced, as often as it takes."""
    def value(match):
        return expand(macros[match.group(1).lower()], macros)
    return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", value, text)


def condor_arguments(value):
    """The words of an `arguments` value in its new syntax: in double quotes,
    words split at spaces, single quotes keeping spaces in one."""
    assert value.startswith('"') and value.endswith('"'), value
    return shlex.split(value[1:-1])


def test_queue_n_and_process_as_k():
    found, queue = commands()
    macros = dict(found, **{name.lower(): value for name, value in GIVEN.items()})
    assert expand(queue, macros) == GIVEN["N"]
    for process in range(int(GIVEN["N"])):
        job = dict(macros, process=str(process), cluster="7")
        assert condor_arguments(expand(found["arguments"], job)) == [
            "--resume", "--wait", "-j", found["request_cpus"], "--shard", f"{process}/16",
            "--", "/data/in dir", "/data/out", "0.5"], process
        assert expand(found["output"], job) == f"morvane-7-{process}.out"


def test_a_failed_job_runs_again_but_not_one_refused():
    found, _ = commands()
    assert int(found["max_retries"]) >= 1
    assert found["retry_until"] == "2"
    assert "--resume" in found["arguments"]


def test_the_jobs_use_the_shared_file_system_and_the_installed_program():
    found, _ = commands()
    assert found["universe"] == "vanilla"
    assert found["should_transfer_files"] == "NO"
    assert found["transfer_executable"] == "false"
    assert found["executable"] == "/usr/bin/morvane"  # where the package puts it

