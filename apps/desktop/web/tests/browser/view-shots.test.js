// Screenshots of every view state the mock host can show, in both languages
// at the two window sizes, for a person to look at.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { SHOTS, SHOT_LANGUAGES_AND_SIZES, useServedPages } from './served-pages.mjs';

const served = useServedPages();

const STATES = [
  ['consent-open', '/?view=consent', async (p) => p.locator('.cap-summary').click()],
  ['main-helping', '/', null],
  ['main-starting', '/?verdict=paused', async (p) => p.locator('.verdict[data-status="checking"]').waitFor()],
  ['main-degraded', '/?verdict=cant_confirm', async (p) => p.locator('.disarmed').waitFor()],
  ['main-stalled', '/?verdict=paused&suspensions=4', async (p) => p.locator('.verdict-note').waitFor()],
  ['main-quick', '/', async (p) => { await p.locator('.chd-onoff-btn').click(); await p.locator('.quick-chip').first().waitFor(); }],
  ['main-update', '/?update=0.5.0', async (p) => p.locator('.update-banner').waitFor()],
  ['history-sessions', '/', async (p) => {
    await p.locator('.actions .chd-btn').nth(1).click();
    await p.locator('.session-card').first().waitFor();
  }],
  ['history-recording', '/', async (p) => {
    await p.locator('.actions .chd-btn').nth(1).click();
    await p.locator('.trace-card .chd-btn').click();
    await p.locator('.trace-rail').waitFor();
  }],
  ['history-saved', '/', async (p) => {
    await p.locator('.actions .chd-btn').nth(1).click();
    await p.locator('.trace-card .chd-btn').click();
    await p.locator('.trace-rail').waitFor();
    await p.locator('.trace-card .chd-btn').click();
    await p.locator('.trace-card .chd-badge').waitFor();
    await p.locator('.trace-rail').waitFor({ state: 'detached' });
  }],
  ['feedback-toasts', '/?feedback=invalid', async (p) => {
    await p.locator('.actions .chd-btn').first().click();
    for (const i of [0, 1, 0]) await p.locator('.fb-dialog [role=radiogroup]').nth(i === 1 ? 1 : i).locator('[role=radio]').nth(1).click();
    await p.locator('.fb-dialog [role=radiogroup]').nth(2).locator('[role=radio]').nth(1).click();
    const send = p.locator('.chd-dialog-foot .chd-btn').last();
    for (let n = 1; n <= 3; n += 1) {
      await send.click();
      await p.locator('.toast-wrap').nth(n - 1).waitFor();
      await p.waitForFunction(() => !document.querySelector('.chd-dialog-foot .chd-btn:last-child').disabled);
    }
    // keyboard focus on Cancel, to show the focus ring
    await p.locator('.chd-dialog-foot .chd-btn').first().focus();
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Tab');
  }]
];

describe('view screenshots', () => {
  it.each(SHOT_LANGUAGES_AND_SIZES)('%s at %o', async (code, viewport) => {
    for (const [name, path, prepare] of STATES) {
      const page = await served.browser.context.newPage();
      await page.setViewportSize(viewport);
      await page.addInitScript(`localStorage.setItem('calmhand.locale', '${code}')`);
      await page.goto(served.dev.url + path);
      await page.locator(path.includes('consent') ? '.consent' : '.main').waitFor();
      if (prepare) await prepare(page);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(SHOTS, `view-${code}-${viewport.width}-${name}.png`), animations: 'disabled' });
      if (name === 'main-helping' || name === 'history-saved' || name === 'consent-open') {
        await page.screenshot({ path: join(SHOTS, `view-${code}-${viewport.width}-${name}-full.png`), fullPage: true, animations: 'disabled' });
      }
      await page.close();
    }
    expect(true).toBe(true);
  });
});
