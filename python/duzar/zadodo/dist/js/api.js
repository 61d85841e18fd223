// The dashboard's JSON API, by URLs relative to the page. Every answer but the
// health probe comes in an envelope; these functions return its data.

export class ApiError extends Error {}

export function apiUrl(route) {
  return new URL(`api/${route}`, document.baseURI).href;
}

function failure(route, response) {
  const reason = response.status === 404 ? 'not found (404)' : `HTTP ${response.status}`;
  return new ApiError(`The server answered ${reason} for ${route}.`);
}

// The response to a request for `route`, once it is known to be a success.
export async function answer(route, url = apiUrl(route)) {
  let response;
  try {
    response = await fetch(url, { headers: { Accept: 'application/json' } });
  } catch (error) {
    throw new ApiError(`The server could not be reached for ${route}.`);
  }
  if (!response.ok) throw failure(route, response);
  return response;
}

export async function getData(route) {
  const response = await answer(route);
  let envelope;
  try {
    envelope = await response.json();
  } catch (error) {
    throw new ApiError(`The answer for ${route} is not valid JSON.`);
  }
  if (!envelope || envelope.status !== 'success' || !('data' in envelope)) {
    throw new ApiError(`The answer for ${route} is not a successful API answer.`);
  }
  return envelope.data;
}

export const getMetrics = () => getData('performance-metrics');
export const getMonthlyReturns = () => getData('monthly-returns');
export const getTrades = () => getData('trades');
export const getTrade = (tradeId) => getData(`trades/${encodeURIComponent(tradeId)}`);

// The whole dashboard can run to hundreds of megabytes, more than a browser can
// hold as one string, and the page needs only its trade statistics from it,
// which the compact form writes last. So the body is streamed, only its tail is
// kept, and the object after the last "trade_statistics" key is read from it;
// that object holds only numbers, so its first closing brace ends it.
const STATISTICS_KEY = '"trade_statistics":';
const TAIL_BYTES = 1 << 16;

export async function getTradeStatistics() {
  const route = 'dashboard-data';
  const response = await answer(route);
  const reader = response.body.getReader();
  let tail = new Uint8Array(0);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (value.length >= TAIL_BYTES) {
      tail = value.slice(value.length - TAIL_BYTES);
    } else {
      const keep = Math.min(tail.length, TAIL_BYTES - value.length);
      const joined = new Uint8Array(keep + value.length);
      joined.set(tail.subarray(tail.length - keep));
      joined.set(value, keep);
      tail = joined;
    }
  }
  const text = new TextDecoder().decode(tail);
  const start = text.lastIndexOf(STATISTICS_KEY);
  const end = start < 0 ? -1 : text.indexOf('}', start);
  if (end < 0) throw new ApiError(`The answer for ${route} holds no trade statistics.`);
  try {
    return JSON.parse(text.slice(start + STATISTICS_KEY.length, end + 1));
  } catch (error) {
    throw new ApiError(`The trade statistics in the answer for ${route} are not valid JSON.`);
  }
}
