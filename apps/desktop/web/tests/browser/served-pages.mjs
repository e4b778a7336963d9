// What every browser suite sets up: the program's page build and the one
// with the mock host, each on its own loopback server, and one Chromium in
// which every page has a context of its own (served.browser.newPage).
// The returned object's fields are filled once the suite's beforeAll ran.
import { afterAll, beforeAll } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from './chromium.mjs';
import { servePage } from './page-server.mjs';

const WEB = join(import.meta.dirname, '..', '..');
export const DEV_BUILD = process.env.CALMHAND_PAGE_DEV_BUILD || join(WEB, 'build-dev');
export const APP_BUILD = process.env.CALMHAND_PAGE_APP_BUILD || join(WEB, 'build');
export const SHOTS = process.env.CALMHAND_SCREENSHOTS || join(WEB, 'test-results', 'screenshots');
mkdirSync(SHOTS, { recursive: true });
// Screenshots are taken in both languages at the window's default and
// smallest sizes.
export const SHOT_LANGUAGES_AND_SIZES = [
  ['en', { width: 880, height: 640 }],
  ['en', { width: 460, height: 600 }],
  ['sv', { width: 880, height: 640 }],
  ['sv', { width: 460, height: 600 }]
];

export function useServedPages() {
  const served = { dev: null, app: null, browser: null };
  beforeAll(async () => {
    served.dev = await servePage(DEV_BUILD);
    served.app = await servePage(APP_BUILD);
    served.browser = await launchBrowser();
  });
  afterAll(async () => {
    await served.browser?.close();
    await served.dev?.close();
    await served.app?.close();
  });
  return served;
}
