// The page's only way to the desktop program: the shell defines one global
// object in every page it hosts, before any of the page's scripts run.

/** Name of the shell's global bridge object. */
export const SHELL_GLOBAL = '__CALMHAND_SHELL__';

export const DEFAULT_CONSENT_COPY_VERSION = 3;
export const SNAPSHOT_EVENT = 'host://snapshot';
export const NAVIGATE_EVENT = 'app://navigate';

/** The shell's bridge object of this window, or null outside the shell. */
export function findShell(win = typeof window === 'undefined' ? undefined : window) {
  if (!win) return null;
  const shell = win[SHELL_GLOBAL];
  return shell && typeof shell === 'object' ? shell : null;
}

/** One command through the shell; the promise is the shell's, unchanged, so a
 *  rejection carries the command's error value exactly as it was sent. */
export function invokeCommand(shell, command, args = {}) {
  return shell.invoke(command, args);
}

/** Removes the listener locally first, so no later delivery reaches its
 *  handler, then tells the program. */
export function unlistenEvent(shell, event, eventId) {
  shell.unregisterListener(event, eventId);
  return invokeCommand(shell, 'plugin:event|unlisten', { event, eventId });
}

/** Subscribes a handler; resolves to the function that ends the subscription. */
export async function listenEvent(shell, event, handler) {
  const callback = shell.transformCallback(handler, false);
  const eventId = await invokeCommand(shell, 'plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: callback
  });
  return () => unlistenEvent(shell, event, eventId);
}

/** The 18 operations: name, command and the names of its arguments. */
export const OPERATIONS = [
  ['getAppInfo', 'get_app_info', []],
  ['getConsent', 'get_consent', []],
  ['decideConsent', 'decide_consent', ['accepted']],
  ['setPrecision', 'set_precision', ['held']],
  ['setEnabled', 'set_enabled', ['on']],
  ['setPreset', 'set_preset', ['preset']],
  ['getAutostart', 'get_autostart', []],
  ['setAutostart', 'set_autostart', ['enabled']],
  ['rearm', 'rearm', []],
  ['startTrace', 'start_trace', []],
  ['stopTrace', 'stop_trace', []],
  ['getTraceStatus', 'get_trace_status', []],
  ['deleteTrace', 'delete_trace', ['traceId']],
  ['submitFeedback', 'submit_feedback', ['payload']],
  ['listSessions', 'list_sessions', []],
  ['quitApp', 'quit_app', []],
  ['checkForUpdate', 'check_for_update', []],
  ['openUpdatePage', 'open_update_page', ['url']]
];

/**
 * Builds the bridge over either the shell or a stand-in host.
 * @param {{shell: object|null, harness: object|null, store: {set: Function}}} deps
 */
export function createHostBridge({ shell, harness, store }) {
  const insideShell = shell !== null;
  const unavailable = () => Promise.reject('host_bridge_unavailable');
  const bridge = { insideShell };
  for (const [name, command, argNames] of OPERATIONS) {
    bridge[name] = (arg) => {
      if (insideShell) {
        const args = {};
        if (argNames.length === 1) args[argNames[0]] = arg;
        return invokeCommand(shell, command, args);
      }
      return harness ? harness[name](arg) : unavailable();
    };
  }
  bridge.listenSnapshots = () => {
    if (insideShell) return listenEvent(shell, SNAPSHOT_EVENT, (event) => store.set(event.payload));
    return harness ? harness.listenSnapshots() : unavailable();
  };
  bridge.listenNavigate = (handler) => {
    if (insideShell) return listenEvent(shell, NAVIGATE_EVENT, (event) => handler(event.payload));
    return harness ? harness.listenNavigate(handler) : unavailable();
  };
  return bridge;
}
