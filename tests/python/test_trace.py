"""The execution trace's JSON from Python: texts handed over whole, skipped values, error places."""

import json

import pytest

import graph_backtester as gb

Trace = gb.PyGraphExecutionTrace


def write_bars(path, header_extra, rows):
    header = "timestamp,open,high,low,close,volume" + "".join("," + name for name in header_extra)
    path.write_text(header + "\n" + "".join(row + "\n" for row in rows))
    return str(path)


def run(tmp_path, extra=(), signal="buy"):
    rows = []
    for i, close in enumerate([90, 110, 95, 105, 80]):
        rows.append(f"{i + 1},{close},{close},{close},{close},1" + "".join(f",{i}" for _ in extra))
    csv = write_bars(tmp_path / "bars.csv", extra, rows)
    strategy = json.dumps({"entry_rules": [{"condition": "close < 100", "signal": signal}],
                           "exit_rules": [{"condition": "close > 100", "reason": "up"}]})
    return gb.run_graph_backtest_py(csv, strategy, 1000.0, 1.0, 0.5)


@pytest.mark.parametrize("extra, signal", [((), "buy"), (("rsi", "caf\u00e9"), "\u00e9lan \U0001f680")],
                         ids=["ascii", "non-ascii names"])
def test_text_reads_back_to_the_same_trace(tmp_path, extra, signal):
    trace = run(tmp_path, extra, signal)
    text = trace.to_json()
    parsed = json.loads(text)
    assert len(parsed["nodes"]) == sum(trace.get_node_counts().values())
    assert any(node.get("name") == signal for node in parsed["nodes"])
    back = Trace.from_json(text)
    assert json.loads(back.to_json()) == parsed  # a Signal's features may come in another order
    assert repr(back) == repr(trace)
    assert back.get_trades() == trace.get_trades()
    assert back.get_node_counts() == trace.get_node_counts()
    assert back.get_metrics() == trace.get_metrics()


def document(nodes="", edges="", extra=""):
    return '{"nodes": [' + nodes + '], "edges": [' + edges + '], "metadata": {}, "created_at": 1' + extra + "}"


FEATURE = '"type": "Feature", "id": "f", "name": "n", "value": 1.5, "time": 2'
DEEP = "[" * 5000 + "]" * 5000


@pytest.mark.parametrize("text", [
    document("{" + FEATURE + ', "x": ' + DEEP + "}"),
    document('{"x": ' + DEEP + ", " + FEATURE + "}"),
    document(edges='{"from": "a", "to": "b", "x": ' + DEEP + "}"),
    document(extra=', "x": ' + DEEP),
    document("{" + FEATURE + r', "x": ["\ud800", {"\udc00": "\udbffz"}]}'),
    document(edges=r'{"from": "a", "to": "b", "note": "\udc00"}'),
], ids=["in a node", "before type", "in an edge", "at the top", "surrogates in a node", "surrogate in an edge"])
def test_skipped_values_of_any_depth_and_escape(text):
    trace = Trace.from_json(text)
    assert repr(trace).startswith("PyGraphExecutionTrace(nodes=")


@pytest.mark.parametrize("text, message", [
    ('{"nodes": [], "nodes" : []}', "duplicate field `nodes` at line 1 column 21"),
    ('{"nodes": {}, "edges": []}', "invalid type: map, expected a sequence at line 1 column 10"),
    (document('{"type": "Feature", "id": 5, "name": "n", "value": 1, "time": 1}'),
     "invalid type: integer `5`, expected a string at line 1 column 75"),
    (document('{"type": "Feature", "id": 5, "name": "n", "value": 1, "time": x}'),
     "expected value at line 1 column 74"),
    ('{"nodes": [{' + FEATURE + ', "x": ' + "[" * 5000, "EOF while parsing a list at line 1 column 5085"),
], ids=["repeated key", "map for a list", "field fault at the node's end", "text fault first", "unclosed"])
def test_refused_texts(text, message):
    with pytest.raises(ValueError) as error:
        Trace.from_json(text)
    assert str(error.value) == "JSON deserialization error: " + message
