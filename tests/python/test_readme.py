"""The Python blocks of README.md run as they stand, in order, in one fresh interpreter, like the
cells of a notebook, and each prints what the README shows. A block whose fence reads
```python no-run is shown to the reader but not run (the dashboard's plot, which serves until
Ctrl+C); every other ```python block runs.

What a block prints is shown in comments that start with `#>`, one per line of output: on lines
of their own (after the code, or between its statements), or after the code of a line, as in
`print(n)   #> 68`. A bare `#>` is an empty line. Read in order, they are the whole standard
output of the block (descriptor 1, so the library's own console lines count too); a block
without them must print nothing. In a shown line `...` right after a digit stands for the
trailing digits of that one figure, none or more (`[0-9]*`): `-8.3054...` shows -8.3054 and
-8.30542432150105, but not -8.3 nor -8.30542 plus 1, and `98...` not 983394.2. It never stands
for a space, a sign, a point or any other text; elsewhere `...` is text like any other (as in
`stopping server...`). A figure that varies between runs is printed rounded, or as a check that
it lies in its range. Trailing spaces and blank lines at the end are not compared. Other
comments are comments.

Tracebacks and mismatches name README.md and the block's own line numbers."""

import io
import json
import pathlib
import re
import subprocess
import sys
import tokenize

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python(?P<options>[^\n]*)\n(?P<code>.*?)^```$", re.MULTILINE | re.DOTALL)
SHOWN = "#>"
ELISION = re.compile(r"(?<=[0-9])\.\.\.")     # `...` right after a digit
TRAILING_DIGITS = "[0-9]*"
RUN_SECONDS = 300

# Runs each block with the README's line numbers, so that a failure points at the README, and
# writes what each block printed to descriptor 1 as a JSON line [first line, text] to argv[2].
DRIVER = """
import json, os, sys, tempfile
path, results = sys.argv[1], open(sys.argv[2], "w", encoding="utf-8")
sys.stdout.reconfigure(line_buffering=True)   # prints keep their place among the library's own lines
namespace = {"__name__": "__main__"}
for line, code in json.load(sys.stdin):
    with tempfile.TemporaryFile() as printed:
        os.dup2(printed.fileno(), 1)
        try:
            exec(compile("\\n" * (line - 1) + code, path, "exec"), namespace)
        finally:
            sys.stdout.flush()
            printed.seek(0)
            results.write(json.dumps([line, printed.read().decode("utf-8", "replace")]) + "\\n")
            results.flush()
"""


def python_blocks(text):
    """(first code line, options, code) of each ```python block, in order."""
    return [(text.count("\n", 0, m.start("code")) + 1, m["options"].split(), m["code"])
            for m in FENCE.finditer(text)]


def runnable(blocks):
    return [(line, code) for line, options, code in blocks if "no-run" not in options]


def shown_output(code):
    """The lines of output that the #> comments of a block show, in order."""
    comments = (token.string for token in tokenize.generate_tokens(io.StringIO(code).readline)
                if token.type == tokenize.COMMENT and token.string.startswith(SHOWN))
    return [comment.removeprefix(SHOWN).removeprefix(" ").rstrip() for comment in comments]


def prints_as_shown(shown, printed):
    """Whether the text a block printed is the output shown, `...` after a digit matching only
    the further digits of that figure."""
    pattern = TRAILING_DIGITS.join(re.escape(part) for part in ELISION.split("\n".join(shown)))
    lines = [line.rstrip() for line in printed.rstrip().splitlines()]
    return re.fullmatch(pattern, "\n".join(lines)) is not None


def test_extractor_reads_fences_and_the_no_run_mark():
    text = "intro\n```python\na = 1\n```\n\n```python no-run\nserve()\n```\n```sh\nls\n```\n```python\nb = a\n```\n"
    blocks = python_blocks(text)
    assert blocks == [(3, [], "a = 1\n"), (7, ["no-run"], "serve()\n"), (13, [], "b = a\n")]
    assert runnable(blocks) == [(3, "a = 1\n"), (13, "b = a\n")]


@pytest.mark.parametrize("code, shown", [
    ("x = 1\n", []),
    ("print(1)   # one\n", []),                                   # a comment, not output
    ("print(68, True)   #> 68 True\n", ["68 True"]),
    ("for i in (1, 2):\n    print(i)\n#> 1\n#> 2\n", ["1", "2"]),
    ("print(1)   #> 1\nprint(2)\n#> 2\n", ["1", "2"]),
    ("print('a\\n\\n  b')\n#> a\n#>\n#>   b   \n", ["a", "", "  b"]),  # bare #> and indentation
    ("print('#> not a comment')\n", []),
    ("s = '''\n#> inside a string\n'''\n", []),
    ("x = 1  #>2\n", ["2"]),
])
def test_shown_output_reads_the_marked_comments_in_order(code, shown):
    assert shown_output(code) == shown


@pytest.mark.parametrize("shown, printed, matches", [
    ([], "", True),
    ([], "\n\n", True),
    ([], "68\n", False),                                         # printed but nothing shown
    (["68 True"], "68 True\n", True),
    (["68 True"], "69 True\n", False),
    (["68 True"], "68 True\nmore\n", False),
    (["68 True", "more"], "68 True\n", False),
    (["a", "", "  b"], "a\n\n  b  \n\n", True),                  # trailing spaces and blank lines
    (["a", "b"], "a\n\nb\n", False),                             # a blank line inside counts
    (["  b"], "b\n", False),                                     # so does indentation
    (["98386.7... 0.04... 0.0"], "98386.77 0.0435 0.0\n", True),
    (["98386.7... 0.04... 0.0"], "97999.1 0.0435 0.0\n", False),
    (["-8.3054..."], "-8.30542432150105\n", True),
    (["-8.3054..."], "-8.3054\n", True),                         # no digit more
    (["-8.3054..."], "-8.3\n", False),
    (["53 -0.00046980... 911.0"], "53 -0.000469801 911.0\n", True),
    (["{'slow': 81.97..., 'fast': 18.02...}"], "{'slow': 81.9731, 'fast': 18.0269}\n", True),
    # ... stands for digits only: no other figure, text, entry or point
    (["53 -0.00046980... 911.0"], "53 -0.000469801 12345 911.0\n", False),
    (["-8.3054..."], "-8.30542432150105 plus 1000.0\n", False),
    (["{'slow': 81.97..., 'fast': 18.02...}"], "{'slow': 81.9731, 'fast': 18.0269, 'mid': 0.0}\n", False),
    (["98... 0.04... 0.0"], "983394.2 0.0435 0.0\n", False),
    (["1...", "3"], "1\n2\n3\n", False),                         # ... stays within its line
    (["stopping server..."], "stopping server...\n", True),     # not after a digit: literal text
    (["stopping server..."], "stopping server now\n", False),
    (["x ..."], "x 1\n", False),
    (["1 (2) [3] 4.5 $6 *"], "1 (2) [3] 4.5 $6 *\n", True),      # the rest is literal text
    (["4.5"], "405\n", False),
])
def test_printed_text_is_compared_with_the_shown_output(shown, printed, matches):
    assert prints_as_shown(shown, printed) is matches


def test_blocks_that_serve_until_interrupted_are_marked_no_run():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert runnable(blocks), "README.md has no runnable python block"
    serving = [line for line, code in runnable(blocks) if re.search(r"\.plot\(", code)]
    assert not serving, f"blocks at lines {serving} call plot(): mark them ```python no-run"


@pytest.fixture(scope="module")
def readme_run(tmp_path_factory):
    """Runs the runnable blocks once: (blocks, what each printed by first line, the process)."""
    blocks = runnable(python_blocks(README.read_text(encoding="utf-8")))
    folder = tmp_path_factory.mktemp("readme")
    results = folder / "printed.jsonl"
    run = subprocess.run([sys.executable, "-c", DRIVER, str(README), str(results)], input=json.dumps(blocks),
                         cwd=folder, capture_output=True, text=True, timeout=RUN_SECONDS)
    lines = results.read_text(encoding="utf-8").splitlines() if results.exists() else []
    printed = dict(json.loads(line) for line in lines)
    return blocks, printed, run


def test_readme_blocks_run_in_order_in_a_fresh_interpreter(readme_run):
    blocks, printed, run = readme_run
    if run.returncode != 0:
        line, text = list(printed.items())[-1] if printed else (None, "")
        pytest.fail(f"the README block at line {line} failed; it printed:\n{text[-4000:]}\n{run.stderr[-8000:]}")
    assert list(printed) == [line for line, code in blocks]


def test_readme_blocks_print_the_output_the_readme_shows(readme_run):
    blocks, printed, _ = readme_run
    wrong = [f"README.md block at line {line} shows:\n" + "\n".join(shown_output(code) or ["(nothing)"]) +
             f"\nbut printed:\n{printed[line] or '(nothing)'}"
             for line, code in blocks if line in printed and not prints_as_shown(shown_output(code), printed[line])]
    if wrong:
        pytest.fail("\n\n".join(wrong))


def anchor(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("heading, expected", [
    ("A first backtest", "a-first-backtest"),
    ("Serving and stopping: `plot`", "serving-and-stopping-plot"),
    ("The trade graph: `GraphAnalyzer`", "the-trade-graph-graphanalyzer"),
    ("Several strategies, and exits on finer bars", "several-strategies-and-exits-on-finer-bars"),
])
def test_anchor_of_a_heading(heading, expected):
    assert anchor(heading) == expected


def headings(text):
    """(level, title) of each heading outside code blocks."""
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.MULTILINE | re.DOTALL)
    return [(len(m[1]), m[2]) for m in re.finditer(r"^(#{1,6}) (.+)$", prose, re.MULTILINE)]


def test_every_link_to_a_section_names_a_heading():
    text = README.read_text(encoding="utf-8")
    anchors = {anchor(title) for _, title in headings(text)}
    broken = sorted(set(re.findall(r"\]\(#([^)]+)\)", text)) - anchors)
    assert not broken, f"links to no heading: {broken}"


def test_the_contents_list_every_section_after_it_in_order():
    text = README.read_text(encoding="utf-8")
    listed = re.search(r"^## Contents\n\n(?P<list>(?:\s*- .+\n)+)", text, re.MULTILINE)
    assert listed, "README.md has no contents list"
    entries = [(len(m[1]) // 2 + 2, m[2], m[3]) for m in re.finditer(r"^( *)- \[(.+)\]\(#(.+)\)$", listed["list"],
                                                                      re.MULTILINE)]
    after = text[listed.end():]
    sections = [(level, title) for level, title in headings(after) if level in (2, 3)]
    assert [(level, title) for level, title, _ in entries] == sections
    assert all(link == anchor(title) for _, title, link in entries)
