import adapter from '@sveltejs/adapter-static';

// Where the static page goes; the program's build passes a folder of its own.
const out = process.env.CALMHAND_PAGE_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // One static page; the shell serves every file from the embedded table,
    // so there is no server, no precompression and no framework-level policy
    // (the shell sends the policy with the script hashes it computed).
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: false, strict: true }),
    paths: { relative: false },
    // A fixed stamp keeps the build byte-identical, and with it the hash of
    // the inline start-up script that the program embeds.
    version: { name: '1796225334608' },
    output: { bundleStrategy: 'split' }
  }
};

export default config;
