"""examples/sweep.py on a running Dask cluster: a scheduler and a worker started by Dask's own
command-line tools with the options of the README's one-machine cluster, the sweep pointed at the
scheduler with --scheduler; and the addresses where no usable cluster answers.

The Dask processes write their logs to files (nobody reads a pipe while they run) and are always
stopped: SIGTERM to each one's own process group, then SIGKILL after a bounded wait.
"""

import http.server
import ipaddress
import json
import os
import pathlib
import shlex
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SWEEP = ROOT / "examples" / "sweep.py"
README = ROOT / "README.md"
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


def scheduler_info(scheduler_file):
    """The scheduler file's content once it holds the address."""
    try:
        info = json.loads(scheduler_file.read_text())
    except (OSError, ValueError):
        return None
    return info if "address" in info else None


def readme_dask_options():
    """{"scheduler": options, "worker": options} of the README's `.venv/bin/dask` lines, the
    worker's without the scheduler address."""
    text = README.read_text(encoding="utf-8").replace("\\\n", " ")
    commands = {}
    for line in text.splitlines():
        if line.startswith(".venv/bin/dask "):
            words = [word for word in shlex.split(line) if word != "&"]
            commands[words[1]] = words[2:]
    commands["worker"] = commands["worker"][1:]
    return commands


def with_values(options, values):
    """The options with the value after each one named in `values` replaced by values[name](value)."""
    out = list(options)
    for i, word in enumerate(options[:-1]):
        if word in values:
            out[i + 1] = values[word](options[i + 1])
    return out


def any_port(address):
    return address.rpartition(":")[0] + ":0"


@pytest.fixture
def scheduler(tmp_path):
    """(address, HTTP address, processes, logs) of a scheduler on 127.0.0.1 without a worker;
    a worker started into `processes` is stopped with it."""
    if not DASK.exists():
        pytest.fail(f"{DASK} is missing: the test environment must install dask and distributed")
    scheduler_file = tmp_path / "scheduler.json"
    logs = [tmp_path / "scheduler.log", tmp_path / "worker.log"]
    # The README's ports on any free port, which the scheduler writes to its file.
    options = with_values(readme_dask_options()["scheduler"],
                          {"--port": lambda _: "0", "--dashboard-address": any_port})
    processes = []
    with open(logs[0], "w") as scheduler_log:
        try:
            processes.append(start(["scheduler", *options, "--scheduler-file", str(scheduler_file)],
                                   scheduler_log, tmp_path))
            info = wait_for(lambda: scheduler_info(scheduler_file), "scheduler address", processes, logs[:1])
            address = info["address"]
            assert address.startswith("tcp://127.0.0.1:")
            http_address = f"tcp://127.0.0.1:{info['services']['dashboard']}"
            yield address, http_address, processes, logs
        finally:
            for process in reversed(processes):
                stop(process)


@pytest.fixture
def cluster(scheduler, tmp_path):
    """(address, processes, logs) of a scheduler on 127.0.0.1 with one single-threaded worker."""
    address, _, processes, logs = scheduler
    options = with_values(readme_dask_options()["worker"], {"--dashboard-address": any_port,
                                                            "--nworkers": lambda _: "1", "--nthreads": lambda _: "1"})
    with open(logs[1], "w") as worker_log:
        processes.append(start(["worker", address, *options, "--local-directory", str(tmp_path / "worker")],
                               worker_log, tmp_path))
    # The sweep itself waits until the worker has joined.
    return address, processes, logs


def listening_addresses(processes):
    """The IP addresses that the processes and their children listen on over TCP."""
    import psutil

    addresses = set()
    for process in processes:
        parent = psutil.Process(process.pid)
        for member in [parent, *parent.children(recursive=True)]:
            addresses |= {connection.laddr.ip for connection in member.net_connections(kind="inet")
                          if connection.status == psutil.CONN_LISTEN}
    return addresses


def run_sweep(*arguments, cwd):
    return subprocess.run([sys.executable, str(SWEEP), "--bars", "3000", "--workers", "1", *arguments],
                          cwd=cwd, capture_output=True, text=True, timeout=SWEEP_SECONDS)


def test_sweep_on_a_running_cluster_on_loopback_matches_the_serial_run(cluster, tmp_path):
    address, processes, logs = cluster
    run = run_sweep("--scheduler", address, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr + read_logs(logs)
    lines = run.stdout.splitlines()
    assert lines[0] == "36 backtests of 3,000 hourly bars each"
    cluster_lines = [line for line in lines if line.startswith(f"Dask cluster at {address}, 1 workers: ")]
    assert len(cluster_lines) == 1, run.stdout
    assert cluster_lines[0].endswith("figures equal to the serial run")
    assert "LocalCluster" not in run.stdout
    # The worker has joined and run tasks, so every server of the cluster is up by now.
    listening = listening_addresses(processes)
    assert listening and all(ipaddress.ip_address(ip).is_loopback for ip in listening), listening


def test_sweep_refuses_scheduler_with_no_dask(tmp_path):
    run = run_sweep("--scheduler", "tcp://127.0.0.1:1", "--no-dask", cwd=tmp_path)
    assert run.returncode != 0
    assert "--scheduler asks for the Dask run that --no-dask skips" in run.stderr
    assert "backtests of" not in run.stdout


@pytest.fixture
def http_server():
    """tcp://127.0.0.1:PORT of a plain HTTP server on loopback, stopped after the test."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


# Runs the example with short waits, so that the cases below stay short.
REACH_SECONDS = 5
CONNECT_SECONDS = 1
WITH_SHORT_WAITS = f"""
import sys
sys.path.insert(0, sys.argv[1])
import sweep
assert sweep.REACH_SECONDS > {REACH_SECONDS} and sweep.CONNECT_SECONDS > {CONNECT_SECONDS}
sweep.REACH_SECONDS, sweep.CONNECT_SECONDS = {REACH_SECONDS}, {CONNECT_SECONDS}
sys.argv = sys.argv[2:]
sweep.main()
"""
NOT_A_SCHEDULER = f"nothing at {{address}} answered as a Dask scheduler within {REACH_SECONDS} s"


@pytest.mark.parametrize("target, message", [
    # Nothing listens on port 1 of loopback.
    ("tcp://127.0.0.1:1", "cannot reach a Dask scheduler at {address}: "
                          f"Timed out trying to connect to {{address}} after {CONNECT_SECONDS} s"),
    ("http://127.0.0.1:1", "cannot reach a Dask scheduler at {address}: unknown address scheme 'http'"),
    # A web server takes the connection and never answers as a scheduler.
    ("http_server", NOT_A_SCHEDULER),
    ("scheduler_http_port", NOT_A_SCHEDULER),
    ("scheduler_without_worker", f"the scheduler at {{address}} has had no worker for {REACH_SECONDS} s"),
])
def test_sweep_stops_at_its_deadline_naming_the_address_before_any_backtest(target, message, request, tmp_path):
    if target == "http_server":
        address = request.getfixturevalue("http_server")
    elif target.startswith("scheduler_"):
        scheduler_address, http_address, _, _ = request.getfixturevalue("scheduler")
        address = http_address if target == "scheduler_http_port" else scheduler_address
    else:
        address = target
    run = subprocess.run([sys.executable, "-c", WITH_SHORT_WAITS, str(SWEEP.parent), str(SWEEP), "--bars", "2000",
                          "--workers", "1", "--scheduler", address], cwd=tmp_path, capture_output=True, text=True,
                         timeout=SWEEP_SECONDS)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.startswith(message.format(address=address)), run.stderr
    assert run.stdout == ""


# Runs the example with a pause after its probe of the scheduler: "probed" on standard error,
# then on until a line comes on standard input.
PAUSED_AFTER_THE_PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
import sweep
probe = sweep.first_worker
async def first_worker_then_pause(address):
    reason = await probe(address)
    print("probed", file=sys.stderr, flush=True)
    sys.stdin.readline()
    return reason
sweep.first_worker = first_worker_then_pause
sys.argv = sys.argv[2:]
sweep.main()
"""


def test_sweep_names_the_address_when_the_scheduler_stops_after_the_probe(cluster, tmp_path):
    address, processes, logs = cluster
    sweep = subprocess.Popen([sys.executable, "-c", PAUSED_AFTER_THE_PROBE, str(SWEEP.parent), str(SWEEP), "--bars",
                              "2000", "--workers", "1", "--scheduler", address], cwd=tmp_path, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert sweep.stderr.readline() == "probed\n", read_logs(logs)
        stop(processes[0])  # the scheduler
        out, err = sweep.communicate("\n", timeout=SWEEP_SECONDS)
    finally:
        if sweep.poll() is None:
            sweep.kill()
            sweep.communicate()
    assert sweep.returncode == 1, out + err
    assert err.startswith(f"cannot reach a Dask scheduler at {address}: "), err
    assert out == ""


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
