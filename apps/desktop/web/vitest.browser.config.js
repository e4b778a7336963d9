import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// The browser tests drive Debian's Chromium against the built page; they
// run one file at a time and never need the page's own build plugins.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    fileParallelism: false,
    // Within a file, tests marked concurrent share the one Chromium, each
    // page in a context of its own; most of their time is spent waiting,
    // but each page's rendering takes a core now and then.
    maxConcurrency: Math.min(8, Math.max(2, availableParallelism())),
    testTimeout: 120000,
    hookTimeout: 60000,
    reporters: ['default', 'json'],
    outputFile: { json: 'test-results/browser.json' }
  }
});
