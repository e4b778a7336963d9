import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIGURE_PACE_MS, createPacedValue } from '../../src/lib/paced-value.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A paced figure on the fake clock, with the values it showed and when. */
function make() {
  const shows = [];
  const start = Date.now();
  const paced = createPacedValue({
    now: () => Date.now(),
    setTimeout,
    clearTimeout,
    onShow: (v) => shows.push([Date.now() - start, v])
  });
  return { paced, shows };
}

describe('a figure paced for reading', () => {
  it('a stream every 25 ms shows at most once per pace, ending on the latest value', () => {
    const { paced, shows } = make();
    for (let i = 0; i < 80; i += 1) {
      // 2 s of snapshots, a new figure in nearly every one
      paced.update(50 + (i % 7));
      vi.advanceTimersByTime(25);
    }
    paced.update(99);
    vi.advanceTimersByTime(FIGURE_PACE_MS);
    const times = shows.map(([t]) => t);
    expect(shows.length).toBeLessThanOrEqual(2000 / FIGURE_PACE_MS + 2);
    expect(shows.length).toBeGreaterThanOrEqual(2000 / FIGURE_PACE_MS);
    for (let i = 1; i < times.length; i += 1) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(FIGURE_PACE_MS);
    expect(shows.at(-1)[1]).toBe(99);
  });

  it.each([
    // [what, the values with the ms before each, the shows expected as [ms, value]]
    ['the first value shows at once', [[0, 7]], [[0, 7]]],
    ['a change after a quiet spell shows at once', [[0, 7], [FIGURE_PACE_MS + 100, 8]], [[0, 7], [FIGURE_PACE_MS + 100, 8]]],
    ['an unchanged value shows nothing and starts no wait', [[0, 7], [100, 7], [100, 7]], [[0, 7]]],
    ['a quick change waits for the pace', [[0, 7], [100, 8]], [[0, 7], [FIGURE_PACE_MS, 8]]],
    ['of quick changes only the latest shows', [[0, 7], [100, 8], [100, 9]], [[0, 7], [FIGURE_PACE_MS, 9]]],
    ['a quick change taken back before the pace shows nothing', [[0, 7], [100, 8], [100, 7]], [[0, 7]]]
  ])('%s', (_, steps, expected) => {
    const { paced, shows } = make();
    for (const [wait, value] of steps) {
      vi.advanceTimersByTime(wait);
      paced.update(value);
    }
    vi.advanceTimersByTime(2 * FIGURE_PACE_MS);
    expect(shows).toEqual(expected);
  });

  it('stop cancels a show that was due', () => {
    const { paced, shows } = make();
    paced.update(1);
    vi.advanceTimersByTime(10);
    paced.update(2);
    paced.stop();
    vi.advanceTimersByTime(2 * FIGURE_PACE_MS);
    expect(shows).toEqual([[0, 1]]);
  });
});
