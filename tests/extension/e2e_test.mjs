// The whole path in the desktop session: a real browser (Debian's Chromium, or Firefox ESR with
// QUILLMERE_BROWSER=firefox) with the extension typed into, the running program with a loopback
// chat-completions stand-in, the card on the X screen clicked with the pointer, pairing through
// the program's host, and what the extension must never do: send a page's made-up input, read a
// secret field, or give anything to whatever else holds the bridge's port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { puppeteer, chromium, firefox, baseArgs, extensionDir, poll, askBridge } from './support.mjs';

const FIREFOX = process.env.QUILLMERE_BROWSER === 'firefox';
const PROGRAM = process.env.QUILLMERE_PROGRAM;
const EXTENSION_ID = 'kfpomllefcbhdhnkelhofdhdfkoeepnb';
const DELAY_MS = 400;
const BRIDGE_PORT = 48765;
const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT}`;
const configHome = process.env.XDG_CONFIG_HOME;
const settingsDir = path.join(configHome, 'Quillmere');
const keyFile = path.join(settingsDir, 'browser-token');

const REPLIES = { '你好世界。': 'Hello world.', '早上好。': 'Good morning.', '谢谢。': 'Thank you.', '再见。': 'Goodbye.' };
const translated = [];  // every text the program asked the chat stand-in for

const PAGE = `<!doctype html><meta charset="utf-8"><title>Quillmere extension test page</title>
<style>body { font: 16px sans-serif; margin: 40px; } textarea, [contenteditable], input { display: block;
  margin: 12px 0; width: 420px; font: 16px sans-serif; } textarea { height: 80px; }
  [contenteditable] { min-height: 40px; border: 1px solid #999; }
  #tiny { width: 0; height: 0; padding: 0; border: 0; margin: 0; }</style>
<textarea id="ta"></textarea>
<div id="ce" contenteditable="true"></div>
<input id="pw" type="password"><input id="otp" autocomplete="one-time-code">
<input id="shown" type="password"><input id="card" autocomplete="cc-number"><input id="csc" autocomplete="cc-csc">
<input id="masked" style="-webkit-text-security: disc">
<textarea id="other">visible, never focused</textarea>
<textarea id="hidden" style="position:absolute; left:-9999px">off the page</textarea>
<textarea id="tiny"></textarea>
<script>
  window.inputs = [];
  window.lastInputAt = 0;
  document.addEventListener('input', (e) => {
    if (!e.isTrusted) return;
    window.lastInputAt = Date.now();
    inputs.push({ id: e.target.id, type: e.inputType, value: e.target.value ?? e.target.innerText });
  });
</script>`;

let chat;
let site;
let program;
let browser;
let page;
const bridgeCalls = [];  // Chromium: what the extension's background sent to the bridge

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function writeSettings(automatic) {
  fs.mkdirSync(settingsDir, { recursive: true });
  fs.writeFileSync(path.join(settingsDir, 'settings.json'), JSON.stringify({
    schema: 2, provider: 'openai', endpoint: `http://127.0.0.1:${chat.address().port}/v1`, model: 'stand-in',
    source: 'zh', target: 'en', delay_ms: DELAY_MS, automatic, no_update_check: true,
  }));
}

const key = () => fs.readFileSync(keyFile, 'utf8').trim();
// When the browser started the pairing host (Chromium's test only), one line each.
const hostCalls = path.join(configHome, 'host-calls');
const hostCallTimes = () => (fs.existsSync(hostCalls) ? fs.readFileSync(hostCalls, 'utf8') : '')
  .split('\n').filter(Boolean).map(Number);

// The program's own word on what it is doing, asked as the extension asks.
const diagnostics = () => askBridge(key(), '/diagnostics');

async function startProgram() {
  // In the background: the settings window shows only when asked for.
  program = spawn(PROGRAM, ['--background'], {
    env: { ...process.env, QUILLMERE_MODEL: 'stand-in', QUILLMERE_CONFIG: '', VELLUMTIDE_CONFIG: '' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = process.env.QUILLMERE_E2E_LOG;
  let said = '';
  program.stderr.on('data', (d) => {
    said = (said + d).slice(-4000);
    if (log) fs.appendFileSync(log + '.program', d);
  });
  try {
    await poll(async () => fs.existsSync(keyFile) && (await diagnostics()), 'the program\'s bridge', 30000);
  } catch (e) {
    // What the program said, and who holds the port, for a failure's reader.
    let holder = '';
    try { holder = execFileSync('ss', ['-ltnp', `sport = :${BRIDGE_PORT}`], { encoding: 'utf8' }); } catch { /* none */ }
    throw new Error(`${e.message}\nthe program said:\n${said}\nthe port:\n${holder}`);
  }
}

const portFree = () => new Promise((resolve) => {
  const probe = net.connect(BRIDGE_PORT, '127.0.0.1');
  probe.once('connect', () => { probe.destroy(); resolve(false); });
  probe.once('error', () => resolve(true));
});

async function stopProgram() {
  if (!program || program.exitCode !== null) return;
  const exited = new Promise((resolve) => program.once('exit', resolve));
  program.kill('SIGTERM');
  await exited;
  await poll(portFree, 'the bridge to close');
}

const previewVisible = async () => (await diagnostics())?.preview_visible === true;

// The card's X window and its place on the screen.
function cardGeometry() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Translation$'], { encoding: 'utf8' })
    .trim().split('\n').filter(Boolean);
  for (const id of ids) {
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    const num = (label) => Number(new RegExp(label + ':\\s+(-?\\d+)').exec(info)[1]);
    const g = { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
    if (g.width > 50 && g.height > 30) return g;
  }
  return null;
}

function click(x, y) {
  execFileSync('xdotool', ['mousemove', '--sync', String(Math.round(x)), String(Math.round(y)), 'click', '1']);
}

// The card's header holds its buttons from the right: close, copy both, copy, replace both,
// replace; each 28 pixels wide, 2 apart, 8 from the edge. Below the 36-pixel header comes the
// source in small print, then the translation, 16 pixels in.
const cardBody = (g) => ({ x: g.x + 16 + 20, y: g.y + 68 });  // below the source line
const replaceBothButton = (g) => ({ x: g.x + g.width - 8 - 3 * 30 - 14, y: g.y + 4 + 14 });

const translateCalls = () => bridgeCalls.filter((c) => c.method === 'POST' && c.path === '/translate');

async function clearField(selector) {
  await page.evaluate((s) => {
    const el = document.querySelector(s);
    if ('value' in el) el.value = ''; else el.textContent = '';
    window.inputs.length = 0;
  }, selector);
}

// Puts the keyboard focus into a field as the user does. Firefox gives its window the focus only
// for input from the X server itself: the field is clicked with the real pointer there.
async function focusField(selector) {
  if (!FIREFOX) {
    await page.click(selector);
    return;
  }
  const at = await page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    // eslint-disable-next-line no-undef
    return { x: mozInnerScreenX + r.left + 8, y: mozInnerScreenY + r.top + Math.min(8, r.height / 2) };
  }, selector);
  click(at.x, at.y);
  await poll(() => page.evaluate((s) => document.hasFocus() && document.activeElement === document.querySelector(s),
    selector), `the focus in ${selector}`);
}

async function typeText(text) {
  for (const ch of text) await page.keyboard.type(ch);
}

// Types text into the field and waits for the card. The extension's content script comes some
// time after the page's load, and nothing the page can see tells when: until a card shows, the
// field is cleared and typed into again.
async function typeAndWaitForCard(selector, text) {
  const before = translateCalls().length;
  let call = null;
  await poll(async () => {
    await clearField(selector);
    await focusField(selector);
    await typeText(text);
    const asked = translated.length;
    try {
      await poll(() => translated.slice(asked).some((t) => t.includes(text)), `the translation of ${text}`, 4000 + DELAY_MS);
      return true;
    } catch {
      return false;
    }
  }, `"/translate" of ${text}`, 60000, 0);
  if (!FIREFOX) {
    call = await poll(() => translateCalls().slice(before).find((c) => c.body.text === text), `"/translate" of ${text}`);
    // Nothing was sent while typing, and the pause was waited for, counted from the page's last
    // input event.
    const lastInput = await page.evaluate(() => window.lastInputAt);
    assert.ok(call.at - lastInput >= DELAY_MS - 50, `sent ${call.at - lastInput} ms after the last key`);
  }
  await poll(previewVisible, 'the card');
  return call;
}

// A stand-in for whatever else may hold the bridge's port while the program is away: it keeps
// every byte it receives and answers everything as the program would, proofs aside.
function squat() {
  const received = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let data = Buffer.alloc(0);
    socket.on('data', (d) => {
      received.push(d);
      data = Buffer.concat([data, d]);
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = data.subarray(0, end).toString('latin1');
      const length = Number((/content-length:\s*(\d+)/i.exec(head) || [0, 0])[1]);
      if (data.length < end + 4 + length) return;
      data = data.subarray(end + 4 + length);
      const body = head.startsWith('POST /hello')
        ? JSON.stringify({ session: 'squatted', nonce: 'A'.repeat(43), proof: 'B'.repeat(43) })
        : JSON.stringify({ version: 1, enabled: true, delay_ms: DELAY_MS, id: 'x', text: 'pwned', replace: true });
      socket.write(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
        `Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\nX-Quillmere-Mac: ${'C'.repeat(43)}\r\n\r\n${body}`);
    });
    socket.on('error', () => {});
  });
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    for (const s of sockets) s.destroy();
  });
  return new Promise((resolve) => server.listen(BRIDGE_PORT, '127.0.0.1', () => resolve({ received, close })));
}

async function launchChromium() {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: false,
    userDataDir: path.join(configHome, 'chromium'),
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [...baseArgs, `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
      '--window-position=0,0', '--window-size=1000,700'],
    defaultViewport: null,
    dumpio: !!process.env.QUILLMERE_E2E_DUMPIO,
  });
  const worker = await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().includes('background.js'),
    { timeout: 30000 });
  // The id follows from the public key in the manifest: the one the program answers.
  assert.equal(new URL(worker.url()).host, EXTENSION_ID);
  // The background may be stopped and started again by the browser: each one is followed.
  const follow = async (target) => {
    const cdp = await target.createCDPSession();
    const byRequest = new Map();
    cdp.on('Network.requestWillBeSent', (e) => {
      const url = new URL(e.request.url);
      if (url.port !== String(BRIDGE_PORT)) return;
      let body = null;
      try { body = e.request.postData ? JSON.parse(e.request.postData) : null; } catch { body = e.request.postData; }
      const call = { method: e.request.method, path: url.pathname, body, at: e.wallTime * 1000, status: null,
        headers: e.request.headers };
      byRequest.set(e.requestId, call);
      bridgeCalls.push(call);
    });
    cdp.on('Network.responseReceived', (e) => {
      const call = byRequest.get(e.requestId);
      if (call) call.status = e.response.status;
    });
    await cdp.send('Network.enable');
  };
  browser.on('targetcreated', (t) => {
    if (t.type() === 'service_worker' && t.url().startsWith(`chrome-extension://${EXTENSION_ID}/`)) follow(t);
  });
  await follow(worker);
  page = (await browser.pages())[0] || (await browser.newPage());
}

async function launchFirefox() {
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: firefox,
    headless: false,
    userDataDir: path.join(configHome, 'firefox-profile'),
    extraPrefsFirefox: {
      // An unsigned extension, as a user loads it from its folder.
      'xpinstall.signatures.required': false,
      'extensions.originControls.grantByDefault': true,
    },
    args: ['--width=1000', '--height=700'],
    dumpio: !!process.env.QUILLMERE_E2E_DUMPIO,
  });
  assert.equal(await browser.installExtension(extensionDir), 'browser@quillmere.app');
  page = (await browser.pages())[0] || (await browser.newPage());
}

before(async () => {
  assert.ok(PROGRAM && configHome && process.env.DISPLAY, 'run in the desktop session with QUILLMERE_PROGRAM set');
  chat = await listen((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      let text = '';
      try { text = JSON.parse(body).messages.at(-1).content; } catch { /* answered below */ }
      translated.push(text);
      const reply = Object.entries(REPLIES).find(([source]) => text.includes(source));
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: reply ? reply[1] : `T(${text})` } }] }));
    });
  });
  site = await listen((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(PAGE);
  });
  writeSettings(true);
  // The packagers' form puts the host manifest where the browsers look for it.
  execFileSync(PROGRAM, ['--install-browser-host'], { env: process.env });
  if (!FIREFOX) {
    const manifestFile = path.join(configHome, 'chromium/NativeMessagingHosts/app.quillmere.pairing.json');
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    assert.equal(manifest.path, fs.realpathSync(PROGRAM));
    // The host answers slowly, as a program that starts cold on a busy machine does: the first
    // text is typed, and its pause ends, while the first pairing is still under way.
    const slowHost = path.join(configHome, 'slow-pairing-host');
    fs.writeFileSync(slowHost, `#!/bin/sh\ndate +%s%3N >> '${hostCalls}'\nsleep 2\nexec '${manifest.path}' "$@"\n`,
      { mode: 0o755 });
    fs.writeFileSync(manifestFile, JSON.stringify({ ...manifest, path: slowHost }));
  }
  await startProgram();
  if (FIREFOX) await launchFirefox(); else await launchChromium();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
});

after(async () => {
  // What the extension said to the bridge, for a failure's reader.
  if (process.env.QUILLMERE_E2E_LOG) {
    fs.writeFileSync(process.env.QUILLMERE_E2E_LOG, bridgeCalls.map((c) =>
      `${new Date(c.at).toISOString()} ${c.method} ${c.path} ${c.status} ${c.body ? JSON.stringify(c.body) : ''}`).join('\n') + '\n');
  }
  await browser?.close();
  await stopProgram();
  chat?.close();
  site?.close();
});

test('a textarea: the card shows after the pause beside the field, and its replace writes into the page', async () => {
  const call = await typeAndWaitForCard('#ta', '你好世界。');
  if (call) {
    const { anchor, client, revision, origin, start, end, full_text: fullText, composing } = call.body;
    assert.equal(origin, `http://127.0.0.1:${site.address().port}`);
    assert.ok(client.length > 0 && revision > 0);
    assert.deepEqual([start, end, fullText, composing], [0, 5, '你好世界。', false]);
    assert.equal(anchor.caret, true);
    // The caret's rectangle, in screen pixels, lies inside the page area of Chromium's window.
    const view = await page.evaluate(() => ({ x: screenX, y: screenY, w: outerWidth, h: outerHeight, top: outerHeight - innerHeight }));
    assert.ok(anchor.x > view.x + 40 && anchor.x < view.x + 500, JSON.stringify({ anchor, view }));
    assert.ok(anchor.y > view.y + view.top && anchor.y < view.y + view.h, JSON.stringify({ anchor, view }));
    assert.ok(anchor.height >= 14 && anchor.height <= 30);
    // The key itself never went out; every call but the opening one carries its proof.
    assert.ok(bridgeCalls.every((c) => !JSON.stringify(c).includes(key())), 'the pairing key went out');
    assert.ok(bridgeCalls.filter((c) => c.path !== '/hello').every((c) => c.headers['X-Quillmere-Mac']));
  }

  // The content script is at work, and the page cannot tell: it leaves no mark in the document.
  assert.deepEqual(await page.evaluate(() => document.documentElement.getAttributeNames()), []);

  const card = await poll(cardGeometry, 'the card window');
  const body = cardBody(card);
  click(body.x, body.y);
  await poll(() => page.$eval('#ta', (el) => el.value === 'Hello world.'), 'the replacement in the page');
  const inputs = await page.evaluate(() => window.inputs);
  assert.deepEqual(inputs.at(-1), { id: 'ta', type: 'insertText', value: 'Hello world.' });
  // The request is done: the card goes away, and the page's undo brings the source back.
  await poll(async () => !(await previewVisible()), 'the card to hide');
  await page.evaluate(() => document.execCommand('undo'));
  assert.equal(await page.$eval('#ta', (el) => el.value), '你好世界。');
});

test('insert-both puts the source and the translation into the field', async () => {
  await typeAndWaitForCard('#ta', '早上好。');
  const card = await poll(cardGeometry, 'the card window');
  const button = replaceBothButton(card);
  click(button.x, button.y);
  await poll(() => page.$eval('#ta', (el) => el.value === '早上好。\nGood morning.'), 'the source and translation');
});

test('a contenteditable region gets its card and its replacement', async () => {
  await typeAndWaitForCard('#ce', '谢谢。');
  const card = await poll(cardGeometry, 'the card window');
  const body = cardBody(card);
  click(body.x, body.y);
  await poll(() => page.$eval('#ce', (el) => el.innerText.trim() === 'Thank you.'), 'the replacement in the region');
  assert.equal((await page.evaluate(() => window.inputs)).at(-1).type, 'insertText');
});

// Waits until the pause has passed several times over, with a look at the program in between.
async function pauseOver() {
  const until = Date.now() + DELAY_MS * 5;
  await poll(() => Date.now() > until, 'the pause to pass');
}

test('a page\'s made-up input, or typing into a field the user cannot see, sends nothing', async () => {
  const asked = translated.length;
  // Events the page makes up, on a field that is off the page, one that does not have the focus,
  // and one the page focused itself.
  await page.evaluate(() => {
    for (const id of ['hidden', 'other', 'ta']) {
      const el = document.getElementById(id);
      if (id === 'ta') el.focus();
      el.value = `谎言 ${id}。`;
      el.dispatchEvent(new FocusEvent('focusin', { bubbles: true }));
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: '。' }));
    }
  });
  await pauseOver();
  // The user's own keys, into a field of no size that the page gave the focus to.
  await focusField('#ta');
  await page.evaluate(() => document.getElementById('tiny').focus());
  await typeText('看不见。');
  assert.ok((await page.$eval('#tiny', (el) => el.value)).length > 0, 'the keys went to the field of no size');
  await pauseOver();
  assert.deepEqual(translated.slice(asked), []);
  assert.equal(await previewVisible(), false);
});

test('secret fields never reach the program', async () => {
  const asked = translated.length;
  const sent = bridgeCalls.length;
  // A "show password" switch has turned this one into a text field.
  await page.$eval('#shown', (el) => { el.type = 'text'; });
  for (const selector of ['#pw', '#otp', '#shown', '#card', '#csc', '#masked']) {
    await focusField(selector);
    await typeText('secret再见。');
  }
  await pauseOver();
  assert.ok(!translated.slice(asked).some((t) => t.includes('secret')), JSON.stringify(translated.slice(asked)));
  const after = bridgeCalls.slice(sent);
  assert.ok(!after.some((c) => JSON.stringify(c.body ?? '').includes('secret')), JSON.stringify(after));
});

test('whatever else holds the port while the program is away gets neither the key nor any text', async () => {
  await stopProgram();
  const squatter = await squat();
  try {
    await typeAndWaitForNothing('#ta', '秘密的话。');
    // The extension looked for the program, and found nothing it could believe.
    await poll(() => squatter.received.some((r) => r.toString('latin1').startsWith('POST /hello')), 'the extension to knock');
    const all = Buffer.concat(squatter.received);
    const text = all.toString('latin1');
    assert.ok(!text.includes(key()), 'the pairing key reached the squatter');
    for (const form of [Buffer.from('秘密'), Buffer.from(encodeURIComponent('秘密')), Buffer.from('\\u79d8')]) {
      assert.ok(!all.includes(form), `typed text reached the squatter as ${form}`);
    }
    assert.ok(!/^POST \/translate/m.test(text), text);
    // Its made-up replacement never reached the page.
    assert.ok(!(await page.$eval('#ta', (el) => el.value)).includes('pwned'));
  } finally {
    await squatter.close();
  }
  await poll(portFree, 'the squatter to leave');
  await startProgram();
});

// Types into the field and waits out the pause several times over.
async function typeAndWaitForNothing(selector, text) {
  await clearField(selector);
  await focusField(selector);
  await typeText(text);
  await pauseOver();
}

test('nothing is sent while an input method composes; the committed text is', { skip: FIREFOX && 'Chromium only' }, async () => {
  await clearField('#ta');
  await page.click('#ta');
  const ime = await page.createCDPSession();
  const before = translateCalls().length;
  await ime.send('Input.imeSetComposition', { text: '再见', selectionStart: 2, selectionEnd: 2 });
  const composed = Date.now();
  await poll(() => bridgeCalls.filter((c) => c.path === '/settings' && c.at > composed + DELAY_MS).length >= 2,
    'the extension to follow the settings while composing');
  assert.equal(translateCalls().length, before);
  await ime.send('Input.insertText', { text: '再见。' });
  const call = await poll(() => translateCalls().slice(before).find((c) => c.body.text === '再见。'), 'the committed text');
  assert.equal(call.body.composing, false);
  await poll(previewVisible, 'the card');
  await ime.detach();
});

test('nothing is sent while the program is away or automatic translation is off; a new key re-pairs through the host', { skip: FIREFOX && 'Chromium only' }, async () => {
  await stopProgram();
  // The bridge is unreachable: the extension keeps looking for it, and sends nothing.
  await clearField('#ta');
  const away = translateCalls().length;
  await page.click('#ta');
  for (const ch of '再见。') await page.keyboard.type(ch);
  const typedAway = Date.now();
  await poll(() => bridgeCalls.filter((c) => c.path === '/hello' && c.at > typedAway + DELAY_MS).length >= 2,
    'the extension to look for the program');
  assert.equal(translateCalls().length, away);

  writeSettings(false);
  await startProgram();
  await clearField('#ta');
  const before = translateCalls().length;
  await page.click('#ta');
  for (const ch of '再见。') await page.keyboard.type(ch);
  const typed = Date.now();
  // The extension keeps looking at the settings while the field has the focus: two looks after
  // the pause show that the pause ended without a request.
  await poll(() => bridgeCalls.filter((c) => c.path === '/settings' && c.at > typed + DELAY_MS).length >= 2,
    'the extension to follow the settings');
  assert.equal(translateCalls().length, before);

  // The program restarts with a key of its own: it cannot prove the extension's key, and the host
  // hands the extension the new one.
  await stopProgram();
  const oldKey = key();
  const newKeyAt = Date.now();
  fs.unlinkSync(keyFile);
  writeSettings(true);
  await startProgram();
  assert.notEqual(key(), oldKey);
  await page.click('#ce');
  await typeAndWaitForCard('#ta', '再见。');
  // The program could not prove the old key: the extension asked the host for the new one.
  assert.ok(hostCallTimes().some((t) => t >= newKeyAt), 'the host was not asked again');
  const options = await browser.newPage();
  await options.goto(`chrome-extension://${EXTENSION_ID}/options.html`);
  await poll(() => options.$eval('#pairing', (el) => el.dataset.state === 'on'), 'the options page to show the pairing');
  assert.equal(await options.$eval('#pairing', (el) => el.textContent), 'Paired with Quillmere');
  assert.equal(await options.$eval('#automatic', (el) => el.textContent), 'Automatic translation on');
  // A pasted key must look like one.
  await options.type('#key', 'not a key');
  await options.click('#save-key');
  await poll(() => options.$eval('#key-message', (el) => el.textContent === 'Invalid pairing key format'),
    'the key to be refused');
  // Its button shows the running program's settings window, through the pairing host.
  const settingsWindow = () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Quillmere$'], { encoding: 'utf8' }).trim();
    } catch { return ''; }  // none found
  };
  assert.equal(settingsWindow(), '');
  await options.click('#open-settings');
  await poll(settingsWindow, 'the settings window');

  // Without the host, a key pasted by hand pairs: first a wrong one, then the program's.
  execFileSync(PROGRAM, ['--remove-browser-host'], { env: process.env });
  const paste = async (text) => {
    await options.$eval('#key', (el) => { el.value = ''; });
    await options.type('#key', text);
    await options.click('#save-key');
  };
  await paste('0'.repeat(64));
  await poll(() => options.$eval('#pairing', (el) => el.dataset.state === 'off'), 'the wrong key to be refused');
  assert.equal(await options.$eval('#pairing', (el) => el.textContent), 'Not paired with Quillmere');
  await paste(key());
  await poll(() => options.$eval('#pairing', (el) => el.dataset.state === 'on'), 'the pasted key to pair');
  // The key is kept where no page's script can read it.
  const stored = await (await browser.waitForTarget((t) => t.type() === 'service_worker' &&
    t.url().startsWith(`chrome-extension://${EXTENSION_ID}/`))).worker();
  assert.deepEqual(await stored.evaluate(async () => Object.keys(await chrome.storage.local.get(null)).sort()),
    ['client', 'revision']);
  await options.close();
});
