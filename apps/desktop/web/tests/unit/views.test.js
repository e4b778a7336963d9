import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import MainView from '../../src/lib/views/MainView.svelte';
import HistoryView from '../../src/lib/views/HistoryView.svelte';
import ConsentView from '../../src/lib/views/ConsentView.svelte';
import FeedbackDialog from '../../src/lib/views/FeedbackDialog.svelte';
import { snapshotStore } from '../../src/lib/snapshot.js';
import { toasts, dismissToast } from '../../src/lib/views/toasts.js';
import { createUpdateMemory, updateMemory } from '../../src/lib/views/quick-update.js';
import { TEXT_TABLE } from '../../src/lib/i18n/texts.js';

const en = TEXT_TABLE.en;
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const snap = (over = {}) => ({
  verdict_key: 'helping', proves_steadiness: true, steadiness_pct: 80, enabled: true, preset: 'steady_smoother',
  precision: false, armed: true, disarmed_reason: null, suspensions: 0, pause_hotkey: null, quit_hotkey: null, ...over
});
const settle = async () => { for (let i = 0; i < 6; i += 1) { await Promise.resolve(); await tick(); } };

function mainBridge(over = {}) {
  return {
    getAutostart: vi.fn(async () => false),
    setAutostart: vi.fn(async (v) => v),
    setEnabled: vi.fn(async () => null),
    setPreset: vi.fn(async () => null),
    setPrecision: vi.fn(async () => null),
    rearm: vi.fn(async () => null),
    checkForUpdate: vi.fn(async () => ({ available: false, latestVersion: null })),
    openUpdatePage: vi.fn(async () => null),
    submitFeedback: vi.fn(async () => null),
    ...over
  };
}
const renderMain = (bridge) =>
  render(MainView, { version: '1.2.3', capturing: true, onFeedback: vi.fn(), onHistory: vi.fn(), onQuit: vi.fn(), bridge });

beforeEach(() => {
  snapshotStore.set(null);
  Object.assign(updateMemory, createUpdateMemory());
  for (const toast of get(toasts)) dismissToast(toast.id);
});
afterEach(() => cleanup());

describe('MainView', () => {
  it('before any snapshot: unconfirmed, controls disabled, Balanced shown active', async () => {
    const { container } = renderMain(mainBridge());
    await settle();
    expect(container.querySelector('.verdict-label').textContent).toBe(en.verdict.cant_confirm.label);
    expect(container.querySelector('.chd-onoff-btn').disabled).toBe(true);
    const buttons = [...container.querySelectorAll('.strength-btn')];
    expect(buttons.every((b) => b.disabled)).toBe(true);
    expect(buttons.map((b) => b.getAttribute('aria-pressed'))).toEqual(['false', 'true', 'false']);
  });

  it('a verdict key without a text draws an empty label and message', async () => {
    const { container } = renderMain(mainBridge());
    snapshotStore.set(snap({ verdict_key: 'mystery' }));
    await settle();
    expect(container.querySelector('.verdict-label').textContent).toBe('');
    expect(container.querySelector('.verdict-msg').textContent).toBe('');
  });

  it('on/off asks and waits for the snapshot; a running preset not offered activates nothing', async () => {
    const bridge = mainBridge();
    const { container } = renderMain(bridge);
    snapshotStore.set(snap({ preset: 'spectral_steady' }));
    await settle();
    const onoff = container.querySelector('.chd-onoff-btn');
    await fireEvent.click(onoff);
    await fireEvent.click(onoff);
    expect(bridge.setEnabled.mock.calls).toEqual([[false], [false]]);
    expect(onoff.getAttribute('aria-checked')).toBe('true');
    expect(container.querySelectorAll('.strength-btn.active').length).toBe(0);
  });

  it('a refused start-with-Windows switch goes back and raises one notice', async () => {
    let refuse;
    const bridge = mainBridge({ setAutostart: vi.fn(() => new Promise((_, reject) => (refuse = reject))) });
    const { getByRole } = renderMain(bridge);
    await settle();
    const sw = getByRole('switch', { name: en.controls.autostart });
    expect(sw.disabled).toBe(false);
    await fireEvent.click(sw);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.disabled).toBe(true);
    refuse('access denied');
    await settle();
    expect(sw.disabled).toBe(false);
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(get(toasts).map((x) => x.title)).toEqual([en.toasts.autostart_failed.title]);
  });

  it('an unknown disarm reason: badge and Try again without a reason line; Try again rearms', async () => {
    const bridge = mainBridge();
    const { container, getByText } = renderMain(bridge);
    snapshotStore.set(snap({ armed: false, verdict_key: 'cant_confirm', disarmed_reason: HOSTILE }));
    await settle();
    expect(container.querySelector('.disarmed')).not.toBeNull();
    expect(container.querySelector('.disarmed-why')).toBeNull();
    await fireEvent.click(getByText(en.readout.tryAgain));
    expect(bridge.rearm).toHaveBeenCalledOnce();
  });

  it('pausing brings the quick card in place of the actions and hides the update notice', async () => {
    const bridge = mainBridge({
      checkForUpdate: vi.fn(async () => ({ available: true, latestVersion: HOSTILE, actionUrl: 'https://x.test/', isStoreUrl: false }))
    });
    const { container } = renderMain(bridge);
    snapshotStore.set(snap());
    await settle();
    const banner = container.querySelector('.update-text');
    expect(banner.textContent).toBe(`CalmHand v${HOSTILE} is ready`);
    expect(container.querySelector('img')).toBeNull();
    snapshotStore.set(snap({ enabled: false, armed: false }));
    await settle();
    expect(container.querySelectorAll('.quick-chip').length).toBe(5);
    expect(container.querySelector('.actions')).toBeNull();
    expect(container.querySelector('.update-banner')).toBeNull();
    snapshotStore.set(snap());
    await settle();
    expect(container.querySelector('.quick-chip')).toBeNull();
    expect(container.querySelector('.actions')).not.toBeNull();
  });

  it('built while already paused: no quick card', async () => {
    snapshotStore.set(snap({ enabled: false, armed: false }));
    const { container } = renderMain(mainBridge());
    await settle();
    expect(container.querySelector('.quick-chip')).toBeNull();
  });
});

describe('HistoryView', () => {
  const session = (id, over = {}) => ({
    session_id: id, started_at_ms: 1700000000000, uploaded: false, upload_skipped: false, upload_error: null,
    aggregates: { mean_steadiness_pct: 84.5, duration_ms: 59500, sample_count: 12345, degrade_events: 0, crash: false }, ...over
  });
  const bridge = () => ({
    getTraceStatus: vi.fn(async () => ({ available: true, active: false, saved: false, traceId: null, deliveryState: null })),
    startTrace: vi.fn(), stopTrace: vi.fn(), deleteTrace: vi.fn()
  });

  it('two summaries with the same id both render, with their figures', async () => {
    const { container } = render(HistoryView, {
      sessions: [session('dup'), session('dup', { uploaded: true })], info: null, capturing: false,
      onBack: vi.fn(), onManageConsent: vi.fn(), bridge: bridge()
    });
    await settle();
    const cards = container.querySelectorAll('.session-card');
    expect(cards.length).toBe(2);
    expect(cards[0].textContent).toContain('85%');
    expect(cards[0].textContent).toContain('1m 0s');
    expect(cards[0].textContent).toContain('12,345');
    expect(cards[1].textContent).toContain(en.history.uploaded);
  });
});

describe('ConsentView', () => {
  it('lists the fields in the host order, the bare name when no label; the local note by configuration', () => {
    const info = { telemetry_configured: false, captured_fields: ['os_build', HOSTILE, 'session_id'] };
    const { container } = render(ConsentView, { info, onAccept: vi.fn(), onDecline: vi.fn() });
    expect([...container.querySelectorAll('.cap-list li')].map((li) => li.textContent)).toEqual([en.captured.os_build, HOSTILE, en.captured.session_id]);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.c-note')).not.toBeNull();
    expect(container.querySelector('details').open).toBe(false);
  });
});

describe('FeedbackDialog', () => {
  it('Send waits for all three answers; closing keeps the answers; a failure keeps the dialog open', async () => {
    const submitFeedback = vi.fn(() => Promise.reject('invalid'));
    const onClose = vi.fn();
    const view = render(FeedbackDialog, { open: true, onClose, bridge: { submitFeedback } });
    const send = () => view.getByRole('button', { name: en.feedback.submit });
    await fireEvent.click(view.getByRole('radio', { name: en.feedback.effects.worse }));
    await fireEvent.click(view.getByRole('radio', { name: en.feedback.comparisons.not_sure }));
    expect(send().disabled).toBe(true);
    expect(view.queryByText(en.feedback.completeHint)).not.toBeNull();
    await view.rerender({ open: false, onClose, bridge: { submitFeedback } });
    await view.rerender({ open: true, onClose, bridge: { submitFeedback } });
    expect(view.getByRole('radio', { name: en.feedback.effects.worse }).getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(view.getByRole('radio', { name: en.feedback.no }));
    expect(send().disabled).toBe(false);
    expect(view.queryByText(en.feedback.completeHint)).toBeNull();
    await fireEvent.click(send());
    await settle();
    expect(submitFeedback).toHaveBeenCalledOnce();
    expect(get(toasts).map((x) => x.title)).toEqual([en.toasts.invalid.title]);
    expect(onClose).not.toHaveBeenCalled();
    expect(view.getByRole('radio', { name: en.feedback.no }).getAttribute('aria-checked')).toBe('true');
  });
});
