// The page of `mavoctl ui` in a real browser: Debian's chromium, headless,
// driven by puppeteer-core, against a real rozediz in front of the demo mail
// server. Exit 77 (skipped) only when chromium cannot run at all.
//
//   node page_test.mjs --build-dir BUILD --source-dir SOURCE
//
// With MAVO_SCREENSHOT_TO=FILE the screenshot for the README is written there
// too (it always goes to BUILD/ui-screenshot.png).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const started = Date.now();
const argValue = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const buildDir = path.resolve(argValue('--build-dir') || 'build');
const sourceDir = path.resolve(argValue('--source-dir') || '.');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const mavoctl = path.join(buildDir, 'mavoctl');

if (!fs.existsSync(chromium)) {
  console.log(`SKIP: no chromium at ${chromium} (scripts/deps.sh installs it as root)`);
  process.exit(SKIP);
}
let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (e) {
  console.error(`puppeteer-core is missing: run 'npm ci' in tests/e2e/ui ('make test' does) (${e.message})`);
  process.exit(1);
}

// ---- small helpers -------------------------------------------------------------

const failures = [];
let checks = 0;
function check(condition, what) {
  checks += 1;
  if (!condition) {
    failures.push(what);
    console.log(`FAIL: ${what}`);
  } else {
    console.log(`ok: ${what}`);
  }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(condition, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

// A folder whose path holds no "-c": the server would take that for its console switch.
let dir;
do {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mavoui'));
} while (dir.includes('-c'));
fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
const env = {
  ...process.env,
  MAVO_REGISTRY: path.join(dir, 'registry.ini'),
  MAVO_RUNTIME_DIR: path.join(dir, 'run'),
  HOME: dir,
  XDG_CONFIG_HOME: path.join(dir, 'config'),
  XDG_RUNTIME_DIR: dir,
};
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;

function ctl(...words) {
  const result = spawnSync(mavoctl, words, { env, encoding: 'utf8', timeout: 20000 });
  return { status: result.status, out: result.stdout, err: result.stderr };
}

const children = [];
function start(argv, extraEnv = {}) {
  const child = spawn(argv[0], argv.slice(1), { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  children.push(child);
  return child;
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A POP3 client on the proxy's port: the dialogue as a mail program has it.
class Pop3 {
  constructor(port) {
    this.socket = net.connect(port, '127.0.0.1');
    this.buffer = '';
    this.closed = false;
    this.socket.on('data', (d) => { this.buffer += d.toString('latin1'); });
    this.socket.on('close', () => { this.closed = true; });
    this.socket.on('error', () => { this.closed = true; });
  }
  async reply(end = '\r\n') {
    const text = await until(() => {
      const at = this.buffer.indexOf(end);
      if (at < 0) return null;
      const taken = this.buffer.slice(0, at + end.length);
      this.buffer = this.buffer.slice(at + end.length);
      return taken;
    }, `a POP3 reply ending in ${JSON.stringify(end)}`);
    return text;
  }
  async command(line, end) {
    this.socket.write(`${line}\r\n`);
    return this.reply(end);
  }
  close() { this.socket.destroy(); }
}

// ---- the setup: demo mail server, rozediz, mavoctl ui --------------------------------

let browser;
let exitCode = 0;
try {
  const demo = start(['python3', path.join(sourceDir, 'scripts/demo_mail_server.py'),
    '--store', path.join(dir, 'sent'), '--ports-file', path.join(dir, 'ports')]);
  fs.mkdirSync(path.join(dir, 'sent'));
  const ports = await until(() => {
    try {
      const text = fs.readFileSync(path.join(dir, 'ports'), 'utf8');
      return text.includes('smtp=') ? text : null;
    } catch (e) {
      return null;
    }
  }, 'the demo mail server');
  const realPop3 = /pop3=(\d+)/.exec(ports)[1];
  const realSmtp = /smtp=(\d+)/.exec(ports)[1];
  const pop3 = await freePort();
  const smtp = await freePort();
  const setup = [
    ['init', '--profile', path.join(dir, 'mavo.ini')],
    ['option', 'set', 'DefaultPort1', String(pop3)],
    ['option', 'set', 'DefaultPort0', String(smtp)],
    ['server', 'add', '--name', 'demo-pop3', '--local-port', String(pop3), '--protocol', 'pop3', '--host', '127.0.0.1', '--port', realPop3],
    ['server', 'add', '--name', 'demo-smtp', '--local-port', String(smtp), '--protocol', 'smtp', '--host', '127.0.0.1', '--port', realSmtp],
  ];
  for (const words of setup) {
    const r = ctl(...words, ...(words[0] === 'init' ? [] : ['--no-reload']));
    if (r.status !== 0) throw new Error(`mavoctl ${words.join(' ')}: ${r.err}`);
  }
  // A service run (no -c): the stop question goes to the control client.
  fs.symlinkSync(path.join(buildDir, 'rozediz'), path.join(dir, 'rozediz'));
  start([path.join(dir, 'rozediz')], { INVOCATION_ID: 'mavo-ui-test' });
  await until(() => ctl('status').status === 0, 'rozediz answering');

  const ui = start([mavoctl, 'ui', '--no-browser']);
  const address = await until(() => (/http:\/\/127\.0\.0\.1:\d+\/login\?key=[0-9a-f]+/.exec(ui.out) || [])[0], 'the address of mavoctl ui');

  // ---- the browser ---------------------------------------------------------------------
  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      userDataDir: path.join(dir, 'chromium'),
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
      timeout: 30000,
    });
  } catch (e) {
    console.log(`SKIP: chromium cannot run here: ${e.message}`);
    exitCode = SKIP;
    throw e;
  }
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.setViewport({ width: 1280, height: 900 });

  const badge = () => page.$eval('#badge', (b) => b.textContent);
  const waitBadge = (text) => until(async () => (await badge()) === text, `the badge saying ${text}`);

  await page.goto(address);
  await page.waitForSelector('#badge.running', { timeout: 10000 });
  check((await badge()) === 'Running', 'the page shows the status: Running');
  check(await page.$eval('#ports', (e, port) => e.textContent.includes(port), String(pop3)), 'the page lists the listening ports');
  check(page.url().endsWith('/'), 'the secret is gone from the address bar');

  // Stop and start.
  await page.click('#btn-stop');
  await waitBadge('Stopped');
  check(ctl('status', '--json').out.includes('"state": 0'), 'Stop stopped the server');
  await page.click('#btn-start');
  await waitBadge('Running');
  check(ctl('status', '--json').out.includes('"state": 1'), 'Start started it again');

  // Keyboard only: Tab to Stop, Enter; Shift+Tab to Start, Enter.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  for (let i = 0; i < 80 && (await focused()) !== 'btn-stop'; ++i) await page.keyboard.press('Tab');
  check((await focused()) === 'btn-stop', 'Tab reaches the Stop button');
  await page.keyboard.press('Enter');
  await waitBadge('Stopped');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  await page.keyboard.press('Enter');
  await waitBadge('Running');
  check(true, 'the run state changes by keyboard alone');

  // A filter added on the page is in the settings and in a fetched message.
  await page.select('#filter-protocol', 'pop3');
  await page.select('#filter-kind', 'add');
  await page.type('#filter-pattern', 'X-Mavo-Page');
  await page.type('#filter-value', 'seen');
  await page.click('#filter-submit');
  await page.waitForFunction(() => [...document.querySelectorAll('#filter-rows td')].some((td) => td.textContent === 'X-Mavo-Page'), { timeout: 10000 });
  const listed = JSON.parse(ctl('filter', 'list', '--json').out);
  check(listed.some((f) => f.pattern === 'X-Mavo-Page' && f.value === 'seen' && f.kind === 'add'), 'mavoctl filter list shows the filter added on the page');
  // A wrong one: the command line's text, beside the field it is about.
  await page.select('#filter-kind', 'rename');
  await page.type('#filter-pattern', 'Subject');
  await page.click('#filter-submit');
  const fieldError = await page.waitForSelector('#filter-form .field-error', { timeout: 10000 });
  const errorText = await fieldError.evaluate((e) => e.textContent);
  check(errorText === '--value must name a header', `the error is shown at its field (${errorText})`);
  check(await fieldError.evaluate((e) => e.closest('.field').querySelector('input').name === 'value'), 'next to the value field');
  await page.click('#filter-form [name="pattern"]', { clickCount: 3 });
  await page.keyboard.press('Backspace');

  const mail = new Pop3(pop3);
  await mail.reply();
  await mail.command('USER me');
  await mail.command('PASS secret');
  const message = await mail.command('RETR 1', '\r\n.\r\n');
  await mail.command('QUIT');
  mail.close();
  check(message.includes('X-Mavo-Page: seen\r\n'), 'a message fetched through the proxy carries the new header');

  // The chart draws points for the traffic just sent.
  await page.waitForFunction(() => document.querySelectorAll('#chart-messages circle.point.in').length > 0, { timeout: 15000 });
  const plotted = await page.$$eval('#chart-messages circle.point.in', (c) => c.map((e) => Number(e.dataset.value)));
  check(plotted.reduce((a, b) => a + b, 0) >= 1, `the hourly chart has a point for the message fetched (${plotted})`);
  check(await page.$eval('[data-counter="MessagesIn"]', (e) => Number(e.textContent.replace(/\D/g, '')) >= 1), 'the counters show the message, live');
  await page.click('#range-days');
  check(await page.$$eval('#chart-messages circle.point.in', (c) => c.length) >= 1, 'the daily chart has it too');
  await page.click('#range-hours');

  // The stop question, answered on the page (by keyboard).
  const held = new Pop3(pop3);
  await held.reply();
  await waitBadge('Active');
  await page.click('#btn-stop');
  await page.waitForSelector('#question[open]', { timeout: 10000 });
  check(await page.$eval('#question-text', (e) => e.textContent) === 'Stop all active connections?', 'the page asks the stop question');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  check((await focused()) === 'answer-yes', 'the answer is reached by keyboard');
  await page.keyboard.press('Enter');
  await waitBadge('Stopped');
  await until(() => held.closed, 'the session closed by the answer yes');
  check(held.closed, 'answered yes: the active session was closed');
  await page.click('#btn-start');
  await waitBadge('Running');

  // The filter test shows the result beside the original, the changed line marked.
  await page.type('#test-message', 'From: a@example.org\nSubject: try\n\nbody\n');
  await page.select('#test-protocol', 'pop3');
  await page.click('#test-form button[type="submit"]');
  await page.waitForSelector('#test-after .line.changed', { timeout: 10000 });
  const marked = await page.$$eval('#test-after .line.changed', (e) => e.map((x) => x.textContent));
  check(marked.length === 1 && marked[0] === 'X-Mavo-Page: seen', `the filter test marks the added line (${marked})`);

  // A phone and a 4K screen: nothing wider than the window.
  for (const [width, height] of [[360, 740], [3840, 2160]]) {
    await page.setViewport({ width, height });
    await sleep(100);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > width) {
      console.log(await page.evaluate((w) => [...document.querySelectorAll('body *')]
        .filter((e) => e.getBoundingClientRect().right > w + 1 && !e.closest('.scroll, pre'))
        .slice(0, 8).map((e) => `${e.tagName}#${e.id}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`).join('\n'), width));
    }
    check(wide <= width, `no sideways scrolling at ${width} px (page is ${wide} px wide)`);
    if (width === 360) await page.screenshot({ path: path.join(buildDir, 'ui-360.png'), fullPage: false });
  }

  // The screenshot for the README.
  await page.setViewport({ width: 1280, height: 1180 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await sleep(200);
  const shot = path.join(buildDir, 'ui-screenshot.png');
  await page.screenshot({ path: shot });
  if (process.env.MAVO_SCREENSHOT_TO) fs.copyFileSync(shot, process.env.MAVO_SCREENSHOT_TO);

  check(consoleErrors.length === 0, `no errors in the browser console (${consoleErrors.join(' | ')})`);
} catch (e) {
  if (exitCode !== SKIP) {
    failures.push(e.message);
    console.log(`FAIL: ${e.stack}`);
    for (const child of children) console.log(`--- output of ${child.spawnargs.join(' ')}:\n${child.out}`);
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  ctl('quit');
  for (const child of children.reverse()) {
    child.kill('SIGTERM');
    await Promise.race([new Promise((r) => child.on('exit', r)), sleep(3000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

if (exitCode === SKIP) process.exit(SKIP);
console.log(`${checks - failures.length} passed, ${failures.length} failed (${((Date.now() - started) / 1000).toFixed(1)} s)`);
process.exit(failures.length ? 1 : 0);
