import { tick } from 'svelte';
import { focusables } from './focus-trap.js';
import { focusByPage } from './key-hold.js';

/**
 * Puts the keyboard focus on `place`, an element that takes it from script
 * only (tabindex="-1") and where a key press does nothing, and brings it
 * into view whole once the page is drawn (what the change that lost the
 * focus removed may move it).
 */
export async function focusAtRest(place) {
  if (!place?.isConnected) return;
  place.focus({ preventScroll: true });
  await tick();
  if (place.ownerDocument.activeElement === place) place.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

/** Whether the keyboard focus has fallen to the page body (or nowhere). */
export function focusDropped(doc = document) {
  return doc.activeElement === null || doc.activeElement === doc.body;
}

/**
 * Called as a control's action starts; returns what to call when the
 * action failed. A control disabled while its action runs drops the focus
 * to the page body, where no ring shows it and the next Tab goes on from
 * somewhere else; after a failure the focus goes back to the control that
 * had it, so that Enter tries again and Tab goes on from there (once the
 * key hold of a focus the page gives has passed: a doubled Enter does not
 * send again). A focus the person moved elsewhere meanwhile stays where
 * they put it.
 */
export function focusBackOnFailure(control, doc = document) {
  const had = control !== null && control !== undefined && doc.activeElement === control;
  return async function giveBack() {
    if (!had) return;
    await tick(); // the control is enabled again once the page is drawn
    // A failure that comes before the page was drawn leaves the focus where
    // it was: it is given back all the same, with the hold.
    const mine = focusDropped(doc) || doc.activeElement === control;
    if (mine && control.isConnected && !control.disabled) focusByPage(control);
  };
}

const CONTROL = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
const shown = (el) => el.getClientRects().length > 0;

/**
 * Keeps the keyboard focus on a control of `box` that the page replaces
 * (a button that becomes another, a notice's close button that goes): the
 * focus would fall to the page body, where no ring shows it and Tab starts
 * from the top. It goes to the control now in its place in the box, else
 * to the nearest control before it: in the box, then before the box (inside
 * an open dialog when the box stands outside it). A control disabled while
 * its action runs keeps its claim and gets the focus back once enabled; a
 * control that takes its place disabled gets it once enabled. A focus the
 * person moves meanwhile stays where they put it. The focus is the page's,
 * so a doubled key press does not reach the new control.
 * With `elsewhere`, a box whose nearest control before it is one a further
 * press must not reach (Quit before the update notice; the saved trace's
 * Delete, Start with Windows or Decline before the notices) calls it
 * instead of falling back on that control: it puts the focus where the
 * page wants it.
 * Returns the function that stops it.
 */
export function keepFocusInPlace(box, { elsewhere } = {}) {
  const doc = box.ownerDocument;
  const win = doc.defaultView;
  let had = null;
  let place = -1;
  const controls = () => [...box.querySelectorAll(CONTROL)].filter(shown);

  function onFocusIn(event) {
    const el = event.target;
    if (box.contains(el) && el.matches(CONTROL)) {
      had = el;
      place = controls().indexOf(el);
    } else {
      had = null;
    }
  }
  function before() {
    const dialogs = [...doc.querySelectorAll('[aria-modal="true"]')].filter((d) => !d.contains(box));
    const scope = dialogs.at(-1) ?? doc.body;
    const earlier = focusables(scope).filter((el) => shown(el) && !el.disabled && !box.contains(el) &&
      (box.compareDocumentPosition(el) & win.Node.DOCUMENT_POSITION_PRECEDING) !== 0);
    return earlier.at(-1) ?? null;
  }
  function restore() {
    if (had === null || !focusDropped(doc)) return;
    if (had.isConnected && box.contains(had)) {
      if (!had.disabled && shown(had)) focusByPage(had);
      return;
    }
    const now = controls();
    const next = now[place] ?? now.at(-1) ?? (elsewhere ? null : before());
    if (next === null) {
      had = null;
      elsewhere?.();
    } else if (!next.disabled) {
      had = null;
      focusByPage(next);
    } else {
      // it takes the place disabled: the focus goes to it once it is enabled
      had = next;
      place = now.indexOf(next);
    }
  }
  const watch = new win.MutationObserver(restore);
  watch.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  doc.addEventListener('focusin', onFocusIn);
  return () => {
    watch.disconnect();
    doc.removeEventListener('focusin', onFocusIn);
  };
}
