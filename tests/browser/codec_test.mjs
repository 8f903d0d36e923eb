// The page's encoder and decoder (protobufjs in the browser, with the page's
// own 64-bit integers) against the protocol's canonical frames: client
// frames must come out byte for byte, server frames must read back with
// every chat stamp exact, although they lie far beyond 2^53.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, describe, it } from 'node:test';
import { openPage, skipWithoutChromium, withServerAndBrowser } from './harness.mjs';

skipWithoutChromium();

const VECTORS = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../docs/vectors/frames.txt');

// name -> bytes of the payload (the frame without its four-byte length).
function readVectors() {
  const vectors = new Map();
  for (const block of fs.readFileSync(VECTORS, 'utf8').split(/\n\s*\n/)) {
    const name = /^name\s+(\S+)/m.exec(block);
    const frame = /^frame\s+([\s\S]*)/m.exec(block);
    if (!name || !frame) continue;
    const bytes = frame[1].trim().split(/\s+/).map((h) => parseInt(h, 16));
    vectors.set(name[1], bytes.slice(4));
  }
  return vectors;
}

// The batches as the page builds them: fields at zero left out.
const REGISTER = 4;
const LOGIN = 3;
const CHAT = 1;
const DISCONNECT = 2;
const CLIENT_FRAMES = {
  register: { protocol_version: 1, actions: [{ type: REGISTER, username: 'ann', password: 'pw' }] },
  login: { protocol_version: 1, actions: [{ type: LOGIN, username: 'ann', password: 'pw' }] },
  chat: { player_id: 1, actions: [{ type: CHAT, chat_message: 'hi' }] },
  move: { player_id: 1, actions: [{ x: 3, y: 4 }] },
  'move-negative': { player_id: 1, actions: [{ x: -1, y: -2 }] },
  disconnect: { player_id: 1, actions: [{ type: DISCONNECT }] },
  'read-mark': { player_id: 1, last_seen_message_timestamp: '1700000000000000002' },
  'empty-batch': {},
};

describe('the page codec', () => {
  const env = withServerAndBrowser();
  const vectors = readVectors();
  let page;

  before(async () => {
    page = await openPage(env.browser, env.server.base + '/');
  });

  it('encodes every client frame byte for byte', async () => {
    for (const [name, batch] of Object.entries(CLIENT_FRAMES)) {
      assert.ok(vectors.has(name), `frames.txt has ${name}`);
      const bytes = await page.evaluate((b) => window.fernwick.codec.encodeBatch(b), batch);
      assert.deepEqual(bytes, vectors.get(name), name);
    }
    // A stamp given as a BigInt inside the page encodes exactly as well.
    const viaBigInt = await page.evaluate(() =>
      window.fernwick.codec.encodeBatch({ player_id: 1, last_seen_message_timestamp: 1700000000000000002n }));
    assert.deepEqual(viaBigInt, vectors.get('read-mark'));
  });

  it('decodes server frames with exact stamps, negative positions and refusal texts', async () => {
    const decode = (name) => page.evaluate((b) => window.fernwick.codec.decodeServerMessage(b), vectors.get(name));

    const snapshot = await decode('snapshot');
    assert.equal(snapshot.current_tick, '2833333333');
    assert.deepEqual(snapshot.chat_messages.map((l) => [l.player_id, l.username, l.content, l.timestamp]), [
      [0, 'System', 'ann connected', '1700000000000000000'],
      [0, 'System', 'bob connected', '1700000000000000001'],
      [1, 'ann', 'hi', '1700000000000000002'],
    ]);
    assert.deepEqual(snapshot.players.map((p) => [p.player_id, p.x, p.y, p.username]), [[1, 3, 4, 'ann'], [2, 5, 5, 'bob']]);
    assert.equal(snapshot.auth_success, false);

    const quiet = await decode('snapshot-no-new-chat');
    assert.deepEqual(quiet.players[0], { player_id: 1, x: -1, y: -2, username: 'ann' });
    assert.deepEqual(quiet.chat_messages, []);

    const welcome = await decode('welcome-returning');
    assert.equal(welcome.auth_success, true);
    assert.equal(welcome.player_id, 1);
    assert.equal(welcome.protocol_version, 1);
    assert.deepEqual(welcome.players, [{ player_id: 1, x: -1, y: -2, username: 'ann' }]);

    const refusals = {
      'refusal-credentials': 'invalid username or password',
      'refusal-name-taken': 'username already exists',
      'refusal-no-version': 'Client using outdated protocol (pre-versioning)',
      'refusal-version-too-old': 'Client protocol version too old (client: -1, required: 1)',
      'refusal-registration-limit': 'registration limit reached for this IP. Please try again in 23h59m48.573011302s',
    };
    for (const [name, text] of Object.entries(refusals)) {
      const m = await decode(name);
      assert.equal(m.error_message, text, name);
      assert.equal(m.auth_success, false, name);
    }
  });
});
