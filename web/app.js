// The browser client. It logs in over the WebSocket at /play, draws the world
// around the player on a canvas, moves with the keyboard and with clicks, and
// carries the shared chat. Each binary WebSocket message is exactly one
// protobuf message of actions.proto: an ActionBatch from here, a ServerMessage
// from the server.
//
// Player-chosen text (names, chat) only ever reaches the page through
// textContent or the canvas, never as HTML.

const PROTOCOL_VERSION = 1;
const CHAT_MAX_BYTES = 1000;        // the server drops a longer CHAT whole
const CELL_PX = 32;                 // one world cell on the map, in CSS pixels
const HOLD_STEP_MS = 600;           // a held key steps once per tick
const MOVE_SETTLE_MS = 2000;        // a move the snapshots never showed is given up
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 15000;
const STABLE_SESSION_MS = 30000;    // online this long, and the back-off starts over
const SHORT_SESSIONS_MAX = 3;       // sessions in a row that ended this soon: stop retrying
const CHAT_KEEP = 500;              // lines kept on the page
const LOGIN_KEY = 'fernwick.login'; // sessionStorage: this tab only, gone with it

// ---------------------------------------------------------------------------
// 64-bit integers. Chat stamps are nanoseconds since 1970, far beyond 2^53,
// so a JavaScript number would round them, and a rounded read-mark makes the
// server skip lines or send them again. protobufjs hands int64 fields to
// util.Long when one is set; this small class is that Long, backed by BigInt,
// so every stamp stays exact from the wire to the page and back.

class Int64 {
  constructor(low, high, unsigned) {
    this.low = low | 0;
    this.high = high | 0;
    this.unsigned = Boolean(unsigned);
  }
  static isLong(value) { return value instanceof Int64; }
  static fromBits(low, high, unsigned) { return new Int64(low, high, unsigned); }
  static fromBigInt(value, unsigned) {
    const bits = BigInt.asUintN(64, value);
    return new Int64(Number(bits & 0xffffffffn), Number(bits >> 32n), unsigned);
  }
  static fromNumber(value, unsigned) { return Int64.fromBigInt(BigInt(Math.trunc(value)), unsigned); }
  static fromString(value, unsigned) { return Int64.fromBigInt(BigInt(value), unsigned); }
  static fromValue(value, unsigned) {
    if (value instanceof Int64) return value;
    if (typeof value === 'bigint') return Int64.fromBigInt(value, unsigned);
    if (typeof value === 'number') return Int64.fromNumber(value, unsigned);
    if (typeof value === 'string') return Int64.fromString(value, unsigned);
    return new Int64(value.low, value.high, value.unsigned ?? unsigned);
  }
  toBigInt() {
    const bits = (BigInt(this.high >>> 0) << 32n) | BigInt(this.low >>> 0);
    return this.unsigned ? bits : BigInt.asIntN(64, bits);
  }
  toNumber() { return Number(this.toBigInt()); }
  toString() { return this.toBigInt().toString(); }
}

// ---------------------------------------------------------------------------
// Encoding and decoding.

// Lone UTF-16 surrogates would leave the page as bytes that are not UTF-8,
// and the server drops a whole batch with such a string: send U+FFFD instead.
function wellFormed(text) {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

const utf8 = new TextEncoder();
function utf8Length(text) { return utf8.encode(text).length; }

async function loadCodec() {
  protobuf.util.Long = Int64;
  protobuf.configure();
  const root = await new protobuf.Root().load('/actions.proto', { keepCase: true });
  const ActionBatch = root.lookupType('actions.ActionBatch');
  const ServerMessage = root.lookupType('actions.ServerMessage');
  const types = root.lookupEnum('actions.Action.ActionType').values;

  return {
    types,
    // batch: a plain object with the schema's field names. Fields at their
    // zero value are best left out: proto3 does not write them either.
    encodeBatch(batch) {
      return ActionBatch.encode(ActionBatch.fromObject(batch)).finish();
    },
    // Gives a plain object with every field; int64 fields as BigInt.
    decodeServerMessage(bytes) {
      const m = ServerMessage.toObject(ServerMessage.decode(bytes),
        { longs: String, enums: Number, defaults: true, arrays: true });
      m.current_tick = BigInt(m.current_tick);
      for (const line of m.chat_messages) line.timestamp = BigInt(line.timestamp);
      return m;
    },
  };
}

// ---------------------------------------------------------------------------
// What the page knows. Everything below changes only through these objects.

const app = {
  codec: null,
  phase: 'offline',        // offline | connecting | online | reconnecting
  detail: '',              // a few words beside the phase
  creds: null,             // { name, password, register } while logged in or logging in
  me: null,                // { id, name } once welcomed
  players: new Map(),      // id -> { id, name, x, y }, as the last snapshot had them
  tick: null,              // BigInt, the last snapshot's tick number
  chat: [],                // { stamp: BigInt, id, name, text, kind }, oldest first
  chatStamps: new Set(),   // stamps held, as strings
  error: '',               // the last refusal or connection problem, as shown
  pendingMove: null,       // { x, y, sentAt } until a snapshot shows it
};

const session = {
  ws: null,
  welcomed: false,
  opened: false,
  refused: false,
  leaving: false,
  resume: false,           // logging in again (after a drop or a reload), not by hand
  onlineSince: 0,
  attempts: 0,             // reconnect attempts since the last stable session
  shortSessions: 0,        // sessions in a row that ended before they were stable
  retryTimer: 0,
  retryAt: 0,
  countdown: 0,            // updates "next try in N s" while a retry waits
  snapshotsSinceWelcome: 0,
  chatSentThisTick: false,
  outbox: [],              // chat lines not yet sent
  unconfirmed: [],         // { text, sentAt }: sent, not yet back from the server
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// The connection.

function playUrl() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/play`;
}

function setPhase(phase, detail = '') {
  app.phase = phase;
  app.detail = detail;
  renderStatus();
}

function send(batch) {
  const ws = session.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(app.codec.encodeBatch(batch));
  return true;
}

function sendActions(actions, extra = {}) {
  if (!session.welcomed) return false;
  return send({ player_id: app.me.id, actions, ...extra });
}

function cancelRetry() {
  clearTimeout(session.retryTimer);
  clearInterval(session.countdown);
  session.retryTimer = 0;
  session.countdown = 0;
}

function connect(creds, { resume }) {
  cancelRetry();
  closeSocket();
  app.creds = creds;
  Object.assign(session, { welcomed: false, opened: false, refused: false, leaving: false, resume });
  setPhase(resume ? 'reconnecting' : 'connecting', resume ? 'logging in again' : '');

  const ws = new WebSocket(playUrl());
  ws.binaryType = 'arraybuffer';
  session.ws = ws;
  renderStatus();
  ws.onopen = () => {
    if (ws !== session.ws) return;
    session.opened = true;
    const type = creds.register ? app.codec.types.REGISTER : app.codec.types.LOGIN;
    send({
      protocol_version: PROTOCOL_VERSION,
      actions: [{ type, username: creds.name, password: creds.password }],
    });
  };
  ws.onmessage = (event) => {
    if (ws !== session.ws) return;
    let message;
    try {
      message = app.codec.decodeServerMessage(new Uint8Array(event.data));
    } catch (err) {
      console.warn('fernwick: a server message did not decode:', err);
      return;
    }
    onServerMessage(message);
  };
  ws.onclose = () => {
    if (ws !== session.ws) return;
    session.ws = null;
    onClosed();
  };
}

function closeSocket() {
  const ws = session.ws;
  session.ws = null;
  if (ws) ws.close();
}

function onServerMessage(m) {
  if (!session.welcomed) {
    if (m.auth_success) { onWelcome(m); return; }
    if (m.error_message) { onRefusal(m.error_message); return; }
  }
  // Anything else is a snapshot. One may come before the welcome: the player
  // is in the game from the moment the server admitted it.
  onSnapshot(m);
}

function onWelcome(m) {
  const own = m.players[0];
  app.me = { id: m.player_id, name: own ? own.username : app.creds.name };
  if (own) app.players.set(app.me.id, { id: own.player_id, name: own.username, x: own.x, y: own.y });
  app.error = '';
  app.creds = { ...app.creds, register: false };   // the account exists from now on
  rememberLogin(app.creds);
  Object.assign(session, { welcomed: true, onlineSince: Date.now(), snapshotsSinceWelcome: 0, chatSentThisTick: false });
  if (session.resume && app.chat.length) addLocalNote('Reconnected.');
  setPhase('online');
  showGame();

  // The server knows this tab's place in the chat only while the player
  // stays online. Tell it the newest line held, so that what was said
  // meanwhile comes now (as far as the server's last 100 lines) and nothing
  // held already comes twice.
  const newest = newestStamp();
  if (newest > 0n) sendActions([], { last_seen_message_timestamp: newest });
  flushChat();
  requestDraw();
}

function onRefusal(text) {
  session.refused = true;
  app.error = text;
  closeSocket();
  forgetLogin();
  endSession();
  showLogin(text);
}

function onClosed() {
  if (session.refused) return;
  if (session.leaving) return;
  const wasOnline = session.welcomed;
  if (wasOnline) {
    session.welcomed = false;
    if (Date.now() - session.onlineSince >= STABLE_SESSION_MS) {
      session.attempts = 0;
      session.shortSessions = 0;
    } else {
      session.shortSessions += 1;
    }
    // The server ends a session the same way whatever the cause, and a newer
    // login to the account (another window) is one: two windows that both
    // log in again by themselves would take each other over for ever.
    if (session.shortSessions >= SHORT_SESSIONS_MAX) {
      addLocalNote('The connection keeps closing: perhaps you are playing in another window. Retry now logs in here again.');
      setPhase('offline', 'not retrying');
      return;
    }
    // Lines that left but never came back may have died with the connection:
    // they go out again once the new session has caught up.
    addLocalNote('Connection lost. Reconnecting…');
  }
  if (wasOnline || session.resume) {
    scheduleReconnect();
    return;
  }
  // A login typed by hand that got no answer: say so and let the person try.
  const text = session.opened
    ? 'The server closed the connection without replying.'
    : 'Cannot reach the server.';
  app.error = text;
  endSession();
  showLogin(text);
}

function scheduleReconnect() {
  const base = Math.min(RECONNECT_MAX_MS, RECONNECT_FIRST_MS * 2 ** session.attempts);
  const delay = Math.round(base * (0.8 + Math.random() * 0.4));
  session.attempts += 1;
  session.retryAt = Date.now() + delay;
  cancelRetry();
  session.retryTimer = setTimeout(() => connect(app.creds, { resume: true }), delay);
  showRetryCountdown();
  session.countdown = setInterval(showRetryCountdown, 500);
}

function showRetryCountdown() {
  const seconds = Math.max(0, Math.ceil((session.retryAt - Date.now()) / 1000));
  setPhase('reconnecting', `next try in ${seconds} s`);
}

function retryNow() {
  if (!app.creds || session.ws) return;
  session.shortSessions = 0;
  connect(app.creds, { resume: true });
}

// Back to the login form: nothing of the session is kept but the chat pane,
// which is emptied on the next login.
function endSession() {
  cancelRetry();
  session.welcomed = false;
  session.outbox = [];
  session.unconfirmed = [];
  stopHolding();
  app.creds = null;
  app.pendingMove = null;
  setPhase('offline');
}

async function logOut() {
  session.leaving = true;
  // Actions the server has not applied yet are dropped when a player leaves:
  // give the last move and the last line a tick to land first.
  if (session.welcomed && (session.outbox.length || session.unconfirmed.length || app.pendingMove)) {
    await waitForSnapshot(2 * HOLD_STEP_MS + 200);
  }
  if (session.welcomed) sendActions([{ type: app.codec.types.DISCONNECT }]);
  closeSocket();
  forgetLogin();
  endSession();
  clearWorld();
  showLogin('');
}

let snapshotWaiters = [];
function waitForSnapshot(timeoutMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, timeoutMs);
    snapshotWaiters.push(() => { clearTimeout(timer); resolve(); });
  });
}

// The password is kept in this tab's sessionStorage so that a reload logs
// back in: the protocol has no session token, and a reload empties memory.
// sessionStorage is this tab's alone, is never sent anywhere, and is gone
// when the tab closes; it is cleared at log-out and on any refusal.
function rememberLogin(creds) {
  try {
    sessionStorage.setItem(LOGIN_KEY, JSON.stringify({ name: creds.name, password: creds.password }));
  } catch { /* storage disabled: a reload asks again */ }
}
function forgetLogin() {
  try { sessionStorage.removeItem(LOGIN_KEY); } catch { /* nothing kept */ }
}
function rememberedLogin() {
  try {
    const saved = JSON.parse(sessionStorage.getItem(LOGIN_KEY) || 'null');
    if (saved && typeof saved.name === 'string' && typeof saved.password === 'string') return saved;
  } catch { /* unreadable: ask again */ }
  return null;
}

// ---------------------------------------------------------------------------
// Snapshots.

function onSnapshot(m) {
  app.tick = m.current_tick;
  app.players = new Map(m.players.map((p) => [p.player_id, { id: p.player_id, name: p.username, x: p.x, y: p.y }]));
  addChatLines(m.chat_messages);

  const own = app.me && app.players.get(app.me.id);
  const pending = app.pendingMove;
  if (pending && own && ((own.x === pending.x && own.y === pending.y) || Date.now() - pending.sentAt > MOVE_SETTLE_MS)) {
    app.pendingMove = null;
  }

  if (session.welcomed) {
    session.snapshotsSinceWelcome += 1;
    // By the second snapshot the server has had the read-mark and sent back
    // whatever it still had: lines not among them never reached it.
    if (session.snapshotsSinceWelcome === 2 && session.unconfirmed.length) {
      session.outbox = [...session.unconfirmed.map((line) => line.text), ...session.outbox];
      session.unconfirmed = [];
    } else if (session.snapshotsSinceWelcome > 2) {
      // Online all along and still not back: the server did not take it, and
      // sending it again after some later drop would only surprise people.
      const since = Date.now() - MOVE_SETTLE_MS;
      session.unconfirmed = session.unconfirmed.filter((line) => line.sentAt > since);
    }
    session.chatSentThisTick = false;
    flushChat();
  }
  const waiters = snapshotWaiters;
  snapshotWaiters = [];
  for (const wake of waiters) wake();
  renderStatus();
  requestDraw();
}

function clearWorld() {
  app.me = null;
  app.players = new Map();
  app.tick = null;
  app.chat = [];
  app.chatStamps = new Set();
  $('chat-log').replaceChildren();
  renderStatus();
}

// ---------------------------------------------------------------------------
// Chat.

function newestStamp() {
  for (let i = app.chat.length - 1; i >= 0; i -= 1) {
    if (app.chat[i].kind !== 'local') return app.chat[i].stamp;
  }
  return 0n;
}

// Lines come oldest first, but after a reconnect the server may send some
// again or send older ones after newer ones: keep each stamp once, in order.
function addChatLines(lines) {
  if (!lines.length) return;
  const log = $('chat-log');
  const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 24;
  let reordered = false;
  for (const line of lines) {
    const key = line.timestamp.toString();
    if (app.chatStamps.has(key)) continue;
    app.chatStamps.add(key);
    const entry = {
      stamp: line.timestamp,
      id: line.player_id,
      name: line.username,
      text: line.content,
      kind: line.player_id === 0 ? 'system' : 'player',
    };
    confirmSent(entry);
    let at = app.chat.length;
    while (at > 0 && app.chat[at - 1].stamp > entry.stamp) at -= 1;
    if (at !== app.chat.length) reordered = true;
    app.chat.splice(at, 0, entry);
    if (!reordered) log.append(chatItem(entry));
  }
  trimChat();
  if (reordered) log.replaceChildren(...app.chat.map(chatItem));
  if (atBottom) log.scrollTop = log.scrollHeight;
}

function trimChat() {
  const log = $('chat-log');
  while (app.chat.length > CHAT_KEEP) {
    const [gone] = app.chat.splice(0, 1);
    if (gone.kind !== 'local') app.chatStamps.delete(gone.stamp.toString());
    log.firstElementChild?.remove();
  }
}

// A note from this page (not from the server), placed after the newest line.
function addLocalNote(text) {
  const log = $('chat-log');
  const entry = { stamp: newestStamp(), id: 0, name: '', text, kind: 'local' };
  app.chat.push(entry);
  log.append(chatItem(entry));
  trimChat();
  log.scrollTop = log.scrollHeight;
}

function chatItem(entry) {
  const li = document.createElement('li');
  li.className = entry.kind;
  if (app.me && entry.id === app.me.id && entry.kind === 'player') li.classList.add('own');
  if (entry.kind !== 'local') {
    const time = document.createElement('time');
    const ms = Number(entry.stamp / 1000000n);
    time.dateTime = new Date(ms).toISOString();
    time.textContent = new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    li.append(time, ' ');
  }
  if (entry.kind === 'player') {
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = entry.name;
    li.append(name, ' ');
  }
  const text = document.createElement('span');
  text.className = 'text';
  text.textContent = entry.text;
  li.append(text);
  return li;
}

// The server takes a few chat lines per player per tick and drops the rest,
// so lines leave one per tick; the others wait here, in order.
function submitChat(event) {
  event.preventDefault();
  const input = $('chat-input');
  const text = wellFormed(input.value);
  if (!text.trim()) return;
  const bytes = utf8Length(text);
  if (bytes > CHAT_MAX_BYTES) {
    setChatNote(`That line is ${bytes} bytes long; a chat line holds at most ${CHAT_MAX_BYTES}. Shorten it a little.`);
    return;
  }
  session.outbox.push(text);
  input.value = '';
  updateChatCounter();
  flushChat();
}

function flushChat() {
  if (session.welcomed && !session.chatSentThisTick && session.outbox.length) {
    const text = session.outbox[0];
    if (sendActions([{ type: app.codec.types.CHAT, chat_message: text }])) {
      session.outbox.shift();
      session.unconfirmed.push({ text, sentAt: Date.now() });
      session.chatSentThisTick = true;
    }
  }
  const waiting = session.outbox.length;
  if (waiting) setChatNote(waiting === 1 ? '1 line waiting to be sent' : `${waiting} lines waiting to be sent`);
  else updateChatCounter();
}

function confirmSent(entry) {
  if (!app.me || entry.id !== app.me.id) return;
  const at = session.unconfirmed.findIndex((line) => line.text === entry.text);
  if (at >= 0) session.unconfirmed.splice(at, 1);
}

function updateChatCounter() {
  const bytes = utf8Length(wellFormed($('chat-input').value));
  if (bytes > CHAT_MAX_BYTES) setChatNote(`${bytes} of ${CHAT_MAX_BYTES} bytes: too long to send`, true);
  else if (bytes > CHAT_MAX_BYTES * 0.9) setChatNote(`${bytes} of ${CHAT_MAX_BYTES} bytes`);
  else setChatNote('');
}

function setChatNote(text, warn = false) {
  const note = $('chat-note');
  note.textContent = text;
  note.classList.toggle('warn', warn || text.startsWith('That line'));
}

// ---------------------------------------------------------------------------
// Moving.

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

const KEY_STEPS = {
  ArrowUp: [0, -1], KeyW: [0, -1],
  ArrowDown: [0, 1], KeyS: [0, 1],
  ArrowLeft: [-1, 0], KeyA: [-1, 0],
  ArrowRight: [1, 0], KeyD: [1, 0],
};
const held = new Set();
let holdTimer = 0;

// Where the player will stand once the moves already sent are applied: a
// second press before the next snapshot steps on from the first one's cell.
function intendedPosition() {
  if (app.pendingMove) return app.pendingMove;
  const own = app.me && app.players.get(app.me.id);
  return own ? { x: own.x, y: own.y } : null;
}

function moveTo(x, y) {
  if (!session.welcomed) return;
  if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;  // the edge of the world
  const action = {};
  if (x) action.x = x;
  if (y) action.y = y;
  if (sendActions([action])) app.pendingMove = { x, y, sentAt: Date.now() };
  requestDraw();
}

function stepOnce() {
  let dx = 0;
  let dy = 0;
  for (const code of held) {
    dx += KEY_STEPS[code][0];
    dy += KEY_STEPS[code][1];
  }
  dx = Math.sign(dx);
  dy = Math.sign(dy);
  const from = intendedPosition();
  if ((dx || dy) && from) moveTo(from.x + dx, from.y + dy);
}

// Keys typed into a field are the field's; Enter and Space on a button press it.
function isTyping(event) {
  const target = event.target;
  if (!(target instanceof HTMLElement)) return false;
  if (target.tagName === 'BUTTON') return event.key === 'Enter' || event.key === ' ';
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

function onKeyDown(event) {
  if (!session.welcomed || event.ctrlKey || event.metaKey || event.altKey) return;
  if (isTyping(event)) {
    if (event.key === 'Escape' && event.target === $('chat-input')) event.target.blur();
    return;
  }
  if (event.key === 'Enter') {
    event.preventDefault();
    $('chat-input').focus();
    return;
  }
  if (!KEY_STEPS[event.code]) return;
  event.preventDefault();
  if (event.repeat || held.has(event.code)) return;   // held: the timer steps
  held.add(event.code);
  stepOnce();
  if (!holdTimer) holdTimer = setInterval(stepOnce, HOLD_STEP_MS);
}

function onKeyUp(event) {
  if (!held.delete(event.code)) return;
  if (!held.size) stopHolding();
}

function stopHolding() {
  held.clear();
  clearInterval(holdTimer);
  holdTimer = 0;
}

// ---------------------------------------------------------------------------
// The map: a grid of cells centred on the player (y grows downward, as on
// the screen), every player in view with its name, the player's own marker
// drawn apart.

const map = { canvas: null, ctx: null, width: 0, height: 0, hover: null, drawQueued: false };

function requestDraw() {
  if (map.drawQueued) return;
  map.drawQueued = true;
  requestAnimationFrame(() => { map.drawQueued = false; draw(); });
}

function resizeCanvas() {
  const rect = map.canvas.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  map.width = rect.width;
  map.height = rect.height;
  map.canvas.width = Math.round(rect.width * ratio);
  map.canvas.height = Math.round(rect.height * ratio);
  map.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  draw();
}

function viewCentre() {
  const own = app.me && app.players.get(app.me.id);
  return own ? { x: own.x, y: own.y } : { x: 0, y: 0 };
}

// The centre of a world cell, in CSS pixels from the canvas's top left.
function cellToCanvas(x, y) {
  const c = viewCentre();
  return { px: map.width / 2 + (x - c.x) * CELL_PX, py: map.height / 2 + (y - c.y) * CELL_PX };
}

function canvasToCell(px, py) {
  const c = viewCentre();
  return {
    x: c.x + Math.round((px - map.width / 2) / CELL_PX),
    y: c.y + Math.round((py - map.height / 2) / CELL_PX),
  };
}

function draw() {
  const ctx = map.ctx;
  if (!ctx) return;
  const { width, height } = map;
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = '#f4f1e8';
  ctx.fillRect(0, 0, width, height);
  if (!app.me) return;

  const c = viewCentre();
  const cols = Math.ceil(width / CELL_PX / 2) + 1;
  const rows = Math.ceil(height / CELL_PX / 2) + 1;

  // Grid lines on the cell borders; every fifth one a little darker, with
  // its coordinate along the top and left edges.
  ctx.lineWidth = 1;
  ctx.font = '10px system-ui, sans-serif';
  for (let i = -cols; i <= cols; i += 1) {
    const x = c.x + i;
    const px = Math.round(width / 2 + (i - 0.5) * CELL_PX) + 0.5;
    ctx.strokeStyle = x % 5 === 0 ? '#cfc6ae' : '#e6e0d0';
    ctx.beginPath(); ctx.moveTo(px, 0); ctx.lineTo(px, height); ctx.stroke();
    if (x % 5 === 0) { ctx.fillStyle = '#9a9078'; ctx.fillText(String(x), px + 3, 11); }
  }
  for (let j = -rows; j <= rows; j += 1) {
    const y = c.y + j;
    const py = Math.round(height / 2 + (j - 0.5) * CELL_PX) + 0.5;
    ctx.strokeStyle = y % 5 === 0 ? '#cfc6ae' : '#e6e0d0';
    ctx.beginPath(); ctx.moveTo(0, py); ctx.lineTo(width, py); ctx.stroke();
    if (y % 5 === 0) { ctx.fillStyle = '#9a9078'; ctx.fillText(String(y), 3, py + 11); }
  }

  if (map.hover) {
    const { px, py } = cellToCanvas(map.hover.x, map.hover.y);
    ctx.fillStyle = 'rgba(40, 90, 160, 0.10)';
    ctx.fillRect(px - CELL_PX / 2, py - CELL_PX / 2, CELL_PX, CELL_PX);
  }
  if (app.pendingMove) {
    const { px, py } = cellToCanvas(app.pendingMove.x, app.pendingMove.y);
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = '#c2571a';
    ctx.lineWidth = 2;
    ctx.strokeRect(px - CELL_PX / 2 + 2, py - CELL_PX / 2 + 2, CELL_PX - 4, CELL_PX - 4);
    ctx.setLineDash([]);
  }

  // Others first, the player's own marker last so nothing covers it. Names
  // of players who share a cell are stacked above it.
  const inCell = new Map();
  const inView = (p) => Math.abs(p.x - c.x) <= cols && Math.abs(p.y - c.y) <= rows;
  const others = [...app.players.values()].filter((p) => p.id !== app.me.id && inView(p));
  const own = app.players.get(app.me.id);
  for (const p of own ? [...others, own] : others) {
    const key = `${p.x},${p.y}`;
    const stack = inCell.get(key) || 0;
    inCell.set(key, stack + 1);
    drawPlayer(ctx, p, p === own, stack);
  }
}

function drawPlayer(ctx, p, isOwn, stack) {
  const { px, py } = cellToCanvas(p.x, p.y);
  if (stack === 0) {
    ctx.beginPath();
    if (isOwn) {
      const r = CELL_PX * 0.4;   // a diamond in the player's own colour
      ctx.moveTo(px, py - r); ctx.lineTo(px + r, py); ctx.lineTo(px, py + r); ctx.lineTo(px - r, py);
      ctx.closePath();
      ctx.fillStyle = '#e8741f';
      ctx.strokeStyle = '#6b2f05';
    } else {
      ctx.arc(px, py, CELL_PX * 0.28, 0, 2 * Math.PI);
      ctx.fillStyle = '#2f6db5';
      ctx.strokeStyle = '#123a66';
    }
    ctx.lineWidth = 2;
    ctx.fill();
    ctx.stroke();
  }
  ctx.font = isOwn ? 'bold 12px system-ui, sans-serif' : '12px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'bottom';
  const ty = py - CELL_PX * 0.45 - stack * 14;
  ctx.lineWidth = 3;
  ctx.strokeStyle = 'rgba(244, 241, 232, 0.9)';
  ctx.strokeText(p.name, px, ty);
  ctx.fillStyle = isOwn ? '#6b2f05' : '#123a66';
  ctx.fillText(p.name, px, ty);
  ctx.textAlign = 'start';
  ctx.textBaseline = 'alphabetic';
}

function canvasPoint(event) {
  const rect = map.canvas.getBoundingClientRect();
  return canvasToCell(event.clientX - rect.left, event.clientY - rect.top);
}

// ---------------------------------------------------------------------------
// The page around it.

function renderStatus() {
  const state = $('conn-state');
  state.dataset.state = app.phase;
  state.textContent = app.detail ? `${app.phase} (${app.detail})` : app.phase;
  $('tick').textContent = app.tick === null ? '–' : app.tick.toString();
  $('online').textContent = app.tick === null ? '–' : String(app.players.size);
  const own = app.me && app.players.get(app.me.id);
  $('whoami').textContent = app.me ? `${app.me.name}${own ? ` at (${own.x}, ${own.y})` : ''}` : '–';
  $('retry-now').hidden = !app.creds || Boolean(session.ws);
  $('logout').hidden = !app.creds;
  // What the map shows is as old as the last snapshot: say so while offline.
  $('map').classList.toggle('stale', app.phase !== 'online');
}

function showLogin(error) {
  $('game').hidden = true;
  $('login').hidden = false;
  const shown = $('login-error');
  shown.textContent = error;
  shown.hidden = !error;
  $('login-progress').hidden = true;
  setFormBusy(false);
  renderStatus();
}

function showGame() {
  // The login button that was pressed is about to vanish: keys go to the map.
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  $('login').hidden = true;
  $('game').hidden = false;
  $('login-password').value = '';
  setFormBusy(false);
  resizeCanvas();
  renderStatus();
}

function setFormBusy(busy, text = '') {
  for (const id of ['login-button', 'register-button', 'login-name', 'login-password']) $(id).disabled = busy;
  const progress = $('login-progress');
  progress.textContent = text;
  progress.hidden = !busy;
}

function submitLogin(event) {
  event.preventDefault();
  const register = event.submitter?.value === 'register';
  const name = wellFormed($('login-name').value);
  const password = wellFormed($('login-password').value);
  if (!name) return;
  $('login-error').hidden = true;
  clearWorld();
  setFormBusy(true, register ? `Registering ${name}…` : `Logging in as ${name}…`);
  connect({ name, password, register }, { resume: false });
}

// Read back by tests and by anyone curious in the console; it cannot change
// anything.
function snapshotOf(p) { return Object.freeze({ ...p }); }
window.fernwick = Object.freeze({
  get state() { return app.phase; },
  get me() {
    if (!app.me) return null;
    const own = app.players.get(app.me.id);
    return Object.freeze({ id: app.me.id, name: app.me.name, x: own ? own.x : null, y: own ? own.y : null });
  },
  get players() { return Object.freeze([...app.players.values()].map(snapshotOf)); },
  get tick() { return app.tick === null ? null : app.tick.toString(); },
  get chat() {
    return Object.freeze(app.chat.map((l) => Object.freeze({ ...l, stamp: l.stamp.toString() })));
  },
  get error() { return app.error; },
  get ready() { return app.codec !== null; },
  // Where a world cell is on the page, in viewport pixels.
  cellOnPage(x, y) {
    const rect = map.canvas.getBoundingClientRect();
    const { px, py } = cellToCanvas(x, y);
    return Object.freeze({ x: rect.left + px, y: rect.top + py });
  },
  // The page's own encoder and decoder; stamps go in and come out as decimal strings.
  codec: Object.freeze({
    encodeBatch(batch) { return Array.from(app.codec.encodeBatch(batch)); },
    decodeServerMessage(bytes) {
      const m = app.codec.decodeServerMessage(Uint8Array.from(bytes));
      return JSON.parse(JSON.stringify(m, (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
    },
  }),
});

async function start() {
  map.canvas = $('map');
  map.ctx = map.canvas.getContext('2d');
  new ResizeObserver(() => resizeCanvas()).observe(map.canvas);
  map.canvas.addEventListener('click', (event) => {
    const cell = canvasPoint(event);
    moveTo(cell.x, cell.y);
  });
  map.canvas.addEventListener('mousemove', (event) => { map.hover = canvasPoint(event); requestDraw(); });
  map.canvas.addEventListener('mouseleave', () => { map.hover = null; requestDraw(); });

  $('login-form').addEventListener('submit', submitLogin);
  $('chat-form').addEventListener('submit', submitChat);
  $('chat-input').addEventListener('input', updateChatCounter);
  $('logout').addEventListener('click', logOut);
  $('retry-now').addEventListener('click', retryNow);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('keyup', onKeyUp);
  window.addEventListener('blur', stopHolding);
  window.addEventListener('online', () => { if (session.retryTimer) retryNow(); });

  setFormBusy(true, 'Loading…');
  try {
    app.codec = await loadCodec();
  } catch (err) {
    setFormBusy(false);
    showLogin(`The game could not load its message schema (${err.message}). Reload to try again.`);
    return;
  }
  const saved = rememberedLogin();
  if (saved) {
    $('login-name').value = saved.name;
    setFormBusy(true, `Logging back in as ${saved.name}…`);
    connect({ ...saved, register: false }, { resume: true });
  } else {
    setFormBusy(false);
    renderStatus();
  }
}

start();
