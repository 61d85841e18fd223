import json
import math
import os
import subprocess
import sys
import time

import pytest

import graph_backtester as gb
import vyr

Trace = gb.PyGraphExecutionTrace

HEADER = "timestamp,open,high,low,close,volume"


def write_csv(path, rows, header=HEADER):
    path.write_text(header + "\n" + "".join(row + "\n" for row in rows))
    return str(path)


def bars(tmp_path, closes, extra=None, name="bars.csv"):
    """One bar per close (open = high = low = close), times 1, 2, ..."""
    header = HEADER + ("," + ",".join(extra) if extra else "")
    rows = []
    for i, close in enumerate(closes):
        row = f"{i + 1},{close},{close},{close},{close},1"
        if extra:
            row += "," + ",".join(str(extra[name][i]) for name in extra)
        rows.append(row)
    return write_csv(tmp_path / name, rows, header)


def strategy(entry, exit_, signal="buy", **settings):
    document = {
        "entry_rules": [{"condition": entry, "signal": signal}],
        "exit_rules": [{"condition": exit_, "reason": "out"}],
    }
    document.update(settings)
    return json.dumps(document)


def trace_document(nodes=(), edges=(), created_at=5):
    return json.dumps({"nodes": list(nodes), "edges": list(edges), "metadata": {}, "created_at": created_at})


def entry_node(id_, time_=1, price=100.0):
    return {"type": "Entry", "id": id_, "time": time_, "price": price, "quantity": 2.0, "direction": -1,
            "signal_id": None}


def exit_node(id_, entry_id, time_=5, pnl=3.0, reason="StopLoss"):
    return {"type": "Exit", "id": id_, "time": time_, "price": 90.0, "pnl": pnl, "reason": reason,
            "entry_id": entry_id}


# ---- module and class surface

def test_module_names_in_order():
    names = ["PyGraphExecutionTrace", "run_graph_backtest_py", "load_csv_info", "validate_strategy_json"]
    assert gb.__all__ == names
    assert vyr.graph_backtester.__all__ == names
    assert vyr.graph_backtester.PyGraphExecutionTrace is Trace


@pytest.mark.parametrize("module", [gb, vyr.graph_backtester])
def test_function_texts(module):
    expected = {
        "run_graph_backtest_py": ("(csv_file, strategy_json, initial_capital, commission, slippage)",
                                  "Python function to run graph backtest"),
        "load_csv_info": ("(csv_file)", "Python function to load CSV data info"),
        "validate_strategy_json": ("(strategy_json)", "Python function to validate strategy JSON"),
    }
    for name, (signature, doc) in expected.items():
        function = getattr(module, name)
        assert function.__name__ == name
        assert function.__module__ == "graph_backtester"
        assert function.__self__ is module
        assert function.__text_signature__ == signature
        assert function.__doc__ == doc


def test_class_texts():
    assert Trace.__name__ == Trace.__qualname__ == "PyGraphExecutionTrace"
    assert Trace.__module__ == "builtins"
    assert Trace.__doc__ == "Python wrapper for GraphExecutionTrace"
    assert Trace.__text_signature__ == "()"
    methods = {
        "to_json": ("($self)", "Export to JSON string"),
        "from_json": ("(json)", "Import from JSON string"),
        "get_metrics": ("($self)", "Get performance metrics"),
        "get_trade_count": ("($self)", "Get number of trades"),
        "get_trades": ("($self)", "Get all trades as list of dictionaries"),
        "get_node_counts": ("($self)", "Get nodes count by type"),
    }
    for name, (signature, doc) in methods.items():
        method = getattr(Trace, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    assert isinstance(Trace.__dict__["from_json"], staticmethod)


def test_class_cannot_be_extended():
    with pytest.raises(TypeError):
        class Sub(Trace):
            pass
    t = Trace()
    assert not hasattr(t, "__dict__")
    with pytest.raises(AttributeError):
        t.extra = 1


# ---- the trace class

def test_fresh_trace():
    before = int(time.time())
    t = Trace()
    after = int(time.time())
    assert repr(t) == "PyGraphExecutionTrace(nodes=0, edges=0, trades=0)"
    assert t.get_trades() == []
    assert t.get_metrics() == {}
    assert t.get_node_counts() == {}
    assert t.get_trade_count() == 0
    document = json.loads(t.to_json())
    assert document["nodes"] == [] and document["edges"] == [] and document["metadata"] == {}
    assert before <= document["created_at"] <= after


@pytest.mark.parametrize("call, message", [
    (lambda: Trace(1), "PyGraphExecutionTrace.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: Trace(x=1), "PyGraphExecutionTrace.__new__() got an unexpected keyword argument 'x'"),
    (lambda: Trace.from_json(), "PyGraphExecutionTrace.from_json() missing 1 required positional argument: 'json'"),
    (lambda: Trace.from_json(5), "argument 'json': "),
    (lambda: Trace.to_json(5), "to_json"),
    (lambda: Trace().get_trades(1), "takes no arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert message in str(error.value)


def test_trades_from_json():
    t = Trace.from_json(trace_document([
        exit_node("x0", "e1", time_=0, pnl=-4.0),       # before its entry, and earlier in time
        entry_node("e1", time_=10),
        exit_node("x1", "e1", time_=15, pnl=6.0, reason={"TakeProfit": None}),
        exit_node("x2", "nobody"),
        {"type": "Pattern", "id": "p", "label": "l", "confidence": 0.5, "time": 1, "features": ["a"]},
    ], [{"from": "e1", "to": "x1"}]))
    assert repr(t) == "PyGraphExecutionTrace(nodes=5, edges=1, trades=2)"
    assert t.get_trade_count() == 2
    trades = t.get_trades()
    assert [list(trade) for trade in trades] == [[
        "entry_time", "entry_price", "quantity", "direction", "exit_time", "exit_price", "pnl", "exit_reason",
        "duration"]] * 2
    assert trades[0] == {"entry_time": 10, "entry_price": 100.0, "quantity": 2.0, "direction": -1, "exit_time": 0,
                         "exit_price": 90.0, "pnl": -4.0, "exit_reason": "StopLoss", "duration": -10}
    assert trades[1]["exit_reason"] == "TakeProfit"
    assert trades[1]["duration"] == 5
    assert {k: trades[1][k] for k in ("entry_time", "entry_price")} == {"entry_time": 10, "entry_price": 100.0}
    assert t.get_node_counts() == {"Entry": 1, "Exit": 3, "Pattern": 1}
    assert t.get_metrics() == {"total_trades": 2.0, "winning_trades": 1.0, "losing_trades": 1.0, "win_rate": 0.5,
                               "total_pnl": 2.0, "avg_win": 6.0, "avg_loss": -4.0, "profit_factor": 1.5}


def test_profit_factor_is_gross_profit_over_gross_loss():
    nodes = []
    for i, pnl in enumerate([10.0, 10.0, 10.0, -5.0]):
        nodes += [entry_node(f"e{i}"), exit_node(f"x{i}", f"e{i}", pnl=pnl)]
    # 30 / 5; the ratio of the averages, 10 / 5, once gave 2.0.
    assert Trace.from_json(trace_document(nodes)).get_metrics()["profit_factor"] == 6.0


def test_duration_wraps_around():
    low, high = -2**63, 2**63 - 1
    t = Trace.from_json(trace_document([entry_node("e", time_=low), exit_node("x", "e", time_=high)]))
    assert t.get_trades()[0]["duration"] == -1


def test_json_round_trip_and_refusals():
    t = Trace.from_json(trace_document([entry_node("e"), exit_node("x", "e")], [{"from": "e", "to": "x"}]))
    again = Trace.from_json(t.to_json())
    assert repr(again) == repr(t)
    assert again.get_trades() == t.get_trades()
    assert again.to_json() == t.to_json()
    assert '"signal_id": null' in t.to_json()
    assert '"label": null' in t.to_json() and '"weight": null' in t.to_json()

    with pytest.raises(ValueError) as error:
        Trace.from_json("{}")
    assert str(error.value) == "JSON deserialization error: missing field `nodes` at line 1 column 2"
    with pytest.raises(ValueError) as error:
        Trace.from_json(trace_document([{"type": "entry", "id": "\x00"}]))
    assert str(error.value).startswith("JSON deserialization error: unknown variant `entry`, expected one of")


def test_nan_is_written_but_not_read(tmp_path):
    path = bars(tmp_path, ["nan", 1.0])
    t = gb.run_graph_backtest_py(path, strategy("close > 5", "close < 0"), 100.0, 0.0, 0.0)
    text = t.to_json()
    assert '"value": null' in text
    with pytest.raises(ValueError) as error:
        Trace.from_json(text)
    assert "invalid type: null, expected f64" in str(error.value)


def test_method_table_survives_many_readers():
    t = Trace()
    readers = [t.get_trades for _ in range(3)]
    assert all(reader() == [] for reader in readers)


# ---- run_graph_backtest_py

def test_run(tmp_path, capfd):
    path = bars(tmp_path, [100, 110, 95, 120], extra={"rsi": [20, 80, 25, 90]})
    document = strategy("rsi < 30", "rsi > 70")
    t = gb.run_graph_backtest_py(path, document, 1000.0, 2.0, 0.5)
    assert isinstance(t, Trace)
    trades = t.get_trades()
    assert [(x["entry_price"], x["exit_price"], x["exit_reason"]) for x in trades] == [
        (100.5, 109.5, "StrategyExit"), (95.5, 119.5, "StrategyExit")]
    assert [x["pnl"] for x in trades] == [(109.5 - 100.5) - 2.0, (119.5 - 95.5) - 2.0]
    counts = t.get_node_counts()
    assert counts["Feature"] == 4 * 6
    assert counts["Entry"] == counts["Exit"] == counts["Signal"] == 2
    assert counts["Metric"] == 4 + len(t.get_metrics()) + 5
    document = json.loads(t.to_json())
    assert document["metadata"] == {"initial_capital": "1000", "commission": "2", "slippage": "0.5"}
    capital = {n["name"]: n["value"] for n in document["nodes"] if n["type"] == "Metric" and n["context"] == "capital"}
    assert capital["final_capital"] == 1000.0 + sum(x["pnl"] for x in trades)
    assert capfd.readouterr().err == ""


def test_run_by_keyword(tmp_path):
    t = gb.run_graph_backtest_py(slippage=0, commission=0, initial_capital=10, strategy_json=strategy("1", "0"),
                                 csv_file=bars(tmp_path, [1.0]))
    assert t.get_trades()[0]["exit_reason"] == "EndOfData"


def test_run_reports_unknown_variables_on_stderr(tmp_path, capfd):
    t = gb.run_graph_backtest_py(bars(tmp_path, [1, 2, 3]), strategy("rsi_14 < 30", "close < 0", signal="go"),
                                 100.0, 0.0, 0.0)
    assert t.get_trade_count() == 0
    line = "Error evaluating entry condition 'go': UnknownFeature(\"rsi_14\")\n"
    assert capfd.readouterr().err == line * 3


def test_run_failures(tmp_path):
    good = strategy("close > 0", "close < 0")
    header_only = write_csv(tmp_path / "header.csv", [])
    empty = tmp_path / "empty.csv"
    empty.write_text("")
    missing = str(tmp_path / "missing.csv")
    cases = [
        (header_only, good, "Backtest error: Data Error: No data provided"),
        (str(empty), good, "Backtest error: Data Error: Invalid format: Empty file"),
        (missing, "not json", "Backtest error: Data Error: IO error: No such file or directory (os error 2)"),
        (bars(tmp_path, [1.0]), strategy("", "x"), "Backtest error: Strategy Error: Invalid syntax: Empty expression"),
        (bars(tmp_path, [1.0]), "{}",
         "Backtest error: Strategy Error: missing field `entry_rules` at line 1 column 2"),
    ]
    for csv_file, document, message in cases:
        with pytest.raises(RuntimeError) as error:
            gb.run_graph_backtest_py(csv_file, document, 1000.0, 0.0, 0.0)
        assert str(error.value) == message


@pytest.mark.parametrize("args, kwargs, message", [
    (("a.csv", "{}", 1.0, 0.0), {}, "run_graph_backtest_py() missing 1 required positional argument: 'slippage'"),
    (("a.csv", "{}", 1.0, 0.0, 0.0, 1), {}, "run_graph_backtest_py() takes 5 positional arguments but 6 were given"),
    ((b"a.csv", "{}", 1.0, 0.0, 0.0), {}, "argument 'csv_file': "),
    (("a.csv", None, 1.0, 0.0, 0.0), {}, "argument 'strategy_json': "),
    (("a.csv", "{}", "1", 0.0, 0.0), {}, "argument 'initial_capital': "),
    (("a.csv", "{}", 1.0, 0.0), {"slipage": 0.0}, "unexpected keyword argument 'slipage'"),
])
def test_run_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        gb.run_graph_backtest_py(*args, **kwargs)
    assert message in str(error.value)


def test_run_accepts_integers_for_numbers(tmp_path):
    t = gb.run_graph_backtest_py(bars(tmp_path, [1.0]), strategy("0", "0"), 100, 1, 0)
    assert json.loads(t.to_json())["metadata"]["initial_capital"] == "100"


# ---- load_csv_info

def test_load_csv_info(tmp_path):
    path = write_csv(tmp_path / "info.csv", ["30,1,1,1,1,1,5,x", "10,1,1,1,1,1,6,7"],
                     header=" timestamp ,open,high,low,close,volume,rsi,sma_20")
    assert gb.load_csv_info(path) == {"rows": 2, "headers": ["timestamp", "open", "high", "low", "close", "volume",
                                                             "rsi", "sma_20"],
                                      "features": ["rsi", "sma_20"], "start_time": 10, "end_time": 30}


def test_load_csv_info_without_rows(tmp_path):
    info = gb.load_csv_info(write_csv(tmp_path / "h.csv", [], header=HEADER + ",a,a"))
    assert info == {"rows": 0, "headers": HEADER.split(",") + ["a", "a"], "features": ["a", "a"]}


@pytest.mark.parametrize("contents, message", [
    ("", 'CSV loading error: InvalidFormat("Empty file")'),
    ("open,high\n", 'CSV loading error: InvalidFormat("Missing required column: low")'),
    (HEADER + "\n1,2\n", 'CSV loading error: ParseError("Line 2: Expected 6 columns, got 2")'),
    (HEADER + "\nx\"y,1,1,1,1,1\n", 'CSV loading error: ParseError("Line 2: Invalid timestamp format \'x\\"y\'")'),
])
def test_load_csv_info_errors(tmp_path, contents, message):
    path = tmp_path / "bad.csv"
    path.write_text(contents)
    with pytest.raises(IOError) as error:
        gb.load_csv_info(str(path))
    assert str(error.value) == message


def test_load_csv_info_missing_file(tmp_path):
    with pytest.raises(OSError) as error:
        gb.load_csv_info(str(tmp_path / "none.csv"))
    assert str(error.value) == ('CSV loading error: IoError(Os { code: 2, kind: NotFound, '
                                'message: "No such file or directory" })')
    with pytest.raises(TypeError):
        gb.load_csv_info(tmp_path / "none.csv")


@pytest.mark.parametrize("read", [
    gb.load_csv_info,
    lambda path: gb.run_graph_backtest_py(path, strategy("rsi < 30", "rsi > 70"), 1000.0, 0.0, 0.0).get_trades(),
], ids=["load_csv_info", "run_graph_backtest_py"])
def test_a_name_that_is_not_utf8_is_encoded_as_python_encodes_names(tmp_path, read):
    plain = bars(tmp_path, [100, 110, 95, 120], extra={"rsi": [20, 80, 25, 90]})
    latin = os.path.join(os.fsencode(tmp_path), b"r\xe9sultat.csv")
    with open(latin, "wb") as file:
        file.write(open(plain, "rb").read())
    assert read(os.fsdecode(latin)) == read(plain)  # the name as os.listdir gives it

    unencodable = str(tmp_path / "\ud800")  # no bytes stand for it: refused as open() refuses it
    with pytest.raises(UnicodeEncodeError) as by_open:
        open(unencodable)
    with pytest.raises(UnicodeEncodeError) as by_reader:
        read(unencodable)
    assert str(by_reader.value) == str(by_open.value)


def test_a_leading_byte_order_mark_reads_as_without(tmp_path):
    # Spreadsheets save CSV as UTF-8 with a byte-order mark; it failed with "Missing required column".
    plain = bars(tmp_path, [100, 110, 95, 120], extra={"rsi": [20, 80, 25, 90]})
    marked = tmp_path / "marked.csv"
    marked.write_bytes(b"\xef\xbb\xbf" + open(plain, "rb").read())
    assert gb.load_csv_info(str(marked)) == gb.load_csv_info(plain)
    document = strategy("rsi < 30", "rsi > 70")
    runs = [gb.run_graph_backtest_py(path, document, 1000.0, 2.0, 0.5) for path in (plain, str(marked))]
    assert runs[0].get_trades() == runs[1].get_trades() and len(runs[0].get_trades()) == 2
    assert runs[0].get_metrics() == runs[1].get_metrics()

    # The mark alone is an empty file; a mark that does not open the file stays part of the text.
    alone = tmp_path / "alone.csv"
    alone.write_bytes(b"\xef\xbb\xbf")
    later = tmp_path / "later.csv"
    later.write_bytes(b"\n\xef\xbb\xbf" + open(plain, "rb").read())
    for path, message in [(alone, 'InvalidFormat("Empty file")'),
                          (later, 'InvalidFormat("Missing required column: open")')]:
        with pytest.raises(IOError) as error:
            gb.load_csv_info(str(path))
        assert str(error.value) == "CSV loading error: " + message


def test_a_line_longer_than_the_bound_stops_the_read(tmp_path):
    # A sparse file of zero bytes has no line end: 2 GiB of it were read into one line (4.1 GB
    # of memory) before the header failed with "Missing required column: open".
    sparse = tmp_path / "sparse.csv"
    with open(sparse, "wb") as f:
        f.truncate(256 << 20)
    bound = 1 << 20
    row = "1,1,1,1,1,"
    at_bound = write_csv(tmp_path / "at_bound.csv", [row + "1" * (bound - len(row))])
    assert gb.load_csv_info(at_bound)["rows"] == 1
    beyond = write_csv(tmp_path / "beyond.csv", ["2,1,1,1,1,1", row + "1" * (bound + 1 - len(row))])
    for path, kind, error in [(str(sparse), "InvalidFormat", "Invalid format: Line 1: Longer than 1048576 bytes"),
                              (beyond, "ParseError", "Parse error: Line 3: Longer than 1048576 bytes")]:
        text = error.split(": ", 1)[1]
        with pytest.raises(OSError) as info:
            gb.load_csv_info(path)
        assert str(info.value) == f'CSV loading error: {kind}("{text}")'
        with pytest.raises(RuntimeError) as run:
            gb.run_graph_backtest_py(path, strategy("close > 0", "close < 0"), 1000.0, 0.0, 0.0)
        assert str(run.value) == "Backtest error: Data Error: " + error


# Loads /dev/zero, a line that never ends, in a process allowed 256 MiB of memory beyond what it
# holds at the call: the line must be refused at the bound while it is read, not once read whole.
ENDLESS_LINE = """
import resource, sys
import graph_backtester as gb
held = next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmData:"))
resource.setrlimit(resource.RLIMIT_DATA, (held + (256 << 20), resource.getrlimit(resource.RLIMIT_DATA)[1]))
try:
    gb.load_csv_info("/dev/zero")
except BaseException as error:
    print(type(error).__name__, error)
"""


def test_a_line_without_end_is_refused_while_it_is_read():
    run = subprocess.run([sys.executable, "-c", ENDLESS_LINE], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (
        0, 'OSError CSV loading error: InvalidFormat("Line 1: Longer than 1048576 bytes")\n'), run.stderr


# ---- validate_strategy_json

def test_validate_valid():
    assert gb.validate_strategy_json(strategy("rsi_14 < 30", "close > 1")) == {
        "valid": True, "entry_rules_count": 1, "exit_rules_count": 1, "has_stop_loss": False,
        "has_take_profit": False, "position_size": 1.0}
    result = gb.validate_strategy_json(json.dumps({
        "entry_rules": [], "exit_rules": [{"condition": "a", "reason": "r"}] * 3, "stop_loss_pct": 0.1,
        "take_profit_pct": None, "position_size": 2, "max_hold_bars": 4}))
    assert result == {"valid": True, "entry_rules_count": 0, "exit_rules_count": 3, "has_stop_loss": True,
                      "has_take_profit": False, "position_size": 2.0}


@pytest.mark.parametrize("text, error", [
    ("{}", "missing field `entry_rules` at line 1 column 2"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("\x00", "expected value at line 1 column 1"),
    (strategy("", "a"), "Invalid syntax: Empty expression"),
    (strategy("a", "a = 1"), "Invalid syntax: Single '=' not supported, use '=='"),
    ('{"x":' * 200, "recursion limit exceeded at line 1 column 636"),
    # A condition is used whole; each of these once validated as its first comparison.
    (strategy("unrealized_pnl > 3 * atr_14", "a"), "Invalid syntax: Unexpected token '*'"),
    (strategy("a > b > c", "a"), "Invalid syntax: Unexpected token '>'"),
    (strategy("a", "&& close"), "Invalid syntax: Unexpected token '&&'"),
    # Values out of range, once accepted.
    (json.dumps({"entry_rules": [{"condition": "a", "signal": "up", "direction": 7}], "exit_rules": []}),
     "Invalid direction: 7 in entry rule 'up', expected 1 or -1"),
    (strategy("a", "a", position_size=-2), "Invalid position size: -2, expected a number greater than 0"),
    (strategy("a", "a", position_size=0), "Invalid position size: 0, expected a number greater than 0"),
    # A str that UTF-8 cannot hold, once UnicodeEncodeError: the first surrogate is named.
    ('{"entry_rules": [], "exit_rules": []}\ud800', "lone surrogate U+D800 at line 1 column 38"),
    ('{\n "é": "\udcff\ud800"}', "lone surrogate U+DCFF at line 2 column 9"),
    ("\U0001F600\udfff", "lone surrogate U+DFFF at line 1 column 5"),
])
def test_validate_invalid(text, error):
    assert gb.validate_strategy_json(text) == {"valid": False, "error": error}


def test_validate_needs_a_str():
    with pytest.raises(TypeError) as error:
        gb.validate_strategy_json(b"{}")
    assert str(error.value).startswith("argument 'strategy_json': ")
