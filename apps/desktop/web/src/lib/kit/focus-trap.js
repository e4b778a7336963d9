const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

/** The box's focusable elements in document order. */
export function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.hasAttribute('tabindex') && el.getAttribute('tabindex') === '-1') return false;
    return true;
  });
}

/**
 * Keeps keyboard focus inside `box` while it is open: focuses its first
 * control (or the box), wraps Tab and Shift+Tab, calls `onEscape` on Escape,
 * and on release gives the focus back to where it was.
 */
export function trapFocus(box, { onEscape, win = window } = {}) {
  const previous = win.document.activeElement;
  const first = focusables(box)[0];
  (first ?? box).focus();

  function onKey(event) {
    if (event.key === 'Escape') {
      onEscape?.();
      return;
    }
    if (event.key !== 'Tab') return;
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
  return () => {
    win.removeEventListener('keydown', onKey);
    if (previous && typeof previous.focus === 'function') previous.focus();
  };
}
