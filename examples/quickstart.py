"""Builds a few bars, signals and a trade with vyr and prints them."""

import vyr

bars = [vyr.Bar(1_700_000_000 + 86_400 * i, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 1_000.0) for i in range(3)]
signals = [vyr.EnhancedSignal(1, take_profit=105.0, stop_loss=97.0), vyr.EnhancedSignal.simple_signal(0)]
trade = vyr.TradeResult(bars[0].timestamp, bars[2].timestamp, bars[0].close, bars[2].close, "long",
                        bars[2].close - bars[0].close, 100 * (bars[2].close / bars[0].close - 1),
                        vyr.ExitReason.Signal, 1.0, 1.0, 0.0)

for bar in bars:
    print(f"bar {bar.timestamp}: open {bar.open} high {bar.high} low {bar.low} close {bar.close}")
for signal in signals:
    print(f"signal {signal.signal}: take profit {signal.take_profit}, stop loss {signal.stop_loss}")
print(f"trade {trade.side}: {trade.entry_price} -> {trade.exit_price}, pnl {trade.pnl:.2f}, "
      f"returns {trade.returns:.3f}%, exit {trade.exit_reason}")
