// One rule for every pointer press on the page. A hand with tremor often
// taps twice on one spot, a few hundred milliseconds apart; when the first
// tap changes the page, the second lands on whatever has come under the
// finger meanwhile: a dialog's backdrop, a notice's close button, Quit moved
// up into the place of Try again. So a pointer press acts only on a control
// that had stood where it is for TAP_HOLD_MS when the press was made (its
// event's time, however late the page handles it). A control that has just
// appeared, moved, changed its size or come out from under an overlay is
// settling: it carries the attribute data-settling (drawn dimmed, see
// app.css) and a press on it does nothing at all: no pressed look, no focus,
// no click. A control that stayed where it was on screen is never held,
// whatever changed or scrolled around it, nor is one that only the person's
// own scrolling carried along. Key presses have a hold of their own, with
// the same time (key-hold.js): on a control the page itself just gave the
// focus, and a second press on a control the first one flipped, which
// holds a pointer press too. A keyboard focus that a change of the page
// pushes out of view is brought back into view whole.

import { installKeyHold, madeAt, placedUntil, pressesHeldUntil } from './key-hold.js';

/** Long enough for a shaking hand's second tap (they come up to about 700 ms after the first). */
export const TAP_HOLD_MS = 900;
/** Movements up to this (a button shrinking a little as it is pressed) are no move. */
export const TAP_SLACK_PX = 4;
export const SETTLING_ATTRIBUTE = 'data-settling';

// What takes a press. A label counts on its own: a press on its text acts
// on the control it names. The field box takes a press for its input.
const CONTROLS = [
  'button', 'a[href]', 'input', 'select', 'textarea', 'label', 'summary',
  '[role="button"]', '[role="radio"]', '[role="switch"]', '[role="checkbox"]',
  '[tabindex]:not([tabindex="-1"])', '.chd-input-wrap', '.chd-dialog-scrim'
].join(', ');
// An open dialog covers every control outside it; a notice covers what lies
// under its box. A control coming out from under either counts as appearing.
const MODAL = '.chd-dialog-scrim';
const OVERLAYS = '.toast-wrap';
// Scrolling by the person's own wheel, keys or touch moves controls on
// purpose; such a scroll is no move. It is told from a scroll the page
// causes (content shrinking under a scrolled view, anchoring) by the input
// that came just before it: what scrolls from that input until the first
// frame drawn USER_SCROLL_MS or more after it is the person's. The scroll an
// input makes reaches the page with a frame, and a loaded machine can hold
// the frames back long after the input, so the window waits for one.
const USER_SCROLL_MS = 600;
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', ' ', 'Tab']);
// After a change, the boxes are followed frame by frame while they keep
// changing (transitions, animations), at most this many frames.
const FOLLOW_FRAMES = 60;

const ABSENT = Object.freeze({ absent: true });

// Whether a control moved from where it stood (a) to where it is now (b).
// Staying put on screen is no move, whatever scrolled: a sticky or fixed
// control stays while its scroller moves on. Being carried exactly by the
// person's own scrolling (ux, uy) is no move either.
function differs(a, b, slack) {
  if (a.absent || b.absent) return a.absent !== b.absent;
  if (a.covered !== b.covered || Math.abs(a.w - b.w) > slack || Math.abs(a.h - b.h) > slack) return true;
  const near = (dx, dy) => Math.abs(dx) <= slack && Math.abs(dy) <= slack;
  return !near(b.x - a.x, b.y - a.y) && !near(b.x + b.ux - (a.x + a.ux), b.y + b.uy - (a.y + a.uy));
}

const pixels = (v) => (v.endsWith('px') ? parseFloat(v) : 0);

// Whether the element shows whole inside the window and every scroller
// around it, clear of their scroll padding (which keeps the notices over
// the view's foot clear).
function shownWhole(el, win) {
  const r = el.getBoundingClientRect();
  let top = 0;
  let bottom = win.innerHeight;
  for (let a = el.parentElement; a; a = a.parentElement) {
    const style = win.getComputedStyle(a);
    if (!/(auto|scroll|hidden)/.test(style.overflowY)) continue;
    const box = a.getBoundingClientRect();
    top = Math.max(top, box.top + pixels(style.scrollPaddingTop));
    bottom = Math.min(bottom, box.bottom - pixels(style.scrollPaddingBottom));
  }
  return r.top >= top - 0.5 && r.bottom <= bottom + 0.5;
}

function inside(box, x, y) {
  return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
}

/**
 * Installs the rule on a document; returns the function that takes it down.
 * The hold is measured on the page's clock (performance.now), the clock of
 * every event's own time stamp.
 */
export function installTapGuard(doc = document, { holdMs = TAP_HOLD_MS, slackPx = TAP_SLACK_PX } = {}) {
  const win = doc.defaultView;
  const clock = () => win.performance.now();
  // control -> where it stood when it last changed, and since when
  const records = new WeakMap();
  // scrolling element -> its offsets at the last pass and the part the person scrolled
  const scrolls = new WeakMap();
  let known = new Set();
  let personInputAt = -Infinity;
  let personScrolling = false;
  let windowTimer = null;
  let windowFrame = null;
  let pointerOnPage = false;
  let heldPress = false;
  let settleTimer = null;
  let frame = null;
  let framesLeft = 0;
  // the keyboard focus at the last pass, and whether it showed whole then
  let focusSeen = { el: null, whole: false };

  const userScrolling = () => pointerOnPage || personScrolling;

  // The offset the person has scrolled the element's scrolling ancestors by,
  // each ancestor brought up to date once per pass.
  function userOffset(el, seen) {
    let x = 0;
    let y = 0;
    for (let a = el.parentElement; a; a = a.parentElement) {
      let s = seen.get(a);
      if (!s) {
        s = scrolls.get(a);
        const left = a.scrollLeft;
        const top = a.scrollTop;
        if (!s) {
          s = { left, top, userLeft: 0, userTop: 0 };
          scrolls.set(a, s);
        } else if (s.left !== left || s.top !== top) {
          if (userScrolling()) {
            s.userLeft += left - s.left;
            s.userTop += top - s.top;
          }
          s.left = left;
          s.top = top;
        }
        seen.set(a, s);
      }
      x += s.userLeft;
      y += s.userTop;
    }
    return [x, y];
  }

  function measure(el, seen, modal, overlays) {
    if (el.getClientRects().length === 0) return ABSENT;
    const r = el.getBoundingClientRect();
    const [ux, uy] = userOffset(el, seen);
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const covered = (modal !== null && !modal.contains(el)) ||
      overlays.some(([overlay, box]) => !overlay.contains(el) && inside(box, cx, cy));
    return { absent: false, x: r.left, y: r.top, ux, uy, w: r.width, h: r.height, covered };
  }

  function mark(el, on) {
    if (on) {
      if (!el.hasAttribute(SETTLING_ATTRIBUTE)) el.setAttribute(SETTLING_ATTRIBUTE, '');
    } else if (el.hasAttribute(SETTLING_ATTRIBUTE)) {
      el.removeAttribute(SETTLING_ATTRIBUTE);
    }
  }

  /** Measures every control; returns whether any changed since the last pass. */
  function pass() {
    const t = clock();
    const seen = new Map();
    const modals = doc.querySelectorAll(MODAL);
    const modal = modals.length ? modals[modals.length - 1] : null;
    const overlays = [...doc.querySelectorAll(OVERLAYS)].map((el) => [el, el.getBoundingClientRect()]);
    const live = new Set(doc.querySelectorAll(CONTROLS));
    const focus = doc.activeElement;
    let focusMoved = false;
    let changed = false;
    let nextSettle = Infinity;
    for (const el of live) {
      const seenNow = measure(el, seen, modal, overlays);
      let record = records.get(el);
      // The baseline stays where the control settled, so a slow drift adds
      // up until it counts as a move; only the person's scrolling takes it
      // along, so that the page scrolling the control back later still counts.
      if (!record || differs(record, seenNow, slackPx)) {
        if (el === focus && record && !record.absent && !seenNow.absent) focusMoved = true;
        record = { ...seenNow, since: t };
        records.set(el, record);
        changed = true;
      } else if (!record.absent && (record.ux !== seenNow.ux || record.uy !== seenNow.uy)) {
        record = { ...seenNow, since: record.since };
        records.set(el, record);
      }
      // a control the page just gave the keyboard focus settles as one that just came into place
      const settledAt = Math.max(record.since + holdMs, placedUntil(el, holdMs));
      mark(el, t < settledAt);
      if (t < settledAt) nextSettle = Math.min(nextSettle, settledAt);
    }
    for (const el of known) {
      if (!live.has(el)) {
        records.delete(el);
        mark(el, false);
      }
    }
    known = live;
    keepFocusShown(live.has(focus) ? focus : null, focusMoved);
    if (settleTimer !== null) win.clearTimeout(settleTimer);
    settleTimer = nextSettle === Infinity ? null : win.setTimeout(() => {
      settleTimer = null;
      pass();
    }, Math.max(0, nextSettle - t));
    return changed;
  }

  // A keyboard focus that showed whole and that a change of the page moved
  // out of view (the quick card coming up above the on/off control in a
  // small window) is brought back into view whole, clear of the notices.
  // The person's own scrolling moves no control, so it is left alone.
  function keepFocusShown(el, moved) {
    const visible = el !== null && el.matches(':focus-visible');
    let whole = visible && shownWhole(el, win);
    if (moved && !whole && visible && focusSeen.el === el && focusSeen.whole) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      whole = shownWhole(el, win);
    }
    focusSeen = { el, whole };
  }

  function follow() {
    frame = null;
    if (pass() && --framesLeft > 0) frame = win.requestAnimationFrame(follow);
  }
  // Seen at once, not a frame later: a busy machine can hold frames back
  // for long, and the next press must already find the control settling.
  function passAndFollow() {
    const changed = pass();
    framesLeft = FOLLOW_FRAMES;
    if (frame === null && changed) frame = win.requestAnimationFrame(follow);
  }

  // Every change of the page is seen before the next event is handled.
  const observer = new win.MutationObserver((list) => {
    if (list.some((m) => m.type !== 'attributes' || m.attributeName !== SETTLING_ATTRIBUTE)) passAndFollow();
  });
  observer.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });

  function controlOf(target) {
    return target instanceof win.Element ? target.closest(CONTROLS) : null;
  }
  // A press counts by when it was made, not when the page got round to it:
  // a loaded machine handles presses hundreds of milliseconds late, and the
  // hold is about what stood under the finger then. A time stamp the event
  // lacks, or one later than now, counts as now (madeAt, shared with the keys).
  function held(control, at) {
    pass();
    const record = records.get(control);
    return (record !== undefined && at < record.since + holdMs) || at < pressesHeldUntil(control, holdMs);
  }

  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  // The person's window closes at the first frame that comes
  // USER_SCROLL_MS or more after their last input, once what that frame
  // brought has been taken in as theirs.
  function closeWindowAtFrame() {
    windowFrame = null;
    pass();
    personScrolling = false;
  }
  function closeWindowLater() {
    windowTimer = null;
    const left = personInputAt + USER_SCROLL_MS - clock();
    if (left > 0) windowTimer = win.setTimeout(closeWindowLater, left);
    else if (windowFrame === null) windowFrame = win.requestAnimationFrame(closeWindowAtFrame);
  }
  const personScrolls = () => {
    personInputAt = clock();
    personScrolling = true;
    if (windowFrame !== null) {
      win.cancelAnimationFrame(windowFrame);
      windowFrame = null;
    }
    if (windowTimer === null) windowTimer = win.setTimeout(closeWindowLater, USER_SCROLL_MS);
  };
  const presses = {
    pointerdown(event) {
      const control = controlOf(event.target);
      // A press on no control may be on a scroll bar: while it lasts, scrolling is the person's.
      pointerOnPage = control === null;
      heldPress = control !== null && held(control, madeAt(event, win));
      if (heldPress) swallow(event);
    },
    // Pressing a held control leaves no trace: the events that follow the
    // press are dropped too (a click with detail 0 comes from the keyboard).
    mousedown(event) { if (heldPress) swallow(event); },
    pointerup(event) {
      if (pointerOnPage) personScrolls();
      pointerOnPage = false;
      if (heldPress) swallow(event);
    },
    mouseup(event) { if (heldPress) swallow(event); },
    click(event) {
      if (heldPress && event.detail !== 0) {
        heldPress = false;
        swallow(event);
      }
    },
    pointercancel() {
      heldPress = false;
      pointerOnPage = false;
    },
    keydown(event) {
      heldPress = false;
      if (SCROLL_KEYS.has(event.key)) personScrolls();
    }
  };
  const watches = {
    wheel: personScrolls,
    touchmove: personScrolls,
    scroll: passAndFollow,
    transitionend: passAndFollow,
    animationend: passAndFollow
  };
  const pressOptions = { capture: true };
  const watchOptions = { capture: true, passive: true };
  for (const [name, fn] of Object.entries(presses)) win.addEventListener(name, fn, pressOptions);
  for (const [name, fn] of Object.entries(watches)) win.addEventListener(name, fn, watchOptions);
  win.addEventListener('resize', passAndFollow);
  doc.fonts?.addEventListener?.('loadingdone', passAndFollow);
  const uninstallKeys = installKeyHold(doc, { holdMs, onHold: () => pass() });
  pass();

  return function uninstall() {
    uninstallKeys();
    observer.disconnect();
    for (const [name, fn] of Object.entries(presses)) win.removeEventListener(name, fn, pressOptions);
    for (const [name, fn] of Object.entries(watches)) win.removeEventListener(name, fn, watchOptions);
    win.removeEventListener('resize', passAndFollow);
    doc.fonts?.removeEventListener?.('loadingdone', passAndFollow);
    if (windowTimer !== null) win.clearTimeout(windowTimer);
    if (windowFrame !== null) win.cancelAnimationFrame(windowFrame);
    if (settleTimer !== null) win.clearTimeout(settleTimer);
    if (frame !== null) win.cancelAnimationFrame(frame);
    for (const el of known) mark(el, false);
  };
}
