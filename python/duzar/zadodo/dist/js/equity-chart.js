// Equity (upper pane) and drawdown (lower pane) on one time axis, with the
// trades' entries and exits marked once few enough of them are in view.

import { COLORS, makeChart, moneyFormat, percentFormat } from './charts.js';
import { DetailWindow } from './detail-window.js';
import * as format from './format.js';
import { firstAtOrAfter, oncePerFrame } from './util.js';

const { AreaSeries, createSeriesMarkers } = window.LightweightCharts;

const MAX_MARKED_TRADES = 150;
const MAX_LABELLED_TRADES = 30;

// Where the equity is not a number (the API writes NaN and infinities as null):
// the first such point, how many there are, and whether they run to the end.
function missingEquity(values) {
  let first = -1;
  let count = 0;
  for (let i = 0; i < values.length; i++) {
    if (Number.isFinite(values[i])) continue;
    if (first < 0) first = i;
    count++;
  }
  return { first, count, toEnd: first >= 0 && count === values.length - first };
}

function describeMissing(time, missing) {
  if (missing.first < 0) return '';
  const from = format.utc(time[missing.first]);
  const where = missing.toEnd ? `from ${from} on, so the line ends there`
    : missing.count === 1 ? `at ${from}, so the line has a gap there`
      : `at ${format.integer(missing.count)} points from ${from} on, so the line has gaps there`;
  return `The equity is NaN or infinite ${where}: a NaN or infinite price reached the capital ` +
    '(see "NaN and infinite prices" under "The input table" in the README, #the-input-table). ';
}

function seriesData(time, values, indices) {
  const data = new Array(indices.length);
  for (let k = 0; k < indices.length; k++) {
    const i = indices[k];
    const value = values[i];
    data[k] = Number.isFinite(value) ? { time: time[i], value } : { time: time[i] };
  }
  return data;
}

// Trades ordered by one of their times, for finding those inside a time range.
// Only trades at a time whose equity is a number: the library would place any
// other marker on the nearest point that has one.
function byTime(trades, key, equity) {
  const sorted = trades.filter((trade) => Number.isFinite(trade[key]) && Number.isFinite(equityAt(equity, trade[key])));
  sorted.sort((a, b) => a[key] - b[key]);
  return { sorted, times: Float64Array.from(sorted, (trade) => trade[key]) };
}

// The equity at a time: that of the last point not after it.
function equityAt(equity, time) {
  const i = firstAtOrAfter(equity.time, time);
  if (i < equity.time.length && equity.time[i] === time) return equity.columns.equity[i];
  return i > 0 ? equity.columns.equity[i - 1] : NaN;
}

function inRange(index, from, to) {
  return index.sorted.slice(firstAtOrAfter(index.times, from), firstAtOrAfter(index.times, to + 1));
}

function entryMarker(trade, labelled) {
  const long = trade.side === 'long';
  return {
    time: trade.open_time,
    position: long ? 'belowBar' : 'aboveBar',
    shape: long ? 'arrowUp' : 'arrowDown',
    color: long ? COLORS.gain : COLORS.loss,
    text: labelled ? `#${trade.trade_id}` : '',
  };
}

function exitMarker(trade) {
  const profit = trade.profit;
  return {
    time: trade.close_time,
    position: 'inBar',
    shape: 'circle',
    color: profit > 0 ? COLORS.gain : profit < 0 ? COLORS.loss : COLORS.neutral,
  };
}

export class EquityChart {
  // equity: { time, columns: { equity } } from the equity-curve loader.
  constructor(container, note, equity) {
    container.replaceChildren();
    this.container = container;
    this.note = note;
    this.trades = null;
    this.equity = equity;
    this.drawdown = null;
    this.problem = '';
    this.missing = describeMissing(equity.time, missingEquity(equity.columns.equity));
    this.text = '';
    this.window = new DetailWindow(equity.time, [equity.columns.equity]);

    this.chart = makeChart(container, { timeScale: { minBarSpacing: 0.1 } });
    this.equitySeries = this.chart.addSeries(AreaSeries, {
      lineColor: COLORS.equity,
      topColor: 'rgba(37, 99, 235, 0.25)',
      bottomColor: 'rgba(37, 99, 235, 0.02)',
      lineWidth: 2,
      priceFormat: moneyFormat,
      title: 'Equity',
    });
    this.markers = createSeriesMarkers(this.equitySeries, []);

    this.setIndices(this.window.fit(this.width()));
    this.showAll();
    // Until the user zooms or pans, the whole curve stays in view.
    this.moved = false;
    for (const type of ['pointerdown', 'wheel', 'touchstart']) {
      container.addEventListener(type, () => { this.moved = true; }, { passive: true, capture: true });
    }
    this.chart.timeScale().subscribeVisibleLogicalRangeChange(oncePerFrame(() => this.update()));
    this.describe('');
  }

  // The drawdown curve in a pane below, point for point with the equity curve;
  // whether it is drawn.
  addDrawdown(drawdown) {
    if (drawdown.time.length !== this.equity.time.length) {
      this.showProblem('The drawdown curve does not match the equity curve point for point, so it is not drawn.');
      return false;
    }
    this.drawdown = drawdown;
    this.drawdownSeries = this.chart.addSeries(AreaSeries, {
      lineColor: COLORS.drawdown,
      topColor: 'rgba(220, 38, 38, 0.02)',
      bottomColor: 'rgba(220, 38, 38, 0.3)',
      invertFilledArea: true,
      lineWidth: 1,
      priceFormat: percentFormat,
      title: 'Drawdown',
    }, 1);
    this.chart.panes()[1].setStretchFactor(0.45);
    const timeScale = this.chart.timeScale();
    const range = this.moved ? timeScale.getVisibleLogicalRange() : null;
    const raw = range && { from: this.window.rawAt(range.from), to: this.window.rawAt(range.to) };
    this.window.addColumn(drawdown.columns.drawdown_pct);
    this.setIndices(this.window.indices);
    if (raw) timeScale.setVisibleLogicalRange(this.window.logicalRange(raw.from, raw.to));
    else this.showAll();
    return true;
  }

  // The whole curve in view. Not fitContent: that stops at the last point with a
  // value, so a curve whose equity ends in NaN would lose its end on the time axis.
  showAll() {
    this.chart.timeScale().setVisibleLogicalRange({ from: 0, to: Math.max(0, this.window.indices.length - 1) });
  }

  width() {
    return Math.max(100, this.container.clientWidth || 800);
  }

  // The drawdown's points go in first. Handing the equity series the same times
  // again while it was the chart's only series with data leaves the library's
  // time scale stale, and its next new points then break the equity pane
  // ("Value is null" at every paint).
  setIndices(indices) {
    if (this.drawdown) {
      this.drawdownSeries.setData(seriesData(this.drawdown.time, this.drawdown.columns.drawdown_pct, indices));
    }
    this.equitySeries.setData(seriesData(this.equity.time, this.equity.columns.equity, indices));
  }

  update() {
    const timeScale = this.chart.timeScale();
    const range = timeScale.getVisibleLogicalRange();
    if (!range) return;
    const next = this.window.update(range, this.width());
    if (next) {
      this.setIndices(next.indices);
      timeScale.setVisibleLogicalRange(next.range);
    }
    this.markTrades();
  }

  setTrades(trades) {
    this.trades = { entries: byTime(trades, 'open_time', this.equity), exits: byTime(trades, 'close_time', this.equity) };
    this.markTrades();
  }

  markTrades() {
    if (!this.trades) return;
    const visible = this.chart.timeScale().getVisibleRange();
    if (!visible) return;
    const entries = inRange(this.trades.entries, visible.from, visible.to);
    const exits = inRange(this.trades.exits, visible.from, visible.to);
    const inView = new Set([...entries, ...exits]).size;
    if (inView > MAX_MARKED_TRADES) {
      this.markers.setMarkers([]);
      this.describe(`${format.integer(inView)} trades in view: zoom in to see their entries and exits.`);
      return;
    }
    const labelled = inView <= MAX_LABELLED_TRADES;
    const markers = [...entries.map((trade) => entryMarker(trade, labelled)), ...exits.map(exitMarker)];
    markers.sort((a, b) => a.time - b.time);
    this.markers.setMarkers(markers);
    this.describe(inView === 0 ? '' : 'Arrows mark entries (up: long, down: short); dots mark exits (green: profit, red: loss).');
  }

  // A problem with the chart, shown in front of the note.
  showProblem(problem) {
    this.problem = `${problem} `;
    this.describe(this.text);
  }

  describe(text) {
    this.text = text;
    this.note.textContent = this.problem + this.missing + text;
  }
}
