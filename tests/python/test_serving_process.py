"""The README's recipes for serving the dashboard from another process, taken from README.md and
run as written (only the port is chosen here) by `python -c`, an interpreter whose main module is
not a file, as a notebook's is not. Before the recipe runs, the interpreter builds the notebook's
state from a table of its own; where the recipe reads `...`, it waits for an interrupt of its
whole process group, as a Ctrl+C in a terminal or a notebook's "Interrupt kernel" sends, and goes
on when the test says so. A cell run again is run again in that interpreter, as a kernel runs it,
and a script is run from a file, as `python serve.py` runs it."""

import json
import os
import pathlib
import pickle
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from browser_page import listens
from price_tables import README as README_PRICES
from test_dashboard_server import get, ignores_sigint
from test_readme import python_blocks

ROOT = pathlib.Path(__file__).resolve().parents[2]
README_PORT = "8050"
MODULE = "serve_dashboard.py"
SCRIPT_FILE = "serve.py"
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
SPAWN_ARGS = "args=(df, settings, {port})"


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


def cells(recipe, port, context=None, args=None):
    """The recipe for the port split at its `...`: the start cell and the stop cell. The start method
    replaced by context, for a claim about others; the spawned process's arguments by args."""
    code = RECIPES[recipe].replace(README_PORT, str(port))
    if context is not None:
        code = code.replace(f'get_context("{recipe}")', f'get_context("{context}")')
    if args is not None:
        given = SPAWN_ARGS.replace("{port}", str(port))
        assert code.count(given) == 1
        code = code.replace(given, args.replace("{port}", str(port)))
    start, stop = re.split(r"^\.\.\.$", code, flags=re.MULTILINE)
    return start, stop


def script(recipe, port, before="", context=None, meanwhile=GOES_ON, args=None):
    """The notebook's state, what runs before the recipe, the check and the recipe for the port,
    whose `...` becomes meanwhile."""
    start, stop = cells(recipe, port, context, args)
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


def state_and_parent(pid):
    """(the process's state letter, its parent's pid) from /proc, or None once it is gone."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    state, ppid = stat.rsplit(")", 1)[1].split()[:2]
    return state, int(ppid)


def zombie_of(pid, parent):
    """Whether pid is an ended child of parent that nobody collected."""
    return state_and_parent(pid) == ("Z", parent)


def stops_and_ends(notebook, port, server):
    """The stop cell ends the server by SIGTERM and collects it, the port is free again, and the
    notebook ends well."""
    notebook.go_on()
    assert notebook.expect("ENDED ") == str(-signal.SIGTERM), notebook.output()
    assert not zombie_of(server, notebook.process.pid)
    socket.create_server(("127.0.0.1", port)).close()          # the port is free again
    notebook.go_on()
    assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 0, notebook.output()


class Notebook:
    """`python -W default -c code` (or the code as a script file) in the folder, in a process group
    of its own; its output and its children's, read line by line."""

    def __init__(self, code, folder, as_file=False):
        if as_file:                              # a script: python serve.py
            (folder / SCRIPT_FILE).write_text(code, encoding="utf-8")
        command = [SCRIPT_FILE] if as_file else ["-c", code]
        self.process = subprocess.Popen([sys.executable, "-W", "default", *command], cwd=folder,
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


def on_a_free_port(folder, code_for_port, as_file=False):
    """Runs the code for a free port until it serves there or its output ends: (the notebook, the
    port, the server's pid or None). A port that another process takes first is given up for
    another: the server then says so, or the server that answers is not this one's."""
    tried = []
    for _ in range(ATTEMPTS):
        port = random_port()
        notebook = Notebook(code_for_port(port), folder, as_file)
        try:
            serving = notebook.expect("SERVING ")
        except BaseException:
            notebook.close()
            raise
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


def serves(port, expected, notebook):
    """The page and the dashboard expected are served on the port."""
    status, _, body = get(port, "/api/health")
    assert status == 200 and json.loads(body)["status"] == "healthy", notebook.output()
    status, headers, _ = get(port, "/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    served = json.loads(get(port, "/api/dashboard-data")[2])["data"]
    assert len(served["extended_trades"]) == len(expected.extended_trades) > 20
    metrics = served["performance_metrics"]
    assert metrics == {name: getattr(expected.performance_metrics, name) for name in metrics}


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
        serves(port, expected, notebook)
        stops_and_ends(notebook, port, server)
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


# ---- a cell run again, as in a notebook

# Runs the cells named in turn, each as a kernel runs a cell: an error ends the cell, not the
# interpreter. After each, the running children, then the test's word.
RUN_CELLS = textwrap.dedent("""
    for name in SEQUENCE:
        try:
            exec(CELLS[name])
        except Exception as error:
            print("ERROR", type(error).__name__, error, flush=True)
        print("CELL", name, *(child.pid for child in multiprocessing.active_children()), flush=True)
        sys.stdin.readline()
""")


def cell_script(recipe, port, sequence):
    start, stop = cells(recipe, port)
    return (NOTEBOOK + CHECK + f"CELLS = {{'start': {start!r}, 'stop': {stop!r}}}\nSEQUENCE = {list(sequence)!r}\n"
            + RUN_CELLS)


def next_cell(notebook):
    """(the errors that the next cell printed, the pids of the children running after it)."""
    errors = []
    while (line := notebook.expect("")) is not None:
        if line.startswith("ERROR "):
            errors.append(line.removeprefix("ERROR "))
        elif line.startswith("CELL "):
            return errors, [int(pid) for pid in line.split()[2:]]
    pytest.fail(f"the output ended before a cell did:\n{notebook.output()}")


def collected(pid, parent):
    """Whether the child has ended and been collected (its pid gone, or another process's now)."""
    found = state_and_parent(pid)
    return found is None or found[1] != parent


SEQUENCES = [("start", "start", "stop", "stop"), ("stop", "start", "stop", "start", "stop")]


@pytest.mark.parametrize("sequence", SEQUENCES, ids="-".join)
@pytest.mark.parametrize("recipe", RECIPES)
def test_each_cell_may_run_again(folder, expected, recipe, sequence):
    """A start cell run again replaces its server, a stop cell stops whichever runs and does nothing
    when none does; nothing is left running or uncollected, and the port is free."""
    for _ in range(ATTEMPTS):
        port = random_port()
        notebook = Notebook(cell_script(recipe, port, sequence), folder)
        try:
            servers, taken = [], False
            for name in sequence:
                errors, children = next_cell(notebook)
                if name == "start" and not servers and any(TAKEN in error for error in errors):
                    taken = True                            # by another program: another port
                    break
                assert errors == [], notebook.output()
                assert all(collected(pid, notebook.process.pid) for pid in servers), notebook.output()
                if name == "start":
                    assert len(children) == 1 and listens(children[0], port), notebook.output()
                    serves(port, expected, notebook)
                    servers.append(children[0])
                else:
                    assert children == [], notebook.output()
                    socket.create_server(("127.0.0.1", port)).close()      # the port is free
                notebook.go_on()
            if not taken:
                assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 0, notebook.output()
        finally:
            notebook.close()
        if not taken:
            assert len(set(servers)) == sequence.count("start")
            assert "Traceback" not in notebook.output(), notebook.output()
            return
    pytest.fail(f"every port tried was taken:\n{notebook.output()}")


@pytest.mark.parametrize("recipe", RECIPES)
def test_the_stop_cell_after_a_start_that_failed(folder, held_port, recipe):
    notebook = Notebook(cell_script(recipe, held_port, ["start", "stop", "stop"]), folder)
    try:
        outcomes = []
        for _ in range(3):
            outcomes.append(next_cell(notebook))
            notebook.go_on()
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 0, notebook.output()
    finally:
        notebook.close()
    (start_errors, _), *stops = outcomes
    assert [error.split(" (")[0] for error in start_errors] == [f"OSError [Errno 98] {TAKEN}"], notebook.output()
    assert stops == [([], []), ([], [])], notebook.output()


# ---- what a spawned process receives

RULES = dict(hold_bars=24, max_drawdown_percent=2.0)


@pytest.fixture(scope="module")
def expected_with_rules():
    state = {}
    exec(NOTEBOOK + f"engine.set_exit_controller(vyr.ExitController(vyr.ExitRules(**{RULES!r})))\n"
         "dashboard = generator.generate_dashboard(engine.run_with_signals(df), df)\n", state)
    return state["dashboard"]


def test_exit_rules_travel_as_their_values(folder, expected, expected_with_rules):
    assert len(expected_with_rules.extended_trades) != len(expected.extended_trades)
    rules_args = "args=(df, settings, {port}, " + repr(RULES) + ")"
    notebook, port, server = on_a_free_port(folder, lambda port: script("spawn", port, args=rules_args,
                                                                        meanwhile=IS_INTERRUPTED))
    try:
        assert server is not None, notebook.output()
        serves(port, expected_with_rules, notebook)
        stops_and_ends(notebook, port, server)
    finally:
        notebook.close()


@pytest.mark.parametrize("unpicklable, name", [
    ("vyr.ExitController(vyr.ExitRules(hold_bars=24))", "ExitController"),
    ("vyr.ExitRules(hold_bars=24)", "ExitRules"),
])
def test_exit_rules_themselves_stop_the_start(folder, unpicklable, name):
    args = "args=(df, settings | {'exit_controller': " + unpicklable + "}, {port})"
    notebook = Notebook(script("spawn", random_port(), args=args), folder)
    try:
        assert notebook.expect("SERVING") is None
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == 1
    finally:
        notebook.close()
    assert notebook.printed[-1] == f"TypeError: cannot pickle 'builtins.{name}' object", notebook.output()
    assert not any(line.startswith("🚀 Starting") for line in notebook.printed), notebook.output()


# ---- the recipe in a script file

GUARDED = 'def main():\n{body}\nif __name__ == "__main__":\n    main()\n'
BOOTSTRAPPING = "An attempt has been made to start a new process before the\n"


def script_file(recipe, port, guarded):
    """The recipe as a script runs it: at the top level, or in main() under the README's guard."""
    start, stop = cells(recipe, port)
    body = start + IS_INTERRUPTED + stop + ENDS
    return NOTEBOOK + CHECK + (GUARDED.format(body=textwrap.indent(body, "    ")) if guarded else body)


@pytest.mark.parametrize("recipe, guarded", [("spawn", True), ("fork", False)], ids=["spawn-guarded", "fork"])
def test_a_script_serves_under_the_guard(folder, expected, recipe, guarded):
    notebook, port, server = on_a_free_port(folder, lambda port: script_file(recipe, port, guarded), as_file=True)
    try:
        assert server is not None, notebook.output()
        serves(port, expected, notebook)
        stops_and_ends(notebook, port, server)
    finally:
        notebook.close()
    assert "Traceback" not in notebook.output(), notebook.output()


PIPE_BYTES = 65_536          # what a pipe holds on Linux
NOTEBOOK_BARS = "n = 1_537"


def spawned_arguments(bars):
    """The size of what the spawn recipe hands its process, pickled, for the notebook's first bars."""
    state = {}
    exec(NOTEBOOK.replace(NOTEBOOK_BARS, f"n = {bars}"), state)
    return len(pickle.dumps((state["df"], dict(initial_capital=100_000.0), 8050)))


def test_the_first_backtests_table_pickles_to_more_than_a_pipe_holds():
    assert len(pickle.dumps(README_PRICES.table())) > PIPE_BYTES


def child_ended(parent):
    """Whether the parent has a child, other than multiprocessing's resource tracker, that has ended
    and is not collected."""
    for pid in pathlib.Path(f"/proc/{parent}/task/{parent}/children").read_text().split():
        if "resource_tracker" not in pathlib.Path(f"/proc/{pid}/cmdline").read_text() and zombie_of(int(pid), parent):
            return True
    return False


def test_a_spawned_script_without_the_guard_raises_when_its_arguments_fit_in_a_pipe(folder):
    assert spawned_arguments(300) < PIPE_BYTES
    notebook, port, server = on_a_free_port(
        folder, lambda port: script_file("spawn", port, False).replace(NOTEBOOK_BARS, "n = 300"), as_file=True)
    notebook.close()
    assert server is None, notebook.output()
    printed = notebook.output()
    assert notebook.printed[-1] == (f"RuntimeError: no dashboard answered on port {port}: "
                                    "its process ended with exit code 1"), printed
    assert BOOTSTRAPPING.strip() in printed and '"Safe importing of main module"' in printed, printed


def test_a_spawned_script_without_the_guard_hangs_in_the_start_when_they_do_not(folder):
    assert spawned_arguments(1_537) > PIPE_BYTES
    notebook = Notebook(script_file("spawn", random_port(), False), folder, as_file=True)
    try:
        assert notebook.expect('        section in https://docs.python.org/3/library/multiprocessing.html') is not None
        # The child has failed; the script still waits to hand it the arguments, and a Ctrl+C ends it there.
        deadline = time.monotonic() + OUTPUT_SECONDS
        while not child_ended(notebook.process.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert child_ended(notebook.process.pid), notebook.output()
        assert notebook.process.poll() is None, notebook.output()
        notebook.interrupt()
        assert notebook.process.wait(timeout=OUTPUT_SECONDS) == -signal.SIGINT, notebook.output()
    finally:
        notebook.close()
    printed = notebook.output()
    assert notebook.printed[-1] == "KeyboardInterrupt", printed
    waited_in = printed.rsplit("Traceback (most recent call last):", 1)[1]
    assert "in start_serving" in waited_in and "popen_spawn_posix.py" in waited_in, printed
    assert "SERVING" not in printed and "no dashboard answered" not in printed, printed
