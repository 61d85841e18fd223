// Loads one curve of the API off the page's main thread and hands back its
// timestamps and the asked fields as typed arrays (null becomes NaN), so the
// page never holds a million small objects.
//
// A curve of a million points is over a hundred megabytes of JSON, so it is
// parsed while it downloads: the points are flat objects of numbers, so each
// run of complete points ("{...},{...}") in the text received so far is parsed
// on its own, and the first "}" followed by "]" ends the list.

import { ApiError, answer } from './api.js';

const LIST_START = /^\s*\{\s*"status"\s*:\s*"success"\s*,\s*"data"\s*:\s*\[/;
const LIST_END = /\}\s*\]/;

class Columns {
  constructor(fields) {
    this.fields = fields;
    this.length = 0;
    this.time = new Float64Array(1024);
    this.values = fields.map(() => new Float64Array(1024));
  }

  grow(needed) {
    if (needed <= this.time.length) return;
    const size = Math.max(needed, this.time.length * 2);
    const larger = (array) => {
      const copy = new Float64Array(size);
      copy.set(array.subarray(0, this.length));
      return copy;
    };
    this.time = larger(this.time);
    this.values = this.values.map(larger);
  }

  add(points) {
    this.grow(this.length + points.length);
    for (const point of points) {
      const i = this.length++;
      this.time[i] = point.timestamp;
      this.fields.forEach((field, k) => {
        const value = point[field];
        this.values[k][i] = value === null || value === undefined ? NaN : value;
      });
    }
  }

  result() {
    const trim = (array) => array.slice(0, this.length);
    const columns = {};
    this.fields.forEach((field, k) => { columns[field] = trim(this.values[k]); });
    return { time: trim(this.time), columns };
  }
}

async function load(route, url, fields) {
  const response = await answer(route, url);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const columns = new Columns(fields);
  let text = '';
  let started = false;
  for (;;) {
    const { done, value } = await reader.read();
    text += done ? decoder.decode() : decoder.decode(value, { stream: true });
    if (!started) {
      const start = LIST_START.exec(text);
      if (!start) {
        if (done || text.length > 4096) throw new SyntaxError('not a list of points');
        continue;
      }
      started = true;
      text = text.slice(start[0].length);
    }
    if (/^\s*\]/.test(text)) return columns.result();
    const end = LIST_END.exec(text);
    const complete = end ? end.index + 1 : text.lastIndexOf('}') + 1;
    if (complete > 0) {
      columns.add(JSON.parse(`[${text.slice(0, complete).replace(/^\s*,/, '')}]`));
      text = text.slice(complete);
    }
    if (end) return columns.result();
    if (done) throw new SyntaxError('the list of points is cut short');
  }
}

function failure(route, error) {
  if (error instanceof ApiError) return error.message;
  const reason = error instanceof SyntaxError ? 'The answer is not a valid list of points'
    : error instanceof TypeError ? 'The server could not be reached' : error.message;
  return `${reason} for ${route}.`;
}

self.onmessage = async (event) => {
  const { route, url, fields } = event.data;
  try {
    const { time, columns } = await load(route, url, fields);
    self.postMessage({ time, columns }, [time.buffer, ...Object.values(columns).map((column) => column.buffer)]);
  } catch (error) {
    self.postMessage({ error: failure(route, error) });
  }
};
