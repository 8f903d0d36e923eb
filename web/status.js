// The operator's status page: reads /status.json once a second and shows its
// figures and a map of every player's position. When a read fails the last
// figures stay, greyed, under a plain "unreachable".

const POLL_MS = 1000;
const FETCH_TIMEOUT_MS = 2500;
const LABELLED_DOTS = 40;   // up to this many players the map names them

const $ = (id) => document.getElementById(id);
const count = new Intl.NumberFormat('en');
const decimal = new Intl.NumberFormat('en', { minimumFractionDigits: 1, maximumFractionDigits: 2 });

const page = { last: null, lastAt: 0, failing: false, reason: '' };

function ms(value) { return `${decimal.format(value)} ms`; }

function bytes(value) {
  if (value < 10 * 1024) return `${count.format(value)} B`;
  if (value < 10 * 1024 * 1024) return `${decimal.format(value / 1024)} KiB`;
  return `${decimal.format(value / 1024 / 1024)} MiB`;
}

function duration(seconds) {
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d) return `${d}d ${h}h ${m}m`;
  if (h) return `${h}h ${m}m`;
  if (m) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

function show(id, text, title = '') {
  const el = $(id);
  el.textContent = text;
  if (title) el.title = title; else el.removeAttribute('title');
}

function render(s) {
  show('version', String(s.version));
  show('uptime', duration(s.uptime_seconds));
  show('tick', String(s.tick));
  show('players-online', count.format(s.players_online));
  show('connections', `${count.format(s.connections.tcp)} / ${count.format(s.connections.websocket)}`);
  show('tick-ms', `${ms(s.tick_ms.p50)} / ${ms(s.tick_ms.p99)}`);
  show('frame-bytes', bytes(s.frame_bytes_per_tick), `${count.format(s.frame_bytes_per_tick)} bytes`);
  show('failed-writes', `${count.format(s.failed_writes.last_minute)} / ${count.format(s.failed_writes.total)}`);
  show('logins', `${count.format(s.per_minute.logins)} (${count.format(s.per_minute.login_refusals)})`);
  show('registrations', `${count.format(s.per_minute.registrations)} (${count.format(s.per_minute.registration_refusals)})`);
  show('store-ms', `${ms(s.store_ms.p50)} / ${ms(s.store_ms.p99)}`);
  show('missed', count.format(s.missed_in_row));
  show('connections-refused',
       `${count.format(s.connections_refused.last_minute)} / ${count.format(s.connections_refused.total)}`);
  drawPositions(s.positions);
}

function renderReach() {
  const reach = $('reach');
  if (page.failing) {
    reach.dataset.state = 'unreachable';
    reach.textContent = page.lastAt
      ? `unreachable (${page.reason}); figures from ${new Date(page.lastAt).toLocaleTimeString()}`
      : `unreachable (${page.reason})`;
  } else if (page.last && !page.last.healthy) {
    reach.dataset.state = 'unhealthy';
    reach.textContent = 'unhealthy';
  } else if (page.last) {
    reach.dataset.state = 'ok';
    reach.textContent = 'healthy';
  }
  if (page.lastAt) show('updated', new Date(page.lastAt).toLocaleTimeString());
  document.getElementById('figures').classList.toggle('stale', page.failing);
  $('positions').classList.toggle('stale', page.failing);
}

async function poll() {
  let status = null;
  try {
    const res = await fetch('/status.json', { cache: 'no-store', signal: AbortSignal.timeout(FETCH_TIMEOUT_MS) });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    status = await res.json();
  } catch (err) {
    page.failing = true;
    page.reason = err.name === 'TimeoutError' ? 'no answer'
      : err instanceof SyntaxError ? 'not JSON'
        : err.message.startsWith('HTTP') ? err.message
          : 'no connection';
  }
  if (status) {
    try {
      render(status);
      page.last = status;
      page.lastAt = Date.now();
      page.failing = false;
    } catch (err) {
      console.error('fernwick status: figures not understood:', err);
      page.failing = true;
      page.reason = 'figures not understood';
    }
  }
  renderReach();
  setTimeout(poll, POLL_MS);
}

// ---------------------------------------------------------------------------
// The map scales to the box around everyone, keeps cells square, and puts y
// downward as the game does. Thousands of dots are one path each colour.

const positions = { canvas: null, ctx: null, list: [] };

function drawPositions(list) {
  positions.list = list;
  const { canvas, ctx } = positions;
  const rect = canvas.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(rect.width * ratio) || canvas.height !== Math.round(rect.height * ratio)) {
    canvas.width = Math.round(rect.width * ratio);
    canvas.height = Math.round(rect.height * ratio);
  }
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  const w = rect.width;
  const h = rect.height;
  ctx.clearRect(0, 0, w, h);
  if (!list.length) {
    $('positions-extent').textContent = '(nobody online)';
    return;
  }

  let minX = Infinity; let maxX = -Infinity; let minY = Infinity; let maxY = -Infinity;
  for (const p of list) {
    if (p.x < minX) minX = p.x;
    if (p.x > maxX) maxX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.y > maxY) maxY = p.y;
  }
  $('positions-extent').textContent = `x ${minX} to ${maxX}, y ${minY} to ${maxY}`;
  const pad = 24;
  const spanX = Math.max(maxX - minX, 1);
  const spanY = Math.max(maxY - minY, 1);
  const scale = Math.min((w - 2 * pad) / spanX, (h - 2 * pad) / spanY, 24);
  const offX = (w - spanX * scale) / 2 - minX * scale;
  const offY = (h - spanY * scale) / 2 - minY * scale;
  const at = (p) => [offX + p.x * scale, offY + p.y * scale];

  // The origin, when in view, as a faint cross.
  const [ox, oy] = at({ x: 0, y: 0 });
  ctx.strokeStyle = '#e6e0d0';
  ctx.lineWidth = 1;
  if (ox >= 0 && ox <= w) { ctx.beginPath(); ctx.moveTo(ox, 0); ctx.lineTo(ox, h); ctx.stroke(); }
  if (oy >= 0 && oy <= h) { ctx.beginPath(); ctx.moveTo(0, oy); ctx.lineTo(w, oy); ctx.stroke(); }

  const r = list.length > 1000 ? 1.5 : 3;
  ctx.fillStyle = '#2f6db5';
  ctx.beginPath();
  for (const p of list) {
    const [x, y] = at(p);
    ctx.moveTo(x + r, y);
    ctx.arc(x, y, r, 0, 2 * Math.PI);
  }
  ctx.fill();

  if (list.length <= LABELLED_DOTS) {
    ctx.fillStyle = '#1f2328';
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    for (const p of list) {
      const [x, y] = at(p);
      ctx.fillText(p.name, x, y - r - 3);
    }
  }
}

positions.canvas = $('positions');
positions.ctx = positions.canvas.getContext('2d');
new ResizeObserver(() => drawPositions(positions.list)).observe(positions.canvas);
poll();
