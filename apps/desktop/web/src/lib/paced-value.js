// A figure that follows a fast stream at the pace a person reads it.
//
// While the hand moves, the host sends a snapshot every 25 ms, and the
// steadiness figure in it changes with almost every one. Redrawn 40 times a
// second the figure is a blur nobody can read, and the page pays for every
// redraw (the ring's arc settles afresh each time). So the figure shown
// changes at most once per pace: a change after a quiet spell shows at once,
// changes that come quicker than that wait and the latest of them shows
// when the pace has passed. Everything else a snapshot carries is not paced.

/**
 * Twice a second: as often as a measuring instrument refreshes its reading
 * so that each figure stands long enough to be read (taking in a number
 * takes a few hundred milliseconds), and still quick enough that the figure
 * plainly follows the hand.
 */
export const FIGURE_PACE_MS = 500;

/**
 * @param {{onShow: (value: any) => void, now: () => number,
 *          setTimeout: Function, clearTimeout: Function, paceMs?: number}} env
 * `onShow` is called with each value to show, the first one at once.
 */
export function createPacedValue({ onShow, now, setTimeout: after, clearTimeout: cancel, paceMs = FIGURE_PACE_MS }) {
  let shown;
  let hasShown = false;
  let shownAt = 0;
  let latest;
  let timer = null;

  function show(value) {
    hasShown = true;
    shown = value;
    shownAt = now();
    onShow(value);
  }

  return {
    update(value) {
      latest = value;
      // a show is already due; it takes whatever came last
      if (timer !== null) return;
      if (hasShown && Object.is(value, shown)) return;
      const wait = hasShown ? shownAt + paceMs - now() : 0;
      if (wait <= 0) {
        show(value);
        return;
      }
      timer = after(() => {
        timer = null;
        if (!Object.is(latest, shown)) show(latest);
      }, wait);
    },
    stop() {
      if (timer !== null) cancel(timer);
      timer = null;
    }
  };
}
