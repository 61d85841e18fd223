import importlib
import subprocess
import sys
import textwrap

import pytest

import graph_backtester
import vyr

# Registration order of the classes that the module defines, a subsequence of the full order.
FULL_ORDER = [
    "TradingEngine", "RLEnvironment", "MultiAssetRLEnvironment", "RewardType", "BacktestResult",
    "TradeResult", "MultiStrategyResult", "StrategyResult", "Bar", "ExitReason", "Position",
    "EnhancedSignal", "MonteCarloEngine", "MonteCarloResult", "WalkForwardAnalyzer", "WfaWindow",
    "SensitivityEngine", "SensitivityResult", "ExitController", "ExitRules", "ExitStatistics",
    "DashboardGenerator", "DashboardResult", "ExtendedTradeInfo", "IntrabarPoint", "BarOHLC",
    "PerformanceMetrics", "EquityPoint", "DrawdownPoint", "MonthlyReturn", "TradeStatistics",
    "GraphAnalyzer", "PatternMatch", "GraphNode", "GraphEdge",
]


def test_all_lists_classes_in_registration_order_then_submodule():
    names = vyr.__all__
    assert names[-1] == "graph_backtester"
    classes = names[:-1]
    assert classes == [n for n in FULL_ORDER if n in classes]
    assert {"Bar", "BacktestResult", "ExitReason", "TradeResult"} <= set(classes)
    for name in classes:
        assert isinstance(getattr(vyr, name), type)


def test_module_documentation_texts():
    assert vyr.__doc__ == ""
    assert graph_backtester.__doc__ == "Register Python module"
    assert vyr.graph_backtester.__doc__ is None
    assert vyr.graph_backtester.__name__ == "graph_backtester"
    assert vyr.graph_backtester is not graph_backtester


def test_unregistered_classes_are_not_module_attributes():
    assert not hasattr(vyr, "DailyReturn")
    assert not hasattr(vyr, "PatternOutcome")


def test_standalone_module_loads_the_same_library():
    assert graph_backtester.__file__ == vyr.__file__
    assert sys.modules["graph_backtester"] is graph_backtester


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("vyr")
    try:
        again = importlib.import_module("vyr")
        assert again is first
        assert again.__all__ == first.__all__
        assert again.__all__.count("Bar") == 1
    finally:
        sys.modules["vyr"] = first


def test_import_from_a_sub_interpreter_fails_and_main_keeps_working(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "result.txt"
    code = textwrap.dedent(f"""
        try:
            import vyr
            text = "imported"
        except ImportError as error:
            text = "ImportError: " + str(error)
        with open({str(out)!r}, "w") as f:
            f.write(text)
    """)
    testcapi.run_in_subinterp(code)
    assert out.read_text().startswith("ImportError")
    assert "sub-interpreters" in out.read_text()
    assert vyr.Bar(1, 2, 3, 4, 5, 6).close == 5.0


def test_fresh_process_imports_standalone_module_first():
    code = "import graph_backtester, vyr; print(graph_backtester.__name__, vyr.graph_backtester.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["graph_backtester", "graph_backtester"]
