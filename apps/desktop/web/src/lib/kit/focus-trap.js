import { focusByPage } from './key-hold.js';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

/** The box's focusable elements in document order. */
export function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.hasAttribute('tabindex') && el.getAttribute('tabindex') === '-1') return false;
    return true;
  });
}

/** The height an element's nearest scrolling ancestor shows inside its scroll padding, or null. */
function scrollRoom(el, win) {
  for (let a = el.parentElement; a; a = a.parentElement) {
    if (a.scrollHeight <= a.clientHeight) continue;
    const style = win.getComputedStyle(a);
    if (!/(auto|scroll)/.test(style.overflowY)) continue;
    const pad = (v) => (v.endsWith('px') ? parseFloat(v) : 0);
    return a.clientHeight - pad(style.scrollPaddingTop) - pad(style.scrollPaddingBottom);
  }
  return null;
}

/**
 * Keeps keyboard focus inside `box` while it is open: focuses its first
 * control (or the box), wraps Tab and Shift+Tab, calls `onEscape` on
 * Escape, and on release gives the focus back to where it was; both focuses
 * are the page's, which hold a key press for a moment (key-hold.js). The control Tab
 * reaches is brought into view whole, inside the box's scroll padding: the
 * browser's own scroll on focus stops a text area part of the way, and
 * leaves other controls just inside the edge, where a sticky footer stands.
 */
export function trapFocus(box, { onEscape, win = window } = {}) {
  const previous = win.document.activeElement;
  const first = focusables(box)[0];
  // the page puts the focus there: a doubled key press must not close the box at once
  focusByPage(first ?? box);

  // set from a Tab press until the focus it moves arrives (or the key is let go)
  let tabbed = false;
  const notTabbing = () => (tabbed = false);
  function onFocusIn(event) {
    if (!tabbed) return;
    tabbed = false;
    const el = event.target;
    // One taller than the room it scrolls in shows its top, where it begins.
    const room = scrollRoom(el, win);
    const block = room !== null && el.getBoundingClientRect().height > room ? 'start' : 'nearest';
    el.scrollIntoView?.({ block, inline: 'nearest' });
  }

  function onKey(event) {
    if (event.key === 'Escape') {
      onEscape?.();
      return;
    }
    if (event.key !== 'Tab') return;
    tabbed = true;
    const items = focusables(box);
    const active = win.document.activeElement;
    if (items.length === 0) {
      event.preventDefault();
      box.focus();
      return;
    }
    const at = items.indexOf(active);
    if (at < 0) {
      event.preventDefault();
      items[0].focus();
    } else if (event.shiftKey && at === 0) {
      event.preventDefault();
      items[items.length - 1].focus();
    } else if (!event.shiftKey && at === items.length - 1) {
      event.preventDefault();
      items[0].focus();
    }
  }
  win.addEventListener('keydown', onKey);
  win.addEventListener('keyup', notTabbing);
  win.addEventListener('pointerdown', notTabbing, true);
  box.addEventListener('focusin', onFocusIn);
  return () => {
    win.removeEventListener('keydown', onKey);
    win.removeEventListener('keyup', notTabbing);
    win.removeEventListener('pointerdown', notTabbing, true);
    box.removeEventListener('focusin', onFocusIn);
    // nor open it again from the control it was opened with
    if (previous && typeof previous.focus === 'function') focusByPage(previous);
  };
}
