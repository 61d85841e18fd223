"""The README's recipes for serving the dashboard from another process, taken from README.md and
run as written (only the port is chosen here) by `python -c`, an interpreter whose main module is
not a file, as a notebook's is not. Before the recipe runs, the interpreter builds the notebook's
state from a table of its own; where the recipe reads `...`, it waits for an interrupt of its
whole process group, as a Ctrl+C in a terminal or a notebook's "Interrupt kernel" sends, and goes
on when the test says so."""

import json
import os
import pathlib
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from test_dashboard_server import get, ignores_sigint
from test_readme import python_blocks

ROOT = pathlib.Path(__file__).resolve().parents[2]
README_PORT = "8050"
MODULE = "serve_dashboard.py"
ATTEMPTS = 5            # ports tried when others take them
OUTPUT_SECONDS = 120    # for each awaited line: a loaded machine starts interpreters slowly

# The notebook's state that the recipes use (df, generator, dashboard), on 1,537 half-hour bars
# of a walk near 20 whose signal holds each side for 37 bars.
NOTEBOOK = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd, vyr
    n = 1_537
    rng = np.random.default_rng(29)
    close = 20.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    df = pd.DataFrame({"timestamp": 1_650_000_000 + np.arange(n, dtype=np.int64) * 1_800,
                       "open": close, "high": close * 1.004, "low": close * 0.996, "close": close,
                       "volume": np.full(n, 3.0)})
    df["signal"] = np.array([0, 1, -1])[(np.arange(n) // 37) % 3]
    engine = vyr.TradingEngine(initial_capital=100_000.0, commission=0.05, slippage=0.01,
                               contract_size=100.0, enable_dynamic_tp_sl=False)
    generator = vyr.DashboardGenerator(initial_capital=100_000.0)
    dashboard = generator.generate_dashboard(engine.run_with_signals(df), df)
""")
A_THREAD_RUNS = "import threading\nthreading.Thread(target=threading.Event().wait, daemon=True).start()\n"
# The port check finds the port free, and another program takes it before the server binds it.
TAKEN_AFTER_THE_CHECK = "import socket\nsocket.create_server = lambda *args, **kwargs: socket.socket()\n"
# What the README's `...` becomes: the interrupt that the notebook survives, then the test's word.
GOES_ON = textwrap.dedent("""
    try:
        print("SERVING", server.pid, flush=True)
        sys.stdin.readline()
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
    sys.stdin.readline()
""")
# ... or what it becomes in a script, which the interrupt ends.
IS_INTERRUPTED = 'print("SERVING", server.pid, flush=True)\nsys.stdin.readline()\n'
ENDS = 'print("ENDED", server.exitcode, flush=True)\nsys.stdin.readline()\n'
FORK_WARNING = "is multi-threaded, use of fork() may lead to deadlocks in the child"
TAKEN = "Address already in use"


def readme_block(marker):
    """The one python block of README.md that holds the marker."""
    found = [code for _, _, code in python_blocks((ROOT / "README.md").read_text(encoding="utf-8")) if marker in code]
    assert len(found) == 1, f"README.md has {len(found)} python blocks holding {marker!r}"
    return found[0]


CHECK = readme_block("def start_serving(")
RECIPES = {"fork": readme_block('get_context("fork")'), "spawn": readme_block('get_context("spawn")')}
MODULE_TEXT = readme_block(f"# {MODULE}")


def test_the_readme_shows_the_module_of_the_examples():
    assert MODULE_TEXT == (ROOT / "examples" / MODULE).read_text(encoding="utf-8")


def script(recipe, port, before="", context=None, meanwhile=GOES_ON):
    """The notebook's state, what runs before the recipe, the check and the recipe for the port,
    whose `...` becomes meanwhile; the start method replaced by context, for a claim about others."""
    code = RECIPES[recipe].replace(README_PORT, str(port))
    if context is not None:
        code = code.replace(f'get_context("{recipe}")', f'get_context("{context}")')
    start, stop = re.split(r"^\.\.\.$", code, flags=re.MULTILINE)
    return NOTEBOOK + before + CHECK + start + meanwhile + stop + ENDS


def random_port():
    """A port outside the kernel's ephemeral range that is free now; another process may take it."""
    while True:
        port = random.randrange(20_000, 32_000)
        try:
            socket.create_server(("127.0.0.1", port)).close()
            return port
        except OSError:
            continue


def listens(pid, port):
    """Whether the process holds a socket that listens on the TCP port (from /proc)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                inodes.add(f"socket:[{fields[9]}]")
    held = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            held.add(os.readlink(fd))
        except OSError:
            pass
    return bool(inodes & held)


def zombie_of(pid, parent):
    """Whether pid is an ended child of parent that nobody collected."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    state, ppid = stat.rsplit(")", 1)[1].split()[:2]
    return state == "Z" and int(ppid) == parent


class Notebook:
    """`python -W default -c code` in the folder, in a process group of its own; its output and
    its children's, read line by line."""

    def __init__(self, code, folder):
        self.process = subprocess.Popen([sys.executable, "-W", "default", "-c", code], cwd=folder,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines, self.printed, self.ended = queue.Queue(), [], False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix):
        """The rest of the first further line that starts with prefix; None once the output ends."""
        while not self.ended:
            try:
                line = self.lines.get(timeout=OUTPUT_SECONDS)
            except queue.Empty:
                pytest.fail(f"nothing printed in {OUTPUT_SECONDS} s while waiting for {prefix!r}:\n{self.output()}")
            if line is None:
                self.ended = True
                break
            self.printed.append(line)
            if line.startswith(prefix):
                return line.removeprefix(prefix)
        return None

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def interrupt(self):
        """SIGINT to the whole group, as a Ctrl+C sends it."""
        os.killpg(self.process.pid, signal.SIGINT)

    def output(self):
        return "\n".join(self.printed)

    def close(self):
        """Ends what is left of the group while its leader lives, so the group id is still ours."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.expect("\0")                        # the rest of the output, for the failure text


def on_a_free_port(folder, code_for_port):
    """Runs the code for a free port until it serves there or its output ends: (the notebook, the
    port, the server's pid or None). A port that another process takes first is given up for
    another: the server then says so, or the server that answers is not this one's."""
    tried = []
    for _ in range(ATTEMPTS):
        port = random_port()
        notebook = Notebook(code_for_port(port), folder)
        serving = notebook.expect("SERVING ")
        if serving is not None and listens(int(serving), port):
            return notebook, port, int(serving)
        if serving is None and TAKEN not in notebook.output():
            return notebook, port, None
        notebook.close()
        tried.append(f"--- port {port}:\n{notebook.output()}")
    pytest.fail("every port tried was taken:\n" + "\n".join(tried))


@pytest.fixture(scope="module")
def expected():
    """The notebook's dashboard, built here: what each recipe's server must serve."""
    state = {}
    exec(NOTEBOOK, state)
    return state["dashboard"]


@pytest.fixture
def folder(tmp_path):
    """The notebook's folder, with the README's module beside the notebook."""
    (tmp_path / MODULE).write_text(MODULE_TEXT, encoding="utf-8")
    return tmp_path


# recipe, what runs before it, another start method, whether Python warns of the fork
SERVED = [
    pytest.param("fork", "", None, False, id="fork"),
    pytest.param("fork", A_THREAD_RUNS, None, True, id="fork-beside-a-thread"),
    pytest.param("spawn", "", None, False, id="spawn"),
    pytest.param("spawn", A_THREAD_RUNS, None, False, id="spawn-beside-a-thread"),
    pytest.param("spawn", "", "forkserver", False, id="spawn-recipe-on-forkserver"),
    pytest.param("spawn", "", "fork", False, id="spawn-recipe-on-fork"),
]


@pytest.mark.parametrize("recipe, before, context, warns", SERVED)
def test_a_recipe_serves_through_an_interrupt_until_terminated(folder, expected, recipe, before, context, warns):
    notebook, port, server = on_a_free_port(folder, lambda port: script(recipe, port, before, context))
    try:
        assert server is not None, notebook.output()
        notebook.interrupt()
        assert notebook.expect("INTERRUPTED") is not None, notebook.output()
        assert ignores_sigint(server), notebook.output()
        status, _, body = get(port, "/api/health")
        assert status == 200 and json.loads(body)["status"] == "healthy", notebook.output()
        status, headers, _ = get(port, "/")
        assert status == 200 and headers["content-type"].startswith("text/html")
        served = json.loads(get(port, "/api/dashboard-data")[2])["data"]
        assert len(served["extended_trades"]) == len(expected.extended_trades) > 20
        metrics = served["performance_metrics"]
        assert metrics == {name: getattr(expected.performance_metrics, name) for name in metrics}

        notebook.go_on()
        assert notebook.expect("ENDED ") == str(-signal.SIGTERM), notebook.output()
        assert not zombie_of(server, notebook.process.pid)
        socket.create_server(("127.0.0.1", port)).close()          # the port is free again
        notebook.go_on()
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 0, notebook.output()
    finally:
        notebook.close()
    printed = notebook.output()
    assert "Shutdown signal received" not in printed and "Traceback" not in printed, printed
    assert (FORK_WARNING in printed) is warns, printed


@pytest.mark.parametrize("recipe", RECIPES)
def test_a_script_that_a_ctrl_c_ends_takes_its_server_with_it(folder, recipe):
    """Unlike a notebook, a script ends at the KeyboardInterrupt; as it exits, it stops its server
    instead of waiting for it."""
    notebook, port, server = on_a_free_port(folder, lambda port: script(recipe, port, meanwhile=IS_INTERRUPTED))
    try:
        assert server is not None, notebook.output()
        notebook.interrupt()
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == -signal.SIGINT, notebook.output()
    finally:
        notebook.close()
    assert notebook.printed[-1] == "KeyboardInterrupt", notebook.output()
    assert not pathlib.Path(f"/proc/{server}").exists() or not listens(server, port)
    socket.create_server(("127.0.0.1", port)).close()


@pytest.fixture
def held_port():
    """A port that this process holds, bound without listening: a server's bind there fails, and a
    connection to it is refused at once."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@pytest.mark.parametrize("recipe", RECIPES)
@pytest.mark.parametrize("before, raised, printed", [
    pytest.param("", f"OSError: [Errno 98] {TAKEN} (while attempting to bind on address ('127.0.0.1', {{port}}))",
                 None, id="taken-before"),
    pytest.param(TAKEN_AFTER_THE_CHECK,
                 "RuntimeError: no dashboard answered on port {port}: its process ended with exit code 0",
                 f"❌ Duzar server error: {TAKEN} (os error 98)", id="taken-after-the-check"),
])
def test_a_taken_port_is_reported(folder, held_port, recipe, before, raised, printed):
    notebook = Notebook(script(recipe, held_port, before), folder)
    try:
        assert notebook.expect("SERVING") is None
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 1
    finally:
        notebook.close()
    lines = notebook.printed
    assert lines[-1] == raised.format(port=held_port), notebook.output()
    if printed is None:                                  # no server process started
        assert not any(line.startswith("🚀 Starting") for line in lines), notebook.output()
    else:
        assert printed in lines, notebook.output()


# A process that never serves: the module's function defined in the notebook itself, which a
# spawned process cannot find; and one that never answers, as a forked child that hangs.
NOT_SERVING = [
    pytest.param(MODULE_TEXT + "settings = dict(initial_capital=100_000.0)\n"
                 'server = multiprocessing.get_context("spawn").Process(target=serve, args=(df, settings, {port}))\n'
                 "start_serving(server, {port})\n",
                 1, "AttributeError: Can't get attribute 'serve' on <module '__main__'", id="spawned-notebook-function"),
    pytest.param('server = multiprocessing.get_context("fork").Process(target=time.sleep, args=(600,))\n'
                 "start_serving(server, {port}, seconds=2)\n",
                 -signal.SIGTERM, None, id="no-answer-in-time"),
]


@pytest.mark.parametrize("code, exit_code, printed", NOT_SERVING)
def test_a_process_that_does_not_serve_is_reported(folder, code, exit_code, printed):
    notebook, port, server = on_a_free_port(folder, lambda port: NOTEBOOK + CHECK + code.replace("{port}", str(port)))
    notebook.close()
    assert server is None, notebook.output()
    assert notebook.printed[-1] == (f"RuntimeError: no dashboard answered on port {port}: "
                                    f"its process ended with exit code {exit_code}"), notebook.output()
    assert printed is None or printed in notebook.output(), notebook.output()
