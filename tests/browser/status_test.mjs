// The status page in a real browser: the figures of one /status.json shown
// where an operator reads them, its map drawn, a failing read shown as
// unreachable with the last figures kept, and the real server's figures with
// a player online.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  artifactPath, fillLogin, openPage, skipWithoutChromium, waitInPage, withServerAndBrowser,
} from './harness.mjs';

skipWithoutChromium();

const FIXTURE = {
  version: '0.1.0',
  uptime_seconds: 3725,
  tick: 2996556283,
  players_online: 3,
  connections: { tcp: 2, websocket: 1 },
  tick_ms: { p50: 1.2, p99: 3.45 },
  frame_bytes_per_tick: 12345,
  failed_writes: { total: 7, last_minute: 1 },
  per_minute: { logins: 5, login_refusals: 1, registrations: 2, registration_refusals: 0 },
  store_ms: { p50: 0.3, p99: 2 },
  healthy: true,
  missed_in_row: 0,
  connections_refused: { total: 12345, last_minute: 40 },
  positions: [{ name: 'alice', x: 0, y: -3 }, { name: 'bob', x: 12, y: 4 }, { name: 'carol', x: -7, y: 9 }],
};

const SHOWN = {
  'players-online': '3',
  connections: '2 / 1',
  'tick-ms': '1.2 ms / 3.45 ms',
  'frame-bytes': '12.06 KiB',
  'failed-writes': '1 / 7',
  logins: '5 (1)',
  registrations: '2 (0)',
  'store-ms': '0.3 ms / 2.0 ms',
  missed: '0',
  'connections-refused': '40 / 12,345',
  version: '0.1.0',
  uptime: '1h 2m',
  tick: '2996556283',
  reach: 'healthy',
  'positions-extent': 'x -7 to 12, y -3 to 9',
};

describe('the status page', () => {
  const env = withServerAndBrowser();

  it('shows the figures of a read, then unreachable (keeping them) while reads fail', async () => {
    const context = await env.browser.createBrowserContext();
    const page = await context.newPage();
    let reply = { status: 200, body: FIXTURE };
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      if (new URL(request.url()).pathname !== '/status.json') { request.continue(); return; }
      if (reply === 'abort') { request.abort('connectionrefused'); return; }
      request.respond({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.body) });
    });
    await page.goto(env.server.base + '/status', { waitUntil: 'load' });
    await waitInPage(page, 'the first figures', () => document.getElementById('reach').dataset.state === 'ok');

    const shown = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])), Object.keys(SHOWN));
    assert.deepEqual(shown, SHOWN);
    // Three dots on the map.
    const inked = await page.evaluate(() => {
      const c = document.getElementById('positions');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let blue = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i + 2] > 150 && d[i] < 100) blue += 1;
      return blue;
    });
    assert.ok(inked > 0, 'dots drawn');
    await page.screenshot({ path: artifactPath('status.png') });

    let online = '3';
    for (const failure of ['abort', { status: 503, body: 'busy' }]) {
      reply = failure;
      const state = await waitInPage(page, 'unreachable', () => {
        const el = document.getElementById('reach');
        return el.dataset.state === 'unreachable' && el.textContent;
      });
      assert.match(state, failure === 'abort' ? /^unreachable \(no connection\)/ : /^unreachable \(HTTP 503\)/);
      assert.equal(await page.$eval('#players-online', (el) => el.textContent), online, 'the last figures stay');
      assert.equal(await page.$eval('#figures', (el) => el.classList.contains('stale')), true);
      online = String(Number(online) + 1);
      reply = { status: 200, body: { ...FIXTURE, players_online: Number(online), healthy: false } };
      await waitInPage(page, 'figures again', (n) => document.getElementById('players-online').textContent === n, [online]);
      assert.equal(await page.$eval('#reach', (el) => el.textContent), 'unhealthy');
    }

    // Five thousand players: all drawn, the map still answers.
    const many = Array.from({ length: 5000 }, (_, i) => ({ name: `p${i}`, x: (i % 100) * 3 - 150, y: Math.floor(i / 100) * 2 }));
    reply = { status: 200, body: { ...FIXTURE, players_online: 5000, positions: many } };
    await waitInPage(page, 'five thousand', () => document.getElementById('players-online').textContent === '5,000');
    assert.equal(await page.$eval('#positions-extent', (el) => el.textContent), 'x -150 to 147, y 0 to 98');
    await context.close();
  });

  it('reads the real server\'s figures once a second: a player in a browser is counted', async () => {
    const player = await openPage(env.browser, env.server.base + '/');
    await fillLogin(player, 'dora', 'dora-secret', 'register');
    await waitInPage(player, 'dora online', () => window.fernwick.state === 'online');

    const page = await openPage(env.browser, env.server.base + '/');
    await page.goto(env.server.base + '/status', { waitUntil: 'load' });
    await waitInPage(page, 'dora in the figures', () => document.getElementById('players-online').textContent === '1');
    const first = await page.$eval('#updated', (el) => el.textContent);
    await waitInPage(page, 'a second read', (t) => document.getElementById('updated').textContent !== t, [first]);
    assert.equal(await page.$eval('#connections', (el) => el.textContent), '0 / 1', 'one WebSocket, no TCP');
    assert.equal(await page.$eval('#reach', (el) => el.dataset.state), 'ok');
    assert.equal(await page.$eval('#positions-extent', (el) => el.textContent), 'x 5 to 5, y 5 to 5');
    assert.match(await page.$eval('#registrations', (el) => el.textContent), /^1 \(0\)$/);
    assert.deepEqual(page.errors, []);
  });
});
