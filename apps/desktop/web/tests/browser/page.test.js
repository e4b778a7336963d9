import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { openBrowser } from './chromium.mjs';
import { servePage } from './page-server.mjs';
import { APP_BUILD, SHOTS, SHOT_LANGUAGES_AND_SIZES, useServedPages } from './served-pages.mjs';
import { press, settled } from './taps.mjs';

const served = useServedPages();

async function openPage(url, { viewport = { width: 880, height: 640 }, init } = {}) {
  const page = await served.browser.newPage();
  await page.setViewportSize(viewport);
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, consoleErrors };
}

describe('the page against the mock host', () => {
  it.each([
    ['/', '.main', 'Helping'],
    // on but not armed: the starting-up texts come first
    ['/?verdict=paused', '.main', 'Starting up'],
    ['/?verdict=cant_confirm', '.main', 'Can’t confirm'],
    ['/?verdict=ready', '.main', 'Ready'],
    ['/?view=consent', '.consent', 'Help improve CalmHand']
  ])('%s shows %s with %j', async (path, selector, text) => {
    const { page, consoleErrors } = await openPage(served.dev.url + path);
    await page.locator(selector).waitFor();
    await expect(page.locator(selector).textContent()).resolves.toContain(text);
    await expect(page.locator('.hdr .chd-badge').textContent()).resolves.toContain('dev shell');
    expect(consoleErrors).toEqual([]);
    await page.close();
  });

  it('query parameters reach the snapshot: steadiness clamps, hotkeys name the footer', async () => {
    const { page } = await openPage(`${served.dev.url}/?steadiness=150&hotkey=alt2`);
    // the mock proves no steadiness, so the ring stays idle whatever the figure
    await page.locator('.foot-hotkey').waitFor();
    await expect(page.locator('.chd-ring-pct').textContent()).resolves.toBe('—');
    await expect(page.locator('.foot-hotkey').textContent()).resolves.toBe('Ctrl+Alt+P pauses · Ctrl+Alt+Shift+M quits');
    await page.goto(`${served.dev.url}/?hotkey=none`);
    await expect(page.locator('.foot-hotkey').textContent()).resolves.toBe('Quit from the tray or this window');
    await page.close();
  });

  it('consent answers lead to the main view, history and back, the dialog over the view', async () => {
    const { page } = await openPage(`${served.dev.url}/?view=consent`);
    await press(page.getByRole('button', { name: 'No thanks — don’t save them' }));
    await page.locator('.main').waitFor();
    await expect(page.locator('.foot').textContent()).resolves.toContain('Session history off');
    await press(page.getByRole('button', { name: 'Session history' }));
    await page.locator('.history .session-card').first().waitFor();
    await expect(page.locator('.history .session-card').count()).resolves.toBe(3);
    await press(page.getByRole('button', { name: 'Change privacy setting' }));
    await press(page.getByRole('button', { name: 'I agree — save session summaries' }));
    await page.locator('.main').waitFor();
    await press(page.getByRole('button', { name: 'Send feedback' }));
    const dialog = page.getByRole('dialog', { name: 'Send feedback' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expect(page.locator('.main').count()).resolves.toBe(1);
    await expect(page.evaluate(() => document.activeElement.textContent.trim())).resolves.toBe('Send feedback');
    await page.close();
  });

  it.each([
    [739, 'flex'],
    [740, 'grid']
  ])('at %d px the main view lays out as %s', async (width, display) => {
    const { page } = await openPage(served.dev.url + '/', { viewport: { width, height: 640 } });
    await page.locator('.main').waitFor();
    await expect(page.locator('.main').evaluate((el) => getComputedStyle(el).display)).resolves.toBe(display);
    await expect(page.locator('.pane-left').evaluate((el) => getComputedStyle(el).display)).resolves.toBe(width < 740 ? 'contents' : 'flex');
    await page.close();
  });

  it('reduced motion sets every duration to 0s and stops the dialog animation', async () => {
    const { page } = await openPage(served.dev.url + '/');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const durations = await page.evaluate(() =>
      ['instant', 'fast', 'normal', 'slow', 'settle', 'breathe'].map((n) => getComputedStyle(document.documentElement).getPropertyValue(`--duration-${n}`).trim())
    );
    expect(durations).toEqual(['0s', '0s', '0s', '0s', '0s', '0s']);
    await press(page.getByRole('button', { name: 'Send feedback' }));
    await expect(page.locator('.chd-dialog').evaluate((el) => getComputedStyle(el).animationName)).resolves.toBe('none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await expect(page.locator('.chd-dialog').evaluate((el) => getComputedStyle(el).animationName)).resolves.toBe('chd-dialog-in');
    await page.close();
  });

  it('a light subtree switches only itself to the light values', async () => {
    const { page } = await openPage(served.dev.url + '/');
    await page.locator('.main').waitFor();
    const seen = await page.evaluate(() => {
      const light = document.createElement('div');
      light.className = 'light';
      light.innerHTML = '<p style="color: var(--foreground-primary)">x</p>';
      document.body.append(light);
      const css = (el, name) => getComputedStyle(el).getPropertyValue(name).trim();
      return {
        lightBase: getComputedStyle(light).colorScheme,
        lightInner: css(light.firstChild, '--surface-base'),
        root: css(document.body, '--surface-base'),
        rootScheme: getComputedStyle(document.documentElement).colorScheme,
        lightText: getComputedStyle(light.firstChild).color,
        rootText: getComputedStyle(document.querySelector('.wordmark')).color
      };
    });
    expect(seen.lightBase).toBe('light');
    expect(seen.lightInner).not.toBe(seen.root);
    expect(seen.lightText).not.toBe(seen.rootText);
    expect(seen.rootScheme).toBe('dark');
    await page.close();
  });

  it('fonts load from the page origin under the policy', async () => {
    const { page } = await openPage(served.dev.url + '/');
    await page.locator('.main').waitFor();
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([document.fonts.load('600 16px "Schibsted Grotesk Variable"'), document.fonts.load('16px "Geist Mono Variable"', '1')]);
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    expect(faces.map((f) => f.replaceAll('"', ''))).toEqual(expect.arrayContaining(['Schibsted Grotesk Variable', 'Geist Mono Variable']));
    expect(served.dev.requests.some((u) => /schibsted-grotesk-latin-wght-normal\.[^.]+\.woff2$/.test(u))).toBe(true);
    await page.close();
  });

  it('a request to its own origin is refused by the policy', async () => {
    const { page } = await openPage(served.dev.url + '/');
    await page.locator('.main').waitFor();
    const outcome = await page.evaluate(() => fetch('/_app/version.json').then(() => 'fetched', (e) => `refused: ${e.name}`));
    expect(outcome).toBe('refused: TypeError');
    await page.close();
  });

  it('an address other than / shows the 404 page', async () => {
    for (const path of ['/index.html', '/history']) {
      const { page } = await openPage(served.dev.url + path);
      await page.locator('h1', { hasText: '404' }).waitFor();
      await expect(page.locator('p').first().textContent()).resolves.toBe('Not Found');
      await expect(page.locator('.app').count()).resolves.toBe(0);
      await page.close();
    }
  });
});

describe('the language', () => {
  it('a Swedish system starts in Swedish; a stored choice survives a second start', async () => {
    const sv = await openBrowser({ locale: 'sv-SE' });
    try {
      const page = await sv.context.newPage();
      await page.goto(served.dev.url + '/');
      await page.locator('.main').waitFor();
      await expect(page.locator('.tagline').textContent()).resolves.toBe('En stadigare markör.');
      await expect(page.evaluate(() => localStorage.getItem('calmhand.locale'))).resolves.toBe('sv');
      await expect(page.getByRole('group', { name: 'Språk' }).count()).resolves.toBe(1);
      await press(page.getByRole('button', { name: 'EN', exact: true }));
      await expect(page.locator('.tagline').textContent()).resolves.toBe('A steadier cursor.');
      await expect(page.getByRole('button', { name: 'EN', exact: true }).getAttribute('aria-pressed')).resolves.toBe('true');
    } finally {
      await sv.close({ keepProfile: true });
    }
    const again = await openBrowser({ locale: 'sv-SE', profile: sv.profile });
    try {
      const page = await again.context.newPage();
      await page.goto(served.dev.url + '/');
      await page.locator('.main').waitFor();
      await expect(page.locator('.tagline').textContent()).resolves.toBe('A steadier cursor.');
    } finally {
      await again.close();
    }
  });
});

/** A stand-in for the shell's bridge object, answering from a table. */
function fakeShell(answers) {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    const callbacks = new Map();
    let next = 1;
    window.__CALMHAND_SHELL__ = {
      invoke(command, args) {
        (window.__sent ||= []).push([command, args]);
        if (command === 'plugin:event|listen') {
          const cb = callbacks.get(args.handler);
          if (args.event === 'host://snapshot') setTimeout(() => cb({ payload: answers.snapshot }), 0);
          return Promise.resolve(7);
        }
        if (command === 'plugin:event|unlisten') return Promise.resolve(null);
        return command in answers ? Promise.resolve(answers[command]) : Promise.reject('unknown');
      },
      transformCallback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      unregisterListener() {}
    };
  })();`;
}

const HOSTILE = '<img src=x onerror="window.__pwned=1">$&$1';

describe('the program build', () => {
  it('without the shell bridge it stays on the loading view and invents nothing', async () => {
    const { page } = await openPage(served.app.url + '/');
    await page.locator('.loading').waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await expect(page.locator('.main').count()).resolves.toBe(0);
    await expect(page.locator('.hdr .chd-badge').count()).resolves.toBe(0);
    await expect(page.content()).resolves.not.toContain('browser-mock');
    await page.close();
  });

  it('inside a shell, hostile host texts render as text only', async () => {
    const answers = {
      get_app_info: { version: HOSTILE, os: 'x', platform_kind: 'windows', dev_shell: false, consent_copy_version: 3, verdict_keys: [], captured_fields: [], telemetry_configured: false },
      get_consent: { decided: true, accepted: true, decided_at_ms: 1, copy_version: 3 },
      snapshot: { verdict_key: 'helping', armed: true, disarmed_reason: null, enabled: true, preset: 'steady_smoother', precision: false, steadiness_pct: 64, tremor_drop_db: null, intent_gain: null, proves_steadiness: true, echo_mismatches: 0, echo_starvations: 0, suspensions: 0, platform_kind: 'windows', dev_shell: false, quit_hotkey: HOSTILE, pause_hotkey: null }
    };
    const { page, consoleErrors } = await openPage(served.app.url + '/', { init: fakeShell(answers) });
    await page.locator('.chd-ring-pct', { hasText: '64%' }).waitFor();
    await expect(page.locator('.foot-hotkey').textContent()).resolves.toBe(`${HOSTILE} quits`);
    await expect(page.locator('.foot .mono').textContent()).resolves.toBe(`v${HOSTILE}`);
    await expect(page.locator('.main img').count()).resolves.toBe(0);
    await expect(page.evaluate(() => window.__pwned)).resolves.toBeUndefined();
    await expect(page.locator('.hdr .chd-badge').count()).resolves.toBe(0);
    // the main view asks for its own two things; the frame's start-up sequence is unchanged
    const viewOwn = ['get_autostart', 'check_for_update'];
    const sent = await page.evaluate(() => window.__sent.map(([c]) => c));
    expect(sent.filter((c) => !viewOwn.includes(c))).toEqual(['get_app_info', 'get_consent', 'plugin:event|listen', 'plugin:event|listen']);
    expect(sent.filter((c) => viewOwn.includes(c)).sort()).toEqual(viewOwn.slice().sort());
    await expect(page.evaluate(() => window.__sent[0][1])).resolves.toEqual({});
    expect(consoleErrors).toEqual([]);
    await page.close();
  });

  it('a tampered inline start-up script is refused and leaves the page empty', async () => {
    const tampered = await servePage(APP_BUILD, {
      tamper: (path, bytes) => (path === '/index.html' ? Buffer.from(bytes.toString('utf8').replace('base: ""', 'base:  ""')) : bytes)
    });
    try {
      const { page } = await openPage(tampered.url + '/', {
        init: "window.__violations = []; document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));"
      });
      await page.waitForFunction(() => window.__violations.length > 0, null, { timeout: 10000 });
      await expect(page.evaluate(() => window.__violations[0])).resolves.toMatch(/^script-src/);
      await expect(page.locator('.app').count()).resolves.toBe(0);
      await expect(page.locator('body').innerText()).resolves.toBe('');
      await page.close();
    } finally {
      await tampered.close();
    }
  });
});

describe.concurrent('screenshots', () => {
  const states = [
    ['main', '/', '.main'],
    ['consent', '/?view=consent', '.consent'],
    ['paused', '/?verdict=paused', '.main'],
    ['cant-confirm', '/?verdict=cant_confirm&hotkey=none', '.main'],
    ['history', '/', '.history'],
    ['feedback', '/', '.chd-dialog'],
    ['not-found', '/history', 'h1'],
    ['focus', '/', '.main']
  ];
  const cases = SHOT_LANGUAGES_AND_SIZES.flatMap(([code, viewport]) =>
    [['loading', '/', '.loading'], ...states].map(([name, path, ready]) => [name, code, viewport.width, { viewport, path, ready }]));
  it.each(cases)('%s (%s, %d px wide)', async (name, code, _, { viewport, path, ready }) => {
    if (name === 'loading') {
      // the program's build without its shell stays on the loading view
      const { page } = await openPage(served.app.url + '/', { viewport });
      await page.locator('.loading').waitFor();
      await page.screenshot({ path: join(SHOTS, `${code}-${viewport.width}-loading.png`) });
      await page.close();
      return;
    }
    const { page: p } = await openPage(served.dev.url + path, { viewport, init: `localStorage.setItem('calmhand.locale', '${code}')` });
    if (name === 'history') {
      await p.locator('.main').waitFor();
      await press(p.getByRole('button', { name: code === 'sv' ? 'Sessionshistorik' : 'Session history' }));
    }
    if (name === 'feedback') {
      await p.locator('.main').waitFor();
      await press(p.getByRole('button', { name: code === 'sv' ? 'Skicka feedback' : 'Send feedback' }));
    }
    await p.locator(ready).first().waitFor();
    if (name !== 'not-found') await settled(p);
    if (name === 'focus') {
      // keyboard focus on the second language button, then on a kit button
      for (let i = 0; i < 2; i += 1) await p.keyboard.press('Tab');
      await p.screenshot({ path: join(SHOTS, `${code}-${viewport.width}-focus-lang.png`), animations: 'disabled' });
      await p.keyboard.press('Tab');
    }
    await p.evaluate(() => document.fonts.ready);
    await p.screenshot({ path: join(SHOTS, `${code}-${viewport.width}-${name}.png`), animations: 'disabled' });
    await p.close();
  });
});
