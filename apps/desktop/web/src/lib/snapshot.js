import { writable } from 'svelte/store';

/** The latest status snapshot of the host, or null before the first one and
 *  whenever the host reports that its input host has stopped. */
export const snapshotStore = writable(null);
