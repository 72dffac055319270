// The page's debugger: pause, one instruction, on to the LCD's next byte, run; and where
// the board stands, whoever moved it last (this page, another, or GDB on `serve --gdb`).
'use strict';

(() => {
  const el = (id) => document.getElementById(id);
  const buttons = ['debug-pause', 'debug-step', 'debug-lcd', 'debug-run'].map(el);

  function draw() {
    const d = state.debug;
    const on = !!(state.power && state.power.on);
    if (!d) return;
    const halted = on && d.state === 'halted';
    const running = on && !halted;
    el('debug-state').textContent = !on ? 'off'
      : d.state === 'gdb' ? 'running for GDB'
      : d.state === 'lcd-byte' ? 'running to the LCD\'s next byte'
      : d.state;
    el('debug-why').textContent = halted && d.why ? d.why : '';
    el('debug-where').textContent = halted
      ? `pc ${d.pc}, ${d.instructions} instructions, ${d.time_ms} ms` : '';
    el('debug-lcd-bytes').textContent = on && d.lcd_bytes !== null ? String(d.lcd_bytes) : '-';
    el('debug-gdb').textContent = d.gdb === null ? '' : d.gdb ? 'GDB connected' : 'no GDB connected';
    // While the link is down every control is off (app.js), whatever the board does.
    if (!linkUp) return;
    el('debug-pause').disabled = !running;
    el('debug-step').disabled = !halted;
    el('debug-lcd').disabled = !on || d.state === 'lcd-byte';
    el('debug-run').disabled = !on || d.state === 'running' || d.state === 'gdb';
  }

  for (const b of buttons) b.addEventListener('click', () => post('/api/debug', b.dataset.debug));
  window.addEventListener('board', (e) => {
    if ('debug' in e.detail || 'power' in e.detail) draw();
  });
  window.addEventListener('board-link', draw);
})();
