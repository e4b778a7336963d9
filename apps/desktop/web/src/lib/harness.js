// A mock host for designing the page in an ordinary browser: it answers every
// bridge operation with data shaped like the desktop's, steered by query
// parameters of the page address.

export const VERDICT_KEYS = ['helping', 'ready', 'partial', 'paused', 'cant_confirm'];
export const CAPTURED_FIELDS = [
  'session_id', 'app_version', 'os_build', 'config_snapshot', 'input_interval_histogram',
  'processing_time_histogram', 'inject_to_echo_histogram', 'frames_over_5ms', 'queue_health',
  'verdict_transitions', 'degrade_and_watchdog_events', 'crash_flag', 'derived_steadiness_aggregates'
];
export const FEEDBACK_ERROR_CODES = ['rate_limited', 'invalid', 'network', 'server'];
export const MOCK_SNAPSHOT_INTERVAL_MS = 33;
export const MOCK_FEEDBACK_DELAY_MS = 600;
export const MOCK_TRACE_ID = '018f4f67-2c42-7a26-8b11-91a224011234';
const MOCK_STORE_URL = 'https://apps.microsoft.com/detail/9NCALMHAND00';
const HOUR = 3600000;
const MINUTE = 60000;

/** The first query parameter of that name, decoded, or null. */
export function queryParam(name, win = typeof window === 'undefined' ? undefined : window) {
  if (!win) return null;
  return new URLSearchParams(win.location.search).get(name);
}

/**
 * @param {{set: Function}} store the snapshot store
 * @param {number} copyVersion consent copy version the mock reports
 * @param {{win?: object, now?: () => number, monotonic?: () => number,
 *          setInterval?: Function, clearInterval?: Function, setTimeout?: Function,
 *          console?: object}} env seams for tests
 */
export function createDevHarness(store, copyVersion, env = {}) {
  const win = 'win' in env ? env.win : typeof window === 'undefined' ? undefined : window;
  const now = env.now ?? (() => Date.now());
  const monotonic = env.monotonic ?? (() => performance.now());
  const every = env.setInterval ?? ((f, ms) => setInterval(f, ms));
  const stopEvery = env.clearInterval ?? ((h) => clearInterval(h));
  const after = env.setTimeout ?? ((f, ms) => setTimeout(f, ms));
  const log = env.console ?? console;
  const param = (name) => queryParam(name, win);

  const num = (text) => (text === null ? NaN : Number(text));
  const suspensionsParam = num(param('suspensions'));
  const steadinessParam = num(param('steadiness'));
  const hotkeyParam = param('hotkey');
  const verdictParam = param('verdict');

  const state = {
    harnessEnabled: true,
    harnessPreset: 'steady_smoother',
    harnessPrecision: false,
    harnessAutostart: param('autostart') === '1',
    consentDecided: param('view') !== 'consent',
    consentAccepted: true,
    traceStartedAt: null,
    traceSaved: false,
    mockVerdict: VERDICT_KEYS.includes(verdictParam) ? verdictParam : 'helping',
    cantConfirmUntil: 0,
    mockSuspensions: Number.isFinite(suspensionsParam) && suspensionsParam > 0 ? Math.floor(suspensionsParam) : 0,
    steadinessOverride: Number.isFinite(steadinessParam) ? Math.min(100, Math.max(0, steadinessParam)) : null,
    mockQuitHotkey: hotkeyParam === 'none' ? null : hotkeyParam === 'alt2' ? 'Ctrl+Alt+Shift+M' : 'Ctrl+Alt+M'
  };

  function mockSnapshot(at) {
    let verdict;
    let armed = false;
    let reason = null;
    if (!state.harnessEnabled) verdict = 'paused';
    else if (at < state.cantConfirmUntil) verdict = 'cant_confirm';
    else if (state.mockVerdict === 'paused') verdict = 'paused';
    else if (state.mockVerdict === 'cant_confirm') {
      verdict = 'cant_confirm';
      reason = 'echo-gate';
    } else {
      verdict = state.mockVerdict;
      armed = true;
    }
    let steadiness = 0;
    if (state.steadinessOverride !== null) steadiness = state.steadinessOverride;
    else if (armed) steadiness = Math.round(83 + 9 * Math.sin(at / 1400));
    return {
      verdict_key: verdict,
      armed,
      disarmed_reason: reason,
      enabled: state.harnessEnabled,
      preset: state.harnessPreset,
      precision: state.harnessPrecision,
      steadiness_pct: steadiness,
      tremor_drop_db: null,
      intent_gain: null,
      proves_steadiness: false,
      echo_mismatches: verdict === 'cant_confirm' ? 3 : 0,
      echo_starvations: 0,
      suspensions: state.mockSuspensions,
      platform_kind: 'browser-mock',
      dev_shell: true,
      quit_hotkey: state.mockQuitHotkey,
      pause_hotkey: state.mockQuitHotkey ? 'Ctrl+Alt+P' : null
    };
  }

  function mockRearm() {
    if (state.mockVerdict !== 'cant_confirm') return;
    state.cantConfirmUntil = monotonic() + 1500;
    state.mockVerdict = 'helping';
  }

  function mockTraceStatus() {
    if (state.traceStartedAt !== null) {
      const elapsed = Math.min(10000, now() - state.traceStartedAt);
      if (elapsed >= 10000) {
        state.traceStartedAt = null;
        state.traceSaved = true;
      } else {
        return {
          available: true, unavailableReason: null, active: true, traceId: MOCK_TRACE_ID,
          remainingMs: 10000 - elapsed, sampleCount: Math.floor(elapsed / 10),
          saved: false, byteSize: 0, deliveryState: null
        };
      }
    }
    if (state.traceSaved) {
      return {
        available: true, unavailableReason: null, active: false, traceId: MOCK_TRACE_ID,
        remainingMs: 0, sampleCount: 1001, saved: true, byteSize: 19400, deliveryState: 'uploaded'
      };
    }
    return {
      available: true, unavailableReason: null, active: false, traceId: null,
      remainingMs: 0, sampleCount: 0, saved: false, byteSize: 0, deliveryState: null
    };
  }

  const mockConsent = () => ({
    decided: state.consentDecided,
    accepted: state.consentAccepted,
    decided_at_ms: now(),
    copy_version: copyVersion
  });

  function session(id, os, startedAgo, minutes, samples, pct, transitions, degrade, watchdog, suspend, uploaded, error, skipped, file, at) {
    const started = at - startedAgo;
    return {
      session_id: id, app_version: '0.2.0', os_build: os, platform_kind: 'browser-mock',
      started_at_ms: started, ended_at_ms: started + minutes * MINUTE,
      aggregates: {
        sample_count: samples, duration_ms: minutes * MINUTE, mean_steadiness_pct: pct,
        verdict_transitions: transitions, degrade_events: degrade, watchdog_events: watchdog,
        suspend_events: suspend, crash: false
      },
      uploaded, upload_error: error, upload_skipped: skipped, file
    };
  }

  function mockSessions() {
    const at = now();
    return [
      session('0192f3a1-8e7c-7a10-b3d2-uploaded0001', 'Windows 11 (23H2)', 2 * HOUR, 22, 39120, 84.6, 3, 0, 0, 0, true, null, false, 'sessions/0192f3a1.json', at),
      session('0192f2b4-2c19-7d55-9f01-localonly0002', 'Windows 11 (23H2)', 6 * HOUR, 9, 15890, 79.2, 2, 0, 0, 0, false, null, true, 'sessions/0192f2b4.json', at),
      session('0192f0c7-6a4d-7e88-a120-degraded00003', 'Windows 10 (22H2)', 26 * HOUR, 14, 24540, 71.8, 6, 2, 1, 2, false, 'network unreachable', false, 'sessions/0192f0c7.json', at)
    ];
  }

  const done = (value) => Promise.resolve(value);
  const nothing = () => Promise.resolve(null);

  return {
    getAppInfo: () => done({
      version: '0.2.0-dev',
      os: 'Browser (dev harness)',
      platform_kind: 'browser-mock',
      dev_shell: true,
      consent_copy_version: copyVersion,
      verdict_keys: [...VERDICT_KEYS],
      captured_fields: [...CAPTURED_FIELDS],
      telemetry_configured: param('telemetry') === 'on'
    }),
    getConsent: () => done(mockConsent()),
    decideConsent: (accepted) => {
      state.consentDecided = true;
      state.consentAccepted = accepted;
      return done(mockConsent());
    },
    setPrecision: (held) => { state.harnessPrecision = held; return nothing(); },
    setEnabled: (on) => {
      state.harnessEnabled = on;
      if (on) mockRearm();
      return nothing();
    },
    setPreset: (preset) => { state.harnessPreset = preset; return nothing(); },
    getAutostart: () => done(state.harnessAutostart),
    setAutostart: (enabled) => { state.harnessAutostart = enabled; return done(enabled); },
    rearm: () => { mockRearm(); return nothing(); },
    startTrace: () => {
      if (state.traceStartedAt === null) {
        state.traceStartedAt = now();
        state.traceSaved = false;
      }
      return done(mockTraceStatus());
    },
    stopTrace: () => {
      if (state.traceStartedAt !== null) {
        state.traceStartedAt = null;
        state.traceSaved = true;
      }
      return done(mockTraceStatus());
    },
    getTraceStatus: () => done(mockTraceStatus()),
    deleteTrace: () => {
      state.traceStartedAt = null;
      state.traceSaved = false;
      return done(mockTraceStatus());
    },
    submitFeedback: () => new Promise((resolve, reject) => {
      after(() => {
        const code = param('feedback');
        if (FEEDBACK_ERROR_CODES.includes(code)) reject(code);
        else resolve(null);
      }, MOCK_FEEDBACK_DELAY_MS);
    }),
    listSessions: () => done(mockSessions()),
    quitApp: () => { log.info('[mock-host] quit requested'); return nothing(); },
    checkForUpdate: () => {
      const version = param('update');
      if (version) {
        return done({ available: true, currentVersion: '0.4.2', latestVersion: version, actionUrl: MOCK_STORE_URL, isStoreUrl: true });
      }
      return done({ available: false, currentVersion: '0.4.2', latestVersion: null, actionUrl: null, isStoreUrl: false });
    },
    openUpdatePage: (url) => { log.info('[mock-host] open update page', url); return nothing(); },
    listenSnapshots: () => {
      store.set(mockSnapshot(monotonic()));
      const timer = every(() => store.set(mockSnapshot(monotonic())), MOCK_SNAPSHOT_INTERVAL_MS);
      return done(() => stopEvery(timer));
    },
    listenNavigate: () => done(() => {})
  };
}
