import { defineConfig } from 'vitest/config';

// The browser tests drive Debian's Chromium against the built page and never
// need the page's own build plugins. Two files run side by side, each with
// a Chromium of its own, and within a file the cases marked concurrent run
// side by side too. A case spends most of its time waiting (for the
// browser's frames, a page load, a hold in real time), so how many run at
// once follows that, not the machine's cores: on 2 cores this keeps both
// busy while the real-time cases still keep their presses within their
// gaps (those that a busy machine spread too far run again).
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    fileParallelism: true,
    maxWorkers: 2,
    maxConcurrency: 4,
    testTimeout: 120000,
    hookTimeout: 60000,
    reporters: ['default', 'json'],
    outputFile: { json: 'test-results/browser.json' }
  }
});
