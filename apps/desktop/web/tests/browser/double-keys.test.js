// A hand with tremor presses a key twice as it taps twice, and the second
// press lands wherever the first one put the focus. For every control whose
// press moves the focus, replaces the control or flips it, Enter or Space
// twice, 150 and 400 ms apart, must act once: the second press, on the
// control the page just gave the focus or on the switch the first press
// just flipped, does nothing. After it, the focus is on the control the
// page put it on, with its ring, whole in the window and clear of the
// notices. Each case runs in a context of its own on Playwright's paused
// fake clock (the key events carry its time), without motion; a few run
// again in real time with motion on.
import { describe, expect, it } from 'vitest';
import { useServedPages } from './served-pages.mjs';
import { openShell, push, scriptedShell, sent } from './scripted-shell.mjs';
import { FAKE, HELPING, PAUSED, REAL, REAL_GAP_LIMIT_MS, REAL_TRIES, SETTLED_MS, TRACE, UPDATE, keyboardTo } from './hold-cases.mjs';

const served = useServedPages();

const KEYS = ['Enter', 'Space'];
const WIDE = { width: 880, height: 640 };
const NARROW = { width: 460, height: 600 };

/** Runs in the page before its own scripts: the time of every key press, as the page saw it. */
function keyWitness() {
  window.__keys = [];
  addEventListener('keydown', (e) => window.__keys.push(e.timeStamp), { capture: true });
}
const shellFor = ({ answers = {}, fail = [], delay = {}, changes = {} } = {}) =>
  scriptedShell({ answers: { list_sessions: [], get_trace_status: TRACE.idle, set_autostart: true, ...answers }, fail, delay, changes }) + `(${keyWitness})();`;
const open = (host, { viewport, locale, clock }) =>
  openShell(served, shellFor(host), { viewport, locale, clock: !clock.real, reducedMotion: clock.real ? 'no-preference' : 'reduce' });

// The host's commands a press sends (its polls and queries left out).
const commands = (page) => page.evaluate(() => window.__sent.map(([c]) => c)
  .filter((c) => !c.startsWith('plugin:') && !c.startsWith('get_') && c !== 'check_for_update' && c !== 'list_sessions'));

/** What the page shows that a press can change. */
const shows = (page) => page.evaluate(() => ({
  view: document.querySelector('.app-main > *')?.className.split(' ')[0] ?? null,
  dialog: document.querySelectorAll('.chd-dialog').length,
  quickCard: document.querySelectorAll('.quick-card').length,
  banner: document.querySelectorAll('.update-banner').length,
  notices: document.querySelectorAll('.toast-wrap').length,
  switches: [...document.querySelectorAll('[role=switch]')].map((e) => e.getAttribute('aria-checked')).join(' '),
  disclosure: [...document.querySelectorAll('details')].map((d) => d.open).join(' '),
  // the trace card's one button: Stop stands under the trace's progress, Delete is the quiet one
  trace: !document.querySelector('.trace-card .chd-btn') ? null
    : document.querySelector('.trace-card .trace-rail') ? 'stop'
      : document.querySelector('.trace-card .chd-btn.v-ghost') ? 'delete' : 'record'
}));

/**
 * Where the keyboard focus is, whether it shows its ring, and whether it
 * stands whole in the window, inside the view or the dialog's panel, clear
 * of the notices (those of the notices themselves stand on top).
 */
const focusSeen = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return { on: 'body' };
  const r = el.getBoundingClientRect();
  const within = (box, pad = 0) => r.top >= box.top - 0.5 && r.bottom <= box.bottom - pad + 0.5 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  const frame = el.closest('.chd-dialog') ?? el.closest('.app-main');
  const notices = el.closest('.toast-wrap') ? [] : [...document.querySelectorAll('.toast-wrap')].map((w) => w.getBoundingClientRect());
  const covered = notices.some((t) => r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top);
  const whole = within({ top: 0, bottom: innerHeight, left: 0, right: innerWidth }) && (!frame || within(frame.getBoundingClientRect())) && !covered;
  return { ring: el.matches(':focus-visible'), whole };
});

const isFocused = (locator) => locator.evaluate((el) => document.activeElement === el);

const openDialog = async (p, clock) => {
  await push(p, HELPING);
  await keyboardTo(p, p.locator('.actions .chd-btn').first());
  await p.keyboard.press('Enter');
  await p.locator('.chd-dialog').waitFor();
  await clock.settle(p);
};
const answerAll = async (p) => {
  for (const group of [0, 1, 2]) {
    const choice = p.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1);
    await keyboardTo(p, choice);
    await p.keyboard.press('Enter');
  }
};
const openHistory = async (p, clock) => {
  await push(p, HELPING);
  await keyboardTo(p, p.locator('.actions .chd-btn').nth(1));
  await p.keyboard.press('Enter');
  await p.locator('.history').waitFor();
  await clock.settle(p);
};
const pauseWithCard = async (p, clock) => {
  await push(p, HELPING);
  await push(p, PAUSED);
  await p.locator('.quick-card').waitFor();
  await clock.settle(p);
};
/** Notices from start-with-Windows refused, each a deliberate press after the hold. */
const notices = (n) => async (p, clock) => {
  await push(p, HELPING);
  const autostart = p.locator('.mv-switch').nth(1);
  await clock.settle(p);
  for (let i = 0; i < n; i += 1) {
    await keyboardTo(p, autostart);
    await p.keyboard.press('Space');
    await p.locator('.toast-wrap').nth(i).waitFor();
    await clock.settle(p);
  }
};
const feedbackButton = (p) => p.locator('.actions .chd-btn').first();

// point, name, what the host does (answers, failing and delayed commands,
// answers a command changes), the setup, the control pressed, what the host
// does after the first press (returning the page time it took), what the
// doubled press sends, what the page shows after it (a part of `shows`),
// and where the focus is then.
const CONTROLS = [
  [1, '“Send feedback”', {}, (p) => push(p, HELPING), feedbackButton, null,
    [], { dialog: 1 }, (p) => p.locator('.chd-dialog-close')],
  [2, 'the dialog’s close button', {}, openDialog, (p) => p.locator('.chd-dialog-close'), null,
    [], { dialog: 0 }, feedbackButton],
  [2, 'the dialog’s Cancel', {}, openDialog, (p) => p.locator('.chd-dialog-foot .chd-btn').first(), null,
    [], { dialog: 0 }, feedbackButton],
  [3, 'the dialog’s Send, the report going', {}, async (p, c) => { await openDialog(p, c); await answerAll(p); }, (p) => p.locator('.chd-dialog-foot .chd-btn').last(), null,
    ['submit_feedback'], { dialog: 0, notices: 1 }, feedbackButton],
  [3, 'the dialog’s Send, the host answering after 300 ms', { delay: { submit_feedback: 300 } }, async (p, c) => { await openDialog(p, c); await answerAll(p); },
    (p) => p.locator('.chd-dialog-foot .chd-btn').last(), null, ['submit_feedback'], { dialog: 0, notices: 1 }, feedbackButton],
  [4, 'a quick reason, the report failing', { fail: ['submit_feedback'] }, pauseWithCard, (p) => p.locator('.quick-chip').nth(2), null,
    ['submit_feedback'], { quickCard: 1, notices: 1 }, (p) => p.locator('.quick-chip').nth(2)],
  [4, 'the dialog’s Send, the report failing', { fail: ['submit_feedback'] }, async (p, c) => { await openDialog(p, c); await answerAll(p); },
    (p) => p.locator('.chd-dialog-foot .chd-btn').last(), null, ['submit_feedback'], { dialog: 1, notices: 1 }, (p) => p.locator('.chd-dialog-foot .chd-btn').last()],
  [5, 'the on/off control', {}, (p) => push(p, HELPING), (p) => p.locator('.chd-onoff-btn'),
    async (p, clock) => { await clock.pass(p, 40); await push(p, PAUSED); return 40; },
    ['set_enabled'], { quickCard: 1, switches: 'false false false' }, (p) => p.locator('.chd-onoff-btn')],
  [5, 'Precision hold', {}, (p) => push(p, HELPING), (p) => p.locator('.mv-switch').first(), null,
    ['set_precision'], { switches: 'true true false' }, (p) => p.locator('.mv-switch').first()],
  [5, 'Start with Windows', {}, (p) => push(p, HELPING), (p) => p.locator('.mv-switch').nth(1), null,
    ['set_autostart'], { switches: 'true false true' }, (p) => p.locator('.mv-switch').nth(1)],
  [5, 'Attach technical details', {}, openDialog, (p) => p.locator('.fb-switch'), null,
    [], { dialog: 1, switches: 'true false false true' }, (p) => p.locator('.fb-switch')],
  [5, 'the consent view’s disclosure', {}, async (p, c) => {
    await openHistory(p, c);
    await keyboardTo(p, p.locator('.cap-row .chd-btn'));
    await p.keyboard.press('Enter');
    await p.locator('.consent').waitFor();
    await c.settle(p);
  }, (p) => p.locator('.cap-summary'), null, [], { view: 'consent', disclosure: 'true' }, (p) => p.locator('.cap-summary')],
  [5, 'the update notice’s button', { answers: { check_for_update: UPDATE } }, (p) => push(p, HELPING), (p) => p.locator('.update-cta'), null,
    ['open_update_page'], { banner: 1 }, (p) => p.locator('.update-cta')],
  [6, 'the trace card’s Record', { answers: { start_trace: TRACE.active }, changes: { start_trace: { get_trace_status: TRACE.active } } }, openHistory,
    (p) => p.locator('.trace-card .chd-btn'), null,
    ['start_trace'], { trace: 'stop' }, (p) => p.locator('.trace-card .chd-btn')],
  [6, 'the trace card’s Stop', { answers: { get_trace_status: TRACE.active, stop_trace: TRACE.saved }, changes: { stop_trace: { get_trace_status: TRACE.saved } } }, openHistory,
    (p) => p.locator('.trace-card .chd-btn'), null,
    ['stop_trace'], { trace: 'delete' }, (p) => p.locator('.trace-card .chd-btn')],
  [6, 'the trace card’s Delete', { answers: { get_trace_status: TRACE.saved, delete_trace: TRACE.idle }, changes: { delete_trace: { get_trace_status: TRACE.idle } } }, openHistory,
    (p) => p.locator('.trace-card .chd-btn'), null,
    ['delete_trace'], { trace: 'record' }, (p) => p.locator('.trace-card .chd-btn')],
  [6, 'a notice’s dismiss, another notice standing', { fail: ['set_autostart'] }, notices(2), (p) => p.locator('.chd-toast-close').first(), null,
    [], { notices: 1 }, (p) => p.locator('.chd-toast-close').first()],
  [6, 'a notice’s dismiss, the only notice', { fail: ['set_autostart'] }, notices(1), (p) => p.locator('.chd-toast-close'), null,
    [], { notices: 0, switches: 'true false false' }, (p) => p.locator('.onoff-block')],
  [6, 'the update notice’s dismiss', { answers: { check_for_update: UPDATE } }, (p) => push(p, HELPING), (p) => p.locator('.update-dismiss'), null,
    [], { banner: 0 }, (p) => p.locator('.onoff-block')]
];

// Each control in five variants of language, width, key and gap that
// between them hold every pair of values of two of those (Space at 460 px,
// Enter 400 ms apart, Swedish at 150 ms, and so on): a fault that needs
// one value, or two together, shows in some row, in a third of the time
// all sixteen combinations take.
const VARIANTS = [
  ['en', NARROW, 'Enter', 150], ['en', WIDE, 'Space', 400], ['sv', NARROW, 'Space', 400],
  ['sv', WIDE, 'Enter', 400], ['sv', WIDE, 'Space', 150]
];
const CASES = CONTROLS.flatMap(([point, name, ...rest]) =>
  VARIANTS.map(([locale, viewport, key, gap]) => [point, name, key, gap, locale, viewport.width, { rest, viewport }]));
// In real time with motion: each point once, Enter and Space at 150 ms.
const REAL_ROWS = ['“Send feedback”', 'the dialog’s close button', 'the dialog’s Send, the report going', 'a quick reason, the report failing',
  'the on/off control', 'Precision hold', 'the trace card’s Record'];
const REAL_CASES = CONTROLS.filter(([, name]) => REAL_ROWS.includes(name)).flatMap(([point, name, ...rest]) =>
  KEYS.map((key, i) => [point, name, key, 150, 'en', i === 0 ? WIDE.width : NARROW.width, { rest, viewport: i === 0 ? WIDE : NARROW }]));

/**
 * Presses the case's key twice, `gap` ms apart, on the control the
 * keyboard reached, and checks what acted and where the focus is. Returns
 * the gap the page saw between the two presses.
 */
async function pressTwice(page, [setup, control, after, sends, shown, focusOn], key, gap, clock) {
  await setup(page, clock);
  await keyboardTo(page, control(page));
  const before = (await commands(page)).length;
  const pressed = Date.now();
  await page.keyboard.press(key);
  const spent = after ? await after(page, clock) : 0;
  await clock.pass(page, clock.real ? gap - (Date.now() - pressed) : gap - spent);
  await page.keyboard.press(key);
  const [first, second] = await page.evaluate(() => window.__keys.slice(-2));
  const seenGap = clock.real ? second - first : gap;
  if (clock.real && seenGap > REAL_GAP_LIMIT_MS) return seenGap;
  await clock.settle(page);
  expect((await commands(page)).slice(before)).toEqual(sends);
  const now = await shows(page);
  expect(Object.fromEntries(Object.keys(shown).map((k) => [k, now[k]]))).toEqual(shown);
  await expect(isFocused(focusOn(page))).resolves.toBe(true);
  await expect(focusSeen(page)).resolves.toEqual({ ring: true, whole: true });
  return seenGap;
}

describe.concurrent('a doubled key press acts once, on the paused fake clock', () => {
  it.each(CASES)('%i. %s, %s twice %d ms apart (%s, %d px wide)', async (_point, _name, key, gap, locale, _width, { rest: [host, ...steps], viewport }) => {
    const page = await open(host, { viewport, locale, clock: FAKE });
    try {
      await pressTwice(page, steps, key, gap, FAKE);
    } finally {
      await page.close();
    }
  });
});

describe.concurrent('a doubled key press acts once, in real time with motion', () => {
  it.each(REAL_CASES)('%i. %s, %s twice %d ms apart (%s, %d px wide)', async (_point, _name, key, gap, locale, _width, { rest: [host, ...steps], viewport }) => {
    const seen = [];
    while (seen.length < REAL_TRIES) {
      const page = await open(host, { viewport, locale, clock: REAL });
      try {
        seen.push(Math.round(await pressTwice(page, steps, key, gap, REAL)));
      } finally {
        await page.close();
      }
      if (seen.at(-1) <= REAL_GAP_LIMIT_MS) return;
    }
    expect.fail(`the machine never kept the presses within ${REAL_GAP_LIMIT_MS} ms of each other (seen ${seen.join(', ')} ms)`);
  });
});

describe.concurrent('what the key rule leaves alone', () => {
  const paused = (viewport = WIDE) => open({}, { viewport, locale: 'en', clock: FAKE });
  const run = (page, ms) => page.clock.runFor(ms);

  // A deliberate press made once the hold is over acts at once: Enter on
  // the close button the dialog opened with closes it, Space on the switch
  // just flipped flips it back.
  it.each([
    ['the dialog’s close button, 950 ms after the dialog opened with Enter', 'Enter', feedbackButton,
      async (p) => expect(p.locator('.chd-dialog').count()).resolves.toBe(0)],
    ['Precision hold, 950 ms after Space flipped it', 'Space', (p) => p.locator('.mv-switch').first(),
      async (p) => expect(commands(p)).resolves.toEqual(['set_precision', 'set_precision'])]
  ])('a press after the hold acts: %s', async (_, key, control, acted) => {
    const page = await paused();
    try {
      await push(page, HELPING);
      await keyboardTo(page, control(page));
      await page.keyboard.press(key);
      await run(page, 950);
      await page.keyboard.press(key);
      await run(page, 50);
      await acted(page);
    } finally {
      await page.close();
    }
  });

  it('Escape and Tab right after the dialog opened are not held, nor the press on the control Tab reached', async () => {
    const page = await paused();
    try {
      await push(page, HELPING);
      await keyboardTo(page, feedbackButton(page));
      await page.keyboard.press('Enter');
      await run(page, 150);
      await page.keyboard.press('Escape');
      await run(page, 50);
      await expect(page.locator('.chd-dialog').count()).resolves.toBe(0);
      await run(page, SETTLED_MS);
      await page.keyboard.press('Enter');
      await run(page, 150);
      await page.keyboard.press('Tab');
      await run(page, 100);
      await page.keyboard.press('Space');
      await run(page, 50);
      await expect(page.locator('.fb-choice').first().getAttribute('aria-checked')).resolves.toBe('true');
    } finally {
      await page.close();
    }
  });

  // The person pointed at the control the page focused: that press is theirs.
  it('a tap on a control the page just gave the focus acts', async () => {
    const page = await paused();
    try {
      await push(page, HELPING);
      await run(page, SETTLED_MS);
      await keyboardTo(page, page.locator('.strength-btn').nth(2));
      const strong = await page.locator('.strength-btn').nth(2).boundingBox();
      await page.mouse.click(strong.x + strong.width / 2, strong.y + strong.height / 2);
      await run(page, 50);
      await expect(sent(page, 'set_preset')).resolves.toEqual([{ preset: 'steady_strong' }]);
    } finally {
      await page.close();
    }
  });

  it('a held press is drawn settling, and a held Space scrolls nothing', async () => {
    const page = await paused(NARROW);
    try {
      await push(page, HELPING);
      await keyboardTo(page, feedbackButton(page));
      await page.keyboard.press('Enter');
      await run(page, SETTLED_MS);
      await page.keyboard.press('Enter');
      await run(page, 150);
      const button = feedbackButton(page);
      await expect(isFocused(button)).resolves.toBe(true);
      const scrollBefore = await page.locator('.app-main').evaluate((el) => el.scrollTop);
      const look = () => button.evaluate((el) => [el.hasAttribute('data-settling'), getComputedStyle(el).opacity]);
      await expect(look()).resolves.toEqual([true, '0.55']);
      await page.keyboard.press('Space');
      await run(page, 50);
      await expect(page.locator('.chd-dialog').count()).resolves.toBe(0);
      await expect(page.locator('.app-main').evaluate((el) => el.scrollTop)).resolves.toBe(scrollBefore);
      await run(page, SETTLED_MS);
      await expect(look()).resolves.toEqual([false, '1']);
    } finally {
      await page.close();
    }
  });

  // A switch flipped from the keyboard holds a tap that follows as well.
  it('a tap 150 ms after Space flipped a switch is held', async () => {
    const page = await paused();
    try {
      await push(page, HELPING);
      await run(page, SETTLED_MS);
      const precision = page.locator('.mv-switch').first();
      await keyboardTo(page, precision);
      await page.keyboard.press('Space');
      await run(page, 150);
      const box = await precision.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await run(page, 50);
      await expect(commands(page)).resolves.toEqual(['set_precision']);
      await expect(precision.getAttribute('aria-checked')).resolves.toBe('true');
    } finally {
      await page.close();
    }
  });
});
