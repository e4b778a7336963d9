import { defineConfig } from 'vitest/config';

// The browser tests drive Debian's Chromium against the built page; they
// run one file at a time and never need the page's own build plugins.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 60000,
    reporters: ['default', 'json'],
    outputFile: { json: 'test-results/browser.json' }
  }
});
