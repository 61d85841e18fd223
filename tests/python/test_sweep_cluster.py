"""examples/sweep.py on a running Dask cluster: a scheduler and a worker started by Dask's own
command-line tools on loopback, the sweep pointed at the scheduler with --scheduler.

Both processes write their logs to files (nobody reads a pipe while they run) and are always
stopped: SIGTERM to each one's own process group, then SIGKILL after a bounded wait.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

SWEEP = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sweep.py"
DASK = pathlib.Path(sys.executable).parent / "dask"
START_SECONDS = 60
SWEEP_SECONDS = 240


def start(arguments, log, cwd):
    # A session of its own, so that stopping it reaches the worker that a nanny starts.
    return subprocess.Popen([str(DASK), *arguments], cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)


def stop(process, timeout=20):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        try:
            process.wait(timeout=timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    process.wait(timeout=timeout)


def wait_for(predicate, what, processes, logs):
    """The first true value of predicate(), polled while the processes run."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        for process in processes:
            if process.poll() is not None:
                raise RuntimeError(f"{what}: a Dask process ended early\n" + read_logs(logs))
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError(f"{what}: not within {START_SECONDS} s\n" + read_logs(logs))


def read_logs(logs):
    return "\n".join(f"--- {path.name}\n{path.read_text(errors='replace')}" for path in logs)


def scheduler_address(scheduler_file):
    try:
        return json.loads(scheduler_file.read_text())["address"]
    except (OSError, ValueError, KeyError):
        return None


@pytest.fixture
def cluster(tmp_path):
    """The address of a scheduler on 127.0.0.1 with one single-threaded worker."""
    if not DASK.exists():
        pytest.fail(f"{DASK} is missing: the test environment must install dask and distributed")
    scheduler_file = tmp_path / "scheduler.json"
    logs = [tmp_path / "scheduler.log", tmp_path / "worker.log"]
    processes = []
    with open(logs[0], "w") as scheduler_log, open(logs[1], "w") as worker_log:
        try:
            # Port 0: the scheduler picks a free port and writes its address to the file.
            processes.append(start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                    "--scheduler-file", str(scheduler_file)], scheduler_log, tmp_path))
            address = wait_for(lambda: scheduler_address(scheduler_file), "scheduler address", processes, logs)
            assert address.startswith("tcp://127.0.0.1:")
            processes.append(start(["worker", address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                                    "--host", "127.0.0.1", "--local-directory", str(tmp_path / "worker")],
                                   worker_log, tmp_path))
            # The sweep itself waits until the worker has joined.
            yield address, logs
        finally:
            for process in reversed(processes):
                stop(process)


def run_sweep(*arguments, cwd, env=None):
    return subprocess.run([sys.executable, str(SWEEP), "--bars", "3000", "--workers", "1", *arguments],
                          cwd=cwd, env={**os.environ, **(env or {})}, capture_output=True, text=True,
                          timeout=SWEEP_SECONDS)


def test_sweep_on_a_running_cluster_matches_the_serial_run(cluster, tmp_path):
    address, logs = cluster
    run = run_sweep("--scheduler", address, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr + read_logs(logs)
    lines = run.stdout.splitlines()
    assert lines[0] == "36 backtests of 3,000 hourly bars each"
    cluster_lines = [line for line in lines if line.startswith(f"Dask cluster at {address}, 1 workers: ")]
    assert len(cluster_lines) == 1, run.stdout
    assert cluster_lines[0].endswith("figures equal to the serial run")
    assert "LocalCluster" not in run.stdout


@pytest.mark.parametrize("arguments, message", [
    (["--scheduler", "tcp://127.0.0.1:1", "--no-dask"], "--scheduler asks for the Dask run that --no-dask skips"),
    # Nothing listens on port 1 of loopback.
    (["--scheduler", "tcp://127.0.0.1:1"], "cannot reach a Dask scheduler at tcp://127.0.0.1:1"),
])
def test_sweep_refuses_a_cluster_it_cannot_use_before_any_backtest(arguments, message, tmp_path):
    run = run_sweep(*arguments, cwd=tmp_path, env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"})
    assert run.returncode != 0
    assert message in run.stderr
    assert "backtests of" not in run.stdout


# Runs the example with dask hidden, as on a machine without the extra.
WITHOUT_DASK = """
import runpy, sys
sys.modules["dask"] = None
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
INSTALL_HINT = 'pip install ".[dask]" in a clone of duzar'


@pytest.mark.parametrize("arguments, code, stream, line", [
    ([], 0, "stdout", f"Dask run skipped: dask.distributed is not installed ({INSTALL_HINT})"),
    (["--scheduler", "tcp://127.0.0.1:1"], 1, "stderr", f"--scheduler needs dask.distributed: {INSTALL_HINT}"),
])
def test_sweep_without_dask_gives_the_install_hint_of_a_clone(arguments, code, stream, line, tmp_path):
    run = subprocess.run([sys.executable, "-c", WITHOUT_DASK, str(SWEEP), "--bars", "2000", "--workers", "1",
                          *arguments], cwd=tmp_path, capture_output=True, text=True, timeout=SWEEP_SECONDS)
    assert run.returncode == code, run.stdout + run.stderr
    assert line in getattr(run, stream).splitlines()
