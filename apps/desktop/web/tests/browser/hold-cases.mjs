// What the tests of the page's hold share: the host's states and answers
// they start from, the windows they run in, and how the page's time passes
// in a case (moved by the test on the paused fake clock, or on its own).
import { expect } from 'vitest';
import { settled } from './taps.mjs';

export const HELPING = { armed: true, verdict_key: 'helping' };
export const PAUSED = { armed: true, enabled: false, verdict_key: 'paused' };
export const DISARMED = { armed: false, disarmed_reason: 'send-input', verdict_key: 'cant_confirm' };
export const TRACE_ID = '018f4f67-2c42-7a26-8b11-91a224011234';
export const TRACE = {
  idle: { available: true, unavailableReason: null, active: false, traceId: null, remainingMs: 0, sampleCount: 0, saved: false, byteSize: 0, deliveryState: null },
  active: { available: true, unavailableReason: null, active: true, traceId: TRACE_ID, remainingMs: 8000, sampleCount: 200, saved: false, byteSize: 0, deliveryState: null },
  saved: { available: true, unavailableReason: null, active: false, traceId: TRACE_ID, remainingMs: 0, sampleCount: 1001, saved: true, byteSize: 19400, deliveryState: 'uploaded' }
};
export const UPDATE = { available: true, currentVersion: '1.0.0', latestVersion: '2.0.0', actionUrl: 'https://x.test/', isStoreUrl: true };
export const SETTLED_MS = 1000; // longer than the page's hold
export const WINDOWS = [
  ['en', { width: 460, height: 600 }], ['en', { width: 880, height: 640 }],
  ['sv', { width: 460, height: 600 }], ['sv', { width: 880, height: 640 }]
];

/**
 * Waits until the browser has drawn two frames in real time. The paused
 * fake clock holds back the page's own requestAnimationFrame, not the
 * browser's frames, and what a frame brings (a ResizeObserver's answer, the
 * room the notices take) comes only with them: Playwright polls on the
 * browser's frames, so its third look comes after the second frame.
 */
export const framesDrawn = (page) => {
  const token = Math.random().toString(36).slice(2);
  return page.waitForFunction((t) => {
    const seen = (window.__framesSeen ??= {});
    seen[t] = (seen[t] ?? 0) + 1;
    return seen[t] >= 3;
  }, token, { polling: 'raf', timeout: 5000 });
};

const run = (page, ms) => page.clock.runFor(ms);
export const FAKE = {
  settle: async (page) => {
    await run(page, SETTLED_MS);
    await framesDrawn(page);
  },
  pass: run,
  real: false
};
export const REAL = {
  settle: settled,
  pass: (_page, ms) => new Promise((done) => setTimeout(done, Math.max(0, ms))),
  real: true
};
// Real-time cases keep to gaps well inside the page's hold; a case whose
// presses the machine spread further apart than this proves nothing and runs again.
export const REAL_GAP_LIMIT_MS = 800;
export const REAL_TRIES = 3;

/** Puts the focus on a control as the keyboard does: on the one before it, then Tab. */
export async function keyboardTo(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  await locator.evaluate((el) => {
    const all = [...document.querySelectorAll('button:not([disabled]), summary, textarea, input, [tabindex]:not([tabindex="-1"])')];
    const before = all[all.indexOf(el) - 1];
    if (before) before.focus();
    else document.activeElement?.blur();
  });
  await page.keyboard.press('Tab');
  await expect(locator.evaluate((el) => document.activeElement === el)).resolves.toBe(true);
}
