"""DashboardGenerator: constructor, method surface, generate_dashboard arguments and the file exports."""

import json
import math
import os
import pathlib
import platform
import stat
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

import vyr

DAY = 86_400
START = 1_704_067_200  # 2024-01-01 00:00 UTC
CLOSES = [100, 101, 103, 102, 104, 106, 105, 103, 101, 104, 107, 108]
SIGNALS = [0, 1, 1, 1, 0, -1, -1, 0, 1, 1, 1, 1]

CSV_HEADER = ("trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,duration_bars,"
              "price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,max_adverse_excursion,"
              "max_favorable_excursion_signed,max_adverse_excursion_signed")
CSV_FIELDS = CSV_HEADER.split(",")
DASHBOARD_KEYS = ["backtest_result", "extended_trades", "performance_metrics", "equity_curve", "drawdown_curve",
                  "monthly_returns", "trade_statistics"]

METHODS = {
    "generate_dashboard": ("($self, backtest_result, main_data, intrabar_data=None)",
                           "Генерация дашборда на основе результатов бэктеста"),
    "export_to_json": ('($self, dashboard_result, filename="dashboard.json")', "Экспорт дашборда в JSON"),
    "export_trades_to_csv": ('($self, extended_trades, filename="trades.csv")', "Экспорт торгов в CSV"),
    "plot": ('($self, dashboard_result, port=8000, auto_open=True, *, host="127.0.0.1")',
             "Запуск веб-дашборда для визуализации результатов ("),
}


def frame(closes=CLOSES, signals=SIGNALS):
    close = np.asarray(closes, dtype=np.float64)
    return pd.DataFrame({
        "timestamp": START + np.arange(len(close), dtype=np.int64) * DAY,
        "open": close, "high": close + 1, "low": close - 1, "close": close,
        "volume": np.ones(len(close)),
        "signal": np.asarray(signals, dtype=np.int64),
    })


@pytest.fixture(scope="module")
def data():
    return frame()


@pytest.fixture(scope="module")
def result(data):
    return vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data)


@pytest.fixture(scope="module")
def dashboard(result, data):
    return vyr.DashboardGenerator().generate_dashboard(result, data)


@pytest.fixture
def generator():
    return vyr.DashboardGenerator()


def plain(value):
    """The CSV form of a float of ordinary magnitude: integral values carry no fraction."""
    if value == 0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    return str(int(value)) if float(value).is_integer() else repr(value)


# ---- class and methods


def test_class_documentation_and_signature():
    cls = vyr.DashboardGenerator
    assert cls.__doc__ == "Генератор дашборда"
    assert cls.__text_signature__ == ("(initial_capital=100000.0, commission=0.0, slippage=0.0, "
                                      "use_intrabar_resolution=False, contract_size=1.0)")
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(cls(), "__dict__")
    assert [n for n in vars(cls) if not n.startswith("__")] == list(METHODS)


@pytest.mark.parametrize("name", METHODS)
def test_method_signatures_and_documentation(name):
    method = getattr(vyr.DashboardGenerator, name)
    signature, doc = METHODS[name]
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((50000,), {"use_intrabar_resolution": True}),
    ((1, 2.5, 3, np.True_, 4), {}),
    ((), {"contract_size": math.nan, "commission": -1, "slippage": math.inf}),
])
def test_constructor_accepts(args, kwargs):
    assert type(vyr.DashboardGenerator(*args, **kwargs)) is vyr.DashboardGenerator


@pytest.mark.parametrize("args, kwargs, pattern", [
    ((), {"use_intrabar_resolution": 1}, r"^argument 'use_intrabar_resolution': .*'int'"),
    (("x",), {}, r"^argument 'initial_capital': "),
    ((0, None), {}, r"^argument 'commission': "),
    ((1, 2, 3, False, 5, 6), {}, r"^DashboardGenerator.__new__\(\) takes from 0 to 5 positional arguments but 6 were"),
    ((), {"capital": 1}, r"^DashboardGenerator.__new__\(\) got an unexpected keyword argument 'capital'$"),
    ((1,), {"initial_capital": 1}, r"got multiple values for argument 'initial_capital'$"),
])
def test_constructor_refuses(args, kwargs, pattern):
    with pytest.raises(TypeError, match=pattern):
        vyr.DashboardGenerator(*args, **kwargs)


def test_settings_are_not_readable(generator):
    for name in ["initial_capital", "commission", "slippage", "contract_size", "use_intrabar_resolution"]:
        with pytest.raises(AttributeError):
            getattr(generator, name)


# ---- generate_dashboard


def test_equity_starts_from_the_generators_capital(result, data):
    dashboard = vyr.DashboardGenerator(initial_capital=5000.0).generate_dashboard(result, data)
    first = dashboard.equity_curve[0]
    assert first.equity == 5000.0 and first.cumulative_returns == 0.0
    assert dashboard.drawdown_curve[0].peak_equity == 5000.0


def test_commission_and_slippage_do_not_enter_the_dashboard(result, data, tmp_path):
    texts = []
    for settings in [{}, {"commission": 0.5}, {"slippage": 2.0}]:
        generator = vyr.DashboardGenerator(**settings)
        path = tmp_path / "d.json"
        generator.export_to_json(generator.generate_dashboard(result, data), str(path))
        texts.append(path.read_text())
    assert texts[0] == texts[1] == texts[2]


@pytest.mark.parametrize("call, error, text", [
    (lambda g, r, d: g.generate_dashboard({}, d), TypeError,
     "argument 'backtest_result': 'dict' object cannot be converted to 'BacktestResult'"),
    (lambda g, r, d: g.generate_dashboard(r), TypeError,
     "DashboardGenerator.generate_dashboard() missing 1 required positional argument: 'main_data'"),
    (lambda g, r, d: g.generate_dashboard(), TypeError,
     "DashboardGenerator.generate_dashboard() missing 2 required positional arguments: 'backtest_result' and "
     "'main_data'"),
    (lambda g, r, d: g.generate_dashboard(r, d.drop(columns=["close"])), KeyError, "'close'"),
    (lambda g, r, d: g.generate_dashboard(r, d, d.drop(columns=["open"])), KeyError, "'open'"),
])
def test_generate_dashboard_errors_print_nothing(generator, result, data, capfd, call, error, text):
    with pytest.raises(error) as raised:
        call(generator, result, data)
    assert str(raised.value) == text
    assert capfd.readouterr().out == ""


CONTRACT_SIZE_WARNING = ("⚠️ contract_size генератора не равен 1, а quantity сделок уже учитывает размер "
                         "контракта движка — нереализованная прибыль умножится на него дважды\n")


def test_contract_size_belongs_to_the_engine_only(data, capfd):
    result = vyr.TradingEngine(contract_size=500.0, enable_dynamic_tp_sl=False).run_with_signals(data)
    assert {t.quantity for t in result.trades} == {500.0}
    capfd.readouterr()

    # The trades' quantity carries the contract size: the dashboard follows the engine's equity.
    dashboard = vyr.DashboardGenerator().generate_dashboard(result, data)
    assert capfd.readouterr().out == ""
    assert dashboard.equity_curve[-1].equity == pytest.approx(result.final_capital)

    # A second contract size multiplies the open profit again and is warned about once.
    vyr.DashboardGenerator(contract_size=500.0).generate_dashboard(result, data)
    printed = capfd.readouterr().out
    assert printed.startswith(CONTRACT_SIZE_WARNING) and printed.count("contract_size") == 1


def test_unreadable_intrabar_data_raises_without_intrabar_resolution(generator, result, data):
    with pytest.raises(KeyError):
        generator.generate_dashboard(result, data, intrabar_data=pd.DataFrame({"x": [1]}))
    plain_dashboard = generator.generate_dashboard(result, data, intrabar_data=data)
    assert all(t.intrabar_data is None for t in plain_dashboard.extended_trades)


# ---- export_to_json


def test_json_file_holds_the_whole_dashboard(generator, dashboard, result, tmp_path, capfd):
    path = tmp_path / "dashboard.json"
    assert generator.export_to_json(dashboard, str(path)) is None
    assert capfd.readouterr().out == f"✅ Дашборд экспортирован в {path}\n"
    text = path.read_text(encoding="utf-8")
    assert text.startswith('{\n  "backtest_result": {\n    "initial_capital": ') and text.endswith("\n}")
    document = json.loads(text)
    assert list(document) == DASHBOARD_KEYS
    assert len(document["backtest_result"]) == 14
    assert document["backtest_result"]["final_capital"] == result.final_capital
    trades = dashboard.extended_trades
    assert [t["profit"] for t in document["extended_trades"]] == [t.profit for t in trades]
    assert [t["exit_reason"] for t in document["extended_trades"]] == [t.exit_reason for t in trades]
    assert all(t["take_profit"] is None and t["intrabar_data"] is None for t in document["extended_trades"])
    assert [p["equity"] for p in document["equity_curve"]] == [p.equity for p in dashboard.equity_curve]
    assert f'"equity": {dashboard.equity_curve[0].equity:.1f},' in text  # 100000.0


def test_json_writes_non_finite_values_as_null(data, tmp_path):
    nan_result = vyr.TradingEngine(enable_dynamic_tp_sl=False, commission=math.nan).run_with_signals(data)
    generator = vyr.DashboardGenerator()
    path = tmp_path / "nan.json"
    generator.export_to_json(generator.generate_dashboard(nan_result, data), str(path))
    document = json.loads(path.read_text())
    assert document["performance_metrics"]["total_commission"] is None
    assert document["backtest_result"]["total_commission"] is None


def test_default_file_names(generator, dashboard, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    generator.export_to_json(dashboard)
    generator.export_trades_to_csv(dashboard.extended_trades)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dashboard.json", "trades.csv"]


def test_exporting_again_replaces_the_file(generator, dashboard, data, tmp_path):
    path = tmp_path / "out.json"
    generator.export_to_json(dashboard, str(path))
    longer = path.read_text()
    quiet = vyr.TradingEngine().run_with_signals(data.assign(signal=0))
    small = generator.generate_dashboard(quiet, data.iloc[:2].reset_index(drop=True))
    generator.export_to_json(small, str(path))
    assert len(path.read_text()) < len(longer)
    assert json.loads(path.read_text())["extended_trades"] == []


# ---- export_trades_to_csv


def test_csv_lines_follow_the_trades(generator, dashboard, tmp_path, capfd):
    path = tmp_path / "trades.csv"
    trades = dashboard.extended_trades
    assert generator.export_trades_to_csv(trades, str(path)) is None
    assert capfd.readouterr().out == f"✅ Торги экспортированы в {path}\n"
    raw = path.read_bytes()
    assert raw.endswith(b"\n") and b"\r" not in raw
    lines = raw.decode().split("\n")[:-1]
    assert lines[0] == CSV_HEADER and len(CSV_HEADER) + 1 == 258
    assert len(lines) == len(trades) + 1
    for line, trade in zip(lines[1:], trades):
        cells = dict(zip(CSV_FIELDS, line.split(",")))
        assert len(line.split(",")) == 18
        for name, cell in cells.items():
            value = getattr(trade, name)
            assert cell == (value if isinstance(value, str) else str(value) if isinstance(value, int)
                            else plain(value)), name


def test_csv_from_tuple_equals_csv_from_list(generator, dashboard, tmp_path):
    trades = dashboard.extended_trades
    generator.export_trades_to_csv(trades, str(tmp_path / "a.csv"))
    generator.export_trades_to_csv(tuple(trades), str(tmp_path / "b.csv"))
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()


def test_csv_of_no_trades_is_the_header_line(generator, tmp_path):
    path = tmp_path / "empty.csv"
    generator.export_trades_to_csv([], str(path))
    assert path.read_text() == CSV_HEADER + "\n"


def test_csv_writes_nan_and_whole_numbers_plainly(data, tmp_path):
    nan_result = vyr.TradingEngine(enable_dynamic_tp_sl=False, commission=math.nan).run_with_signals(data)
    generator = vyr.DashboardGenerator()
    trades = generator.generate_dashboard(nan_result, data).extended_trades
    path = tmp_path / "nan.csv"
    generator.export_trades_to_csv(trades, str(path))
    cells = path.read_text().split("\n")[1].split(",")
    assert cells[6] == "NaN"  # profit
    assert cells[3] == plain(trades[0].entry_price) and "." not in cells[3]


# ---- argument and file errors


@pytest.mark.parametrize("method, args, pattern", [
    ("export_to_json", lambda d, p: ({}, p),
     r"^argument 'dashboard_result': 'dict' object cannot be converted to 'DashboardResult'$"),
    ("export_to_json", lambda d, p: (d, pathlib.Path(p)), r"^argument 'filename': .*'PosixPath'"),
    ("export_trades_to_csv", lambda d, p: ("trades", p), r"^argument 'extended_trades': "),
    ("export_trades_to_csv", lambda d, p: ({"a": 1}, p),
     r"^argument 'extended_trades': 'dict' object cannot be converted to 'Sequence'$"),
    ("export_trades_to_csv", lambda d, p: ((t for t in d.extended_trades), p),
     r"^argument 'extended_trades': 'generator' object cannot be converted to 'Sequence'$"),
    ("export_trades_to_csv", lambda d, p: (d.extended_trades, 5), r"^argument 'filename': .*'int'"),
    ("export_trades_to_csv", lambda d, p: ([d], p),
     r"^argument 'extended_trades': 'DashboardResult' object cannot be converted to 'ExtendedTradeInfo'$"),
])
def test_argument_errors_write_nothing(generator, dashboard, tmp_path, capfd, method, args, pattern):
    path = str(tmp_path / "out")
    with pytest.raises(TypeError, match=pattern):
        getattr(generator, method)(*args(dashboard, path))
    assert not (tmp_path / "out").exists()
    assert capfd.readouterr().out == ""


def test_the_dashboard_argument_is_checked_before_the_file_name(generator, tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'dashboard_result': "):
        generator.export_to_json(None, None)


@pytest.mark.parametrize("method", ["export_to_json", "export_trades_to_csv"])
@pytest.mark.parametrize("name, text", [
    ("missing/dir/out", r"^File write error: No such file or directory \(os error 2\)$"),
    ("", r"^File write error: Is a directory \(os error 21\)$"),
    ("bad\0name", r"^File write error: file name contained an unexpected NUL byte$"),
])
def test_file_write_errors(generator, dashboard, tmp_path, capfd, method, name, text):
    target = dashboard if method == "export_to_json" else dashboard.extended_trades
    with pytest.raises(IOError, match=text):
        getattr(generator, method)(target, str(tmp_path / name) if name else str(tmp_path) + "/")
    assert capfd.readouterr().out == ""
    assert not (tmp_path / "bad").exists()


# ---- replacing a file whole


# A script's first lines: `generator` and a `dashboard` of n / 2 trades over bars `step` seconds apart.
def dashboard_script(n, step):
    return f"""
import numpy as np, pandas as pd, vyr
n = {n}
close = 100 + np.sin(np.arange(n) / 3.0) * 5
data = pd.DataFrame({{"timestamp": 1_704_067_200 + np.arange(n, dtype=np.int64) * {step}, "open": close,
                     "high": close + 1, "low": close - 1, "close": close, "volume": np.ones(n),
                     "signal": np.where(np.arange(n) % 2 == 0, 1, -1).astype(np.int64)}})
generator = vyr.DashboardGenerator()
dashboard = generator.generate_dashboard(vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(data), data)
"""


# Exports a dashboard of some 600 trades (well over 64 KiB either way) to sys.argv[2] under a
# 64 KiB file-size limit with SIGXFSZ ignored, and prints the error text.
SIZE_LIMITED_EXPORT = dashboard_script(1200, 86_400) + """
import resource, signal, sys
export = (generator.export_to_json if sys.argv[1] == "json" else
          lambda d, p: generator.export_trades_to_csv(d.extended_trades, p))
export(dashboard, sys.argv[2] + ".unlimited")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
try:
    export(dashboard, sys.argv[2])
except OSError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", ["json", "csv"])
@pytest.mark.parametrize("old", [b'{"old": true}', None])
def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(tmp_path, kind, old):
    target = tmp_path / "out"
    if old is not None:
        target.write_bytes(old)
    run = subprocess.run([sys.executable, "-c", SIZE_LIMITED_EXPORT, kind, str(target)], capture_output=True,
                         text=True, timeout=120, check=True)
    assert run.stdout.splitlines()[-1] == "File write error: File too large (os error 27)"
    assert (tmp_path / "out.unlimited").stat().st_size > 65536
    if old is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == old
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out.unlimited"] + (["out"] if old else []))


def test_a_replaced_file_keeps_its_mode_and_a_new_one_gets_a_plain_create(generator, dashboard, tmp_path):
    kept = tmp_path / "kept.json"
    kept.write_text("old")
    kept.chmod(0o604)
    fresh = tmp_path / "fresh.csv"
    previous = os.umask(0o027)
    try:
        generator.export_to_json(dashboard, str(kept))
        generator.export_trades_to_csv(dashboard.extended_trades, str(fresh))
    finally:
        os.umask(previous)
    assert stat.S_IMODE(kept.stat().st_mode) == 0o604
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o640
    assert json.loads(kept.read_text())["extended_trades"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fresh.csv", "kept.json"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only the superuser gives a file to another owner")
def test_a_replaced_file_keeps_its_owner(generator, dashboard, tmp_path):
    other = tmp_path / "other.csv"
    other.write_text("old")
    os.chown(other, 65534, 65534)
    generator.export_trades_to_csv(dashboard.extended_trades, str(other))
    assert (other.stat().st_uid, other.stat().st_gid) == (65534, 65534)
    assert other.read_text().startswith(CSV_HEADER)


@pytest.mark.parametrize("exists", [True, False])
def test_a_symbolic_link_is_kept_and_its_file_replaced(generator, dashboard, tmp_path, capfd, exists):
    (tmp_path / "real").mkdir()
    (tmp_path / "links").mkdir()
    real = tmp_path / "real" / "dashboard.json"
    if exists:
        real.write_text("old")
    link = tmp_path / "links" / "out.json"
    link.symlink_to("../real/dashboard.json")
    chain = tmp_path / "links" / "chain.json"
    chain.symlink_to("out.json")
    generator.export_to_json(dashboard, str(chain))
    assert capfd.readouterr().out == f"✅ Дашборд экспортирован в {chain}\n"
    assert os.readlink(chain) == "out.json" and os.readlink(link) == "../real/dashboard.json"
    assert json.loads(real.read_text())["extended_trades"]
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["dashboard.json"]
    assert sorted(p.name for p in (tmp_path / "links").iterdir()) == ["chain.json", "out.json"]


def test_a_fifo_is_written_directly(generator, dashboard, tmp_path):
    regular = tmp_path / "regular.csv"
    generator.export_trades_to_csv(dashboard.extended_trades, str(regular))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    try:
        generator.export_trades_to_csv(dashboard.extended_trades, str(fifo))
    finally:
        reader.join(timeout=30)
    assert received == [regular.read_bytes()]
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "regular.csv"]


# The numbers of the system calls openat and write, by machine.
SYSTEM_CALLS = {"x86_64": (257, 1), "aarch64": (56, 64)}

# Exports a dashboard of 800 trades (a 134 KB CSV, a 1.7 MB JSON: both beyond a pipe's 64 KiB)
# into a FIFO served by a thread of this process as sys.argv[1] says, for each kind of sys.argv[3],
# and prints per export "<kind> <outcome> <bytes the thread received equal the export to a plain
# file> <SIGUSR1 handled>". sys.argv[4:6] are the numbers of openat and write.
FIFO_EXPORT = dashboard_script(800, 3_600) + """
import ctypes, functools, itertools, os, signal, sys, threading
case, folder, kinds = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
OPEN, WRITE = int(sys.argv[4]), int(sys.argv[5])
main = threading.main_thread()
handled = []
signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))

def blocked_in(*calls):  # the main thread sleeps in one of these system calls
    with open(f"/proc/self/task/{main.native_id}/syscall") as f:
        number = f.read().split()[0]
    return number.isdigit() and int(number) in calls

def ctrl_c_taken():  # no SIGINT is pending for the main thread: it has been delivered
    with open(f"/proc/self/task/{main.native_id}/status") as f:
        pending = next(line.split()[1] for line in f if line.startswith("SigPnd:"))
    return not int(pending, 16) & (1 << (signal.SIGINT - 1))

def wait_until(condition, done):  # False once the export has ended
    while not condition():
        if done.wait(0.01):
            return False
    return True

def let_through_if_stuck(reader, received, done):
    # One Ctrl+C must end the export. One that sleeps in its open or write after the Ctrl+C was
    # taken is read to the end, so that the run ends; its bytes then tell.
    if wait_until(lambda: ctrl_c_taken() and blocked_in(OPEN, WRITE), done):
        with reader() as f:
            received.append(f.read())

class TradesThenCtrlC:
    # The trades, then Ctrl+C as the export takes the last of them (C calls only, so no Python
    # code runs its handler): the signal is caught before the file is opened.
    def __init__(self, trades):
        self.trades = trades
    def __len__(self):
        return len(self.trades)
    def __getitem__(self, index):
        return self.trades[index]
    def __iter__(self):
        ctrl_c = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)
        return itertools.chain(self.trades, iter(ctrl_c, 0))

def serve(fifo, received, done):
    if case == "read":
        with open(fifo, "rb") as f:
            received.append(f.read())
    elif case == "no reader, one Ctrl+C":
        if wait_until(lambda: blocked_in(OPEN), done):
            signal.pthread_kill(main.ident, signal.SIGINT)
            let_through_if_stuck(lambda: open(fifo, "rb"), received, done)
    elif case == "reader that never reads, one Ctrl+C":
        with open(fifo, "rb") as f:
            if wait_until(lambda: blocked_in(WRITE), done):
                signal.pthread_kill(main.ident, signal.SIGINT)
                let_through_if_stuck(lambda: f, received, done)
    elif case == "one Ctrl+C before the open":
        let_through_if_stuck(lambda: open(fifo, "rb"), received, done)
    elif case == "a signal whose handler returns, then read":
        with open(fifo, "rb") as f:
            wait_until(lambda: blocked_in(WRITE), done)
            signal.pthread_kill(main.ident, signal.SIGUSR1)
            received.append(f.read())

plain = {"json": lambda path: generator.export_to_json(dashboard, path),
         "csv": lambda path: generator.export_trades_to_csv(dashboard.extended_trades, path)}
into_fifo = dict(plain)
if case == "one Ctrl+C before the open":
    into_fifo["csv"] = lambda path: generator.export_trades_to_csv(TradesThenCtrlC(dashboard.extended_trades), path)
for kind in kinds:
    plain[kind](os.path.join(folder, kind))
    fifo = os.path.join(folder, kind + ".fifo")
    os.mkfifo(fifo)
    received, done = [], threading.Event()
    handled.clear()
    thread = threading.Thread(target=serve, args=(fifo, received, done))
    thread.start()
    try:
        into_fifo[kind](fifo)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    done.set()
    thread.join()
    whole = received == [open(os.path.join(folder, kind), "rb").read()]
    print(kind, outcome, whole, len(handled))
"""


# The export writes with the interpreter lock released; one Ctrl+C ends a blocked open or write,
# and one caught before the open (while the text is made) ends the export before it.
@pytest.mark.parametrize("case, kinds, outcome, whole, handled", [
    ("read", ["json", "csv"], "returned", True, 0),
    ("no reader, one Ctrl+C", ["json", "csv"], "KeyboardInterrupt", False, 0),
    ("reader that never reads, one Ctrl+C", ["json", "csv"], "KeyboardInterrupt", False, 0),
    # Only the CSV export reads Python code's items, which can raise the signal inside its call.
    ("one Ctrl+C before the open", ["csv"], "KeyboardInterrupt", False, 0),
    ("a signal whose handler returns, then read", ["json", "csv"], "returned", True, 1),
])
def test_a_fifo_read_by_a_thread_of_the_process(tmp_path, case, kinds, outcome, whole, handled):
    calls = SYSTEM_CALLS.get(platform.machine())
    if calls is None:
        pytest.skip(f"the numbers of openat and write on {platform.machine()} are not in SYSTEM_CALLS")
    run = subprocess.run([sys.executable, "-c", FIFO_EXPORT, case, str(tmp_path), ",".join(kinds), *map(str, calls)],
                         capture_output=True, text=True, timeout=60, check=True)
    lines = [line for line in run.stdout.splitlines() if line.startswith(("json ", "csv "))]
    assert lines == [f"{kind} {outcome} {whole} {handled}" for kind in kinds]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kinds + [kind + ".fifo" for kind in kinds])


@pytest.mark.parametrize("method", ["export_to_json", "export_trades_to_csv"])
def test_a_name_that_is_not_utf8_is_encoded_as_python_encodes_names(generator, dashboard, tmp_path, capfdbinary,
                                                                   method):
    target = dashboard if method == "export_to_json" else dashboard.extended_trades
    export = getattr(generator, method)
    export(target, str(tmp_path / "plain"))
    name = str(tmp_path / os.fsdecode(b"r\xe9sultat"))  # as os.listdir gives a Latin-1 name
    capfdbinary.readouterr()
    export(target, name)
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"plain", b"r\xe9sultat"]
    assert open(name, "rb").read() == (tmp_path / "plain").read_bytes()
    assert capfdbinary.readouterr().out.endswith(b" " + os.fsencode(name) + b"\n")

    unencodable = str(tmp_path / "\ud800")  # no bytes stand for it: refused as open() refuses it
    with pytest.raises(UnicodeEncodeError) as by_open:
        open(unencodable, "w")
    with pytest.raises(UnicodeEncodeError) as by_export:
        export(target, unencodable)
    assert str(by_export.value) == str(by_open.value)


def test_standard_output_is_written_directly(tmp_path):
    script = ("import vyr\n"
              "vyr.DashboardGenerator().export_trades_to_csv([], '/dev/stdout')\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60, check=True)
    assert run.stdout == (CSV_HEADER + "\n✅ Торги экспортированы в /dev/stdout\n").encode()
