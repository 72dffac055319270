// The page's bus strip: the lines of the boot as a logic analyser shows them, with the
// buses decoded under them and two cursors. The decoding is the board's own (/api/bus, the
// transactions the timeline of `run --trace` records): the page only draws it. It shares
// the page's globals ($, state, linkUp, showError) and is loaded after app.js.
'use strict';

// ---- bus strip --------------------------------------------------------------------

const strip = {
  wires: [], end: 1, active: 1, t0: 0, t1: 1, boot: 0, loading: false,
  // The boot whose lines are drawn, when they were fetched, and whether it had settled.
  vcdBoot: 0, vcdAt: 0, vcdFinal: false,
  follow: true,          // the view spans the whole boot as it grows, until moved
  i2c: [], lcd: [], have: 0, busBoot: 0, dropped: 0, fetching: false,
  cursors: [null, null], next: 0,  // times in ns; the cursor a tap places next
};
const stripCanvas = $('strip');
const sctx = stripCanvas.getContext('2d');
const LABEL_W = 80;
const DECODED_H = 34;      // each decoded row
const NS_PER_CYCLE = 1000 / 72;
const SNAP_PX = 6;         // a cursor placed this close to an edge sits on it
const LIST_MAX = 200;      // rows of the decoded list at most
const CURSOR_COLOURS = ['#ffd84a', '#ff7ad9'];

// A VCD as written by the board: one-bit wires, times in ns.
function parseVcd(text) {
  const wires = [], byId = {};
  let t = 0, inDefs = true, last = 0;
  for (const line of text.split('\n')) {
    if (!line) continue;
    if (inDefs) {
      const m = /^\$var wire 1 (\S+) (\S+) \$end/.exec(line);
      if (m) {
        const w = {name: m[2], times: [], levels: [], initial: 0};
        byId[m[1]] = w;
        wires.push(w);
      } else if (line.startsWith('$enddefinitions')) {
        inDefs = false;
      }
      continue;
    }
    const c = line[0];
    if (c === '#') {
      t = Number(line.slice(1));
      last = t;
    } else if ((c === '0' || c === '1') && byId[line.slice(1)]) {
      const w = byId[line.slice(1)];
      if (t === 0 && w.times.length === 0) w.initial = c === '1' ? 1 : 0;
      else { w.times.push(t); w.levels.push(c === '1' ? 1 : 0); }
    }
  }
  return {wires, end: last};
}

// The whole boot so far: to the end of its activity on the lines and the buses.
function activeEnd() {
  let busy = 0;
  for (const w of strip.wires) if (w.times.length) busy = Math.max(busy, w.times[w.times.length - 1]);
  for (const list of [strip.i2c, strip.lcd]) if (list.length) busy = Math.max(busy, list[list.length - 1].t1);
  return Math.max(busy * 1.02, 1000);
}

function showWhole() {
  strip.active = activeEnd();
  strip.end = Math.max(strip.end, strip.active);
  strip.t0 = 0;
  strip.t1 = strip.active;
}

async function loadStrip() {
  if (strip.loading) return;
  strip.loading = true;
  try {
    const p = state.power;
    const boot = p ? p.boots : 0;
    const final = settled(p);
    const r = await fetch('/download/boot.vcd');
    if (!r.ok) throw new Error((await r.text()).trim());
    const {wires, end} = parseVcd(await r.text());
    strip.wires = wires;
    strip.end = Math.max(end, 1);
    strip.vcdBoot = boot;
    strip.vcdAt = Date.now();
    strip.vcdFinal = final;
    if (strip.boot !== boot) newBoot(boot);
    if (strip.follow) showWhole();
    drawStrip();
  } catch (e) {
    stripError(e);
  } finally {
    strip.loading = false;
  }
}

// A request that reached no server is the link's to tell (the header says it, and the line
// goes once the link is back); any other failure is said here.
function stripError(e) {
  if (linkUp) showError('bus strip: ' + e.message, false, e instanceof TypeError);
}

// Another boot: what was drawn of the last one goes, the view follows the new one.
function newBoot(boot) {
  strip.boot = boot;
  strip.follow = true;
  strip.cursors = [null, null];
  strip.next = 0;
  if (strip.vcdBoot !== boot) {
    strip.wires = [];
    strip.end = 1;
    // Its lines come once it settles, or in two seconds if it is still running then (a
    // boot at real time is done long before).
    strip.vcdAt = Date.now();
  }
  if (strip.busBoot !== boot) {
    strip.i2c = [];
    strip.lcd = [];
    strip.have = 0;
    strip.dropped = 0;
    strip.busBoot = boot;
  }
  // At once, not a frame later: the list never shows the last boot under this one's range.
  if ($('bus-decoded').open) drawList();
}

// Times in core cycles (72 a microsecond), on the strip in ns.
function decoded(t) {
  const d = {bus: t.bus, time: t.time, end: t.end, t0: t.time * NS_PER_CYCLE, t1: t.end * NS_PER_CYCLE};
  if (t.bus === 'lcd') {
    d.name = (t.command ? 'command ' : 'data ') + hex2(t.byte);
    d.command = t.command;
    d.byte = t.byte;
  } else {
    d.name = t.name;
    d.bytes = t.bytes;
    d.items = t.items.map((i) => ({...i, t0: i.time * NS_PER_CYCLE, t1: i.end * NS_PER_CYCLE,
                                   ta: (i.ack_time || 0) * NS_PER_CYCLE}));
  }
  return d;
}

function hex2(v) {
  return '0x' + v.toString(16).toUpperCase().padStart(2, '0');
}

// What the board has decoded of this boot and the page lacks, page by page.
async function fetchBus() {
  if (strip.fetching) return;
  strip.fetching = true;
  try {
    for (let pages = 0; pages < 100; pages++) {
      const r = await fetch(`/api/bus?from=${strip.have}`);
      if (!r.ok) throw new Error((await r.text()).trim());
      const b = await r.json();
      if (b.boot !== strip.busBoot) {
        // The board has booted again since: start over on its boot.
        if (b.boot !== strip.boot) newBoot(b.boot);
        strip.busBoot = b.boot;
        strip.i2c = [];
        strip.lcd = [];
        strip.have = 0;
        continue;
      }
      for (const t of b.transactions) {
        const d = decoded(t);
        (d.bus === 'lcd' ? strip.lcd : strip.i2c).push(d);
      }
      strip.have = b.to;
      strip.dropped = b.dropped;
      if (b.to >= b.total || b.transactions.length === 0) break;
    }
    if (strip.follow) showWhole();
    drawStrip();
  } catch (e) {
    stripError(e);
  } finally {
    strip.fetching = false;
  }
}

function firstAtOrAfter(times, t) {
  let lo = 0, hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// The first transaction of a list (in time order) that ends at or after t.
function firstEndingAfter(list, t) {
  let lo = 0, hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].t1 < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

function fmtNs(ns) {
  if (ns >= 1e6) return (ns / 1e6).toFixed(3) + ' ms';
  if (ns >= 1e3) return (ns / 1e3).toFixed(3) + ' µs';
  return ns.toFixed(0) + ' ns';
}

// To the nanosecond, for the cursors.
function fmtExact(ns) {
  const a = Math.abs(ns), sign = ns < 0 ? '−' : '';
  if (a >= 1e6) return sign + (a / 1e6).toFixed(6) + ' ms';
  if (a >= 1e3) return sign + (a / 1e3).toFixed(3) + ' µs';
  return sign + a.toFixed(0) + ' ns';
}

// Core cycles as the timeline writes them: microseconds, the cycle's fraction to 6 digits.
function usOf(cycles) {
  return `${Math.floor(cycles / 72)}.${String(Math.floor((cycles % 72) * 1e6 / 72)).padStart(6, '0')}`;
}

function plotGeometry() {
  const W = stripCanvas.clientWidth || 1000;
  const plotW = W - LABEL_W;
  return {W, plotW, k: plotW / (strip.t1 - strip.t0)};
}

const xOf = (t, g) => LABEL_W + (t - strip.t0) * g.k;

// A box with the longest of its labels that fits.
function box(x0, x1, y0, y1, colour, labels) {
  const w = x1 - x0;
  sctx.fillStyle = colour + '40';
  sctx.fillRect(x0, y0, Math.max(w, 1), y1 - y0);
  if (w < 3) return;
  sctx.strokeStyle = colour;
  sctx.strokeRect(x0 + 0.5, y0 + 0.5, w - 1, y1 - y0 - 1);
  for (const l of labels) {
    if (sctx.measureText(l).width + 4 <= w) {
      sctx.fillStyle = '#eef';
      sctx.fillText(l, x0 + 2, y1 - (y1 - y0 - 10) / 2 - 1);
      return;
    }
  }
}

function drawWires(g, H0) {
  const n = strip.wires.length;
  if (!n) return;
  const rowH = H0 / n;
  const {t0, t1} = strip;
  const W = g.W;
  strip.wires.forEach((w, row) => {
    const yTop = row * rowH + 4, yBot = (row + 1) * rowH - 4;
    sctx.fillStyle = '#9ab';
    sctx.fillText(w.name, 4, yBot - 2);
    sctx.strokeStyle = w.name === 'LED' ? '#ff6060' : '#6f6';
    sctx.fillStyle = sctx.strokeStyle;
    const y = (l) => (l ? yTop : yBot);
    let i = firstAtOrAfter(w.times, t0);
    let level = i > 0 ? w.levels[i - 1] : w.initial;
    let x = LABEL_W;
    // Edges closer than a pixel are drawn as one filled column.
    let busy = false;
    sctx.beginPath();
    sctx.moveTo(x, y(level));
    for (; i < w.times.length && w.times[i] <= t1; i++) {
      const nx = LABEL_W + Math.floor((w.times[i] - t0) * g.k);
      if (nx <= x) {
        busy = true;
        level = w.levels[i];
        continue;
      }
      if (busy) {
        sctx.fillRect(x, yTop, 1, yBot - yTop);
        sctx.moveTo(x, y(level));
        busy = false;
      }
      sctx.lineTo(nx, y(level));
      level = w.levels[i];
      sctx.lineTo(nx, y(level));
      x = nx;
    }
    if (busy) {
      sctx.fillRect(x, yTop, 1, yBot - yTop);
      sctx.moveTo(x, y(level));
    }
    sctx.lineTo(W, y(level));
    sctx.stroke();
  });
}

// An I2C transfer part by part where there is room (S, address and direction, each byte
// and its acknowledge, Sr, P), else one box named by its address.
function drawI2c(g, y0, y1) {
  const list = strip.i2c;
  for (let i = firstEndingAfter(list, strip.t0); i < list.length && list[i].t0 <= strip.t1; i++) {
    const t = list[i];
    const x0 = xOf(t.t0, g), x1 = xOf(t.t1, g);
    if (x1 - x0 < 14 * t.items.length) {
      box(x0, x1, y0, y1, '#6fd66f', [t.name + ': ' + t.bytes, t.name, 'I2C']);
      continue;
    }
    // The transfer in words on a line of its own above its parts, which are often too
    // short to carry their own labels (the firmware waits between bytes).
    sctx.fillStyle = '#6fd66f';
    sctx.fillRect(x0, y0, Math.max(x1 - x0, 1), 1);
    for (const l of [t.name + ': ' + t.bytes, t.name]) {
      if (sctx.measureText(l).width + 4 <= x1 - x0) {
        sctx.fillStyle = '#cfe';
        sctx.fillText(l, Math.max(x0, LABEL_W) + 2, y0 + 10);
        break;
      }
    }
    const yParts = y0 + 12;
    for (const it of t.items) {
      const a = xOf(it.t0, g), b = xOf(it.t1, g);
      if (it.kind === 'start') box(a, b, yParts, y1, '#6fd66f', ['START', 'S']);
      else if (it.kind === 'repeated-start') box(a, b, yParts, y1, '#6fd66f', ['repeated START', 'Sr']);
      else if (it.kind === 'stop') box(a, b, yParts, y1, '#6fd66f', ['STOP', 'P']);
      else {
        const m = xOf(it.ta, g), h = hex2(it.value).slice(2);
        const labels = it.kind === 'address'
          ? [`address ${hex2(it.value)} ${it.value & 1 ? 'read' : 'write'}`,
             `${hex2(it.value)} ${it.value & 1 ? 'R' : 'W'}`, `${h} ${it.value & 1 ? 'R' : 'W'}`, h]
          : [`data ${hex2(it.value)}`, hex2(it.value), h];
        box(a, m, yParts, y1, it.kind === 'address' ? '#e0c050' : '#4ac0e0', labels);
        box(m, b, yParts, y1, it.ack ? '#6fd66f' : '#ff6060', it.ack ? ['ACK', 'A'] : ['NACK', 'N']);
      }
    }
  }
}

// Each byte the LCD took: command or data as A0 said. Thousands a boot: bytes that fall on
// one pixel are drawn as one column.
function drawLcdBytes(g, y0, y1) {
  const list = strip.lcd;
  let lastX = -1;
  for (let i = firstEndingAfter(list, strip.t0); i < list.length && list[i].t0 <= strip.t1; i++) {
    const t = list[i];
    const x0 = xOf(t.t0, g), x1 = xOf(t.t1, g);
    const colour = t.command ? '#f0a040' : '#4ac0e0';
    if (x1 - x0 < 3) {
      const x = Math.floor(x0);
      if (x === lastX) continue;
      lastX = x;
      sctx.fillStyle = colour;
      sctx.fillRect(x, y0 + 4, 1, y1 - y0 - 8);
      continue;
    }
    const h = hex2(t.byte).slice(2);
    box(x0, x1, y0, y1, colour, [t.name, (t.command ? 'C ' : 'D ') + h, h]);
  }
}

function drawCursors(g, H) {
  strip.cursors.forEach((c, i) => {
    if (c === null || c < strip.t0 || c > strip.t1) return;
    const x = Math.round(xOf(c, g)) + 0.5;
    sctx.strokeStyle = CURSOR_COLOURS[i];
    sctx.beginPath();
    sctx.moveTo(x, 0);
    sctx.lineTo(x, H - 18);
    sctx.stroke();
    sctx.fillStyle = CURSOR_COLOURS[i];
    sctx.fillRect(x + 1, 0, 12, 14);
    sctx.fillStyle = '#10161a';
    sctx.fillText('AB'[i], x + 3, 11);
  });
}

function drawStrip() {
  const g = plotGeometry();
  if (stripCanvas.width !== g.W) stripCanvas.width = g.W;
  const H = stripCanvas.height;
  sctx.fillStyle = '#10161a';
  sctx.fillRect(0, 0, g.W, H);
  sctx.font = '12px monospace';
  sctx.lineWidth = 1;
  const wiresH = H - 20 - 2 * DECODED_H;
  drawWires(g, wiresH);
  const rows = [['I2C', drawI2c], ['LCD', drawLcdBytes]];
  rows.forEach(([name, fn], r) => {
    const y0 = wiresH + r * DECODED_H + 2, y1 = y0 + DECODED_H - 4;
    sctx.fillStyle = '#9ab';
    sctx.fillText(name, 4, y1 - 8);
    sctx.save();
    sctx.beginPath();
    sctx.rect(LABEL_W, y0, g.plotW, y1 - y0);
    sctx.clip();
    fn(g, y0, y1);
    sctx.restore();
  });
  sctx.fillStyle = '#9ab';
  // As many time labels as fit without touching.
  const {t0, t1} = strip;
  const ticks = Math.max(2, Math.min(8, Math.floor(g.plotW / 90)));
  for (let j = 0; j <= ticks; j++) {
    const x = LABEL_W + (g.plotW * j) / ticks;
    sctx.fillRect(x, H - 18, 1, 4);
    const label = fmtNs(t0 + ((t1 - t0) * j) / ticks);
    sctx.fillText(label, Math.min(x, g.W - sctx.measureText(label).width - 2), H - 3);
  }
  drawCursors(g, H);
  const running = state.power && state.power.on && state.power.boots === strip.boot &&
                  !state.power.idle && !state.power.fault;
  $('strip-range').textContent =
    `boot ${strip.boot}: ${fmtNs(t0)} to ${fmtNs(t1)} of ${fmtNs(strip.end)}` +
    (running ? ', running' : '') +
    (strip.dropped ? `; ${strip.dropped} transactions past the board's cap not shown` : '');
  drawReadout();
  listSoon();
}

function drawReadout() {
  const [a, b] = strip.cursors;
  let s = '';
  if (a !== null) s += `A at ${fmtExact(a)}`;
  if (b !== null) s += `${s ? ', ' : ''}B at ${fmtExact(b)}`;
  if (a !== null && b !== null) {
    s += `: B − A = ${fmtExact(b - a)}`;
    if (b !== a) s += ` (${Number((1e9 / Math.abs(b - a)).toPrecision(4))} Hz)`;
  }
  $('strip-cursors').textContent = s || 'Click or tap the strip to place cursor A, then B.';
}

// The transactions in view as text: what the canvas shows, for a screen reader (and to
// read exact times off). Rebuilt only while it is open, at most once a frame.
let listPending = false;
function listSoon() {
  if (listPending || !$('bus-decoded').open) return;
  listPending = true;
  requestAnimationFrame(() => { listPending = false; drawList(); });
}

function drawList() {
  const inView = [];
  const lists = [];
  if ($('list-i2c').checked) lists.push(strip.i2c);
  if ($('list-lcd').checked) lists.push(strip.lcd);
  for (const list of lists) {
    for (let i = firstEndingAfter(list, strip.t0); i < list.length && list[i].t0 <= strip.t1; i++) {
      inView.push(list[i]);
    }
  }
  inView.sort((p, q) => p.time - q.time);
  // Each row zooms the strip onto its transaction.
  const rows = inView.slice(0, LIST_MAX).map((t) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.className = 'row';
    b.textContent = `${usOf(t.time)} µs, ${usOf(t.end - t.time)} µs long: ` +
      (t.bus === 'lcd' ? `LCD ${t.name}` : `${t.name}: ${t.bytes}`);
    b.disabled = !linkUp;  // as every control, while the server does not answer
    b.addEventListener('click', () => showTransaction(t));
    li.append(b);
    return li;
  });
  $('bus-list').replaceChildren(...rows);
  $('bus-count').textContent = inView.length > LIST_MAX
    ? `The first ${LIST_MAX} of ${inView.length} transactions in view (zoom in for the rest):`
    : `${inView.length} transactions in view:`;
}

// The transaction across the middle four fifths of the view.
function showTransaction(t) {
  const span = Math.max((t.t1 - t.t0) / 0.8, 100);
  strip.follow = false;
  strip.t0 = Math.max(t.t0 - span * 0.1, 0);
  strip.t1 = strip.t0 + span;
  drawStrip();
}

// The time under x, on the nearest edge of a wire or a decoded part when one is close.
function timeAt(x) {
  const g = plotGeometry();
  const t = strip.t0 + (x - LABEL_W) / g.k;
  const reach = SNAP_PX / g.k;
  let best = t, bestD = reach;
  const consider = (c) => {
    const d = Math.abs(c - t);
    if (d <= bestD) { best = c; bestD = d; }
  };
  for (const w of strip.wires) {
    const i = firstAtOrAfter(w.times, t - reach);
    for (let j = i; j < w.times.length && w.times[j] <= t + reach; j++) consider(w.times[j]);
  }
  for (const list of [strip.i2c, strip.lcd]) {
    for (let i = firstEndingAfter(list, t - reach); i < list.length && list[i].t0 <= t + reach; i++) {
      consider(list[i].t0);
      consider(list[i].t1);
      for (const it of list[i].items || []) {
        consider(it.t0);
        consider(it.t1);
        if (it.ta) consider(it.ta);
      }
    }
  }
  return Math.min(Math.max(best, 0), strip.end);
}

function placeCursor(x) {
  const t = timeAt(x);
  let i = strip.next;
  // Both placed: the nearer one moves.
  if (strip.cursors[0] !== null && strip.cursors[1] !== null) {
    i = Math.abs(strip.cursors[0] - t) <= Math.abs(strip.cursors[1] - t) ? 0 : 1;
  }
  strip.cursors[i] = t;
  strip.next = i === 0 ? 1 : 0;
  drawStrip();
}

// The cursor whose line is within reach of x, or -1.
function cursorNear(x) {
  const g = plotGeometry();
  let found = -1, bestD = SNAP_PX + 2;
  strip.cursors.forEach((c, i) => {
    if (c === null) return;
    const d = Math.abs(xOf(c, g) - x);
    if (d <= bestD) { found = i; bestD = d; }
  });
  return found;
}

function zoom(factor, atX) {
  strip.follow = false;
  const plotW = stripCanvas.clientWidth - LABEL_W;
  const f = atX === undefined ? 0.5 : Math.min(Math.max((atX - LABEL_W) / plotW, 0), 1);
  const span = strip.t1 - strip.t0;
  const at = strip.t0 + span * f;
  const next = Math.min(Math.max(span * factor, 100), strip.end);
  strip.t0 = at - next * f;
  strip.t1 = strip.t0 + next;
  pan(0);
}

function pan(dt) {
  if (dt) strip.follow = false;
  const span = strip.t1 - strip.t0;
  strip.t0 = Math.min(Math.max(strip.t0 + dt, 0), strip.end - span);
  strip.t1 = strip.t0 + span;
  drawStrip();
}

function wireStrip() {
  $('zoom-in').onclick = () => zoom(0.25);
  $('zoom-out').onclick = () => zoom(4);
  $('zoom-all').onclick = () => { strip.follow = true; showWhole(); drawStrip(); };
  $('strip-reload').onclick = loadStrip;
  $('cursor-clear').onclick = () => { strip.cursors = [null, null]; strip.next = 0; drawStrip(); };
  $('bus-decoded').addEventListener('toggle', listSoon);
  for (const id of ['list-i2c', 'list-lcd']) $(id).addEventListener('change', listSoon);
  stripCanvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(e.deltaY < 0 ? 0.5 : 2, e.offsetX);
  }, {passive: false});
  // A mouse, a pen or one finger drags the strip, or a cursor when it starts on one; two
  // fingers pinch it. A tap that does not move places a cursor.
  const pointers = new Map();
  let pinch = null;
  let gesture = null;  // {x, moved, multi, cursor}
  const spread = () => {
    const [a, b] = [...pointers.values()];
    return {d: Math.max(Math.abs(a.x - b.x), 1), x: (a.x + b.x) / 2};
  };
  stripCanvas.addEventListener('pointerdown', (e) => {
    stripCanvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, {x: e.offsetX});
    pinch = pointers.size === 2 ? spread() : null;
    if (pointers.size === 1) gesture = {x: e.offsetX, moved: false, multi: false, cursor: cursorNear(e.offsetX)};
    else if (gesture) gesture.multi = true;
  });
  const lift = (e) => {
    pointers.delete(e.pointerId);
    pinch = pointers.size === 2 ? spread() : null;
    if (pointers.size === 0 && gesture) {
      const g = gesture;
      gesture = null;
      if (e.type === 'pointerup' && !g.moved && !g.multi) placeCursor(e.offsetX);
    }
  };
  stripCanvas.addEventListener('pointerup', lift);
  stripCanvas.addEventListener('pointercancel', lift);
  stripCanvas.addEventListener('pointermove', (e) => {
    const p = pointers.get(e.pointerId);
    if (!p) return;
    if (gesture && Math.abs(e.offsetX - gesture.x) > 3) gesture.moved = true;
    if (pointers.size === 1 && gesture && gesture.cursor >= 0) {
      if (gesture.moved) {
        strip.cursors[gesture.cursor] = timeAt(e.offsetX);
        drawStrip();
      }
    } else if (pointers.size === 1) {
      const k = (strip.t1 - strip.t0) / (stripCanvas.clientWidth - LABEL_W);
      pan((p.x - e.offsetX) * k);
    }
    p.x = e.offsetX;
    if (pointers.size === 2 && pinch) {
      const now = spread();
      zoom(pinch.d / now.d, now.x);
      pinch = now;
    }
  });
  // + and - zoom, the arrows move, wherever the focus is but in a field; on the strip, a
  // and b put a cursor in the middle of the view, Escape takes both away.
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const span = strip.t1 - strip.t0;
    const onStrip = document.activeElement === stripCanvas;
    if (e.key === '+' || e.key === '=') zoom(0.5);
    else if (e.key === '-' || e.key === '_') zoom(2);
    else if (onStrip && e.key === 'ArrowLeft') pan(-span / 10);
    else if (onStrip && e.key === 'ArrowRight') pan(span / 10);
    else if (onStrip && (e.key === 'a' || e.key === 'b')) {
      strip.cursors[e.key === 'a' ? 0 : 1] = (strip.t0 + strip.t1) / 2;
      drawStrip();
    } else if (onStrip && e.key === 'Escape') $('cursor-clear').click();
    else return;
    e.preventDefault();
  });
  window.addEventListener('resize', drawStrip);
}

// Live as the board runs: each new boot clears the strip, its decoded transactions come as
// the board decodes them, its lines every few seconds while it runs and once it has
// settled (idle, blinking its code, or powered off).
function maybeLoadStrip() {
  const p = state.power;
  if (!p) return;
  if (p.boots !== strip.boot && p.on) {
    newBoot(p.boots);
    drawStrip();
  }
  const b = state.bus;
  if (b && (b.boot !== strip.busBoot || b.transactions > strip.have)) fetchBus();
  if (strip.vcdBoot !== p.boots || !strip.vcdFinal) {
    if (settled(p) || Date.now() - strip.vcdAt > 2000) loadStrip();
  }
}

function settled(p) {
  return !p || !p.on || p.idle || !!p.fault || (state.led && state.led.code !== null);
}

wireStrip();
drawStrip();
