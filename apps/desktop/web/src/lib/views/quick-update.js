// The quick feedback card that follows a pause, and the daily update check
// whose results outlive the main view.
import { fillPlaceholder } from '../i18n/locale.js';

export const QUICK_REASONS = ['too_laggy', 'still_shaky', 'hard_to_click', 'cursor_jumped'];
export const UPDATE_CHECK_INTERVAL_MS = 1440 * 60 * 1000;

export function quickPayload(reason) {
  return {
    name: '',
    launched: true,
    cursorEffect: 'worse',
    comparisonContext: 'raw_mouse',
    frozeOrCrashed: false,
    message: `[quick:${reason}]`,
    attachDiagnostics: false
  };
}

/** A quick report's failure: the three client-side kinds by name, everything else "server". */
export function quickErrorKind(error) {
  return error === 'rate_limited' || error === 'invalid' || error === 'network' ? error : 'server';
}

/** The card opens when steadying goes from on to off, and closes when it is on again. */
export function createQuickCard() {
  let lastEnabled = null;
  let open = false;
  return {
    update(present, enabled) {
      if (!present) {
        lastEnabled = null;
        return open;
      }
      if (lastEnabled === true && enabled === false) open = true;
      else if (enabled === true) open = false;
      lastEnabled = enabled;
      return open;
    },
    close() {
      open = false;
    },
    isOpen: () => open
  };
}

/**
 * One quick report at a time. `onSent` closes the card; a failure leaves it.
 * `send` resolves with whether the report went.
 */
export function createQuickSender({ submit, push, texts, onSent, onBusy }) {
  let sending = false;
  return {
    isSending: () => sending,
    async send(reason) {
      if (sending) return false;
      sending = true;
      onBusy?.(true);
      try {
        await submit(quickPayload(reason));
        onSent();
        const t = texts();
        push('on', t.toasts.success.title, t.feedback.quickThanks);
        return true;
      } catch (error) {
        const t = texts();
        const kind = quickErrorKind(error);
        push('fault', t.toasts[kind].title, t.toasts[kind].message);
        return false;
      } finally {
        sending = false;
        onBusy?.(false);
      }
    }
  };
}

export function createUpdateMemory() {
  return { lastUpdateCheckAt: null, lastUpdateResult: null, dismissedUpdateVersion: null };
}

/** Kept for the page's life, shared by every main view. */
export const updateMemory = createUpdateMemory();

/**
 * The update check of one main view: at once when the last check is a day
 * old (or there was none), then every day while the view stays built.
 * `onNotice` gets the result for this view; after `stop` it gets nothing.
 */
export function startUpdateChecks({ check, memory = updateMemory, now, setInterval: every, clearInterval: stopEvery, onNotice }) {
  let built = true;
  async function run() {
    memory.lastUpdateCheckAt = now();
    let result;
    try {
      result = await check();
    } catch {
      return; // a failed check changes nothing; the schedule carries on
    }
    memory.lastUpdateResult = result && result.available === true ? result : null;
    if (built) onNotice(memory.lastUpdateResult);
  }
  if (memory.lastUpdateCheckAt === null || now() - memory.lastUpdateCheckAt >= UPDATE_CHECK_INTERVAL_MS) run();
  const timer = every(run, UPDATE_CHECK_INTERVAL_MS);
  return () => {
    built = false;
    stopEvery(timer);
  };
}

export function updateVisible(notice, memory, quickShown, reason) {
  return (
    notice !== null &&
    notice !== undefined &&
    notice.available === true &&
    typeof notice.latestVersion === 'string' &&
    notice.latestVersion !== '' &&
    notice.latestVersion !== memory.dismissedUpdateVersion &&
    !quickShown &&
    reason === null
  );
}

export function updateTexts(t, notice) {
  return {
    text: fillPlaceholder(t.update.available, 'version', notice.latestVersion),
    action: notice.isStoreUrl === true ? t.update.openStore : t.update.getUpdate
  };
}

export function dismissUpdate(memory, notice) {
  if (notice && typeof notice.latestVersion === 'string' && notice.latestVersion) memory.dismissedUpdateVersion = notice.latestVersion;
}
