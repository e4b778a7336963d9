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
 * One Chromium for the pages of a suite. A page starts as in a context of
 * its own: nothing an earlier page set (a fake clock, storage, init
 * scripts, media emulation, the window's size) reaches it. Making a context
 * and its first page costs more than the page's own load, so a closed page
 * is kept and handed to the next test: its init scripts and listeners are
 * removed, the document unloaded, the origins' storage and cookies cleared,
 * and the next test sets the window and the media it asks for. A page on
 * the fake clock comes from a context that only ever served the fake clock,
 * whose clock the next test installs afresh; a context is given a fresh
 * start after RECYCLE_AFTER tests, so the clock's record that every new
 * document replays stays short.
 */
const RECYCLE_AFTER = 24;

export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, timeout: 30000 });
  const kept = [];

  async function freshSlot({ locale, reducedMotion, viewport, clock }) {
    const context = await browser.newContext({ locale, reducedMotion, viewport });
    const page = await context.newPage();
    const slot = { context, page, locale, clock, uses: 0, scripts: [], listeners: [], sessions: [], origins: new Set() };
    const addInitScript = page.addInitScript.bind(page);
    page.addInitScript = async (...args) => {
      const script = await addInitScript(...args);
      slot.scripts.push(script);
      return script;
    };
    for (const name of ['on', 'once', 'addListener']) {
      const add = page[name].bind(page);
      page[name] = (event, handler) => {
        slot.listeners.push([event, handler]);
        return add(event, handler);
      };
    }
    const newCDPSession = context.newCDPSession.bind(context);
    context.newCDPSession = async (...args) => {
      const session = await newCDPSession(...args);
      slot.sessions.push(session);
      return session;
    };
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame() && frame.url().startsWith('http')) slot.origins.add(new URL(frame.url()).origin);
    });
    slot.listeners.length = 0;
    slot.close = () => context.close().catch(() => {});
    return slot;
  }

  /** Brings a page back to a blank document with nothing of its test left; false if it cannot be. */
  async function reset(slot) {
    const { page, context } = slot;
    try {
      for (const [event, handler] of slot.listeners.splice(0)) page.off(event, handler);
      for (const session of slot.sessions.splice(0)) await session.detach().catch(() => {});
      for (const script of slot.scripts.splice(0)) await script.dispose();
      await page.mouse.up().catch(() => {});
      await page.goto('about:blank', { timeout: 10000 });
      const cdp = await context.newCDPSession(page);
      for (const origin of slot.origins) await cdp.send('Storage.clearDataForOrigin', { origin, storageTypes: 'all' });
      await cdp.detach();
      slot.sessions.length = 0;
      slot.origins.clear();
      await context.clearCookies();
      await page.mouse.move(0, 0);
      return true;
    } catch {
      return false;
    }
  }

  return {
    browser,
    /**
     * A page as in a fresh context; closing it hands it back. With
     * `clock` its context serves only pages on the fake clock.
     */
    async newPage({ locale = 'en-GB', reducedMotion = 'no-preference', viewport = { width: 880, height: 640 }, clock = false } = {}) {
      const at = kept.findIndex((s) => s.locale === locale && s.clock === clock);
      const slot = at >= 0 ? kept.splice(at, 1)[0] : await freshSlot({ locale, reducedMotion, viewport, clock });
      const { page } = slot;
      slot.uses += 1;
      if (slot.uses > 1) {
        await page.setViewportSize(viewport);
        await page.emulateMedia({ reducedMotion, media: null, colorScheme: null });
      }
      let open = true;
      page.close = async () => {
        if (!open) return;
        open = false;
        if (slot.uses < RECYCLE_AFTER && (await reset(slot))) kept.push(slot);
        else await slot.close();
      };
      return page;
    },
    close: () => browser.close()
  };
}
