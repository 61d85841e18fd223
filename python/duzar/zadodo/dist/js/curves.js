// The equity and drawdown curves, each loaded by its own worker.

import { ApiError, apiUrl } from './api.js';

function loadCurve(route, fields) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./curve-worker.js', import.meta.url), { type: 'module' });
    worker.onmessage = (event) => {
      worker.terminate();
      if (event.data.error) reject(new ApiError(event.data.error));
      else resolve(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      reject(new ApiError(`The ${route} could not be loaded.`));
    };
    worker.postMessage({ route, url: apiUrl(route), fields });
  });
}

export const loadEquityCurve = () => loadCurve('equity-curve', ['equity', 'cumulative_returns']);
export const loadDrawdownCurve = () => loadCurve('drawdown-curve', ['drawdown_pct', 'drawdown']);
