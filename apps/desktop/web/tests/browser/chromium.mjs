// Debian's Chromium, started closed off: the machine has no network, and a
// test must never depend on anything but the loopback page server.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CALMHAND_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'
];

/** A persistent context on a fresh (or given) profile folder. */
export async function openBrowser({ profile, locale = 'en-GB', reducedMotion = 'no-preference', viewport = { width: 880, height: 640 } } = {}) {
  const dir = profile ?? mkdtempSync(join(tmpdir(), 'calmhand-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    locale,
    reducedMotion,
    viewport,
    timeout: 30000
  });
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return {
    context,
    profile: dir,
    errors,
    async close({ keepProfile = false } = {}) {
      await context.close();
      if (!keepProfile && !profile) rmSync(dir, { recursive: true, force: true });
    }
  };
}

/**
 * One Chromium for pages that each get a context of their own, so that
 * nothing one test sets (a fake clock, storage, media emulation) reaches
 * another.
 */
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 30000 });
  return {
    browser,
    /** A page in a fresh context; closing the page closes its context. */
    async newPage({ locale = 'en-GB', reducedMotion = 'no-preference', viewport = { width: 880, height: 640 } } = {}) {
      const context = await browser.newContext({ locale, reducedMotion, viewport });
      const page = await context.newPage();
      page.once('close', () => context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close()
  };
}
