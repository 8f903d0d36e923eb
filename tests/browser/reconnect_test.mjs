// A page that loses its connection while the server runs on, and what it
// missed meanwhile: another connection of the same account (a plain TCP
// client here) takes the player over and says more lines than a newcomer's
// catch-up holds, then leaves. When the page is back it must show every one
// of them once, in order: it tells the server the exact stamp of the newest
// line it holds, a number far beyond 2^53.

import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import protobuf from 'protobufjs';
import { fillLogin, openPage, skipWithoutChromium, waitInPage, withServerAndBrowser } from './harness.mjs';

skipWithoutChromium();

const PROTO = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../actions/actions.proto');

// A bare game client over TCP: length-prefixed frames both ways.
async function tcpClient(port) {
  const root = await new protobuf.Root().load(PROTO, { keepCase: true });
  const ActionBatch = root.lookupType('actions.ActionBatch');
  const ServerMessage = root.lookupType('actions.ServerMessage');
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  let pending = Buffer.alloc(0);
  const messages = [];
  let wake = () => {};
  let ended = false;
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32BE(0)) {
      const n = pending.readUInt32BE(0);
      messages.push(ServerMessage.toObject(ServerMessage.decode(pending.subarray(4, 4 + n)), { longs: String, defaults: true }));
      pending = pending.subarray(4 + n);
    }
    wake();
  });
  socket.on('close', () => { ended = true; wake(); });
  socket.on('error', () => {});
  return {
    send(batch) {
      const payload = ActionBatch.encode(ActionBatch.fromObject(batch)).finish();
      const length = Buffer.alloc(4);
      length.writeUInt32BE(payload.length);
      socket.write(Buffer.concat([length, payload]));
    },
    // The first message (already read or still to come) that pleases `test`.
    async waitFor(what, test, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = messages.find(test);
        if (found) return found;
        if (ended) throw new Error(`connection ended while waiting for ${what}`);
        if (Date.now() > deadline) throw new Error(`no ${what} within ${timeoutMs} ms`);
        await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 100); });
      }
    },
    async closed() {
      while (!ended) await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 100); });
    },
  };
}

const LOGIN = 3;
const CHAT = 1;
const DISCONNECT = 2;

describe('reconnecting after a drop', () => {
  const env = withServerAndBrowser();

  it('brings every line said meanwhile, once each and in order', async () => {
    const page = await openPage(env.browser, env.server.base + '/');
    await fillLogin(page, 'alice', 'alice-secret', 'register');
    await waitInPage(page, 'alice online', () => window.fernwick.state === 'online');
    await waitInPage(page, 'her own arrival', () => window.fernwick.chat.some((l) => l.text === 'alice connected'));

    // The page cannot reach the server from now on, and loses its
    // connection to the takeover.
    await page.setOfflineMode(true);
    const other = await tcpClient(env.server.port);
    other.send({ protocol_version: 1, actions: [{ type: LOGIN, username: 'alice', password: 'alice-secret' }] });
    const welcome = await other.waitFor('the welcome', (m) => m.auth_success);
    await waitInPage(page, 'the page losing its connection', () => window.fernwick.state === 'reconnecting');

    // Seven lines, three a tick as the server takes them: more than the five
    // a player who comes online is sent.
    const said = Array.from({ length: 7 }, (_, i) => `said while away ${i + 1}`);
    for (let i = 0; i < said.length; i += 3) {
      const lines = said.slice(i, i + 3);
      other.send({ player_id: welcome.player_id, actions: lines.map((text) => ({ type: CHAT, chat_message: text })) });
      await other.waitFor(`"${lines.at(-1)}" applied`, (m) => m.chat_messages.some((l) => l.content === lines.at(-1)));
    }
    other.send({ player_id: welcome.player_id, actions: [{ type: DISCONNECT }] });
    await other.closed();

    await page.setOfflineMode(false);
    await waitInPage(page, 'the page back online', () => window.fernwick.state === 'online', [], 30000);
    await waitInPage(page, 'the last line said away', (t) => window.fernwick.chat.some((l) => l.text === t), [said.at(-1)]);

    const chat = await page.evaluate(() => window.fernwick.chat.filter((l) => l.kind !== 'local'));
    const away = chat.filter((l) => l.text.startsWith('said while away'));
    assert.deepEqual(away.map((l) => l.text), said, 'every line once, in order');
    assert.ok(away.every((l) => l.name === 'alice' && l.kind === 'player'));
    const stamps = chat.map((l) => BigInt(l.stamp));
    for (let i = 1; i < stamps.length; i += 1) assert.ok(stamps[i] > stamps[i - 1], `stamps rise: ${chat[i - 1].stamp} then ${chat[i].stamp}`);
    assert.deepEqual(page.errors, []);
  });

  it('two windows of one account stop taking each other over', async () => {
    const first = await openPage(env.browser, env.server.base + '/');
    await fillLogin(first, 'bruno', 'bruno-secret', 'register');
    await waitInPage(first, 'the first window online', () => window.fernwick.state === 'online');
    const second = await openPage(env.browser, env.server.base + '/');
    await fillLogin(second, 'bruno', 'bruno-secret', 'login');

    // Each logs in again after losing its connection, until one of them has
    // lost it three times in a row soon after logging in: it stays offline
    // and says why, and the other keeps the game.
    const settled = () => Promise.all([first, second].map((p) => p.evaluate(() => window.fernwick.state)));
    const deadline = Date.now() + 40000;
    let states = await settled();
    while (!(states.includes('online') && states.includes('offline'))) {
      assert.ok(Date.now() < deadline, `still ${states} after 40 s`);
      await new Promise((resolve) => setTimeout(resolve, 200));
      states = await settled();
    }
    const idle = states[0] === 'offline' ? first : second;
    const playing = idle === first ? second : first;
    const note = await idle.evaluate(() => window.fernwick.chat.filter((l) => l.kind === 'local').at(-1).text);
    assert.match(note, /another window/);
    assert.equal(await idle.$eval('#retry-now', (el) => el.hidden), false);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.deepEqual(await settled(), idle === first ? ['offline', 'online'] : ['online', 'offline'], 'and it stays so');

    // Retry now takes the game back here.
    await idle.click('#retry-now');
    await waitInPage(idle, 'the idle window online again', () => window.fernwick.state === 'online');
  });
});
