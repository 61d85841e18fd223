"""Strategies shared by the engine tests: fixed answers, and a record of the frames they were given."""

import numpy as np
import pandas as pd


class Signals:
    """Answers generate_signals with a fixed list, whatever the frame's length; records its frames."""

    def __init__(self, signals):
        self.signals = list(signals)
        self.frames = []

    @property
    def calls(self):
        return len(self.frames)

    def generate_signals(self, df):
        self.frames.append(df)
        return pd.Series(np.asarray(self.signals, dtype=np.int64))


class Levels:
    """Answers generate_enhanced_signals; None is an absent level. Records its frames."""

    def __init__(self, signals, take_profit=None, stop_loss=None):
        n = len(signals)
        self.signals = list(signals)
        self.take_profit = take_profit or [None] * n
        self.stop_loss = stop_loss or [None] * n
        self.frames = []

    def generate_enhanced_signals(self, df):
        self.frames.append(df)

        def column(values):
            return pd.Series([np.nan if v is None else v for v in values], dtype=np.float64)

        return {"signal": pd.Series(np.asarray(self.signals, dtype=np.int64)),
                "take_profit": column(self.take_profit), "stop_loss": column(self.stop_loss)}
