"""The Python blocks of README.md run as they stand, in order, in one fresh interpreter, like the
cells of a notebook. A block whose fence reads ```python no-run is shown to the reader but not
run (the dashboard's plot, which serves until Ctrl+C); every other ```python block runs.
Tracebacks name README.md and the block's own line numbers."""

import json
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python(?P<options>[^\n]*)\n(?P<code>.*?)^```$", re.MULTILINE | re.DOTALL)
RUN_SECONDS = 300

# Runs each block with the README's line numbers, so that a failure points at the README.
DRIVER = """
import json, sys
path = sys.argv[1]
namespace = {"__name__": "__main__"}
for line, code in json.load(sys.stdin):
    print(f"--- README.md block at line {line}", flush=True)
    exec(compile("\\n" * (line - 1) + code, path, "exec"), namespace)
"""


def python_blocks(text):
    """(first code line, options, code) of each ```python block, in order."""
    return [(text.count("\n", 0, m.start("code")) + 1, m["options"].split(), m["code"])
            for m in FENCE.finditer(text)]


def runnable(blocks):
    return [(line, code) for line, options, code in blocks if "no-run" not in options]


def test_extractor_reads_fences_and_the_no_run_mark():
    text = "intro\n```python\na = 1\n```\n\n```python no-run\nserve()\n```\n```sh\nls\n```\n```python\nb = a\n```\n"
    blocks = python_blocks(text)
    assert blocks == [(3, [], "a = 1\n"), (7, ["no-run"], "serve()\n"), (13, [], "b = a\n")]
    assert runnable(blocks) == [(3, "a = 1\n"), (13, "b = a\n")]


def test_blocks_that_serve_until_interrupted_are_marked_no_run():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert runnable(blocks), "README.md has no runnable python block"
    serving = [line for line, code in runnable(blocks) if re.search(r"\.plot\(", code)]
    assert not serving, f"blocks at lines {serving} call plot(): mark them ```python no-run"


def test_readme_blocks_run_in_order_in_a_fresh_interpreter(tmp_path):
    blocks = runnable(python_blocks(README.read_text(encoding="utf-8")))
    run = subprocess.run([sys.executable, "-c", DRIVER, str(README)], input=json.dumps(blocks), cwd=tmp_path,
                         capture_output=True, text=True, timeout=RUN_SECONDS)
    if run.returncode != 0:
        pytest.fail(f"a README block failed:\n{run.stdout[-4000:]}\n{run.stderr[-8000:]}")
    ran = [line for line in run.stdout.splitlines() if line.startswith("--- README.md block at line ")]
    assert len(ran) == len(blocks)
