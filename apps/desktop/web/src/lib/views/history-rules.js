// The history view's rules: session badges, and the trace card with its
// status poll, which the view owns only while it is shown.
import { fillPlaceholder } from '../i18n/locale.js';
import { traceSecondsLeft } from '../format.js';

export const TRACE_POLL_INTERVAL_MS = 200;
export const TRACE_PENDING_POLL_EVERY = 10;
export const TRACE_LENGTH_MS = 10000;

export function uploadBadge(s) {
  if (s.uploaded === true) return { variant: 'on', dot: true, key: 'uploaded' };
  if (s.upload_skipped === true) return { variant: 'neutral', dot: false, key: 'localOnly' };
  if (typeof s.upload_error === 'string' && s.upload_error !== '') return { variant: 'degraded', dot: true, key: 'uploadFailed' };
  return { variant: 'neutral', dot: true, key: 'notUploaded' };
}

export function sessionFlags(aggregates) {
  const degrade = aggregates?.degrade_events ?? 0;
  return { degrade: degrade > 0 ? degrade : 0, crash: aggregates?.crash === true };
}

const remainingOf = (status) => (status && typeof status.remainingMs === 'number' ? status.remainingMs : 0);

export function remainingSeconds(status) {
  return traceSecondsLeft(remainingOf(status));
}

export function traceProgress(status) {
  if (!status || status.active !== true) return 0;
  return Math.min(1, Math.max(0, remainingOf(status) / TRACE_LENGTH_MS));
}

/** The status badge of the trace card, or null for none. */
export function traceBadge(t, status) {
  if (!status) return null;
  if (status.active === true) {
    return { variant: 'fault', text: fillPlaceholder(t.history.traceRecording, 'seconds', remainingSeconds(status)) };
  }
  if (status.saved !== true) return null;
  if (status.deliveryState === 'uploaded') return { variant: 'on', text: t.history.traceUploaded };
  if (status.deliveryState === 'pending') return { variant: 'on', text: t.history.traceQueued };
  return { variant: 'on', text: t.history.traceSaved };
}

/** "stop", "delete" or "record": the card's one control. */
export function traceControl(status) {
  if (status?.active === true) return 'stop';
  if (status?.saved === true && status.traceId) return 'delete';
  return 'record';
}

/** "error", "unavailable" or null: the card's one message. */
export function traceMessage(status, failed) {
  if (failed || status?.deliveryState === 'invalid') return 'error';
  if (status && status.available === false) return 'unavailable';
  return null;
}

/**
 * The trace card's state and actions. `onChange` gets
 * {traceStatus, traceBusy, traceFailed} after every change; `stop` ends the
 * poll and drops every later answer.
 */
export function createTraceCard({ bridge, setInterval: every, clearInterval: stopEvery, onChange }) {
  const st = { traceStatus: null, traceBusy: false, traceFailed: false };
  let shown = true;
  let ticks = 0;
  const emit = () => shown && onChange?.({ ...st });

  async function refresh() {
    try {
      const status = await bridge.getTraceStatus();
      if (!shown) return;
      st.traceStatus = status;
      st.traceFailed = false;
    } catch {
      if (!shown) return;
      st.traceFailed = true;
    }
    emit();
  }

  function tick() {
    const status = st.traceStatus;
    if (status?.active === true) {
      refresh();
    } else if (status && (status.deliveryState === 'pending' || status.deliveryState === 'delete_pending')) {
      ticks += 1;
      if (ticks % TRACE_PENDING_POLL_EVERY === 0) refresh();
    }
  }

  async function act(call, clearFailed) {
    st.traceBusy = true;
    if (clearFailed) st.traceFailed = false;
    emit();
    try {
      const status = await call();
      if (shown) st.traceStatus = status;
    } catch {
      if (shown) st.traceFailed = true;
    } finally {
      st.traceBusy = false;
      emit();
    }
  }

  refresh();
  const timer = every(tick, TRACE_POLL_INTERVAL_MS);

  const card = {
    state: () => ({ ...st }),
    startRecording: () => act(() => bridge.startTrace(), true),
    stopRecording: () => act(() => bridge.stopTrace(), false),
    deleteRecording() {
      const id = st.traceStatus?.traceId;
      if (!id) return Promise.resolve();
      return act(() => bridge.deleteTrace(id), false);
    },
    /** Back: a running trace is stopped first; the view is left even if that fails. */
    async leave(onBack) {
      if (st.traceStatus?.active === true) await card.stopRecording();
      onBack();
    },
    stop() {
      shown = false;
      stopEvery(timer);
    }
  };
  return card;
}
