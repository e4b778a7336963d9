// A hand with tremor taps twice on one spot, 150 to 700 ms apart. For every
// control whose press makes something appear, move or go, the second tap
// must land on nothing new: it does nothing at all, unless it falls on the
// very control of the first tap, still where it was, which then acts again.
// Each case runs in a context of its own on Playwright's fake clock, paused,
// so every tap lands at the page time the case gives, however loaded the
// machine; reduced motion keeps the boxes where the page time puts them.
import { describe, expect, it } from 'vitest';
import { useServedPages } from './served-pages.mjs';
import { openShell, push, scriptedShell } from './scripted-shell.mjs';

const served = useServedPages();

const HELPING = { armed: true, verdict_key: 'helping' };
const PAUSED = { armed: true, enabled: false, verdict_key: 'paused' };
const DISARMED = { armed: false, disarmed_reason: 'send-input', verdict_key: 'cant_confirm' };
const TRACE_ID = '018f4f67-2c42-7a26-8b11-91a224011234';
const TRACE = {
  idle: { available: true, unavailableReason: null, active: false, traceId: null, remainingMs: 0, sampleCount: 0, saved: false, byteSize: 0, deliveryState: null },
  active: { available: true, unavailableReason: null, active: true, traceId: TRACE_ID, remainingMs: 8000, sampleCount: 200, saved: false, byteSize: 0, deliveryState: null },
  saved: { available: true, unavailableReason: null, active: false, traceId: TRACE_ID, remainingMs: 0, sampleCount: 1001, saved: true, byteSize: 19400, deliveryState: 'uploaded' }
};
const UPDATE = { available: true, currentVersion: '1.0.0', latestVersion: '2.0.0', actionUrl: 'https://x.test/', isStoreUrl: true };
const SETTLED_MS = 1000; // longer than the page's hold
const GAPS = [150, 400, 700];
const WINDOWS = [
  ['en', { width: 460, height: 600 }], ['en', { width: 880, height: 640 }],
  ['sv', { width: 460, height: 600 }], ['sv', { width: 880, height: 640 }]
];

const run = (page, ms) => page.clock.runFor(ms);

/** The program's page in a scripted shell on a paused fake clock, without motion. */
const openPaused = (answers, { viewport, locale }) =>
  openShell(served, scriptedShell({ answers: { list_sessions: [], get_trace_status: TRACE.idle, ...answers } }), { viewport, locale, clock: true, reducedMotion: 'reduce' });

/** A deliberate press: the control in view and standing still, then a tap at its centre. */
async function tapSettled(page, locator) {
  const spot = await settledSpot(page, locator);
  await page.mouse.click(spot.x, spot.y);
  await run(page, 50);
}
async function settledSpot(page, locator) {
  await scrolledIntoView(page, locator);
  await run(page, SETTLED_MS);
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

/**
 * Scrolls the control into view and waits until the page has seen the
 * scroll. The page hears of a scroll at its next frame, and frames come in
 * real time: on a busy machine that frame can come in the middle of the
 * clock's run that follows, so the control would start settling at some
 * page time inside the run and still be settling when the run ends.
 */
async function scrolledIntoView(page, locator) {
  await page.evaluate(() => {
    window.__scrollSeen = false;
    window.__onScroll ??= () => { window.__scrollSeen = true; };
    window.addEventListener('scroll', window.__onScroll, { capture: true });
  });
  const before = await locator.boundingBox();
  await locator.scrollIntoViewIfNeeded();
  const after = await locator.boundingBox();
  if (before?.x !== after?.x || before?.y !== after?.y) {
    await page.waitForFunction(() => window.__scrollSeen, null, { polling: 10, timeout: 10000 });
  }
}

/** What a tap can change, apart from the host's own polls and queries. */
const pageState = (page) => page.evaluate(() => ({
  sent: window.__sent
    .filter(([c]) => !c.startsWith('plugin:') && !c.startsWith('get_') && c !== 'check_for_update' && c !== 'list_sessions')
    .map(([c, a]) => `${c} ${JSON.stringify(a)}`),
  view: document.querySelector('.app-main > *')?.className.split(' ')[0] ?? null,
  dialog: document.querySelectorAll('.chd-dialog').length,
  quickCard: document.querySelectorAll('.quick-card').length,
  banner: document.querySelectorAll('.update-banner').length,
  notices: document.querySelectorAll('.toast-wrap').length,
  choices: [...document.querySelectorAll('[aria-checked], [aria-pressed]')].map((e) => e.getAttribute('aria-checked') ?? e.getAttribute('aria-pressed')).join(' '),
  focus: document.activeElement === document.body ? 'body' : `${document.activeElement?.tagName} ${document.activeElement?.className}`
}));

/** Whether a control lies under the spot (a tap on no control may only take the focus away). */
const controlUnder = (page, spot) => page.evaluate(({ x, y }) => {
  const hit = document.elementFromPoint(x, y);
  return !!hit?.closest('button, a[href], input, select, textarea, label, summary, [role="button"], [role="radio"], [role="switch"], [role="checkbox"], .chd-input-wrap');
}, spot);

/** Whether the control of the first tap is still the one under the spot, where it was. */
const sameControlInPlace = (page, spot, box) => page.evaluate(({ spot, box }) => {
  const first = document.querySelector('[data-first-tap]');
  const hit = document.elementFromPoint(spot.x, spot.y);
  if (!first || !hit || !first.contains(hit) || document.querySelector('.chd-dialog-scrim:not(:has([data-first-tap]))')) return false;
  const r = first.getBoundingClientRect();
  return Math.abs(r.x - box.x) <= 1 && Math.abs(r.y - box.y) <= 1 && Math.abs(r.width - box.width) <= 1 && Math.abs(r.height - box.height) <= 1;
}, { spot, box });

const openDialog = (page) => tapSettled(page, page.locator('.actions .chd-btn').first());
async function answerAll(page) {
  for (const group of [0, 1, 2]) await tapSettled(page, page.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1));
}
const openHistory = (page) => tapSettled(page, page.locator('.actions .chd-btn').nth(1));
const tracePoll = async (page, status) => {
  await page.evaluate((s) => (window.__answers.get_trace_status = s), status);
};

// name, answers, setup, the control, and what the host does after the first tap
const CONTROLS = [
  ['the on/off control', {}, (p) => push(p, HELPING), (p) => p.locator('.chd-onoff-btn'),
    async (p) => { await run(p, 40); await push(p, PAUSED); return 40; }],
  ['Try again', {}, (p) => push(p, DISARMED), (p) => p.locator('.disarmed .chd-btn'),
    async (p) => { await run(p, 40); await push(p, HELPING); return 40; }],
  ['Send feedback', {}, (p) => push(p, HELPING), (p) => p.locator('.actions .chd-btn').first()],
  ['Session history', {}, (p) => push(p, HELPING), (p) => p.locator('.actions .chd-btn').nth(1)],
  ['a quick reason chip', {}, async (p) => { await push(p, HELPING); await push(p, PAUSED); }, (p) => p.locator('.quick-chip').nth(2)],
  ['“Just a break”', {}, async (p) => { await push(p, HELPING); await push(p, PAUSED); }, (p) => p.locator('.quick-chip').first()],
  ['the dialog’s Send', {}, async (p) => { await push(p, HELPING); await openDialog(p); await answerAll(p); }, (p) => p.locator('.chd-dialog-foot .chd-btn').last()],
  ['the dialog’s Cancel', {}, async (p) => { await push(p, HELPING); await openDialog(p); }, (p) => p.locator('.chd-dialog-foot .chd-btn').first()],
  ['the dialog’s close button', {}, async (p) => { await push(p, HELPING); await openDialog(p); }, (p) => p.locator('.chd-dialog-close')],
  ['the update notice’s dismiss', { check_for_update: UPDATE }, (p) => push(p, HELPING), (p) => p.locator('.update-dismiss')],
  ['the trace card’s Record', { start_trace: TRACE.active }, async (p) => { await push(p, HELPING); await openHistory(p); }, (p) => p.locator('.trace-card .chd-btn'),
    async (p) => { await tracePoll(p, TRACE.active); return 0; }],
  ['the trace card’s Stop', { get_trace_status: TRACE.active, stop_trace: TRACE.saved }, async (p) => { await push(p, HELPING); await openHistory(p); }, (p) => p.locator('.trace-card .chd-btn'),
    async (p) => { await tracePoll(p, TRACE.saved); return 0; }],
  ['the trace card’s Delete', { get_trace_status: TRACE.saved, delete_trace: TRACE.idle }, async (p) => { await push(p, HELPING); await openHistory(p); }, (p) => p.locator('.trace-card .chd-btn'),
    async (p) => { await tracePoll(p, TRACE.idle); return 0; }],
  ['Back from the history', {}, async (p) => { await push(p, HELPING); await openHistory(p); }, (p) => p.locator('.h-head .chd-iconbtn')]
];

const CASES = CONTROLS.flatMap(([name, answers, setup, control, after]) =>
  WINDOWS.flatMap(([locale, viewport]) => GAPS.map((gap) => [name, gap, locale, viewport.width, { answers, setup, control, after, viewport }])));

describe.concurrent('a second tap on the same spot', () => {
  it.each(CASES)('%s, %d ms apart (%s, %d px wide)', async (name, gap, locale, width, { answers, setup, control, after, viewport }) => {
    const page = await openPaused(answers, { viewport, locale });
    try {
      await setup(page);
      const target = control(page);
      const spot = await settledSpot(page, target);
      const box = await target.boundingBox();
      await target.evaluate((el) => el.setAttribute('data-first-tap', ''));
      const before = await pageState(page);
      await page.mouse.click(spot.x, spot.y);
      const spent = after ? await after(page) : 0;
      await run(page, gap - spent);
      const between = await pageState(page);
      const firstActed = between.sent.slice(before.sent.length).map((line) => line.split(' ')[0]);
      const same = await sameControlInPlace(page, spot, box);
      const onControl = await controlUnder(page, spot);
      await page.mouse.click(spot.x, spot.y);
      await run(page, 50);
      const afterSecond = await pageState(page);
      if (!onControl) afterSecond.focus = between.focus;
      if (same) {
        // the very control, unmoved: the second tap is the person's own, and acts as the first did
        expect(afterSecond.sent.slice(between.sent.length).map((line) => line.split(' ')[0])).toEqual(firstActed.slice(0, 1));
        expect({ ...afterSecond, sent: null }).toEqual({ ...between, sent: null });
      } else {
        expect(afterSecond).toEqual(between);
      }
    } finally {
      await page.close();
    }
  });
});

describe.concurrent('what the rule leaves alone', () => {
  const at = (page, locator) => settledSpot(page, locator);

  it('a deliberate press on a control that did not move acts right after a change', async () => {
    const page = await openPaused({}, { viewport: { width: 880, height: 640 }, locale: 'en' });
    try {
      await push(page, HELPING);
      const strong = await at(page, page.locator('.strength-btn').nth(2));
      await page.mouse.click(...Object.values(await at(page, page.locator('.chd-onoff-btn'))));
      await run(page, 40);
      await push(page, PAUSED);
      await page.locator('.quick-card').waitFor();
      await run(page, 260);
      await page.mouse.click(strong.x, strong.y);
      await run(page, 50);
      await expect(page.evaluate(() => window.__sent.filter(([c]) => c === 'set_preset').map(([, a]) => a))).resolves.toEqual([{ preset: 'steady_strong' }]);
    } finally {
      await page.close();
    }
  });

  it('a control that appeared takes a press once the hold is over, the backdrop too', async () => {
    const page = await openPaused({}, { viewport: { width: 880, height: 640 }, locale: 'en' });
    try {
      await push(page, HELPING);
      await openDialog(page);
      await run(page, 900);
      const better = await page.locator('.fb-choice').first().boundingBox();
      await page.mouse.click(better.x + better.width / 2, better.y + better.height / 2);
      await run(page, 50);
      await expect(page.locator('.fb-choice').first().getAttribute('aria-checked')).resolves.toBe('true');
      await page.mouse.click(5, 5);
      await run(page, 50);
      await expect(page.locator('.chd-dialog').count()).resolves.toBe(0);
    } finally {
      await page.close();
    }
  });

  it('a held press leaves no trace: no pressed look, no focus, and the control shows it is settling', async () => {
    const page = await openPaused({}, { viewport: { width: 880, height: 640 }, locale: 'en' });
    try {
      await push(page, DISARMED);
      await tapSettled(page, page.locator('.disarmed .chd-btn'));
      await run(page, 40);
      await push(page, HELPING);
      const quit = page.locator('.actions-quit .chd-btn');
      const box = await quit.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      const look = await quit.evaluate((el) => ({
        settling: el.hasAttribute('data-settling'),
        opacity: getComputedStyle(el).opacity,
        transform: getComputedStyle(el).transform,
        focused: document.activeElement === el
      }));
      await page.mouse.up();
      await run(page, 50);
      expect(look).toEqual({ settling: true, opacity: '0.55', transform: 'none', focused: false });
      await expect(page.evaluate(() => window.__sent.filter(([c]) => c === 'quit_app').length)).resolves.toBe(0);
      // held only while it settles: it takes the same press afterwards
      await run(page, 900);
      await expect(quit.evaluate((el) => [el.hasAttribute('data-settling'), getComputedStyle(el).opacity])).resolves.toEqual([false, '1']);
    } finally {
      await page.close();
    }
  });

  it('keyboard presses are never held', async () => {
    const page = await openPaused({}, { viewport: { width: 880, height: 640 }, locale: 'en' });
    try {
      await push(page, HELPING);
      await page.locator('.actions .chd-btn').first().focus();
      await page.keyboard.press('Enter');
      await page.locator('.chd-dialog').waitFor();
      await run(page, 20);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      await run(page, 20);
      await expect(page.evaluate(() => document.activeElement.getAttribute('aria-checked'))).resolves.toBe('true');
    } finally {
      await page.close();
    }
  });

  it('a control the person scrolled to with the wheel takes a press at once', async () => {
    const page = await openPaused({}, { viewport: { width: 460, height: 600 }, locale: 'en' });
    try {
      await push(page, HELPING);
      await run(page, SETTLED_MS);
      const main = await page.locator('.app-main').boundingBox();
      await page.mouse.move(main.x + main.width / 2, main.y + 100);
      await page.mouse.wheel(0, 400);
      await page.waitForFunction(() => document.querySelector('.app-main').scrollTop > 0);
      await run(page, 20);
      const strong = await page.locator('.strength-btn').nth(2).boundingBox();
      expect(strong.y + strong.height).toBeLessThan(600);
      await page.mouse.click(strong.x + strong.width / 2, strong.y + strong.height / 2);
      await run(page, 50);
      await expect(page.evaluate(() => window.__sent.filter(([c]) => c === 'set_preset').length)).resolves.toBe(1);
    } finally {
      await page.close();
    }
  });
});
