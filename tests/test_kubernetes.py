"""deploy/kubernetes, on paper (no cluster here): the Job's fields that make
its pods one run of N shards, read from job.yaml, and the Dockerfile's
image made from the Debian package."""
import re

import pytest

from conftest import SOURCE

yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed (tools/setup.sh "
                           "installs it)")

DEPLOY = SOURCE / "deploy" / "kubernetes"


@pytest.fixture(scope="module")
def job():
    with open(DEPLOY / "job.yaml") as text:
        return yaml.safe_load(text)


def pod_environment(container, index):
    """The variables a pod of `index` has, as the Job controller and the
    downward API set them (limits.cpu rounded up to whole CPUs)."""
    env = {"JOB_COMPLETION_INDEX": str(index)}
    for variable in container.get("env", []):
        if "value" in variable:
            env[variable["name"]] = variable["value"]
            continue
        field = variable["valueFrom"]["resourceFieldRef"]
        assert field["containerName"] == container["name"]
        kind, resource = field["resource"].split(".")
        env[variable["name"]] = str(-(-int(container["resources"][kind][resource]) // 1))
    return env


def expanded(argument, env):
    """An argument with each $(NAME) replaced as Kubernetes does; a name the
    pod does not have fails."""
    def value(match):
        assert match.group(1) in env, f"$({match.group(1)}) is no variable of the pod"
        return env[match.group(1)]
    return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", value, argument)


def test_each_pod_runs_its_shard_of_completions(job):
    assert (job["apiVersion"], job["kind"]) == ("batch/v1", "Job")
    spec = job["spec"]
    assert spec["completionMode"] == "Indexed"
    shards = spec["completions"]
    assert 1 <= spec["parallelism"] <= shards
    pod = spec["template"]["spec"]
    [container] = pod["containers"]
    assert "command" not in container  # the image's entry point, morvane
    for index in range(shards):
        args = [expanded(arg, pod_environment(container, index)) for arg in container["args"]]
        assert args == ["--resume", "--wait", "-j", "4", "--shard", f"{index}/{shards}",
                        "--", "/data/in", "/data/out", "0.5"], index


def test_in_and_out_are_two_folders_of_one_shared_volume(job):
    pod = job["spec"]["template"]["spec"]
    [container] = pod["containers"]
    [mount] = container["volumeMounts"]
    [volume] = pod["volumes"]
    assert volume["name"] == mount["name"]
    assert "claimName" in volume["persistentVolumeClaim"]
    in_dir, out_dir = container["args"][-3:-1]
    assert in_dir != out_dir
    for path in (in_dir, out_dir):
        assert path.startswith(mount["mountPath"].rstrip("/") + "/"), path


def test_a_failed_pod_is_replaced_and_a_refused_one_ends_the_job(job):
    spec = job["spec"]
    assert spec["backoffLimit"] >= 1
    pod = spec["template"]["spec"]
    # A failure policy needs pods that are never restarted in place.
    assert pod["restartPolicy"] == "Never"
    [rule] = spec["podFailurePolicy"]["rules"]
    assert rule["action"] == "FailJob"
    assert rule["onExitCodes"] == {"containerName": pod["containers"][0]["name"],
                                   "operator": "In", "values": [2]}
    assert "--resume" in pod["containers"][0]["args"]


def test_the_image_is_debian_with_the_package_built_here():
    lines = [line.strip() for line in (DEPLOY / "Dockerfile").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    assert lines[0].startswith("FROM debian:bookworm")
    assert "COPY morvane_*.deb /tmp/" in lines
    run = next(line for line in lines if line.startswith("RUN"))
    assert "apt-get install" in " ".join(lines[lines.index(run):])
    assert lines[-1] == 'ENTRYPOINT ["morvane"]'
