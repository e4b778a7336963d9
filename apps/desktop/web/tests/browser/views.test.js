// Every page has a context of its own, so the cases run side by side.
import { describe, expect, it } from 'vitest';
import { useServedPages } from './served-pages.mjs';
import { NOTICES_STAY, listening, openShell as openShellIn, push, scriptedShell, sent } from './scripted-shell.mjs';
import { FAKE } from './hold-cases.mjs';
import { press, settled } from './taps.mjs';

const served = useServedPages();
const openShell = (script, options) => openShellIn(served, script, options);

const label = (page) => page.locator('.verdict-label').textContent();

describe.concurrent('the main view in a scripted shell', () => {
  it('starting up holds 12 s, figure-only snapshots do not restart it, armed ends it for good', async () => {
    const page = await openShell(scriptedShell({}), { clock: true });
    await push(page);
    await page.locator('.verdict-label', { hasText: 'Starting up' }).waitFor();
    await page.clock.fastForward(6000);
    for (let i = 0; i < 5; i += 1) await push(page, { steadiness_pct: i * 10, verdict_key: i % 2 ? 'ready' : 'cant_confirm' });
    await page.clock.fastForward(5000);
    await expect(label(page)).resolves.toBe('Starting up');
    await page.clock.fastForward(1500);
    await page.locator('.verdict-label', { hasText: 'Can’t confirm' }).waitFor();
    await page.reload();
    await listening(page);
    await push(page);
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.verdict-label', { hasText: 'Helping' }).waitFor();
    await push(page, { armed: false, verdict_key: 'ready' });
    await page.locator('.verdict-label', { hasText: 'Ready' }).waitFor();
    await page.close();
  });

  it('a disarm shows Try again, which rearms; the update notice stays away meanwhile', async () => {
    const page = await openShell(scriptedShell({
      answers: { check_for_update: { available: true, currentVersion: '1.0.0', latestVersion: '2.0.0', actionUrl: 'https://x.test/', isStoreUrl: true } }
    }));
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.update-banner').waitFor();
    await push(page, { disarmed_reason: 'send-input' });
    await press(page.getByRole('button', { name: 'Try again' }));
    await expect(sent(page, 'rearm')).resolves.toHaveLength(1);
    await expect(page.locator('.update-banner').count()).resolves.toBe(0);
    await expect(page.locator('.disarmed-why').textContent()).resolves.toContain('Windows is blocking');
    await page.close();
  });

  it('a refused start-with-Windows goes back and shows its notice', async () => {
    const page = await openShell(scriptedShell({ fail: ['set_autostart'] }));
    await push(page, { armed: true, verdict_key: 'helping' });
    const sw = page.getByRole('switch', { name: 'Start with Windows' });
    await expect(sw).toBeDefined();
    await press(page.locator('.prow', { hasText: 'Start with Windows' }).locator('.plabel'));
    await page.locator('.chd-toast', { hasText: 'Couldn’t update startup setting' }).waitFor();
    await expect(sw.getAttribute('aria-checked')).resolves.toBe('false');
    await expect(sent(page, 'set_autostart')).resolves.toEqual([{ enabled: true }]);
    await page.close();
  });

  it('a pause brings the quick card; two fast presses send one report', async () => {
    const page = await openShell(scriptedShell({ hold: ['submit_feedback'] }));
    await push(page, { armed: true, verdict_key: 'helping' });
    await push(page, { enabled: false, verdict_key: 'paused' });
    await page.locator('.main:not([data-settling])').waitFor();
    const chip = page.locator('.quick-chip', { hasText: 'Still shaky' });
    await press(chip);
    await chip.click({ force: true }); // at once, before the answer came
    await expect(sent(page, 'submit_feedback')).resolves.toHaveLength(1);
    await expect((await sent(page, 'submit_feedback'))[0].payload.message).toBe('[quick:still_shaky]');
    await page.evaluate(() => window.__release('submit_feedback', true));
    await page.locator('.chd-toast', { hasText: 'Thank you — saved safely.' }).waitFor();
    await expect(page.locator('.quick-chip').count()).resolves.toBe(0);
    await expect(page.locator('.actions').count()).resolves.toBe(1); // still paused; the card is done, the actions return
    await page.close();
  });

  it('a hostile update version renders as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const page = await openShell(scriptedShell({
      answers: { check_for_update: { available: true, currentVersion: '1', latestVersion: hostile, actionUrl: 'https://x.test/', isStoreUrl: false } }
    }));
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.update-text').waitFor();
    await expect(page.locator('.update-text').textContent()).resolves.toBe(`CalmHand v${hostile} is ready`);
    await expect(page.locator('.main img').count()).resolves.toBe(0);
    await expect(page.evaluate(() => window.__pwned)).resolves.toBeUndefined();
    await press(page.locator('.update-cta'));
    await expect(sent(page, 'open_update_page')).resolves.toEqual([{ url: 'https://x.test/' }]);
    await page.close();
  });
});

const BOTH_SIZES_AND_LANGUAGES = [
  ['en', { width: 460, height: 600 }], ['en', { width: 880, height: 640 }],
  ['sv', { width: 460, height: 600 }], ['sv', { width: 880, height: 640 }]
];

/** Where the open dialog lies, and whether Send and Cancel take a click at their centres. */
const dialogGeometry = (page) => page.evaluate(() => {
  const box = document.querySelector('.chd-dialog').getBoundingClientRect();
  const [cancel, send] = document.querySelectorAll('.chd-dialog-foot .chd-btn');
  // A disabled button takes no pointer events: then it only has to lie in full view.
  const hit = (el) => {
    const r = el.getBoundingClientRect();
    if (el.disabled) return r.top >= box.top && r.bottom <= box.bottom && r.bottom <= innerHeight;
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('button') === el;
  };
  const hint = document.querySelector('.fb-complete');
  return {
    inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
    cancel: hit(cancel),
    send: hit(send),
    hintWidth: hint ? hint.getBoundingClientRect().width : null,
    box: { top: box.top, bottom: box.bottom, left: box.left, right: box.right }
  };
});

// `tap` presses a control: a settled real-time tap unless a test on the
// fake clock brings its own.
async function openFeedback(page, tap = press) {
  await tap(page.locator('.actions .chd-btn').first());
  await page.locator('.chd-dialog').waitFor();
}
async function answerAll(page, tap = press) {
  for (const i of [0, 1, 2]) await tap(page.locator('.fb-dialog [role=radiogroup]').nth(i).locator('[role=radio]').nth(1));
}

describe.concurrent('the feedback dialog in a short window', () => {
  it.each(BOTH_SIZES_AND_LANGUAGES)('lies inside the window in every state, Send and Cancel in reach (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({ hold: ['submit_feedback'] }), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    const opened = await dialogGeometry(page);
    expect(opened).toMatchObject({ inside: true, cancel: true, send: true });
    expect(opened.hintWidth).toBeGreaterThanOrEqual(150);
    await answerAll(page);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true, hintWidth: null });
    await press(page.locator('.chd-dialog-foot .chd-btn').last());
    await page.waitForFunction(() => window.__sent.some(([c]) => c === 'submit_feedback'), null, { timeout: 5000 });
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true });
    await page.close();
  });

  it.each(BOTH_SIZES_AND_LANGUAGES)('three failure notices cover no part of the open dialog (%s, %o)', async (locale, viewport) => {
    // On the paused fake clock, without motion: each notice lives 6 s of the
    // page's time, so the three stand together however loaded the machine.
    const page = await openShell(scriptedShell({ fail: ['submit_feedback'] }), { viewport, locale, clock: true, reducedMotion: 'reduce' });
    const settle = () => FAKE.settle(page);
    const tap = async (locator) => {
      await settle();
      await locator.click();
    };
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page, tap);
    await answerAll(page, tap);
    await settle();
    const send = page.locator('.chd-dialog-foot .chd-btn').last();
    const before = await send.boundingBox();
    // The sends after the first come from the keyboard, once Send, given the
    // focus back after the failure, has waited out its hold.
    for (let n = 1; n <= 3; n += 1) {
      if (n === 1) await send.click();
      else await send.press('Enter');
      await page.locator('.toast-wrap').nth(n - 1).waitFor();
      await settle();
    }
    expect(await page.locator('.toast-wrap').count()).toBe(3);
    const overlaps = () => page.evaluate(() => {
      const d = document.querySelector('.chd-dialog').getBoundingClientRect();
      return [...document.querySelectorAll('.toast-wrap')].filter((w) => {
        const r = w.getBoundingClientRect();
        return r.left < d.right && r.right > d.left && r.top < d.bottom && r.bottom > d.top;
      }).length;
    });
    expect(await overlaps()).toBe(0);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true });
    // Send and Cancel kept their place while the notices came
    expect((await send.boundingBox()).y).toBeCloseTo(before.y, 0);
    await page.close();
  });
});

describe.concurrent('targets a shaking hand can hit', () => {
  it('a tap anywhere on the name box, edges included, focuses its input; the box is at least 44 px high', async () => {
    const page = await openShell(scriptedShell({}));
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    const wrap = page.locator('.fb-dialog .chd-input-wrap');
    await wrap.scrollIntoViewIfNeeded();
    await settled(page); // measured once the dialog has grown in
    const box = await wrap.boundingBox();
    expect(box.height).toBeGreaterThanOrEqual(44);
    const spots = [[2, 2], [box.width / 2, 2], [box.width - 3, box.height / 2], [box.width / 2, box.height - 2], [4, box.height - 3]];
    for (const [dx, dy] of spots) {
      await page.evaluate(() => document.activeElement?.blur());
      await settled(page);
      await page.mouse.click(box.x + dx, box.y + dy);
      await expect(page.evaluate(() => document.activeElement?.classList.contains('chd-input'))).resolves.toBe(true);
    }
    await page.close();
  });

  it('both close buttons show the focus ring under keyboard focus', async () => {
    // the notice stands while Tab walks to it, however slowly a busy machine walks
    const page = await openShell(scriptedShell({ fail: ['set_autostart'] }) + NOTICES_STAY);
    await push(page, { armed: true, verdict_key: 'helping' });
    await press(page.locator('.prow', { hasText: 'Start with Windows' }).locator('.plabel'));
    await page.locator('.chd-toast').waitFor();
    const ring = (sel) => page.locator(sel).evaluate((el) => {
      const cs = getComputedStyle(el);
      return { focused: document.activeElement === el, outline: cs.outlineStyle, ring: cs.boxShadow.includes('0px 0px 0px 4px') };
    });
    for (let i = 0; i < 60 && !(await ring('.chd-toast-close')).focused; i += 1) await page.keyboard.press('Tab');
    await expect(ring('.chd-toast-close')).resolves.toEqual({ focused: true, outline: 'none', ring: true });
    await page.locator('.chd-toast-close').press('Enter');
    await page.locator('.chd-toast').waitFor({ state: 'detached' });
    await openFeedback(page);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    await expect(ring('.chd-dialog-close')).resolves.toEqual({ focused: true, outline: 'none', ring: true });
    await page.close();
  });
});

describe.concurrent('the feedback dialog with the real keyboard', () => {
  it('traps Tab and Shift+Tab, closes on Escape and on the dimmed area, not on the panel', async () => {
    const page = await served.browser.newPage();
    await page.goto(served.dev.url + '/');
    await press(page.getByRole('button', { name: 'Send feedback' }));
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    for (let i = 0; i < 25; i += 1) {
      await page.keyboard.press('Tab');
      await expect(page.evaluate(() => !!document.activeElement.closest('.chd-dialog'))).resolves.toBe(true);
    }
    await page.keyboard.press('Shift+Tab');
    await expect(page.evaluate(() => !!document.activeElement.closest('.chd-dialog'))).resolves.toBe(true);
    await press(page.locator('.fb-q').first());
    await expect(dialog.count()).resolves.toBe(1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await press(page.getByRole('button', { name: 'Send feedback' }));
    await dialog.waitFor();
    await settled(page);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe.concurrent('layouts and motion', () => {
  it.each([[739, 'column'], [740, 'row']])('at %d px the consent answers form a %s', async (width, direction) => {
    const page = await served.browser.newPage();
    await page.setViewportSize({ width, height: 640 });
    await page.goto(served.dev.url + '/?view=consent');
    await page.locator('.c-actions').waitFor();
    await expect(page.locator('.c-actions').evaluate((el) => getComputedStyle(el).flexDirection)).resolves.toBe(direction);
    const heights = await page.locator('.c-actions .chd-btn').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
    expect(Math.min(...heights)).toBeGreaterThanOrEqual(44);
    await page.close();
  });

  it('a notice rises in, and not at all under reduced motion', async () => {
    const page = await served.browser.newPage();
    await page.addInitScript(NOTICES_STAY);
    await page.goto(served.dev.url + '/?feedback=server');
    await press(page.getByRole('button', { name: 'Send feedback' }));
    for (const name of ['Worse', 'Not sure', 'No']) await press(page.getByRole('radio', { name, exact: true }));
    await press(page.locator('.chd-dialog-foot').getByRole('button', { name: 'Send feedback' }));
    await page.locator('.toast-wrap').waitFor();
    await expect(page.locator('.toast-wrap').evaluate((el) => getComputedStyle(el).animationName)).resolves.toMatch(/toast-rise/);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await expect(page.locator('.toast-wrap').evaluate((el) => getComputedStyle(el).animationName)).resolves.toBe('none');
    await expect(page.getByRole('dialog').count()).resolves.toBe(1);
    const close = await page.locator('.chd-toast-close').boundingBox();
    expect(Math.min(close.width, close.height)).toBeGreaterThanOrEqual(44);
    await page.close();
  });
});

const UPDATE = { available: true, currentVersion: '1.0.0', latestVersion: '2.0.0', actionUrl: 'https://x.test/', isStoreUrl: true };

describe.concurrent('the quick card after a pause', () => {
  it.each(BOTH_SIZES_AND_LANGUAGES)('takes the place of the actions and hides the update notice (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({ answers: { check_for_update: UPDATE } }), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.update-banner').waitFor();
    await push(page, { armed: true, enabled: false, verdict_key: 'paused' });
    await page.locator('.quick-card').waitFor();
    const layout = await page.evaluate(() => {
      const top = (s) => document.querySelector(s).getBoundingClientRect().top;
      return {
        actions: document.querySelectorAll('.actions').length,
        banner: document.querySelectorAll('.update-banner').length,
        quitButtons: [...document.querySelectorAll('.main .chd-btn')].filter((b) => b.querySelector('svg') && /Quit|Avsluta/.test(b.textContent)).length,
        // one column: the card stands where the actions stood, above the on/off control
        cardAboveOnOff: top('.quick-card') < top('.chd-onoff-btn'),
        cardBelowStatus: top('.quick-card') > top('.verdict')
      };
    });
    expect(layout).toEqual({ actions: 0, banner: 0, quitButtons: 1, cardAboveOnOff: viewport.width < 740, cardBelowStatus: true });
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.quick-card').waitFor({ state: 'detached' });
    await expect(page.locator('.actions').count()).resolves.toBe(1);
    await expect(page.locator('.update-banner').count()).resolves.toBe(1);
    await page.close();
  });

  // When the card goes from under the keyboard focus, the focus goes beside
  // the on/off control: a shaking hand's second Enter must not switch
  // steadying back on, and the next Tab reaches the control. A report's
  // chips are disabled while it is on its way, which drops the focus from
  // the chip the person pressed; it goes on all the same.
  // In one column the control stands near the window's foot, where the
  // notice of the report comes up: the focus is shown clear of it.
  const WIDE = { width: 880, height: 640 };
  const NARROW = { width: 460, height: 600 };
  it.each([
    ['“Just a break”', 0, 0, 'en', WIDE], ['a reason', 0, 2, 'en', WIDE], ['a reason', 20, 2, 'en', WIDE],
    ['a reason', 60, 2, 'en', WIDE], ['a reason', 300, 2, 'en', WIDE], ['a reason', 60, 2, 'sv', NARROW]
  ])('closed from the keyboard with %s, it puts the focus beside the on/off control, where Tab reaches it (the host answering after %d ms; chip %d, %s, %o)', async (_, ms, chip, locale, viewport) => {
    const page = await openShell(scriptedShell(ms ? { delay: { submit_feedback: ms } } : {}), { locale, viewport });
    await pauseWithCard(page);
    await keyboardTo(page, page.locator('.quick-chip').nth(chip));
    await page.keyboard.press('Enter');
    await page.locator('.quick-card').waitFor({ state: 'detached' });
    await expect(focused(page)).resolves.toEqual({ on: 'onoff-block', visible: true });
    if (chip !== 0) await page.locator('.toast-wrap').waitFor();
    const shown = () => {
      const r = document.activeElement.getBoundingClientRect();
      const view = document.querySelector('.app-main').getBoundingClientRect();
      const covered = [...document.querySelectorAll('.toast-wrap')].some((w) => {
        const t = w.getBoundingClientRect();
        return r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
      });
      return { inView: r.top >= view.top - 0.5 && r.bottom <= view.bottom + 0.5, covered };
    };
    // the notice rises in over a moment; the view makes room once it stands
    await page.waitForFunction((f) => { const s = eval(f)(); return s.inView && !s.covered; }, `(${shown})`, { timeout: 5000 }).catch(() => {});
    await expect(page.evaluate(shown)).resolves.toEqual({ inView: true, covered: false });
    await page.keyboard.press('Tab');
    await expect(focused(page)).resolves.toMatchObject({ on: 'chd-onoff-btn' });
    await page.keyboard.press('Shift+Tab');
    await expect(page.evaluate(() => !!document.activeElement.closest('.main'))).resolves.toBe(true);
    await page.close();
  });
});

/** A paused host with the quick card up. */
async function pauseWithCard(page) {
  await push(page, { armed: true, verdict_key: 'helping' });
  await push(page, { armed: true, enabled: false, verdict_key: 'paused' });
  await page.locator('.quick-card').waitFor();
}
/** Puts the focus on a control as the keyboard does: on the one before it, then Tab. */
async function keyboardTo(page, locator) {
  await locator.evaluate((el) => {
    const all = [...document.querySelectorAll('button:not([disabled]), textarea, input, [tabindex]:not([tabindex="-1"])')];
    all[all.indexOf(el) - 1].focus();
  });
  await page.keyboard.press('Tab');
  await expect(locator.evaluate((el) => document.activeElement === el)).resolves.toBe(true);
}
/** Where the keyboard focus is (the first class of the element), and whether it shows its ring. */
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const known = ['onoff-block', 'chd-onoff-btn', 'quick-chip', 'chd-btn', 'strength-btn'].find((c) => el.classList.contains(c));
  return { on: el === document.body ? 'body' : known ?? el.tagName, visible: el.matches(':focus-visible') };
});
/** Waits until the control has the focus. */
async function untilFocused(locator) {
  await locator.page().waitForFunction((el) => document.activeElement === el, await locator.elementHandle(), { timeout: 5000 });
}
/**
 * Waits until the browser has drawn `count` frames (on the real clock, also
 * under the page's paused fake one): what a key press or a layout change
 * starts, a scroll above all, shows by then.
 */
const framesDrawn = (page, count = 2) => page.evaluate(async (count) => {
  for (let i = 0; i < count; i += 1) {
    await new Promise((done) => {
      const watch = new ResizeObserver(() => { watch.disconnect(); done(); });
      watch.observe(document.body);
    });
  }
}, count);
/**
 * Scrolls an element by `by` px as the page would and waits until the page
 * has seen the scroll (it hears of one with a frame); then, on the paused
 * clock, waits out the hold on what the scroll moved, as a person waits to
 * see the control stand still.
 */
async function scrollAndSettle(page, scroller, by) {
  const moved = await scroller.evaluate((el, by) => {
    window.__scrollSeen = false;
    addEventListener('scroll', () => (window.__scrollSeen = true), { capture: true, once: true });
    const before = el.scrollTop;
    // the person's wheel comes first, so the page takes the scroll as theirs
    // (a scroll of the page's own would bring the keyboard focus back)
    el.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: by }));
    el.scrollTop += by;
    return el.scrollTop !== before;
  }, by);
  if (moved) await page.waitForFunction(() => window.__scrollSeen, null, { polling: 10, timeout: 5000 });
  await page.clock.runFor(1000);
}

const HELPING = { armed: true, verdict_key: 'helping' };

describe.concurrent('the on/off control from the keyboard', () => {
  // The block around the control takes no key press of its own, but the
  // control's own press goes through it: Tab to the control, then Enter or
  // Space, switches steadying.
  it.each([['Enter', 'off', false], ['Space', 'off', false], ['Enter', 'on', true], ['Space', 'on', true]])(
    '%s on the control Tab reached switches steadying %s', async (key, _, on) => {
      const page = await openShell(scriptedShell({}), { clock: true });
      if (on) await pauseWithCard(page);
      else await push(page, HELPING);
      await keyboardTo(page, page.locator('.chd-onoff-btn'));
      await page.keyboard.press(key);
      await page.clock.runFor(50);
      await expect(sent(page, 'set_enabled')).resolves.toEqual([{ on }]);
      await page.close();
    });

  // After "Just a break" from the keyboard the focus is on the block beside
  // the control. A key there does nothing at all: Enter and Space switch
  // nothing, and Space does not scroll the view by a page (in one column
  // there is more of the view below). Pressed once the page's hold is over,
  // so that what is tested is the block's own answer to the key.
  it.each(['Enter', 'Space'])('%s on the block beside it neither switches nor scrolls the view (460 x 600)', async (key) => {
    const page = await openShell(scriptedShell({}), { clock: true, viewport: { width: 460, height: 600 } });
    await pauseWithCard(page);
    await keyboardTo(page, page.locator('.quick-chip').first());
    await page.keyboard.press('Enter');
    await page.locator('.quick-card').waitFor({ state: 'detached' });
    await page.clock.runFor(1000);
    await expect(focused(page)).resolves.toEqual({ on: 'onoff-block', visible: true });
    const view = () => page.locator('.app-main').evaluate((el) => ({ top: el.scrollTop, below: el.scrollHeight - el.clientHeight - el.scrollTop }));
    const before = await view();
    expect(before.below).toBeGreaterThan(100);
    await page.keyboard.press(key);
    await page.clock.runFor(50);
    await framesDrawn(page);
    await expect(view()).resolves.toEqual(before);
    await expect(sent(page, 'set_enabled')).resolves.toEqual([]);
    await expect(focused(page)).resolves.toEqual({ on: 'onoff-block', visible: true });
    await page.close();
  });
});

describe.concurrent('the keyboard focus after a report', () => {
  // Enter twice, as a shaking hand presses it, on the page's paused clock:
  // the second lands where the first put the focus.
  it.each([['“Just a break”', 0, 150, 0], ['a reason', 0, 150, 2], ['a reason', 0, 400, 2], ['a reason', 60, 150, 2], ['a reason', 60, 400, 2]])(
    'a second Enter after %s from the keyboard changes nothing (the host answering after %d ms, the Enters %d ms apart)', async (_, ms, gap, chip) => {
      const page = await openShell(scriptedShell(ms ? { delay: { submit_feedback: ms } } : {}), { clock: true });
      await pauseWithCard(page);
      await keyboardTo(page, page.locator('.quick-chip').nth(chip));
      await page.keyboard.press('Enter');
      await page.clock.runFor(gap);
      await page.keyboard.press('Enter');
      await page.clock.runFor(1000);
      await expect(page.locator('.quick-card').count()).resolves.toBe(0);
      await expect(sent(page, 'set_enabled')).resolves.toEqual([]);
      await expect(sent(page, 'submit_feedback')).resolves.toHaveLength(chip === 0 ? 0 : 1);
      await expect(focused(page)).resolves.toEqual({ on: 'onoff-block', visible: true });
      await page.close();
    });

  // The pressed control is disabled while its report is on its way, and the
  // focus falls to the page body; a Tab meanwhile moves it on. Whether the
  // report then goes (the card with it) or fails (the control enabled
  // again), the focus stays where the person put it.
  it.each([['a quick reason', 'went'], ['a quick reason', 'failed'], ['the dialog’s Send', 'failed']])(
    'a focus the person moved on while the report from %s was on its way stays where they put it when the report %s', async (from, outcome) => {
      const page = await openShell(scriptedShell({ hold: ['submit_feedback'] }));
      let control;
      if (from === 'a quick reason') {
        await pauseWithCard(page);
        control = page.locator('.quick-chip').nth(2);
      } else {
        await push(page, HELPING);
        await openFeedback(page);
        await answerAll(page);
        control = page.locator('.chd-dialog-foot .chd-btn').last();
      }
      await keyboardTo(page, control);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement === document.body, null, { timeout: 5000 });
      await page.keyboard.press('Tab');
      const movedTo = await focused(page);
      const movedToElement = await page.evaluateHandle(() => document.activeElement);
      expect(['body', 'quick-chip', 'onoff-block']).not.toContain(movedTo.on);
      await page.evaluate((ok) => window.__release('submit_feedback', ok), outcome === 'went');
      if (outcome === 'went') {
        await page.locator('.quick-card').waitFor({ state: 'detached' });
      } else {
        await page.locator('.chd-toast').waitFor();
        await page.waitForFunction((el) => !el.disabled, await control.elementHandle(), { timeout: 5000 });
      }
      await expect(focused(page)).resolves.toEqual(movedTo);
      await expect(page.evaluate((el) => document.activeElement === el, movedToElement)).resolves.toBe(true);
      await page.close();
    });

  // After a failure the chip has the focus back; then the person goes
  // elsewhere, and later the card goes (steadying switched on again, by
  // the hotkey say): the focus stays where the person left it, also on
  // the page body, where a tap beside the controls leaves it.
  it.each([
    ['on the page body, after a tap beside the controls', 'body', async (page) => {
      const text = await page.locator('.verdict-msg').boundingBox();
      await page.mouse.click(text.x + 4, text.y + text.height / 2);
    }],
    ['on a strength button', 'strength-btn', (page) => keyboardTo(page, page.locator('.strength-btn').first())]
  ])('after a failed quick report, the card going later while the focus is %s leaves the focus there', async (_, where, goElsewhere) => {
    const page = await openShell(scriptedShell({ fail: ['submit_feedback'] }));
    await pauseWithCard(page);
    const chip = page.locator('.quick-chip').nth(2);
    await keyboardTo(page, chip);
    await page.keyboard.press('Enter');
    await page.locator('.chd-toast').waitFor();
    await untilFocused(chip);
    await goElsewhere(page);
    const at = async () => (await focused(page)).on;
    await expect(at()).resolves.toBe(where);
    await push(page, HELPING);
    await page.locator('.quick-card').waitFor({ state: 'detached' });
    await framesDrawn(page);
    await expect(at()).resolves.toBe(where);
    await page.close();
  });

  // The pressed control is disabled while its report is on its way, and the
  // focus falls to the page body; after a failure it is back on the control,
  // with its ring, so that Enter tries again and Tab goes on from there.
  // the second report's notice is looked for beside the first one's
  it('a quick report that failed gives the focus back to its chip', async () => {
    const page = await openShell(scriptedShell({ fail: ['submit_feedback'], delay: { submit_feedback: 300 } }) + NOTICES_STAY);
    await pauseWithCard(page);
    const chip = page.locator('.quick-chip').nth(2);
    await keyboardTo(page, chip);
    await page.keyboard.press('Enter');
    await page.locator('.chd-toast').waitFor();
    await untilFocused(chip);
    await expect(focused(page)).resolves.toEqual({ on: 'quick-chip', visible: true });
    // a focus the page gave holds a key press for a moment: a person sees the chip settle first
    await settled(page);
    await page.keyboard.press('Enter');
    await page.locator('.chd-toast').nth(1).waitFor();
    await expect(sent(page, 'submit_feedback')).resolves.toHaveLength(2);
    await untilFocused(chip);
    await page.keyboard.press('Tab');
    await expect(page.locator('.quick-chip').nth(3).evaluate((el) => document.activeElement === el)).resolves.toBe(true);
    await page.close();
  });

  // the second report's notice is looked for beside the first one's
  it('a report the dialog could not send gives the focus back to Send', async () => {
    const page = await openShell(scriptedShell({ fail: ['submit_feedback'], delay: { submit_feedback: 300 } }) + NOTICES_STAY);
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    await answerAll(page);
    const send = page.locator('.chd-dialog-foot .chd-btn').last();
    await keyboardTo(page, send);
    await page.keyboard.press('Enter');
    await page.locator('.chd-toast').waitFor();
    await untilFocused(send);
    await expect(focused(page)).resolves.toEqual({ on: 'chd-btn', visible: true });
    await expect(page.locator('.chd-dialog').count()).resolves.toBe(1);
    await settled(page);
    await page.keyboard.press('Enter');
    await page.locator('.chd-toast').nth(1).waitFor();
    await expect(sent(page, 'submit_feedback')).resolves.toHaveLength(2);
    await untilFocused(send);
    await page.keyboard.press('Shift+Tab');
    await expect(page.locator('.chd-dialog-foot .chd-btn').first().evaluate((el) => document.activeElement === el)).resolves.toBe(true);
    await page.close();
  });
});

// A notice that comes up over the keyboard focus moves the view so that the
// focus shows above it. A control focused by a tap is where the finger
// is: the view stays. In one column a strength button is brought to the
// window's foot, the person taps "Start with Windows" (which the host then
// refuses, with a notice) and puts the focus on the button, then the
// notice comes.
describe.concurrent('a notice over the focus', () => {
  it.each([['a pointer', 'leaves the view where it was', false], ['the keyboard', 'moves the view to show the focus above it', true]])(
    'coming up over a control focused by %s, it %s (460 x 600)', async (_, __, moves) => {
      const page = await openShell(scriptedShell({ hold: ['set_autostart'] }), { viewport: { width: 460, height: 600 }, clock: true, reducedMotion: 'reduce' });
      await push(page, HELPING);
      const view = page.locator('.app-main');
      const tapAt = async (locator) => {
        const box = await locator.boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      };
      await scrollAndSettle(page, view, 2000);
      await tapAt(page.getByRole('switch', { name: 'Start with Windows' }));
      await expect(sent(page, 'set_autostart')).resolves.toEqual([{ enabled: true }]);
      const button = page.locator('.strength-btn').nth(1);
      // its foot 30 px above the window's, where the notice will stand
      const toFoot = async () => {
        const box = await button.boundingBox();
        await scrollAndSettle(page, view, box.y + box.height - (600 - 30));
      };
      if (moves) {
        await keyboardTo(page, button);
        await toFoot();
      } else {
        await toFoot();
        await tapAt(button);
        await expect(sent(page, 'set_preset')).resolves.toHaveLength(1);
      }
      await expect(focused(page)).resolves.toEqual({ on: 'strength-btn', visible: moves });
      const before = await view.evaluate((el) => el.scrollTop);
      await page.evaluate(() => window.__release('set_autostart', false));
      await page.locator('.toast-wrap').waitFor();
      await framesDrawn(page);
      const after = await page.evaluate(() => {
        const r = document.activeElement.getBoundingClientRect();
        const t = document.querySelector('.toast-wrap').getBoundingClientRect();
        return { scrollTop: document.querySelector('.app-main').scrollTop, covered: r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top };
      });
      expect({ moved: after.scrollTop !== before, covered: after.covered }).toEqual({ moved: moves, covered: !moves });
      await expect(focused(page)).resolves.toEqual({ on: 'strength-btn', visible: moves });
      await page.close();
    });
});

// In a short window the dialog's panel scrolls as a whole and its footer
// stands over the panel's bottom edge. Every control Tab reaches, forward
// and back, is shown whole between the panel's top and the footer, or,
// when it is taller than that room (a notice at the top leaves the form
// little), from its top, filling the room. Driven from the keyboard alone
// on the page's paused clock, so that a notice stays while the focus goes
// round.
const SHORT_WINDOWS = [
  ['en', { width: 440, height: 320 }], ['sv', { width: 440, height: 320 }],
  ['en', { width: 460, height: 400 }], ['sv', { width: 460, height: 400 }]
];
describe.concurrent('the keyboard focus in the feedback dialog of a short window', () => {
  it.each(SHORT_WINDOWS.flatMap(([locale, viewport]) => ['empty', 'answered', 'under a notice'].map((form) => [form, locale, viewport])))(
    'every control Tab reaches stands clear of the footer (%s form, %s, %o)', async (form, locale, viewport) => {
      const page = await openShell(scriptedShell({ fail: ['submit_feedback'] }), { viewport, locale, clock: true, reducedMotion: 'reduce' });
      await push(page, { armed: true, verdict_key: 'helping' });
      await page.locator('.actions .chd-btn').first().focus();
      await page.keyboard.press('Enter');
      await page.locator('.chd-dialog').waitFor();
      if (form !== 'empty') {
        for (const group of [0, 1, 2]) {
          await page.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1).focus();
          await page.keyboard.press('Enter');
        }
      }
      if (form === 'under a notice') {
        await page.locator('.chd-dialog-foot .chd-btn').last().focus();
        await page.keyboard.press('Enter');
        await page.locator('.toast-wrap').waitFor();
      }
      await page.locator('.chd-dialog-close').focus();
      await page.locator('.chd-dialog').evaluate((el) => el.scrollTo(0, 0));
      const stops = await page.locator('.chd-dialog').evaluate((el) => el.querySelectorAll('button:not([disabled]), textarea, input').length);
      const look = () => page.evaluate(() => {
        const el = document.activeElement;
        const r = el.getBoundingClientRect();
        const panel = document.querySelector('.chd-dialog').getBoundingClientRect();
        const bottom = el.closest('.chd-dialog-foot') ? panel.bottom : document.querySelector('.chd-dialog-foot').getBoundingClientRect().top;
        const room = bottom - panel.top;
        const whole = r.top >= panel.top - 0.5 && r.bottom <= bottom + 0.5;
        const fromTop = r.height > room && r.top >= panel.top - 0.5 && r.top <= panel.top + 10 && r.bottom >= bottom;
        const name = (el.getAttribute('aria-label') || el.textContent || el.className).trim().slice(0, 24);
        return { name, shown: whole ? 'whole' : fromTop ? 'from its top' : `${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(panel.top)}..${Math.round(bottom)}` };
      });
      const misplaced = [];
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < stops; i += 1) {
          await page.keyboard.press(key);
          const at = await look();
          if (at.shown !== 'whole' && at.shown !== 'from its top') misplaced.push(`${key} to ${at.name}: ${at.shown}`);
        }
      }
      expect(misplaced).toEqual([]);
      if (form === 'under a notice') await expect(page.locator('.toast-wrap').count()).resolves.toBe(1);
      await page.close();
    });
});

// Only a focus that Tab moves is brought into view whole. A tap on a
// control the short dialog shows only in part takes the press where the
// finger is: scrolling the panel on that focus would pull the control
// away under the finger between press and release. Each control is
// placed at an edge of the panel's room (a sticky footer below, the
// panel's top above), shown in part, and tapped at the middle of what
// shows, once it stands still.
const PARTLY_SHOWN = [
  ['an answer, cut by the footer', (p) => p.locator('.fb-choice').first(), 'foot',
    (el) => el.getAttribute('aria-checked') === 'true'],
  ['a choice of the third question, cut by the panel’s top', (p) => p.locator('.fb-dialog [role=radiogroup]').nth(2).locator('[role=radio]').first(), 'top',
    (el) => el.getAttribute('aria-checked') === 'true'],
  ['the message box, cut by the footer', (p) => p.locator('.fb-textarea'), 'foot',
    (el) => document.activeElement === el]
];
describe.concurrent('a tap in the feedback dialog of a short window', () => {
  it.each(PARTLY_SHOWN.flatMap(([name, ...c]) => ['en', 'sv'].map((locale) => [name, locale, ...c])))(
    'a tap on %s takes the press and leaves the panel where it was (%s, 440 x 320)', async (_, locale, control, edge, took) => {
      const page = await openShell(scriptedShell({}), { viewport: { width: 440, height: 320 }, locale, clock: true, reducedMotion: 'reduce' });
      await push(page, HELPING);
      await page.locator('.actions .chd-btn').first().focus();
      await page.keyboard.press('Enter');
      const panel = page.locator('.chd-dialog');
      await panel.waitFor();
      const target = control(page);
      // what of the control shows between the panel's top and the footer
      const shown = () => target.evaluate((el) => {
        const d = document.querySelector('.chd-dialog');
        const top = d.getBoundingClientRect().top + d.clientTop;
        const bottom = document.querySelector('.chd-dialog-foot').getBoundingClientRect().top;
        const r = el.getBoundingClientRect();
        return { top: Math.max(r.top, top), bottom: Math.min(r.bottom, bottom), whole: r.top >= top && r.bottom <= bottom, edge: { top, bottom }, box: r.toJSON() };
      });
      const at = await shown();
      // 24 px of it showing at the edge
      const by = edge === 'foot' ? at.box.top - (at.edge.bottom - 24) : at.box.top - (at.edge.top - (at.box.height - 24));
      await scrollAndSettle(page, panel, by);
      const before = await shown();
      expect(before.whole).toBe(false);
      expect(before.bottom - before.top).toBeGreaterThanOrEqual(20);
      const scrolled = await panel.evaluate((el) => el.scrollTop);
      await page.mouse.click(before.box.x + before.box.width / 2, (before.top + before.bottom) / 2);
      await page.clock.runFor(50);
      await framesDrawn(page);
      const after = { scrolledBy: (await panel.evaluate((el) => el.scrollTop)) - scrolled, took: await target.evaluate(took) };
      expect(after).toEqual({ scrolledBy: 0, took: true });
      await page.close();
    });
});

describe.concurrent('the feedback dialog at a large text scale', () => {
  // 460 x 600 and 880 x 640 windows at 125 to 200 %
  it.each([
    ['en', { width: 320, height: 600 }], ['sv', { width: 320, height: 600 }],
    ['en', { width: 360, height: 640 }], ['sv', { width: 360, height: 640 }]
  ])('in a narrow window every label stays in its tile and the footer wraps inside (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({}), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    const misfits = await page.evaluate(() => {
      const box = document.querySelector('.chd-dialog').getBoundingClientRect();
      const out = [];
      for (const tile of document.querySelectorAll('.fb-choice, .fb-chip')) {
        const t = tile.getBoundingClientRect();
        const label = tile.querySelector('.fb-choice-label') ?? tile;
        const range = document.createRange();
        range.selectNodeContents(label);
        const r = range.getBoundingClientRect();
        if (r.left < t.left - 0.5 || r.right > t.right + 0.5 || label.scrollWidth > label.clientWidth + 1) out.push(label.textContent.trim());
      }
      for (const b of document.querySelectorAll('.chd-dialog-foot .chd-btn')) {
        const r = b.getBoundingClientRect();
        if (r.left < box.left || r.right > box.right || b.scrollWidth > b.clientWidth + 1) out.push(`footer: ${b.textContent.trim()}`);
      }
      const words = document.createRange();
      words.selectNodeContents(document.querySelector('.chd-dialog-title'));
      const title = words.getBoundingClientRect();
      const close = document.querySelector('.chd-dialog-close').getBoundingClientRect();
      if (title.right > close.left && title.top < close.bottom) out.push('title under the close button');
      return out;
    });
    expect(misfits).toEqual([]);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true });
    await page.close();
  });

  it.each(['en', 'sv'])('in a short window the form keeps room to be used (%s, 440 x 320)', async (locale) => {
    const page = await openShell(scriptedShell({}), { viewport: { width: 440, height: 320 }, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    // scrolled to the questions, the panel shows them above its footer
    const room = await page.evaluate(() => {
      const form = document.querySelector('.fb-form');
      form.scrollIntoView({ block: 'start', behavior: 'instant' });
      const f = form.getBoundingClientRect();
      const foot = document.querySelector('.chd-dialog-foot').getBoundingClientRect();
      return Math.min(f.bottom, foot.top) - Math.max(f.top, document.querySelector('.chd-dialog').getBoundingClientRect().top);
    });
    expect(room).toBeGreaterThanOrEqual(150);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true });
    await answerAll(page);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true });
    await page.close();
  });
});
