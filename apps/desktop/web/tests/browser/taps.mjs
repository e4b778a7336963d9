// Presses as a person makes them. The page takes a pointer press only on a
// control that has stood still for a moment after it appeared or moved, so
// a test that means its press waits for that, as a person would wait to
// see the control.

/** Waits until no control of the page is settling. */
export async function settled(page) {
  // Every finite animation ended (a control that an animation carries is
  // where it stays only then) and a frame or two since, so that a change a
  // scroll or a layout just made has been seen.
  await page.evaluate(async () => {
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
  // the hold is 900 ms of page time; the bound only ends a page that never settles, also on a busy machine
  await page.waitForFunction(() => !document.querySelector('[data-settling]'), null, { polling: 25, timeout: 20000 });
}

/** Brings the control into view, waits until it has settled, and presses it. */
export async function press(locator, options) {
  await locator.scrollIntoViewIfNeeded();
  await settled(locator.page());
  await locator.click(options);
}
