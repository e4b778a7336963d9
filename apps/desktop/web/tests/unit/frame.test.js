import { describe, expect, it, vi } from 'vitest';
import { copyVersionOf, navigationEffect, needsConsent, startFrame } from '../../src/lib/frame/frame-logic.js';

describe('needsConsent', () => {
  it.each([
    [{ decided: true, accepted: true, copy_version: 3 }, 3, false],
    [{ decided: true, accepted: false, copy_version: 3 }, 3, false],
    [{ decided: true, accepted: true, copy_version: 2 }, 3, true],
    [{ decided: true, accepted: true, copy_version: 4 }, 3, true],
    [{ decided: false, accepted: false, copy_version: 3 }, 3, true],
    [{ decided: false, accepted: true, copy_version: 2 }, 3, true]
  ])('%j under %d asks: %s', (record, version, expected) => expect(needsConsent(record, version)).toBe(expected));

  it('compares against 3 when the app information lacks a version', () => {
    expect(copyVersionOf({})).toBe(3);
    expect(copyVersionOf(null)).toBe(3);
    expect(copyVersionOf({ consent_copy_version: 4 })).toBe(4);
  });
});

describe('navigation requests', () => {
  it.each([
    ['feedback', { feedbackOpen: true }], ['consent', { view: 'consent' }], ['main', {}], [null, {}], [{ view: 'main' }, {}]
  ])('%j', (payload, effect) => expect(navigationEffect(payload)).toEqual(effect));
});

function fakeBridge(overrides = {}) {
  const calls = [];
  const unsub = { snapshots: vi.fn(), navigate: vi.fn() };
  const bridge = {
    getAppInfo: async () => { calls.push('getAppInfo'); return { consent_copy_version: 3, dev_shell: false }; },
    getConsent: async () => { calls.push('getConsent'); return { decided: true, accepted: true, decided_at_ms: 1, copy_version: 3 }; },
    listenSnapshots: async () => { calls.push('listenSnapshots'); return unsub.snapshots; },
    listenNavigate: async () => { calls.push('listenNavigate'); return unsub.navigate; },
    ...overrides
  };
  return { bridge, calls, unsub };
}

function frameSpy() {
  return { setInfo: vi.fn(), setConsent: vi.fn(), setView: vi.fn(), onNavigate: vi.fn() };
}

describe('frame start-up', () => {
  it('runs the four steps in order and then picks the view', async () => {
    const { bridge, calls } = fakeBridge();
    const frame = frameSpy();
    await startFrame(bridge, frame).done;
    expect(calls).toEqual(['getAppInfo', 'getConsent', 'listenSnapshots', 'listenNavigate']);
    expect(frame.setView).toHaveBeenCalledWith('main');
  });

  it('a failed step ends the start-up there and shows nothing', async () => {
    const { bridge, calls } = fakeBridge({ getConsent: () => Promise.reject('state unavailable') });
    const frame = frameSpy();
    await startFrame(bridge, frame).done;
    expect(calls).toEqual(['getAppInfo']);
    expect(frame.setView).not.toHaveBeenCalled();
  });

  it('taken down during start-up: no view change, every subscription ended', async () => {
    let release;
    let entered;
    const gate = new Promise((r) => (release = r));
    const reached = new Promise((r) => (entered = r));
    const { bridge, unsub } = fakeBridge({
      listenNavigate: async () => { entered(); await gate; return unsub.navigate; }
    });
    const frame = frameSpy();
    const stop = startFrame(bridge, frame);
    await reached;
    stop();
    release();
    await stop.done;
    expect(frame.setView).not.toHaveBeenCalled();
    expect(unsub.snapshots).toHaveBeenCalledTimes(1);
    expect(unsub.navigate).toHaveBeenCalledTimes(1);
  });
});
