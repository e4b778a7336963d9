// Builds the page twice (the program's build and the one with the mock host),
// runs the unit tests and the browser tests, and ends with one line CI reads:
// "N passed, N failed", counted from the two JSON reports.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const web = join(import.meta.dirname, '..');
const results = join(web, 'test-results');
const vite = join(web, 'node_modules', 'vite', 'bin', 'vite.js');
const vitest = join(web, 'node_modules', 'vitest', 'vitest.mjs');

function run(args, env = {}) {
  const r = spawnSync(process.execPath, args, { cwd: web, stdio: 'inherit', env: { ...process.env, ...env } });
  return r.status === 0;
}

rmSync(join(results, 'vitest.json'), { force: true });
rmSync(join(results, 'browser.json'), { force: true });

let failedSteps = 0;
const appBuild = process.env.CALMHAND_PAGE_APP_BUILD || join(web, 'build');
const devBuild = process.env.CALMHAND_PAGE_DEV_BUILD || join(web, 'build-dev');
if (!process.env.CALMHAND_PAGE_APP_BUILD && !run([vite, 'build', '--logLevel', 'warn'], { CALMHAND_PAGE_OUT: appBuild })) failedSteps += 1;
if (!run([vite, 'build', '--logLevel', 'warn'], { CALMHAND_PAGE_OUT: devBuild, CALMHAND_PAGE_HARNESS: '1' })) failedSteps += 1;
run([vitest, 'run']);
run([vitest, 'run', '-c', 'vitest.browser.config.js'], { CALMHAND_PAGE_APP_BUILD: appBuild, CALMHAND_PAGE_DEV_BUILD: devBuild });

let passed = 0;
let failed = failedSteps;
for (const name of ['vitest.json', 'browser.json']) {
  const file = join(results, name);
  if (!existsSync(file)) {
    console.error(`page tests: ${name} was not written`);
    failed += 1;
    continue;
  }
  const report = JSON.parse(readFileSync(file, 'utf8'));
  passed += report.numPassedTests;
  failed += report.numFailedTests + (report.success ? 0 : report.numFailedTests === 0 ? 1 : 0);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
