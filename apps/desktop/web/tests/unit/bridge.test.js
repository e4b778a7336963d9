import { describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { createHostBridge, findShell, OPERATIONS, SHELL_GLOBAL } from '../../src/lib/bridge-core.js';

/** A shell that records every command and lets the test deliver events. */
function recordingShell({ fail = {} } = {}) {
  const sent = [];
  const callbacks = new Map();
  const listeners = new Map(); // eventId -> { event, callback }
  let nextCallback = 1;
  let nextEvent = 100;
  const shell = {
    sent,
    invoke: vi.fn((command, args) => {
      sent.push([command, args]);
      if (Object.hasOwn(fail, command)) return Promise.reject(fail[command]);
      if (command === 'plugin:event|listen') {
        const id = nextEvent++;
        listeners.set(id, { event: args.event, callback: args.handler });
        return Promise.resolve(id);
      }
      if (command === 'plugin:event|unlisten') return new Promise(() => {}); // never answers
      return Promise.resolve({ answered: command });
    }),
    transformCallback: vi.fn((fn) => {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterListener: vi.fn((event, eventId) => listeners.delete(eventId)),
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.callback)({ event, id, payload });
    }
  };
  return shell;
}

describe('host bridge inside the shell', () => {
  it('sends every operation as its command, an empty object when it has no argument', async () => {
    const shell = recordingShell();
    const bridge = createHostBridge({ shell, harness: null, store: writable(null) });
    expect(bridge.insideShell).toBe(true);
    for (const [name, , argNames] of OPERATIONS) await bridge[name](argNames.length ? `${name}-arg` : undefined);
    expect(shell.sent).toEqual(
      OPERATIONS.map(([name, command, argNames]) => [command, argNames.length ? { [argNames[0]]: `${name}-arg` } : {}])
    );
    expect(OPERATIONS).toHaveLength(18);
  });

  it.each([['invalid_preset'], ['trace_delete_queue_failed: disk full'], [{ code: 'object' }]])(
    'passes the rejection %j through unchanged',
    async (error) => {
      const shell = recordingShell({ fail: { set_preset: error } });
      const bridge = createHostBridge({ shell, harness: null, store: writable(null) });
      await expect(bridge.setPreset('nope')).rejects.toBe(error);
    }
  );

  it('snapshots: subscribe before any event, null clears, after unsubscribe nobody hears', async () => {
    const shell = recordingShell();
    const store = writable('untouched');
    const bridge = createHostBridge({ shell, harness: null, store });
    store.set(null);
    const stop = await bridge.listenSnapshots();
    expect(get(store)).toBeNull();
    expect(shell.sent[0]).toEqual(['plugin:event|listen', { event: 'host://snapshot', target: { kind: 'Any' }, handler: 1 }]);
    const snap = { verdict_key: 'helping' };
    shell.emit('host://snapshot', snap);
    expect(get(store)).toBe(snap);
    shell.emit('host://snapshot', null);
    expect(get(store)).toBeNull();
    shell.emit('host://snapshot', snap);
    stop(); // the unlisten command never answers: the handler is gone already
    shell.emit('host://snapshot', { verdict_key: 'paused' });
    expect(get(store)).toBe(snap);
    expect(shell.unregisterListener).toHaveBeenCalledWith('host://snapshot', 100);
    expect(shell.sent.at(-1)).toEqual(['plugin:event|unlisten', { event: 'host://snapshot', eventId: 100 }]);
  });

  it('navigation payloads reach the handler; a refused subscription rejects with the shell error', async () => {
    const shell = recordingShell();
    const bridge = createHostBridge({ shell, harness: null, store: writable(null) });
    const seen = [];
    await bridge.listenNavigate((p) => seen.push(p));
    shell.emit('app://navigate', 'feedback');
    expect(seen).toEqual(['feedback']);

    const refusing = recordingShell({ fail: { 'plugin:event|listen': 'Command plugin:event|listen not allowed by ACL' } });
    const refused = createHostBridge({ shell: refusing, harness: null, store: writable(null) });
    await expect(refused.listenNavigate(() => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  });
});

describe('host bridge outside the shell', () => {
  it('hands everything to the harness and sends nothing', async () => {
    const harness = Object.fromEntries(
      [...OPERATIONS.map(([n]) => n), 'listenSnapshots', 'listenNavigate'].map((n) => [n, vi.fn(async (a) => [n, a])])
    );
    const bridge = createHostBridge({ shell: null, harness, store: writable(null) });
    expect(bridge.insideShell).toBe(false);
    expect(await bridge.setEnabled(true)).toEqual(['setEnabled', true]);
    expect(await bridge.listenSnapshots()).toEqual(['listenSnapshots', undefined]);
  });

  it('without a harness (the program build) every operation fails and nothing is invented', async () => {
    const bridge = createHostBridge({ shell: null, harness: null, store: writable(null) });
    await expect(bridge.getAppInfo()).rejects.toBe('host_bridge_unavailable');
    await expect(bridge.listenSnapshots()).rejects.toBe('host_bridge_unavailable');
  });

  it('finds the shell object only when the window carries one', () => {
    expect(findShell(undefined)).toBeNull();
    expect(findShell({})).toBeNull();
    const shell = {};
    expect(findShell({ [SHELL_GLOBAL]: shell })).toBe(shell);
  });
});
