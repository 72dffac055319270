// The page's bus strip: the lines of the boot as a logic analyser shows them. It shares
// the page's globals ($, state, showError) and is loaded after app.js.
'use strict';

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

wireStrip();
drawStrip();
