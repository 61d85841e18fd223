# serve_dashboard.py, beside the notebook
import signal

import vyr


def serve(table, settings, port):
    """Backtests the table's signal column with the engine's settings and serves the dashboard."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)   # an interrupt meant for the notebook leaves it serving
    result = vyr.TradingEngine(**settings).run_with_signals(table)
    generator = vyr.DashboardGenerator(initial_capital=settings["initial_capital"])
    generator.plot(generator.generate_dashboard(result, table), port, False)
