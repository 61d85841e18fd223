// Level of detail for long curves. The chart never receives more points than
// its width can show: it gets a window of the curve around the visible range,
// thinned to buckets of `step` points, and a new window whenever zooming or
// panning leaves the current one too coarse, too fine or too short.

import { firstAtOrAfter } from './util.js';

const PIXELS_PER_BUCKET = 3;

// Indices of the points kept from [from, to): in each bucket of `step` points
// the first one and those where a column reaches its least and its greatest
// value, in ascending order. Points whose time is not above the last kept
// time are passed over, as the chart needs strictly rising times.
export function thin(time, columns, from, to, step) {
  const kept = [];
  let lastTime = -Infinity;
  const bucket = [];
  for (let start = from; start < to; start += step) {
    const end = Math.min(to, start + step);
    bucket.length = 0;
    bucket.push(start);
    if (step > 1) {
      for (const column of columns) {
        let low = -1;
        let high = -1;
        for (let i = start; i < end; i++) {
          const value = column[i];
          if (Number.isNaN(value)) continue;
          if (low < 0 || value < column[low]) low = i;
          if (high < 0 || value > column[high]) high = i;
        }
        if (low >= 0) bucket.push(low, high);
      }
      bucket.sort((a, b) => a - b);
    }
    for (const index of bucket) {
      const t = time[index];
      if (t > lastTime) {
        kept.push(index);
        lastTime = t;
      }
    }
  }
  return Int32Array.from(kept);
}

function powerOfTwoAtMost(value) {
  return value < 1 ? 1 : 2 ** Math.floor(Math.log2(value));
}

export class DetailWindow {
  constructor(time, columns) {
    this.time = time;
    this.columns = columns;
    this.length = time.length;
    this.indices = new Int32Array(0);
    this.from = 0;
    this.to = 0;
    this.step = 1;
  }

  stepFor(span, width) {
    const buckets = Math.max(1, Math.floor(width / PIXELS_PER_BUCKET));
    return powerOfTwoAtMost(span / buckets);
  }

  // The whole curve, thinned for the width.
  fit(width) {
    this.load(0, this.length, this.stepFor(this.length, width));
    return this.indices;
  }

  // A further column whose extremes the thinning keeps; the window is thinned again.
  addColumn(column) {
    this.columns = [...this.columns, column];
    this.load(this.from, this.to, this.step);
  }

  // The logical range that shows raw positions [from, to] in the kept indices.
  logicalRange(from, to) {
    return { from: firstAtOrAfter(this.indices, from), to: Math.max(0, firstAtOrAfter(this.indices, to) - 1) };
  }

  load(from, to, step) {
    this.from = from;
    this.to = to;
    this.step = step;
    this.indices = thin(this.time, this.columns, from, to, step);
  }

  // The raw position shown at a logical (kept-point) position, extended
  // past the ends of the window at its mean spacing.
  rawAt(logical) {
    const kept = this.indices;
    const last = kept.length - 1;
    if (last <= 0) return this.from + logical;
    const spacing = (kept[last] - kept[0]) / last;
    if (logical <= 0) return kept[0] + logical * spacing;
    if (logical >= last) return kept[last] + (logical - last) * spacing;
    const below = Math.floor(logical);
    return kept[below] + (logical - below) * (kept[below + 1] - kept[below]);
  }

  // After the visible logical range changed: null when the window still
  // serves, otherwise the new kept indices and the logical range that shows
  // the same stretch of the curve in them.
  update(range, width) {
    if (this.length === 0 || this.indices.length === 0) return null;
    const rawFrom = Math.max(0, Math.floor(this.rawAt(range.from)));
    const rawTo = Math.min(this.length, Math.ceil(this.rawAt(range.to)) + 1);
    const span = Math.max(1, rawTo - rawFrom);
    const step = this.stepFor(span, width);
    const margin = span / 4;
    const tooShort = (rawFrom - margin < this.from && this.from > 0) ||
                     (rawTo + margin > this.to && this.to < this.length);
    if (step === this.step && !tooShort) return null;
    this.load(Math.max(0, rawFrom - span), Math.min(this.length, rawTo + span), step);
    return { indices: this.indices, range: this.logicalRange(rawFrom, rawTo) };
  }
}
