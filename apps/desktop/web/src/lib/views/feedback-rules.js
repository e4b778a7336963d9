// The feedback form's rules: when it may be sent, what is sent, and which
// notice a failure raises.

export const EFFECT_CHOICES = [
  { key: 'better', icon: 'trending-up' },
  { key: 'worse', icon: 'trending-down' },
  { key: 'no_change', icon: 'minus' }
];
export const COMPARISON_CHOICES = ['raw_mouse', 'zeduziravud', 'not_sure'];
export const MESSAGE_MAX_LENGTH = 4000;
export const NAME_MAX_LENGTH = 80;
export const FEEDBACK_ERROR_KINDS = ['rate_limited', 'invalid', 'network', 'server'];

export function emptyFeedbackForm() {
  return { selectedEffect: null, selectedComparison: null, selectedFrozeOrCrashed: null, messageText: '', nameText: '', attachDetails: false };
}

export function canSend(form, sending) {
  return !sending && form.selectedEffect !== null && form.selectedComparison !== null && form.selectedFrozeOrCrashed !== null;
}

/** The report in the key order the host expects; texts trimmed at both ends. */
export function buildFeedbackPayload(form) {
  return {
    name: form.nameText.trim(),
    launched: true,
    cursorEffect: form.selectedEffect,
    comparisonContext: form.selectedComparison,
    frozeOrCrashed: form.selectedFrozeOrCrashed,
    message: form.messageText.trim(),
    attachDiagnostics: form.attachDetails
  };
}

/** A known error text names its notice; anything else reads as a lost connection. */
export function feedbackErrorKind(error) {
  return typeof error === 'string' && FEEDBACK_ERROR_KINDS.includes(error) ? error : 'network';
}

/**
 * One send of the dialog. `form` is read when called; `onSuccess` resets it.
 * Resolves, once the send has settled, with whether the report went; the
 * caller's `setSending` frames it.
 */
export async function sendFeedback({ form, sending, submit, push, texts, setSending, onSuccess }) {
  if (!canSend(form, sending)) return false;
  setSending(true);
  try {
    await submit(buildFeedbackPayload(form));
    const t = texts();
    push('on', t.toasts.success.title, t.toasts.success.message);
    onSuccess();
    return true;
  } catch (error) {
    const t = texts();
    const kind = feedbackErrorKind(error);
    push('fault', t.toasts[kind].title, t.toasts[kind].message);
    return false;
  } finally {
    setSending(false);
  }
}
