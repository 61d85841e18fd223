// Shared settings of the charting library: UTC times, grouped numbers.

import * as format from './format.js';

const { createChart } = window.LightweightCharts;

export const COLORS = {
  text: '#1f2933',
  grid: '#eef1f4',
  border: '#d9dee3',
  equity: '#2563eb',
  drawdown: '#dc2626',
  gain: '#16a34a',
  loss: '#dc2626',
  neutral: '#6b7280',
};

// The chart takes its container's size at once (so fitting the content works
// before the first resize notice) and follows it afterwards. `options` are
// merged into the shared ones, nested settings included.
export function makeChart(container, options = {}) {
  const chart = createChart(container, {
    width: container.clientWidth,
    height: container.clientHeight,
    layout: {
      background: { color: '#ffffff' },
      textColor: COLORS.text,
      fontFamily: getComputedStyle(document.body).fontFamily,
    },
    grid: { vertLines: { color: COLORS.grid }, horzLines: { color: COLORS.grid } },
    rightPriceScale: { borderColor: COLORS.border },
    timeScale: { borderColor: COLORS.border, timeVisible: true, secondsVisible: false },
    localization: {
      locale: 'en-US',
      timeFormatter: (time) => format.utc(time),
    },
  });
  chart.applyOptions(options);
  const observer = new ResizeObserver(() => chart.resize(container.clientWidth, container.clientHeight));
  observer.observe(container);
  const remove = chart.remove.bind(chart);
  chart.remove = () => {
    observer.disconnect();
    remove();
  };
  return chart;
}

export const percentFormat = {
  type: 'custom',
  minMove: 0.01,
  formatter: (value) => format.percent(value, 2),
};

export const moneyFormat = {
  type: 'custom',
  minMove: 0.01,
  formatter: (value) => format.number(value, 2),
};

export const priceFormat = {
  type: 'custom',
  minMove: 0.000001,
  formatter: (value) => format.price(value),
};
