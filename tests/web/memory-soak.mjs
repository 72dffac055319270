// The page left open: the server's resident memory and the page's JavaScript heap (after a
// forced collection) every few minutes, while the board runs at real-time pace. Reported
// only; bench/web-memory.sh runs it.
//   node memory-soak.mjs VBOARD IMAGE MINUTES [vboard serve options...]
import {spawn} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import puppeteer from 'puppeteer-core';

const [vboard, image, minutesArg, ...extra] = process.argv.slice(2);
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
  const t0 = Date.now();
  console.log('minute  server_rss_kB  page_js_heap_kB  dom_nodes  sse_messages  sim_s');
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
                `${String(messages).padStart(12)}  ${sim.toFixed(0).padStart(5)}`);
    if (m >= minutes) break;
  }
} finally {
  if (browser) await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  rmSync(dir, {recursive: true, force: true});
}
