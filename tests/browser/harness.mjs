// What every browser test needs: a fernwick-server of its own (free ports, a
// database in a temporary directory, stopped by its pid), Debian's chromium
// driven headless through puppeteer-core, and a place for screenshots.
//
// ctest passes the server binary in FERNWICK_SERVER and the artifact folder
// in FERNWICK_ARTIFACTS (tests/browser/CMakeLists.txt).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import puppeteer from 'puppeteer-core';

export const CHROMIUM = process.env.FERNWICK_CHROMIUM || '/usr/bin/chromium';
export const SKIP = 77;   // ctest's SKIP_RETURN_CODE for these tests

// Without the browser there is nothing to run; the bootstrap installs it, so
// this only happens on a machine set up by hand.
export function skipWithoutChromium() {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIP: no browser at ${CHROMIUM} (scripts/bootstrap installs Debian's chromium)`);
    process.exit(SKIP);
  }
}

export function artifactPath(name) {
  const dir = process.env.FERNWICK_ARTIFACTS || path.join(os.tmpdir(), 'fernwick-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// The first port the kernel hands to outgoing connections. The servers of
// these tests listen below it: a port from its range could be taken by any
// test's outgoing connection while a server restarts on the same port.
function firstEphemeralPort() {
  try {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/);
    return Number(low);
  } catch {
    return 32768;
  }
}
const PORTS_FROM = 20000;
const PORTS_TO = Math.max(PORTS_FROM + 1000, firstEphemeralPort());

function listensOn(port, host) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.unref();
    probe.once('error', () => resolve(false));
    probe.listen(port, host, () => probe.close(() => resolve(true)));
  });
}

// A port nothing listens on, on any address (the game port is the server's
// on every address, so it is probed the same way), below the ephemeral range.
export async function freePort(host = '::') {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const port = PORTS_FROM + Math.floor(Math.random() * (PORTS_TO - PORTS_FROM));
    if (await listensOn(port, host) || (host === '::' && await listensOn(port, '0.0.0.0'))) return port;
  }
  throw new Error(`no free port between ${PORTS_FROM} and ${PORTS_TO}`);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForHttp(url, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    if (child.exitCode !== null || child.pid === undefined) {
      throw new Error(`fernwick-server ended (${child.exitCode ?? 'not started'}) before serving ${url}`);
    }
    try {
      const res = await fetch(url, { signal: AbortSignal.timeout(1000) });
      if (res.ok) return;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error(`fernwick-server did not serve ${url} within ${deadlineMs} ms`);
    await sleep(100);
  }
}

// Starts fernwick-server on free ports (its web listener on loopback) with a
// fresh database, or on the ports and database given (to start the same
// server again). Another test's server may take a port between the probe and
// the bind: then a fresh start tries other ports, and a start again on the
// same ports waits for them a while.
export async function startServer(options = {}) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startServerOnce(options);
    } catch (err) {
      if (!/address already in use/i.test(err.message)) throw err;
      if (options.port) {
        if (attempt === 10) throw err;
        await sleep(1000);
      } else if (attempt === 3) {
        throw err;
      }
    }
  }
}

// The web port the server reports in its start-up line on standard output
// ("Web client at http://127.0.0.1:PORT/"). Standard output is drained for as
// long as the server runs.
function webPortFrom(child, deadlineMs) {
  return new Promise((resolve, reject) => {
    let head = '';
    const timer = setTimeout(() => reject(new Error(`fernwick-server named no web port within ${deadlineMs} ms`)),
                             deadlineMs);
    child.stdout.on('data', (chunk) => {
      if (head === null) return;
      head = (head + chunk).slice(-4096);
      const found = /Web client at http:\/\/127\.0\.0\.1:(\d+)\//.exec(head);
      if (found) {
        head = null;
        clearTimeout(timer);
        resolve(Number(found[1]));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fernwick-server ended (${code}) before it named its web port`));
    });
  });
}

async function startServerOnce(options) {
  if (!process.env.FERNWICK_SERVER) throw new Error('FERNWICK_SERVER must name the fernwick-server binary');
  const binary = path.resolve(process.env.FERNWICK_SERVER);   // it runs in its own directory
  const dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'fernwick-browser-'));
  const port = options.port || await freePort();
  // The page is fetched from the port this server names once it listens, so
  // a probed port another server took meanwhile fails this start instead.
  const args = ['--port', String(port), '--web', `127.0.0.1:${options.webPort || await freePort('127.0.0.1')}`,
                '--db', path.join(dir, 'fernwick.db')];
  const child = spawn(binary, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.on('error', (err) => { log += `\ncannot run ${binary}: ${err.message}\n`; });
  child.stderr.on('data', (chunk) => { log = (log + chunk).slice(-20000); });
  let webPort;
  let base;
  try {
    webPort = await webPortFrom(child, 15000);
    base = `http://127.0.0.1:${webPort}`;
    await waitForHttp(`${base}/`, child, 15000);
  } catch (err) {
    child.kill('SIGKILL');
    throw new Error(`${err.message}\n--- server log ---\n${log}`);
  }
  return {
    base, port, webPort, dir, child,
    log: () => log,
    // SIGTERM, as an operator stops it; SIGKILL if it has not gone in 15 s.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await gone;
      clearTimeout(timer);
    },
  };
}

export async function launchBrowser() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's sandbox needs user namespaces that a root shell in a
    // container does not get, and refuses to start as root without this.
    args: [
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--no-first-run',
      '--no-default-browser-check',
      '--window-size=1100,760',
    ],
    defaultViewport: { width: 1100, height: 760 },
  });
}

// A page in a browser context of its own (its own storage, as another
// person's browser would have). Uncaught errors are kept in page.errors; they
// and the console's errors and warnings go into a failure's report.
export async function openPage(browser, url) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.errors = [];
  page.problems = [];
  page.on('pageerror', (err) => {
    page.errors.push(err.message);
    page.problems.push(`page error: ${err.message}`);
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warn') page.problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.fernwick && window.fernwick.ready, { timeout: 10000 });
  return page;
}

// Waits until fn (run in the page with args) returns something truthy and
// gives it back; on time-out says what the page held.
export async function waitInPage(page, what, fn, args = [], timeout = 10000) {
  try {
    const handle = await page.waitForFunction(fn, { timeout, polling: 50 }, ...args);
    return await handle.jsonValue();
  } catch (err) {
    const seen = await page.evaluate(() => JSON.stringify({
      state: window.fernwick?.state, me: window.fernwick?.me, players: window.fernwick?.players,
      error: window.fernwick?.error, chat: window.fernwick?.chat?.slice(-8),
    })).catch(() => '(page gone)');
    throw new Error(`waiting for ${what}: ${err.message}\npage held: ${seen}\n${page.problems.join('\n')}`);
  }
}

export async function fillLogin(page, name, password, button) {
  await page.$eval('#login-name', (el) => { el.value = ''; });
  await page.type('#login-name', name);
  await page.$eval('#login-password', (el) => { el.value = ''; });
  await page.type('#login-password', password);
  await page.click(button === 'register' ? '#register-button' : '#login-button');
}

// Inside a describe(): a server and a browser for its tests, started before
// the first and stopped after the last. The fields are filled in by then;
// a test may replace env.server (to start it again).
export function withServerAndBrowser() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.stop();
  });
  return env;
}
