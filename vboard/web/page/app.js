// The board's page: what the server streams, drawn; the controls, posted back.
'use strict';

const SCALE = 4;           // canvas pixels per LCD pixel
const LCD_W = 128, LCD_H = 64;
const GLASS = '#b8c99a', INK = '#1e262a', GLASS_OFF = '#8d9a78';

const $ = (id) => document.getElementById(id);
const state = {};
let linkUp = false;  // the event stream is open

// A 500 is a save that failed: the line goes once the file is saved again. A request
// that reached no server is the link's to tell: its line goes once the link is back.
let errorIsSave = false;
let errorIsLink = false;

function showError(msg, save = false, link = false) {
  $('error').textContent = msg || '';
  errorIsSave = save && !!msg;
  errorIsLink = link && !!msg;
}

async function send(path, method, body, type) {
  try {
    const r = await fetch(path, {method, body, headers: {'Content-Type': type}});
    const t = (await r.text()).trim();
    showError(r.ok ? '' : t, r.status === 500);
    return r.ok;
  } catch (e) {
    // Once the page knows the link is down the header says so, and only it.
    if (linkUp) showError('the board did not answer: ' + e.message, false, true);
    return false;
  }
}

function post(path, body) {
  return send(path, 'POST', body, 'text/plain');
}

// ---- LCD --------------------------------------------------------------------------

const lcd = $('lcd').getContext('2d');

function drawLcd() {
  const on = state.power && state.power.on;
  const visible = state.lcd && state.lcd.visible;
  lcd.fillStyle = on ? GLASS : GLASS_OFF;
  lcd.fillRect(0, 0, LCD_W * SCALE, LCD_H * SCALE);
  if (!visible) return;
  lcd.fillStyle = INK;
  for (let band = 0; band < LCD_H / 8; band++) {
    const hex = state['band' + band];
    if (!hex) continue;
    for (let x = 0; x < LCD_W; x++) {
      const col = parseInt(hex.substr(2 * x, 2), 16);
      if (!col) continue;
      for (let bit = 0; bit < 8; bit++) {
        // A thin gap between pixels, as on the glass (and in lcd.png).
        if (col & (1 << bit)) lcd.fillRect(x * SCALE, (8 * band + bit) * SCALE, SCALE - 1, SCALE - 1);
      }
    }
  }
}

function drawText() {
  const t = state.text;
  $('text').textContent = t ? t.rows.join('\n') : '';
  $('cursor').textContent = t && t.cursor ? `cursor at row ${t.cursor[0]}, column ${t.cursor[1]}` : '';
}

// ---- LED, power, time -------------------------------------------------------------

// Said in words as well as in colour.
function setLit(lit) {
  $('led').classList.toggle('lit', lit);
  $('led').setAttribute('aria-label', lit ? 'LED lit' : 'LED dark');
  $('led-state').textContent = lit ? 'lit' : 'dark';
}

// Updates come every 50 ms or so, the firmware's blink unit is shorter: the edges each
// update carries are replayed at their own spacing (scaled by the speed), a batch behind.
const ledReplay = {boot: -1, last: -1, timers: new Set()};

// Edges still waiting to be shown go when the board stops, the speed changes or another
// boot begins: the LED then shows what the board's does.
function dropReplay() {
  for (const id of ledReplay.timers) clearTimeout(id);
  ledReplay.timers.clear();
  if (state.led) setLit(state.led.lit);
}

function drawLed() {
  const l = state.led;
  if (!l) return;
  const boots = state.power ? state.power.boots : 0;
  if (ledReplay.boot !== boots) {
    ledReplay.boot = boots;
    ledReplay.last = -1;
    dropReplay();
  }
  const fresh = (l.edges || []).filter((e) => e[0] > ledReplay.last);
  const on = state.power ? state.power.on : true;
  if (!on || !state.speed || fresh.length < 2) {
    dropReplay();
  } else {
    const base = fresh[0][0];
    for (const [t, lit] of fresh) {
      const id = setTimeout(() => {
        ledReplay.timers.delete(id);
        setLit(lit === 1);
      }, (t - base) / state.speed);
      ledReplay.timers.add(id);
    }
  }
  if (fresh.length) ledReplay.last = fresh[fresh.length - 1][0];
  // The decoded text names its code itself ("code 1: long, short; ...").
  $('blink').textContent = l.code !== null ? `blink ${l.blinks}` : l.blinks ? l.blinks : '';
}

function fmt(ms, digits) {
  return ms === null || ms === undefined ? '-' : ms.toFixed(digits);
}

function drawPower() {
  const p = state.power;
  if (!p) return;
  if (!p.on) dropReplay();
  $('power').textContent = p.on ? 'on' : 'off';
  $('boots').textContent = p.boots;
  let s = '';
  if (p.fault) s = 'core fault: ' + p.fault;
  else if (!p.on) s = 'powered off';
  else if (p.idle) s = `idle since ${fmt(p.idle_ms, 3)} ms`;
  else s = 'running';
  $('state').textContent = s;
  for (const b of document.querySelectorAll('[data-power]')) {
    const w = b.dataset.power;
    b.disabled = !linkUp || (w === 'on' && p.on) || ((w === 'off' || w === 'cut') && !p.on);
  }
  drawEepromLock();
}

function drawTime() {
  const t = state.time;
  if (!t) return;
  $('sim').textContent = fmt(t.sim_ms, 1);
  $('wall').textContent = fmt(t.boot_wall_ms / 1000, 1);
  $('uptime').textContent = fmt(t.wall_ms / 1000, 0);
}

function drawSpeed() {
  dropReplay();
  const s = state.speed;
  const v = s === 0 ? 'max' : String(s);
  for (const r of document.querySelectorAll('input[name=speed]')) r.checked = r.value === v;
  if (s > 0 && document.activeElement !== $('speed-factor')) $('speed-factor').value = Math.log10(s);
  $('speed-now').textContent = s === 0 ? 'as fast as possible' : s === 1 ? 'real time'
    : `${Number((1 / s).toPrecision(3))}x slower`;
}

// The slider is a factor on a log scale: 0 real time, -1 ten times slower, -3 a thousand.
function speedFromSlider() {
  const f = Number((10 ** Number($('speed-factor').value)).toPrecision(3));
  post('/api/speed', String(Math.max(f, 0.001)));
}

// ---- faults -----------------------------------------------------------------------

// The controls are the server's table of switches, in its order, with its labels.
function buildFaults() {
  const box = $('faults');
  box.replaceChildren();
  for (const row of state.fault_switches || []) {
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.dataset.fault = row.name;
    input.addEventListener('change', () => post('/api/fault', `${row.name}=${input.checked ? 1 : 0}`));
    const label = document.createElement('label');
    label.append(input, ' ' + row.label);
    box.append(label);
  }
  drawFaults();
}

function drawFaults() {
  const on = state.faults || {};
  for (const input of $('faults').querySelectorAll('input[data-fault]')) {
    if (document.activeElement !== input) input.checked = !!on[input.dataset.fault];
  }
}

// ---- EEPROM -----------------------------------------------------------------------

const cells = [];

function buildEeprom() {
  const table = $('eeprom');
  const head = table.insertRow();
  head.append(document.createElement('th'));
  for (let c = 0; c < 16; c++) {
    const th = document.createElement('th');
    th.textContent = c.toString(16);
    head.append(th);
  }
  for (let r = 0; r < 16; r++) {
    const row = table.insertRow();
    const th = document.createElement('th');
    th.textContent = (16 * r).toString(16).padStart(2, '0');
    row.append(th);
    for (let c = 0; c < 16; c++) {
      const i = 16 * r + c;
      const input = document.createElement('input');
      input.maxLength = 2;
      input.spellcheck = false;
      input.dataset.offset = i;
      input.title = `byte ${i} (0x${i.toString(16).padStart(2, '0')})`;
      input.setAttribute('aria-label', `EEPROM byte ${i}`);
      input.addEventListener('change', () => editByte(i, input));
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') input.blur(); });
      row.insertCell().append(input);
      cells.push(input);
    }
  }
}

async function editByte(i, input) {
  const v = input.value.trim();
  if (!/^[0-9a-fA-F]{1,2}$/.test(v)) {
    showError(`byte ${i}: two hex digits, 00 to ff`);
    drawEeprom(true);
    return;
  }
  input.classList.add('changed');
  // Refused (the file not written, say): the byte shows what the board still holds.
  if (!await post('/api/eeprom', `offset=${i}&value=0x${v}`)) drawEeprom(true);
  input.classList.remove('changed');
}

function drawEeprom(force) {
  const hex = state.eeprom;
  if (!hex) return;
  for (let i = 0; i < 256; i++) {
    const input = cells[i];
    if (!force && document.activeElement === input) continue;
    input.value = hex.substr(2 * i, 2);
  }
}

// A whole image from a file, as a programmer loads one: 256 bytes, while the board is off.
async function uploadEeprom() {
  const input = $('eeprom-upload');
  const file = input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size !== 256) {
    showError(`${file.name}: an EEPROM image is exactly 256 bytes, not ${file.size}`);
    return;
  }
  await send('/api/eeprom', 'PUT', await file.arrayBuffer(), 'application/octet-stream');
}

function drawFile() {
  const f = state.file;
  $('file-error').textContent = f && !f.saved ? `Not saved: ${f.error}` : '';
  if (f && f.saved && errorIsSave) showError('');
}

function drawEepromLock() {
  const off = linkUp && state.power && !state.power.on;
  for (const input of cells) input.disabled = !off;
  $('eeprom-upload').disabled = !off;
  $('eeprom-hint').textContent = off
    ? 'The board is off: click a byte, type two hex digits, Enter.'
    : 'Read only while the board runs: power it off to edit.';
}

// ---- bus strip --------------------------------------------------------------------

const strip = {wires: [], end: 1, active: 1, t0: 0, t1: 1, boot: 0, loading: false};
const stripCanvas = $('strip');
const sctx = stripCanvas.getContext('2d');
const LABEL_W = 80;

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

async function loadStrip() {
  if (strip.loading) return;
  strip.loading = true;
  try {
    const r = await fetch('/download/boot.vcd');
    if (!r.ok) throw new Error((await r.text()).trim());
    const {wires, end} = parseVcd(await r.text());
    strip.wires = wires;
    strip.end = Math.max(end, 1);
    // The boot's own activity, not the quiet time since it settled.
    let busyUntil = 0;
    for (const w of wires) if (w.times.length) busyUntil = Math.max(busyUntil, w.times[w.times.length - 1]);
    strip.active = Math.min(strip.end, Math.max(busyUntil * 1.02, 1000));
    strip.t0 = 0;
    strip.t1 = strip.active;
    strip.boot = state.power ? state.power.boots : 0;
    drawStrip();
  } catch (e) {
    showError('bus strip: ' + e.message);
  } finally {
    strip.loading = false;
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

function fmtNs(ns) {
  if (ns >= 1e6) return (ns / 1e6).toFixed(3) + ' ms';
  if (ns >= 1e3) return (ns / 1e3).toFixed(3) + ' µs';
  return ns.toFixed(0) + ' ns';
}

function drawStrip() {
  const W = stripCanvas.clientWidth || 1000;
  if (stripCanvas.width !== W) stripCanvas.width = W;
  const H = stripCanvas.height;
  sctx.fillStyle = '#10161a';
  sctx.fillRect(0, 0, W, H);
  const n = strip.wires.length;
  if (!n) return;
  const rowH = (H - 20) / n;
  const plotW = W - LABEL_W;
  const {t0, t1} = strip;
  const k = plotW / (t1 - t0);
  sctx.font = '12px monospace';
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
      const nx = LABEL_W + Math.floor((w.times[i] - t0) * k);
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
  sctx.fillStyle = '#9ab';
  // As many time labels as fit without touching.
  const ticks = Math.max(2, Math.min(8, Math.floor(plotW / 90)));
  for (let j = 0; j <= ticks; j++) {
    const x = LABEL_W + (plotW * j) / ticks;
    sctx.fillRect(x, H - 18, 1, 4);
    const label = fmtNs(t0 + ((t1 - t0) * j) / ticks);
    sctx.fillText(label, Math.min(x, W - sctx.measureText(label).width - 2), H - 3);
  }
  $('strip-range').textContent =
    `boot ${strip.boot}: ${fmtNs(t0)} to ${fmtNs(t1)} of ${fmtNs(strip.end)}`;
}

function zoom(factor, atX) {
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
  const span = strip.t1 - strip.t0;
  strip.t0 = Math.min(Math.max(strip.t0 + dt, 0), strip.end - span);
  strip.t1 = strip.t0 + span;
  drawStrip();
}

function wireStrip() {
  $('zoom-in').onclick = () => zoom(0.25);
  $('zoom-out').onclick = () => zoom(4);
  $('zoom-all').onclick = () => { strip.t0 = 0; strip.t1 = strip.active; drawStrip(); };
  $('strip-reload').onclick = loadStrip;
  stripCanvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(e.deltaY < 0 ? 0.5 : 2, e.offsetX);
  }, {passive: false});
  // A mouse, a pen or one finger drags the strip; two fingers pinch it.
  const pointers = new Map();
  let pinch = null;
  const spread = () => {
    const [a, b] = [...pointers.values()];
    return {d: Math.max(Math.abs(a.x - b.x), 1), x: (a.x + b.x) / 2};
  };
  stripCanvas.addEventListener('pointerdown', (e) => {
    stripCanvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, {x: e.offsetX});
    pinch = pointers.size === 2 ? spread() : null;
  });
  const lift = (e) => {
    pointers.delete(e.pointerId);
    pinch = pointers.size === 2 ? spread() : null;
  };
  stripCanvas.addEventListener('pointerup', lift);
  stripCanvas.addEventListener('pointercancel', lift);
  stripCanvas.addEventListener('pointermove', (e) => {
    const p = pointers.get(e.pointerId);
    if (!p) return;
    if (pointers.size === 1) {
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
  // + and - zoom, the arrows move, wherever the focus is but in a field.
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const span = strip.t1 - strip.t0;
    if (e.key === '+' || e.key === '=') zoom(0.5);
    else if (e.key === '-' || e.key === '_') zoom(2);
    else if (document.activeElement === stripCanvas && e.key === 'ArrowLeft') pan(-span / 10);
    else if (document.activeElement === stripCanvas && e.key === 'ArrowRight') pan(span / 10);
    else return;
    e.preventDefault();
  });
  window.addEventListener('resize', drawStrip);
}

// The strip shows a boot once it has settled: idle, blinking its code, or powered off.
function maybeLoadStrip() {
  const p = state.power;
  if (!p || p.boots === strip.boot) return;
  const settled = !p.on || p.idle || p.fault || (state.led && state.led.code !== null);
  if (settled) loadStrip();
}

// ---- the stream -------------------------------------------------------------------

const draw = {
  time: drawTime, speed: drawSpeed, power: drawPower, fault_switches: buildFaults,
  faults: drawFaults, text: drawText, led: drawLed, lcd: drawLcd,
  eeprom: () => drawEeprom(false), file: drawFile,
};

function apply(diff) {
  Object.assign(state, diff);
  const done = new Set();
  for (const key of Object.keys(diff)) {
    const fn = key.startsWith('band') || key === 'power' ? drawLcd : null;
    if (fn && !done.has(fn)) { fn(); done.add(fn); }
    const d = draw[key];
    if (d && !done.has(d)) { d(); done.add(d); }
  }
  maybeLoadStrip();
  window.dispatchEvent(new CustomEvent('board', {detail: diff}));  // for the other panels
}

// The link to the server. While it is down the board shown is only the last one seen:
// greyed, its controls off, and the header says so, the one place that does.

function setLink(up) {
  linkUp = up;
  document.body.classList.toggle('offline', !up);
  const c = $('conn');
  c.textContent = up ? 'live' : 'disconnected: the server does not answer, trying again';
  c.classList.toggle('live', up);
  c.classList.toggle('down', !up);
  for (const el of document.querySelectorAll('main button, main input')) el.disabled = !up;
  if (errorIsLink) showError('');
  if (up) {
    drawPower();
    drawEepromLock();
  }
  window.dispatchEvent(new CustomEvent('board-link'));
}

function connect() {
  const es = new EventSource('/api/events');
  es.onopen = () => setLink(true);
  es.onmessage = (e) => apply(JSON.parse(e.data));
  es.onerror = () => {
    setLink(false);
    // A refused stream (too many pages open) is not tried again by the browser itself.
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  };
}

function wireControls() {
  for (const b of document.querySelectorAll('[data-power]')) {
    b.addEventListener('click', () => post('/api/power', b.dataset.power));
  }
  for (const r of document.querySelectorAll('input[name=speed]')) {
    r.addEventListener('change', () => post('/api/speed', r.value));
  }
  $('eeprom-upload').addEventListener('change', uploadEeprom);
  $('speed-factor').addEventListener('change', speedFromSlider);
}

buildEeprom();
wireControls();
wireStrip();
drawLcd();
drawStrip();
connect();
