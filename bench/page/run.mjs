#!/usr/bin/env node
// What an open window costs while nothing the person reads changes.
//
// Chromium (the engine of WebView2, the window on Windows): the page's
// harness build in headless Chromium at 880 x 640 on the main view, steadying
// on, in four modes side by side: snapshots every 25 ms (what the status pump
// sends while a hand moves: its figures change on every state tick) and once
// a second (its resend), each with motion on and under reduced motion. The
// four run at the same time, each in a Chromium of its own, so that whatever
// else loads the machine loads them alike; the CPU of each Chromium's
// processes (from /proc) is counted over the same span and printed with its
// ratio to the page at rest (reduced motion, once a second).
//
// Linux (the WebKitGTK window): the real program `calmhand` under Xvfb with
// consent decided and the synthetic hand moving, once with its window shown
// and once started with --minimized, both at the same time, each on a
// display and with a data folder of its own; the CPU of the program and its
// WebKit processes over the same span, and the ratio shown to hidden.
//
// A benchmark, not a test: it asserts nothing and sits in no CI step. Only
// the ratios measured side by side mean something on a loaded machine; run
// it a few times (--rounds) and look at the spread.
//
//   node bench/page/run.mjs [--rounds N] [--seconds S] [--page DIR] [--bin PATH]
//                           [--only chromium|linux] [--shot PNG]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const ROOT = resolve(import.meta.dirname, '..', '..');
const WEB = join(ROOT, 'apps', 'desktop', 'web');
const { chromium } = createRequire(join(WEB, 'package.json'))('playwright-core');
const { servePage } = await import(join(WEB, 'tests', 'browser', 'page-server.mjs'));

function options(argv) {
  const o = { rounds: 3, seconds: 12, warmup: 10, page: join(WEB, 'build-dev'), bin: join(ROOT, 'build', 'default', 'apps', 'desktop', 'app', 'calmhand'), only: null, linuxWarmup: 10, shot: null };
  for (let i = 0; i < argv.length; i += 1) {
    const next = () => argv[++i];
    switch (argv[i]) {
      case '--rounds': o.rounds = Number(next()); break;
      case '--seconds': o.seconds = Number(next()); break;
      case '--page': o.page = resolve(next()); break;
      case '--bin': o.bin = resolve(next()); break;
      case '--only': o.only = next(); break;
      case '--shot': o.shot = resolve(next()); break;
      case '-h': case '--help':
        console.log('usage: node bench/page/run.mjs [--rounds N] [--seconds S] [--page DIR] [--bin PATH] [--only chromium|linux] [--shot PNG]');
        process.exit(0);
        break;
      default: console.error(`bench/page: unknown option ${argv[i]}`); process.exit(2);
    }
  }
  return o;
}

// ---- CPU of a process tree, from /proc ----------------------------------

const TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

function procTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // the command name stands in parentheses and may hold spaces
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(name), { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // the process ended meanwhile
    }
  }
  return table;
}

/** pid -> {ticks, comm} of the process and all its descendants. */
function treeTicks(rootPid, table = procTable()) {
  const out = new Map();
  const children = new Map();
  for (const [pid, p] of table) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(pid);
  }
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    const p = table.get(pid);
    if (!p) continue;
    out.set(pid, p);
    stack.push(...(children.get(pid) ?? []));
  }
  return out;
}

/** Percent of one core that the tree used between two readings; processes that ended meanwhile are not counted. */
function percentOfCore(before, after, seconds) {
  let ticks = 0;
  for (const [pid, p] of after) ticks += p.ticks - (before.get(pid)?.comm === p.comm ? before.get(pid).ticks : 0);
  return (100 * ticks) / TICKS / seconds;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fmt = (x, d = 1) => x.toFixed(d).padStart(6);

// ---- Chromium -----------------------------------------------------------

// The shell's bridge object, as the desktop program defines it, answering
// the page's start-up commands; a timer sends the host's snapshots. Every
// snapshot carries new figures, as the pump's do while a hand moves.
function shellScript(intervalMs) {
  return `(() => {
    const answers = {
      get_app_info: { version: '1.0.0', os: 'bench', platform_kind: 'windows', dev_shell: false, consent_copy_version: 3, verdict_keys: [], captured_fields: [], telemetry_configured: true },
      get_consent: { decided: true, accepted: true, decided_at_ms: 1, copy_version: 3 },
      get_autostart: false,
      check_for_update: { available: false, currentVersion: '1.0.0', latestVersion: null, actionUrl: null, isStoreUrl: false }
    };
    const callbacks = new Map();
    let next = 1;
    let n = 0;
    const snapshot = () => {
      n += 1;
      const t = performance.now();
      return {
        verdict_key: 'helping', armed: true, disarmed_reason: null, enabled: true, preset: 'steady_smoother', precision: false,
        steadiness_pct: 83 + 9 * Math.sin(t / 1400) + 0.7 * Math.sin(n * 2.3), tremor_drop_db: 11 + Math.sin(n), intent_gain: 0.9 + 0.05 * Math.cos(n),
        proves_steadiness: true, echo_mismatches: 0, echo_starvations: 0, suspensions: 0,
        platform_kind: 'windows', dev_shell: false, quit_hotkey: 'Ctrl+Alt+M', pause_hotkey: 'Ctrl+Alt+P'
      };
    };
    window.__CALMHAND_SHELL__ = {
      invoke(command, args) {
        if (command === 'plugin:event|listen') {
          if (args.event === 'host://snapshot') {
            const cb = callbacks.get(args.handler);
            cb({ payload: snapshot() });
            setInterval(() => cb({ payload: snapshot() }), ${intervalMs});
          }
          return Promise.resolve(7);
        }
        return Promise.resolve(command in answers ? answers[command] : null);
      },
      transformCallback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      unregisterListener() {}
    };
  })();`;
}

const MODES = [
  { name: 'motion on, every 25 ms', reducedMotion: 'no-preference', intervalMs: 25 },
  { name: 'reduced, every 25 ms', reducedMotion: 'reduce', intervalMs: 25 },
  { name: 'motion on, once a second', reducedMotion: 'no-preference', intervalMs: 1000 },
  { name: 'reduced, once a second (rest)', reducedMotion: 'reduce', intervalMs: 1000, rest: true }
];
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function openMode(mode, url) {
  const server = await chromium.launchServer({ executablePath: process.env.CALMHAND_CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const browser = await chromium.connect(server.wsEndpoint());
  const context = await browser.newContext({ viewport: { width: 880, height: 640 }, reducedMotion: mode.reducedMotion, locale: 'en-GB' });
  await context.addInitScript("localStorage.setItem('calmhand.locale', 'en')");
  await context.addInitScript(shellScript(mode.intervalMs));
  const page = await context.newPage();
  await page.goto(url + '/');
  await page.locator('.main .chd-onoff.on').waitFor({ timeout: 30000 });
  return { pid: server.process().pid, close: async () => { await browser.close().catch(() => {}); await server.close(); } };
}

async function chromiumRound(o, url) {
  const opened = await Promise.all(MODES.map((m) => openMode(m, url)));
  try {
    // A Chromium goes on compiling and laying out for seconds after the
    // page shows, longer on a loaded machine; that is not what is measured.
    await sleep(o.warmup * 1000);
    const before = procTable();
    const t0 = performance.now();
    await sleep(o.seconds * 1000);
    const after = procTable();
    const seconds = (performance.now() - t0) / 1000;
    return opened.map(({ pid }) => percentOfCore(treeTicks(pid, before), treeTicks(pid, after), seconds));
  } finally {
    await Promise.all(opened.map((x) => x.close()));
  }
}

async function benchChromium(o) {
  if (!existsSync(join(o.page, 'index.html'))) {
    console.error(`bench/page: no page build in ${o.page}; build it in apps/desktop/web with\n  CALMHAND_PAGE_OUT=build-dev CALMHAND_PAGE_HARNESS=1 node node_modules/vite/bin/vite.js build`);
    process.exit(1);
  }
  const server = await servePage(o.page);
  console.log(`Chromium: ${o.page}, 880 x 640, main view, ${o.seconds} s per round, % of one core over all of a Chromium's processes`);
  const rounds = [];
  try {
    for (let r = 0; r < o.rounds; r += 1) {
      const cpu = await chromiumRound(o, server.url);
      rounds.push(cpu);
      const rest = cpu[MODES.findIndex((m) => m.rest)];
      console.log(`  round ${r + 1}: ` + MODES.map((m, i) => `${m.name} ${cpu[i].toFixed(1)} % (${(cpu[i] / rest).toFixed(1)}x)`).join(', '));
    }
  } finally {
    await server.close();
  }
  const restIndex = MODES.findIndex((m) => m.rest);
  console.log('  mode                              median %   ratio to rest: median (min..max over rounds)');
  MODES.forEach((m, i) => {
    const ratios = rounds.map((cpu) => cpu[i] / cpu[restIndex]);
    console.log(`  ${m.name.padEnd(32)} ${fmt(median(rounds.map((cpu) => cpu[i])))}   ${fmt(median(ratios))}x (${Math.min(...ratios).toFixed(1)}..${Math.max(...ratios).toFixed(1)})`);
  });
}

// ---- Linux window -------------------------------------------------------

/** Starts Xvfb on a free display; resolves to {display, proc}. */
function startXvfb() {
  return new Promise((ok, fail) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) ok({ display: `:${text.trim()}`, proc });
    });
    proc.on('error', fail);
    proc.on('exit', (code) => fail(new Error(`Xvfb ended with ${code}`)));
  });
}

/** The program in a data folder of its own with consent decided, on its own display. */
async function startProgram(o, minimized) {
  const xvfb = await startXvfb();
  const data = mkdtempSync(join(tmpdir(), 'calmhand-bench-page-'));
  const home = join(data, 'home');
  const appData = join(home, '.local', 'share', 'app.calmhand.desktop');
  mkdirSync(appData, { recursive: true });
  mkdirSync(join(data, 'runtime'), { recursive: true, mode: 0o700 });
  writeFileSync(join(appData, 'consent.json'), JSON.stringify({ decided: true, accepted: true, decided_at_ms: Date.now(), copy_version: 3 }));
  const env = {
    ...process.env,
    DISPLAY: xvfb.display, WAYLAND_DISPLAY: '', HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'), XDG_RUNTIME_DIR: join(data, 'runtime')
  };
  const proc = spawn(o.bin, minimized ? ['--minimized'] : [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const quit = async () => {
    spawnSync(o.bin, ['--quit'], { env, stdio: 'ignore', timeout: 20000 });
    const ended = new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    await Promise.race([ended, sleep(15000)]);
    if (proc.exitCode === null) proc.kill('SIGKILL');
    xvfb.proc.removeAllListeners('exit');
    xvfb.proc.kill('SIGTERM');
    rmSync(data, { recursive: true, force: true });
  };
  return { pid: proc.pid, xvfbPid: xvfb.proc.pid, display: xvfb.display, quit };
}

async function linuxRound(o) {
  const shown = await startProgram(o, false);
  const hidden = await startProgram(o, true);
  try {
    await sleep(o.linuxWarmup * 1000);
    const before = procTable();
    const t0 = performance.now();
    await sleep(o.seconds * 1000);
    const after = procTable();
    const seconds = (performance.now() - t0) / 1000;
    const cpu = (pid) => percentOfCore(treeTicks(pid, before), treeTicks(pid, after), seconds);
    const names = [...treeTicks(shown.pid, after).values()].map((p) => p.comm);
    // what the shown window showed, for a person to check that it was the main view
    if (o.shot) spawnSync('import', ['-display', shown.display, '-window', 'root', o.shot], { stdio: 'ignore', timeout: 20000 });
    return { shown: cpu(shown.pid), hidden: cpu(hidden.pid), shownX: cpu(shown.xvfbPid), hiddenX: cpu(hidden.xvfbPid), names };
  } finally {
    await Promise.all([shown.quit(), hidden.quit()]);
  }
}

async function benchLinux(o) {
  if (!existsSync(o.bin)) {
    console.error(`bench/page: no program at ${o.bin}; build it with\n  cmake --preset default && cmake --build --preset default --target calmhand`);
    process.exit(1);
  }
  console.log(`Linux window: ${o.bin} under Xvfb, synthetic hand, ${o.seconds} s per round after ${o.linuxWarmup} s, % of one core over the program and its WebKit processes`);
  const ratios = [];
  for (let r = 0; r < o.rounds; r += 1) {
    const x = await linuxRound(o);
    ratios.push(x.shown / x.hidden);
    if (r === 0) console.log(`  processes counted: ${[...new Set(x.names)].join(', ')}`);
    console.log(`  round ${r + 1}: shown ${x.shown.toFixed(1)} %, hidden ${x.hidden.toFixed(1)} %, shown / hidden ${(x.shown / x.hidden).toFixed(1)}x (Xvfb itself, not counted: ${x.shownX.toFixed(1)} % and ${x.hiddenX.toFixed(1)} %)`);
  }
  console.log(`  shown / hidden: median ${median(ratios).toFixed(1)}x (${Math.min(...ratios).toFixed(1)}..${Math.max(...ratios).toFixed(1)})`);
}

const o = options(process.argv.slice(2));
if (o.only !== 'linux') await benchChromium(o);
if (o.only !== 'chromium') await benchLinux(o);
