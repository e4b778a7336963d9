import { describe, expect, it } from 'vitest';
import { useServedPages } from './served-pages.mjs';

const served = useServedPages();

/**
 * A scripted shell: answers from a table, `fail` commands reject, `hold`
 * commands wait for window.__release(command, ok); window.__push(snapshot)
 * sends a snapshot event as the host would.
 */
function scriptedShell({ answers = {}, fail = [], hold = [] }) {
  return `(() => {
    const answers = ${JSON.stringify({
      get_app_info: { version: '1.0.0', os: 'x', platform_kind: 'windows', dev_shell: false, consent_copy_version: 3, verdict_keys: [], captured_fields: [], telemetry_configured: true },
      get_consent: { decided: true, accepted: true, decided_at_ms: 1, copy_version: 3 },
      get_autostart: false,
      check_for_update: { available: false, currentVersion: '1.0.0', latestVersion: null, actionUrl: null, isStoreUrl: false },
      ...answers
    })};
    const fail = ${JSON.stringify(fail)};
    const hold = ${JSON.stringify(hold)};
    const callbacks = new Map();
    const held = {};
    let snapshotCb = null;
    let next = 1;
    window.__sent = [];
    window.__push = (s) => snapshotCb && snapshotCb({ payload: s });
    window.__release = (command, ok) => { const h = held[command].shift(); ok ? h.resolve(answers[command] ?? null) : h.reject('server'); };
    window.__CALMHAND_SHELL__ = {
      invoke(command, args) {
        window.__sent.push([command, args]);
        if (command === 'plugin:event|listen') {
          if (args.event === 'host://snapshot') snapshotCb = callbacks.get(args.handler);
          return Promise.resolve(7);
        }
        if (command === 'plugin:event|unlisten') return Promise.resolve(null);
        if (hold.includes(command)) return new Promise((resolve, reject) => (held[command] ||= []).push({ resolve, reject }));
        if (fail.includes(command)) return Promise.reject('refused');
        return Promise.resolve(command in answers ? answers[command] : null);
      },
      transformCallback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      unregisterListener() {}
    };
  })();`;
}

const SNAP = {
  verdict_key: 'cant_confirm', armed: false, disarmed_reason: null, enabled: true, preset: 'steady_smoother', precision: false,
  steadiness_pct: 0, tremor_drop_db: null, intent_gain: null, proves_steadiness: false, echo_mismatches: 0, echo_starvations: 0,
  suspensions: 0, platform_kind: 'windows', dev_shell: false, quit_hotkey: null, pause_hotkey: null
};

async function openShell(script, { viewport = { width: 880, height: 640 }, clock = false, locale = 'en' } = {}) {
  const page = await served.browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.addInitScript(`localStorage.setItem('calmhand.locale', '${locale}')`);
  if (clock) await page.clock.install();
  await page.addInitScript(script);
  await page.goto(served.app.url + '/');
  await page.waitForFunction(() => window.__sent.some(([c, a]) => c === 'plugin:event|listen' && a.event === 'host://snapshot'), null, { timeout: 10000 });
  await page.locator('.main').waitFor();
  return page;
}
const push = (page, over = {}) => page.evaluate((s) => window.__push(s), { ...SNAP, ...over });
const sent = (page, command) => page.evaluate((c) => window.__sent.filter(([x]) => x === c).map(([, a]) => a), command);
const label = (page) => page.locator('.verdict-label').textContent();

describe('the main view in a scripted shell', () => {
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
    await page.waitForFunction(() => window.__sent.some(([c, a]) => c === 'plugin:event|listen' && a.event === 'host://snapshot'));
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
    await page.getByRole('button', { name: 'Try again' }).click();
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
    await page.locator('.prow', { hasText: 'Start with Windows' }).locator('.plabel').click();
    await page.locator('.chd-toast', { hasText: 'Couldn’t update startup setting' }).waitFor();
    await expect(sw.getAttribute('aria-checked')).resolves.toBe('false');
    await expect(sent(page, 'set_autostart')).resolves.toEqual([{ enabled: true }]);
    await page.close();
  });

  it.each([
    ['en', { width: 460, height: 600 }], ['en', { width: 880, height: 640 }],
    ['sv', { width: 460, height: 600 }], ['sv', { width: 880, height: 640 }]
  ])('two taps 150 ms apart on the on/off control (%s, %o) both land on it and send no report', async (locale, viewport) => {
    const page = await openShell(scriptedShell({}), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.chd-onoff.on').waitFor();
    await page.evaluate(() => {
      window.__taps = [];
      document.addEventListener('pointerdown', (e) => window.__taps.push(e.target.closest('button')?.className ?? e.target.tagName), true);
    });
    const control = page.locator('.chd-onoff-btn');
    await control.scrollIntoViewIfNeeded();
    const box = await control.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.click(x, y);
    const first = Date.now();
    // the host answers the pause: the quick card comes up
    await push(page, { enabled: false, verdict_key: 'paused' });
    await page.locator('.quick-chip').first().waitFor();
    await page.waitForFunction((t) => Date.now() >= t, first + 150, { timeout: 5000 });
    await page.mouse.click(x, y);
    const taps = await page.evaluate(() => window.__taps);
    expect(taps).toHaveLength(2);
    for (const tap of taps) expect(tap).toContain('chd-onoff-btn');
    await expect(sent(page, 'set_enabled')).resolves.toEqual([{ on: false }, { on: true }]);
    await expect(sent(page, 'submit_feedback')).resolves.toEqual([]);
    await expect(page.locator('.chd-toast').count()).resolves.toBe(0);
    await page.close();
  });

  it.each([
    ['en', { width: 460, height: 600 }], ['en', { width: 880, height: 640 }],
    ['sv', { width: 460, height: 600 }], ['sv', { width: 880, height: 640 }]
  ])('a second tap on the spot of a chip that closed the card does nothing (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({}), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await push(page, { enabled: false, verdict_key: 'paused' });
    const chip = page.locator('.quick-chip').first();
    await chip.waitFor();
    await page.locator('.main:not([data-settling])').waitFor();
    await chip.scrollIntoViewIfNeeded();
    const box = await chip.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.click(x, y);
    const first = Date.now();
    await chip.waitFor({ state: 'detached' });
    const before = await page.evaluate(() => window.__sent.length);
    await page.waitForFunction((t) => Date.now() >= t, first + 150, { timeout: 5000 });
    await page.mouse.click(x, y);
    await expect(page.evaluate((n) => window.__sent.slice(n).map(([c]) => c), before)).resolves.toEqual([]);
    await expect(page.locator('.chd-dialog').count()).resolves.toBe(0);
    await page.close();
  });

  it('a pause brings the quick card; two fast presses send one report', async () => {
    const page = await openShell(scriptedShell({ hold: ['submit_feedback'] }));
    await push(page, { armed: true, verdict_key: 'helping' });
    await push(page, { enabled: false, verdict_key: 'paused' });
    await page.locator('.main:not([data-settling])').waitFor();
    const chip = page.locator('.quick-chip', { hasText: 'Still shaky' });
    await chip.click();
    await chip.click({ force: true });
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
    await page.locator('.update-cta').click();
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

async function openFeedback(page) {
  await page.locator('.actions .chd-btn').first().click();
  await page.locator('.chd-dialog').waitFor();
}
async function answerAll(page) {
  for (const i of [0, 1, 2]) await page.locator('.fb-dialog [role=radiogroup]').nth(i).locator('[role=radio]').nth(1).click();
}

describe('the feedback dialog in a short window', () => {
  it.each(BOTH_SIZES_AND_LANGUAGES)('lies inside the window in every state, Send and Cancel in reach (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({ hold: ['submit_feedback'] }), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    const opened = await dialogGeometry(page);
    expect(opened).toMatchObject({ inside: true, cancel: true, send: true });
    expect(opened.hintWidth).toBeGreaterThanOrEqual(150);
    await answerAll(page);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true, hintWidth: null });
    await page.locator('.chd-dialog-foot .chd-btn').last().click();
    await page.waitForFunction(() => window.__sent.some(([c]) => c === 'submit_feedback'), null, { timeout: 5000 });
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true });
    await page.close();
  });

  it.each(BOTH_SIZES_AND_LANGUAGES)('three failure notices cover no part of the open dialog (%s, %o)', async (locale, viewport) => {
    const page = await openShell(scriptedShell({ fail: ['submit_feedback'] }), { viewport, locale });
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    await answerAll(page);
    const send = page.locator('.chd-dialog-foot .chd-btn').last();
    const before = await send.boundingBox();
    for (let n = 1; n <= 3; n += 1) {
      await send.click();
      await page.locator('.toast-wrap').nth(n - 1).waitFor();
      await page.waitForFunction(() => !document.querySelector('.chd-dialog-foot .chd-btn:last-child').disabled, null, { timeout: 5000 });
    }
    const overlaps = () => page.evaluate(() => {
      const d = document.querySelector('.chd-dialog').getBoundingClientRect();
      return [...document.querySelectorAll('.toast-wrap')].filter((w) => {
        const r = w.getBoundingClientRect();
        return r.left < d.right && r.right > d.left && r.top < d.bottom && r.bottom > d.top;
      }).length;
    });
    await expect.poll(overlaps, { timeout: 5000 }).toBe(0);
    await expect(dialogGeometry(page)).resolves.toMatchObject({ inside: true, cancel: true, send: true });
    // Send and Cancel kept their place while the notices came
    expect((await send.boundingBox()).y).toBeCloseTo(before.y, 0);
    await page.close();
  });
});

describe('targets a shaking hand can hit', () => {
  it('a tap anywhere on the name box, edges included, focuses its input; the box is at least 44 px high', async () => {
    const page = await openShell(scriptedShell({}));
    await push(page, { armed: true, verdict_key: 'helping' });
    await openFeedback(page);
    const wrap = page.locator('.fb-dialog .chd-input-wrap');
    await wrap.scrollIntoViewIfNeeded();
    const box = await wrap.boundingBox();
    expect(box.height).toBeGreaterThanOrEqual(44);
    const spots = [[2, 2], [box.width / 2, 2], [box.width - 3, box.height / 2], [box.width / 2, box.height - 2], [4, box.height - 3]];
    for (const [dx, dy] of spots) {
      await page.evaluate(() => document.activeElement?.blur());
      await page.mouse.click(box.x + dx, box.y + dy);
      await expect(page.evaluate(() => document.activeElement?.classList.contains('chd-input'))).resolves.toBe(true);
    }
    await page.close();
  });

  it('both close buttons show the focus ring under keyboard focus', async () => {
    const page = await openShell(scriptedShell({ fail: ['set_autostart'] }));
    await push(page, { armed: true, verdict_key: 'helping' });
    await page.locator('.prow', { hasText: 'Start with Windows' }).locator('.plabel').click();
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

describe('the feedback dialog with the real keyboard', () => {
  it('traps Tab and Shift+Tab, closes on Escape and on the dimmed area, not on the panel', async () => {
    const page = await served.browser.context.newPage();
    await page.goto(served.dev.url + '/');
    await page.getByRole('button', { name: 'Send feedback' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    for (let i = 0; i < 25; i += 1) {
      await page.keyboard.press('Tab');
      await expect(page.evaluate(() => !!document.activeElement.closest('.chd-dialog'))).resolves.toBe(true);
    }
    await page.keyboard.press('Shift+Tab');
    await expect(page.evaluate(() => !!document.activeElement.closest('.chd-dialog'))).resolves.toBe(true);
    await page.locator('.fb-q').first().click();
    await expect(dialog.count()).resolves.toBe(1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Send feedback' }).click();
    await dialog.waitFor();
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });
});

describe('layouts and motion', () => {
  it.each([[739, 'column'], [740, 'row']])('at %d px the consent answers form a %s', async (width, direction) => {
    const page = await served.browser.context.newPage();
    await page.setViewportSize({ width, height: 640 });
    await page.goto(served.dev.url + '/?view=consent');
    await page.locator('.c-actions').waitFor();
    await expect(page.locator('.c-actions').evaluate((el) => getComputedStyle(el).flexDirection)).resolves.toBe(direction);
    const heights = await page.locator('.c-actions .chd-btn').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
    expect(Math.min(...heights)).toBeGreaterThanOrEqual(44);
    await page.close();
  });

  it('a notice rises in, and not at all under reduced motion', async () => {
    const page = await served.browser.context.newPage();
    await page.goto(served.dev.url + '/?feedback=server');
    await page.getByRole('button', { name: 'Send feedback' }).click();
    for (const name of ['Worse', 'Not sure', 'No']) await page.getByRole('radio', { name, exact: true }).click();
    await page.locator('.chd-dialog-foot').getByRole('button', { name: 'Send feedback' }).click();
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
