import { tick } from 'svelte';

/** Whether the keyboard focus has fallen to the page body (or nowhere). */
export function focusDropped(doc = document) {
  return doc.activeElement === null || doc.activeElement === doc.body;
}

/**
 * Called as a control's action starts; returns what to call when the
 * action failed. A control disabled while its action runs drops the focus
 * to the page body, where no ring shows it and the next Tab goes on from
 * somewhere else; after a failure the focus goes back to the control that
 * had it, so that Enter tries again and Tab goes on from there. A focus the
 * person moved elsewhere meanwhile stays where they put it.
 */
export function focusBackOnFailure(control, doc = document) {
  const had = control !== null && control !== undefined && doc.activeElement === control;
  return async function giveBack() {
    if (!had) return;
    await tick(); // the control is enabled again once the page is drawn
    if (focusDropped(doc) && control.isConnected && !control.disabled) control.focus();
  };
}
