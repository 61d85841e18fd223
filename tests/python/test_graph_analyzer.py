"""GraphAnalyzer over the trades of real engine runs: graph, features, queries, clusters, report, export."""

import io
import json
import math
import sys

import numpy as np
import pandas as pd
import pytest

import vyr

HOUR = 3600
FOOTER = "⚡ Автоматически сгенерировано VYR GraphAnalyzer"


# --- inputs ------------------------------------------------------------------------------------------------------

def reason_name(reason):
    return repr(reason).split(".", 1)[1]


def trade_json(t):
    return {"entry_time": t.entry_time, "exit_time": t.exit_time, "entry_price": t.entry_price,
            "exit_price": t.exit_price, "side": t.side, "pnl": t.pnl, "returns": t.returns,
            "exit_reason": reason_name(t.exit_reason), "contract_size": t.contract_size, "quantity": t.quantity,
            "commission_amount": t.commission_amount, "take_profit": t.take_profit, "stop_loss": t.stop_loss}


def result_json(r):
    """The JSON text of a BacktestResult, written from its attributes."""
    return json.dumps({
        "initial_capital": r.initial_capital, "final_capital": r.final_capital, "total_return": r.total_return,
        "total_trades": r.total_trades, "winning_trades": r.winning_trades, "losing_trades": r.losing_trades,
        "equity_curve": r.equity_curve, "equity_curve_timestamps": r.equity_curve_timestamps,
        "trades": [trade_json(t) for t in r.trades], "metrics": r.metrics, "trade_analysis": r.trade_analysis,
        "total_commission": r.total_commission,
        "drawdown_series": [{"timestamp": d.timestamp, "drawdown": d.drawdown} for d in r.drawdown_series],
        "daily_returns": [{"date": d.date, "return_pct": d.return_pct} for d in r.daily_returns],
    }, allow_nan=False)


def engine_run(seed=7, n=120, commission=0.1):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    df = pd.DataFrame({
        "timestamp": np.arange(n, dtype=np.int64) * HOUR,
        "open": close,
        "high": close * (1 + rng.uniform(0, 0.01, n)),
        "low": close * (1 - rng.uniform(0, 0.01, n)),
        "close": close,
        "volume": np.ones(n),
        "signal": rng.choice([-1, 0, 0, 1], n).astype(np.int64),
    })
    return vyr.TradingEngine(commission=commission).run_with_signals(df)


def hand_result(trades):
    """A result text around trade dicts; missing trade keys take neutral values."""
    base = {"entry_time": 0, "exit_time": 0, "entry_price": 100.0, "exit_price": 100.0, "side": "long", "pnl": 0.0,
            "returns": 0.0, "exit_reason": "Signal", "contract_size": 1.0, "quantity": 1.0,
            "commission_amount": 0.0}
    return json.dumps({"initial_capital": 1.0, "final_capital": 1.0, "total_return": 0.0, "total_trades": len(trades),
                       "winning_trades": 0, "losing_trades": 0, "equity_curve": [], "equity_curve_timestamps": [],
                       "trades": [{**base, **t} for t in trades], "metrics": {}, "trade_analysis": {},
                       "total_commission": 0.0, "drawdown_series": [], "daily_returns": []})


@pytest.fixture(scope="module")
def run():
    return engine_run()


@pytest.fixture
def analyzer(run):
    return vyr.GraphAnalyzer(result_json(run))


def price_groups(trades):
    """Trade indices grouped by nearness (5%) to each group's first entry price, first group first."""
    groups = []
    for i, t in enumerate(trades):
        for g in groups:
            p0 = trades[g[0]].entry_price
            if p0 != 0 and abs(t.entry_price - p0) / abs(p0) <= 0.05:
                g.append(i)
                break
        else:
            groups.append([i])
    return groups


def pairs(items):
    return [(a, b) for k, a in enumerate(items) for b in items[k + 1:]]


def expected_edges(trades):
    """(from, to, weight, label) of every edge the graph should hold; label is the pattern type or the kind."""
    n = len(trades)
    edges = [(f"entry_{i}", f"exit_{i}", 1.0, "Temporal") for i in range(n)]
    by_reason = {}
    for i, t in enumerate(trades):
        by_reason.setdefault(reason_name(t.exit_reason), []).append(i)
    for name, group in by_reason.items():
        edges += [(f"exit_{a}", f"exit_{b}", 0.6, "SameExitReason_" + name) for a, b in pairs(group)]
    labels = {(True, True): "WinningStreak", (False, False): "LosingStreak", (True, False): "WinToLoss",
              (False, True): "LossToWin"}
    edges += [(f"exit_{i}", f"entry_{i + 1}", 0.5, labels[trades[i].pnl > 0, trades[i + 1].pnl > 0])
              for i in range(n - 1)]
    for group in price_groups(trades):
        edges += [(f"entry_{a}", f"entry_{b}", 0.4, "Correlation") for a, b in pairs(group)]
    return edges


def exported_edges(analyzer):
    out = []
    for e in json.loads(analyzer.export_graph())["edges"]:
        [(kind, payload)] = e["edge_type"].items()
        out.append((e["from"], e["to"], e["weight"], payload.get("pattern_type", kind)))
    return out


def side_name(trade):
    return {"long": "Long", "short": "Short"}.get(trade.side)


# --- class surface -----------------------------------------------------------------------------------------------

METHOD_DOCS = [
    ("register_feature", "($self, name, values)", "Register feature values calculated in Python"),
    ("calculate_feature", "($self, feature_name)", "Calculate feature values for all bars"),
    ("find_patterns", "($self, query)", "Find patterns matching the given query string"),
    ("get_nodes_in_range", "($self, start_time, end_time)", "Get nodes within a time range"),
    ("get_node_edges", "($self, node_id)", "Get all edges connected to a node"),
    ("get_pattern_statistics", "($self, pattern_matches)", "Calculate pattern statistics"),
    ("export_graph", "($self)", "Export graph to JSON"),
    ("find_hedge_fund_patterns", "($self)", "Analyze and find hedge fund patterns automatically"),
    ("generate_pattern_report", "($self)", "Generate comprehensive pattern analysis report"),
    ("explain_pattern", "($self, pattern_id)", "Explain a trading pattern in human language"),
    ("find_correlation_clusters", "($self)", "Find correlation-based clustering patterns"),
]


def test_registered_classes_follow_the_dashboard_classes():
    names = vyr.__all__
    assert names[names.index("GraphAnalyzer"):names.index("GraphAnalyzer") + 4] == [
        "GraphAnalyzer", "PatternMatch", "GraphNode", "GraphEdge"]
    assert not hasattr(vyr, "PatternOutcome")


@pytest.mark.parametrize("name, doc, signature", [
    ("GraphAnalyzer", "Main GraphAnalyzer class", "(backtest_results_json)"),
    ("PatternMatch", "Pattern match result", "(pattern_id, confidence, start_time, end_time)"),
    ("GraphNode", "Graph node with unique ID", None),
    ("GraphEdge", "Graph edge connecting two nodes", None),
])
def test_class_documentation(name, doc, signature):
    cls = getattr(vyr, name)
    assert (cls.__doc__, cls.__text_signature__, cls.__module__) == (doc, signature, "builtins")


def test_method_table_documentation():
    for name, signature, doc in METHOD_DOCS:
        method = getattr(vyr.GraphAnalyzer, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
    assert [n for n in vars(vyr.GraphAnalyzer) if not n.startswith("__")] == [m[0] for m in METHOD_DOCS]


@pytest.mark.parametrize("name", ["GraphNode", "GraphEdge"])
def test_nodes_and_edges_have_no_constructor(name):
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(vyr, name)()


def test_pattern_outcome_is_reached_through_a_match(analyzer):
    outcome_type = type(analyzer.find_patterns("Long")[0].outcome)
    assert outcome_type.__name__ == "PatternOutcome"
    assert (outcome_type.__doc__, outcome_type.__text_signature__) == ("", "(success, pnl, duration, exit_reason)")
    made = outcome_type(True, 1.5, 60, "why")
    assert (made.success, made.pnl, made.duration, made.exit_reason) == (True, 1.5, 60, "why")
    keywords = outcome_type(exit_reason="x", duration=1, pnl=2, success=False)
    assert (keywords.pnl, type(keywords.pnl)) == (2.0, float)
    with pytest.raises(TypeError, match="^argument 'success': "):
        outcome_type(1, 1.5, 60, "x")
    with pytest.raises(TypeError, match="^argument 'exit_reason': "):
        outcome_type(True, 1.5, 60, 5)
    assert outcome_type(np.bool_(True), 0.0, 0, "").success is True


# --- construction ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"trades": []}', "missing field `initial_capital` at line 1 column 14"),
])
def test_refused_text_raises_value_error(text, message):
    with pytest.raises(ValueError) as caught:
        vyr.GraphAnalyzer(text)
    assert str(caught.value) == "Invalid JSON: " + message


def test_a_result_with_a_non_finite_figure_is_refused(run):
    text = result_json(run).replace('"total_commission": ', '"total_commission": null, "x": ', 1)
    with pytest.raises(ValueError, match="^Invalid JSON: invalid type: null"):
        vyr.GraphAnalyzer(text)


def test_constructor_arguments():
    with pytest.raises(TypeError, match="^argument 'backtest_results_json': "):
        vyr.GraphAnalyzer(b"{}")
    with pytest.raises(TypeError):
        vyr.GraphAnalyzer()
    assert vyr.GraphAnalyzer(backtest_results_json=hand_result([])).export_graph()


def test_graph_follows_the_trades(run, analyzer):
    trades = run.trades
    assert len(trades) > 20
    nodes = analyzer.get_nodes_in_range(-2**63, 2**63 - 1)
    assert len(nodes) == 2 * len(trades)
    assert sorted(exported_edges(analyzer)) == sorted(expected_edges(trades))
    by_id = {n.id: n for n in nodes}
    for i, t in enumerate(trades):
        assert by_id[f"entry_{i}"].timestamp == t.entry_time
        assert by_id[f"exit_{i}"].timestamp == t.exit_time


def test_empty_result_gives_an_empty_graph():
    a = vyr.GraphAnalyzer(hand_result([]))
    assert a.get_nodes_in_range(-2**63, 2**63 - 1) == []
    assert a.get_node_edges("entry_0") == []
    assert a.find_patterns("Long") == []
    assert a.find_correlation_clusters() == []
    assert json.loads(a.export_graph()) == {"edges": [], "metadata": {"edge_count": 0, "feature_count": 0,
                                                                      "node_count": 0}, "nodes": []}


def test_nodes_in_range_by_time_then_insertion(run, analyzer):
    nodes = analyzer.get_nodes_in_range(-2**63, 2**63 - 1)
    keys = [n.timestamp for n in nodes]
    assert keys == sorted(keys)
    t = run.trades[3].exit_time
    at_t = analyzer.get_nodes_in_range(t, t)
    assert [n.id for n in at_t] == [n.id for n in nodes if n.timestamp == t]
    assert "exit_3" in [n.id for n in at_t]
    assert analyzer.get_nodes_in_range(t + 1, t - 1) == []
    with pytest.raises(OverflowError):
        analyzer.get_nodes_in_range(0, 2**63)
    with pytest.raises(TypeError, match="^argument 'start_time': "):
        analyzer.get_nodes_in_range(0.5, 1)


def test_node_edges_in_edge_order(run, analyzer):
    edges = analyzer.get_node_edges("exit_0")
    expected = [e for e in exported_edges(analyzer) if "exit_0" in (e[0], e[1])]
    assert [(getattr(e, "from"), e.to, e.weight) for e in edges] == [e[:3] for e in expected]
    assert expected[0][3] == "Temporal"
    assert expected[-1][:2] == ("exit_0", "entry_1")
    assert analyzer.get_node_edges("nowhere") == []
    assert all(e.metadata == {} for e in edges)


def test_node_and_edge_objects_are_copies(analyzer):
    [node] = [n for n in analyzer.get_nodes_in_range(-2**63, 2**63 - 1) if n.id == "entry_0"]
    assert node.metadata == {}
    node.id, node.timestamp = "renamed", 5
    assert (node.id, node.timestamp) == ("renamed", 5)
    edge = analyzer.get_node_edges("entry_0")[0]
    setattr(edge, "from", "a")
    edge.to, edge.weight = "b", 3
    assert (getattr(edge, "from"), edge.to, edge.weight) == ("a", "b", 3.0)
    assert analyzer.get_node_edges("entry_0")[0].to == "exit_0"
    assert "entry_0" in [n.id for n in analyzer.get_nodes_in_range(-2**63, 2**63 - 1)]
    with pytest.raises(AttributeError):
        node.metadata = {}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del edge.weight
    with pytest.raises(TypeError, match="^argument 'from': "):
        setattr(edge, "from", 1)


# --- features ----------------------------------------------------------------------------------------------------

def test_features_register_replace_and_miss(analyzer):
    analyzer.register_feature("a", [1, 2.5])
    assert analyzer.calculate_feature("a") == [1.0, 2.5]
    analyzer.register_feature(name="a", values=(3.0,))
    analyzer.register_feature("b", np.array([0.5, 0.25]))
    assert analyzer.calculate_feature(feature_name="a") == [3.0]
    assert json.loads(analyzer.export_graph())["metadata"]["feature_count"] == 2
    with pytest.raises(KeyError) as caught:
        analyzer.calculate_feature("x")
    assert caught.value.args == ("Feature 'x' not found",)


@pytest.mark.parametrize("values, message", [
    ("12", "^argument 'values': "),
    (5, "^argument 'values': "),
    ([1.0, "2"], "^argument 'values': "),
])
def test_feature_values_must_be_numbers(analyzer, values, message):
    with pytest.raises(TypeError, match=message):
        analyzer.register_feature("a", values)
    with pytest.raises(KeyError):
        analyzer.calculate_feature("a")


def test_feature_conversion_sees_the_analyzer_held(analyzer):
    seen = []

    class Reentrant:
        def __float__(self):
            for call in (lambda: analyzer.get_node_edges("entry_0"), lambda: analyzer.calculate_feature("a")):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1.0

    analyzer.register_feature("a", [Reentrant()])
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert analyzer.calculate_feature("a") == [1.0]


# --- pattern queries ---------------------------------------------------------------------------------------------

QUERY_SELECTS = [
    ("TP Hit", lambda t: reason_name(t.exit_reason) == "TakeProfit", 0.9),
    ("SL Hit", lambda t: reason_name(t.exit_reason) == "StopLoss", 0.9),
    ("Profitable_Trade", lambda t: t.pnl > 0, 0.9),
    ("Long", lambda t: t.side == "long", 0.8),
    ("Short", lambda t: t.side == "short", 0.8),
    ("Long → Short", lambda t: True, 0.8),
    ("High_Vol_Regime → Profitable_Trade", lambda t: t.pnl > 0, 0.9),
    ("High_Confidence_Long → TP Hit", lambda t: t.side == "long" and reason_name(t.exit_reason) == "TakeProfit", 0.85),
    ("", lambda t: False, None),
    ("High_Confidence", lambda t: False, None),
]


@pytest.mark.parametrize("query, selects, confidence", QUERY_SELECTS, ids=[q[0] or "empty" for q in QUERY_SELECTS])
def test_queries_select_their_trades(run, analyzer, query, selects, confidence):
    matches = analyzer.find_patterns(query)
    expected = [i for i, t in enumerate(run.trades) if selects(t)]
    assert sorted(int(m.nodes[0].split("_")[1]) for m in matches) == expected
    assert all(m.confidence == pytest.approx(confidence) for m in matches)


def test_a_match_describes_its_trade(run, analyzer):
    trades = run.trades
    groups = {g[0]: g for g in price_groups(trades)}
    query = "Long → TP Hit"
    for m in analyzer.find_patterns(query):
        k = int(m.nodes[0].split("_")[1])
        t = trades[k]
        assert m.pattern_id == f"pattern_entry_{k}_Long__to__TP_Hit"
        later = next((g[g.index(k) + 1:] for g in groups.values() if k in g), [])
        assert m.nodes == [f"entry_{k}", f"exit_{k}"] + [f"entry_{j}" for j in later]
        assert (m.start_time, m.end_time) == (t.entry_time, t.exit_time)
        assert (m.outcome.success, m.outcome.pnl, m.outcome.duration) == (t.pnl > 0, t.pnl,
                                                                          t.exit_time - t.entry_time)
        assert m.outcome.exit_reason == ("Success" if t.pnl > 0 else "Failure")
        assert m.features == {}


def test_feature_threshold_reads_the_value_of_each_trade(run, analyzer):
    # Trade k reads element k; trades past the end of the list have no value and never match.
    n = len(run.trades)
    values = [0.95 if k % 3 == 0 else 0.1 for k in range(n - 5)]
    analyzer.register_feature("ML_Confidence", values)
    expected = [k for k, v in enumerate(values) if v > 0.6]
    matches = analyzer.find_patterns("ML_Confidence > 0.6")
    assert [int(m.nodes[0].split("_")[1]) for m in matches] == expected
    assert all(m.confidence == 0.95 for m in matches)
    analyzer.register_feature("ML_Confidence", [0.1] * n)
    assert len(analyzer.find_patterns("Low_Confidence_Short")) == n
    analyzer.register_feature("ML_Confidence", [])
    assert analyzer.find_patterns("ML_Confidence > -1") == []
    assert analyzer.find_patterns("Other > 0.6") == []


@pytest.mark.parametrize("query", ["x > abc", "Long → x >", "x > 1,5"])
def test_a_bad_threshold_fails_the_query(analyzer, query):
    with pytest.raises(ValueError, match="^Invalid numeric value$"):
        analyzer.find_patterns(query)


def test_a_query_must_be_text(analyzer):
    with pytest.raises(TypeError, match="^argument 'query': "):
        analyzer.find_patterns(None)


# --- matches as Python objects -----------------------------------------------------------------------------------

def test_pattern_match_constructed_from_python():
    m = vyr.PatternMatch("p", 0.5, 1, 2)
    assert (m.pattern_id, m.confidence, m.start_time, m.end_time) == ("p", 0.5, 1, 2)
    assert (m.nodes, m.features, m.outcome) == ([], {}, None)
    m.pattern_id, m.confidence, m.start_time, m.end_time = "q", 1, -5, 2**63 - 1
    assert (m.pattern_id, m.confidence, m.start_time, m.end_time) == ("q", 1.0, -5, 2**63 - 1)
    with pytest.raises(OverflowError):
        vyr.PatternMatch("p", 0.5, 2**63, 2)
    with pytest.raises(TypeError, match="^argument 'confidence': "):
        vyr.PatternMatch("p", "high", 1, 2)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.confidence
    for name in ("nodes", "features", "outcome"):
        with pytest.raises(AttributeError):
            setattr(m, name, [])


def test_read_only_attributes_are_new_copies(analyzer):
    m = analyzer.find_patterns("Long")[0]
    assert m.outcome != m.outcome
    assert m.nodes is not m.nodes
    nodes = m.nodes
    nodes.append("extra")
    assert "extra" not in m.nodes
    m.features["x"] = 1.0
    assert m.features == {}


def test_outcome_changes_stay_in_the_copy(analyzer):
    m = analyzer.find_patterns("Long")[0]
    before = m.outcome.pnl
    copy = m.outcome
    copy.pnl = before + 5.0
    copy.success = not copy.success
    assert (m.outcome.pnl, copy.pnl) == (before, before + 5.0)


# --- statistics, clusters, standard patterns ---------------------------------------------------------------------

def test_statistics_of_query_matches(analyzer):
    matches = analyzer.find_patterns("Long → Short")
    stats = analyzer.get_pattern_statistics(matches)
    n = len(matches)
    assert stats == pytest.approx({
        "total_matches": float(n),
        "success_rate": sum(m.outcome.success for m in matches) / n,
        "total_pnl": math.fsum(m.outcome.pnl for m in matches),
        "avg_confidence": sum(m.confidence for m in matches) / n,
    })
    assert analyzer.get_pattern_statistics(tuple(matches[:2])) == analyzer.get_pattern_statistics(matches[:2])
    assert analyzer.get_pattern_statistics([]) == {}


def test_statistics_of_matches_without_outcome(analyzer):
    stats = analyzer.get_pattern_statistics([vyr.PatternMatch("p", 0.25, 0, 0)])
    assert stats == {"total_matches": 1.0, "success_rate": 0.0, "total_pnl": 0.0, "avg_confidence": 0.25}
    assert math.copysign(1.0, stats["total_pnl"]) == -1.0


@pytest.mark.parametrize("argument, message", [
    ("matches", "^argument 'pattern_matches': "),
    (5, "^argument 'pattern_matches': "),
    ([vyr.PatternMatch("p", 0.5, 0, 0), 5],
     "^argument 'pattern_matches': 'int' object cannot be converted to 'PatternMatch'$"),
])
def test_statistics_refuse_other_arguments(analyzer, argument, message):
    with pytest.raises(TypeError, match=message):
        analyzer.get_pattern_statistics(argument)


def test_clusters_are_the_price_groups_of_three_or_more(run, analyzer):
    trades = run.trades
    groups = [g for g in price_groups(trades) if len(g) >= 3]
    assert groups
    clusters = analyzer.find_correlation_clusters()
    assert sorted(c.pattern_id for c in clusters) == sorted(f"correlation_cluster_{k}" for k in range(len(groups)))
    expected = {tuple(sorted(g)): g for g in groups}
    for c in clusters:
        members = sorted(int(n.split("_")[1]) for n in c.nodes)
        group = expected.pop(tuple(members))
        wins = sum(trades[i].pnl > 0 for i in group)
        assert c.confidence == pytest.approx(wins / len(group))
        assert c.outcome.success == (wins / len(group) > 0.5)
        assert c.outcome.pnl == pytest.approx(sum(trades[i].pnl for i in group) / len(group))
        assert (c.outcome.duration, c.outcome.exit_reason, c.start_time, c.end_time) == (0, "Cluster Analysis", 0, 0)
    assert expected == {}


def test_standard_patterns_print_one_line_to_the_process_stdout(analyzer, capfd, monkeypatch):
    python_stdout = io.StringIO()
    monkeypatch.setattr(sys, "stdout", python_stdout)
    found = analyzer.find_hedge_fund_patterns()
    out, _ = capfd.readouterr()
    assert python_stdout.getvalue() == ""
    n = len(found)
    assert out == f"🔧 GraphAnalyzer: Found {n} total patterns, {n} unique after deduplication\n"
    queries = ["WinningStreak → WinningStreak → Profitable_Trade", "LossToWin → Profitable_Trade",
               "High_Confidence_Long → TP Hit", "High_Vol_Regime → Profitable_Trade"]
    expected = [m.pattern_id for q in queries for m in analyzer.find_patterns(q)]
    expected += [c.pattern_id for c in analyzer.find_correlation_clusters()]
    assert [m.pattern_id for m in found] == expected
    assert len(set(expected)) == n


# --- report and explanations -------------------------------------------------------------------------------------

def test_report_summarises_the_standard_patterns(analyzer, capfd):
    patterns = analyzer.find_hedge_fund_patterns()
    report = analyzer.generate_pattern_report()
    out, _ = capfd.readouterr()
    assert out.count("🔧 GraphAnalyzer: Found ") == 2
    stats = analyzer.get_pattern_statistics(patterns)
    head = ("🔍 TRADING PATTERN ANALYSIS REPORT\n" + "=" * 50 + "\n\n"
            f"📊 Total Patterns Found: {len(patterns)}\n"
            f"✅ Overall Success Rate: {stats['success_rate'] * 100:.1f}%\n"
            f"💰 Total Pattern PnL: ${stats['total_pnl']:.2f}\n\n")
    assert report.startswith(head)
    blocks = report[len(head):].split("\n\n")
    assert blocks[-1] == ""
    for key in ("pattern", "correlation"):
        group = [p for p in patterns if p.pattern_id.split("_")[0] == key]
        wins = sum(p.outcome.success for p in group)
        assert (f"🎯 {key} Patterns:\n   Count: {len(group)}\n   Success Rate: {wins / len(group) * 100:.1f}%\n"
                f"   Total PnL: ${math.fsum(p.outcome.pnl for p in group):.2f}") in blocks


def test_report_without_trades():
    report = vyr.GraphAnalyzer(hand_result([])).generate_pattern_report()
    assert report == "🔍 TRADING PATTERN ANALYSIS REPORT\n" + "=" * 50 + "\n\n📊 Total Patterns Found: 0\n\n"


@pytest.mark.parametrize("pattern_id, title", [
    ("correlation_cluster_4", "🕸️  КЛАСТЕР СВЯЗАННЫХ СДЕЛОК"),
    ("High_Confidence_Long_TP Hit", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ"),
    ("LossToWin", "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА"),
    ("pattern_entry_0_Long", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА"),
    ("", "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА"),
])
def test_explanations(analyzer, pattern_id, title):
    text = analyzer.explain_pattern(pattern_id)
    assert isinstance(text, str)
    assert text.startswith(title + "\n" + "=" * 40 + "\n\n")
    assert text.endswith("\n\n\n" + FOOTER)
    if title.startswith("🔍"):
        assert text.split("\n")[3] == "📋 Идентификатор паттерна: " + pattern_id
    with pytest.raises(TypeError, match="^argument 'pattern_id': "):
        analyzer.explain_pattern(1)


# --- export ------------------------------------------------------------------------------------------------------

def sorted_everywhere(pairs_list):
    keys = [k for k, _ in pairs_list]
    assert keys == sorted(keys)
    return dict(pairs_list)


def test_export_is_sorted_json_of_the_whole_graph(run, analyzer):
    analyzer.register_feature("f", [1.0])
    text = analyzer.export_graph()
    doc = json.loads(text, object_pairs_hook=sorted_everywhere)
    assert list(doc) == ["edges", "metadata", "nodes"]
    n = len(run.trades)
    assert doc["metadata"] == {"edge_count": len(expected_edges(run.trades)), "feature_count": 1,
                               "node_count": 2 * n}
    assert sorted(node["id"] for node in doc["nodes"]) == sorted([f"entry_{i}" for i in range(n)] +
                                                                  [f"exit_{i}" for i in range(n)])
    exit0 = next(node for node in doc["nodes"] if node["id"] == "exit_0")
    t = run.trades[0]
    assert exit0 == {"id": "exit_0", "metadata": {}, "timestamp": t.exit_time, "node_type": {"Exit": {
        "duration": t.exit_time - t.entry_time, "exit_reason": reason_name(t.exit_reason), "features": {},
        "pnl": t.pnl, "price": t.exit_price, "timestamp": t.exit_time}}}
    assert text.startswith("{\n  \"edges\": [\n    {\n      \"edge_type\": {")
    assert not text.endswith("\n")
    assert analyzer.export_graph() == text
