import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';

// The maker's web host names the download page in one notice text; the
// program's build passes the same setting it compiles into the desktop.
const serviceHost = process.env.CALMHAND_SERVICE_HOST || 'calmhand.invalid';
if (!/^[A-Za-z0-9.-]+(:[0-9]+)?$/.test(serviceHost)) {
  throw new Error(`CALMHAND_SERVICE_HOST must be a plain host name, got '${serviceHost}'`);
}

export default defineConfig(({ mode }) => ({
  plugins: [sveltekit(), svelteTesting()],
  define: {
    __CALMHAND_SERVICE_HOST__: JSON.stringify(serviceHost),
    // The mock host is part of development builds only (see bridge.js).
    __CALMHAND_WITH_HARNESS__: JSON.stringify(process.env.CALMHAND_PAGE_HARNESS === '1' || mode === 'development' || mode === 'test')
  },
  build: { reportCompressedSize: false },
  test: {
    include: ['tests/unit/**/*.test.js'],
    // A loaded machine can spend seconds on a file's first render alone.
    testTimeout: 20000,
    environment: 'jsdom',
    reporters: ['default', 'json'],
    outputFile: { json: 'test-results/vitest.json' }
  }
}));
