// The trade statistics of the API, and how the trades ended.

import * as format from './format.js';
import { pairList, paragraph, showMessage } from './util.js';

const ROWS = [
  ['Trades', 'total_trades', format.integer],
  ['Winning trades', 'winning_trades', format.integer],
  ['Losing trades', 'losing_trades', format.integer],
  ['Win rate', 'win_rate', (v) => format.percent(v, 2)],
  ['Longest winning streak', 'max_consecutive_wins', format.integer],
  ['Longest losing streak', 'max_consecutive_losses', format.integer],
  ['Average win', 'avg_win', (v) => format.number(v, 2)],
  ['Average loss', 'avg_loss', (v) => format.number(v, 2)],
  ['Average trade', 'avg_trade', (v) => format.signed(v, 2)],
  ['Largest win', 'largest_win', (v) => format.number(v, 2)],
  ['Largest loss', 'largest_loss', (v) => format.number(v, 2)],
  ['Average duration', 'avg_trade_duration', format.duration],
  ['Average bars in trade', 'avg_bars_in_trade', (v) => format.number(v, 1)],
  ['Expectancy per trade', 'expectancy', (v) => format.signed(v, 2)],
  ['Kelly fraction', 'kelly_criterion', (v) => format.fractionAsPercent(v, 2)],
];

export function renderTradeStatistics(container, stats) {
  container.replaceChildren(pairList(ROWS.map(([label, key, show]) => [label, show(stats[key]), key])));
  if (stats.total_trades === 0) {
    container.prepend(paragraph('The backtest made no trades, so every statistic is zero.', 'empty'));
  }
}

// How many trades ended for each exit reason, most frequent first.
export function renderExitReasons(container, trades) {
  if (trades.length === 0) {
    showMessage(container, 'No trades, so no exit reasons.');
    return;
  }
  const counts = new Map();
  for (const trade of trades) counts.set(trade.exit_reason, (counts.get(trade.exit_reason) || 0) + 1);
  const rows = [...counts].sort((a, b) => b[1] - a[1] || String(a[0]).localeCompare(String(b[0])));
  const table = document.createElement('table');
  table.className = 'reasons';
  const body = table.createTBody();
  for (const [reason, count] of rows) {
    const row = body.insertRow();
    const name = document.createElement('th');
    name.scope = 'row';
    name.textContent = reason || '(none)';
    const share = count / trades.length;
    const bar = row.insertCell();
    bar.className = 'bar';
    const fill = document.createElement('span');
    fill.style.width = `${(share * 100).toFixed(1)}%`;
    bar.append(fill);
    const number = row.insertCell();
    number.className = 'num';
    number.textContent = `${format.integer(count)} (${format.percent(share * 100, 1)})`;
    row.prepend(name);
  }
  container.replaceChildren(table);
}
