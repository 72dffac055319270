// The page's debugger and GDB on `vboard serve --gdb`, one board under both: Debian's
// chromium (headless, puppeteer-core) on the page, Debian's gdb-multiarch on the GDB port.
// What the page says of the halted board (its PC, count, time, LCD) is what GDB's `monitor
// time` and `monitor lcd` say; what GDB does to the board (a step, a run, Ctrl-C, a
// breakpoint, a detach) the page shows. Every wait is bounded; all of it is stopped at the end.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import puppeteer from 'puppeteer-core';

const VBOARD = process.env.VBOARD;
const FIRMWARE = process.env.FIRMWARE_ELF;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const GDB = process.env.GDB || '/usr/bin/gdb-multiarch';
const WAIT = 20000;  // ms, for anything the board or GDB has to do

let dir, server, browser, page, gdb;
const log = [];

// `vboard serve --gdb 0`: resolves with the page's URL and the GDB port it prints.
function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(VBOARD, ['serve', FIRMWARE, '--port', '0', '--gdb', '0', '--eeprom',
                            join(dir, 'eeprom.bin')], {stdio: ['ignore', 'pipe', 'pipe']});
    const timer = setTimeout(() => reject(new Error('vboard serve printed no addresses')), WAIT);
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      log.push(String(d));
      const web = /http:\/\/127\.0\.0\.1:\d+\//.exec(out);
      const port = /GDB server on 127\.0\.0\.1:(\d+)/.exec(out);
      if (web && port) { clearTimeout(timer); resolve({url: web[0], port: Number(port[1])}); }
    });
    server.stderr.on('data', (d) => log.push(String(d)));
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`vboard serve exited ${code}`)); });
  });
}

function stopped(proc, signal) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc && proc.exitCode);
  return new Promise((resolve) => {
    const kill = setTimeout(() => proc.kill('SIGKILL'), 10000);
    proc.once('exit', (code) => { clearTimeout(kill); resolve(code); });
    proc.kill(signal);
  });
}

// gdb-multiarch read from a pipe: each command is followed by an echo of a mark of its
// own, and its output is what comes before the mark.
class Gdb {
  constructor() {
    this.proc = spawn(GDB, ['-nx', '-q', FIRMWARE], {stdio: ['pipe', 'pipe', 'pipe']});
    this.out = '';
    this.marks = 0;
    const take = (d) => { this.out += d; };
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
  }
  // Resolves with the command's output once GDB has done it (a continue: once it stopped).
  cmd(line) {
    const mark = `@@mark${++this.marks}@@`;
    this.proc.stdin.write(`${line}\necho ${mark}\\n\n`);
    return new Promise((resolve, reject) => {
      const end = Date.now() + WAIT;
      const look = () => {
        const at = this.out.indexOf(mark + '\n');
        if (at >= 0) {
          const text = this.out.slice(0, at);
          this.out = this.out.slice(at + mark.length + 1);
          resolve(text);
        } else if (Date.now() > end) {
          reject(new Error(`gdb: no end of "${line}" in ${WAIT} ms: ${this.out}`));
        } else {
          setTimeout(look, 20);
        }
      };
      look();
    });
  }
  // What `monitor time` says: the simulated time as it prints it, and the count.
  async time() {
    const m = /([\d.]+) ms simulated, (\d+) instructions/.exec(await this.cmd('monitor time'));
    assert.ok(m, 'monitor time answers');
    return {ms: m[1], instructions: Number(m[2])};
  }
  // The LCD's rows as `monitor lcd` reads them off the picture.
  async lcdRows() {
    return [...(await this.cmd('monitor lcd')).matchAll(/^ {2}\|(.*)\|$/gm)].map((m) => m[1]);
  }
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vboard-debug-'));
  const {url, port} = await startServer();
  browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true, timeout: WAIT,
                                    args: ['--no-sandbox', '--disable-gpu']});
  page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  page.on('pageerror', (e) => log.push('page error: ' + e.message));
  await page.goto(url, {waitUntil: 'load'});
  await page.waitForSelector('#conn.live');
  gdb = new Gdb();
  await gdb.cmd('set pagination off');
  await gdb.cmd('set confirm off');
  gdb.port = port;
});

after(async () => {
  if (gdb) {
    gdb.proc.stdin.end('quit\n');
    await stopped(gdb.proc, 'SIGTERM');
  }
  if (browser) await browser.close();
  await stopped(server, 'SIGTERM');
  if (dir) rmSync(dir, {recursive: true, force: true});
});

const debugState = () => page.$eval('#debug-state', (e) => e.textContent);

// The page's line for the halted board, once it shows `why`: {pc, instructions, ms}.
async function halted(why) {
  await page.waitForFunction((w) => document.getElementById('debug-state').textContent === 'halted' &&
                                    new RegExp(w).test(document.getElementById('debug-why').textContent),
                             {polling: 50}, why.source);
  const m = /^pc (0x[0-9A-F]+), (\d+) instructions, ([\d.]+) ms$/.exec(
    await page.$eval('#debug-where', (e) => e.textContent));
  assert.ok(m, 'the page says where the halted board is');
  return {pc: m[1], instructions: Number(m[2]), ms: m[3]};
}

// The halted board as the page shows it and as GDB reads it agree: the PC, the count and
// the time to the nanosecond, and the LCD's text row for row. (The page may have moved the
// board since GDB last read its registers.)
async function agree(where) {
  const t = await gdb.time();
  assert.deepEqual({instructions: where.instructions, ms: where.ms}, t, 'the page and monitor time');
  const pc = /0x([0-9a-f]+)/.exec(await gdb.cmd('maintenance flush register-cache\np/x $pc'));
  assert.equal(parseInt(pc[1], 16), parseInt(where.pc, 16), 'the page\'s PC and GDB\'s');
  const rows = await page.evaluate(async () => (await (await fetch('/api/state')).json()).text.rows);
  assert.deepEqual(await gdb.lcdRows(), rows, 'the page\'s text and monitor lcd');
  const shown = await page.$eval('#text', (e) => e.textContent);
  assert.equal(shown, rows.join('\n'));
}

test('the page pauses and steps the board GDB is connected to, and GDB agrees', async (t) => {
  try {
    // Connecting halts the board where it is, and the page says so.
    assert.match(await gdb.cmd(`target extended-remote :${gdb.port}`), /Remote debugging/);
    await page.waitForFunction(() => document.getElementById('debug-gdb').textContent === 'GDB connected');
    await agree(await halted(/^GDB connected$/));

    // A power cycle with GDB holding the board: halted at the reset handler, no
    // instruction run. Then on, one LCD byte at a time, and one instruction.
    await page.click('#cycle');
    const reset = await halted(/reset handler/);
    assert.equal(reset.instructions, 0);
    await agree(reset);
    let bytes = 0;
    for (let i = 0; i < 3; i++) {
      await page.click('#debug-lcd');
      await page.waitForFunction((n) => Number(document.getElementById('debug-lcd-bytes').textContent) > n,
                                 {polling: 50}, bytes);
      const at = await halted(/^the LCD took (data|a command) byte 0x[0-9A-F]{2}$/);
      const now = Number(await page.$eval('#debug-lcd-bytes', (e) => e.textContent));
      assert.equal(now, bytes + 1, 'one byte a click');
      bytes = now;
      await agree(at);
    }
    const before = await halted(/LCD took/);
    await page.click('#debug-step');
    await page.waitForFunction((n) => new RegExp(` ${n} instructions`).test(
      document.getElementById('debug-where').textContent), {polling: 50}, before.instructions + 1);
    await agree(await halted(/^one instruction$/));
    assert.equal(await page.$eval('#debug-pause', (b) => b.disabled), true, 'no pause while halted');

    // Run on through the boot, and pause it with the count on the LCD.
    await page.click('#debug-run');
    await page.waitForFunction(() => /Reboot Count: 1\b/.test(document.getElementById('text').textContent));
    assert.equal(await debugState(), 'running');
    assert.equal(await page.$eval('#debug-step', (b) => b.disabled), true, 'no step while running');
    await page.click('#debug-pause');
    await agree(await halted(/^paused$/));
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    t.diagnostic(log.join('').slice(-4000));
    throw e;
  }
});

test('GDB moves the board and the page follows', async (t) => {
  try {
    await gdb.cmd('stepi');
    await agree(await halted(/^GDB stepped$/));

    // GDB's continue runs the board as the page would (real time), until the page pauses
    // it: GDB is told SIGINT, and the page says where it stopped.
    const run = gdb.cmd('continue');
    await page.waitForFunction(() => document.getElementById('debug-state').textContent === 'running for GDB');
    assert.equal(await page.$eval('#debug-pause', (b) => b.disabled), false);
    await page.click('#debug-pause');
    assert.match(await run, /SIGINT/);
    await agree(await halted(/./));

    // Ctrl-C in GDB stops it the same way.
    const again = gdb.cmd('continue');
    await page.waitForFunction(() => document.getElementById('debug-state').textContent === 'running for GDB');
    gdb.proc.kill('SIGINT');
    assert.match(await again, /SIGINT/);
    await agree(await halted(/^GDB interrupted it$/));

    // A breakpoint of GDB's stops the page's own run; GDB sees the board where it stands.
    // (GDB puts its breakpoints in only while it runs the board, unless told to keep them.)
    await gdb.cmd('set breakpoint always-inserted on');
    assert.match(await gdb.cmd('break systick_interrupt'), /Breakpoint 1/);
    await page.click('#debug-run');
    const bp = await halted(/^a breakpoint at 0x/);
    await agree(bp);
    assert.match(await gdb.cmd('info symbol $pc'), /systick_interrupt/);
    await gdb.cmd('delete');

    // Detached, the board runs on, and the page says GDB has gone.
    await gdb.cmd('detach');
    await page.waitForFunction(() => document.getElementById('debug-state').textContent === 'running' &&
                                     document.getElementById('debug-gdb').textContent === 'no GDB connected');
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    t.diagnostic(log.join('').slice(-4000));
    throw e;
  }
  assert.equal(await stopped(server, 'SIGTERM'), 0, 'SIGTERM stops the server cleanly');
});
