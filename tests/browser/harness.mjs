// Shared pieces of the browser tests: the real bridge binary on a free port with temporary
// databases, a libmodbus slave driven over its standard input, a real mosquitto, and headless
// Chromium from the system. Every wait here is bounded.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

export const BIN = process.env.VELMORA_BIN || path.join(root, 'build/velmora');
export const SLAVE_BIN = process.env.VELMORA_SLAVE || path.join(root, 'build/tests/browser/browser_slave');
export const SHOTS = path.join(here, 'screenshots');
// Every view of the page: its name in screenshots and the label of its tab.
export const VIEWS = [['dashboard', 'Дашборд'], ['devices', 'Устройства'], ['gateways', 'Шлюзы'], ['library', 'Библиотека'],
  ['mqtt', 'MQTT'], ['terminal', 'Терминал'], ['help', 'Помощь']];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls fn until it returns a truthy value; fails with `what` after the time-out.
export async function waitFor(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    await sleep(50);
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A child process stopped by its own pid; its output is kept for failure messages.
class Child {
  constructor(cmd, args, opts = {}) {
    this.output = '';
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.stderr.on('data', (d) => { this.output += d; });
  }

  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill(signal);
    const done = await Promise.race([this.exited.then(() => true), sleep(8000).then(() => false)]);
    if (!done) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

/* ---------- Modbus slave ---------- */

export async function startSlave() {
  const child = new Child(SLAVE_BIN, ['0']);
  const lines = [];
  const waiters = [];
  let buf = '';
  child.proc.stdout.on('data', (d) => {
    buf += d;
    for (let nl; (nl = buf.indexOf('\n')) >= 0;) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (waiters.length) waiters.shift()(line); else lines.push(line);
    }
  });
  const nextLine = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const first = await Promise.race([nextLine(), sleep(5000).then(() => '')]);
  const port = Number((first.match(/^port (\d+)/) || [])[1]);
  if (!port) throw new Error('slave did not start: ' + child.output);
  let chain = Promise.resolve();
  const send = (line) => {
    const p = chain.then(async () => {
      child.proc.stdin.write(line + '\n');
      return Promise.race([nextLine(), sleep(5000).then(() => { throw new Error('slave gave no answer to ' + line); })]);
    });
    chain = p.catch(() => {});
    return p;
  };
  return {
    port,
    set: (table, addr, value) => send(`set ${table} ${addr} ${value}`),
    get: async (table, addr) => Number(await send(`get ${table} ${addr}`)),
    stop: () => send('stop'),
    start: () => send('start'),
    mute: () => send('mute'),
    unmute: () => send('unmute'),
    close: () => child.stop(),
  };
}

/* ---------- MQTT broker ---------- */

export async function startBroker({ user, password } = {}) {
  const dir = tempDir('velmora-mqtt-');
  const port = await freePort();
  let conf = `listener ${port} 127.0.0.1\npersistence false\n`;
  if (user) {
    // Started as root, mosquitto drops to its own user before it reads the password file, so the
    // throwaway folder and file must be readable by others.
    const pw = path.join(dir, 'passwd');
    fs.chmodSync(dir, 0o755);
    fs.writeFileSync(pw, '');
    execFileSync('mosquitto_passwd', ['-b', pw, user, password]);
    fs.chmodSync(pw, 0o644);
    conf += `allow_anonymous false\npassword_file ${pw}\n`;
  } else {
    conf += 'allow_anonymous true\n';
  }
  fs.writeFileSync(path.join(dir, 'mosquitto.conf'), conf);
  const child = new Child('mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]);
  await waitFor(() => portOpen(port), 'mosquitto on port ' + port);
  return { port, close: () => child.stop() };
}

/* ---------- the bridge ---------- */

// `tls`: served over HTTPS with a self-signed certificate made here by openssl; node's own
// requests then trust any certificate (the browser is told to with ignoreHTTPSErrors).
export async function startBridge({ tls = false, args = [] } = {}) {
  const dir = tempDir('velmora-web-');
  const port = await freePort();
  const url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const extra = [...args];
  if (tls) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '2', '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
    extra.push('-tls-cert', path.join(dir, 'cert.pem'), '-tls-key', path.join(dir, 'key.pem'));
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
  }
  const run = () => new Child(BIN, ['-addr', `127.0.0.1:${port}`, '-db', path.join(dir, 'velmora.db'), '-libdb', path.join(dir, 'library.db'), ...extra], { cwd: dir });
  const answering = (child) => waitFor(async () => (await fetch(url + '/api/version')).ok, 'the bridge at ' + url + ' (' + child.output + ')');
  let child = run();
  let earlier = '';
  const api = async (method, p, body) => {
    const res = await fetch(url + p, {
      method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const data = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
    return data;
  };
  await answering(child);
  return {
    url, port, dir, api,
    log: () => earlier + child.output,
    // Ends the process the hard way, as a power cut or a crash would, keeping its files.
    kill: () => child.stop('SIGKILL'),
    // Starts it again on the same port with the same databases.
    restart: async () => { earlier += child.output; child = run(); await answering(child); },
    close: async () => { await child.stop('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// A Modbus TCP gateway pointed at the slave, with short time-outs so outages show quickly.
export async function addGateway(bridge, slave, extra = {}) {
  return bridge.api('POST', '/api/gateways', {
    name: 'Стенд', connType: 'tcpnative', host: '127.0.0.1', port: slave.port,
    timeoutMs: 500, gapMs: 5, reconnectMs: 300, enabled: true, ...extra,
  });
}

export function addDevice(bridge, gatewayId, device) {
  return bridge.api('POST', '/api/devices', { gatewayId, slaveId: 1, pollSeconds: 1, enabled: true, ...device });
}

/* ---------- the browser ---------- */

const CHROME_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One browser with a fresh profile; the page's errors are collected so a test can require none.
export async function openBrowser(bridge, { width = 1280, height = 860 } = {}) {
  const profile = tempDir('velmora-chrome-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: CHROME_ARGS,
    viewport: { width, height }, acceptDownloads: true, locale: 'ru-RU', ignoreHTTPSErrors: true,
  });
  await context.addInitScript(recordToasts);
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('unexpected dialog: ' + d.message()); d.dismiss(); });
  await page.goto(bridge.url + '/');
  return {
    page, errors, context,
    close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

// Returns once the view is drawn from fresh data and its entrance has ended: a test that acts
// on the content before would see it replaced under it.
export async function tab(page, label) {
  await page.locator('#tabs .tab', { hasText: label }).first().click();
  await page.waitForFunction(() => {
    const view = document.querySelector('.view.active');
    return view && !view.hasAttribute('aria-busy') && view.getAnimations().every((a) => a.playState !== 'running');
  }, null, { timeout: 5000 });
}

// Returns after the page has taken in `n` more status events.
export async function statusEvents(page, n = 1) {
  for (let i = 0; i < n; i++) {
    await page.evaluate(() => { window.seenStatus = STATUS; });
    await page.waitForFunction(() => STATUS !== window.seenStatus, null, { timeout: 10000 });
  }
}

// Runs in the page before its own script: notes every message the notification box shows and
// the time of the last click or key, so a check made late still sees a message already gone.
function recordToasts() {
  window.toastText = (box) => box.textContent.replace(/\s+/g, ' ').trim();
  window.shownToasts = [];
  window.lastInputAt = 0;
  for (const type of ['pointerdown', 'keydown']) {
    addEventListener(type, () => { window.lastInputAt = performance.now(); }, true);
  }
  addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('toast');
    if (!box) return;
    new MutationObserver(() => {
      if (!box.classList.contains('show')) return;
      window.shownToasts.push({ at: performance.now(), text: window.toastText(box) });
    }).observe(box, { attributes: true, attributeFilter: ['class'], childList: true, subtree: true, characterData: true });
  });
}

// Waits until the notification box shows exactly `text` (it holds one message at a time), or
// has shown it since the last click or key: the box hides itself after a few seconds, which a
// loaded machine can let pass before the check looks.
export async function toastSays(page, text, timeoutMs = 10000) {
  await page.waitForFunction((want) => {
    const box = document.getElementById('toast');
    if (box && box.classList.contains('show') && window.toastText(box) === want) return true;
    return (window.shownToasts || []).some((t) => t.at >= window.lastInputAt && t.text === want);
  }, text, { timeout: timeoutMs });
}

// Closes a dialog that a failed test left open, so that the tests after it start from the page
// itself instead of failing on a page the dialog keeps inert.
export async function closeStrayDialog(page) {
  if (await page.locator('#modal').isVisible()) await page.keyboard.press('Escape');
  await page.locator('#modal').waitFor({ state: 'hidden', timeout: 5000 });
}

// Fills the field of the open dialog whose label is exactly `label`.
export function dialogField(page, label) {
  return page.locator('#modalForm .field').filter({ has: page.locator('label', { hasText: new RegExp('^' + escapeRe(label) + '$') }) })
    .locator('input, select, textarea').first();
}

/* ---------- accessibility ---------- */

const AXE_SOURCE = path.join(here, 'node_modules/axe-core/axe.min.js');

// Runs axe-core (the version pinned in package.json) on the page as it is now and returns the
// violations of impact serious or critical, each as "rule: what is wrong (where)" so a failing
// assertion names them. The background layer is decoration and is left out. skip names rules not
// to run (colour contrast, the slowest by far, does not change with the window's width).
export async function axeViolations(page, { skip = [] } = {}) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.addScriptTag({ path: AXE_SOURCE });
  const found = await page.evaluate(async (off) => {
    const rules = Object.fromEntries(off.map((id) => [id, { enabled: false }]));
    const r = await window.axe.run({ exclude: [['.bg']] }, { resultTypes: ['violations'], rules });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }, skip);
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.slice(0, 4).join(', ')}${v.nodes.length > 4 ? ', …' : ''})`);
}

export function escapeRe(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

export { sleep };
