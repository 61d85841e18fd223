// The trades as a sortable table that draws only the rows in view, so tens of
// thousands of trades scroll as smoothly as ten.

import * as format from './format.js';
import { oncePerFrame, paragraph } from './util.js';

const ROW_HEIGHT = 28;
const OVERSCAN = 8;

// A row's prices and price distances, all with the decimals of its entry price.
function tradePrice(value, trade) {
  return format.price(value, trade.entry_price);
}

const COLUMNS = [
  { key: 'trade_id', label: 'ID', show: format.integer, numeric: true },
  { key: 'side', label: 'Side', show: (v) => v, numeric: false },
  { key: 'open_time', label: 'Opened (UTC)', show: (v) => format.utc(v).replace(' UTC', ''), numeric: true },
  { key: 'close_time', label: 'Closed (UTC)', show: (v) => format.utc(v).replace(' UTC', ''), numeric: true },
  { key: 'entry_price', label: 'Entry', show: tradePrice, numeric: true },
  { key: 'exit_price', label: 'Exit', show: tradePrice, numeric: true },
  { key: 'profit', label: 'Profit', show: (v) => format.signed(v, 2), numeric: true, toned: true },
  { key: 'returns', label: 'Return %', show: (v) => format.signed(v, 2), numeric: true, toned: true },
  { key: 'exit_reason', label: 'Exit reason', show: (v) => v, numeric: false },
  { key: 'duration_bars', label: 'Bars', show: format.integer, numeric: true },
  { key: 'max_favorable_excursion', label: 'MFE', show: tradePrice, numeric: true },
  { key: 'max_adverse_excursion', label: 'MAE', show: tradePrice, numeric: true },
];

// Nulls (non-finite numbers in the API) sort after every number in both directions.
function comparator(column, descending) {
  const sign = descending ? -1 : 1;
  if (!column.numeric) {
    return (a, b) => sign * String(a[column.key]).localeCompare(String(b[column.key])) || a.trade_id - b.trade_id;
  }
  return (a, b) => {
    const x = a[column.key];
    const y = b[column.key];
    if (x === null || y === null) return (x === null) - (y === null) || a.trade_id - b.trade_id;
    return sign * (x - y) || a.trade_id - b.trade_id;
  };
}

export class TradesTable {
  constructor(container, trades, onSelect) {
    this.order = trades.slice();
    this.onSelect = onSelect;
    this.selected = null;
    this.sortKey = null;
    this.descending = false;

    const summary = paragraph(`${format.integer(trades.length)} trade${trades.length === 1 ? '' : 's'}. ` +
      'Click a column title to sort, a row to see the trade in detail.', 'note');

    this.table = document.createElement('div');
    this.table.className = 'trades';
    this.table.setAttribute('role', 'grid');
    this.table.setAttribute('aria-rowcount', String(trades.length + 1));

    this.head = document.createElement('div');
    this.head.className = 'trades-row trades-head';
    this.head.setAttribute('role', 'row');
    this.headers = COLUMNS.map((column) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = column.numeric ? 'num' : '';
      button.textContent = column.label;
      button.setAttribute('role', 'columnheader');
      button.addEventListener('click', () => this.sortBy(column));
      this.head.append(button);
      return button;
    });

    this.viewport = document.createElement('div');
    this.viewport.className = 'trades-body';
    this.viewport.tabIndex = 0;
    this.spacer = document.createElement('div');
    this.spacer.style.height = `${trades.length * ROW_HEIGHT}px`;
    this.rows = document.createElement('div');
    this.rows.className = 'trades-rows';
    this.spacer.append(this.rows);
    this.viewport.append(this.spacer);
    this.table.append(this.head, this.viewport);
    container.replaceChildren(summary, this.table);

    const scheduleRender = oncePerFrame(() => this.render());
    this.viewport.addEventListener('scroll', scheduleRender, { passive: true });
    this.viewport.addEventListener('click', (event) => {
      const row = event.target.closest('.trades-row');
      if (row && row.dataset.position) this.select(Number(row.dataset.position));
    });
    this.viewport.addEventListener('keydown', (event) => this.onKey(event));
    new ResizeObserver(scheduleRender).observe(this.viewport);
    this.render();
  }

  sortBy(column) {
    this.descending = this.sortKey === column.key ? !this.descending : false;
    this.sortKey = column.key;
    this.order.sort(comparator(column, this.descending));
    this.headers.forEach((button, i) => {
      const sorted = COLUMNS[i].key === this.sortKey;
      button.setAttribute('aria-sort', sorted ? (this.descending ? 'descending' : 'ascending') : 'none');
      button.dataset.sorted = sorted ? (this.descending ? 'desc' : 'asc') : '';
    });
    this.render();
  }

  select(position) {
    const trade = this.order[position];
    if (!trade) return;
    this.selected = trade.trade_id;
    this.render();
    this.onSelect(trade);
  }

  onKey(event) {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const current = this.order.findIndex((trade) => trade.trade_id === this.selected);
    const next = Math.min(this.order.length - 1, Math.max(0, current + (event.key === 'ArrowDown' ? 1 : -1)));
    const top = next * ROW_HEIGHT;
    if (top < this.viewport.scrollTop) this.viewport.scrollTop = top;
    else if (top + ROW_HEIGHT > this.viewport.scrollTop + this.viewport.clientHeight) {
      this.viewport.scrollTop = top + ROW_HEIGHT - this.viewport.clientHeight;
    }
    this.select(next);
  }

  render() {
    const height = this.viewport.clientHeight || 400;
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.order.length, Math.ceil((this.viewport.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    const fragment = document.createDocumentFragment();
    for (let position = first; position < last; position++) {
      fragment.append(this.row(this.order[position], position));
    }
    this.rows.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
    this.rows.replaceChildren(fragment);
  }

  row(trade, position) {
    const row = document.createElement('div');
    row.className = 'trades-row';
    row.setAttribute('role', 'row');
    row.setAttribute('aria-rowindex', String(position + 2));
    row.dataset.position = String(position);
    row.dataset.tradeId = String(trade.trade_id);
    if (trade.trade_id === this.selected) row.setAttribute('aria-selected', 'true');
    for (const column of COLUMNS) {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'gridcell');
      const value = trade[column.key];
      cell.textContent = column.show(value, trade);
      cell.className = [column.numeric ? 'num' : '', column.toned ? format.tone(value) : ''].join(' ').trim();
      row.append(cell);
    }
    return row;
  }
}
