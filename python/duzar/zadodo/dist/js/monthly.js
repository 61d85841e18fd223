// Monthly returns as a table of years by months, each cell coloured by the
// sign of its return and shaded by its size against the largest month.

import * as format from './format.js';
import { paragraph, showMessage } from './util.js';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];

function shade(value, largest) {
  if (value === null || value === 0 || largest === 0) return '';
  const strength = 0.12 + 0.6 * Math.min(1, Math.abs(value) / largest);
  return value > 0 ? `rgba(22, 163, 74, ${strength.toFixed(3)})` : `rgba(220, 38, 38, ${strength.toFixed(3)})`;
}

export function renderMonthlyReturns(container, months) {
  if (months.length === 0) {
    showMessage(container, 'No monthly returns: the equity curve has no points.');
    return;
  }
  const byYear = new Map();
  let largest = 0;
  for (const entry of months) {
    if (!byYear.has(entry.year)) byYear.set(entry.year, new Map());
    byYear.get(entry.year).set(entry.month, entry);
    if (entry.return_pct !== null) largest = Math.max(largest, Math.abs(entry.return_pct));
  }

  const table = document.createElement('table');
  table.className = 'monthly';
  const head = table.createTHead().insertRow();
  for (const title of ['Year', ...MONTHS]) {
    const cell = document.createElement('th');
    cell.scope = 'col';
    cell.textContent = title;
    head.append(cell);
  }
  const body = table.createTBody();
  for (const year of [...byYear.keys()].sort((a, b) => a - b)) {
    const row = body.insertRow();
    const label = document.createElement('th');
    label.scope = 'row';
    label.textContent = String(year);
    row.append(label);
    for (let month = 1; month <= 12; month++) {
      const cell = row.insertCell();
      const entry = byYear.get(year).get(month);
      if (!entry) continue;
      cell.textContent = format.signed(entry.return_pct, 2);
      cell.style.background = shade(entry.return_pct, largest);
      cell.title = `${MONTH_NAMES[month - 1]} ${year}: ${format.signed(entry.return_pct, 2, ' %')}, ` +
        `${format.integer(entry.trades_count)} trade${entry.trades_count === 1 ? '' : 's'} closed`;
    }
  }
  container.replaceChildren(table, paragraph('Return of each calendar month (UTC), in percent.', 'note'));
}
