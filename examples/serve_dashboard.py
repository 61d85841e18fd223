# serve_dashboard.py, beside the notebook
import signal

import vyr


def serve(table, settings, port, exit_rules=None):
    """Backtests the table's signal column with the engine's settings, and the exit rules given by
    their values, and serves the dashboard."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)   # an interrupt meant for the notebook leaves it serving
    engine = vyr.TradingEngine(**settings)
    if exit_rules is not None:                     # ExitRules do not pickle: they come as their values
        engine.set_exit_controller(vyr.ExitController(vyr.ExitRules(**exit_rules)))
    result = engine.run_with_signals(table)
    generator = vyr.DashboardGenerator(initial_capital=settings["initial_capital"])
    generator.plot(generator.generate_dashboard(result, table), port, False)
