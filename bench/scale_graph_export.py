"""GraphAnalyzer.export_graph at scale: the text holds every edge of the trade graph, so it grows
with the square of the trades.

A section of bench/scale.py over the trades of scale_analyzer; the analyzer is built before the
measurement, so the peak is the export's own, to compare with the text's size in the detail.
"""

import scale_analyzer
import vyr

SIZES = [300, 1000, 3000]


def prepare(size):
    return vyr.GraphAnalyzer(scale_analyzer.prepare(size))


def run(analyzer):
    text = analyzer.export_graph()
    return f"text {len(text) / (1 << 20):.1f} MB"
