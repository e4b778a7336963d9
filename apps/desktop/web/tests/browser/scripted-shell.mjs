// The program's page build in a scripted shell: the shell's bridge object
// answers commands from a table, as the desktop program would, and the test
// sends the host's snapshots itself.

/**
 * The init script of a scripted shell: commands answer from `answers`
 * (window.__answers, which a test may change as the host's state moves on),
 * `fail` commands reject, `hold` commands wait for
 * window.__release(command, ok), `delay` commands answer (or, failing,
 * reject) after the given milliseconds; `changes` gives, for a command, the
 * answers of other commands from the moment it is called on (a host whose
 * state that command moved on, with no moment between for a poll to find the
 * old one); window.__push(snapshot) sends a snapshot event as the host
 * would, and window.__sent lists every call.
 */
export function scriptedShell({ answers = {}, fail = [], hold = [], delay = {}, changes = {} } = {}) {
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
    const delay = ${JSON.stringify(delay)};
    const changes = ${JSON.stringify(changes)};
    const callbacks = new Map();
    const held = {};
    let snapshotCb = null;
    let next = 1;
    window.__answers = answers;
    window.__sent = [];
    window.__push = (s) => snapshotCb && snapshotCb({ payload: s });
    window.__release = (command, ok) => { const h = held[command].shift(); ok ? h.resolve(answers[command] ?? null) : h.reject('server'); };
    window.__CALMHAND_SHELL__ = {
      invoke(command, args) {
        window.__sent.push([command, args]);
        if (command in changes) Object.assign(answers, changes[command]);
        if (command === 'plugin:event|listen') {
          if (args.event === 'host://snapshot') snapshotCb = callbacks.get(args.handler);
          return Promise.resolve(7);
        }
        if (command === 'plugin:event|unlisten') return Promise.resolve(null);
        if (hold.includes(command)) return new Promise((resolve, reject) => (held[command] ||= []).push({ resolve, reject }));
        const answer = command in answers ? answers[command] : null;
        const failing = fail.includes(command);
        if (command in delay) return new Promise((resolve, reject) => setTimeout(() => (failing ? reject('refused') : resolve(answer)), delay[command]));
        if (failing) return Promise.reject('refused');
        return Promise.resolve(answer);
      },
      transformCallback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      unregisterListener() {}
    };
  })();`;
}

/**
 * An init script that keeps every notice up until it is dismissed, where a
 * case needs several notices standing together, or one standing while the
 * keyboard walks to it, and their 6 s life is not what it tests: in real
 * time a busy machine can spread the presses that bring them past that life.
 */
export const NOTICES_STAY = `(() => {
  const plain = window.setTimeout;
  window.setTimeout = (f, ms, ...rest) => plain(f, ms === 6000 ? 2 ** 31 - 1 : ms, ...rest);
})();`;

/** A snapshot of a host that runs, before the test changes what it needs. */
export const SNAP = {
  verdict_key: 'cant_confirm', armed: false, disarmed_reason: null, enabled: true, preset: 'steady_smoother', precision: false,
  steadiness_pct: 0, tremor_drop_db: null, intent_gain: null, proves_steadiness: false, echo_mismatches: 0, echo_starvations: 0,
  suspensions: 0, platform_kind: 'windows', dev_shell: false, quit_hotkey: null, pause_hotkey: null
};

const CLOCK_START = Date.parse('2026-12-01T09:00:00Z');

/**
 * Opens the program's page in a scripted shell, as in a context of its own.
 * With `clock` the page runs on Playwright's fake clock, paused once the
 * page stands: its time then moves only as the test moves it, however
 * loaded the machine.
 */
export async function openShell(served, script, { viewport = { width: 880, height: 640 }, clock = false, locale = 'en', reducedMotion = 'no-preference' } = {}) {
  const page = await served.browser.newPage({ viewport, reducedMotion, clock });
  await page.addInitScript(`localStorage.setItem('calmhand.locale', '${locale}')`);
  if (clock) {
    // a kept page's clock stood paused where its last test left it: it
    // starts again at the same time, running, as on a fresh context
    await page.clock.install({ time: CLOCK_START });
    await page.clock.resume();
  }
  await page.addInitScript(script);
  await page.goto(served.app.url + '/');
  await listening(page);
  await page.locator('.main').waitFor();
  if (clock) await page.clock.pauseAt(CLOCK_START + 60000);
  return page;
}

/** Waits until the page has subscribed to the host's snapshots. */
export const listening = (page) =>
  page.waitForFunction(() => window.__sent.some(([c, a]) => c === 'plugin:event|listen' && a.event === 'host://snapshot'), null, { timeout: 10000 });
export const push = (page, over = {}) => page.evaluate((s) => window.__push(s), { ...SNAP, ...over });
export const sent = (page, command) => page.evaluate((c) => window.__sent.filter(([x]) => x === c).map(([, a]) => a), command);
