// The page's notices: a list of live records, oldest first, each removed by
// its own timer after TOAST_LIFETIME_MS or at once by its close button.
import { writable } from 'svelte/store';

export const TOAST_LIFETIME_MS = 6000;
export const TOAST_ICONS = {
  on: 'circle-check',
  paused: 'pause',
  degraded: 'triangle-alert',
  fault: 'circle-alert',
  info: 'info'
};

export function createToastStore(timers = { setTimeout: (f, ms) => setTimeout(f, ms) }) {
  const list = writable([]);
  let nextToastId = 1;

  function dismissToast(id) {
    list.update((items) => (items.some((item) => item.id === id) ? items.filter((item) => item.id !== id) : items));
  }

  /** Title and message are taken as texts now, so a shown notice keeps its language. */
  function pushToast(variant, title, message) {
    const id = nextToastId;
    nextToastId += 1;
    list.update((items) => [...items, { variant, title: String(title), message: String(message), id }]);
    timers.setTimeout(() => dismissToast(id), TOAST_LIFETIME_MS);
    return id;
  }

  return { toasts: { subscribe: list.subscribe }, pushToast, dismissToast };
}

const pageToasts = createToastStore();
export const toasts = pageToasts.toasts;
export const pushToast = pageToasts.pushToast;
export const dismissToast = pageToasts.dismissToast;
