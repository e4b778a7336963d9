// A hand with tremor taps twice on one spot, 150 to 700 ms apart. For every
// control whose press makes something appear, move or go, the second tap
// must land on nothing new: it does nothing at all, unless it falls on the
// very control of the first tap, still where it was, which then acts again;
// but a switch the first tap flipped does not flip back (nor would a
// disclosure, or a control that opens something outside the page).
// Each case runs in a context of its own on Playwright's fake clock, paused,
// so every tap lands at the page time the case gives, however loaded the
// machine; reduced motion keeps the boxes where the page time puts them.
// The same cases run once more in real time with motion on, as a person's
// taps come, at the gaps a loaded machine can still keep.
import { describe, expect, it } from 'vitest';
import { useServedPages } from './served-pages.mjs';
import { openShell, push, scriptedShell, sent } from './scripted-shell.mjs';
import { settled } from './taps.mjs';
import { DISARMED, FAKE, HELPING, PAUSED, REAL, REAL_GAP_LIMIT_MS, REAL_TRIES, SETTLED_MS, TRACE, UPDATE, WINDOWS } from './hold-cases.mjs';

const served = useServedPages();

// A shaking hand's second tap comes up to about 700 ms after the first;
// 850 ms stands for the page's hold reaching past that.
const GAPS = [150, 400, 700, 850];
const REAL_GAPS = [150, 400];
// A window so short that the dialog's panel scrolls as a whole, its footer
// standing at the panel's bottom edge (the 880 x 640 window at 200 %).
const SHORT = { width: 440, height: 320 };
const SHORT_WINDOWS = [['en', SHORT], ['sv', SHORT]];

const run = (page, ms) => page.clock.runFor(ms);

/**
 * Runs in the page before its own scripts: what a tap can change, and at
 * every pointer press, before the page handles it, what the page showed,
 * whether a control lay under the press, whether that was still the
 * control of the first tap where it was (data-first-tap holds its box),
 * and when the page saw the press.
 */
function pressWitness() {
  const CONTROL = 'button, a[href], input, select, textarea, label, summary, [role="button"], [role="radio"], [role="switch"], [role="checkbox"], .chd-input-wrap';
  window.__pageState = () => ({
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
  });
  const sameInPlace = (hit) => {
    const first = document.querySelector('[data-first-tap]');
    if (!first || !hit || !first.contains(hit) || document.querySelector('.chd-dialog-scrim:not(:has([data-first-tap]))')) return false;
    // The press itself may already draw the control a little smaller (its
    // pressed look), which is no move.
    const box = JSON.parse(first.getAttribute('data-first-tap'));
    const r = first.getBoundingClientRect();
    const near = (a, b) => Math.abs(a - b) <= 3;
    return near(r.x, box.x) && near(r.y, box.y) && near(r.width, box.width) && near(r.height, box.height);
  };
  window.__presses = [];
  addEventListener('pointerdown', (e) => {
    const hit = document.elementFromPoint(e.clientX, e.clientY);
    window.__presses.push({ at: e.timeStamp, state: window.__pageState(), onControl: !!hit?.closest(CONTROL), same: sameInPlace(hit) });
  }, { capture: true });
}
const shellFor = ({ answers = {}, changes = {} } = {}) =>
  scriptedShell({ answers: { list_sessions: [], get_trace_status: TRACE.idle, ...answers }, changes }) + `(${pressWitness})();`;

/** The program's page in a scripted shell on a paused fake clock, without motion. */
const openPaused = (host, { viewport, locale }) =>
  openShell(served, shellFor(host), { viewport, locale, clock: true, reducedMotion: 'reduce' });

/** The program's page in a scripted shell on the real clock, with motion. */
const openLive = (host, { viewport, locale }) => openShell(served, shellFor(host), { viewport, locale });

/** A deliberate press: the control in view and standing still, then a tap at its centre. */
async function tapSettled(page, locator, clock = FAKE) {
  const spot = await settledSpot(page, locator, clock);
  await page.mouse.click(spot.x, spot.y);
  await afterTap(page, clock);
}
/** Lets the page act on a tap: its handlers ran before the click returned, the frames follow. */
const afterTap = (page, clock) => clock.real
  ? page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
  : run(page, 50);
async function settledSpot(page, locator, clock = FAKE) {
  await scrolledIntoView(page, locator);
  await clock.settle(page);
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
const scrolledIntoView = (page, locator) => scrolled(page, locator, () => locator.scrollIntoViewIfNeeded());

/**
 * Runs `scroll` and, when it moved one of the control's scrolling
 * ancestors, waits until the page has seen that; returns the page time it
 * saw the scroll at, or null when nothing scrolled. A wheel's scroll
 * reaches the page after the wheel returns: `wheel` waits for it.
 */
async function scrolled(page, locator, scroll, { wheel = false } = {}) {
  // the scroll offsets of the control's ancestors; `listen` starts looking out for a scroll
  const offsets = (listen) => locator.evaluate((el, listen) => {
    if (listen) {
      window.__onScroll ??= () => { window.__scrollSeen ??= performance.now(); };
      window.addEventListener('scroll', window.__onScroll, { capture: true });
      window.__scrollSeen = null;
    }
    const at = [];
    for (let a = el.parentElement; a; a = a.parentElement) at.push(a.scrollLeft, a.scrollTop);
    return at.join(' ');
  }, listen);
  const before = await offsets(true);
  await scroll();
  if (!wheel && (await offsets(false)) === before) return null;
  const seen = await page.waitForFunction(() => window.__scrollSeen !== null && { at: window.__scrollSeen }, null, { polling: 10, timeout: 10000 });
  return (await seen.jsonValue()).at;
}

/**
 * The dialog's panel from its top, standing still, then one wheel notch
 * over it; returns once the page has seen the wheel's scroll, with the page
 * time it saw it at.
 */
async function wheelOverPanel(page, clock) {
  const panel = page.locator('.chd-dialog');
  await scrolled(page, panel.locator('.chd-dialog-foot'), () => panel.evaluate((el) => el.scrollTo(0, 0)));
  await clock.settle(page);
  const box = await panel.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 60);
  return scrolled(page, panel.locator('.chd-dialog-foot'), () => page.mouse.wheel(0, 100), { wheel: true });
}

/** What a tap can change, apart from the host's own polls and queries. */
const pageState = (page) => page.evaluate(() => window.__pageState());

const openDialog = (page, clock) => tapSettled(page, page.locator('.actions .chd-btn').first(), clock);
async function answerAll(page, clock) {
  for (const group of [0, 1, 2]) await tapSettled(page, page.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1), clock);
}
// In a short window a question scrolled only just into view can stand
// under the panel's footer: each is brought to the panel's top first.
async function answerAllInShortWindow(page, clock) {
  for (const group of [0, 1, 2]) {
    const choice = page.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1);
    await scrolled(page, choice, () => choice.evaluate((el) => el.scrollIntoView({ block: 'start' })));
    await tapSettled(page, choice, clock);
  }
}
const openHistory = (page, clock) => tapSettled(page, page.locator('.actions .chd-btn').nth(1), clock);
// name, what the host does (answers, answers a command changes), setup, the
// control, and what the host does after the first tap (returning the page
// time it took)
const CONTROLS = [
  ['the on/off control', {}, (p) => push(p, HELPING), (p) => p.locator('.chd-onoff-btn'),
    async (p, clock) => { await clock.pass(p, 40); await push(p, PAUSED); return 40; }],
  ['Try again', {}, (p) => push(p, DISARMED), (p) => p.locator('.disarmed .chd-btn'),
    async (p, clock) => { await clock.pass(p, 40); await push(p, HELPING); return 40; }],
  ['Send feedback', {}, (p) => push(p, HELPING), (p) => p.locator('.actions .chd-btn').first()],
  ['Session history', {}, (p) => push(p, HELPING), (p) => p.locator('.actions .chd-btn').nth(1)],
  ['a quick reason chip', {}, async (p) => { await push(p, HELPING); await push(p, PAUSED); }, (p) => p.locator('.quick-chip').nth(2)],
  ['“Just a break”', {}, async (p) => { await push(p, HELPING); await push(p, PAUSED); }, (p) => p.locator('.quick-chip').first()],
  ['the dialog’s Send', {}, async (p, clock) => { await push(p, HELPING); await openDialog(p, clock); await answerAll(p, clock); }, (p) => p.locator('.chd-dialog-foot .chd-btn').last()],
  ['the dialog’s Cancel', {}, async (p, clock) => { await push(p, HELPING); await openDialog(p, clock); }, (p) => p.locator('.chd-dialog-foot .chd-btn').first()],
  ['the dialog’s close button', {}, async (p, clock) => { await push(p, HELPING); await openDialog(p, clock); }, (p) => p.locator('.chd-dialog-close')],
  // the footer stays at the panel's bottom edge while the wheel scrolls the panel
  ['the dialog’s Send after a wheel scroll', {}, async (p, clock) => { await push(p, HELPING); await openDialog(p, clock); await answerAllInShortWindow(p, clock); await wheelOverPanel(p, clock); },
    (p) => p.locator('.chd-dialog-foot .chd-btn').last(), undefined, SHORT_WINDOWS],
  ['the dialog’s Cancel after a wheel scroll', {}, async (p, clock) => { await push(p, HELPING); await openDialog(p, clock); await wheelOverPanel(p, clock); },
    (p) => p.locator('.chd-dialog-foot .chd-btn').first(), undefined, SHORT_WINDOWS],
  ['the update notice’s dismiss', { answers: { check_for_update: UPDATE } }, (p) => push(p, HELPING), (p) => p.locator('.update-dismiss')],
  ['the trace card’s Record', { answers: { start_trace: TRACE.active }, changes: { start_trace: { get_trace_status: TRACE.active } } },
    async (p, clock) => { await push(p, HELPING); await openHistory(p, clock); }, (p) => p.locator('.trace-card .chd-btn')],
  ['the trace card’s Stop', { answers: { get_trace_status: TRACE.active, stop_trace: TRACE.saved }, changes: { stop_trace: { get_trace_status: TRACE.saved } } },
    async (p, clock) => { await push(p, HELPING); await openHistory(p, clock); }, (p) => p.locator('.trace-card .chd-btn')],
  ['the trace card’s Delete', { answers: { get_trace_status: TRACE.saved, delete_trace: TRACE.idle }, changes: { delete_trace: { get_trace_status: TRACE.idle } } },
    async (p, clock) => { await push(p, HELPING); await openHistory(p, clock); }, (p) => p.locator('.trace-card .chd-btn')],
  ['Back from the history', {}, async (p, clock) => { await push(p, HELPING); await openHistory(p, clock); }, (p) => p.locator('.h-head .chd-iconbtn')]
];

const CASES = CONTROLS.flatMap(([name, host, setup, control, after, windows = WINDOWS]) =>
  windows.flatMap(([locale, viewport]) => GAPS.map((gap) => [name, gap, locale, viewport.width, { host, setup, control, after, viewport }])));
const REAL_CASES = CONTROLS.flatMap(([name, host, setup, control, after, windows = WINDOWS]) =>
  windows.filter(([locale]) => locale === 'en').flatMap(([locale, viewport]) =>
    REAL_GAPS.map((gap) => [name, gap, locale, viewport.width, { host, setup, control, after, viewport }])));

/**
 * Taps the case's control twice on one spot, `gap` ms apart, and checks
 * that the second tap landed on nothing new. What the page showed at the
 * second tap is taken as the press reaches it, so nothing the test does
 * between the taps widens the gap. Returns the gap the page saw between
 * the two presses (on the fake clock, the one asked for).
 */
async function tapTwice(page, { setup, control, after }, gap, clock) {
  await setup(page, clock);
  const target = control(page);
  const spot = await settledSpot(page, target, clock);
  await target.evaluate((el) => el.setAttribute('data-first-tap', JSON.stringify(el.getBoundingClientRect())));
  // asked before the taps: many controls are gone after them
  const flips = await target.evaluate((el) => el.matches('[role=switch], summary, .update-cta'));
  const before = await pageState(page);
  const tapped = Date.now();
  await page.mouse.click(spot.x, spot.y);
  const spent = after ? await after(page, clock) : 0;
  await clock.pass(page, clock.real ? gap - (Date.now() - tapped) : gap - spent);
  await page.mouse.click(spot.x, spot.y);
  await afterTap(page, clock);
  const afterSecond = await pageState(page);
  const [first, second] = await page.evaluate(() => window.__presses.slice(-2));
  const seenGap = clock.real ? second.at - first.at : gap;
  // in real time, taps the machine spread too far apart prove nothing
  if (clock.real && seenGap > REAL_GAP_LIMIT_MS) return seenGap;
  const { state: between, same, onControl } = second;
  const firstActed = between.sent.slice(before.sent.length).map((line) => line.split(' ')[0]);
  if (!onControl) afterSecond.focus = between.focus;
  if (same && !flips) {
    // the very control, unmoved: the second tap is the person's own, and acts as the first did
    expect(afterSecond.sent.slice(between.sent.length).map((line) => line.split(' ')[0])).toEqual(firstActed.slice(0, 1));
    expect({ ...afterSecond, sent: null }).toEqual({ ...between, sent: null });
  } else {
    // on something new, or on the very switch the first tap flipped: held
    expect(afterSecond).toEqual(between);
  }
  return seenGap;
}

describe.concurrent('a second tap on the same spot', () => {
  it.each(CASES)('%s, %d ms apart (%s, %d px wide)', async (name, gap, locale, width, { host, viewport, ...steps }) => {
    const page = await openPaused(host, { viewport, locale });
    try {
      await tapTwice(page, steps, gap, FAKE);
    } finally {
      await page.close();
    }
  });
});

describe.concurrent('a second tap on the same spot in real time, with motion', () => {
  it.each(REAL_CASES)('%s, %d ms apart (%s, %d px wide)', async (name, gap, locale, width, { host, viewport, ...steps }) => {
    const seen = [];
    while (seen.length < REAL_TRIES) {
      const page = await openLive(host, { viewport, locale });
      try {
        seen.push(Math.round(await tapTwice(page, steps, gap, REAL)));
      } finally {
        await page.close();
      }
      if (seen.at(-1) <= REAL_GAP_LIMIT_MS) return;
    }
    expect.fail(`the machine never kept the taps within ${REAL_GAP_LIMIT_MS} ms of each other (seen ${seen.join(', ')} ms)`);
  });
});

// A loaded machine handles a press long after it was made; the hold goes by
// the press's own time. The press is sent with the time it was made, as
// the system stamps a person's input, and reaches the page only once the
// hold of the dialog that had just opened under it is over (960 ms on).
// Without motion the dialog stands still from the moment it opens. When
// the dialog opened lies between the click that opens it and the moment its
// close button is seen settling; a busy machine can spread the two apart,
// so the press meant to fall inside the hold is timed from the first, and
// the one meant to fall after it from the second.
describe.concurrent('a press the page handles late', () => {
  it.each([[850, 'is held', 1], [950, 'acts', 0]])('made %d ms after the dialog opened and handled after its hold, it %s', async (madeAfter, _, dialogs) => {
    const page = await openShell(served, shellFor({}), { viewport: { width: 880, height: 640 }, locale: 'en', reducedMotion: 'reduce' });
    try {
      await push(page, HELPING);
      await settled(page);
      const [clicked, seen] = await page.evaluate(() => new Promise((done) => {
        const at = performance.now();
        new MutationObserver((_, watch) => {
          if (!document.querySelector('.chd-dialog-close[data-settling]')) return;
          watch.disconnect();
          done([at, performance.now()]);
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
        document.querySelector('.actions .chd-btn').click(); // as from the keyboard, never held
      }));
      const made = (dialogs === 1 ? clicked : seen) + madeAfter;
      const close = await page.locator('.chd-dialog-close').boundingBox();
      // the page's clock at the time stamp the press carries, as the system's wall clock
      const madeAtEpoch = await page.evaluate(([made, seen]) =>
        new Promise((done) => setTimeout(() => done(performance.timeOrigin + made), Math.max(0, seen + 960 - performance.now()))), [made, seen]);
      const cdp = await page.context().newCDPSession(page);
      for (const type of ['mousePressed', 'mouseReleased']) {
        await cdp.send('Input.dispatchMouseEvent', {
          type, x: close.x + close.width / 2, y: close.y + close.height / 2, button: 'left', clickCount: 1, timestamp: madeAtEpoch / 1000
        });
      }
      const [press] = await page.evaluate(() => window.__presses.slice(-1));
      expect(press.at - made).toBeCloseTo(0, -1);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await expect(page.locator('.chd-dialog').count()).resolves.toBe(dialogs);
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

  // The close button the dialog opened with holds a key press for a
  // moment; Tab, and a press on the control Tab reached, are the person's own.
  it('Tab right after the dialog opened, and Space on the control it reached, are not held', async () => {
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

  // In a short window the wheel scrolls the dialog's whole panel: Cancel and
  // Send stay where they were on screen, the answers move with the panel.
  const AFTER_WHEEL = [
    ['Cancel, which stayed where it was', (p) => p.locator('.chd-dialog-foot .chd-btn').first(), 'stayed',
      async (p) => (await p.locator('.chd-dialog').count()) === 0],
    ['Send, which stayed where it was', (p) => p.locator('.chd-dialog-foot .chd-btn').last(), 'stayed',
      async (p) => (await sent(p, 'submit_feedback')).length === 1],
    ['an answer the wheel carried along', (p) => p.locator('.fb-choice').first(), 'carried',
      async (p) => (await p.locator('.fb-choice').first().getAttribute('aria-checked')) === 'true']
  ];
  const AFTER_WHEEL_MS = 300;
  it.each(AFTER_WHEEL.flatMap(([name, ...c]) => [[name, 'on the paused fake clock', ...c, FAKE], [name, 'in real time', ...c, REAL]]))(
    '%s takes a press 300 ms after a wheel scroll in a 440 x 320 window (%s)', async (_name, _clock, control, how, acted, clock) => {
      const seen = [];
      while (seen.length < REAL_TRIES) {
        const page = clock.real ? await openLive({}, { viewport: SHORT, locale: 'en' }) : await openPaused({}, { viewport: SHORT, locale: 'en' });
        try {
          await push(page, HELPING);
          await openDialog(page, clock);
          await answerAllInShortWindow(page, clock);
          await expect(page.locator('.chd-dialog-foot .chd-btn').last().isEnabled()).resolves.toBe(true);
          const target = control(page);
          const panel = page.locator('.chd-dialog');
          await scrolled(page, target, () => panel.evaluate((el) => el.scrollTo(0, 0)));
          await clock.settle(page);
          const before = await target.boundingBox();
          const box = await panel.boundingBox();
          await page.mouse.move(box.x + box.width / 2, box.y + 60);
          const scrolledAt = await scrolled(page, target, () => page.mouse.wheel(0, 100), { wheel: true });
          const scrolledBy = await panel.evaluate((el) => el.scrollTop);
          expect(scrolledBy).toBeGreaterThan(50);
          const after = await target.boundingBox();
          expect(after.y - before.y).toBeCloseTo(how === 'stayed' ? 0 : -scrolledBy, 0);
          const spot = { x: after.x + after.width / 2, y: after.y + after.height / 2 };
          await clock.pass(page, clock.real ? AFTER_WHEEL_MS - (await page.evaluate(() => performance.now()) - scrolledAt) : AFTER_WHEEL_MS);
          await page.mouse.click(spot.x, spot.y);
          await afterTap(page, clock);
          const pressedAt = (await page.evaluate(() => window.__presses.at(-1))).at;
          seen.push(Math.round(clock.real ? pressedAt - scrolledAt : AFTER_WHEEL_MS));
          // a press the machine delayed past the hold proves nothing: again
          if (seen.at(-1) > REAL_GAP_LIMIT_MS) continue;
          await expect(acted(page)).resolves.toBe(true);
          return;
        } finally {
          await page.close();
        }
      }
      expect.fail(`the machine never kept the press within ${REAL_GAP_LIMIT_MS} ms of the scroll (seen ${seen.join(', ')} ms)`);
    });

  // The scroll a wheel makes reaches the page with a frame, and the person's
  // window waits for the first frame 600 ms or more after their input: a
  // frame 500 ms after the wheel still carries their scroll. On the page's
  // paused clock the scroll lands at exactly that page time.
  it('a scroll that a frame brings 500 ms after the wheel is the person’s: what it carried is not held', async () => {
    const page = await openPaused({}, { viewport: SHORT, locale: 'en' });
    try {
      await push(page, HELPING);
      await openDialog(page);
      const panel = page.locator('.chd-dialog');
      await scrolled(page, panel.locator('.fb-choice').first(), () => panel.evaluate((el) => el.scrollTo(0, 0)));
      await run(page, SETTLED_MS);
      await panel.evaluate((el) => {
        window.__scrollSeen = null;
        el.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, bubbles: true }));
        setTimeout(() => (el.scrollTop += 100), 500);
      });
      await run(page, 500);
      await page.waitForFunction(() => window.__scrollSeen !== null, null, { polling: 10, timeout: 10000 });
      await expect(panel.evaluate((el) => [el.scrollTop, el.querySelector('.fb-choice').hasAttribute('data-settling')])).resolves.toEqual([100, false]);
    } finally {
      await page.close();
    }
  });

  // Whether a scroll is the person's or the page's own, as the page sees it:
  // the page scrolls the panel itself after a wheel event over it, and
  // reports whether the answer the scroll moved was held then.
  // The scroll a wheel makes reaches the page with a frame, and a loaded
  // machine can hold the frames back for long: kept busy for 700 ms after
  // the wheel, the page sees the scroll only then, with no frame between,
  // and it is still the person's. The page's own scroll, a frame after the
  // person's 600 ms, holds what it moved; so does one that brings a control
  // back to where it stood before the person scrolled it away.
  it.each([
    ['reaches the page 700 ms after the wheel, with no frame between: the person’s, what it carried is not held', 'late', false],
    ['comes a frame after the person’s 600 ms: the page’s own, what it moved is held', 'after', true],
    ['brings the answer back to where it stood before the person’s scroll: it is held', 'back', true]
  ])('a scroll that %s', async (_, when, held) => {
    const page = await openLive({}, { viewport: SHORT, locale: 'en' });
    try {
      await push(page, HELPING);
      await openDialog(page, REAL);
      const panel = page.locator('.chd-dialog');
      await scrolled(page, panel.locator('.fb-choice').first(), () => panel.evaluate((el) => el.scrollTo(0, 0)));
      await settled(page);
      const movedHeld = await panel.evaluate((el, when) => new Promise((done) => {
        const choice = el.querySelector('.fb-choice');
        const scrollAndLook = (dy) => {
          addEventListener('scroll', () => done(choice.hasAttribute('data-settling')), { capture: true, once: true });
          el.scrollTop += dy;
        };
        const afterPersonsWindow = (then) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(then)), 600);
        el.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, bubbles: true }));
        if (when === 'late') {
          const until = performance.now() + 700;
          while (performance.now() < until);
          scrollAndLook(100);
        } else if (when === 'after') {
          afterPersonsWindow(() => scrollAndLook(100));
        } else if (when === 'back') {
          el.scrollTop += 100;
          afterPersonsWindow(() => scrollAndLook(-100));
        }
      }), when);
      expect(movedHeld).toBe(held);
    } finally {
      await page.close();
    }
  });
});
