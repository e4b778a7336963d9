// The edges of the page's hold that the doubled-press tables do not reach:
// a press held down for a moment before it is let go, a press the page
// handles long after it was made, where the focus goes after the page
// removes or disables what had it, and the on/off control's pulse. Each
// case runs on the paused fake clock (the events carry its time) unless
// time itself, or a drawing, is what it tests.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { SHOTS, useServedPages } from './served-pages.mjs';
import { openShell, push, scriptedShell, sent } from './scripted-shell.mjs';
import { FAKE, HELPING, PAUSED, SETTLED_MS, TRACE, UPDATE, framesDrawn, keyboardTo } from './hold-cases.mjs';
import { settled } from './taps.mjs';

const served = useServedPages();

const WIDE = { width: 880, height: 640 };
const NARROW = { width: 460, height: 600 };

/** Runs in the page before its own scripts: the time stamp of every key press, as the page saw it. */
function keyWitness() {
  window.__keys = [];
  addEventListener('keydown', (e) => window.__keys.push(e.timeStamp), { capture: true });
}
const shellFor = ({ answers = {}, fail = [], hold = [], delay = {} } = {}) =>
  scriptedShell({ answers: { set_autostart: true, ...answers }, fail, hold, delay }) + `(${keyWitness})();`;
const open = (host = {}, { viewport = WIDE, locale = 'en', real = false } = {}) =>
  openShell(served, shellFor(host), { viewport, locale, clock: !real, reducedMotion: real ? 'no-preference' : 'reduce' });
const run = (page, ms) => page.clock.runFor(ms);

// The host's commands a press sends (its polls and queries left out).
const commands = (page) => page.evaluate(() => window.__sent.map(([c]) => c)
  .filter((c) => !c.startsWith('plugin:') && !c.startsWith('get_') && c !== 'check_for_update' && c !== 'list_sessions'));

const isFocused = (locator) => locator.evaluate((el) => document.activeElement === el);

/**
 * Where the keyboard focus is (its first class, or body), whether it shows
 * its ring, and whether it stands whole in the window and the view, clear
 * of the notices (those of the notices themselves stand on top).
 */
const focusSeen = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return { on: 'body' };
  const r = el.getBoundingClientRect();
  const within = (box) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  const frame = el.closest('.chd-dialog') ?? el.closest('.app-main');
  const notices = el.closest('.toast-wrap') ? [] : [...document.querySelectorAll('.toast-wrap')].map((w) => w.getBoundingClientRect());
  const covered = notices.some((t) => r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top);
  const whole = within({ top: 0, bottom: innerHeight, left: 0, right: innerWidth }) && (!frame || within(frame.getBoundingClientRect())) && !covered;
  return { on: el.classList[0] ?? el.localName, ring: el.matches(':focus-visible'), whole };
});

const centre = async (locator) => {
  const box = await locator.boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
};

// A switch's hold counts from the press itself: the key-down or the
// pointer-down. A person holds a key or the button down for an ordinary
// 120 to 250 ms before letting go (Space's click comes at key-up, the
// pointer's at pointer-up); a deliberate second press a second after the
// first went down acts, a doubled one 400 ms after it is still held.
const SWITCHES = [
  ['the on/off control', (p) => p.locator('.chd-onoff-btn'), 'set_enabled'],
  ['Precision hold', (p) => p.locator('.mv-switch').first(), 'set_precision'],
  ['Start with Windows', (p) => p.locator('.mv-switch').nth(1), 'set_autostart']
];
const PRESSES = [
  // by, how long held down, when the second press goes down (from the first's down), whether it acts
  ['Space', 250, 1050, true], ['Space', 120, 1000, true], ['Space', 250, 400, false],
  ['the pointer', 250, 1050, true], ['the pointer', 120, 1000, true], ['the pointer', 250, 400, false]
];
describe.concurrent('a switch’s hold counts from the press', () => {
  it.each(SWITCHES.flatMap(([name, control, command]) => PRESSES.map((row) => [name, ...row, { control, command }])))(
    '%s by %s held down %d ms: a second press %d ms after the first went down acts: %s', async (_name, by, downMs, secondAt, acts, { control, command }) => {
      const page = await open();
      try {
        await push(page, HELPING);
        await FAKE.settle(page);
        const target = control(page);
        const [x, y] = await centre(target);
        const down = by === 'Space' ? () => page.keyboard.down(' ') : async () => { await page.mouse.move(x, y); await page.mouse.down(); };
        const up = by === 'Space' ? () => page.keyboard.up(' ') : () => page.mouse.up();
        if (by === 'Space') await keyboardTo(page, target);
        await down();
        await run(page, downMs);
        await up();
        await run(page, secondAt - downMs);
        await down();
        await run(page, downMs);
        await up();
        await run(page, 50);
        await expect(sent(page, command)).resolves.toHaveLength(acts ? 2 : 1);
      } finally {
        await page.close();
      }
    });
});

// Dismissing the update notice from the keyboard leaves the focus beside
// the on/off control, where a key press does nothing: never on Quit, which
// a person pressing again (unsure the first press took) would end the
// program with once the hold is over.
describe.concurrent('the focus after the update notice is dismissed', () => {
  it.each([
    ['Enter', 1000, 'en', NARROW], ['Space', 1500, 'en', NARROW], ['Enter', 1500, 'sv', WIDE], ['Space', 1000, 'sv', WIDE]
  ])('%s on its dismiss, then again %d ms later, sends nothing (%s, %o)', async (key, gap, locale, viewport) => {
    const page = await open({ answers: { check_for_update: UPDATE } }, { viewport, locale });
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      await keyboardTo(page, page.locator('.update-dismiss'));
      const before = (await commands(page)).length;
      await page.keyboard.press(key === 'Space' ? ' ' : key);
      await run(page, gap);
      await page.keyboard.press(key === 'Space' ? ' ' : key);
      await run(page, 50);
      await framesDrawn(page);
      await expect(page.locator('.update-banner').count()).resolves.toBe(0);
      expect((await commands(page)).slice(before)).toEqual([]);
      await expect(focusSeen(page)).resolves.toEqual({ on: 'center', ring: true, whole: true });
      await expect(page.evaluate(() => document.activeElement.classList.contains('onoff-block'))).resolves.toBe(true);
    } finally {
      await page.close();
    }
  });
});

// Start with Windows is disabled while its call runs, which drops the
// focus to the page body; it gets the focus back once enabled, whether the
// host answered or refused, so that Tab goes on from there and a press once
// the hold is over switches it again.
describe.concurrent('Start with Windows keeps the keyboard focus while its call runs', () => {
  it.each([
    ['answering', 40, 'Space', 'en', NARROW], ['answering', 300, 'Enter', 'sv', NARROW], ['answering', 300, 'Space', 'en', WIDE],
    ['refusing', 40, 'Enter', 'en', NARROW], ['refusing', 40, 'Space', 'sv', WIDE]
  ])('the host %s after %d ms (%s, %s, %o)', async (outcome, ms, key, locale, viewport) => {
    const host = { delay: { set_autostart: ms }, fail: outcome === 'refusing' ? ['set_autostart'] : [] };
    const page = await open(host, { viewport, locale });
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      const autostart = page.locator('.mv-switch').nth(1);
      await keyboardTo(page, autostart);
      await page.keyboard.press(key === 'Space' ? ' ' : key);
      await run(page, ms + 20);
      if (outcome === 'refusing') await page.locator('.toast-wrap').waitFor();
      await expect(autostart.isDisabled()).resolves.toBe(false);
      await expect(isFocused(autostart)).resolves.toBe(true);
      await expect(autostart.evaluate((el) => el.matches(':focus-visible'))).resolves.toBe(true);
      // a deliberate press once the hold is over acts, and Tab goes on from the switch
      await FAKE.settle(page);
      await page.keyboard.press(key === 'Space' ? ' ' : key);
      await run(page, ms + 20);
      await expect(sent(page, 'set_autostart')).resolves.toHaveLength(2);
      await expect(isFocused(autostart)).resolves.toBe(true);
    } finally {
      await page.close();
    }
  });
});

// After "Just a break" from the keyboard in one column, the focus goes to
// the block around the on/off control, below the actions that come back:
// the block is brought into view whole, its state lines and the ring's
// foot inside the window.
describe.concurrent('the block beside the on/off control after “Just a break”', () => {
  it.each(['en', 'sv'])('shows whole in a 460 x 600 window (%s)', async (locale) => {
    const page = await open({}, { viewport: NARROW, locale });
    try {
      await push(page, HELPING);
      await push(page, PAUSED);
      await page.locator('.quick-card').waitFor();
      await FAKE.settle(page);
      await keyboardTo(page, page.locator('.quick-chip').first());
      await page.keyboard.press('Enter');
      await page.locator('.quick-card').waitFor({ state: 'detached' });
      await run(page, 50);
      await framesDrawn(page);
      await expect(focusSeen(page)).resolves.toEqual({ on: 'center', ring: true, whole: true });
      const inWindow = await page.evaluate(() => ['.onoff-block', '.chd-onoff-btn', '.chd-onoff-state', '.chd-onoff-hint']
        .map((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [s, r.top >= 0 && r.bottom <= innerHeight]; }));
      expect(Object.fromEntries(inWindow)).toEqual({ '.onoff-block': true, '.chd-onoff-btn': true, '.chd-onoff-state': true, '.chd-onoff-hint': true });
      await page.screenshot({ path: join(SHOTS, `paused-block-${locale}-460x600.png`) });
    } finally {
      await page.close();
    }
  });
});

// A tap on a switch's row text acts on the switch; a second tap on it (or
// on the switch) right after the first flipped the switch is held.
describe.concurrent('a doubled tap on a switch’s row', () => {
  const rowText = (n) => (p) => p.locator('.prow').nth(n).locator('.plabel');
  const theSwitch = (n) => (p) => p.locator('.mv-switch').nth(n);
  it.each([
    ['Precision hold', 'its row text', 'its row text', 150, rowText(0), rowText(0), 'set_precision'],
    ['Precision hold', 'the switch', 'its row text', 400, theSwitch(0), rowText(0), 'set_precision'],
    ['Start with Windows', 'its row text', 'its row text', 400, rowText(1), rowText(1), 'set_autostart'],
    ['Start with Windows', 'its row text', 'the switch', 150, rowText(1), theSwitch(1), 'set_autostart']
  ])('%s: a tap on %s, then on %s %d ms later, flips it once', async (_, _first, _second, gap, first, second, command) => {
    const page = await open();
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      await page.mouse.click(...(await centre(first(page))));
      await run(page, gap);
      await page.mouse.click(...(await centre(second(page))));
      await run(page, 50);
      await expect(sent(page, command)).resolves.toHaveLength(1);
      await expect(theSwitch(command === 'set_precision' ? 0 : 1)(page).getAttribute('aria-checked')).resolves.toBe('true');
    } finally {
      await page.close();
    }
  });
});

// A key press counts by when it was made, however late the page handles
// it: a second press stamped 300 ms after the first and handled a second
// after it is held. Real time, since it is the press's own stamp against
// the page's clock that is tested; the press is sent with its stamp as the
// system stamps input (the protocol takes seconds since the epoch).
describe.concurrent('a key press judged by its own time stamp', () => {
  const KEYS = {
    Enter: { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' },
    Space: { key: ' ', code: 'Space', windowsVirtualKeyCode: 32, text: ' ' }
  };
  it.each(['Enter', 'Space'])('%s on a switch, stamped 300 ms after the press that flipped it and handled 1000 ms after, is held', async (key) => {
    const page = await open({}, { real: true });
    try {
      await push(page, HELPING);
      await settled(page);
      const precision = page.locator('.mv-switch').first();
      await keyboardTo(page, precision);
      await page.keyboard.press(KEYS[key].key);
      await expect(sent(page, 'set_precision')).resolves.toHaveLength(1);
      const [first, pressed] = await page.evaluate(() => [window.__keys.at(-1), window.__keys.length]);
      await page.waitForFunction((t) => performance.now() >= t, first + 1000, { timeout: 10000 });
      const origin = await page.evaluate(() => performance.timeOrigin);
      const cdp = await page.context().newCDPSession(page);
      const { text, ...keyUp } = KEYS[key];
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...KEYS[key], timestamp: (origin + first + 300) / 1000 });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...keyUp, timestamp: (origin + first + 400) / 1000 });
      await expect(page.evaluate(() => window.__keys.length)).resolves.toBe(pressed + 1);
      // the page saw the stamp, not the time it handled the press
      const seen = await page.evaluate(() => window.__keys.at(-1));
      expect(Math.abs(seen - (first + 300))).toBeLessThan(5);
      await expect(sent(page, 'set_precision')).resolves.toHaveLength(1);
      await expect(precision.getAttribute('aria-checked')).resolves.toBe('true');
    } finally {
      await page.close();
    }
  });
});

// The on/off control that is on draws its pulse: a disc of the glow under
// the button, as large as the button, swelling out around it. The button's
// face is drawn as it is without the pulse; around the button the pulse
// shows. Real time with motion, the pulse held at a quarter of its round
// (half faded, 3 px out) so that what is drawn does not move.
/** The largest difference of one colour channel between two screenshots of one size. */
async function largestStep(a, b) {
  const blank = await served.browser.newPage();
  try {
    return await blank.evaluate(async ([a, b]) => {
      const pixels = async (png) => {
        const img = new Image();
        img.src = `data:image/png;base64,${png}`;
        await img.decode();
        const canvas = new OffscreenCanvas(img.width, img.height);
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height).data;
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      let most = 0;
      for (let i = 0; i < x.length; i += 1) most = Math.max(most, Math.abs(x[i] - y[i]));
      return most;
    }, [a.toString('base64'), b.toString('base64')]);
  } finally {
    await blank.close();
  }
}
describe.concurrent('the on/off control’s pulse', () => {
  it.each(['en', 'sv'])('is drawn under the button, not over its face (%s)', async (locale) => {
    const page = await open({}, { real: true, locale });
    try {
      await push(page, HELPING);
      await settled(page);
      const button = page.locator('.chd-onoff-btn');
      const pulse = await button.evaluate((el) => {
        const onoff = el.closest('.chd-onoff');
        const disc = getComputedStyle(onoff, '::before');
        const anim = document.getAnimations().find((a) => a.animationName === 'chd-onoff-pulse' && a.effect.target === onoff);
        if (anim) {
          anim.pause();
          anim.currentTime = anim.effect.getComputedTiming().duration / 4;
        }
        return { running: !!anim, width: disc.width, height: disc.height, button: `${el.offsetWidth}px` };
      });
      expect(pulse).toEqual({ running: true, width: pulse.button, height: pulse.button, button: '96px' });
      await framesDrawn(page);
      const box = await button.boundingBox();
      // the face: the square inside the round button; around: 12 px out on every side
      const inset = box.width * 0.18;
      const face = { x: box.x + inset, y: box.y + inset, width: box.width - 2 * inset, height: box.height - 2 * inset };
      const around = { x: box.x - 12, y: box.y - 12, width: box.width + 24, height: box.height + 24 };
      const shoot = async () => [await page.screenshot({ clip: face }), await page.screenshot({ clip: around })];
      const [faceWith, aroundWith] = await shoot();
      await page.addStyleTag({ content: '.chd-onoff.on::before { visibility: hidden !important; }' });
      await framesDrawn(page);
      const [faceWithout, aroundWithout] = await shoot();
      // the face may differ by a step of rounding where the compositor blends its layers
      const [faceStep, aroundStep] = [await largestStep(faceWith, faceWithout), await largestStep(aroundWith, aroundWithout)];
      expect({ faceAsWithout: faceStep <= 2, drawnAround: aroundStep >= 16 }).toEqual({ faceAsWithout: true, drawnAround: true });
      // and a press on the face reaches the button
      const [x, y] = await centre(button);
      await expect(page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.chd-onoff-btn') !== null, [x, y])).resolves.toBe(true);
    } finally {
      await page.close();
    }
  });
});

// A focus the person put on a control in a box the page watches (the
// notices, the update notice) stays theirs when that box changes: a press
// they make on it at once acts, and it is not drawn settling.
describe.concurrent('a focus the person put in a watched box', () => {
  it('on a notice’s close button, when another notice comes, takes Enter at once', async () => {
    const page = await open({ hold: ['set_autostart'] }, { viewport: NARROW });
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      const autostart = page.locator('.mv-switch').nth(1);
      await keyboardTo(page, autostart);
      await page.keyboard.press(' ');
      await page.evaluate(() => window.__release('set_autostart', false));
      await page.locator('.toast-wrap').waitFor();
      await FAKE.settle(page);
      await keyboardTo(page, autostart);
      await page.keyboard.press(' ');
      await run(page, 50);
      const close = page.locator('.chd-toast-close').first();
      await keyboardTo(page, close);
      await FAKE.settle(page);
      await page.evaluate(() => window.__release('set_autostart', false));
      await page.locator('.toast-wrap').nth(1).waitFor();
      await run(page, 50);
      await expect(isFocused(close)).resolves.toBe(true);
      await expect(close.evaluate((el) => el.hasAttribute('data-settling'))).resolves.toBe(false);
      await page.keyboard.press('Enter');
      await run(page, 50);
      await expect(page.locator('.toast-wrap').count()).resolves.toBe(1);
    } finally {
      await page.close();
    }
  });

  it('on the update notice’s dismiss, reached by Tab while its button’s page was opening, takes Enter at once', async () => {
    const page = await open({ answers: { check_for_update: UPDATE }, hold: ['open_update_page'] });
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      await keyboardTo(page, page.locator('.update-cta'));
      await page.keyboard.press('Enter');
      await expect(page.locator('.update-cta').isDisabled()).resolves.toBe(true);
      await page.keyboard.press('Tab');
      const dismiss = page.locator('.update-dismiss');
      await expect(isFocused(dismiss)).resolves.toBe(true);
      await FAKE.settle(page);
      await page.evaluate(() => window.__release('open_update_page', true));
      await expect(page.locator('.update-cta').isEnabled()).resolves.toBe(true);
      await run(page, 50);
      await expect(isFocused(dismiss)).resolves.toBe(true);
      await expect(dismiss.evaluate((el) => el.hasAttribute('data-settling'))).resolves.toBe(false);
      await page.keyboard.press('Enter');
      await run(page, 50);
      await expect(page.locator('.update-banner').count()).resolves.toBe(0);
    } finally {
      await page.close();
    }
  });
});

// With three notices, dismissing the first from the keyboard leaves the
// focus on the close button of the notice now in its place.
describe.concurrent('the focus after a notice of three is dismissed', () => {
  it.each([['en', NARROW], ['sv', WIDE]])('goes to the notice now in its place (%s, %o)', async (locale, viewport) => {
    const page = await open({ fail: ['set_autostart'] }, { viewport, locale });
    try {
      await push(page, HELPING);
      await FAKE.settle(page);
      const autostart = page.locator('.mv-switch').nth(1);
      for (let i = 0; i < 3; i += 1) {
        await keyboardTo(page, autostart);
        await page.keyboard.press(' ');
        await page.locator('.toast-wrap').nth(i).waitFor();
        await FAKE.settle(page);
      }
      const closes = page.locator('.chd-toast-close');
      await keyboardTo(page, closes.first());
      const second = await closes.nth(1).elementHandle();
      await page.keyboard.press('Enter');
      await run(page, 50);
      await expect(page.locator('.toast-wrap').count()).resolves.toBe(2);
      await expect(page.evaluate((el) => document.activeElement === el, second)).resolves.toBe(true);
    } finally {
      await page.close();
    }
  });
});

// The person pointed at the control the page just gave the focus: they
// have seen it, so a key press on it right after is theirs and acts. A
// quick reason whose report failed has the focus back, held; the person
// presses the pointer on it and lets go beside it (no click), then Enter.
describe.concurrent('pointing at a control the page just focused', () => {
  // (wide: in one column the notice moves the view, and the chip with it, which holds a tap of its own)
  it.each([['en', WIDE], ['sv', WIDE]])('ends its key hold: Enter 300 ms later sends the report again (%s, %o)', async (locale, viewport) => {
    const page = await open({ fail: ['submit_feedback'] }, { viewport, locale });
    try {
      await push(page, HELPING);
      await push(page, PAUSED);
      await page.locator('.quick-card').waitFor();
      await FAKE.settle(page);
      const chip = page.locator('.quick-chip').nth(2);
      await keyboardTo(page, chip);
      await page.keyboard.press('Enter');
      await page.locator('.toast-wrap').waitFor();
      await run(page, 50);
      await expect(isFocused(chip)).resolves.toBe(true);
      await expect(chip.evaluate((el) => el.hasAttribute('data-settling'))).resolves.toBe(true);
      const [x, y] = await centre(chip);
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y - 150);
      await page.mouse.up();
      await expect(isFocused(chip)).resolves.toBe(true);
      await expect(chip.evaluate((el) => el.hasAttribute('data-settling'))).resolves.toBe(false);
      await run(page, 300);
      await page.keyboard.press('Enter');
      await run(page, 50);
      await expect(sent(page, 'submit_feedback')).resolves.toHaveLength(2);
    } finally {
      await page.close();
    }
  });
});

// The last notice dismissed from the keyboard leaves the focus where a key
// press does nothing: beside the on/off control in the main view, on the
// view's heading in the history and consent views. Never on the control
// nearest before the notices (the saved trace's Delete, Start with Windows,
// Decline), where a press made again a second later, by a person unsure
// the first took, would act once the hold is over. The notice comes from
// Start with Windows refused, in the main view, and stands 6 s.
describe.concurrent('the focus after the last notice is dismissed', () => {
  const refused = async (page) => {
    await push(page, HELPING);
    await FAKE.settle(page);
    await keyboardTo(page, page.locator('.mv-switch').nth(1));
    await page.keyboard.press(' ');
    await page.locator('.toast-wrap').waitFor();
  };
  const history = async (page) => {
    await refused(page);
    await keyboardTo(page, page.locator('.actions .chd-btn').nth(1));
    await page.keyboard.press('Enter');
    await page.locator('.history').waitFor();
    await page.locator('.trace-card .chd-btn', { hasText: /./ }).waitFor();
  };
  const consent = async (page) => {
    await history(page);
    await keyboardTo(page, page.locator('.cap-row .chd-btn'));
    await page.keyboard.press('Enter');
    await page.locator('.consent').waitFor();
  };
  // view, how it is reached, the element the focus rests on (its first class)
  const VIEWS = { main: [refused, 'center'], history: [history, 'h-title'], consent: [consent, 'c-title'] };
  const host = {
    fail: ['set_autostart'],
    answers: { list_sessions: [], get_trace_status: TRACE.saved, delete_trace: TRACE.idle, decide_consent: { decided: true, accepted: false, decided_at_ms: 2, copy_version: 3 } },
    changes: { delete_trace: { get_trace_status: TRACE.idle } }
  };
  it.each([
    ['main', 'Enter', 1000, 'en', NARROW], ['main', 'Space', 1500, 'sv', WIDE],
    ['history', 'Enter', 1000, 'en', NARROW], ['history', 'Space', 1500, 'sv', NARROW],
    ['history', 'Enter', 1500, 'sv', WIDE], ['history', 'Space', 1000, 'en', WIDE],
    ['consent', 'Enter', 1500, 'en', NARROW], ['consent', 'Space', 1000, 'sv', WIDE]
  ])('in the %s view: %s on its close, then again %d ms later, sends nothing (%s, %o)', async (view, key, gap, locale, viewport) => {
    const [reach, rest] = VIEWS[view];
    const page = await openShell(served, scriptedShell(host) + `(${keyWitness})();`, { viewport, locale, clock: true, reducedMotion: 'reduce' });
    try {
      await reach(page);
      await keyboardTo(page, page.locator('.chd-toast-close'));
      const before = (await commands(page)).length;
      const press = () => page.keyboard.press(key === 'Space' ? ' ' : key);
      await press();
      await run(page, 50);
      await framesDrawn(page);
      const landed = await focusSeen(page);
      if (view === 'history' && viewport === NARROW && locale === 'en') await page.screenshot({ path: join(SHOTS, 'notice-dismissed-history-en-460x600.png') });
      await run(page, gap - 50);
      await press();
      await run(page, 50);
      await framesDrawn(page);
      const notices = await page.locator('.toast-wrap').count();
      expect({ landed, sent: (await commands(page)).slice(before), notices, then: await focusSeen(page) })
        .toEqual({ landed: { on: rest, ring: true, whole: true }, sent: [], notices: 0, then: { on: rest, ring: true, whole: true } });
    } finally {
      await page.close();
    }
  });

  // Over an open dialog (its report refused), where Tab stays in the
  // dialog, the notice's close is reached by the pointer: the focus goes to
  // the dialog itself, not to its last control, Send, which Enter would send
  // again.
  it.each([['en', NARROW], ['sv', WIDE]])('over an open dialog: a tap on its close, then Enter 1000 ms later, sends nothing (%s, %o)', async (locale, viewport) => {
    const page = await openShell(served, scriptedShell({ fail: ['submit_feedback'] }) + `(${keyWitness})();`, { viewport, locale, clock: true, reducedMotion: 'reduce' });
    try {
      await push(page, HELPING);
      await keyboardTo(page, page.locator('.actions .chd-btn').first());
      await page.keyboard.press('Enter');
      await page.locator('.chd-dialog').waitFor();
      await FAKE.settle(page);
      for (const group of [0, 1, 2]) {
        await keyboardTo(page, page.locator('.fb-dialog [role=radiogroup]').nth(group).locator('[role=radio]').nth(1));
        await page.keyboard.press('Enter');
      }
      await keyboardTo(page, page.locator('.chd-dialog-foot .chd-btn').last());
      await page.keyboard.press('Enter');
      await page.locator('.toast-wrap').waitFor();
      await FAKE.settle(page);
      const before = (await commands(page)).length;
      await page.mouse.click(...(await centre(page.locator('.chd-toast-close'))));
      await run(page, 50);
      const landed = await page.evaluate(() => document.activeElement.classList[0] ?? document.activeElement.localName);
      await run(page, 950);
      await page.keyboard.press('Enter');
      await run(page, 50);
      await framesDrawn(page);
      expect({ landed, sent: (await commands(page)).slice(before), dialogs: await page.locator('.chd-dialog').count() })
        .toEqual({ landed: 'chd-dialog', sent: [], dialogs: 1 });
    } finally {
      await page.close();
    }
  });
});
