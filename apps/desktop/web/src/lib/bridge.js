import { createHostBridge, findShell, DEFAULT_CONSENT_COPY_VERSION } from './bridge-core.js';
import { createDevHarness } from './harness.js';
import { snapshotStore } from './snapshot.js';

export { DEFAULT_CONSENT_COPY_VERSION } from './bridge-core.js';

const shell = findShell();

// The mock host exists only in development builds. In the program's build a
// missing bridge object (a failed injection) must not be covered up by
// invented figures: every operation then fails and the page stays on its
// loading view.
/* global __CALMHAND_WITH_HARNESS__ */
const harness =
  shell === null && __CALMHAND_WITH_HARNESS__
    ? createDevHarness(snapshotStore, DEFAULT_CONSENT_COPY_VERSION)
    : null;

export const hostBridge = createHostBridge({ shell, harness, store: snapshotStore });
export const insideShell = hostBridge.insideShell;
