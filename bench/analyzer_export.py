"""Time and peak memory of GraphAnalyzer.export_graph against the size of its text.

    .venv/bin/python bench/analyzer_export.py [size ...] [--limit-gb N]

The text holds every edge of the trade graph, so it grows with the square of the trades. Each
size runs in a fresh process (the trades of bench/scale_analyzer.py) under an address-space
limit; "peak" is the highest resident memory during the export above what the process held
before it, the analyzer built.
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import scale_analyzer  # noqa: E402


def measure(size):
    import vyr

    analyzer = vyr.GraphAnalyzer(scale_analyzer.prepare(size))
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets VmHWM
    start_mb = scale_analyzer.status_mb("VmRSS")
    began = time.perf_counter()
    text = analyzer.export_graph()
    seconds = time.perf_counter() - began
    peak_mb = scale_analyzer.status_mb("VmHWM") - start_mb
    return {"seconds": seconds, "peak_mb": peak_mb, "text_mb": len(text) / (1 << 20)}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(measure(int(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[300, 1000, 3000])
    parser.add_argument("--limit-gb", type=float, default=6.0, help="address-space limit per size")
    args = parser.parse_args()
    cap = int(args.limit_gb * (1 << 30))
    print(f"{'trades':>8}{'seconds':>10}{'text MB':>10}{'peak MB':>10}{'peak/text':>11}")
    for size in args.sizes:
        proc = subprocess.run([sys.executable, __file__, "--child", str(size)], capture_output=True, text=True,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
        if proc.returncode != 0:
            failure = "MemoryError" if "MemoryError" in proc.stderr else proc.stderr.strip()[-200:]
            print(f"{size:>8,}  {failure}", flush=True)
            continue
        row = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"{size:>8,}{row['seconds']:>10.3f}{row['text_mb']:>10.1f}{row['peak_mb']:>10.1f}"
              f"{row['peak_mb'] / row['text_mb']:>11.2f}", flush=True)


if __name__ == "__main__":
    main()
