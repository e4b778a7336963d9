// Figures as the page writes them. Intl does the locale's dates and digit
// grouping; when it refuses, plain digits are shown.

/** Nearest whole number, halves toward positive infinity, then "%". */
export function formatPercent(value) {
  return `${Math.floor(value + 0.5)}%`;
}

/** "Ns" below a minute, else "Mm Ss"; seconds rounded, halves up. */
export function formatDuration(ms) {
  const s = Math.floor(ms / 1000 + 0.5);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function formatSessionDate(ms, tag) {
  try {
    return new Intl.DateTimeFormat(tag, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
  } catch {
    return String(ms);
  }
}

export function formatCount(n, tag) {
  try {
    return new Intl.NumberFormat(tag).format(n);
  } catch {
    return String(n);
  }
}

/** Whole seconds left of a running trace: rounded up, never below 0. */
export function traceSecondsLeft(remainingMs) {
  return Math.max(0, Math.ceil(remainingMs / 1000));
}
