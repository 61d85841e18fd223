"""DashboardGenerator.plot: arguments, web-folder lookup, console lines, and a real server run in a subprocess."""

import contextlib
import gzip
import http.client
import json
import os
import pathlib
import resource
import signal
import socket
import subprocess
import sys
import textwrap
import time
import types
import zlib

import numpy as np
import pandas as pd
import pytest

import vyr

S1 = "🚀 Starting VYR Trading Dashboard (Duzar)..."
NOT_FOUND = ("zadodo/dist directory not found. Please run 'npm run build' in zadodo folder, "
             "or reinstall the package")

# Builds a dashboard of a small backtest and serves it; the SIGINT handler of the
# script itself must run once plot has returned, after the server's own listener.
# SIGINT_ACTION: "record" (that handler, the default), "ignore" (SIG_IGN) or "python"
# (Python's own: KeyboardInterrupt). CTRL_C_FIRST: a Ctrl+C is recorded but not yet
# handled as plot starts (C calls C: no bytecode, so no handler, runs in between).
SCRIPT = textwrap.dedent("""
    import _thread, functools, operator, os, signal, sys
    import numpy as np, pandas as pd, vyr
    seen = []
    action = os.environ.get("SIGINT_ACTION", "record")
    if action == "record":
        signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
    elif action == "ignore":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    n = 40
    close = 100 + np.arange(n, dtype=np.float64)
    data = pd.DataFrame({"timestamp": 1_700_000_000 + np.arange(n, dtype=np.int64) * 86_400,
                         "open": close, "high": close + 1, "low": close - 1, "close": close,
                         "volume": np.ones(n)})
    class Strategy:
        def generate_signals(self, df):
            return pd.Series(np.where(np.arange(len(df)) % 6 < 3, 1, -1).astype(np.int64))
    result = vyr.TradingEngine().execute_backtest(Strategy(), data)
    dashboard = vyr.DashboardGenerator().generate_dashboard(result, data)
    print("TRADES", len(dashboard.extended_trades), flush=True)
    where = {"host": sys.argv[3]} if len(sys.argv) > 3 else {}
    plot = functools.partial(vyr.DashboardGenerator().plot, dashboard, int(sys.argv[1]), sys.argv[2] == "open", **where)
    calls = [_thread.interrupt_main, plot] if "CTRL_C_FIRST" in os.environ else [plot]
    returned = list(map(operator.call, calls))[-1]
    print("RETURNED", repr(returned), "HANDLER", seen, flush=True)
""")


def module_dir():
    return str(pathlib.Path(vyr.__file__).resolve().parent)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(tmp_path, port, *, cwd=None, auto_open=False, path=None, pythonpath=(), host=None, sigint="record",
          ctrl_c_first=False, preexec_fn=None):
    script = tmp_path / "serve.py"
    script.write_text(SCRIPT)
    env = dict(os.environ)
    env["SIGINT_ACTION"] = sigint
    if ctrl_c_first:
        env["CTRL_C_FIRST"] = "1"
    env["PYTHONPATH"] = os.pathsep.join([*pythonpath, module_dir()])
    env["PYTHONUNBUFFERED"] = "1"
    if path is not None:
        env["PATH"] = path
    return subprocess.Popen([sys.executable, str(script), str(port), "open" if auto_open else "stay",
                             *([host] if host is not None else [])],
                            cwd=cwd or tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=preexec_fn)


@contextlib.contextmanager
def running(process):
    """The server process, killed on the way out unless it has ended."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def finish(process, timeout=60):
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, out.splitlines(), err


def stop(process):
    """Ctrl+C, then what the process printed; it is killed when it does not end."""
    process.send_signal(signal.SIGINT)
    return finish(process, timeout=30)


def web_folder(base, index="<html>front</html>"):
    folder = base / "zadodo" / "dist"
    (folder / "assets").mkdir(parents=True)
    (folder / "index.html").write_text(index)
    (folder / "assets" / "app.js").write_text("console.log(1)")
    return folder


def get(port, path, method="GET", headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def wait_until_serving(process, port, deadline=60.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            pytest.fail("the server process ended early: " + process.stderr.read())
        try:
            return get(port, "/api/health")
        except OSError:
            time.sleep(0.05)
    pytest.fail("the server did not answer")


@pytest.fixture(scope="module")
def dashboard():
    close = 100 + np.arange(12, dtype=np.float64)
    data = pd.DataFrame({"timestamp": 1_700_000_000 + np.arange(12, dtype=np.int64) * 86_400,
                         "open": close, "high": close + 1, "low": close - 1, "close": close,
                         "volume": np.ones(12)})

    class Strategy:
        def generate_signals(self, df):
            return pd.Series(np.array([0, 1, 1, -1, -1, 0, 1, 1, 0, -1, 0, 0], dtype=np.int64))

    result = vyr.TradingEngine().execute_backtest(Strategy(), data)
    return vyr.DashboardGenerator().generate_dashboard(result, data)


class IntLike:
    def __index__(self):
        return 8000


def call(*args, **kwargs):
    return args, kwargs


ARGUMENT_ERRORS = [
    (lambda d: call({}), TypeError, "argument 'dashboard_result': 'dict' object cannot be converted to "
                                    "'DashboardResult'"),
    (lambda d: call(d, 70000), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: call(d, -1), OverflowError, "out of range integral type conversion attempted"),
    (lambda d: call(d, 2**70), OverflowError, None),
    (lambda d: call(d, "8000"), TypeError, "argument 'port': "),
    (lambda d: call(d, 8000.0), TypeError, "argument 'port': "),
    (lambda d: call(d, 8000, 1), TypeError, "argument 'auto_open': "),
    (lambda d: call(d, 8000, None), TypeError, "argument 'auto_open': "),
    (lambda d: call(), TypeError, None),
    (lambda d: call(d, 8000, False, "127.0.0.1"), TypeError,
     "DashboardGenerator.plot() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda d: call(d, host=5), TypeError, "argument 'host': "),
    (lambda d: call(d, host=None), TypeError, "argument 'host': "),
]


@pytest.mark.parametrize("args, error, text", ARGUMENT_ERRORS)
def test_argument_errors_come_before_any_output(dashboard, capfd, args, error, text):
    positional, keywords = args(dashboard)
    with pytest.raises(error) as raised:
        vyr.DashboardGenerator().plot(*positional, **keywords)
    if text is not None:
        assert str(raised.value).startswith(text)
    if error is OverflowError:
        assert not str(raised.value).startswith("argument")
    assert capfd.readouterr().out == ""


LOOKUP_FAILURES = [
    lambda tmp: None,                                       # import fails
    lambda tmp: types.SimpleNamespace(),                    # no __file__
    lambda tmp: types.SimpleNamespace(__file__=42),         # __file__ not a text
    lambda tmp: types.SimpleNamespace(__file__=str(tmp / "pkg" / "__init__.py")),  # no folder beside it
]


@pytest.mark.parametrize("package", LOOKUP_FAILURES)
def test_missing_web_folder(dashboard, tmp_path, monkeypatch, capfd, package):
    work = tmp_path / "a" / "b" / "c"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setitem(sys.modules, "duzar", package(tmp_path))
    with pytest.raises(FileNotFoundError) as raised:
        vyr.DashboardGenerator().plot(dashboard, free_port(), False)
    assert str(raised.value) == NOT_FOUND
    assert capfd.readouterr().out == S1 + "\n"


def test_serves_the_api_and_the_web_folder_until_ctrl_c(tmp_path):
    web_folder(tmp_path)
    (tmp_path / "zadodo" / "dist" / "logo.png").write_bytes(b"\x89PNG" + bytes(100))
    port = free_port()
    with running(start(tmp_path, port)) as process:
        status, headers, body = wait_until_serving(process, port)
        assert status == 200 and headers["content-type"] == "application/json"
        health = json.loads(body)
        assert health["status"] == "healthy" and health["message"] == "VYR Trading Dashboard Duzar Server is running"
        assert health["version"] == "2.0.0" and isinstance(health["uptime_seconds"], int)

        page_origin = f"http://localhost:{port}"
        status, headers, body = get(port, "/api/trades?side=LONG&limit=1", headers={"Origin": page_origin})
        page = json.loads(body)
        assert status == 200 and headers["access-control-allow-origin"] == page_origin
        assert headers["vary"] == "origin, accept-encoding"
        assert list(page) == ["status", "data", "message", "source", "timestamp"]
        assert page["status"] == "success" and page["message"] is None
        data = page["data"]
        assert data["filters"] == {"side": "LONG", "limit": 1, "offset": None, "trade_id": None}
        assert data["pagination"]["count"] == 1 and data["pagination"]["limit"] == 1
        assert data["trades"][0]["side"] == "long" and data["trades"][0]["intrabar_data"] is None

        status, _, body = get(port, "/api/trades/1")
        assert status == 200 and json.loads(body)["data"]["trade"]["trade_id"] == 1
        assert get(port, "/api/trades/abc")[::2] == (400, b"Invalid URL: Cannot parse `abc` to a `i32`")
        assert get(port, "/api/trades?limit=-1")[::2] == (
            400, b"Failed to deserialize query string: invalid digit found in string")
        assert get(port, "/api/health", method="POST")[0] == 405

        metrics = json.loads(get(port, "/api/performance-metrics")[2])["data"]
        assert list(metrics) == sorted(metrics) and len(metrics) == 28

        for accept, decode in (("gzip", gzip.decompress), ("deflate", zlib.decompress)):
            status, headers, body = get(port, "/api/dashboard-data", headers={"Accept-Encoding": accept})
            assert status == 200 and headers["content-encoding"] == accept
            assert headers["vary"] == "origin, accept-encoding"
            whole = json.loads(decode(body))["data"]
            assert list(whole) == ["backtest_result", "extended_trades", "performance_metrics", "equity_curve",
                                   "drawdown_curve", "monthly_returns", "trade_statistics"]
        status, headers, body = get(port, "/api/dashboard-data")
        assert "content-encoding" not in headers and json.loads(body)["status"] == "success"

        status, headers, body = get(port, "/")
        assert (status, body) == (200, b"<html>front</html>")
        status, headers, body = get(port, "/assets/app.js", headers={"Accept-Encoding": "gzip"})
        assert (status, body) == (200, b"console.log(1)") and "content-encoding" not in headers
        for path in ("/trades", "/api/status", "/api/trades/", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"):
            status, headers, body = get(port, path, headers={"Accept-Encoding": "gzip"})
            assert (status, body) == (404, b"<html>front</html>"), path
            assert headers["content-type"] == "text/html; charset=utf-8" and headers["cache-control"] == "no-store"
            assert "access-control-allow-origin" not in headers and "content-encoding" not in headers
        (tmp_path / "zadodo" / "dist" / "index.html").unlink()
        status, _, body = get(port, "/trades")
        assert status == 404 and len(body) == 449 and b"<h1>VYR Trading Dashboard</h1>" in body

        code, lines, err = stop(process)
    assert code == 0, err
    assert lines[-1] == "RETURNED None HANDLER [2]"
    assert lines[-3:-1] == ["", "👋 Shutdown signal received, stopping server..."]
    start_lines = [S1, "✅ Web interface folder found: zadodo/dist",
                   f"🚀 Duzar web server starting on port {port}", "📁 Static files: zadodo/dist",
                   f"🌐 Available at: http://localhost:{port}",
                   f"✅ Duzar web server started: http://localhost:{port}", "📊 Dashboard available in browser",
                   "💡 Press Ctrl+C to stop the server", "🔄 Server is running..."]
    assert lines[1:1 + len(start_lines)] == start_lines
    assert f"🚀 Duzar web server starting on port {port}" in lines[1 + len(start_lines):]
    assert "📊 API Endpoints (Duzar):" in lines


@pytest.fixture
def taken_port():
    with socket.socket() as listener:
        listener.bind(("0.0.0.0", 0))
        listener.listen()
        yield listener.getsockname()[1]


def test_port_in_use_prints_the_error_and_returns_none_after_opening_the_browser(tmp_path, taken_port):
    web_folder(tmp_path)
    tools = tmp_path / "bin"
    tools.mkdir()
    opener = tools / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s|" "$@" > "{tmp_path / "opened.txt"}"\n')
    opener.chmod(0o755)
    process = start(tmp_path, taken_port, auto_open=True, path=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    code, lines, err = finish(process)
    assert code == 0, err
    address = f"http://localhost:{taken_port}"
    assert lines[lines.index(f"✅ Duzar web server started: {address}") + 1:][:5] == [
        "📊 Dashboard available in browser", f"🌐 Opening browser: {address}", "✅ Browser opened",
        "💡 Press Ctrl+C to stop the server", "🔄 Server is running..."]
    assert lines[-2] == "❌ Duzar server error: Address already in use (os error 98)"
    assert lines[-1] == "RETURNED None HANDLER []"
    deadline = time.monotonic() + 30
    while not (tmp_path / "opened.txt").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert (tmp_path / "opened.txt").read_text() == address + "|"


def test_missing_browser_opener_is_reported_and_the_server_goes_on(tmp_path, taken_port):
    web_folder(tmp_path)
    empty = tmp_path / "empty"
    empty.mkdir()
    process = start(tmp_path, taken_port, auto_open=True, path=str(empty))
    code, lines, err = finish(process)
    assert code == 0, err
    at = lines.index(f"🌐 Opening browser: http://localhost:{taken_port}")
    assert lines[at + 1:at + 3] == [
        "⚠️  Failed to open browser automatically: No such file or directory (os error 2)",
        f"   Please open http://localhost:{taken_port} manually"]
    assert lines[-2].startswith("❌ Duzar server error: ")


def beside_package(tmp_path):
    """A package duzar with a web folder beside it, found only by importing it: where plot looks
    for the folder then runs Python code. The folder and how start finds it."""
    package = tmp_path / "site" / "duzar"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    folder = web_folder(package)
    work = tmp_path / "w1" / "w2" / "w3"
    work.mkdir(parents=True)
    return folder, {"cwd": work, "pythonpath": [str(tmp_path / "site")]}


def test_web_folder_beside_the_package(tmp_path, taken_port):
    folder, where = beside_package(tmp_path)
    process = start(tmp_path, taken_port, **where)
    code, lines, err = finish(process)
    assert code == 0, err
    assert f"✅ Web interface folder found: {folder}" in lines
    assert f"📁 Static files: {folder}" in lines


def listening_addresses(port):
    """The local addresses (hexadecimal, as /proc shows them) that listen on the TCP port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            address, port_hex = fields[1].rsplit(":", 1)
            if int(port_hex, 16) == port and fields[3] == "0A":
                found.append(address)
    return found


def test_listens_on_loopback_for_loopback_hosts_and_origins_only(tmp_path):
    folder = web_folder(tmp_path)
    (tmp_path / "secret.txt").write_text("secret")
    (folder / "link").symlink_to(tmp_path / "secret.txt")
    os.mkfifo(folder / "fifo")
    port = free_port()
    with running(start(tmp_path, port)) as process:
        wait_until_serving(process, port)
        assert listening_addresses(port) == ["0100007F"]  # 127.0.0.1
        for path, host in (("/api/health", "evil.example"), ("/", f"evil.example:{port}"),
                           ("/api/dashboard-data", f"127.0.0.1.nip.io:{port}")):
            assert get(port, path, headers={"Host": host})[0] == 403, host
        status, headers, _ = get(port, "/api/health", headers={"Origin": "http://evil.example"})
        assert status == 200 and "access-control-allow-origin" not in headers
        status, _, body = get(port, f"http://127.0.0.1:{port}/api/health")
        assert status == 200 and json.loads(body)["status"] == "healthy"
        for path in ("/link", "/fifo"):
            assert get(port, path)[::2] == (404, b"<html>front</html>"), path
        code, lines, err = stop(process)
    assert code == 0, err
    assert lines[-1] == "RETURNED None HANDLER [2]"
    assert not any("anyone who can reach" in line for line in lines)


def test_another_host_is_the_users_choice_and_is_warned_about(tmp_path):
    web_folder(tmp_path)
    port = free_port()
    # A documentation address that no interface here has: the bind fails and nothing listens.
    process = start(tmp_path, port, host="192.0.2.1")
    code, lines, err = finish(process)
    assert code == 0, err
    address = f"http://192.0.2.1:{port}"
    warning = f"⚠️  Listening on 192.0.2.1:{port}: anyone who can reach this address and port can read the dashboard"
    assert lines.count(warning) == 1
    assert lines[lines.index(warning) - 1] == f"🌐 Available at: {address}"
    assert f"✅ Duzar web server started: {address}" in lines
    assert lines[-2] == "❌ Duzar server error: Cannot assign requested address (os error 99)"
    assert lines[-1] == "RETURNED None HANDLER []"


def test_ctrl_c_ends_plot_whatever_the_connections_do(tmp_path):
    folder = web_folder(tmp_path)
    os.mkfifo(folder / "fifo")
    port = free_port()
    clients = contextlib.ExitStack()

    def connect(first_bytes=b""):
        client = clients.enter_context(socket.create_connection(("127.0.0.1", port), timeout=10))
        client.sendall(first_bytes)

    with running(start(tmp_path, port)) as process, clients:
        wait_until_serving(process, port)
        pipeline = b"GET /api/dashboard-data HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: br\r\n\r\n" * 200
        for _ in range(8):
            connect()                                                         # idle
            connect(pipeline)                                                 # never reads
            connect(b"GET /fifo HTTP/1.1\r\nHost: localhost\r\n\r\n")         # asks for a FIFO
            connect(b"GET /api/health HTTP/1.1\r\nHost: loc")                 # header never finished
        code, lines, err = stop(process)
    assert code == 0, err
    assert lines[-3:] == ["", "👋 Shutdown signal received, stopping server...", "RETURNED None HANDLER [2]"]


def finish_unless_serving(process, timeout=60):
    """What finish gives, failing the test when the process still serves after timeout seconds."""
    try:
        return finish(process, timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"plot still served {timeout} s after the Ctrl+C")


@pytest.mark.parametrize("found_by_import", [False, True], ids=["relative-folder", "folder-beside-package"])
def test_a_ctrl_c_recorded_before_plot_starts_stops_it(tmp_path, found_by_import):
    if found_by_import:
        _, where = beside_package(tmp_path)
    else:
        web_folder(tmp_path)
        where = {}
    code, lines, err = finish_unless_serving(start(tmp_path, free_port(), ctrl_c_first=True, **where))
    assert code == 0, err
    assert lines[-3:] == ["", "👋 Shutdown signal received, stopping server...", "RETURNED None HANDLER [2]"]


def test_a_keyboard_interrupt_while_plot_imports_the_package_is_raised(tmp_path):
    _, where = beside_package(tmp_path)
    process = start(tmp_path, free_port(), sigint="python", ctrl_c_first=True, **where)
    code, lines, err = finish_unless_serving(process)
    assert code == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"), err
    assert lines[-1] == S1


def ignores_sigint(pid):
    """Whether the process ignores SIGINT, as /proc shows it."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    ignored = int(next(line.split()[1] for line in status.splitlines() if line.startswith("SigIgn:")), 16)
    return bool(ignored & (1 << (signal.SIGINT - 1)))


def test_plot_leaves_an_ignored_sigint_ignored(tmp_path):
    web_folder(tmp_path)
    port = free_port()
    with running(start(tmp_path, port, sigint="ignore")) as process:
        wait_until_serving(process, port)
        assert ignores_sigint(process.pid)
        process.send_signal(signal.SIGINT)
        assert wait_until_serving(process, port)[0] == 200
        assert ignores_sigint(process.pid)
        process.terminate()
        code, lines, err = finish(process)
    assert code == -signal.SIGTERM, err
    assert "👋 Shutdown signal received, stopping server..." not in lines


def test_silent_sockets_make_room_when_the_process_runs_short_of_descriptors(tmp_path):
    """A process with few descriptors left: the cap counts those that are free, and silent
    sockets are closed to make room for the health check."""
    web_folder(tmp_path)
    port = free_port()

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    with running(start(tmp_path, port, preexec_fn=few_descriptors)) as process, contextlib.ExitStack() as silent:
        wait_until_serving(process, port)
        for _ in range(30):
            silent.enter_context(socket.create_connection(("127.0.0.1", port), timeout=10))
        for _ in range(10):
            assert get(port, "/api/health", timeout=5)[0] == 200
        code, lines, err = stop(process)
    assert code == 0, err
    assert lines[-1] == "RETURNED None HANDLER [2]"
