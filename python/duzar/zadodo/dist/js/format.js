// Numbers and times written for people. Every function takes the API's value
// as it is and writes a dash for null (the API's form of NaN and infinities).

export const DASH = '\u2014';

const missing = (value) => value === null || value === undefined || Number.isNaN(value);

const groupedCache = new Map();
function grouped(decimals) {
  let format = groupedCache.get(decimals);
  if (!format) {
    format = new Intl.NumberFormat('en-US', { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    groupedCache.set(decimals, format);
  }
  return format;
}

// A plain number with thousands separators.
export function number(value, decimals = 2) {
  if (missing(value)) return DASH;
  if (!Number.isFinite(value)) return value > 0 ? '\u221e' : '-\u221e';
  return grouped(decimals).format(value);
}

export function integer(value) {
  return number(value, 0);
}

// A value that is already a percent (12.5 means 12.5 %).
export function percent(value, decimals = 2) {
  return missing(value) ? DASH : `${number(value, decimals)} %`;
}

// A fraction shown as a percent (0.125 means 12.5 %).
export function fractionAsPercent(value, decimals = 2) {
  return missing(value) ? DASH : percent(value * 100, decimals);
}

// A signed figure: a plus sign in front of gains.
export function signed(value, decimals = 2, unit = '') {
  if (missing(value)) return DASH;
  const text = number(value, decimals) + unit;
  return value > 0 ? `+${text}` : text;
}

// Decimals for prices around `reference`: more when they are small.
export function priceDecimals(reference) {
  const size = Math.abs(reference);
  return size >= 1000 || size === 0 ? 2 : size >= 1 ? 4 : 6;
}

// A price, or a distance between prices, with the decimals of prices around
// `reference` (by default the value itself), so one trade's figures agree.
export function price(value, reference = value) {
  if (missing(value)) return DASH;
  return number(value, priceDecimals(missing(reference) ? value : reference));
}

// Unix seconds as a UTC date and time: 2024-03-01 14:05 UTC.
export function utc(seconds, withTime = true) {
  if (missing(seconds)) return DASH;
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return String(seconds);
  const iso = date.toISOString();
  return withTime ? `${iso.slice(0, 10)} ${iso.slice(11, 16)} UTC` : iso.slice(0, 10);
}

// Seconds as the two largest units: "3 d 4 h", "5 h 12 min", "42 s".
export function duration(seconds) {
  if (missing(seconds)) return DASH;
  const sign = seconds < 0 ? '-' : '';
  let rest = Math.abs(seconds);
  const units = [['d', 86400], ['h', 3600], ['min', 60], ['s', 1]];
  const parts = [];
  for (const [name, size] of units) {
    const count = Math.floor(rest / size);
    if (count > 0 || (parts.length > 0 && parts.length < 2)) parts.push(`${integer(count)} ${name}`);
    rest -= count * size;
    if (parts.length === 2) break;
  }
  if (parts.length === 0) return `${number(Math.abs(seconds), Math.abs(seconds) < 1 ? 2 : 0)} s`;
  return sign + parts.join(' ');
}

// The sign of a figure as a class name for colouring.
export function tone(value) {
  if (missing(value) || value === 0) return '';
  return value > 0 ? 'gain' : 'loss';
}
