// Loads the dashboard from the API and fills the panels. The curves, the trade
// list and the small answers are asked for at once; the whole dashboard, by far
// the largest answer and needed only for its trade statistics, is asked for
// once, after them.

import { getMetrics, getMonthlyReturns, getTrades, getTradeStatistics } from './api.js';
import { loadDrawdownCurve, loadEquityCurve } from './curves.js';
import { EquityChart } from './equity-chart.js';
import * as format from './format.js';
import { Headline, METRIC_FIGURES } from './headline.js';
import { renderMonthlyReturns } from './monthly.js';
import { TradeDetail } from './trade-detail.js';
import { renderExitReasons, renderTradeStatistics } from './trade-stats.js';
import { TradesTable } from './trades-table.js';
import { showMessage } from './util.js';

const $ = (id) => document.getElementById(id);
const problems = [];

function report(where, error) {
  const text = `${where}: ${error.message}`;
  problems.push(text);
  const status = $('status');
  status.className = 'error';
  status.dataset.problems = problems.length === 1 ? text : `${problems.length} parts could not be loaded. ${problems.join(' ')}`;
  // A part that did not arrive (noted by the page's first script) stays named in front.
  status.textContent = [status.dataset.missing, status.dataset.problems].filter(Boolean).join(' ');
}

function describePeriod(equity) {
  const n = equity.time.length;
  $('period').textContent = n === 0 ? 'No equity points.'
    : `${format.utc(equity.time[0])} to ${format.utc(equity.time[n - 1])}, ` +
      `${format.integer(n)} equity point${n === 1 ? '' : 's'}`;
}

// The equity chart is drawn as soon as its curve is in; the drawdown joins it.
async function showCurves(headline, equityLoaded, drawdownLoaded) {
  // Handled here, before the drawdown is awaited: it may fail first.
  drawdownLoaded.catch(() => {});
  const holder = $('equity-chart');
  let curve;
  try {
    curve = await equityLoaded;
  } catch (error) {
    $('period').textContent = '';
    headline.fail(['final_equity'], error.message);
    showMessage(holder, `The equity curve could not be loaded. ${error.message}`, 'error');
    report('Equity curve', error);
    return null;
  }
  const n = curve.time.length;
  describePeriod(curve);
  headline.set({ final_equity: n === 0 ? null : curve.columns.equity[n - 1] });
  if (n === 0) {
    showMessage(holder, 'The equity curve is empty: there is nothing to draw.');
    return null;
  }
  const chart = new EquityChart(holder, $('chart-note'), curve);
  holder.dataset.drawn = 'true';
  performance.mark('first-chart');
  try {
    if (chart.addDrawdown(await drawdownLoaded)) holder.dataset.drawdown = 'true';
  } catch (error) {
    chart.showProblem(`The drawdown curve could not be loaded. ${error.message}`);
    report('Drawdown curve', error);
  }
  return chart;
}

async function showTrades(headline, chartReady, detail) {
  let answer;
  try {
    answer = await getTrades();
  } catch (error) {
    headline.fail(['total_trades'], error.message);
    showMessage($('trades'), `The trades could not be loaded. ${error.message}`, 'error');
    showMessage($('exit-reasons'), 'Without the trades there is no breakdown of exit reasons.', 'error');
    showMessage($('trade-detail'), 'Without the trades there is no trade to show.');
    report('Trades', error);
    return;
  }
  const trades = answer.trades;
  headline.set({ total_trades: answer.pagination.total });
  renderExitReasons($('exit-reasons'), trades);
  if (trades.length === 0) {
    showMessage($('trades'), 'This backtest has no trades.');
    showMessage($('trade-detail'), 'There is no trade to show.');
  } else {
    new TradesTable($('trades'), trades, (trade) => detail.show(trade.trade_id));
  }
  performance.mark('trades-table');
  const chart = await chartReady;
  if (chart) chart.setTrades(trades);
}

async function showStatistics(headline, after) {
  await after;
  try {
    const stats = await getTradeStatistics();
    renderTradeStatistics($('trade-stats'), stats);
    headline.set({ win_rate: stats.win_rate });
  } catch (error) {
    headline.fail(['win_rate'], error.message);
    showMessage($('trade-stats'), `The trade statistics could not be loaded. ${error.message}`, 'error');
    report('Trade statistics', error);
  }
}

async function main() {
  const headline = new Headline($('figures'));
  const detail = new TradeDetail($('trade-detail'));

  const metrics = getMetrics().then(
    (values) => headline.set(Object.fromEntries(METRIC_FIGURES.map((key) => [key, values[key]]))),
    (error) => {
      headline.fail(METRIC_FIGURES, error.message);
      report('Performance metrics', error);
    });
  const monthly = getMonthlyReturns().then(
    (months) => renderMonthlyReturns($('monthly'), months),
    (error) => {
      showMessage($('monthly'), `The monthly returns could not be loaded. ${error.message}`, 'error');
      report('Monthly returns', error);
    });
  const chart = showCurves(headline, loadEquityCurve(), loadDrawdownCurve()).catch((error) => {
    showMessage($('equity-chart'), `The chart could not be drawn. ${error.message}`, 'error');
    report('Chart', error);
    return null;
  });
  const trades = showTrades(headline, chart, detail);
  const statistics = showStatistics(headline, Promise.allSettled([chart, trades]));

  await Promise.allSettled([metrics, monthly, chart, trades, statistics]);
  document.body.dataset.state = 'ready';
}

main().catch((error) => {
  report('The dashboard', error);
  document.body.dataset.state = 'ready';
});
