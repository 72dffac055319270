// The boot's timeline (run --trace) and folded stacks (run --profile) opened in speedscope,
// the viewer the README names: its built page from node_modules, served by this test on
// loopback, in Debian's chromium. Nothing is fetched from anywhere else; each file is read
// without an error and shows the functions the boot runs in speedscope's own table.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {createServer} from 'node:http';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {dirname, join, normalize} from 'node:path';
import puppeteer from 'puppeteer-core';

const VBOARD = process.env.VBOARD;
const FIRMWARE = process.env.FIRMWARE_ELF;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WAIT = 60000;  // ms: speedscope reads the boot's 16 MB timeline in some seconds
const RELEASE = join(dirname(createRequire(import.meta.url).resolve('speedscope/package.json')),
                     'dist', 'release');

let dir, server, base, browser;

// speedscope's page and the profiles, and nothing else.
function serve(root, files) {
  return new Promise((resolve) => {
    server = createServer((req, res) => {
      const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
      const file = path.startsWith('/profiles/') ? files[path.slice('/profiles/'.length)]
        : path.includes('..') ? undefined : join(root, path);
      let body;
      try {
        body = file && readFileSync(file);
      } catch {
        body = undefined;
      }
      res.writeHead(body ? 200 : 404);
      res.end(body || '');
    });
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vboard-speedscope-'));
  const run = spawnSync(VBOARD, ['run', '--no-lcd', '--eeprom', '', FIRMWARE, '--trace',
                                 join(dir, 'boot.json'), '--profile', join(dir, 'boot.folded')],
                        {encoding: 'utf8', timeout: WAIT});
  assert.equal(run.status, 0, run.stdout + run.stderr);
  base = await serve(RELEASE, {'boot.json': join(dir, 'boot.json'), 'boot.folded': join(dir, 'boot.folded')});
  browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true, timeout: WAIT,
                                    args: ['--no-sandbox', '--disable-gpu']});
});

after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((r) => server.close(r));
  if (dir) rmSync(dir, {recursive: true, force: true});
});

// speedscope with the file opened through its #profileURL=, what it complained of, and the
// requests that went anywhere but this test's server (refused).
async function open(file, loaded) {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  // Tall enough that the sandwich table draws every row.
  await page.setViewport({width: 1400, height: 4000});
  const complaints = [], outside = [];
  page.on('pageerror', (e) => complaints.push('page error: ' + e.message));
  page.on('console', (m) => {
    // speedscope says each frame it cannot pair as a warning; WebGL's own are not its.
    if (m.type() === 'error' || (m.type() === 'warn' && !/WebGL|GL Driver|swiftshader/i.test(m.text()))) {
      complaints.push(`${m.type()}: ${m.text()}`);
    }
  });
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (r.url().startsWith(base + '/') || r.url().startsWith('data:') || r.url().startsWith('blob:')) {
      r.continue();
    } else {
      outside.push(r.url());
      r.abort();
    }
  });
  await page.goto(`${base}/index.html#profileURL=${encodeURIComponent('/profiles/' + file)}`, {waitUntil: 'load'});
  await page.waitForFunction((src) => new RegExp(src).test(document.body.innerText), {polling: 200},
                             loaded.source);
  const [sandwich] = await page.$$('xpath/.//div[contains(text(), "Sandwich")]');
  assert.ok(sandwich, 'speedscope shows its views');
  await sandwich.click();
  await page.waitForFunction(() => /Symbol Name/.test(document.body.innerText));
  return {page, complaints, outside};
}

// The symbols of the sandwich table, as speedscope lists them.
async function symbols(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return text.split('\n').filter((l) => l.startsWith('\t') && !/^\t[\d.,]+/.test(l)).map((l) => l.trim());
}

// The same once the table lists every one of `want` (a symbol matching by `has`), or as it
// stands when the wait runs out: speedscope fills the table's rows a while after its header.
async function symbolsHaving(page, want, has = (l, f) => l === f) {
  let listed = [];
  for (const end = Date.now() + WAIT; Date.now() < end;) {
    listed = await symbols(page);
    if (want.every((f) => listed.some((l) => has(l, f)))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return listed;
}

test('speedscope reads the folded stacks: every function, the boot\'s cycles in all', async () => {
  const {page, complaints, outside} = await open('boot.folded', /boot\.folded/);
  try {
    const folded = readFileSync(join(dir, 'boot.folded'), 'utf8').trim().split('\n');
    const frames = new Set(folded.flatMap((l) => l.slice(0, l.lastIndexOf(' ')).split(';')));
    const listed = await symbolsHaving(page, [...frames]);
    for (const f of ['main', 'systick_interrupt', 'spi_tx_rx', 'i2c_write']) assert.ok(listed.includes(f), f);
    assert.deepEqual(new Set(listed), frames);
    // The root's total is every cycle of the boot, as the file has them.
    const total = folded.reduce((n, l) => n + Number(l.slice(l.lastIndexOf(' ') + 1)), 0);
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(text.includes(`${total.toLocaleString('en-US')} (100%)`), `${total} in all`);
    assert.deepEqual(complaints, []);
    assert.deepEqual(outside, []);
  } finally {
    await page.close();
  }
});

test('speedscope reads the timeline: the core, the exceptions and both buses', async () => {
  const {page, complaints, outside} = await open('boot.json', /\(1\/4\)/);
  try {
    // One profile a track with slices, in the file's order; n goes to the next.
    const want = [
      [/core \(tid 1\)/, ['main', 'spi_tx_rx', 'i2c_write', 'glcd_write_data']],
      [/exceptions \(tid 2\)/, ['systick_interrupt']],
      [/I2C \(tid 3\)/, ['I2C 0xA0']],
      [/LCD \(tid 4\)/, ['data 0x00', 'command 0xB0']],
    ];
    for (const [i, [track, frames]] of want.entries()) {
      await page.waitForFunction((n) => document.body.innerText.includes(`(${n}/4)`), {}, i + 1);
      const text = await page.evaluate(() => document.body.innerText);
      assert.match(text, track);
      // A slice with arguments is named with them ("I2C 0xA0 {"bytes":...}").
      const named = (l, f) => l === f || l.startsWith(f + ' {');
      const listed = await symbolsHaving(page, frames, named);
      for (const f of frames) {
        assert.ok(listed.some((l) => named(l, f)), `${track}: ${f} in ${listed.slice(0, 20)}`);
      }
      await page.keyboard.press('n');
    }
    assert.deepEqual(complaints, []);
    assert.deepEqual(outside, []);
  } finally {
    await page.close();
  }
});
