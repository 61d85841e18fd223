"""Time and peak memory of the large workloads, each size in a fresh process.

    .venv/bin/python bench/scale.py [section[:size] ...] [--limit-gb N]

Sections live in bench/scale_<section>.py; each gives SIZES, prepare(size) -> state (not
measured) and run(state) -> optional detail text (measured). "Peak" is the highest resident
memory during run() above what the process held when it began; a size that exceeds the
address-space limit prints MemoryError.
"""

import argparse
import importlib
import json
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SECTIONS = ("engine", "analyzer", "graph_export", "trace", "export")


def status_mb(field):
    """A memory figure of this process from /proc/self/status, in MB (VmHWM: the peak since the last reset)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def measure_one(section, size):
    """Runs in the child: prepares, resets the peak, times run()."""
    sys.path.insert(0, str(HERE))
    module = importlib.import_module(f"scale_{section}")
    state = module.prepare(size)
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets VmHWM
    start_mb = status_mb("VmRSS")
    began = time.perf_counter()
    try:
        detail = module.run(state)
    except MemoryError:
        return {"error": "MemoryError"}
    seconds = time.perf_counter() - began
    return {"seconds": seconds, "peak_mb": status_mb("VmHWM") - start_mb, "detail": detail or ""}


def run_in_child(section, size, limit_gb):
    def limit():
        cap = int(limit_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    proc = subprocess.run([sys.executable, __file__, "--child", section, str(size)],
                          capture_output=True, text=True, preexec_fn=limit)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return {"error": "MemoryError" if "MemoryError" in proc.stderr else f"failed: {tail}"}
    return json.loads(lines[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(measure_one(sys.argv[2], int(sys.argv[3]))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("targets", nargs="*", default=list(SECTIONS),
                        help="section or section:size (sections: " + ", ".join(SECTIONS) + ")")
    parser.add_argument("--limit-gb", type=float, default=8.0, help="address-space limit per size")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    print(f"{'section':<13}{'size':>12}{'seconds':>10}{'peak MB':>10}  detail")
    for target in args.targets:
        section, _, size = target.partition(":")
        if section not in SECTIONS:
            parser.error(f"unknown section {section!r}")
        sizes = [int(size)] if size else importlib.import_module(f"scale_{section}").SIZES
        for n in sizes:
            row = run_in_child(section, n, args.limit_gb)
            if "error" in row:
                print(f"{section:<13}{n:>12,}{'':>10}{'':>10}  {row['error']}", flush=True)
            else:
                print(f"{section:<13}{n:>12,}{row['seconds']:>10.3f}{row['peak_mb']:>10.1f}  "
                      f"{row['detail']}", flush=True)


if __name__ == "__main__":
    main()
