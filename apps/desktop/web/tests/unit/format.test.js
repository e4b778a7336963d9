import { describe, expect, it } from 'vitest';
import { formatCount, formatDuration, formatPercent, formatSessionDate, traceSecondsLeft } from '../../src/lib/format.js';

describe('formatting', () => {
  it.each([
    [0, '0s'], [499, '0s'], [500, '1s'], [59499, '59s'], [59500, '1m 0s'], [61499, '1m 1s'], [3725000, '62m 5s']
  ])('duration %d ms is %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [49.5, '50%'], [-2.5, '-2%'], [87.5, '88%'], [84.6, '85%'], [0, '0%'], [100, '100%']
  ])('percentage %d is %s', (v, text) => expect(formatPercent(v)).toBe(text));

  it.each([
    [10000, 10], [9001, 10], [9000, 9], [1, 1], [0, 0], [-500, 0]
  ])('trace with %d ms left shows %d s', (ms, s) => expect(traceSecondsLeft(ms)).toBe(s));

  it('groups counts by locale and falls back to digits', () => {
    expect(formatCount(39120, 'en-GB')).toBe('39,120');
    expect(formatCount(39120, 'sv-SE').replace(/\s/g, ' ')).toBe('39 120');
    expect(formatCount(5, 'not a tag!')).toBe('5');
  });

  it('formats dates per locale and shows the number when Intl refuses', () => {
    const ms = Date.UTC(2026, 0, 5, 12, 0);
    expect(formatSessionDate(ms, 'en-GB')).toMatch(/2026/);
    expect(formatSessionDate(ms, 'sv-SE')).toMatch(/2026/);
    expect(formatSessionDate(ms, 'sv-SE')).not.toBe(formatSessionDate(ms, 'en-GB'));
    expect(formatSessionDate(9e20, 'en-GB')).toBe('900000000000000000000');
    expect(formatSessionDate(ms, 'not a tag!')).toBe(String(ms));
  });
});
