// Writes the exact text of the built root document's inline start-up script
// (everything between its opening and closing tag) to a file: the program
// embeds its hash, so not a byte may differ from what the page serves.
import { readFileSync, writeFileSync } from 'node:fs';

const [, , html, out] = process.argv;
const text = readFileSync(html, 'utf8');
const scripts = [...text.matchAll(/<script>([\s\S]*?)<\/script>/g)];
if (scripts.length !== 1) {
  console.error(`${html}: expected one inline script, found ${scripts.length}`);
  process.exit(1);
}
writeFileSync(out, scripts[0][1]);
