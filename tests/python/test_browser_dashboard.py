"""The dashboard page in headless Chromium, against a live plot() and against a faulty API."""

import collections
import contextlib
import functools
import http.server
import json
import math
import pathlib
import threading

import pytest

import duzar
from browser_page import api, browser, console_errors, full_page_screenshot, open_dashboard, plot_server, wait_until

SCREENSHOTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "screenshots"
WEB_FOLDER = pathlib.Path(duzar.__file__).resolve().parent / "zadodo" / "dist"

BARS = """
import numpy as np, pandas as pd, vyr
def frame(timestamp, close):
    return pd.DataFrame({"timestamp": timestamp, "open": close, "high": close * 1.004, "low": close * 0.996,
                         "close": close, "volume": np.ones(len(close))})
def bars(n, step, seed=3):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0.0002, 0.01, n)))
    return frame(1_672_531_200 + np.arange(n, dtype=np.int64) * step, close)
def hours_of(daily, seed=4):
    # The 24 hourly closes from each daily close run towards the next one, with a little noise.
    rng = np.random.default_rng(seed)
    close = daily["close"].to_numpy()
    after = np.concatenate((close[1:], close[-1:]))
    path = close[:, None] * (after / close)[:, None] ** (np.arange(24) / 24)
    path *= np.exp(rng.normal(0, 0.002, path.shape))
    timestamp = daily["timestamp"].to_numpy()[:, None] + np.arange(24, dtype=np.int64) * 3_600
    return frame(timestamp.ravel(), path.ravel())
def flips(n, hold):
    return np.where((np.arange(n) // hold) % 2 == 0, 1, -1).astype(np.int64)
"""

# Daily bars with hourly bars inside them, on the same prices, so every trade has an intrabar path.
TRADES = BARS + """
daily = bars(400, 86_400)
hourly = hours_of(daily)
class Strategy:
    def generate_signals(self, df):
        return pd.Series(flips(len(df), 6))
# A contract of 200 units makes the equity move by a visible share of the capital.
result = vyr.TradingEngine(contract_size=200.0, enable_dynamic_tp_sl=False).execute_backtest(Strategy(), daily)
dashboard = vyr.DashboardGenerator(use_intrabar_resolution=True).generate_dashboard(result, daily, hourly)
"""

NO_TRADES = BARS + """
daily = bars(90, 86_400)
result = vyr.TradingEngine().run_with_signals(daily.assign(signal=np.zeros(90, dtype=np.int64)))
dashboard = vyr.DashboardGenerator().generate_dashboard(result, daily)
"""

# A missing close price turns the equity and many metrics into NaN, which the API writes as null.
NULL_METRICS = BARS + """
daily = bars(60, 86_400)
daily.loc[30, "close"] = np.nan
result = vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(daily.assign(signal=flips(60, 5)))
dashboard = vyr.DashboardGenerator().generate_dashboard(result, daily)
"""


@pytest.fixture(scope="module")
def driver():
    with browser() as chromium:
        yield chromium


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    # Far from the source tree: the page must come from the installed package.
    return tmp_path_factory.mktemp("elsewhere")


def figure(driver, key):
    return driver.execute_script(f"return document.querySelector('[data-figure={key}] .value').textContent")


def text_of(driver, selector):
    return driver.execute_script(f"return document.querySelector('{selector}').innerText")


def drawn_pixels(driver, selector, rgb):
    """Pixels of the canvases under `selector` that have the given colour (within a small tolerance)."""
    return driver.execute_script("""
        const [selector, [r, g, b]] = arguments;
        let count = 0;
        for (const canvas of document.querySelectorAll(selector + ' canvas')) {
          if (!canvas.width || !canvas.height) continue;
          const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          for (let i = 0; i < data.length; i += 4) {
            if (Math.abs(data[i] - r) < 24 && Math.abs(data[i + 1] - g) < 24 && Math.abs(data[i + 2] - b) < 24 && data[i + 3] > 200) count++;
          }
        }
        return count;""", selector, list(rgb))


EQUITY_LINE = (37, 99, 235)
DRAWDOWN_LINE = (220, 38, 38)


def test_dashboard_shows_the_api_figures_charts_trades_and_detail(driver, workdir):
    with plot_server(TRADES, cwd=workdir) as server:
        metrics = api(server.port, "performance-metrics")["data"]
        trades = api(server.port, "trades")["data"]["trades"]
        months = api(server.port, "monthly-returns")["data"]
        assert len(trades) > 40
        open_dashboard(driver, server.url)
        assert console_errors(driver) == []
        assert "Loading" not in text_of(driver, "body")

        assert figure(driver, "sharpe_ratio") == f"{metrics['sharpe_ratio']:,.2f}"
        assert figure(driver, "max_drawdown") == f"{metrics['max_drawdown']:,.2f} %"
        assert figure(driver, "total_trades") == f"{len(trades):,}"
        assert figure(driver, "profit_factor") == f"{metrics['profit_factor']:,.2f}"
        # Statistics come only with the whole dashboard, which the page asks for once.
        whole = api(server.port, "dashboard-data")["data"]
        assert figure(driver, "win_rate") == f"{whole['trade_statistics']['win_rate']:,.2f} %"
        assert figure(driver, "final_equity") == f"{whole['equity_curve'][-1]['equity']:,.2f}"
        stats = whole["trade_statistics"]
        assert text_of(driver, "[data-stat=max_consecutive_losses]") == f"{stats['max_consecutive_losses']:,}"
        assert text_of(driver, "[data-stat=largest_win]") == f"{stats['largest_win']:,.2f}"
        requests = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)")
        assert requests.count("/api/dashboard-data") == 1

        assert driver.execute_script("return document.querySelector('#equity-chart').dataset.drawdown") == "true"
        assert drawn_pixels(driver, "#equity-chart", EQUITY_LINE) > 500
        assert drawn_pixels(driver, "#equity-chart", DRAWDOWN_LINE) > 200
        assert len(driver.find_elements("css selector", "#monthly tbody td[title]")) == len(months)
        reasons = text_of(driver, "#exit-reasons")
        for reason, count in collections.Counter(t["exit_reason"] for t in trades).items():
            assert f"{reason}\t" in reasons and f"{count:,} (" in reasons

        # Only the rows in view exist; scrolling to the end brings the last trade.
        rows = driver.find_elements("css selector", ".trades-rows .trades-row")
        assert 0 < len(rows) < len(trades)
        driver.execute_script("const body = document.querySelector('.trades-body'); body.scrollTop = body.scrollHeight;")
        wait_until(driver, f"document.querySelector('.trades-rows [data-trade-id=\"{trades[-1]['trade_id']}\"]')")

        # Sorting by profit, largest first, puts the API's best trade on top.
        profit_header = driver.find_element("xpath", "//div[contains(@class,'trades-head')]/button[text()='Profit']")
        profit_header.click()
        profit_header.click()
        best = max(trades, key=lambda t: (t["profit"], -t["trade_id"]))
        driver.execute_script("document.querySelector('.trades-body').scrollTop = 0")
        wait_until(driver, f"document.querySelector('.trades-rows .trades-row').dataset.tradeId === '{best['trade_id']}'")

        # Choosing a trade shows its detail from /api/trades/:id, intrabar path included.
        row = driver.find_elements("css selector", ".trades-rows .trades-row")[2]
        chosen = row.get_attribute("data-trade-id")
        row.click()
        wait_until(driver, f"document.querySelector('#trade-detail').dataset.tradeId === '{chosen}'")
        detail = api(server.port, f"trades/{chosen}")["data"]["trade"]
        shown = text_of(driver, "#trade-detail")
        assert f"Trade #{chosen}: {detail['side']}, closed by {detail['exit_reason']}" in shown
        assert f"{detail['profit']:+,.2f}" in shown
        assert f"Intrabar price path ({len(detail['intrabar_data']):,} points)" in shown
        wait_until(driver, "document.querySelectorAll('#intrabar-chart canvas').length > 0")
        assert drawn_pixels(driver, "#intrabar-chart", EQUITY_LINE) > 50

        full_page_screenshot(driver, SCREENSHOTS / "dashboard.png")
        assert console_errors(driver) == []


def test_dashboard_without_trades_says_so(driver, workdir):
    with plot_server(NO_TRADES, cwd=workdir) as server:
        assert api(server.port, "trades")["data"]["pagination"]["total"] == 0
        open_dashboard(driver, server.url)
        assert text_of(driver, "#trades") == "This backtest has no trades."
        assert text_of(driver, "#exit-reasons") == "No trades, so no exit reasons."
        assert "made no trades" in text_of(driver, "#trade-stats")
        assert figure(driver, "total_trades") == "0"
        assert driver.execute_script("return document.querySelector('#equity-chart').dataset.drawn") == "true"
        assert text_of(driver, "#status") == ""
        full_page_screenshot(driver, SCREENSHOTS / "dashboard-no-trades.png")
        assert console_errors(driver) == []


def test_null_metrics_show_as_a_dash(driver, workdir):
    with plot_server(NULL_METRICS, cwd=workdir) as server:
        metrics = api(server.port, "performance-metrics")["data"]
        nulls = [key for key in ("total_return", "annual_return", "sortino_ratio", "calmar_ratio", "volatility")
                 if metrics[key] is None]
        assert nulls, "the scenario no longer yields null metrics"
        open_dashboard(driver, server.url)
        for key in nulls:
            assert figure(driver, key) == "\u2014", key
        assert figure(driver, "max_drawdown") == f"{metrics['max_drawdown']:,.2f} %"
        assert driver.execute_script("return document.querySelector('#equity-chart').dataset.drawn") == "true"
        assert console_errors(driver) == []


def envelope(data, indent=None):
    return json.dumps({"status": "success", "data": data, "message": None, "source": "test", "timestamp": 0},
                      indent=indent).encode()


def curve(n, field, value):
    return [{field: value(i), "timestamp": 1_700_000_000 + 60 * i} for i in range(n)]


MIXED_ANSWERS = {
    # Indented, so the list is streamed with white space between its points and in small pieces.
    "/api/equity-curve": (200, envelope(curve(500, "equity", lambda i: 1000.0 + math.sin(i / 20) * 50), 2)),
    "/api/drawdown-curve": (200, envelope(curve(500, "drawdown_pct", lambda i: None if i == 7 else -1.0), 1)),
    "/api/performance-metrics": (500, b""),
    "/api/monthly-returns": (404, b""),
    "/api/trades": (200, b'{"status":"success","data":'),
    "/api/dashboard-data": (503, b""),
}


class FaultyApi(http.server.SimpleHTTPRequestHandler):
    """The web folder as it is, and an API that answers from `answers` (404 for the rest)."""

    answers = {}
    asked = None

    def do_GET(self):
        path = self.path.split("?")[0]
        if not path.startswith("/api/"):
            return super().do_GET()
        self.asked[path] = self.asked.get(path, 0) + 1
        status, body = self.answers.get(path, (404, b""))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        for start in range(0, len(body), 997):
            self.wfile.write(body[start:start + 997])
            self.wfile.flush()

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def faulty_api(answers):
    """Serves on a free loopback port; yields the page's address and the count of requests per route."""
    asked = {}
    handler = type("Answers", (FaultyApi,), {"answers": answers, "asked": asked})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=str(WEB_FOLDER)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", asked
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def errors_besides_failed_requests(driver):
    """Console errors other than the browser's own notes of failed requests."""
    return [e for e in console_errors(driver) if "Failed to load resource" not in e["message"]]


def test_failing_api_calls_are_reported_in_words(driver):
    with faulty_api(MIXED_ANSWERS) as (url, asked):
        open_dashboard(driver, url)
        assert "Loading" not in text_of(driver, "body")
        assert "could not be loaded" in text_of(driver, "#monthly")
        assert "not found (404)" in text_of(driver, "#monthly")
        assert "could not be loaded" in text_of(driver, "#trades")
        assert "could not be loaded" in text_of(driver, "#trade-stats")
        assert "HTTP 503" in text_of(driver, "#trade-stats")
        assert figure(driver, "sharpe_ratio") == "\u2014"
        assert figure(driver, "total_trades") == "\u2014"
        assert "parts could not be loaded" in text_of(driver, "#status")
        # The curves arrive in pieces with white space, yet every point is read.
        assert text_of(driver, "#period").endswith("500 equity points")
        assert drawn_pixels(driver, "#equity-chart", EQUITY_LINE) > 200
        assert drawn_pixels(driver, "#equity-chart", DRAWDOWN_LINE) > 100
        assert asked["/api/dashboard-data"] == 1
        assert errors_besides_failed_requests(driver) == []


def test_a_dead_api_leaves_no_panel_blank(driver):
    with faulty_api({route: (500, b"") for route in MIXED_ANSWERS}) as (url, asked):
        open_dashboard(driver, url)
        assert "Loading" not in text_of(driver, "body")
        for panel in ("#equity-chart", "#monthly", "#trades", "#trade-stats"):
            assert "could not be loaded" in text_of(driver, panel), panel
        assert text_of(driver, "#exit-reasons") == "Without the trades there is no breakdown of exit reasons."
        figures = driver.execute_script("return [...document.querySelectorAll('.figure .value')].map(e => e.textContent)")
        assert figures and set(figures) == {"\u2014"}
        assert asked["/api/dashboard-data"] == 1
        assert errors_besides_failed_requests(driver) == []


@pytest.mark.parametrize("drawdown, note", [
    ((200, envelope(curve(499, "drawdown_pct", lambda i: -1.0))),
     "The drawdown curve does not match the equity curve point for point, so it is not drawn."),
    ((500, b""), "The drawdown curve could not be loaded. The server answered HTTP 500 for drawdown-curve."),
])
def test_a_drawdown_that_cannot_be_drawn_leaves_the_equity_chart_with_a_note(driver, drawdown, note):
    answers = {**MIXED_ANSWERS, "/api/drawdown-curve": drawdown}
    with faulty_api(answers) as (url, asked):
        open_dashboard(driver, url)
        assert drawn_pixels(driver, "#equity-chart", EQUITY_LINE) > 200
        assert driver.execute_script("return document.querySelector('#equity-chart').dataset.drawdown") is None
        assert text_of(driver, "#chart-note").startswith(note)


def test_thinning_keeps_every_extreme_and_bounds_the_points(driver, workdir):
    with plot_server(NO_TRADES, cwd=workdir) as server:
        open_dashboard(driver, server.url)
        checks = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import('./js/detail-window.js').then(({ thin, DetailWindow }) => {
              const n = 100003;
              const time = new Float64Array(n), a = new Float64Array(n), b = new Float64Array(n);
              for (let i = 0; i < n; i++) { time[i] = 1e9 + 60 * i; a[i] = Math.sin(i * 0.37) * (i % 1013); b[i] = -((i * 7919) % 104729); }
              a[5] = NaN; time[9] = time[8];   // a gap and a repeated time
              const step = 64;
              const kept = thin(time, [a, b], 0, n, step);
              let rising = true, extremes = true;
              for (let k = 1; k < kept.length; k++) rising = rising && time[kept[k]] > time[kept[k - 1]];
              const has = new Set(kept);
              for (let start = 0; start < n; start += step) {
                for (const column of [a, b]) {
                  let low = -1, high = -1;
                  for (let i = start; i < Math.min(n, start + step); i++) {
                    if (Number.isNaN(column[i])) continue;
                    if (low < 0 || column[i] < column[low]) low = i;
                    if (high < 0 || column[i] > column[high]) high = i;
                  }
                  extremes = extremes && (low < 0 || has.has(low) || time[low] === time[low - 1]) && (high < 0 || has.has(high) || time[high] === time[high - 1]);
                }
              }
              const all = thin(time, [a], 0, n, 1);
              const view = new DetailWindow(time, [a, b]);
              const first = view.fit(1200).length;
              const fitStep = view.step;
              const asked = view.rawAt(first / 2 + 10) - view.rawAt(first / 2);
              const zoomed = view.update({ from: first / 2, to: first / 2 + 10 }, 1200);
              done({ rising, extremes, kept: kept.length, all: all.length, first, fitStep,
                     fine: zoomed.indices.length, step: view.step, window: view.to - view.from,
                     asked, shown: view.indices[zoomed.range.to] - view.indices[zoomed.range.from],
                     again: view.update(zoomed.range, 1200) });
            });""")
        assert checks["rising"] and checks["extremes"]
        assert checks["all"] == 100003 - 1                     # only the repeated time is passed over
        assert checks["kept"] <= 5 * (100003 // 64 + 1)
        # The whole curve: at most 5 points for each bucket, at least a bucket per 3 pixels.
        assert checks["first"] <= 5 * (100003 // checks["fitStep"] + 1) and 100003 // checks["fitStep"] <= 2 * 1200 // 3
        # Zoomed in: a finer step over a window around the view, showing the same stretch of the curve.
        assert checks["step"] < checks["fitStep"]
        assert checks["fine"] <= 5 * (checks["window"] // checks["step"] + 1)
        assert abs(checks["shown"] - checks["asked"]) <= 2 * checks["fitStep"]
        assert checks["again"] is None                           # the new window serves the same view


PRICE_CASES = [
    # (arguments of format.price, text); null is the API's form of NaN
    ([0.00012345], "0.000123"),
    ([1234.5], "1,234.50"),
    ([98.76543], "98.7654"),
    ([0.5, 98.0], "0.5000"),        # a distance on a price near 100 keeps that price's decimals
    ([0.5, 4500.0], "0.50"),
    ([0.00002, 0.0005], "0.000020"),
    ([0.25, None], "0.250000"),     # no reference: the value's own decimals
    ([None, 98.0], "\u2014"),
]


def test_prices_take_the_decimals_of_their_reference(driver):
    with faulty_api({}) as (url, asked):
        open_dashboard(driver, url)
        shown = driver.execute_async_script("""
            const [cases, done] = arguments;
            import('./js/format.js').then((format) => done(cases.map((args) => format.price(...args))));""",
            [args for args, _ in PRICE_CASES])
        assert shown == [text for _, text in PRICE_CASES]
