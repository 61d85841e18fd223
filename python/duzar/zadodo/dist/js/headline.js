// The headline figures, each filled in as soon as the answer that holds it arrives.

import * as format from './format.js';

const FIGURES = [
  { key: 'total_return', label: 'Total return', show: (v) => format.signed(v, 2, ' %'), toned: true },
  { key: 'annual_return', label: 'Annual return', show: (v) => format.signed(v, 2, ' %'), toned: true },
  { key: 'sharpe_ratio', label: 'Sharpe ratio', show: (v) => format.number(v, 2) },
  { key: 'sortino_ratio', label: 'Sortino ratio', show: (v) => format.number(v, 2) },
  { key: 'calmar_ratio', label: 'Calmar ratio', show: (v) => format.number(v, 2) },
  { key: 'max_drawdown', label: 'Max drawdown', show: (v) => format.percent(v, 2) },
  { key: 'volatility', label: 'Volatility (annual)', show: (v) => format.fractionAsPercent(v, 2) },
  { key: 'win_rate', label: 'Win rate', show: (v) => format.percent(v, 2) },
  { key: 'profit_factor', label: 'Profit factor', show: (v) => format.number(v, 2) },
  { key: 'total_trades', label: 'Trades', show: (v) => format.integer(v) },
  { key: 'final_equity', label: 'Final equity', show: (v) => format.number(v, 2) },
];

export class Headline {
  constructor(container) {
    this.cells = new Map();
    for (const figure of FIGURES) {
      const card = document.createElement('div');
      card.className = 'figure';
      card.dataset.figure = figure.key;
      const label = document.createElement('span');
      label.className = 'label';
      label.textContent = figure.label;
      const value = document.createElement('span');
      value.className = 'value pending';
      value.textContent = '\u2026';
      card.append(label, value);
      container.append(card);
      this.cells.set(figure.key, { figure, value });
    }
  }

  // Sets the figures named in `values`; a null value shows as a dash.
  set(values) {
    for (const [key, raw] of Object.entries(values)) {
      const cell = this.cells.get(key);
      if (!cell) continue;
      const tone = cell.figure.toned ? format.tone(raw) : '';
      cell.value.className = tone ? `value ${tone}` : 'value';
      cell.value.textContent = cell.figure.show(raw);
    }
  }

  // Figures whose answer failed: a dash, and the reason on hover.
  fail(keys, reason) {
    for (const key of keys) {
      const cell = this.cells.get(key);
      if (!cell || !cell.value.classList.contains('pending')) continue;
      cell.value.className = 'value';
      cell.value.textContent = format.DASH;
      cell.value.title = reason;
    }
  }
}

export const METRIC_FIGURES = FIGURES.map((figure) => figure.key)
  .filter((key) => !['win_rate', 'total_trades', 'final_equity'].includes(key));
