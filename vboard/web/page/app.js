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
drawLcd();
connect();
