"""The dashboard page in headless Chromium at scale: time to first chart, page memory, zoom fluidity.

    .venv/bin/python bench/dashboard_browser.py [--points 1000000] [--trades 50000] [--runs 5] [--limit-gb 6]

One plot() server (minute bars, under an address-space limit) serves a dashboard of
--points equity points and --trades trades; each run opens the page in a fresh
browser. Reported per run and as medians:
- first chart: milliseconds from navigation start until the equity chart is drawn;
- table: until the trades table is filled;
- ready: until every panel, trade statistics included, has its answer;
- heap: the page's JavaScript heap in use once ready (main thread);
- renderer: resident memory of the browser's renderer processes once ready;
- frame p50/p95: frame intervals while the chart is zoomed by 40 wheel steps and dragged sideways;
- in view: the trades in view after that zoom (from the chart's note; 0 once few enough to be
  marked), to show that it zoomed;
- server: milliseconds for a plain client to receive the zstd-compressed equity curve alone,
  the part of the first chart that the server takes before the page can start.
"""

import argparse
import pathlib
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from browser_page import api, browser, open_dashboard, plot_server, wait_until  # noqa: E402

SCENARIO = """
import numpy as np, pandas as pd, vyr
points, trades = {points}, {trades}
rng = np.random.default_rng(7)
close = 100 * np.exp(np.cumsum(rng.normal(0, 0.0004, points)))
bars = pd.DataFrame({{"timestamp": 1_672_531_200 + np.arange(points, dtype=np.int64) * 60,
                     "open": close, "high": close * 1.0005, "low": close * 0.9995, "close": close,
                     "volume": np.ones(points)}})
# A position that reverses every `hold` bars gives one trade per reversal.
hold = max(1, points // trades)
signal = np.where((np.arange(points) // hold) % 2 == 0, 1, -1).astype(np.int64)
result = vyr.TradingEngine(enable_dynamic_tp_sl=False).run_with_signals(bars.assign(signal=signal))
dashboard = vyr.DashboardGenerator().generate_dashboard(result, bars)
"""

# Records frame intervals while wheel events zoom the chart in, then drags it sideways.
FRAMES = r"""
const done = arguments[arguments.length - 1];
const chart = document.querySelector('#equity-chart');
const box = chart.getBoundingClientRect();
const target = chart.querySelector('canvas') || chart;
const x = box.left + box.width / 2, y = box.top + box.height / 3;
const intervals = [];
let last = performance.now(), running = true;
const tick = (now) => { intervals.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
const wheel = (deltaY) => target.dispatchEvent(new WheelEvent('wheel', {clientX: x, clientY: y, deltaY, bubbles: true, cancelable: true}));
const pointer = (type, clientX) => target.dispatchEvent(new MouseEvent(type, {clientX, clientY: y, bubbles: true, buttons: 1}));
let step = 0;
const next = () => {
  if (step < 40) wheel(-120);
  else if (step === 40) pointer('mousedown', x);
  else if (step < 80) pointer('mousemove', x - (step - 40) * 10);
  else if (step === 80) pointer('mouseup', x - 400);
  else {
    running = false;
    intervals.sort((a, b) => a - b);
    const note = document.querySelector('#chart-note').textContent;
    const inView = /^([\d,]+) trades in view/.exec(note);
    done([intervals[intervals.length >> 1], intervals[Math.floor(intervals.length * 0.95)],
          inView ? Number(inView[1].replace(/,/g, '')) : 0]);
    return;
  }
  step++;
  setTimeout(next, 16);
};
next();
"""


def renderer_rss_mb(driver):
    """Resident memory of the renderer processes under this browser's driver."""
    children = {}
    for status in pathlib.Path("/proc").glob("[0-9]*/status"):
        try:
            fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines() if ":\t" in line)
            cmdline = (status.parent / "cmdline").read_bytes()
        except OSError:
            continue
        children.setdefault(int(fields["PPid"]), []).append((int(fields["Pid"]), fields.get("VmRSS", "0 kB"), cmdline))
    total_kb, stack = 0, [driver.service.process.pid]
    while stack:
        for pid, rss, cmdline in children.get(stack.pop(), []):
            stack.append(pid)
            if b"--type=renderer" in cmdline:
                total_kb += int(rss.split()[0])
    return total_kb / 1024


def server_ms(port):
    """The equity curve as the page's worker asks for it, received whole by a plain client."""
    began = time.monotonic()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/equity-curve", headers={"Accept-Encoding": "zstd"})
    with urllib.request.urlopen(request, timeout=300) as answer:
        answer.read()
    return (time.monotonic() - began) * 1000


def measure(url, port):
    server = server_ms(port)
    with browser(width=1400, height=1000) as driver:
        began = time.monotonic()
        open_dashboard(driver, url, timeout=300)
        ready_ms = (time.monotonic() - began) * 1000
        first_chart_ms = wait_until(driver, "performance.getEntriesByName('first-chart')[0]?.startTime")
        table_ms = wait_until(driver, "performance.getEntriesByName('trades-table')[0]?.startTime")
        driver.execute_cdp_cmd("Performance.enable", {})
        heap = {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
        rss = renderer_rss_mb(driver)
        p50, p95, in_view = driver.execute_async_script(FRAMES)
        return {"server ms": server, "first chart ms": first_chart_ms, "table ms": table_ms, "ready ms": ready_ms,
                "heap MB": heap["JSHeapUsedSize"] / 2**20, "renderer MB": rss, "frame p50 ms": p50,
                "frame p95 ms": p95, "in view": in_view}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--trades", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit-gb", type=float, default=6.0, help="address-space limit of the server")
    args = parser.parse_args()
    source = SCENARIO.format(points=args.points, trades=args.trades)
    with plot_server(source, address_space_bytes=int(args.limit_gb * 2**30), start_timeout=600) as server:
        count = api(server.port, "trades?limit=0")["data"]["pagination"]["total"]
        print(f"{args.points:,} equity points, {count:,} trades; {args.runs} runs")
        rows = []
        for run in range(args.runs):
            row = measure(server.url, server.port)
            rows.append(row)
            print(f"run {run + 1}: " + ", ".join(f"{k} {v:,.0f}" if v >= 100 else f"{k} {v:.1f}" for k, v in row.items()))
        print("median: " + ", ".join(f"{k} {statistics.median(r[k] for r in rows):,.1f}" for k in rows[0]))


if __name__ == "__main__":
    main()
