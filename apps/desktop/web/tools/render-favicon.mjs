// Draws static/favicon.png (64 x 64 RGBA) from the logo geometry with
// Debian's Chromium. Run by hand when the mark changes; the PNG is committed.
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { openBrowser } from '../tests/browser/chromium.mjs';

const web = join(import.meta.dirname, '..');
const logo = readFileSync(join(web, 'src/lib/BrandLogo.svelte'), 'utf8');
const paths = [...logo.matchAll(/'(M[^']+)'/g)].map((m) => m[1]);
const outer = paths.slice(0, 4).map((d) => `<path d="${d}" stroke-width="2.4"/>`).join('');
const inner = paths.slice(4, 8).map((d) => `<path d="${d}" stroke-width="3.4"/>`).join('');
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <defs><radialGradient id="g" cx="50%" cy="50%" r="50%">
    <stop offset="0" stop-color="rgb(0,187,180)" stop-opacity=".35"/><stop offset="1" stop-color="rgb(0,187,180)" stop-opacity="0"/>
  </radialGradient></defs>
  <rect width="64" height="64" rx="14" fill="rgb(13,18,21)"/>
  <rect width="64" height="64" rx="14" fill="url(#g)"/>
  <g transform="translate(6.3 6.3) scale(0.52)" fill="none" stroke="rgb(0,187,180)" stroke-linecap="round" stroke-linejoin="round">
    ${outer}${inner}
    <path d="M49.492 31.9102V67.0191M31.9375 49.4646H67.0464" stroke-width="7" stroke-linecap="square"/>
  </g>
</svg>`;

const browser = await openBrowser({ viewport: { width: 64, height: 64 } });
const page = await browser.context.newPage();
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
await page.locator('svg').screenshot({ path: join(web, 'static', 'favicon.png'), omitBackground: true });
await browser.close();
