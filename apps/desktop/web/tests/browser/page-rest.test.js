// An open page at rest: the on/off pulse moves only what the compositor
// moves and leaves the focus ring whole, and the figures follow a stream of
// snapshots at the pace people read while everything else shows at once.
import { describe, expect, it } from 'vitest';
import { FIGURE_PACE_MS } from '../../src/lib/paced-value.js';
import { useServedPages } from './served-pages.mjs';
import { SNAP, openShell as openShellIn, push, scriptedShell } from './scripted-shell.mjs';
import { settled } from './taps.mjs';

const served = useServedPages();
const openShell = (options) => openShellIn(served, scriptedShell({}), options);

const HELPING = { armed: true, verdict_key: 'helping', proves_steadiness: true, steadiness_pct: 50, quit_hotkey: 'Ctrl+Alt+M', pause_hotkey: 'Ctrl+Alt+P' };
// Properties the compositor animates by itself, without a repaint or a layout.
const COMPOSITOR = ['opacity', 'transform'];

/**
 * Waits until the page has nothing pending: the ring shows the figure of
 * the last snapshot, which the page shows at its pace, so on a busy machine
 * well after the snapshot came, and every settle begun by then has ended,
 * also one that a settle's end started. Waiting only for the animations
 * running when it first asks would let the ring's figure begin its settle
 * after the look.
 */
async function atRest(page, snapshot) {
  const figure = snapshot.proves_steadiness ? `${Math.round(snapshot.steadiness_pct)}%` : '—';
  await page.waitForFunction((f) => document.querySelector('.chd-ring-pct')?.textContent === f, figure, { polling: 'raf', timeout: 10000 });
  for (let round = 0; ; round += 1) {
    await settled(page);
    const settling = await page.evaluate(() => document.getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity).length);
    if (settling === 0) return;
    if (round >= 20) throw new Error(`the page never came to rest: ${settling} settles still running`);
  }
}

/** Every running animation of the page: what it is, on what, and which properties it moves. */
const runningAnimations = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.playState === 'running')
  .map((a) => ({
    name: a.animationName ?? a.transitionProperty,
    on: `${a.effect.target.getAttribute('class')}${a.effect.pseudoElement ?? ''}`,
    properties: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
      .filter((k) => !['offset', 'computedOffset', 'easing', 'composite'].includes(k))
  })));

/** The pixels around the on/off button with every animation held at `at` ms. */
async function onoffAt(page, at) {
  await page.evaluate((t) => document.getAnimations().forEach((a) => { a.pause(); a.currentTime = t; }), at);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const box = await page.locator('.chd-onoff-btn').boundingBox();
  const shot = await page.screenshot({ clip: { x: box.x - 16, y: box.y - 16, width: box.width + 32, height: box.height + 32 } });
  await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));
  return shot.toString('base64');
}

/** How many pixels of two pictures of one size differ clearly (a channel by more than 40). */
const differingPixels = (page, a, b) => page.evaluate(async ([x, y]) => {
  const pixels = async (b64) => {
    // an image, not a fetch: the page's policy lets images come from data addresses
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = new OffscreenCanvas(img.naturalWidth, img.naturalHeight).getContext('2d');
    c.drawImage(img, 0, 0);
    return c.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
  };
  const [p, q] = [await pixels(x), await pixels(y)];
  let n = 0;
  for (let i = 0; i < p.length; i += 4) {
    if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 40) n += 1;
  }
  return n;
}, [a, b]);

describe.concurrent('the on/off pulse', () => {
  it('a focus by Tab shows its ring whole while the pulse runs', async () => {
    const page = await openShell();
    await push(page, HELPING);
    await page.locator('.chd-onoff.on').waitFor();
    await atRest(page, HELPING);
    const phases = [0, 400, 800, 1600];
    const unfocused = [];
    for (const at of phases) unfocused.push(await onoffAt(page, at));
    for (let i = 0; i < 40 && !(await page.evaluate(() => document.activeElement?.classList.contains('chd-onoff-btn'))); i += 1) {
      await page.keyboard.press('Tab');
    }
    await settled(page); // the ring's own shadow comes in with a transition
    const ring = await page.evaluate(() => {
      const btn = document.activeElement;
      const probe = document.createElement('div');
      probe.style.boxShadow = 'var(--focus-ring)';
      document.body.append(probe);
      const want = getComputedStyle(probe).boxShadow;
      probe.remove();
      return {
        focused: btn.classList.contains('chd-onoff-btn') && btn.matches(':focus-visible'),
        shadow: getComputedStyle(btn, '::before').boxShadow,
        want,
        pulsing: document.getAnimations().some((a) => a.playState === 'running' && a.animationName === 'chd-onoff-pulse')
      };
    });
    expect(ring).toMatchObject({ focused: true, pulsing: true });
    // Drawn: at every phase of the pulse the focused control differs from
    // the unfocused one by the ring, a band some 2 px wide all round it.
    for (const [i, at] of phases.entries()) {
      const changed = await differingPixels(page, unfocused[i], await onoffAt(page, at));
      expect(changed, `pixels changed by the focus at ${at} ms of the pulse`).toBeGreaterThan(300);
    }
    expect(ring.shadow).toBe(ring.want);
    await page.close();
  });

  it.each([
    ['helping at 880 px', { width: 880, height: 640 }, {}, true],
    ['helping at 460 px', { width: 460, height: 600 }, {}, true],
    ['paused', { width: 880, height: 640 }, { enabled: false, verdict_key: 'paused' }, false]
  ])('the main view at rest, %s, animates only what the compositor moves', async (_, viewport, over, pulse) => {
    const page = await openShell({ viewport });
    await push(page, { ...HELPING, ...over });
    await page.locator('.chd-onoff' + (pulse ? '.on' : ':not(.on)')).waitFor();
    await atRest(page, { ...HELPING, ...over });
    const running = await runningAnimations(page);
    expect(running.some((a) => a.name === 'chd-onoff-pulse')).toBe(pulse);
    for (const a of running) expect(a.properties.filter((p) => !COMPOSITOR.includes(p)), `${a.name} on ${a.on}`).toEqual([]);
    await page.close();
  });
});

/** Pushes a snapshot and reads the page after the task it ran in, before any frame. */
const pushAndRead = (page, snapshot) => page.evaluate(async (s) => {
  window.__push(s);
  await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
  return {
    figure: document.querySelector('.chd-ring-pct').textContent,
    on: document.querySelector('.chd-onoff-btn').getAttribute('aria-checked'),
    status: document.querySelector('.verdict-label').textContent,
    disarmed: document.querySelector('.disarmed') !== null,
    precision: document.querySelector('.mv-switch').getAttribute('aria-checked')
  };
}, { ...SNAP, ...snapshot });

describe.concurrent('figures in a stream of snapshots', () => {
  it('a burst 25 ms apart redraws the figure at the pace people read, not once per snapshot', async () => {
    const page = await openShell({ clock: true });
    await push(page, HELPING);
    await page.locator('.chd-ring-pct', { hasText: '50%' }).waitFor();
    await page.evaluate(() => {
      window.__figures = [];
      const pct = document.querySelector('.chd-ring-pct');
      const arc = document.querySelector('.chd-ring-arc');
      new MutationObserver(() => window.__figures.push([performance.now(), pct.textContent, arc.getAttribute('stroke-dashoffset')]))
        .observe(document.querySelector('.chd-ring'), { subtree: true, characterData: true, childList: true, attributes: true });
    });
    const burstMs = 2000;
    for (let t = 0; t < burstMs; t += 25) {
      await push(page, { ...HELPING, steadiness_pct: 51 + ((t / 25) % 9) });
      await page.clock.runFor(25);
    }
    await push(page, { ...HELPING, steadiness_pct: 70.4 });
    await page.clock.runFor(FIGURE_PACE_MS);
    const figures = await page.evaluate(() => window.__figures);
    const times = [...new Set(figures.map(([at]) => at))];
    expect(times.length).toBeGreaterThanOrEqual(burstMs / FIGURE_PACE_MS - 1);
    expect(times.length).toBeLessThanOrEqual(burstMs / FIGURE_PACE_MS + 2);
    for (let i = 1; i < times.length; i += 1) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(FIGURE_PACE_MS);
    await expect(page.locator('.chd-ring-pct').textContent()).resolves.toBe('70%');
    await page.close();
  });

  // One page for the table, the host back where it was before each case.
  it('in the midst of a burst, everything but the figure shows before the next frame', async () => {
    const page = await openShell({ clock: true });
    for (const [what, change, shown] of [
      ['steadying off', { enabled: false, verdict_key: 'paused' }, { on: 'false', status: 'Paused' }],
      ['a new verdict', { verdict_key: 'partial' }, { on: 'true', status: 'Partial' }],
      ['a disarm', { disarmed_reason: 'echo-gate', armed: false, verdict_key: 'cant_confirm' }, { on: 'true', disarmed: true }],
      ['precision hold', { precision: true }, { precision: 'true', status: 'Precision hold' }],
      ['no proof', { proves_steadiness: false }, { on: 'true', figure: '—' }]
    ]) {
      await push(page, HELPING);
      await page.clock.runFor(2 * FIGURE_PACE_MS);
      await expect(pushAndRead(page, HELPING)).resolves.toMatchObject({ figure: '50%', on: 'true', status: 'Helping', disarmed: false, precision: 'false' });
      for (let i = 0; i < 6; i += 1) {
        await push(page, { ...HELPING, steadiness_pct: 52 + i });
        await page.clock.runFor(25);
      }
      // the clock stands still: no frame and no timer comes between the push and the reading
      const seen = await pushAndRead(page, { ...HELPING, steadiness_pct: 60, ...change });
      expect(seen, what).toMatchObject(shown);
    }
    await page.close();
  });
});
