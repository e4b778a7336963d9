// The page as assistive technology meets it. axe-core's WCAG 2.0, 2.1 and
// 2.2 rules of levels A and AA run over every view and state, in both
// languages, at the window's sizes and below; and the few things no rule
// of axe can know: the document's language follows the one shown, and the
// dialog's completion hint reaches a screen reader.
//
// Each state is reached once in the program's page build behind a
// scripted shell and then measured at every size: the page is resized and
// measured again once no control is settling (a moved control is drawn
// dimmed for a moment, and axe would measure the dimmed colours).
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { useServedPages } from './served-pages.mjs';
import { NOTICES_STAY, listening, push, scriptedShell } from './scripted-shell.mjs';
import { press, settled } from './taps.mjs';

const served = useServedPages();

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_A_AND_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
const SIZES = [
  { width: 1280, height: 800 }, { width: 880, height: 640 },
  { width: 460, height: 600 }, { width: 320, height: 640 }
];

const HOUR = 3600000;
const NOW = Date.now();
const session = (id, agoHours, minutes, pct, { uploaded = false, error = null, skipped = false, degrade = 0, crash = false } = {}) => ({
  session_id: id, app_version: '1.0.0', os_build: 'Windows 11 (23H2)', platform_kind: 'windows',
  started_at_ms: NOW - agoHours * HOUR, ended_at_ms: NOW - agoHours * HOUR + minutes * 60000,
  aggregates: {
    sample_count: minutes * 1800, duration_ms: minutes * 60000, mean_steadiness_pct: pct, verdict_transitions: 3,
    degrade_events: degrade, watchdog_events: 0, suspend_events: 0, crash
  },
  uploaded, upload_error: error, upload_skipped: skipped, file: `sessions/${id.slice(0, 8)}.json`
});
const SESSIONS = [
  session('0192f3a1-8e7c-7a10-b3d2-uploaded0001', 2, 22, 84.6, { uploaded: true }),
  session('0192f2b4-2c19-7d55-9f01-localonly0002', 6, 9, 79.2, { skipped: true }),
  session('0192f0c7-6a4d-7e88-a120-degraded00003', 26, 14, 71.8, { error: 'network unreachable', degrade: 2, crash: true })
];
const TRACE_ID = '018f4f67-2c42-7a26-8b11-91a224011234';
const trace = (over) => ({
  available: true, unavailableReason: null, active: false, traceId: null, remainingMs: 0,
  sampleCount: 0, saved: false, byteSize: 0, deliveryState: null, ...over
});
const UPDATE = { available: true, currentVersion: '1.0.0', latestVersion: '1.1.0', actionUrl: 'https://x.test/', isStoreUrl: true };
const HELPING = { armed: true, verdict_key: 'helping', steadiness_pct: 86, quit_hotkey: 'Ctrl+Alt+M', pause_hotkey: 'Ctrl+Alt+P' };

// States are reached from the keyboard, which no settling holds back: a
// pointer press would wait for each control that just appeared or moved.
const enter = (locator) => locator.press('Enter');
const answer = (page, question) => enter(page.locator('.fb-dialog [role=radiogroup]').nth(question).locator('[role=radio]').nth(1));
const toHistory = async (page) => {
  await push(page, HELPING);
  await enter(page.locator('.actions .chd-btn').nth(1));
  await page.locator('.history').waitFor();
};
const toDialog = async (page, answers = 0) => {
  await push(page, HELPING);
  await enter(page.locator('.actions .chd-btn').first());
  await page.locator('.chd-dialog').waitFor();
  for (let i = 0; i < answers; i += 1) await answer(page, i);
};
const sendFromDialog = async (page) => {
  await toDialog(page, 3);
  await enter(page.locator('.chd-dialog-foot .chd-btn').last());
};

// [name, the scripted shell, how the state is reached from the page's start]
const STATES = [
  ['consent', { answers: { get_consent: { decided: false, accepted: false, decided_at_ms: 0, copy_version: 0 } } },
    (p) => p.locator('.consent').waitFor()],
  ['main view, helping', {}, (p) => push(p, HELPING)],
  ['main view, paused', {}, (p) => push(p, { ...HELPING, enabled: false, verdict_key: 'paused', armed: false })],
  ['main view, can’t confirm', {}, async (p) => {
    await push(p, HELPING);
    await push(p, { ...HELPING, armed: false, verdict_key: 'cant_confirm', disarmed_reason: 'echo-gate', echo_mismatches: 3 });
    await p.locator('.disarmed').waitFor();
  }],
  ['main view, quick card', {}, async (p) => {
    await push(p, HELPING);
    await push(p, { ...HELPING, enabled: false, verdict_key: 'paused' });
    await p.locator('.quick-card').waitFor();
  }],
  ['main view, update notice', { answers: { check_for_update: UPDATE } }, async (p) => {
    await push(p, HELPING);
    await p.locator('.update-banner').waitFor();
  }],
  ['history with sessions', { answers: { list_sessions: SESSIONS } }, async (p) => {
    await toHistory(p);
    await p.locator('.session-card').nth(2).waitFor();
  }],
  ['history, empty', { answers: { list_sessions: [] } }, async (p) => {
    await toHistory(p);
    await p.locator('.history .empty').waitFor();
  }],
  ['trace card, recording', { answers: { list_sessions: [], get_trace_status: trace({ active: true, traceId: TRACE_ID, remainingMs: 42000, sampleCount: 1800 }) } },
    async (p) => {
      await toHistory(p);
      await p.locator('.trace-rail').waitFor();
    }],
  ['trace card, saved', { answers: { list_sessions: [], get_trace_status: trace({ traceId: TRACE_ID, saved: true, sampleCount: 1001, byteSize: 19400, deliveryState: 'uploaded' }) } },
    async (p) => {
      await toHistory(p);
      await p.locator('.trace-card .chd-badge').waitFor();
    }],
  ['trace card, unavailable', { answers: { list_sessions: [], get_trace_status: trace({ available: false, unavailableReason: 'no_storage' }) } },
    async (p) => {
      await toHistory(p);
      await p.locator('.trace-error').waitFor();
    }],
  ['trace card, failing', { answers: { list_sessions: [], get_trace_status: trace({}) }, fail: ['start_trace'] }, async (p) => {
    await toHistory(p);
    await enter(p.locator('.trace-card .chd-btn'));
    await p.locator('.trace-error').waitFor();
  }],
  ['dialog, empty', {}, (p) => toDialog(p)],
  ['dialog, incomplete', {}, (p) => toDialog(p, 2)],
  ['dialog, ready', {}, (p) => toDialog(p, 3)],
  ['dialog, sending', { hold: ['submit_feedback'] }, async (p) => {
    await sendFromDialog(p);
    await p.waitForFunction(() => window.__sent.some(([c]) => c === 'submit_feedback'), null, { timeout: 5000 });
  }],
  ['dialog, failed', { fail: ['submit_feedback'] }, async (p) => {
    await sendFromDialog(p);
    await p.locator('.toast-wrap').waitFor();
  }],
  ['after a successful send', {}, async (p) => {
    await sendFromDialog(p);
    await p.locator('.chd-dialog').waitFor({ state: 'detached' });
    await p.locator('.toast-wrap').waitFor();
  }],
  ['a fault notice', { fail: ['set_autostart'] }, async (p) => {
    await push(p, HELPING);
    await enter(p.locator('.prow').nth(1).getByRole('switch')); // start with Windows
    await p.locator('.toast-wrap').waitFor();
  }]
];

/** The program's page in a scripted shell, in `locale`. */
async function openPage(shell, { locale, viewport = SIZES[0], browserLocale } = {}) {
  const page = await served.browser.newPage({ viewport, ...(browserLocale ? { locale: browserLocale } : {}) });
  if (locale) await page.addInitScript(`localStorage.setItem('calmhand.locale', '${locale}')`);
  // a notice leaves after 6 s, less than the four measurements of a state
  // may take on a loaded machine; here it stays until the page is closed
  await page.addInitScript(NOTICES_STAY);
  await page.addInitScript(scriptedShell(shell));
  await page.goto(served.app.url + '/');
  await listening(page);
  return page;
}

/** axe's WCAG A and AA violations of the page as it stands: "rule: target" per element. */
async function violations(page) {
  // Brought in once the state stands, as a script the test runs: the page's
  // content security policy allows no script of ours, and a page that
  // parsed axe at its start would start slower.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ').trim()})`));
  }, WCAG_A_AND_AA);
  return found;
}

const CASES = STATES.flatMap(([name, shell, reach]) => ['en', 'sv'].map((locale) => [name, locale, { shell, reach }]));

describe.concurrent('axe’s WCAG A and AA rules', () => {
  it.each(CASES)('%s (%s): no violation at any size', async (_, locale, { shell, reach }) => {
    const page = await openPage(shell, { locale });
    await reach(page);
    await page.evaluate(() => document.fonts.ready);
    const found = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await settled(page);
      found.push(...(await violations(page)).map((v) => `${size.width}x${size.height} ${v}`));
    }
    await page.close();
    expect(found).toEqual([]);
  });
});

describe.concurrent('the language a screen reader reads', () => {
  // [the stored choice, the browser's language, the language shown]
  it.each([[null, 'en-GB', 'en'], [null, 'sv-SE', 'sv'], ['sv', 'en-GB', 'sv'], ['en', 'sv-SE', 'en']])(
    'the document’s language is the one shown, from the start and after every change (stored %s, browser %s)', async (stored, browserLocale, shown) => {
      const page = await openPage({}, { locale: stored, browserLocale });
      await push(page, HELPING);
      const state = () => page.evaluate(() => ({
        lang: document.documentElement.lang,
        shown: document.querySelector('.lang-btn.active').textContent.trim().toLowerCase(),
        title: document.title
      }));
      await expect(state()).resolves.toEqual({ lang: shown, shown, title: 'CalmHand' });
      for (const next of shown === 'en' ? ['sv', 'en', 'en'] : ['en', 'sv', 'sv']) {
        await press(page.locator('.lang-btn', { hasText: next.toUpperCase() }));
        await expect(state()).resolves.toEqual({ lang: next, shown: next, title: 'CalmHand' });
      }
      await page.close();
    });
});

/** What the accessibility tree tells a screen reader of the element `selector`. */
async function axNode(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    if (!nodeId) return null;
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const node = nodes[0];
    const prop = (name) => node.properties?.find((p) => p.name === name)?.value.value;
    return { role: node.role?.value, name: node.name?.value, description: node.description?.value ?? '', live: prop('live') ?? null };
  } finally {
    await cdp.detach();
  }
}

describe.concurrent('the dialog’s completion hint', () => {
  it.each([['en', 'Choose the three quick answers to send.'], ['sv', 'Välj de tre snabba svaren för att skicka.']])(
    'describes Send and is a polite live region while it shows (%s: “%s”)', async (locale, text) => {
      const page = await openPage({}, { locale });
      await toDialog(page);
      const SEND = '.chd-dialog-foot .chd-btn:last-child';
      for (const answers of [0, 1, 2]) {
        if (answers) await answer(page, answers - 1);
        await expect(axNode(page, SEND)).resolves.toMatchObject({ role: 'button', description: text });
        await expect(axNode(page, '.fb-complete')).resolves.toMatchObject({ role: 'status', live: 'polite' });
      }
      // The third answer enables Send: the hint goes, and with it Send's description.
      await answer(page, 2);
      await page.locator('.fb-complete').waitFor({ state: 'detached' });
      await expect(axNode(page, SEND)).resolves.toMatchObject({ role: 'button', description: '' });
      await expect(page.locator(SEND).getAttribute('aria-describedby')).resolves.toBeNull();
      await page.close();
    });
});
