// The main view's rules, apart from the component: what the snapshot means
// without one, which status line shows, and the starting-up grace period.
import { fillPlaceholder } from '../i18n/locale.js';

export const STARTUP_GRACE_MS = 12000;
export const SELF_TEST_STALL_COUNT = 4;
export const OFFERED_PRESETS = ['steady_gentle', 'steady_smoother', 'steady_strong'];
export const VERDICT_KEYS = ['helping', 'ready', 'partial', 'paused', 'cant_confirm'];
export const VERDICT_TONE = {
  helping: 'state-on',
  ready: 'ink',
  partial: 'state-degraded',
  paused: 'state-paused',
  cant_confirm: 'state-off'
};
export const VERDICT_COLOUR = {
  helping: '--state-on',
  ready: '--foreground-secondary',
  partial: '--state-degraded',
  paused: '--state-paused',
  cant_confirm: '--state-off'
};

/** The snapshot fields the view reads, with the values used while there is none. */
export function readSnapshot(snap) {
  if (!snap) {
    return {
      present: false, verdict: 'cant_confirm', proves: false, pct: 0, enabled: false, preset: 'steady_smoother',
      precision: false, armed: false, reason: null, suspensions: 0, pauseHotkey: null, quitHotkey: null
    };
  }
  return {
    present: true,
    verdict: snap.verdict_key,
    proves: snap.proves_steadiness === true,
    pct: Math.round(snap.steadiness_pct ?? 0),
    enabled: snap.enabled === true,
    preset: snap.preset,
    precision: snap.precision === true,
    armed: snap.armed === true,
    reason: snap.disarmed_reason ?? null,
    suspensions: snap.suspensions ?? 0,
    pauseHotkey: snap.pause_hotkey ?? null,
    quitHotkey: snap.quit_hotkey ?? null
  };
}

/** Which status line shows: precision hold, starting up, or the host's verdict. */
export function statusLine(s, grace) {
  if (s.present && s.enabled && s.precision && s.reason === null) {
    return { kind: 'precision', tone: 'state-paused', colour: '--state-paused' };
  }
  if (s.present && s.enabled && !s.precision && !grace.armedSeen && !s.armed && s.reason === null && s.suspensions === 0 && !grace.startupOver) {
    return { kind: 'checking', tone: 'ink', colour: '--foreground-secondary' };
  }
  const known = VERDICT_KEYS.includes(s.verdict);
  return {
    kind: 'verdict',
    verdict: s.verdict,
    tone: known ? VERDICT_TONE[s.verdict] : 'inherit',
    colour: known ? VERDICT_COLOUR[s.verdict] : null
  };
}

/**
 * The label and message of a verdict. Only five keys have texts; any other
 * key draws as empty texts rather than borrowing another verdict's words.
 */
export function verdictTexts(t, key) {
  return VERDICT_KEYS.includes(key) ? t.verdict[key] : { label: '', message: '' };
}

export function showStalledNote(s) {
  return s.reason === null && s.enabled && !s.precision && !s.armed && s.suspensions >= SELF_TEST_STALL_COUNT;
}

/** The active strength button: none while the host runs a preset not offered. */
export function activePreset(s) {
  return OFFERED_PRESETS.includes(s.preset) ? s.preset : null;
}

export function hotkeyLine(t, s) {
  const parts = [];
  if (s.pauseHotkey !== null) parts.push(fillPlaceholder(t.footer.hotkeyPause, 'combo', s.pauseHotkey));
  if (s.quitHotkey !== null) parts.push(fillPlaceholder(t.footer.hotkeyActive, 'combo', s.quitHotkey));
  return parts.length ? parts.join(' \u00b7 ') : t.footer.hotkeyNone;
}

/**
 * The starting-up period. `update` takes the read snapshot values; the rule
 * runs again only when a value it reads changed, so a stream of snapshots
 * that differ in figures alone never restarts the timer.
 */
export function createStartupGrace({ setTimeout: after, clearTimeout: cancel, onChange }) {
  const state = { armedSeen: false, startupOver: false };
  let timer = null;
  let lastKey = null;
  let inputs = null;

  const keyOf = (s) =>
    JSON.stringify([s.present, s.armed, s.enabled, s.precision, s.reason, s.suspensions, state.armedSeen, state.startupOver]);

  function set(armedSeen, startupOver) {
    if (state.armedSeen === armedSeen && state.startupOver === startupOver) return;
    state.armedSeen = armedSeen;
    state.startupOver = startupOver;
    onChange?.({ ...state });
  }

  function evaluate() {
    const key = keyOf(inputs);
    if (key === lastKey) return;
    lastKey = key;
    if (timer !== null) cancel(timer);
    timer = null;
    const s = inputs;
    if (!s.present) set(false, false);
    else if (s.armed) set(true, false);
    else if (!s.enabled || s.precision || state.armedSeen || s.reason !== null || s.suspensions > 0 || state.startupOver) return;
    else {
      timer = after(() => {
        timer = null;
        set(state.armedSeen, true);
        evaluate();
      }, STARTUP_GRACE_MS);
      return;
    }
    evaluate(); // the values just set are read by the rule too
  }

  return {
    state: () => ({ ...state }),
    update(s) {
      inputs = s;
      evaluate();
    },
    /** Try again: the host may confirm afresh, so the period may show again. */
    retry() {
      set(false, false);
      if (inputs) evaluate();
    },
    stop() {
      if (timer !== null) cancel(timer);
      timer = null;
    }
  };
}
