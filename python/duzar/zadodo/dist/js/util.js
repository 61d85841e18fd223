// Small helpers shared by the panels.

// Position of the first element of an ascending array that is not below `value`.
export function firstAtOrAfter(sorted, value) {
  let low = 0;
  let high = sorted.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (sorted[middle] < value) low = middle + 1;
    else high = middle;
  }
  return low;
}

// A function that runs `work` at the next animation frame, once however often
// it is called before then: for bursts of scroll, zoom and pan events.
export function oncePerFrame(work) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      work();
    });
  };
}
