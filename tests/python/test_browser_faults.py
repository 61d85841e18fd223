"""The page when something goes wrong: an equity curve that turns NaN or infinite, and a part of
the page that does not arrive."""

import contextlib
import http.client
import http.server
import pathlib
import threading
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

from browser_page import api, browser, console_errors, full_page_screenshot, open_dashboard, plot_server, wait_until

TESTS = pathlib.Path(__file__).resolve().parent
SCREENSHOTS = TESTS.parents[1] / "build" / "screenshots"

# Before the page's scripts: keeps the charts and marker sets the page makes, so the test can read
# what the page handed the library.
KEEP_CHARTS = """
window.keptCharts = [];
window.keptMarkers = [];
let library;
Object.defineProperty(window, 'LightweightCharts', {
  configurable: true,
  get() { return library; },
  set(value) {
    library = {
      ...value,
      createChart: (...args) => { const chart = value.createChart(...args); keptCharts.push(chart); return chart; },
      createSeriesMarkers: (...args) => {
        const markers = value.createSeriesMarkers(...args);
        keptMarkers.push(markers);
        return markers;
      },
    };
  },
});
"""

# A run on one of the tables below whose close is made NaN or infinite at one bar: the entry of a
# trade, a trade's exit, or a bar where a position is held and nothing fills. The signal is
# computed before, as a strategy would have it.
RUN = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np, vyr
from price_tables import Prices, WEEKDAYS, engine
# 3,001 quarter-hours near 2,500 whose signal has flat stretches.
NEAR_2500 = Prices("near 2500", seed=2, start="2024-01-01", periods=3_001, level=2_500.0, volatility=0.003, fast=8,
                   slow=30, band=0.001, weekdays_only=False, freq="15min")
table = {table}.table()
times = table["timestamp"].to_numpy()
bar = lambda t: int(np.searchsorted(times, t))
trades = engine().run_with_signals(table).trades
bars = {{"entry": [bar(t.entry_time) for t in trades],
         "exit": [bar(t.exit_time) for t in trades if t.exit_reason == vyr.ExitReason.Signal],
         "held": [b for t in trades for b in range(bar(t.entry_time) + 1, bar(t.exit_time))]}}[{where!r}]
table.loc[next(b for b in bars if b >= len(table) // 2), "close"] = {price}
dashboard = vyr.DashboardGenerator(initial_capital=100_000.0).generate_dashboard(engine().run_with_signals(table), table)
"""

NOT_A_NUMBER = [
    # (table, where, price, whether the equity stays non-finite to the end)
    ("NEAR_2500", "entry", "np.nan", True),
    ("WEEKDAYS", "exit", "np.nan", True),
    ("WEEKDAYS", "held", "np.inf", False),
    ("NEAR_2500", "held", "-np.inf", False),
]


@pytest.fixture(scope="module")
def driver():
    with browser() as chromium:
        chromium.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP_CHARTS})
        yield chromium


def handed(driver):
    """The equity series' points as the page handed them, and the times of its trade markers."""
    return driver.execute_script("""
        const chart = keptCharts[0];
        const equity = chart.panes()[0].getSeries()[0];
        return { points: equity.data().map((p) => [p.time, 'value' in p ? p.value : null]),
                 markers: keptMarkers[0].markers().map((m) => m.time) };""")


def zoom_in_at(driver, moment, until, notches=40):
    """Turns the mouse wheel over the equity chart's point nearest `moment` until `until()` holds."""
    chart = driver.find_element("css selector", "#equity-chart")
    for _ in range(notches):
        if until():
            return
        x = driver.execute_script("""
            const [moment] = arguments;
            const chart = keptCharts[0];
            const times = chart.panes()[0].getSeries()[0].data().map((p) => p.time).filter((t) => t <= moment);
            return chart.timeScale().timeToCoordinate(times[times.length - 1]);""", moment)
        offset = int(x - chart.size["width"] / 2)
        ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(chart, offset, -60), 0, -240).perform()
        driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
    raise AssertionError(f"not zoomed in enough after {notches} turns of the wheel")


def equity_line_pixels(driver):
    return driver.execute_script("""
        let count = 0;
        for (const canvas of document.querySelectorAll('#equity-chart canvas')) {
          if (!canvas.width || !canvas.height) continue;
          const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          for (let i = 0; i < data.length; i += 4) {
            if (Math.abs(data[i] - 37) < 24 && Math.abs(data[i + 1] - 99) < 24 && Math.abs(data[i + 2] - 235) < 24 && data[i + 3] > 200) count++;
          }
        }
        return count;""")


@pytest.mark.parametrize("table, where, price, to_end", NOT_A_NUMBER,
                         ids=[f"{table}-{where}-{price}" for table, where, price, _ in NOT_A_NUMBER])
def test_an_equity_that_is_not_a_number_is_drawn_where_it_is_one(driver, tmp_path, table, where, price, to_end):
    source = RUN.format(tests=str(TESTS), table=table, where=where, price=price)
    driver.set_window_size(1400, 1000)
    with plot_server(source, cwd=tmp_path) as server:
        curve = api(server.port, "equity-curve")["data"]
        trades = api(server.port, "trades")["data"]["trades"]
        open_dashboard(driver, server.url)
        equity = {point["timestamp"]: point["equity"] for point in curve}
        first = next(i for i, point in enumerate(curve) if point["equity"] is None)
        gap = curve[first]["timestamp"]
        assert all(point["equity"] is None for point in curve[first:]) == to_end

        def check(label):
            assert console_errors(driver) == [], label
            assert equity_line_pixels(driver) > 300, label
            shown = handed(driver)
            # Every point handed with a value is a finite point of the curve, with its value; the
            # others are handed without one.
            for moment, value in shown["points"]:
                assert value == equity[moment], (label, moment)
            valued = [moment for moment, value in shown["points"] if value is not None]
            assert any(moment > gap for moment in valued) != to_end, label
            # A mark only where the equity is a number, and the trades before the gap are marked.
            assert shown["markers"] and all(equity[moment] is not None for moment in shown["markers"]), label
            return valued

        valued = check("as loaded")
        note = driver.execute_script("return document.querySelector('#chart-note').textContent")
        when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(gap))
        assert (f"The equity is NaN or infinite from {when} on, so the line ends there" if to_end
                else f"The equity is NaN or infinite at {when}, so the line has a gap there") in note
        assert "#the-input-table" in note
        # The whole period stays on the time axis.
        assert valued[0] == curve[0]["timestamp"]
        span = driver.execute_script("return keptCharts[0].timeScale().getVisibleRange()")
        assert span["to"] >= curve[-1]["timestamp"] - (curve[-1]["timestamp"] - curve[0]["timestamp"]) / 50
        full_page_screenshot(driver, SCREENSHOTS / f"equity-{table}-{where}-{price.replace('np.', '')}.png")

        # Zoomed in on the gap until every point there is handed: the line reaches the point before it.
        before = curve[first - 1]["timestamp"]
        zoom_in_at(driver, gap, lambda: before in {moment for moment, _ in handed(driver)["points"]})
        valued = check("zoomed in")
        assert max(moment for moment in valued if moment < gap) == before
        entry_at_gap = [t for t in trades if t["open_time"] == gap]
        assert all(t["open_time"] not in handed(driver)["markers"] for t in entry_at_gap)
        full_page_screenshot(driver, SCREENSHOTS / f"equity-{table}-{where}-{price.replace('np.', '')}-zoomed.png")


# The server's own answer when it cannot open a file: no body, and the connection closed.
UNAVAILABLE = b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"


class Front(http.server.BaseHTTPRequestHandler):
    """Passes requests on to a plot() server, but answers as that server does when it cannot open
    a file for the paths in `refused`, and cuts off after half the body the answers for those in `cut`."""

    upstream = 0
    refused = set()
    cut = set()

    def do_GET(self):
        if self.path.split("?")[0] in self.refused:
            self.wfile.write(UNAVAILABLE)
            self.close_connection = True
            return
        connection = http.client.HTTPConnection("127.0.0.1", self.upstream, timeout=60)
        try:
            connection.request("GET", self.path, headers={"Accept": self.headers.get("Accept", "*/*")})
            answer = connection.getresponse()
            body = answer.read()
        finally:
            connection.close()
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("connection", "transfer-encoding", "content-length", "date", "server"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.path.split("?")[0] in self.cut:
            self.wfile.write(body[:len(body) // 2])
            self.close_connection = True
        else:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def front_of(port):
    """A server on a free loopback port in front of the plot() server on `port`; yields its
    address and the sets of refused and cut paths, which the test changes as it goes."""
    refused, cut = set(), set()
    handler = type("FrontOf", (Front,), {"upstream": port, "refused": refused, "cut": cut})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/", {"503": refused, "cut": cut}
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


NO_TRADES = """
import numpy as np, pandas as pd, vyr
close = 100 * np.exp(np.cumsum(np.random.default_rng(3).normal(0.0002, 0.01, 90)))
daily = pd.DataFrame({"timestamp": 1_672_531_200 + np.arange(90, dtype=np.int64) * 86_400, "open": close,
                      "high": close * 1.004, "low": close * 0.996, "close": close, "volume": np.ones(90)})
result = vyr.TradingEngine().run_with_signals(daily.assign(signal=np.zeros(90, dtype=np.int64)))
dashboard = vyr.DashboardGenerator().generate_dashboard(result, daily)
"""

PARTS = [
    # (the path that does not arrive, how: the server's 503, an answer cut off, or the browser's
    # blocked URL; the words)
    ("/js/main.js", "503", "A part of the page did not arrive: js/main.js."),
    ("/js/api.js", "503", "A part of the page did not arrive: js/api.js."),
    ("/js/format.js", "503", "A part of the page did not arrive: js/format.js."),
    ("/vendor/lightweight-charts.standalone.production.js", "503",
     "A part of the page did not arrive: vendor/lightweight-charts.standalone.production.js."),
    ("/css/dashboard.css", "503", "A part of the page did not arrive: css/dashboard.css."),
    ("/vendor/lightweight-charts.standalone.production.js", "cut",
     "A part of the page did not arrive: vendor/lightweight-charts.standalone.production.js."),
    ("/js/equity-chart.js", "cut", "A part of the page did not arrive: js/main.js or a script it imports."),
    ("/js/api.js", "blocked", "A part of the page did not arrive: js/main.js or a script it imports."),
    ("/vendor/lightweight-charts.standalone.production.js", "blocked",
     "A part of the page did not arrive: vendor/lightweight-charts.standalone.production.js."),
]


@pytest.fixture(scope="module")
def no_trades(tmp_path_factory):
    with plot_server(NO_TRADES, cwd=tmp_path_factory.mktemp("no-trades")) as server:
        yield server


@pytest.mark.parametrize("path, how, words", PARTS, ids=[f"{how}-{path.rsplit('/', 1)[1]}" for path, how, _ in PARTS])
def test_a_part_of_the_page_that_does_not_arrive_is_named(driver, no_trades, path, how, words):
    driver.set_window_size(1400, 1000)
    with front_of(no_trades.port) as (url, failing):
        if how in failing:
            failing[how].add(path)
        else:
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": [url.rstrip("/") + path]})
        try:
            driver.get(url)
            status = wait_until(driver, "document.querySelector('#status').textContent", timeout=20)
        finally:
            for paths in failing.values():
                paths.clear()
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        assert status == words + " Reload the page to ask for it again."
        shot = SCREENSHOTS / f"missing-{how}-{path.rsplit('/', 1)[1]}.png"
        full_page_screenshot(driver, shot)
        driver.set_window_size(1400, 1000)

        # Once the part arrives, the page is whole.
        driver.refresh()
        wait_until(driver, "document.body.dataset.state === 'ready'", timeout=60)
        assert driver.execute_script("return document.querySelector('#status').textContent") == ""
        assert "Loading" not in driver.execute_script("return document.body.innerText")
        assert driver.execute_script("return document.querySelector('#equity-chart').dataset.drawn") == "true"
        assert driver.execute_script("return getComputedStyle(document.body).backgroundColor") == "rgb(245, 247, 250)"
