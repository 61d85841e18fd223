"""Scale section "engine": one run_with_signals on a fresh engine over hourly bars with a
moving-average stop-and-reverse signal column (no levels), its result held."""

import vyr
from engine_end_to_end import hourly_crossover_frame

SIZES = [100_000, 1_000_000]


def prepare(size):
    return {"data": hourly_crossover_frame(size)}


def run(state):
    engine = vyr.TradingEngine(commission=0.01, enable_dynamic_tp_sl=False)
    state["result"] = result = engine.run_with_signals(state["data"])
    return f"{result.total_trades} trades, {len(result.daily_returns)} days"
