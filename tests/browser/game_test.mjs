// The game page in a real browser against a real server: two people
// register, one moves with the keyboard and the other sees it on its map,
// they chat both ways, a click moves, refusals are shown as the server worded
// them, a reload logs back in, and a server that goes away and comes back is
// followed by the page.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  artifactPath, fillLogin, openPage, skipWithoutChromium, sleep, startServer, waitInPage, withServerAndBrowser,
} from './harness.mjs';

skipWithoutChromium();

const positionOf = (who) => {
  const p = window.fernwick.players.find((q) => q.name === who);
  return p ? { x: p.x, y: p.y } : null;
};

// Resolves once the page shows `who` at (x, y), and gives the position.
function seesAt(page, who, x, y, what) {
  return waitInPage(page, what || `${who} at (${x}, ${y})`, (name, wx, wy) => {
    const p = window.fernwick.players.find((q) => q.name === name);
    return p && p.x === wx && p.y === wy ? { x: p.x, y: p.y } : null;
  }, [who, x, y]);
}

function chatHas(page, text, what) {
  return waitInPage(page, what || `the chat line "${text}"`,
    (t) => window.fernwick.chat.find((l) => l.text === t) || null, [text]);
}

// Waits for two snapshots after now, so that whatever was sent has landed.
async function twoTicks(page) {
  const start = await page.evaluate(() => window.fernwick.tick);
  await waitInPage(page, 'a later tick', (t) => window.fernwick.tick !== t && window.fernwick.tick, [start]);
  const next = await page.evaluate(() => window.fernwick.tick);
  await waitInPage(page, 'a later tick', (t) => window.fernwick.tick !== t && window.fernwick.tick, [next]);
}

describe('the game page', () => {
  const env = withServerAndBrowser();
  let alice;
  let bob;

  it('registers two players, each sees the other and itself marked apart', async () => {
    alice = await openPage(env.browser, env.server.base + '/');
    assert.equal(await alice.evaluate(() => window.fernwick.state), 'offline');
    assert.equal(await alice.$eval('#login', (el) => el.hidden), false);
    await fillLogin(alice, 'alice', 'alice-secret', 'register');
    await waitInPage(alice, 'alice online', () => window.fernwick.state === 'online');

    bob = await openPage(env.browser, env.server.base + '/');
    await fillLogin(bob, 'bob', 'bob-secret', 'register');
    await waitInPage(bob, 'bob online', () => window.fernwick.state === 'online');

    // Newcomers start at (5, 5).
    await seesAt(bob, 'alice', 5, 5);
    await seesAt(alice, 'bob', 5, 5);
    const me = await bob.evaluate(() => window.fernwick.me);
    assert.equal(me.name, 'bob');
    assert.deepEqual([me.x, me.y], [5, 5]);
    assert.equal(await bob.$eval('#conn-state', (el) => el.dataset.state), 'online');
    assert.equal(await bob.$eval('#online', (el) => el.textContent), '2');

    // The system line of bob's arrival, styled apart from what players say.
    const line = await chatHas(alice, 'bob connected');
    assert.equal(line.kind, 'system');
    assert.equal(line.name, 'System');
    const cls = await alice.$$eval('#chat-log li', (items) =>
      items.filter((li) => li.textContent.includes('bob connected')).map((li) => li.className));
    assert.deepEqual(cls, ['system']);
  });

  it('moves one cell per key press and one per tick while a key is held', async () => {
    await alice.keyboard.press('ArrowRight');
    await seesAt(bob, 'alice', 6, 5, 'bob seeing alice one cell right');
    await alice.keyboard.press('s');                       // WASD too: down
    await seesAt(bob, 'alice', 6, 6, 'bob seeing alice one cell down');
    await twoTicks(bob);
    assert.deepEqual(await bob.evaluate(positionOf, 'alice'), { x: 6, y: 6 }, 'a press is one step, not more');

    // The key's auto-repeat (a burst of repeated keydowns) is not a step
    // each: one for the press, and one for each whole tick it was held (none,
    // unless this machine took that long to send the burst).
    const downAt = Date.now();
    await alice.keyboard.down('ArrowLeft');
    for (let i = 0; i < 15; i += 1) await alice.keyboard.down('ArrowLeft');   // autoRepeat: true
    await alice.keyboard.up('ArrowLeft');
    const heldTicks = Math.floor((Date.now() - downAt) / 600);
    await waitInPage(bob, 'bob seeing alice step left', () => window.fernwick.players.find((p) => p.name === 'alice').x < 6);
    await twoTicks(bob);
    const afterBurst = await bob.evaluate(positionOf, 'alice');
    assert.equal(afterBurst.y, 6);
    assert.ok(afterBurst.x >= 5 - heldTicks, `16 keydowns in ${heldTicks} ticks took alice from x 6 to ${afterBurst.x}`);

    // Held, the page steps once a tick until the key goes up.
    await alice.keyboard.down('ArrowLeft');
    await waitInPage(alice, 'alice held left for two steps', (x) => window.fernwick.me.x <= x - 2, [afterBurst.x]);
    await alice.keyboard.up('ArrowLeft');
    await twoTicks(alice);
    const stopped = await alice.evaluate(() => window.fernwick.me);
    await twoTicks(alice);
    const later = await alice.evaluate(() => window.fernwick.me);
    assert.deepEqual([later.x, later.y], [stopped.x, stopped.y], 'no step after the key went up');
    await seesAt(bob, 'alice', later.x, 6);
  });

  it('draws the other player on the canvas where the state says, and saves a screenshot', async () => {
    const alicePos = await bob.evaluate(positionOf, 'alice');
    // Read back the canvas: bob's own marker (orange) at the centre, alice's
    // (blue) at her cell.
    const colours = await bob.evaluate((a) => {
      const canvas = document.getElementById('map');
      const ctx = canvas.getContext('2d');
      const ratio = canvas.width / canvas.getBoundingClientRect().width;
      const rect = canvas.getBoundingClientRect();
      const at = (cell) => {
        const p = window.fernwick.cellOnPage(cell.x, cell.y);
        const d = ctx.getImageData(Math.round((p.x - rect.left) * ratio), Math.round((p.y - rect.top) * ratio), 1, 1).data;
        return [d[0], d[1], d[2]];
      };
      return { own: at(window.fernwick.me), other: at(a) };
    }, alicePos);
    const [or, og, ob] = colours.own;
    const [ar, ag, ab] = colours.other;
    assert.ok(or > 180 && ob < 100, `own marker is orange, got ${colours.own}`);
    assert.ok(ab > 150 && ar < 100, `other marker is blue, got ${colours.other}`);

    await bob.screenshot({ path: artifactPath('bob-sees-alice.png') });
  });

  it('carries chat both ways; keys typed into the chat do not move', async () => {
    const before = await alice.evaluate(() => window.fernwick.me);
    await alice.click('#chat-input');
    await alice.keyboard.type('wasd and arrows stay in here');
    await alice.keyboard.press('ArrowLeft');
    await alice.keyboard.press('Enter');
    await chatHas(bob, 'wasd and arrows stay in here', 'bob reading alice');
    const line = await chatHas(alice, 'wasd and arrows stay in here', 'alice reading her own line');
    assert.equal(line.kind, 'player');
    assert.equal(line.name, 'alice');
    await twoTicks(alice);
    const after = await alice.evaluate(() => window.fernwick.me);
    assert.deepEqual([after.x, after.y], [before.x, before.y]);

    await bob.click('#chat-input');
    await bob.keyboard.type('hello alice <b>not bold</b>');
    await bob.click('#chat-send');
    await chatHas(alice, 'hello alice <b>not bold</b>', 'alice reading bob');
    // Player text is text, never markup.
    assert.equal(await alice.$$eval('#chat-log b', (bs) => bs.length), 0);
    await alice.screenshot({ path: artifactPath('alice-chat.png') });

    // A line over the server's 1000 bytes is held back with a word, not sent cut.
    await bob.$eval('#chat-input', (el) => { el.value = 'é'.repeat(501); el.dispatchEvent(new Event('input')); });
    await bob.click('#chat-send');
    const note = await bob.$eval('#chat-note', (el) => el.textContent);
    assert.match(note, /1002 bytes/);
    assert.equal(await bob.$eval('#chat-input', (el) => el.value.length), 501, 'the text stays for editing');
    await bob.$eval('#chat-input', (el) => { el.value = ''; });
  });

  it('moves to a clicked cell', async () => {
    const me = await alice.evaluate(() => window.fernwick.me);
    const target = { x: me.x + 3, y: me.y - 2 };
    const point = await alice.evaluate((x, y) => window.fernwick.cellOnPage(x, y), target.x, target.y);
    await alice.mouse.click(point.x, point.y);
    await seesAt(bob, 'alice', target.x, target.y, 'bob seeing alice at the clicked cell');
  });

  it('logs back in after a reload, at the same place, keeping the password out of URLs and localStorage', async () => {
    const before = await alice.evaluate(() => window.fernwick.me);
    await alice.reload({ waitUntil: 'load' });
    await waitInPage(alice, 'alice online after the reload', () => window.fernwick.ready && window.fernwick.state === 'online');
    const me = await waitInPage(alice, 'alice on the map again', () => window.fernwick.me && window.fernwick.me.x !== null && window.fernwick.me);
    assert.equal(me.name, 'alice');
    assert.deepEqual([me.x, me.y], [before.x, before.y]);
    assert.equal(await alice.evaluate(() => localStorage.length), 0);
    assert.ok(!alice.url().includes('secret'));
  });

  it('shows refusals exactly as the server words them', async () => {
    const cases = [
      { name: 'alice', password: 'wrong', button: 'login', shown: /^invalid username or password$/ },
      { name: 'bob', password: 'x', button: 'register', shown: /^username already exists$/ },
      // The third registration from this address (alice, bob, the taken
      // bob) used the last one; a fourth gets the limiter's text.
      { name: 'carol', password: 'x', button: 'register', shown: /^registration limit reached for this IP\. Please try again in \d+h\d+m[\d.]+s$/ },
    ];
    const page = await openPage(env.browser, env.server.base + '/');
    for (const c of cases) {
      await fillLogin(page, c.name, c.password, c.button);
      const shown = await waitInPage(page, `the refusal for ${c.name}`, () => {
        const el = document.getElementById('login-error');
        return !el.hidden && el.textContent;
      });
      assert.match(shown, c.shown);
      assert.equal(await page.evaluate(() => window.fernwick.error), shown);
      assert.equal(await page.evaluate(() => window.fernwick.state), 'offline');
      assert.equal(await page.evaluate(() => sessionStorage.length), 0, 'nothing kept after a refusal');
      await page.$eval('#login-error', (el) => { el.hidden = true; });
    }
    await page.close();
  });

  it('shows a server that went away as reconnecting, and logs back in when it returns', async () => {
    const { port, webPort, dir } = env.server;
    await env.server.stop();
    for (const page of [alice, bob]) {
      await waitInPage(page, 'the page noticing the drop', () => window.fernwick.state === 'reconnecting');
      assert.match(await page.$eval('#conn-state', (el) => el.textContent), /^reconnecting/);
    }
    await bob.screenshot({ path: artifactPath('bob-reconnecting.png') });
    await sleep(500);
    env.server = await startServer({ port, webPort, dir });
    for (const page of [alice, bob]) {
      await waitInPage(page, 'the page back online', () => window.fernwick.state === 'online', [], 30000);
    }
    // Positions were saved at the stop: alice is where she was.
    const me = await alice.evaluate(() => window.fernwick.me);
    await seesAt(bob, 'alice', me.x, me.y);
    for (const page of [alice, bob]) assert.deepEqual(page.errors, []);
  });

  it('logs out: the others see the player leave, the tab forgets the login', async () => {
    const since = await bob.evaluate(() => window.fernwick.chat.at(-1)?.stamp ?? '0');
    await alice.click('#logout');
    await waitInPage(alice, 'the login form again', () => !document.getElementById('login').hidden);
    assert.equal(await alice.evaluate(() => window.fernwick.state), 'offline');
    assert.equal(await alice.evaluate(() => sessionStorage.length), 0);
    await waitInPage(bob, 'alice gone', () => !window.fernwick.players.some((p) => p.name === 'alice'));
    await waitInPage(bob, 'the line of alice leaving', (t) => window.fernwick.chat.some(
      (l) => l.text === 'alice disconnected' && l.kind === 'system' && BigInt(l.stamp) > BigInt(t)), [since]);
    // A reload now asks again instead of logging in.
    await alice.reload({ waitUntil: 'load' });
    await waitInPage(alice, 'the page ready', () => window.fernwick.ready);
    await sleep(300);
    assert.equal(await alice.evaluate(() => window.fernwick.state), 'offline');
    assert.equal(await alice.$eval('#login', (el) => el.hidden), false);
  });
});
