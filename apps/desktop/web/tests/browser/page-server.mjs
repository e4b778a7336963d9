// Serves a built page folder the way the program's shell does: the same path
// rules, the media types, and on root documents the program's policy with
// 'self' and the script hashes added to script-src.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https://asset.localhost; font-src 'self' data:; connect-src ipc: http://ipc.localhost";

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.png': 'image/png', '.woff2': 'font/woff2', '.svg': 'image/svg+xml'
};

const sha256 = (data) => `'sha256-${createHash('sha256').update(data).digest('base64')}'`;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

/** The inline start-up script of a root document, exactly as it stands. */
export function inlineScript(html) {
  const m = html.match(/<script>([\s\S]*?)<\/script>/);
  return m ? m[1] : null;
}

/**
 * Loads a folder into a table of path -> bytes and computes the hashes.
 * `tamper(path, bytes)` may change a file after its hash was taken.
 */
export function loadTable(root, { tamper } = {}) {
  const files = new Map();
  for (const full of walk(root)) files.set('/' + relative(root, full).split(sep).join('/'), readFileSync(full));
  const scriptHashes = [...files].filter(([p]) => p.endsWith('.js')).sort(([a], [b]) => (a < b ? -1 : 1)).map(([, b]) => sha256(b));
  const pageHashes = new Map();
  for (const [p, bytes] of files) {
    if (!p.endsWith('.html')) continue;
    const script = inlineScript(bytes.toString('utf8'));
    if (script !== null) pageHashes.set(p, [sha256(script)]);
  }
  if (tamper) for (const [p, bytes] of files) files.set(p, tamper(p, bytes));
  return { files, scriptHashes, pageHashes };
}

function policyFor(table, path) {
  const sources = ["'self'", ...table.scriptHashes, ...(table.pageHashes.get(path) ?? [])];
  return `${POLICY}; script-src ${sources.join(' ')}`;
}

/** The shell's path rules: one trailing "/" off, decoded, "" is the root document. */
export function resolvePath(table, rawPath) {
  let key = rawPath.split('?')[0].split('#')[0];
  try {
    key = decodeURIComponent(key);
  } catch {
    // an undecodable path is looked up as it came
  }
  if (key.length > 1 && key.endsWith('/')) key = key.slice(0, -1);
  if (key === '' || key === '/') key = '/index.html';
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
    if (table.files.has(candidate)) return candidate;
  }
  return null;
}

/** Starts the server on a loopback port; resolves to { url, close, requests }. */
export function servePage(root, options = {}) {
  const table = loadTable(root, options);
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const path = resolvePath(table, req.url);
    if (path === null) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.slice(path.lastIndexOf('.'));
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = policyFor(table, path);
    res.writeHead(200, headers).end(table.files.get(path));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
