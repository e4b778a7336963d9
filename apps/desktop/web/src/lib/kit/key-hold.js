// The keyboard's side of the page's hold (tap-guard.js is the pointer's).
// A shaking hand presses a key twice as it taps twice, and the second press
// lands wherever the first one put the focus: on the dialog's close button
// the first Enter just opened, back on "Send feedback" the first Enter
// closed the dialog with, on the switch the first Space just flipped. So:
//
// - Where the page itself puts the focus (focusByPage), Enter or Space on
//   that control does nothing until the hold has passed since the page put
//   it there; the control is drawn settling meanwhile (tap-guard marks it).
//   Once the person moves the focus themselves, or points at the control,
//   that hold is gone.
// - A second press, from the keyboard or the pointer, on a control whose
//   own state the first press flipped, or that opens something outside the
//   page (holdAfterPress), does nothing until the hold has passed since the
//   first.
//
// Never held: Tab, Shift+Tab, Escape, any other key, keys typed into a text
// field, and any press made after the hold, which acts at once. A press
// counts by its event's own time stamp, as a pointer press does, and from
// when it went down: the hold after a switch flipped by Space (whose click
// comes at the key's release) or by the pointer (at its release) starts at
// the keydown or the pointer's down.

// control -> the page time the page put the focus on it
const placed = new WeakMap();
// control -> the page time of the press that flipped it
const flipped = new WeakMap();
// document -> the last press that went down on it (a press key's keydown, a
// pointer's down): where and when. A click comes at the press's end (Space's
// keyup, the pointer's up), a person holding the key or the button down for
// a moment first; a hold that follows the press counts from the press.
const downs = new WeakMap();
// the installed guards, told when a hold begins so they draw it
const watchers = new Set();

const clockOf = (el) => el.ownerDocument.defaultView.performance;

/** When the event was made on the page's clock: its time stamp, or now if it has none (or one from the future). */
export function madeAt(event, win) {
  const t = win.performance.now();
  const stamp = event?.timeStamp;
  return Number.isFinite(stamp) && stamp > 0 && stamp < t ? stamp : t;
}

function tell(el) {
  for (const watch of watchers) watch(el);
}

/**
 * Puts the keyboard focus on a control for the person (a dialog's first
 * control, the focus given back after an action): a key press on it in the
 * hold that follows does nothing.
 */
export function focusByPage(el, options) {
  if (!el || typeof el.focus !== 'function') return;
  el.focus(options);
  if (el.ownerDocument.activeElement !== el) return;
  placed.set(el, clockOf(el).now());
  tell(el);
}

/**
 * Called from a control's press that flipped its own state or opened
 * something outside the page: the next press on it in the hold that
 * follows, from the keyboard or the pointer, does nothing.
 */
export function holdAfterPress(el, event) {
  if (!el) return;
  flipped.set(el, pressMadeAt(el, event));
  tell(el);
}

// When the press that ends in this event went down: the last press down on
// the page, when it went down on the control or on a label of it, else the
// event's own time.
function pressMadeAt(el, event) {
  const doc = el.ownerDocument;
  const at = madeAt(event, doc.defaultView);
  const down = downs.get(doc);
  downs.delete(doc);
  if (!down || down.at > at || !(down.target instanceof doc.defaultView.Node)) return at;
  const on = (box) => box.contains(down.target);
  return on(el) || [...(el.labels ?? [])].some(on) ? down.at : at;
}

/** The page time until which the control holds keys for the page having focused it, or -Infinity. */
export function placedUntil(el, holdMs) {
  return el.ownerDocument.activeElement === el && placed.has(el) ? placed.get(el) + holdMs : -Infinity;
}

/** The page time until which a key press on the control is held, or -Infinity. */
export function keysHeldUntil(el, holdMs) {
  return Math.max(placedUntil(el, holdMs), pressesHeldUntil(el, holdMs));
}

/** The page time until which any press on the control (or the one its label names) is held, or -Infinity. */
export function pressesHeldUntil(el, holdMs) {
  const target = el.localName === 'label' && el.control ? el.control : el;
  return flipped.has(target) ? flipped.get(target) + holdMs : -Infinity;
}

/** The page no longer holds keys on the control for having focused it: the person moved on, or pointed at it. */
function personTook(el) {
  if (placed.delete(el)) tell(el);
}

// Keys typed into a text field are the person's writing, never a press.
const TEXT = 'textarea, [contenteditable]:not([contenteditable="false"]), input:not([type="button"], [type="submit"], [type="reset"], [type="checkbox"], [type="radio"], [type="image"])';
const PRESS_KEYS = new Set(['Enter', ' ']);

/**
 * Installs the key side of the hold on a document; `onHold` is called with
 * a control whose hold begins or ends, so the pointer side can draw it.
 * Returns the function that takes it down.
 */
export function installKeyHold(doc, { holdMs, onHold }) {
  const win = doc.defaultView;
  // keys whose keydown was held: what follows from them (the keypress that
  // makes Enter's click, the keyup that makes Space's) is held too
  const swallowed = new Set();
  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const handlers = {
    keydown(event) {
      if (!PRESS_KEYS.has(event.key) || event.ctrlKey || event.altKey || event.metaKey) return;
      const el = event.target;
      if (!(el instanceof win.Element) || el.closest(TEXT)) return;
      const at = madeAt(event, win);
      if (at >= keysHeldUntil(el, holdMs)) {
        swallowed.delete(event.key);
        // a key held down repeats its keydown: the press went down at the first
        if (!event.repeat) downs.set(doc, { target: el, at });
        return;
      }
      swallowed.add(event.key);
      downs.delete(doc); // nothing of a held press goes through
      swallow(event); // also keeps Space from scrolling the view
    },
    keypress(event) {
      if (swallowed.has(event.key === '\r' ? 'Enter' : event.key)) swallow(event);
    },
    keyup(event) {
      if (swallowed.delete(event.key)) swallow(event);
    },
    focusout(event) {
      personTook(event.target);
    },
    // (a pointer press the pointer's hold took never gets here)
    pointerdown(event) {
      if (event.target instanceof win.Element) {
        downs.set(doc, { target: event.target, at: madeAt(event, win) });
        for (let el = event.target; el; el = el.parentElement) personTook(el);
      }
    }
  };
  const options = { capture: true };
  for (const [name, fn] of Object.entries(handlers)) win.addEventListener(name, fn, options);
  watchers.add(onHold);
  return function uninstall() {
    for (const [name, fn] of Object.entries(handlers)) win.removeEventListener(name, fn, options);
    watchers.delete(onHold);
  };
}
