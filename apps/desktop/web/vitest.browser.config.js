import { defineConfig } from 'vitest/config';

// The browser tests drive Debian's Chromium against the built page and never
// need the page's own build plugins. Two files run side by side, each with
// a Chromium of its own, and within a file the cases marked concurrent run
// side by side too. A case spends most of its time waiting (for the
// browser's frames, a page load, a hold in real time), so how many run at
// once follows that, not the machine's cores: two files of two cases each
// keep 2 cores busy. More at once gains nothing once the cores are busy
// (a case's own work, above all its page load, is then what takes the
// time) and spreads the presses of the real-time cases past their gaps on
// a loaded machine, more often than their tries again make up for.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    fileParallelism: true,
    maxWorkers: 2,
    maxConcurrency: 2,
    testTimeout: 120000,
    hookTimeout: 60000,
    reporters: ['default', 'json'],
    outputFile: { json: 'test-results/browser.json' }
  }
});
