"""NaN and infinite prices, read as they are: what they do to a run, its dashboard, its exports and the tools that
read its trades, on the README's table and on one of other prices and length."""

import json
import math
import warnings
from dataclasses import dataclass

import pytest

import vyr
from price_tables import CAPITAL, TABLES, engine, row_of, with_value

R = vyr.ExitReason
LEVEL_EXITS = (int(R.TakeProfit), int(R.StopLoss))
SELF_CHECK = "⚠️ Dashboard metrics self-check produced "
GRAPH_REFUSAL = "Invalid JSON: invalid type: null, expected f64"


@dataclass
class Case:
    table: object
    run: object
    row: dict  # timestamp -> row
    spans: list  # (entry row, exit row, side) of each trade of the run

    def rows(self, kind, side=None):
        """Rows where a trade is filled, where a position is held and none is filled, or where neither."""
        filled = {row for entry, exit_, _ in self.spans for row in (entry, exit_)}
        held = {row for entry, exit_, s in self.spans for row in range(entry + 1, exit_)
                if side in (None, s)} - filled
        chosen = {"filled": filled, "held": held,
                  "flat": set(range(len(self.table))) - filled - held}[kind]
        return picks(sorted(chosen))


def picks(rows):
    """Three rows spread over the ones given."""
    return sorted({rows[len(rows) * k // 4] for k in (1, 2, 3)})


def make_case(prices, **settings):
    table = prices.table()
    run = engine(**settings).run_with_signals(table)
    row = row_of(table)
    return Case(table, run, row, [(row[t.entry_time], row[t.exit_time], t.side) for t in run.trades])


@pytest.fixture(scope="module", params=TABLES, ids=[p.name for p in TABLES])
def prices(request):
    return request.param


@pytest.fixture(scope="module")
def case(prices):
    return make_case(prices)


@pytest.fixture(scope="module")
def levelled(prices):
    """The run with dynamic levels, the default."""
    return make_case(prices, enable_dynamic_tp_sl=True)


def max_drawdown(points):
    """Deepest fall below the running peak, the peak starting at the first point."""
    peak, deepest = points[0], 0.0
    for value in points:
        peak = max(peak, value)
        deepest = max(deepest, (peak - value) / peak)
    return deepest


def finite_prefix(values):
    return values[:next((i for i, v in enumerate(values) if not math.isfinite(v)), len(values))]


def dashboard(run, table):
    return vyr.DashboardGenerator(initial_capital=CAPITAL).generate_dashboard(run, table)


@pytest.mark.parametrize("price", [math.nan, math.inf, -math.inf])
def test_a_close_where_no_position_is_held_changes_nothing(case, price, capfd):
    plain_board = dashboard(case.run, case.table)
    for row in case.rows("flat"):
        table = with_value(case.table, row, "close", price)
        run = engine().run_with_signals(table)
        assert run.equity_curve == case.run.equity_curve
        assert [t.pnl for t in run.trades] == [t.pnl for t in case.run.trades]
        assert run.metrics == case.run.metrics
        board = dashboard(run, table)
        assert board.performance_metrics.total_return == plain_board.performance_metrics.total_return
    assert capfd.readouterr().out == ""


def test_a_nan_close_where_a_trade_is_filled_makes_the_capital_nan_from_there(case):
    for row in case.rows("filled"):
        run = engine().run_with_signals(with_value(case.table, row, "close", math.nan))
        touched = [i for i, (entry, exit_, _) in enumerate(case.spans) if row in (entry, exit_)]
        assert [i for i, t in enumerate(run.trades) if math.isnan(t.pnl)] == touched
        assert run.total_trades == case.run.total_trades
        assert run.winning_trades + run.losing_trades == run.total_trades - len(touched)
        assert math.isnan(run.final_capital) and math.isnan(run.total_return)
        curve = run.equity_curve
        assert all(math.isfinite(v) for v in curve[:row + 1]) and all(math.isnan(v) for v in curve[row + 1:])
        assert run.metrics["max_drawdown"] == pytest.approx(max_drawdown(curve[:row + 1]), abs=1e-15)
        assert run.metrics["sharpe_ratio"] == 0.0


@pytest.mark.parametrize("price", [math.inf, -math.inf])
def test_an_infinite_close_where_a_trade_is_filled_makes_the_return_non_finite(case, price):
    for row in case.rows("filled"):
        run = engine().run_with_signals(with_value(case.table, row, "close", price))
        assert not math.isfinite(run.total_return)


def test_a_nan_close_on_a_held_bar_leaves_one_nan_point(case):
    for row in case.rows("held"):
        run = engine().run_with_signals(with_value(case.table, row, "close", math.nan))
        curve = run.equity_curve
        assert math.isnan(curve[row + 1])
        assert curve[:row + 1] + curve[row + 2:] == case.run.equity_curve[:row + 1] + case.run.equity_curve[row + 2:]
        assert run.final_capital == case.run.final_capital
        assert run.metrics["max_drawdown"] == pytest.approx(max_drawdown(curve[:row + 1] + curve[row + 2:]), abs=1e-15)


@pytest.mark.parametrize("side", ["long", "short"])
@pytest.mark.parametrize("price", [math.inf, -math.inf])
def test_an_infinite_close_on_a_held_bar(case, side, price):
    # The bar's equity takes the sign of the price move for the position: +inf skips the rest of the curve,
    # -inf is an infinite drawdown. The return, of closed trades only, stays as it was.
    equity = price if side == "long" else -price
    for row in case.rows("held", side):
        run = engine().run_with_signals(with_value(case.table, row, "close", price))
        assert run.equity_curve[row + 1] == equity
        assert run.total_return == case.run.total_return
        if equity > 0:
            assert run.metrics["max_drawdown"] == pytest.approx(max_drawdown(run.equity_curve[:row + 1]), abs=1e-15)
            assert run.metrics["max_drawdown"] <= case.run.metrics["max_drawdown"]
        else:
            assert run.metrics["max_drawdown"] == math.inf


def trade_shape(trade):
    return trade.entry_time, trade.exit_time, trade.side, trade.pnl, int(trade.exit_reason)


@pytest.mark.parametrize("column", ["high", "low"])
def test_a_nan_high_or_low_gives_levels_that_never_fire(levelled, column, capfd):
    # With dynamic levels, the entry bar's range sets both: a NaN range makes them NaN, and only the signal
    # (or the end of the data) closes the position, where a level closed it on the bar as given.
    signal = levelled.table["signal"].to_numpy()
    # Entries of trades a level closed, on a bar where no level closed the trade before.
    level_exit_rows = {exit_ for (_, exit_, _), t in zip(levelled.spans, levelled.run.trades)
                       if int(t.exit_reason) in LEVEL_EXITS}
    rows = [entry for (entry, _, _), t in zip(levelled.spans, levelled.run.trades)
            if int(t.exit_reason) in LEVEL_EXITS and entry not in level_exit_rows]
    for row in picks(rows):
        table = with_value(levelled.table, row, column, math.nan)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            run = engine(enable_dynamic_tp_sl=True).run_with_signals(table)
            dashboard(run, table)
        before = [trade_shape(t) for t, (_, exit_, _) in zip(levelled.run.trades, levelled.spans) if exit_ <= row]
        assert [trade_shape(t) for t in run.trades[:len(before)]] == before
        trade = run.trades[len(before)]
        assert levelled.row[trade.entry_time] == row
        assert math.isnan(trade.take_profit) and math.isnan(trade.stop_loss)
        wanted = 1 if trade.side == "long" else -1
        turns = [i for i in range(row + 1, len(table)) if signal[i] != wanted]
        closed = (int(trade.exit_reason), levelled.row[trade.exit_time])
        assert closed == ((int(R.Signal), turns[0]) if turns else (int(R.EndOfData), len(table) - 1))
    assert capfd.readouterr().out == ""


# The column that a bar's level check reads: (side, reason) -> column.
LEVEL_COLUMN = {("long", int(R.TakeProfit)): "high", ("long", int(R.StopLoss)): "low",
                ("short", int(R.TakeProfit)): "low", ("short", int(R.StopLoss)): "high"}


def reaches(table, column, level, row):
    value = table[column].iloc[row]
    return value >= level if column == "high" else value <= level


def test_a_nan_high_or_low_on_a_held_bar_skips_that_bars_level_check(levelled):
    # Each level that closed a trade after its entry bar: NaN in the column compared with it, on that bar.
    outcomes = set()
    for i, ((entry, exit_, side), trade) in enumerate(zip(levelled.spans, levelled.run.trades)):
        reason = int(trade.exit_reason)
        if reason not in LEVEL_EXITS or exit_ == entry:
            continue
        column = LEVEL_COLUMN[side, reason]
        level = trade.take_profit if reason == int(R.TakeProfit) else trade.stop_loss
        table = with_value(levelled.table, exit_, column, math.nan)
        run = engine(enable_dynamic_tp_sl=True).run_with_signals(table)
        assert [trade_shape(t) for t in run.trades[:i]] == [trade_shape(t) for t in levelled.run.trades[:i]]
        again = run.trades[i]
        assert (again.entry_time, again.take_profit, again.stop_loss) == (trade.entry_time, trade.take_profit,
                                                                          trade.stop_loss)
        closed = levelled.row[again.exit_time]
        assert closed >= exit_ and (closed, int(again.exit_reason)) != (exit_, reason)
        reached = [row for row in range(exit_ + 1, closed + 1) if reaches(table, column, level, row)]
        if int(again.exit_reason) == reason:        # at the first later bar that reaches the level
            assert reached[:1] == [closed] and again.exit_price == level
            outcomes.add("a bar late" if closed == exit_ + 1 else "later")
        else:                                       # the signal or the other level first
            assert reached in ([], [closed])
            outcomes.add("not at all")
        reopened = any(levelled.row[t.entry_time] == exit_ for t in levelled.run.trades)
        if reopened and closed > exit_:             # stopped and opened again there: held on instead
            assert not any(levelled.row[t.entry_time] == exit_ for t in run.trades)
            outcomes.add("held on")
    assert {"a bar late", "not at all", "held on"} <= outcomes


def test_a_nan_close_where_a_level_closes_leaves_that_trade_whole(levelled):
    # A take-profit or stop-loss fills at its level, not at the close.
    closed = [i for i, t in enumerate(levelled.run.trades) if int(t.exit_reason) in LEVEL_EXITS]
    for i in picks(closed):
        row = levelled.spans[i][1]
        run = engine(enable_dynamic_tp_sl=True).run_with_signals(with_value(levelled.table, row, "close", math.nan))
        assert trade_shape(run.trades[i]) == trade_shape(levelled.run.trades[i])
        assert math.isfinite(run.trades[i].pnl)


# The runs whose equity a NaN or an infinite close reaches: by the bar it falls on and the price.
REACHING = [("filled", None, math.nan), ("held", None, math.nan), ("held", "long", math.inf),
            ("held", "short", math.inf), ("held", "long", -math.inf)]


@pytest.mark.parametrize("kind, side, price", REACHING, ids=["nan filled", "nan held", "inf long", "inf short",
                                                              "-inf long"])
def test_a_close_that_reaches_the_equity_is_warned_of_written_as_null_and_refused(case, kind, side, price, tmp_path,
                                                                                  capfd):
    generator = vyr.DashboardGenerator(initial_capital=CAPITAL)
    generator.export_to_json(generator.generate_dashboard(case.run, case.table), str(tmp_path / "plain.json"))
    vyr.GraphAnalyzer(json.dumps(json.loads((tmp_path / "plain.json").read_text())["backtest_result"]))
    assert SELF_CHECK not in capfd.readouterr().out

    row = case.rows(kind, side)[0]
    table = with_value(case.table, row, "close", price)
    run = engine().run_with_signals(table)
    board = generator.generate_dashboard(run, table)
    assert capfd.readouterr().out.startswith(SELF_CHECK)
    generator.export_to_json(board, str(tmp_path / "holed.json"))
    saved = json.loads((tmp_path / "holed.json").read_text())
    assert saved["equity_curve"][row]["equity"] is None
    assert saved["backtest_result"]["equity_curve"][row + 1] is None
    with pytest.raises(ValueError, match=f"^{GRAPH_REFUSAL} at line 1 column [0-9]+$"):
        vyr.GraphAnalyzer(json.dumps(saved["backtest_result"]))


def test_dashboard_of_a_nan_trade(case, tmp_path, capfd):
    row = case.rows("filled")[0]
    table = with_value(case.table, row, "close", math.nan)
    run = engine().run_with_signals(table)
    generator = vyr.DashboardGenerator(initial_capital=CAPITAL)
    board = generator.generate_dashboard(run, table)
    figures, stats = board.performance_metrics, board.trade_statistics
    # The page's dash: NaN here, null in the JSON it is given.
    blank = ["total_return", "annual_return", "volatility", "sortino_ratio", "calmar_ratio"]
    assert all(math.isnan(getattr(figures, name)) for name in blank)
    assert math.isnan(board.equity_curve[-1].equity) and figures.sharpe_ratio == 0.0
    equity = [point.equity for point in board.equity_curve]
    assert len(finite_prefix(equity)) == row
    assert figures.max_drawdown == round(max_drawdown(finite_prefix(equity)) * 100, 2) > 0
    assert (stats.total_trades, stats.winning_trades) == (run.total_trades, run.winning_trades)
    assert stats.win_rate == pytest.approx(run.winning_trades / run.total_trades * 100)

    generator.export_to_json(board, str(tmp_path / "holed.json"))
    saved = json.loads((tmp_path / "holed.json").read_text())
    assert all(saved["performance_metrics"][name] is None for name in blank)
    assert saved["equity_curve"][-1]["equity"] is None
    generator.export_trades_to_csv(board.extended_trades, str(tmp_path / "holed.csv"))
    lines = (tmp_path / "holed.csv").read_text().splitlines()
    profit = lines[0].split(",").index("profit")
    nan_rows = [i for i, t in enumerate(run.trades) if math.isnan(t.pnl)]
    assert [i for i, line in enumerate(lines[1:]) if line.split(",")[profit] == "NaN"] == nan_rows


def test_monte_carlo_on_nan_trades(case):
    run = engine().run_with_signals(with_value(case.table, case.rows("filled")[0], "close", math.nan))
    simulation = vyr.MonteCarloEngine().run_simulation(run.trades, CAPITAL, 1_000)
    assert math.isnan(simulation.equity_percentiles[50][-1])
    # From a capital of 0, a loss ruins a path at once; a NaN never does.
    nan_trades = [t for t in run.trades if math.isnan(t.pnl)]
    losses = [t for t in run.trades if t.pnl < 0]
    assert vyr.MonteCarloEngine().run_simulation(nan_trades, 0.0, 200).risk_of_ruin == 0.0
    assert vyr.MonteCarloEngine().run_simulation(losses, 0.0, 200).risk_of_ruin == 1.0


WINDOW = 10


def sharpe_rewards(table, action):
    """The rewards of an episode whose action on each bar is action(bar)."""
    env = vyr.RLEnvironment(initial_capital=CAPITAL, commission=0.05, window_size=WINDOW,
                            reward_type=vyr.RewardType.SharpeRatio)
    env.load_data(table)
    env.reset()
    rewards, done, bar = [], False, WINDOW
    while not done:
        _, reward, done, _, _ = env.step(action(bar))
        rewards.append(reward)
        bar += 1
    return rewards


def test_sharpe_rewards_after_a_nan_close(case):
    for row in picks(range(WINDOW + 2, len(case.table))):
        table = with_value(case.table, row, "close", math.nan)
        # The step acting on the bar before values the position at the NaN close.
        first = row - 1 - WINDOW
        long_rewards = sharpe_rewards(table, lambda bar: 1)
        assert all(math.isfinite(r) for r in long_rewards[:first])
        assert all(math.isnan(r) for r in long_rewards[first:])
        # Flat over the NaN bar and the bar before it, long elsewhere: it never reaches the equity.
        stepping_aside = sharpe_rewards(table, lambda bar: 0 if bar in (row - 1, row) else 1)
        assert all(math.isfinite(r) for r in stepping_aside) and len(set(stepping_aside)) > 2
