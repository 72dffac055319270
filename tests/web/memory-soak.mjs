// The page left open: the server's resident memory and the page's JavaScript heap (after a
// forced collection) every few minutes, while the board runs at real-time pace. Reported
// only; bench/web-memory.sh runs it. With --use, the page is also used as a person would,
// every 20 s: a power cycle, a fault thrown and cleared, the speed changed, the board
// paused, stepped and run on, and each download taken (the bus trace three at once).
//   node memory-soak.mjs VBOARD IMAGE MINUTES [--use] [vboard serve options...]
import {spawn} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import puppeteer from 'puppeteer-core';

const [vboard, image, minutesArg, ...rest] = process.argv.slice(2);
const use = rest[0] === '--use';
const extra = use ? rest.slice(1) : rest;
const minutes = Number(minutesArg || 60);
const every = Math.max(1, Math.min(5, minutes / 6));  // minutes between samples
const dir = mkdtempSync(join(tmpdir(), 'vboard-soak-'));
const server = spawn(vboard, ['serve', image, '--port', '0', '--eeprom', join(dir, 'ee.bin'), ...extra],
                     {stdio: ['ignore', 'pipe', 'inherit']});
let browser;
const rssKb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]);

try {
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no address from vboard serve')), 20000);
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/[^ ]+\//.exec(out);
      if (m) { clearTimeout(t); resolve(m[0]); }
    });
  });
  browser = await puppeteer.launch({executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                    headless: true, args: ['--no-sandbox', '--disable-gpu'],
                                    protocolTimeout: 600000});
  const page = await browser.newPage();
  const cdp = await page.createCDPSession();
  await page.goto(url);
  let messages = 0;
  await page.exposeFunction('__count', () => { messages++; });
  await page.evaluate(() => {
    const es = new EventSource('/api/events');  // a second stream, only to count messages
    es.onmessage = () => window.__count();
  });
  // One round of use, through the page's own requests; the first failure is shown once.
  let rounds = 0, failed = '';
  const round = async () => {
    try {
      await page.evaluate(async () => {
        const post = (path, body) => fetch(path, {method: 'POST', body});
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        await post('/api/power', 'cycle');
        await wait(300);
        await post('/api/fault', 'slow-write=1');
        await post('/api/fault', 'slow-write=0');
        await post('/api/speed', '0.5');
        await post('/api/debug', 'pause');
        for (let i = 0; i < 5; i++) await post('/api/debug', 'step');
        await post('/api/debug', 'lcd-byte');
        await post('/api/debug', 'run');
        await post('/api/speed', '1');
        await Promise.all(['/download/boot.vcd', '/download/boot.vcd', '/download/boot.vcd',
                           '/download/lcd.png', '/download/eeprom.bin'].map(async (u) => (await fetch(u)).blob()));
      });
      rounds++;
    } catch (e) {
      if (!failed) console.log('# a round of use failed: ' + (failed = e.message));
    }
  };
  // Half a period off the samples (a whole number of periods apart), which then see the
  // server between two rounds, not in one.
  let user = null;
  if (use) {
    await round();
    await new Promise((r) => setTimeout(r, 10000));
    user = setInterval(round, 20000);
  }
  const t0 = Date.now();
  console.log('minute  server_rss_kB  page_js_heap_kB  dom_nodes  sse_messages  sim_s' + (use ? '  rounds' : ''));
  for (let m = 0; ; m += every) {
    if (m > 0) await new Promise((r) => setTimeout(r, every * 60000 - ((Date.now() - t0) - (m - every) * 60000)));
    let metrics = {JSHeapUsedSize: NaN, Nodes: NaN}, sim = NaN;
    try {  // a starved machine may keep the page from answering in time: note it and go on
      await cdp.send('HeapProfiler.collectGarbage');
      metrics = await page.metrics();
      sim = await page.evaluate(() => state.time ? state.time.sim_ms / 1000 : 0);
    } catch (e) {
      console.log('# sample failed: ' + e.message);
    }
    console.log(`${String(Math.round((Date.now() - t0) / 60000)).padStart(6)}  ${String(rssKb()).padStart(13)}  ` +
                `${String(Math.round(metrics.JSHeapUsedSize / 1024)).padStart(15)}  ${String(metrics.Nodes).padStart(9)}  ` +
                `${String(messages).padStart(12)}  ${sim.toFixed(0).padStart(5)}` +
                (use ? `  ${String(rounds).padStart(6)}` : ''));
    if (m >= minutes) break;
  }
  if (user) clearInterval(user);
} finally {
  if (browser) await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  rmSync(dir, {recursive: true, force: true});
}
