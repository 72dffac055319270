// The board's page in a real browser: Debian's chromium, headless, driven by puppeteer-core.
// Boots, power cycles, the EEPROM pulled and edited, as a person would click them.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import {existsSync, mkdtempSync, rmSync, readFileSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';
import puppeteer from 'puppeteer-core';

const VBOARD = process.env.VBOARD;
const FIRMWARE = process.env.FIRMWARE_ELF;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT = process.env.SCREENSHOT;
const WAIT = 20000;  // ms, for anything the board has to do
const PHONE = {width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2};
const DESKTOP = {width: 1600, height: 740};
const SCENARIOS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'scenarios');
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let dir, server, browser, page, url;
const serverLog = [];

// Starts `vboard serve` on `port` (a free one by default); resolves with its URL from the
// first line it prints.
function startServer(eeprom, port = 0) {
  return new Promise((resolve, reject) => {
    server = spawn(VBOARD, ['serve', FIRMWARE, '--port', String(port), '--eeprom', eeprom],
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
  await page.setViewport(DESKTOP);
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

// A control clicked once the page is live and the control takes clicks: a page behind on
// a busy machine may have greyed its controls for a moment while its stream came back.
async function press(selector, options) {
  await page.waitForSelector('#conn.live');
  await page.waitForSelector(`${selector}:not([disabled])`);
  await page.click(selector, options);
}

// The strip's box once nothing moves it (the panels above change height as the board
// runs), so that the mouse lands where it aims.
async function settledStripBox() {
  await page.$eval('#strip', (e) => e.scrollIntoView({block: 'center'}));
  let last = null;
  for (let i = 0; i < 50; i++) {
    const box = await (await page.$('#strip')).boundingBox();
    if (last && box.x === last.x && box.y === last.y && box.width === last.width) return box;
    last = box;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  return last;
}

// What the page, the board and the server showed when a step failed, as the test's
// diagnostics.
async function diagnose(t) {
  t.diagnostic('shown: ' + await shown());
  t.diagnostic('server: ' + serverLog.join(''));
}

async function shown() {
  try {
    const page_ = await page.evaluate(() => ({
      conn: document.getElementById('conn').className + ' ' + document.getElementById('conn').textContent,
      power: document.getElementById('power').textContent,
      boots: document.getElementById('boots').textContent,
      text: document.getElementById('text').textContent,
      error: document.getElementById('error').textContent,
    }));
    const board = await page.evaluate(async () => {
      const s = await (await fetch('/api/state')).json();
      return {time: s.time, power: s.power, text: s.text, faults: s.faults, eeprom0: s.eeprom.slice(0, 2)};
    }).catch((e) => 'no state: ' + e.message);
    return JSON.stringify({page: page_, board});
  } catch (e) {
    return 'page unreadable: ' + e.message;
  }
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
    // The controls are built from the first state the stream brings, which may come after
    // the link shows live.
    await page.waitForFunction((n) => document.querySelectorAll('#faults label').length === n,
                               {}, rows.length);
    const shown = await page.$$eval('#faults label', (ls) =>
      ls.map((l) => ({name: l.querySelector('input').dataset.fault, label: l.textContent.trim()})));
    assert.deepEqual(shown, rows.map(({name, label}) => ({name, label})));
    const script = await page.evaluate(async () => (await fetch('/app.js')).text());
    for (const {label} of rows) assert.ok(!script.includes(label), `app.js has its own "${label}"`);

    for (const {name} of rows) {
      for (const on of [true, false]) {
        await press(`input[data-fault="${name}"]`);
        const want = Object.fromEntries(rows.map((r) => [r.name, on && r.name === name]));
        for (let i = 0; i < 100 && JSON.stringify(await faults()) !== JSON.stringify(want); i++) {
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.deepEqual(await faults(), want, `${name} ${on ? 'on' : 'off'}`);
      }
    }
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  }
});

test('the page boots the board, counts power cycles, blinks code 1, edits the EEPROM', async (t) => {
  try {
    await page.waitForSelector('#conn.live');
    const n = await count();
    assert.equal(n, 0, 'a fresh EEPROM counts 0');

    await press('#cycle');
    await lcdShows(new RegExp(`Reboot Count: ${n + 1}\\b`));
    assert.equal(await page.$eval('#boots', (e) => e.textContent), '2');

    // The EEPROM switched off: the LED blinks code 1, lit and dark in turn. The seconds
    // before the code is known run as fast as the board goes, the blinking at real time.
    const controlsAt = () => page.$eval('section.controls', (e) => {
      const r = e.getBoundingClientRect();
      return [r.x + window.scrollX, r.y + window.scrollY];
    });
    const before = await controlsAt();
    await press('input[data-fault="no-eeprom"]');
    await press('input[name=speed][value=max]');
    await press('#cycle');
    await page.waitForFunction(() => /blink code 1:/.test(document.getElementById('blink').textContent));
    await press('input[name=speed][value="1"]');
    await page.waitForFunction(() => document.querySelector('input[name=speed][value="1"]').checked);
    for (const lit of [true, false, true]) {
      await page.waitForFunction((l) => document.getElementById('led').classList.contains('lit') === l,
                                 {polling: 'mutation'}, lit);
    }
    // The code's description, longer than the LCD's row, leaves the controls where they
    // were: a click aimed at one while the periods count up lands on it.
    assert.deepEqual(await controlsAt(), before, 'the controls keep their place as the LED blinks');
    await press('input[data-fault="no-eeprom"]');

    // Byte 0 set to 254 while the board is off; the next boot shows 255.
    await press('#off');
    await page.waitForSelector('input[data-offset="0"]:not([disabled])');
    await press('input[data-offset="0"]', {clickCount: 3});
    await page.keyboard.type('fe');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('error').textContent === '' &&
                                     !document.querySelector('input.changed'));
    assert.equal(readFileSync(join(dir, 'eeprom.bin'))[0], 254, 'the edit is in the EEPROM file');
    await press('#on');
    await lcdShows(/Reboot Count: 25\n5/);  // 17 characters wrap on the 16-column console
    await page.waitForFunction(() => document.querySelector('input[data-offset="0"]').value === 'ff');

    // The bus strip shows this boot; zooming narrows its range.
    await page.waitForFunction(() => /^boot 4:/.test(document.getElementById('strip-range').textContent));
    const whole = await page.$eval('#strip-range', (e) => e.textContent);
    await press('#zoom-in');
    assert.notEqual(await page.$eval('#strip-range', (e) => e.textContent), whole);
    await press('#zoom-all');

    // The picture for the README: the next boot, counted on from 255.
    await press('#cycle');
    await lcdShows(/Reboot Count: 0\b/);
    await page.waitForFunction(() => /^boot 5:/.test(document.getElementById('strip-range').textContent));
    if (SCREENSHOT) await page.screenshot({path: SCREENSHOT, fullPage: true});
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  }
  assert.equal(await stopServer(), 0, 'SIGTERM stops the server cleanly');
});

// The server stopped (by the test above): the page says so in one place, greys the board
// and disables its controls; a request then changes nothing and adds no second message.
// Once a server answers again on the same port, all of it comes back by itself.
test('a stopped server shows, and the page comes back with it', async (t) => {
  try {
    await page.waitForSelector('#conn.down');
    assert.match(await page.$eval('#conn', (e) => e.textContent), /^disconnected/);
    assert.ok(await page.$eval('body', (b) => b.classList.contains('offline')));
    const live = await page.$$eval('main button, main input', (els) => els.filter((e) => !e.disabled).length);
    assert.equal(live, 0, 'every control is off while the link is down');
    assert.equal(await page.evaluate(() => post('/api/power', 'cycle')), false);
    assert.equal(await page.$eval('#error', (e) => e.textContent), '', 'the header alone says it');

    url = await startServer(join(dir, 'eeprom.bin'), new URL(url).port);
    await page.waitForSelector('#conn.live', {timeout: WAIT});
    assert.ok(!(await page.$eval('body', (b) => b.classList.contains('offline'))));
    await page.waitForFunction(() => document.getElementById('power').textContent === 'on');
    assert.equal(await page.$eval('#cycle', (b) => b.disabled), false);
    assert.equal(await page.$eval('#on', (b) => b.disabled), true, 'power on stays off while on');
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  }
});

// A file of 256 bytes loaded from the page while the board is off, as a programmer would;
// a file of another size is refused with a line that says why, and changes nothing.
test('the page loads an EEPROM image from a file', async (t) => {
  try {
    await press('#off');
    await page.waitForSelector('#eeprom-upload:not([disabled])');
    const wrong = join(dir, 'short.bin');
    writeFileSync(wrong, Buffer.alloc(100));
    const input = await page.$('#eeprom-upload');
    await input.uploadFile(wrong);
    await page.waitForFunction(() => /short\.bin: an EEPROM image is exactly 256 bytes, not 100/
      .test(document.getElementById('error').textContent));
    const image = Buffer.alloc(256, 7);
    image[0] = 41;
    const good = join(dir, 'image.bin');
    writeFileSync(good, image);
    await input.uploadFile(good);
    await page.waitForFunction(() => document.querySelector('input[data-offset="0"]').value === '29');
    assert.deepEqual(readFileSync(join(dir, 'eeprom.bin')), image, 'the file holds the image');
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
    await press('#on');
    await lcdShows(/Reboot Count: 42\b/);
  } catch (e) {
    await diagnose(t);
    throw e;
  }
});

// The I2C transfers and LCD bytes of `vboard run --trace` of a boot from this EEPROM image,
// in time order, each as the page lists it: "TS µs, DUR µs long: WHAT".
function tracedBus(eeprom) {
  const trace = join(dir, 'trace.json');
  const run = spawnSync(VBOARD, ['run', '--no-lcd', '--eeprom', eeprom, FIRMWARE, '--trace', trace],
                        {encoding: 'utf8', timeout: WAIT});
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const names = {};
  const events = JSON.parse(readFileSync(trace, 'utf8')).traceEvents;
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names[e.tid] = e.args.name;
  const rows = [];
  for (const e of events) {
    if (e.ph !== 'X' || (names[e.tid] !== 'I2C' && names[e.tid] !== 'LCD')) continue;
    const what = names[e.tid] === 'LCD' ? `LCD ${e.name}` : `${e.name}: ${e.args.bytes}`;
    rows.push({ts: e.ts, dur: e.dur, text: `${e.ts.toFixed(6)} µs, ${e.dur.toFixed(6)} µs long: ${what}`});
  }
  return rows.sort((a, b) => a.ts - b.ts);
}

const listCount = () => page.$eval('#bus-count', (e) => e.textContent);

// The strip decodes the boot as it runs, with the board's own decoder: once the boot is
// done it lists the transactions `run --trace` records of the same boot, time for time,
// and two cursors put on a transfer's ends give its length.
test('the strip decodes the bus live, as the board records it, with cursors', async (t) => {
  try {
    await page.waitForFunction(() => /^idle/.test(document.getElementById('state').textContent));
    // The next boot starts from the EEPROM as it now is.
    const image = join(dir, 'before-boot.bin');
    writeFileSync(image, readFileSync(join(dir, 'eeprom.bin')));
    const want = tracedBus(image);
    assert.ok(want.length > 1000, `${want.length} transactions`);

    await page.evaluate(() => { document.getElementById('bus-decoded').open = true; });
    await page.$eval('#speed-factor', (s) => { s.value = '-2'; s.dispatchEvent(new Event('change')); });
    await page.waitForFunction(() => document.getElementById('speed-now').textContent === '100x slower');
    const boot = Number(await page.$eval('#boots', (e) => e.textContent)) + 1;
    await press('#cycle');
    // Live: transactions listed while the boot still runs.
    await page.waitForFunction((b) => {
      const range = document.getElementById('strip-range').textContent;
      const n = /(\d+) transactions in view/.exec(document.getElementById('bus-count').textContent);
      return range.startsWith(`boot ${b}:`) && /running/.test(range) && n && Number(n[1]) > 0;
    }, {}, boot);
    const early = Number(/(\d+) transactions/.exec(await listCount())[1]);
    assert.ok(early < want.length, `${early} of ${want.length} while running`);
    await press('input[name=speed][value=max]');
    await page.waitForFunction(() => /^idle/.test(document.getElementById('state').textContent));
    await page.waitForFunction((n) => new RegExp(`^The first 200 of ${n} transactions in view`)
      .test(document.getElementById('bus-count').textContent), {}, want.length);
    await press('input[name=speed][value="1"]');

    // The whole boot in view: its first rows are the trace's first, and everything the
    // page holds to draw is the trace's, in order.
    const rows = await page.$$eval('#bus-list li', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(rows, want.slice(0, 200).map((w) => w.text));
    const held = await page.evaluate(() => [...strip.i2c, ...strip.lcd].sort((a, b) => a.time - b.time)
      .map((d) => `${usOf(d.time)} µs, ${usOf(d.end - d.time)} µs long: ` +
                  (d.bus === 'lcd' ? `LCD ${d.name}` : `${d.name}: ${d.bytes}`)));
    assert.equal(held.length, want.length);
    for (let i = 0; i < want.length; i++) assert.equal(held[i], want[i].text, `transaction ${i}`);

    // The I2C transfers alone, then the shortest one from its row: a click on each of its
    // ends puts a cursor on it.
    await press('#list-lcd');
    const transfers = want.filter((w) => / I2C 0x/.test(w.text));
    await page.waitForFunction((n) => document.getElementById('bus-count').textContent === `${n} transactions in view:`,
                               {}, transfers.length);
    assert.deepEqual(await page.$$eval('#bus-list li', (ls) => ls.map((l) => l.textContent)),
                     transfers.map((w) => w.text));
    const i2c = [...transfers].sort((a, b) => a.dur - b.dur)[0];
    await page.evaluate((text) => [...document.querySelectorAll('#bus-list button')]
      .find((b) => b.textContent === text).click(), i2c.text);
    const [v0, v1] = await stripRange();
    assert.ok(v0 <= i2c.ts * 1000 && v1 >= (i2c.ts + i2c.dur) * 1000, `${v0} to ${v1}`);
    // The mouse reaches only what the window shows.
    const box = await settledStripBox();
    const labels = await page.evaluate(() => LABEL_W);
    const plotW = box.width - labels;
    await page.mouse.click(box.x + labels + plotW * 0.1, box.y + 20);
    await page.mouse.click(box.x + labels + plotW * 0.9, box.y + 20);
    const ms = (us) => (us / 1000).toFixed(6) + ' ms';
    assert.equal(await page.$eval('#strip-cursors', (e) => e.textContent),
                 `A at ${ms(i2c.ts)}, B at ${ms(i2c.ts + i2c.dur)}: B − A = ${ms(i2c.dur)} ` +
                 `(${Number((1e6 / i2c.dur).toPrecision(4))} Hz)`);
    // Dragged from its line, a cursor moves; the clear button takes both away.
    await page.mouse.move(box.x + labels + plotW * 0.9, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + labels + plotW * 0.5, box.y + 20, {steps: 4});
    await page.mouse.up();
    const moved = await page.$eval('#strip-cursors', (e) => e.textContent);
    assert.match(moved, /^A at [\d.]+ ms, B at [\d.]+ (ms|µs): B − A = /);
    assert.ok(!moved.includes(`B at ${ms(i2c.ts + i2c.dur)}`), moved);
    assert.deepEqual(await stripRange(), [v0, v1], 'a cursor dragged does not move the strip');
    await press('#cursor-clear');
    assert.match(await page.$eval('#strip-cursors', (e) => e.textContent), /^Click or tap/);
    assert.deepEqual(await axeViolations(), [], 'the list open, with its rows');
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  } finally {
    await page.evaluate(() => {
      document.getElementById('list-lcd').checked = true;
      document.getElementById('bus-decoded').open = false;
    });
  }
});

// The strip's range as the page says it: [from, to] in ns.
async function stripRange() {
  const text = await page.$eval('#strip-range', (e) => e.textContent);
  const ns = (v, unit) => Number(v) * {ns: 1, 'µs': 1e3, ms: 1e6}[unit];
  const m = /: ([\d.]+) (ns|µs|ms) to ([\d.]+) (ns|µs|ms) of/.exec(text);
  assert.ok(m, text);
  return [ns(m[1], m[2]), ns(m[3], m[4])];
}

// The slider sets any factor of real time; the radio buttons show none of theirs then.
test('the speed slider sets a factor between the named speeds', async () => {
  const speed = () => page.evaluate(async () => (await (await fetch('/api/state')).json()).speed);
  await page.$eval('#speed-factor', (s) => { s.value = '-0.3'; s.dispatchEvent(new Event('change')); });
  for (let i = 0; i < 100 && await speed() !== 0.501; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await speed(), 0.501);
  await page.waitForFunction(() => document.getElementById('speed-now').textContent === '2x slower');
  assert.equal(await page.$$eval('input[name=speed]:checked', (l) => l.length), 0);
  await press('input[name=speed][value="1"]');
  await page.waitForFunction(() => document.getElementById('speed-now').textContent === 'real time');
  assert.equal(await page.$eval('#speed-factor', (s) => Number(s.value)), 0);
});

// What the user did on the page, saved from it as a scenario, and `vboard run --scenario`
// of that file ends where the page's board stands; a scenario loaded from a file restarts
// the board from it, and a bad one is refused with its file's name, line and key.
test('a scenario saved from the page runs to the same end, and one loads back', async (t) => {
  try {
    await page.waitForSelector('#conn.live');
    // An EEPROM loaded while off: the session to save begins at the next power-on.
    await press('#off');
    await page.waitForSelector('#eeprom-upload:not([disabled])');
    const image = Buffer.alloc(256, 0xff);
    image[0] = 9;
    writeFileSync(join(dir, 'nine.bin'), image);
    await (await page.$('#eeprom-upload')).uploadFile(join(dir, 'nine.bin'));
    await page.waitForFunction(() => document.querySelector('input[data-offset="0"]').value === '09');
    await press('#on');
    await lcdShows(/Reboot Count: 10\b/);
    // The data byte refused on the next boot: code 2, the count kept; then cut, the
    // fault off while the board is off, and on again: 11.
    await press('input[data-fault="nack-data"]');
    await press('#cycle');
    await page.waitForFunction(() => /blink code 2:/.test(document.getElementById('blink').textContent));
    await press('#cut');
    await page.waitForFunction(() => document.getElementById('power').textContent === 'off');
    await press('input[data-fault="nack-data"]');
    await press('input[data-fault="no-eeprom"]');
    await press('input[data-fault="no-eeprom"]');
    await press('#on');
    const shown = await lcdShows(/Reboot Count: 11\b/);

    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: dir});
    const saved = join(dir, 'scenario.toml');
    await press('#scenario-save');
    for (let i = 0; i < 200 && !existsSync(saved); i++) await new Promise((r) => setTimeout(r, 50));
    const toml = readFileSync(saved, 'utf8');
    assert.match(toml, /^eeprom = \[0x09\]$/m);
    assert.match(toml, /fault = "nack-data"\n\n/);
    assert.match(toml, /power = "cut"/);
    assert.match(toml, /lcd = "Reboot Count: 11"/);
    assert.equal(shown.trimEnd().split('\n')[0].trimEnd(), 'Reboot Count: 11');
    const run = spawnSync(VBOARD, ['run', '--no-lcd', '--scenario', saved], {encoding: 'utf8', timeout: 60000});
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^expectations met: lcd, eeprom, blink$/m);
    assert.match(run.stdout, /^EEPROM byte 0: 11$/m);

    // Loaded back: a scenario from the README, and one with a key it does not know.
    const bad = join(dir, 'bad.toml');
    writeFileSync(bad, 'eeprom = [4]\ncolour = 1\n');
    const input = await page.$('#scenario-upload');
    await input.uploadFile(bad);
    await page.waitForFunction(() => /^bad\.toml:2: colour: unknown key/.test(document.getElementById('error').textContent));
    const boots = Number(await page.$eval('#boots', (e) => e.textContent));
    await input.uploadFile(join(SCENARIOS, 'power-cut.toml'));
    // Cut 20 ms into a boot from 4 and on again: two power-ups, the count 5.
    await page.waitForFunction((b) => Number(document.getElementById('boots').textContent) === b + 2, {}, boots);
    await lcdShows(/Reboot Count: 5\b/);
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  }
});

// + and - zoom the strip from the keyboard, as the README says.
test('the zoom keys zoom the strip', async () => {
  await page.waitForFunction(() => /^boot \d+:/.test(document.getElementById('strip-range').textContent));
  await press('#zoom-all');
  const [a0, a1] = await stripRange();
  await page.focus('#strip');
  await page.keyboard.press('+');
  const [b0, b1] = await stripRange();
  assert.ok(b1 - b0 < (a1 - a0) * 0.6, `+ zooms in: ${b1 - b0} of ${a1 - a0}`);
  await page.keyboard.press('ArrowRight');
  const [c0] = await stripRange();
  assert.ok(c0 > b0, 'the arrow moves it');
  await page.keyboard.press('-');
  const [d0, d1] = await stripRange();
  assert.ok(d1 - d0 > (b1 - b0) * 1.6, '- zooms out');
});

// The axe-core rules for WCAG 2 A and AA, on the page as it stands.
async function axeViolations() {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa']}});
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

test('the page passes the axe-core rules at desktop size', async () => {
  await page.waitForSelector('#conn.live');
  assert.deepEqual(await axeViolations(), []);
  // What is said as it changes: the count, the power and state, the blink code.
  for (const id of ['text', 'blink', 'state']) {
    assert.equal(await page.$eval('#' + id, (e) => e.getAttribute('aria-live')), 'polite', id);
  }
  assert.match(await page.$eval('#led-state', (e) => e.textContent), /^(lit|dark)$/, 'the LED in words');
});

// On a 390 px phone: no horizontal scroll, the LCD whole, and the strip taking touch: one
// finger pans it, two pinch it.
test('on a phone the page fits and the strip takes touch', async (t) => {
  try {
    await page.setViewport(PHONE);
    await page.reload({waitUntil: 'load'});
    await page.waitForSelector('#conn.live');
    await page.waitForFunction(() => /^boot \d+:/.test(document.getElementById('strip-range').textContent));
    const fit = await page.evaluate(() => {
      const r = (e) => {
        const {left, right, top, width, height} = e.getBoundingClientRect();
        return {left, right, top, width, height};
      };
      return {scroll: document.documentElement.scrollWidth, lcd: r(document.getElementById('lcd')),
              header: r(document.querySelector('header')), strip: r(document.getElementById('strip'))};
    });
    assert.ok(fit.scroll <= PHONE.width, `the page is ${fit.scroll} px wide`);
    for (const part of ['lcd', 'header', 'strip']) {
      assert.ok(fit[part].left >= 0 && fit[part].right <= PHONE.width, `${part}: ${JSON.stringify(fit[part])}`);
    }
    // Scaled, not cut: the glass keeps its 2:1 (the 10 px frame around it).
    assert.ok(Math.abs((fit.lcd.width - 20) / (fit.lcd.height - 20) - 2) < 0.05, JSON.stringify(fit.lcd));
    await lcdShows(/Reboot Count: \d+/);
    assert.deepEqual(await axeViolations(), []);

    await page.tap('#zoom-in');
    await page.evaluate(() => document.getElementById('strip').scrollIntoView());
    const box = await (await page.$('#strip')).boundingBox();
    const midY = box.y + box.height / 2;
    const [p0, p1] = await stripRange();
    const finger = await page.touchscreen.touchStart(box.x + box.width * 0.7, midY);
    for (const f of [0.6, 0.5, 0.4]) await finger.move(box.x + box.width * f, midY);
    await finger.end();
    const [q0, q1] = await stripRange();
    assert.ok(q0 > p0, `a swipe to the left moves the strip on: ${p0} -> ${q0}`);
    assert.ok(Math.abs((q1 - q0) - (p1 - p0)) < (p1 - p0) * 0.01, 'and keeps its zoom');

    // Two fingers spread apart: zoomed in about where they are.
    const cdp = await page.createCDPSession();
    const points = (d) => [{x: box.x + box.width / 2 - d, y: midY, id: 1},
                           {x: box.x + box.width / 2 + d, y: midY, id: 2}];
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchStart', touchPoints: points(20)});
    for (const d of [40, 60, 80]) {
      await cdp.send('Input.dispatchTouchEvent', {type: 'touchMove', touchPoints: points(d)});
    }
    await cdp.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
    const [r0, r1] = await stripRange();
    assert.ok(r1 - r0 < (q1 - q0) * 0.5, `a pinch zooms in: ${r1 - r0} of ${q1 - q0}`);
    // A tap that does not move places a cursor, and leaves the strip where it was.
    await page.touchscreen.tap(box.x + box.width * 0.6, midY);
    assert.match(await page.$eval('#strip-cursors', (e) => e.textContent), /^A at [\d.]+ (ms|µs|ns)$/);
    assert.deepEqual(await stripRange(), [r0, r1]);
    if (SCREENSHOT) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({path: SCREENSHOT.replace(/\.png$/, '-phone.png')});
    }
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
  } catch (e) {
    await diagnose(t);
    throw e;
  } finally {
    await page.setViewport(DESKTOP);
  }
});
