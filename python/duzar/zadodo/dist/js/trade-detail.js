// One trade in full, from the API's single-trade answer, with its intrabar
// price path drawn when the result has one.

import { getTrade } from './api.js';
import { COLORS, makeChart, priceFormat } from './charts.js';
import * as format from './format.js';
import { pairList, paragraph } from './util.js';

const { LineSeries, LineStyle } = window.LightweightCharts;

// Prices and price distances of a trade, all with the decimals of its entry price.
const priceOf = (t, value) => format.price(value, t.entry_price);
const signedPriceOf = (t, value) => format.signed(value, format.priceDecimals(t.entry_price ?? value));

function bar(t, ohlc) {
  if (!ohlc) return format.DASH;
  return `${format.utc(ohlc.timestamp)}: O ${priceOf(t, ohlc.open)} H ${priceOf(t, ohlc.high)} ` +
    `L ${priceOf(t, ohlc.low)} C ${priceOf(t, ohlc.close)}`;
}

const FIELDS = [
  ['Opened', (t) => format.utc(t.open_time)],
  ['Closed', (t) => format.utc(t.close_time)],
  ['Entry price', (t) => priceOf(t, t.entry_price)],
  ['Exit price', (t) => priceOf(t, t.exit_price)],
  ['Quantity', (t) => format.number(t.quantity, 4)],
  ['Contract size', (t) => format.number(t.contract_size, 2)],
  ['Profit', (t) => format.signed(t.profit, 2)],
  ['Return', (t) => format.signed(t.returns, 2, ' %')],
  ['Price change', (t) => `${signedPriceOf(t, t.price_change)} (${format.signed(t.price_change_pct, 2, ' %')})`],
  ['Bars held', (t) => format.integer(t.duration_bars)],
  ['Take profit', (t) => priceOf(t, t.take_profit)],
  ['Stop loss', (t) => priceOf(t, t.stop_loss)],
  ['Max favourable excursion', (t) => `${priceOf(t, t.max_favorable_excursion)} (signed ${signedPriceOf(t, t.max_favorable_excursion_signed)})`],
  ['Max adverse excursion', (t) => `${priceOf(t, t.max_adverse_excursion)} (signed ${signedPriceOf(t, t.max_adverse_excursion_signed)})`],
  ['Entry bar', (t) => bar(t, t.entry_bar_ohlc)],
  ['Exit bar', (t) => bar(t, t.exit_bar_ohlc)],
];

export class TradeDetail {
  constructor(container) {
    this.container = container;
    this.chart = null;
    this.request = 0;
  }

  async show(tradeId) {
    const request = ++this.request;
    this.clear();
    this.container.append(paragraph(`Loading trade #${tradeId}\u2026`, 'muted'));
    let trade;
    try {
      trade = (await getTrade(tradeId)).trade;
    } catch (error) {
      if (request !== this.request) return;
      this.clear();
      this.container.append(paragraph(`Trade #${tradeId} could not be loaded. ${error.message}`, 'error'));
      return;
    }
    if (request !== this.request) return;
    this.clear();
    this.render(trade);
  }

  clear() {
    if (this.chart) {
      this.chart.remove();
      this.chart = null;
    }
    delete this.container.dataset.tradeId;
    this.container.replaceChildren();
  }

  render(trade) {
    this.container.dataset.tradeId = String(trade.trade_id);
    const title = document.createElement('h3');
    title.textContent = `Trade #${trade.trade_id}: ${trade.side}, closed by ${trade.exit_reason}`;
    this.container.append(title, pairList(FIELDS.map(([label, show]) => [label, show(trade)])));
    this.renderPath(trade);
  }

  renderPath(trade) {
    const path = trade.intrabar_data;
    if (path === null) {
      this.container.append(paragraph('This result has no intrabar price path for this trade.', 'empty'));
      return;
    }
    if (path.length === 0) {
      this.container.append(paragraph('The intrabar price path of this trade is empty: no finer bar fell inside it.', 'empty'));
      return;
    }
    const heading = document.createElement('h4');
    heading.textContent = `Intrabar price path (${format.integer(path.length)} point${path.length === 1 ? '' : 's'})`;
    const holder = document.createElement('div');
    holder.className = 'chart small';
    holder.id = 'intrabar-chart';
    this.container.append(heading, holder);

    this.chart = makeChart(holder);
    const series = this.chart.addSeries(LineSeries, { color: COLORS.equity, lineWidth: 2, priceFormat, title: 'Price' });
    const data = [];
    let last = -Infinity;
    for (const point of path) {
      if (!(point.timestamp > last)) continue;
      last = point.timestamp;
      data.push(Number.isFinite(point.price) ? { time: point.timestamp, value: point.price } : { time: point.timestamp });
    }
    series.setData(data);
    const levels = [['Entry', trade.entry_price, COLORS.neutral], ['Take profit', trade.take_profit, COLORS.gain],
      ['Stop loss', trade.stop_loss, COLORS.loss]];
    for (const [name, level, color] of levels) {
      if (level === null) continue;
      series.createPriceLine({ price: level, color, lineWidth: 1, lineStyle: LineStyle.Dashed, axisLabelVisible: true, title: name });
    }
    this.chart.timeScale().fitContent();
  }
}
