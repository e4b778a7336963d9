// Screenshots of every view state the mock host can show, in both languages
// at the two window sizes, for a person to look at: the window as it opens
// and the whole view top to bottom. On the way, every control of each state
// must be reachable (scrolled into view, a tap at its centre lands on it)
// and show its whole label.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { SHOTS, SHOT_LANGUAGES_AND_SIZES, useServedPages } from './served-pages.mjs';
import { NOTICES_STAY } from './scripted-shell.mjs';
import { press, settled } from './taps.mjs';

const served = useServedPages();

const STATES = [
  ['consent-open', '/?view=consent', async (p) => press(p.locator('.cap-summary'))],
  ['main-helping', '/', null],
  ['main-starting', '/?verdict=paused', async (p) => p.locator('.verdict[data-status="checking"]').waitFor()],
  ['main-degraded', '/?verdict=cant_confirm', async (p) => p.locator('.disarmed').waitFor()],
  ['main-stalled', '/?verdict=paused&suspensions=4', async (p) => p.locator('.verdict-note').waitFor()],
  ['main-quick', '/', async (p) => { await press(p.locator('.chd-onoff-btn')); await p.locator('.quick-chip').first().waitFor(); }],
  ['main-update', '/?update=0.5.0', async (p) => p.locator('.update-banner').waitFor()],
  ['history-sessions', '/', async (p) => {
    await press(p.locator('.actions .chd-btn').nth(1));
    await p.locator('.session-card').first().waitFor();
  }],
  ['history-recording', '/', async (p) => {
    await press(p.locator('.actions .chd-btn').nth(1));
    await press(p.locator('.trace-card .chd-btn'));
    await p.locator('.trace-rail').waitFor();
  }],
  ['history-saved', '/', async (p) => {
    await press(p.locator('.actions .chd-btn').nth(1));
    await press(p.locator('.trace-card .chd-btn'));
    await p.locator('.trace-rail').waitFor();
    await press(p.locator('.trace-card .chd-btn'));
    await p.locator('.trace-card .chd-badge').waitFor();
    await p.locator('.trace-rail').waitFor({ state: 'detached' });
  }],
  ['feedback-open', '/', async (p) => {
    await press(p.locator('.actions .chd-btn').first());
    await p.locator('.fb-complete').waitFor();
  }],
  ['feedback-toasts', '/?feedback=invalid', async (p) => {
    await press(p.locator('.actions .chd-btn').first());
    for (const i of [0, 1, 0]) await press(p.locator('.fb-dialog [role=radiogroup]').nth(i === 1 ? 1 : i).locator('[role=radio]').nth(1));
    await press(p.locator('.fb-dialog [role=radiogroup]').nth(2).locator('[role=radio]').nth(1));
    const send = p.locator('.chd-dialog-foot .chd-btn').last();
    // Three notices within their 6 s: the sends after the first come from
    // the keyboard, once Send, given the focus back after the failure, has
    // waited out its hold.
    await press(send);
    for (let n = 1; n <= 3; n += 1) {
      if (n > 1) {
        // only Send's own hold: the notices must all stand within their 6 s
        await p.waitForFunction(() => !document.activeElement?.hasAttribute('data-settling'), null, { polling: 25, timeout: 5000 });
        await p.keyboard.press('Enter');
      }
      await p.locator('.toast-wrap').nth(n - 1).waitFor();
      await p.waitForFunction(() => !document.querySelector('.chd-dialog-foot .chd-btn:last-child').disabled);
    }
    // keyboard focus on Cancel, to show the focus ring
    await p.locator('.chd-dialog-foot .chd-btn').first().focus();
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Tab');
  }]
];

// The view area scrolls by itself under a fixed header, so a full-page
// picture would show just the window; for the picture the frame is let out
// to the height of its content.
const LET_OUT = '.app { height: auto !important; min-height: 100vh; } .app-main { overflow: visible !important; }';

/** Controls of the state that a tap cannot reach after scrolling them into view. */
function unreachableControls(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('.chd-dialog');
    const scope = dialog ?? document.querySelector('.app');
    const controls = [...scope.querySelectorAll('button, input, textarea, summary, a[href]')].filter((el) => el.getClientRects().length > 0);
    const missed = [];
    for (const el of controls) {
      el.scrollIntoView({ block: 'center', inline: 'nearest', behavior: 'instant' });
      const r = el.getBoundingClientRect();
      const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
      const hit = document.elementFromPoint(x, y);
      const inView = r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
      // a disabled control takes no pointer events: it only has to be in view
      const ok = inView && (el.disabled || el === hit || el.contains(hit) || (el.id && hit?.closest(`label[for="${el.id}"]`)));
      // a label wider than its button is cut off
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) missed.push(`${el.className.split(' ')[0]} "${el.textContent.trim().slice(0, 30)}" is cut off`);
      if (!ok) missed.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.getAttribute('aria-label') || el.textContent).trim().slice(0, 30)}"`);
    }
    document.querySelector('.app-main')?.scrollTo(0, 0);
    dialog?.querySelector('.fb-form')?.scrollTo(0, 0);
    return missed;
  });
}

// Every state in every window is a case of its own; they run side by side,
// each page in a context of its own.
const SHOT_CASES = SHOT_LANGUAGES_AND_SIZES.flatMap(([code, viewport]) =>
  STATES.map(([name, path, prepare]) => [name, code, viewport.width, { viewport, path, prepare }]));

describe.concurrent('view screenshots', () => {
  it.each(SHOT_CASES)('%s (%s, %d px wide)', async (name, code, _, { viewport, path, prepare }) => {
    const missed = [];
    const page = await served.browser.newPage({ viewport });
    await page.addInitScript(`localStorage.setItem('calmhand.locale', '${code}')`);
    // three notices shown together, however long a busy machine takes to bring them
    if (name === 'feedback-toasts') await page.addInitScript(NOTICES_STAY);
    await page.goto(served.dev.url + path);
    await page.locator(path.includes('consent') ? '.consent' : '.main').waitFor();
    if (prepare) await prepare(page);
    await page.evaluate(() => document.fonts.ready);
    await settled(page);
    const base = join(SHOTS, `view-${code}-${viewport.width}-${name}`);
    await page.screenshot({ path: `${base}.png`, animations: 'disabled' });
    missed.push(...(await unreachableControls(page)));
    if (await page.locator('.chd-dialog').count()) {
      // the dialog's form scrolls inside it: show its end as well
      await page.locator('.fb-form').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.screenshot({ path: `${base}-form-end.png`, animations: 'disabled' });
    } else {
      const whole = await page.evaluate(() => document.querySelector('.hdr').offsetHeight + document.querySelector('.app-main').scrollHeight);
      const style = await page.addStyleTag({ content: LET_OUT });
      await settled(page); // letting the frame out moved every control
      const picture = await page.screenshot({ path: `${base}-full.png`, fullPage: true, animations: 'disabled' });
      await style.evaluate((el) => el.remove());
      const height = picture.readUInt32BE(20); // PNG header: width, then height
      if (height < whole) missed.push(`the full picture is ${height} px high, the view ${whole} px`);
    }
    await page.close();
    expect(missed).toEqual([]);
  });
});
