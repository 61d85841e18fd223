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

// A paragraph of text with a class: messages, notes and captions.
export function paragraph(text, className) {
  const element = document.createElement('p');
  element.className = className;
  element.textContent = text;
  return element;
}

// Replaces what a panel shows with one message.
export function showMessage(container, text, className = 'empty') {
  container.replaceChildren(paragraph(text, className));
}

// A list of labelled values from [label, text, stat] rows; a stat, when given,
// names the value as its data-stat.
export function pairList(rows) {
  const list = document.createElement('dl');
  list.className = 'pairs';
  for (const [label, text, stat] of rows) {
    const term = document.createElement('dt');
    term.textContent = label;
    const value = document.createElement('dd');
    if (stat) value.dataset.stat = stat;
    value.textContent = text;
    list.append(term, value);
  }
  return list;
}
