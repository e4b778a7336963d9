import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { TEXT_TABLE } from '../../src/lib/i18n/texts.js';
import {
  STARTUP_GRACE_MS, activePreset, createStartupGrace, hotkeyLine, readSnapshot, showStalledNote, statusLine, verdictTexts
} from '../../src/lib/views/main-rules.js';
import { TOAST_LIFETIME_MS, createToastStore } from '../../src/lib/views/toasts.js';
import { buildFeedbackPayload, canSend, emptyFeedbackForm, feedbackErrorKind, sendFeedback } from '../../src/lib/views/feedback-rules.js';
import {
  UPDATE_CHECK_INTERVAL_MS, createQuickCard, createQuickSender, createUpdateMemory, dismissUpdate, quickErrorKind,
  quickPayload, startUpdateChecks, updateTexts, updateVisible
} from '../../src/lib/views/quick-update.js';
import {
  TRACE_POLL_INTERVAL_MS, createTraceCard, remainingSeconds, sessionFlags, traceBadge, traceControl, traceMessage,
  traceProgress, uploadBadge
} from '../../src/lib/views/history-rules.js';

const en = TEXT_TABLE.en;
const snap = (over = {}) => ({
  verdict_key: 'helping', proves_steadiness: false, steadiness_pct: 80, enabled: true, preset: 'steady_smoother',
  precision: false, armed: false, disarmed_reason: null, suspensions: 0, pause_hotkey: null, quit_hotkey: null, ...over
});
const flush = async () => { for (let i = 0; i < 5; i += 1) await Promise.resolve(); };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('main view status', () => {
  const idle = { armedSeen: false, startupOver: false };
  it.each([
    ['no snapshot', null, idle, 'verdict', 'cant_confirm', 'state-off'],
    ['precision while on', snap({ precision: true, verdict_key: 'helping', armed: true }), idle, 'precision', undefined, 'state-paused'],
    ['precision with a reason shows the verdict', snap({ precision: true, disarmed_reason: 'echo-gate', verdict_key: 'cant_confirm' }), idle, 'verdict', 'cant_confirm', 'state-off'],
    ['starting up', snap({ verdict_key: 'cant_confirm' }), idle, 'checking', undefined, 'ink'],
    ['starting up over', snap({ verdict_key: 'cant_confirm' }), { armedSeen: false, startupOver: true }, 'verdict', 'cant_confirm', 'state-off'],
    ['armed seen before', snap({ verdict_key: 'partial' }), { armedSeen: true, startupOver: false }, 'verdict', 'partial', 'state-degraded'],
    ['a restart ends the grace', snap({ suspensions: 1, verdict_key: 'ready' }), idle, 'verdict', 'ready', 'ink'],
    ['off', snap({ enabled: false, verdict_key: 'paused' }), idle, 'verdict', 'paused', 'state-paused'],
    ['unknown verdict key', snap({ armed: true, verdict_key: '<b>x</b>' }), idle, 'verdict', '<b>x</b>', 'inherit']
  ])('%s', (_, raw, grace, kind, verdict, tone) => {
    const line = statusLine(readSnapshot(raw), grace);
    expect(line.kind).toBe(kind);
    expect(line.verdict).toBe(verdict);
    expect(line.tone).toBe(tone);
  });

  it.each(['<b>x</b>', 'constructor', undefined])('the verdict key %s has no text: both texts are empty', (key) => {
    const line = statusLine(readSnapshot(snap({ armed: true, verdict_key: key })), idle);
    expect(verdictTexts(en, line.verdict)).toEqual({ label: '', message: '' });
    expect(line.colour).toBe(null);
  });

  it.each([
    [3, {}, false], [4, {}, true], [4, { disarmed_reason: 'send-input' }, false],
    [4, { precision: true }, false], [4, { enabled: false }, false], [9, { armed: true }, false]
  ])('stalled note with %i suspensions and %o: %s', (suspensions, over, shown) => {
    expect(showStalledNote(readSnapshot(snap({ suspensions, ...over })))).toBe(shown);
  });

  it('offers no active strength for a preset it does not offer', () => {
    expect(activePreset(readSnapshot(snap({ preset: 'spectral_steady' })))).toBe(null);
    expect(activePreset(readSnapshot(snap({ preset: 'steady_strong' })))).toBe('steady_strong');
    expect(readSnapshot(null).preset).toBe('steady_smoother');
  });

  it.each([
    [null, null, en.footer.hotkeyNone],
    [null, 'Ctrl+Alt+M', 'Ctrl+Alt+M quits'],
    ['Ctrl+Alt+P', 'Ctrl+Alt+M', 'Ctrl+Alt+P pauses \u00b7 Ctrl+Alt+M quits'],
    ['$& <i>', null, '$& <i> pauses']
  ])('hotkeys %s / %s', (pause, quit, text) => {
    expect(hotkeyLine(en, readSnapshot(snap({ pause_hotkey: pause, quit_hotkey: quit })))).toBe(text);
  });
});

describe('starting-up grace', () => {
  const make = () => createStartupGrace({ setTimeout, clearTimeout });

  it('ends after 12 s and figure-only snapshots do not restart it', () => {
    const g = make();
    g.update(readSnapshot(snap()));
    vi.advanceTimersByTime(STARTUP_GRACE_MS - 1000);
    for (let i = 0; i < 20; i += 1) g.update(readSnapshot(snap({ steadiness_pct: i, verdict_key: i % 2 ? 'ready' : 'helping' })));
    expect(g.state().startupOver).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(g.state().startupOver).toBe(true);
  });

  it('armed ends it for good; Try again lets it show again', () => {
    const g = make();
    g.update(readSnapshot(snap()));
    vi.advanceTimersByTime(5000);
    g.update(readSnapshot(snap({ armed: true })));
    expect(g.state()).toEqual({ armedSeen: true, startupOver: false });
    g.update(readSnapshot(snap()));
    expect(statusLine(readSnapshot(snap()), g.state()).kind).toBe('verdict');
    g.retry();
    expect(statusLine(readSnapshot(snap()), g.state()).kind).toBe('checking');
    vi.advanceTimersByTime(STARTUP_GRACE_MS);
    expect(g.state().startupOver).toBe(true);
  });

  it('switching off and on again within the period starts it afresh; no snapshot resets', () => {
    const g = make();
    g.update(readSnapshot(snap()));
    vi.advanceTimersByTime(8000);
    g.update(readSnapshot(snap({ enabled: false })));
    g.update(readSnapshot(snap()));
    vi.advanceTimersByTime(8000);
    expect(g.state().startupOver).toBe(false);
    vi.advanceTimersByTime(4000);
    expect(g.state().startupOver).toBe(true);
    g.update(readSnapshot(null));
    expect(g.state()).toEqual({ armedSeen: false, startupOver: false });
    g.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a self-test restart holds no timer: 12 s at suspensions 1, then 0, still starts the full period', () => {
    const g = make();
    g.update(readSnapshot(snap({ suspensions: 1 })));
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(STARTUP_GRACE_MS + 1000);
    g.update(readSnapshot(snap({ suspensions: 0 })));
    expect(statusLine(readSnapshot(snap()), g.state()).kind).toBe('checking');
    vi.advanceTimersByTime(STARTUP_GRACE_MS - 1);
    expect(g.state().startupOver).toBe(false);
    vi.advanceTimersByTime(1);
    expect(g.state().startupOver).toBe(true);
    g.stop();
  });
});

describe('toasts', () => {
  it('numbers from 1, keeps the oldest first, expires each 6000 ms after its own push', () => {
    const store = createToastStore({ setTimeout });
    expect(store.pushToast('on', 'a', 'm')).toBe(1);
    vi.advanceTimersByTime(400);
    store.pushToast('fault', 'b', 'm');
    vi.advanceTimersByTime(400);
    store.pushToast('fault', 'c', 'm');
    expect(get(store.toasts).map((x) => x.id)).toEqual([1, 2, 3]);
    store.dismissToast(2);
    store.dismissToast(2);
    expect(get(store.toasts).map((x) => x.title)).toEqual(['a', 'c']);
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 800);
    expect(get(store.toasts).map((x) => x.id)).toEqual([3]);
    vi.advanceTimersByTime(800);
    expect(get(store.toasts)).toEqual([]);
    expect(store.pushToast('info', 't', 'm')).toBe(4);
  });
});

describe('feedback form', () => {
  const full = { ...emptyFeedbackForm(), selectedEffect: 'worse', selectedComparison: 'not_sure', selectedFrozeOrCrashed: false };

  it('needs all three answers and no send in flight', () => {
    expect(canSend({ ...full, selectedFrozeOrCrashed: null }, false)).toBe(false);
    expect(canSend(full, false)).toBe(true);
    expect(canSend(full, true)).toBe(false);
  });

  it('trims the texts and keeps the key order', () => {
    const p = buildFeedbackPayload({ ...full, nameText: '   ', messageText: '\n\n hi \n', attachDetails: true });
    expect(Object.keys(p)).toEqual(['name', 'launched', 'cursorEffect', 'comparisonContext', 'frozeOrCrashed', 'message', 'attachDiagnostics']);
    expect(p).toMatchObject({ name: '', message: 'hi', launched: true, frozeOrCrashed: false, attachDiagnostics: true });
  });

  it.each([
    ['rate_limited', 'rate_limited', 'rate_limited'], ['invalid', 'invalid', 'invalid'], ['network', 'network', 'network'],
    ['server', 'server', 'server'], ['payload: bad', 'network', 'server'], [undefined, 'network', 'server'],
    [{ code: 'invalid' }, 'network', 'server'], [42, 'network', 'server']
  ])('error %o: dialog reads %s, quick card %s', (error, dialogKind, quickKind) => {
    expect(feedbackErrorKind(error)).toBe(dialogKind);
    expect(quickErrorKind(error)).toBe(quickKind);
  });

  it('a failure raises one fault notice and keeps the form; success resets it', async () => {
    const push = vi.fn();
    const onSuccess = vi.fn();
    const common = { form: full, sending: false, push, texts: () => en, setSending: vi.fn(), onSuccess };
    await sendFeedback({ ...common, submit: () => Promise.reject('weird') });
    expect(push).toHaveBeenCalledWith('fault', en.toasts.network.title, en.toasts.network.message);
    expect(onSuccess).not.toHaveBeenCalled();
    expect(common.setSending.mock.calls).toEqual([[true], [false]]);
    await sendFeedback({ ...common, submit: () => Promise.resolve(null) });
    expect(push).toHaveBeenLastCalledWith('on', en.toasts.success.title, en.toasts.success.message);
    expect(onSuccess).toHaveBeenCalledOnce();
    const submit = vi.fn();
    await sendFeedback({ ...common, form: { ...full, selectedEffect: null }, submit });
    expect(submit).not.toHaveBeenCalled();
  });
});

describe('quick card', () => {
  it('opens on an on-to-off change only, closes when on again', () => {
    const c = createQuickCard();
    expect(c.update(true, false)).toBe(false); // built while already off
    expect(c.update(true, true)).toBe(false);
    expect(c.update(true, false)).toBe(true);
    expect(c.update(true, false)).toBe(true);
    expect(c.update(false, false)).toBe(true); // host gone: stays open
    expect(c.update(true, false)).toBe(true); // still off: the open card stays
    expect(c.update(true, true)).toBe(false);
    c.update(true, false);
    c.close(); // "just a break"
    expect(c.update(true, false)).toBe(false);
  });

  it('two fast presses send one report; success closes, failure keeps the card', async () => {
    let release;
    const submit = vi.fn(() => new Promise((resolve, reject) => (release = { resolve, reject })));
    const push = vi.fn();
    const onSent = vi.fn();
    const sender = createQuickSender({ submit, push, texts: () => en, onSent });
    sender.send('too_laggy');
    sender.send('still_shaky');
    expect(submit).toHaveBeenCalledTimes(1);
    expect(submit.mock.calls[0][0]).toEqual(quickPayload('too_laggy'));
    expect(submit.mock.calls[0][0].message).toBe('[quick:too_laggy]');
    release.reject({ not: 'text' });
    await flush();
    expect(push).toHaveBeenCalledWith('fault', en.toasts.server.title, en.toasts.server.message);
    expect(onSent).not.toHaveBeenCalled();
    sender.send('hard_to_click');
    release.resolve(null);
    await flush();
    expect(onSent).toHaveBeenCalledOnce();
    expect(push).toHaveBeenLastCalledWith('on', en.toasts.success.title, en.feedback.quickThanks);
  });

  // The card goes on what `send` resolves with: true keeps the focus
  // where the report left it, false gives it back to the pressed chip.
  it.each([
    [true, 'went', (release) => release.resolve(null)],
    [false, 'failed', (release) => release.reject('network')]
  ])('send resolves %s after a report that %s, and false at once for a press while it is on its way', async (went, _, answer) => {
    let release;
    const submit = vi.fn(() => new Promise((resolve, reject) => (release = { resolve, reject })));
    const sender = createQuickSender({ submit, push: vi.fn(), texts: () => en, onSent: vi.fn() });
    const first = sender.send('too_laggy');
    await expect(sender.send('still_shaky')).resolves.toBe(false);
    answer(release);
    await expect(first).resolves.toBe(went);
    expect(submit).toHaveBeenCalledTimes(1);
    expect(sender.isSending()).toBe(false);
  });
});

describe('update notice', () => {
  const found = (v) => ({ available: true, currentVersion: '1.0.0', latestVersion: v, actionUrl: 'https://x.test/', isStoreUrl: false });

  it('checks at once when there was none, then daily; a return within a day does not check', async () => {
    const memory = createUpdateMemory();
    const check = vi.fn(async () => found('2.0.0'));
    const onNotice = vi.fn();
    const env = { check, memory, now: () => Date.now(), setInterval, clearInterval, onNotice };
    const stop = startUpdateChecks(env);
    await flush();
    expect(check).toHaveBeenCalledTimes(1);
    expect(onNotice).toHaveBeenLastCalledWith(found('2.0.0'));
    stop();
    vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1);
    const stop2 = startUpdateChecks(env);
    await flush();
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS);
    await flush();
    expect(check).toHaveBeenCalledTimes(2);
    check.mockResolvedValueOnce({ available: false, latestVersion: null });
    vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS);
    await flush();
    expect(memory.lastUpdateResult).toBe(null);
    expect(onNotice).toHaveBeenLastCalledWith(null);
    stop2();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a check finishing after the view is gone updates only the memory; a rejection changes nothing', async () => {
    const memory = createUpdateMemory();
    let release;
    const onNotice = vi.fn();
    const stop = startUpdateChecks({ check: () => new Promise((r) => (release = r)), memory, now: () => 5, setInterval, clearInterval, onNotice });
    stop();
    release(found('3.0.0'));
    await flush();
    expect(onNotice).not.toHaveBeenCalled();
    expect(memory.lastUpdateResult.latestVersion).toBe('3.0.0');
    startUpdateChecks({ check: () => Promise.reject('offline'), memory, now: () => UPDATE_CHECK_INTERVAL_MS + 5, setInterval, clearInterval, onNotice })();
    await flush();
    expect(memory.lastUpdateCheckAt).toBe(UPDATE_CHECK_INTERVAL_MS + 5);
    expect(memory.lastUpdateResult.latestVersion).toBe('3.0.0');
  });

  it('visibility: dismissed versions, the quick card, a disarm reason, empty versions', () => {
    const memory = createUpdateMemory();
    expect(updateVisible(found('2.0.0'), memory, false, null)).toBe(true);
    expect(updateVisible(found('2.0.0'), memory, true, null)).toBe(false);
    expect(updateVisible(found('2.0.0'), memory, false, 'hook-silent')).toBe(false);
    expect(updateVisible(found(''), memory, false, null)).toBe(false);
    expect(updateVisible(null, memory, false, null)).toBe(false);
    dismissUpdate(memory, found('2.0.0'));
    expect(updateVisible(found('2.0.0'), memory, false, null)).toBe(false);
    expect(updateVisible(found('2.1.0'), memory, false, null)).toBe(true);
  });

  it('puts the version in as text and picks the action by the kind of page', () => {
    expect(updateTexts(en, found('$& <b>9</b>'))).toEqual({ text: 'CalmHand v$& <b>9</b> is ready', action: en.update.getUpdate });
    expect(updateTexts(en, { ...found('2'), isStoreUrl: true }).action).toBe(en.update.openStore);
  });
});

describe('session badges', () => {
  it.each([
    [{ uploaded: true, upload_skipped: true }, 'on', true, 'uploaded'],
    [{ uploaded: false, upload_skipped: true, upload_error: 'x' }, 'neutral', false, 'localOnly'],
    [{ uploaded: false, upload_skipped: false, upload_error: 'network unreachable' }, 'degraded', true, 'uploadFailed'],
    [{ uploaded: false, upload_skipped: false, upload_error: '' }, 'neutral', true, 'notUploaded']
  ])('%o', (s, variant, dot, key) => {
    expect(uploadBadge(s)).toEqual({ variant, dot, key });
  });

  it('flags', () => {
    expect(sessionFlags({ degrade_events: 0, crash: true })).toEqual({ degrade: 0, crash: true });
    expect(sessionFlags({ degrade_events: 3, crash: false })).toEqual({ degrade: 3, crash: false });
  });
});

describe('trace card', () => {
  const st = (over = {}) => ({ available: true, active: false, traceId: null, remainingMs: 0, saved: false, deliveryState: null, ...over });

  it.each([
    [null, null, 'record', null],
    [st({ active: true, remainingMs: 9001, traceId: 'a' }), 'Recording — 10s left', 'stop', null],
    [st({ saved: true, traceId: 'a', deliveryState: 'uploaded' }), en.history.traceUploaded, 'delete', null],
    [st({ saved: true, traceId: 'a', deliveryState: 'pending' }), en.history.traceQueued, 'delete', null],
    [st({ saved: true, traceId: 'a', deliveryState: 'delete_pending' }), en.history.traceSaved, 'delete', null],
    [st({ saved: true, traceId: 'a', deliveryState: 'invalid' }), en.history.traceSaved, 'delete', 'error'],
    [st({ available: false }), null, 'record', 'unavailable']
  ])('%o', (status, badge, control, message) => {
    expect(traceBadge(en, status)?.text ?? null).toBe(badge);
    expect(traceControl(status)).toBe(control);
    expect(traceMessage(status, false)).toBe(message);
  });

  it('seconds and rail', () => {
    expect(remainingSeconds(st({ active: true, remainingMs: 0 }))).toBe(0);
    expect(remainingSeconds(null)).toBe(0);
    expect(traceProgress(st({ active: true, remainingMs: 25000 }))).toBe(1);
    expect(traceProgress(st({ active: true, remainingMs: 5000 }))).toBe(0.5);
    expect(traceProgress(st({ active: false, remainingMs: 5000 }))).toBe(0);
  });

  function host(first) {
    let next = first;
    return {
      set: (value) => (next = value),
      bridge: {
        getTraceStatus: vi.fn(async () => (next instanceof Error ? Promise.reject('io') : next)),
        startTrace: vi.fn(async () => st({ active: true, remainingMs: 10000, traceId: 'a' })),
        stopTrace: vi.fn(async () => Promise.reject('trace_storage_unavailable')),
        deleteTrace: vi.fn(async () => st())
      }
    };
  }

  it('polls every 200 ms while recording, every 10th tick while pending, not at all once uploaded', async () => {
    const h = host(st({ active: true, remainingMs: 10000, traceId: 'a' }));
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval });
    await flush();
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 5);
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(6);
    h.set(st({ saved: true, traceId: 'a', deliveryState: 'pending' }));
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS);
    const before = h.bridge.getTraceStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 20);
    expect(h.bridge.getTraceStatus.mock.calls.length - before).toBe(2);
    h.set(st({ saved: true, traceId: 'a', deliveryState: 'uploaded' }));
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 10);
    const settled = h.bridge.getTraceStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 50);
    expect(h.bridge.getTraceStatus.mock.calls.length).toBe(settled);
    card.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a first failure shows the error and no poll runs until the user acts', async () => {
    const h = host(new Error());
    const onChange = vi.fn();
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval, onChange });
    await flush();
    expect(card.state()).toMatchObject({ traceStatus: null, traceFailed: true });
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 30);
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(1);
    await card.startRecording();
    expect(card.state()).toMatchObject({ traceFailed: false, traceBusy: false });
    card.stop();
  });

  it('back stops a running trace first and leaves even when the stop fails; late answers are dropped', async () => {
    const h = host(st({ active: true, remainingMs: 8000, traceId: 'a' }));
    const onChange = vi.fn();
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval, onChange });
    await flush();
    const onBack = vi.fn();
    await card.leave(onBack);
    expect(h.bridge.stopTrace).toHaveBeenCalledOnce();
    expect(onBack).toHaveBeenCalledOnce();
    expect(card.state().traceFailed).toBe(true);
    let release;
    h.bridge.getTraceStatus.mockImplementationOnce(() => new Promise((r) => (release = r)));
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS);
    card.stop();
    const calls = onChange.mock.calls.length;
    release(st());
    await flush();
    expect(onChange.mock.calls.length).toBe(calls);
    expect(card.state().traceStatus.active).toBe(true);
  });

  it('a pending deletion is polled every 10th tick, like a pending delivery', async () => {
    const h = host(st({ saved: true, traceId: 'a', deliveryState: 'delete_pending' }));
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval });
    await flush();
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 9);
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS);
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS * 20);
    expect(h.bridge.getTraceStatus).toHaveBeenCalledTimes(4);
    card.stop();
  });

  it('Stop and Delete succeeding leave the failure message; only a good refresh or Record clears it', async () => {
    const h = host(new Error());
    h.bridge.stopTrace.mockImplementation(async () => st({ saved: true, traceId: 'a', deliveryState: 'uploaded' }));
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval });
    await flush();
    expect(card.state().traceFailed).toBe(true);
    await card.stopRecording();
    expect(card.state()).toMatchObject({ traceFailed: true, traceBusy: false });
    expect(card.state().traceStatus.traceId).toBe('a');
    await card.deleteRecording();
    expect(card.state().traceFailed).toBe(true);
    card.stop();
  });

  it('a failed refresh while recording keeps the last status, so Stop stays', async () => {
    const h = host(st({ active: true, remainingMs: 9000, traceId: 'a' }));
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval });
    await flush();
    h.set(new Error());
    await vi.advanceTimersByTimeAsync(TRACE_POLL_INTERVAL_MS);
    expect(card.state().traceFailed).toBe(true);
    expect(traceControl(card.state().traceStatus)).toBe('stop');
    expect(card.state().traceStatus.remainingMs).toBe(9000);
    card.stop();
  });

  it('delete sends the trace id; without one nothing is sent', async () => {
    const h = host(st({ saved: true, traceId: 'abc', deliveryState: 'uploaded' }));
    const card = createTraceCard({ bridge: h.bridge, setInterval, clearInterval });
    await flush();
    await card.deleteRecording();
    expect(h.bridge.deleteTrace).toHaveBeenCalledWith('abc');
    await card.deleteRecording();
    expect(h.bridge.deleteTrace).toHaveBeenCalledOnce();
    card.stop();
  });
});
