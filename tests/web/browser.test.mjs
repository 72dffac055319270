// The board's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Boots, power cycles, the EEPROM pulled and edited, as a person would click them.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import puppeteer from 'puppeteer-core';

const VBOARD = process.env.VBOARD;
const FIRMWARE = process.env.FIRMWARE_ELF;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT = process.env.SCREENSHOT;
const WAIT = 20000;  // ms, for anything the board has to do

let dir, server, browser, page, url;
const serverLog = [];

// Starts `vboard serve` on a free port; resolves with its URL from the first line it prints.
function startServer(eeprom) {
  return new Promise((resolve, reject) => {
    server = spawn(VBOARD, ['serve', FIRMWARE, '--port', '0', '--eeprom', eeprom],
                   {stdio: ['ignore', 'pipe', 'pipe']});
    const timer = setTimeout(() => reject(new Error('vboard serve printed no address')), WAIT);
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      serverLog.push(String(d));
      const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
    server.stderr.on('data', (d) => serverLog.push(String(d)));
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`vboard serve exited ${code}`)); });
  });
}

function stopServer() {
  if (!server || server.exitCode !== null) return Promise.resolve(server ? server.exitCode : 0);
  return new Promise((resolve) => {
    const kill = setTimeout(() => server.kill('SIGKILL'), 10000);
    server.once('exit', (code) => { clearTimeout(kill); resolve(code); });
    server.kill('SIGTERM');
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vboard-browser-'));
  url = await startServer(join(dir, 'eeprom.bin'));
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: WAIT,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  page.on('pageerror', (e) => serverLog.push('page error: ' + e.message));
  await page.setViewport({width: 1600, height: 740});
  await page.goto(url, {waitUntil: 'load'});
});

after(async () => {
  if (browser) await browser.close();
  await stopServer();
  if (dir) rmSync(dir, {recursive: true, force: true});
});

// The text oracle beside the canvas reads `pattern`, and the canvas is pixel for pixel the
// server's own lcd.png (less the glass around it): what the page draws is what the LCD holds.
async function lcdShows(pattern) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('text').textContent),
                             {polling: 50}, pattern.source);
  await page.waitForFunction(async () => {
    const r = await fetch('/download/lcd.png');
    const png = await createImageBitmap(await r.blob());
    const off = new OffscreenCanvas(png.width, png.height);
    const o = off.getContext('2d');
    o.drawImage(png, 0, 0);
    const lcd = document.getElementById('lcd');
    const a = lcd.getContext('2d').getImageData(0, 0, lcd.width, lcd.height).data;
    const border = (png.width - lcd.width) / 2;
    const b = o.getImageData(border, border, lcd.width, lcd.height).data;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }, {polling: 200});
  return page.$eval('#text', (e) => e.textContent);
}

async function count() {
  const t = await lcdShows(/Reboot Count: \d+/);
  return Number(/Reboot Count: (\d+)/.exec(t)[1]);
}

// The page's fault controls are the server's table: one a row, in its order, with its
// label (the page holds none of its own), and each throws its switch on the board.
test('the fault controls are the server\'s table of switches', async (t) => {
  try {
    await page.waitForSelector('#conn.live');
    const faults = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).faults);
    const rows = await page.evaluate(async () => (await (await fetch('/api/state')).json()).fault_switches);
    assert.ok(rows.length > 0);
    const shown = await page.$$eval('#faults label', (ls) =>
      ls.map((l) => ({name: l.querySelector('input').dataset.fault, label: l.textContent.trim()})));
    assert.deepEqual(shown, rows.map(({name, label}) => ({name, label})));
    const script = await page.evaluate(async () => (await fetch('/app.js')).text());
    for (const {label} of rows) assert.ok(!script.includes(label), `app.js has its own "${label}"`);

    for (const {name} of rows) {
      for (const on of [true, false]) {
        await page.click(`input[data-fault="${name}"]`);
        const want = Object.fromEntries(rows.map((r) => [r.name, on && r.name === name]));
        for (let i = 0; i < 100 && JSON.stringify(await faults()) !== JSON.stringify(want); i++) {
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.deepEqual(await faults(), want, `${name} ${on ? 'on' : 'off'}`);
      }
    }
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    t.diagnostic('server: ' + serverLog.join(''));
    throw e;
  }
});

test('the page boots the board, counts power cycles, blinks code 1, edits the EEPROM', async (t) => {
  try {
    await page.waitForSelector('#conn.live');
    const n = await count();
    assert.equal(n, 0, 'a fresh EEPROM counts 0');

    await page.click('#cycle');
    await lcdShows(new RegExp(`Reboot Count: ${n + 1}\\b`));
    assert.equal(await page.$eval('#boots', (e) => e.textContent), '2');

    // The EEPROM switched off: the LED blinks code 1, lit and dark in turn. The seconds
    // before the code is known run as fast as the board goes, the blinking at real time.
    await page.click('input[data-fault="no-eeprom"]');
    await page.click('input[name=speed][value=max]');
    await page.click('#cycle');
    await page.waitForFunction(() => /blink code 1:/.test(document.getElementById('blink').textContent));
    await page.click('input[name=speed][value="1"]');
    await page.waitForFunction(() => document.querySelector('input[name=speed][value="1"]').checked);
    for (const lit of [true, false, true]) {
      await page.waitForFunction((l) => document.getElementById('led').classList.contains('lit') === l,
                                 {polling: 'mutation'}, lit);
    }
    await page.click('input[data-fault="no-eeprom"]');

    // Byte 0 set to 254 while the board is off; the next boot shows 255.
    await page.click('#off');
    await page.waitForSelector('input[data-offset="0"]:not([disabled])');
    await page.click('input[data-offset="0"]', {clickCount: 3});
    await page.keyboard.type('fe');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('error').textContent === '' &&
                                     !document.querySelector('input.changed'));
    assert.equal(readFileSync(join(dir, 'eeprom.bin'))[0], 254, 'the edit is in the EEPROM file');
    await page.click('#on');
    await lcdShows(/Reboot Count: 25\n5/);  // 17 characters wrap on the 16-column console
    await page.waitForFunction(() => document.querySelector('input[data-offset="0"]').value === 'ff');

    // The bus strip shows this boot; zooming narrows its range.
    await page.waitForFunction(() => /^boot 4:/.test(document.getElementById('strip-range').textContent));
    const whole = await page.$eval('#strip-range', (e) => e.textContent);
    await page.click('#zoom-in');
    assert.notEqual(await page.$eval('#strip-range', (e) => e.textContent), whole);
    await page.click('#zoom-all');

    // The picture for the README: the next boot, counted on from 255.
    await page.click('#cycle');
    await lcdShows(/Reboot Count: 0\b/);
    await page.waitForFunction(() => /^boot 5:/.test(document.getElementById('strip-range').textContent));
    if (SCREENSHOT) await page.screenshot({path: SCREENSHOT, fullPage: true});
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    t.diagnostic('server: ' + serverLog.join(''));
    throw e;
  }
  assert.equal(await stopServer(), 0, 'SIGTERM stops the server cleanly');
});
