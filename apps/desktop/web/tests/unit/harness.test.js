import { describe, expect, it, vi } from 'vitest';
import { createDevHarness, MOCK_TRACE_ID } from '../../src/lib/harness.js';

function harnessAt(search, clock = { wall: 1_000_000, mono: 0 }) {
  const store = { value: undefined, set(v) { this.value = v; } };
  const timers = [];
  const timeouts = [];
  const logged = [];
  const harness = createDevHarness(store, 3, {
    win: { location: { search } },
    now: () => clock.wall,
    monotonic: () => clock.mono,
    setInterval: (f) => { timers.push(f); return timers.length; },
    clearInterval: (h) => { timers[h - 1] = null; },
    setTimeout: (f) => timeouts.push(f),
    console: { info: (...a) => logged.push(a) }
  });
  const snapshot = async () => { await harness.listenSnapshots(); return store.value; };
  return { harness, store, timers, timeouts, logged, clock, snapshot };
}

describe('harness query parameters', () => {
  it.each([
    // query, field, expected
    ['?steadiness=150', 'steadiness_pct', 100],
    ['?steadiness=-5', 'steadiness_pct', 0],
    ['?steadiness=', 'steadiness_pct', 0],
    ['?steadiness=42.5&verdict=paused', 'steadiness_pct', 42.5],
    ['?suspensions=2.7', 'suspensions', 2],
    ['?suspensions=-1', 'suspensions', 0],
    ['?suspensions=many', 'suspensions', 0],
    ['?hotkey=none', 'quit_hotkey', null],
    ['?hotkey=none', 'pause_hotkey', null],
    ['?hotkey=alt2', 'quit_hotkey', 'Ctrl+Alt+Shift+M'],
    ['?hotkey=alt2', 'pause_hotkey', 'Ctrl+Alt+P'],
    ['', 'quit_hotkey', 'Ctrl+Alt+M'],
    ['?verdict=ready', 'armed', true],
    ['?verdict=partial', 'verdict_key', 'partial'],
    ['?verdict=bogus', 'verdict_key', 'helping'],
    ['?verdict=paused', 'armed', false]
  ])('%s gives %s = %j', async (query, field, expected) => {
    const { snapshot } = harnessAt(query);
    expect((await snapshot())[field]).toEqual(expected);
  });

  it('a word as steadiness gives the synthetic swing while armed', async () => {
    const { snapshot, clock } = harnessAt('?steadiness=word');
    clock.mono = 0;
    expect((await snapshot()).steadiness_pct).toBe(83);
    const s = harnessAt('?steadiness=word', { wall: 0, mono: 1400 * Math.PI / 2 });
    expect((await s.snapshot()).steadiness_pct).toBe(92);
  });

  it('snapshots carry the seventeen keys in order and tick until unsubscribed', async () => {
    const { harness, store, timers } = harnessAt('');
    const stop = await harness.listenSnapshots();
    expect(Object.keys(store.value)).toEqual([
      'verdict_key', 'armed', 'disarmed_reason', 'enabled', 'preset', 'precision', 'steadiness_pct', 'tremor_drop_db',
      'intent_gain', 'proves_steadiness', 'echo_mismatches', 'echo_starvations', 'suspensions', 'platform_kind',
      'dev_shell', 'quit_hotkey', 'pause_hotkey'
    ]);
    const first = store.value;
    timers[0]();
    expect(store.value).not.toBe(first);
    stop();
    expect(timers[0]).toBeNull();
  });

  it('cant_confirm: echo-gate with 3 mismatches, after a rearm 1.5 s without reason, then helping', async () => {
    const { harness, snapshot, clock } = harnessAt('?verdict=cant_confirm');
    expect(await snapshot()).toMatchObject({ verdict_key: 'cant_confirm', disarmed_reason: 'echo-gate', echo_mismatches: 3, armed: false });
    await harness.rearm();
    expect(await snapshot()).toMatchObject({ verdict_key: 'cant_confirm', disarmed_reason: null, echo_mismatches: 3 });
    clock.mono = 1500;
    expect(await snapshot()).toMatchObject({ verdict_key: 'helping', armed: true, echo_mismatches: 0 });
  });

  it('switched off reports paused with steadiness 0 unless given', async () => {
    const off = harnessAt('');
    await off.harness.setEnabled(false);
    expect(await off.snapshot()).toMatchObject({ verdict_key: 'paused', armed: false, steadiness_pct: 0, enabled: false });
    const given = harnessAt('?steadiness=40');
    await given.harness.setEnabled(false);
    expect((await given.snapshot()).steadiness_pct).toBe(40);
  });
});

describe('harness answers', () => {
  it('consent: undecided with view=consent, then the decision; a new time at every call', async () => {
    const { harness, clock } = harnessAt('?view=consent');
    expect(await harness.getConsent()).toEqual({ decided: false, accepted: true, decided_at_ms: 1_000_000, copy_version: 3 });
    clock.wall += 5;
    expect(await harness.decideConsent(false)).toEqual({ decided: true, accepted: false, decided_at_ms: 1_000_005, copy_version: 3 });
  });

  it('trace: running, saved at the first status after 10 s, deleted whatever the id', async () => {
    const { harness, clock } = harnessAt('');
    expect(await harness.getTraceStatus()).toMatchObject({ active: false, saved: false, traceId: null });
    expect(await harness.startTrace()).toMatchObject({ active: true, remainingMs: 10000, sampleCount: 0, traceId: MOCK_TRACE_ID });
    clock.wall += 2555;
    expect(await harness.getTraceStatus()).toMatchObject({ active: true, remainingMs: 7445, sampleCount: 255 });
    clock.wall += 20000;
    expect(await harness.getTraceStatus()).toEqual({
      available: true, unavailableReason: null, active: false, traceId: MOCK_TRACE_ID, remainingMs: 0,
      sampleCount: 1001, saved: true, byteSize: 19400, deliveryState: 'uploaded'
    });
    expect(await harness.deleteTrace('not-a-uuid')).toMatchObject({ saved: false, traceId: null });
    await harness.startTrace();
    expect(await harness.deleteTrace('x')).toMatchObject({ active: false, saved: false });
  });

  it('feedback waits, then fails only with a named code', async () => {
    for (const [query, outcome] of [['?feedback=network', 'network'], ['?feedback=other', null], ['', null]]) {
      const { harness, timeouts } = harnessAt(query);
      const pending = harness.submitFeedback({});
      expect(timeouts).toHaveLength(1);
      timeouts[0]();
      if (outcome) await expect(pending).rejects.toBe(outcome);
      else await expect(pending).resolves.toBeNull();
    }
  });

  it('update, app info, sessions, quit and preset', async () => {
    const { harness, logged, store } = harnessAt('?update=0.9.0&telemetry=on');
    expect(await harness.checkForUpdate()).toMatchObject({ available: true, latestVersion: '0.9.0', isStoreUrl: true });
    expect(await harnessAt('?update=').harness.checkForUpdate()).toMatchObject({ available: false, latestVersion: null });
    const info = await harness.getAppInfo();
    expect(info).toMatchObject({ dev_shell: true, platform_kind: 'browser-mock', consent_copy_version: 3, telemetry_configured: true });
    info.captured_fields.push('mutated');
    expect((await harness.getAppInfo()).captured_fields).toHaveLength(13);
    const sessions = await harness.listSessions();
    expect(sessions.map((s) => s.aggregates.mean_steadiness_pct)).toEqual([84.6, 79.2, 71.8]);
    expect(sessions[0].started_at_ms).toBe(1_000_000 - 2 * 3600000);
    await harness.setPreset('no_such_preset');
    await harness.listenSnapshots();
    expect(store.value.preset).toBe('no_such_preset');
    await harness.quitApp();
    expect(logged).toEqual([['[mock-host] quit requested']]);
    const navigate = vi.fn();
    await harness.listenNavigate(navigate);
    expect(navigate).not.toHaveBeenCalled();
  });
});
