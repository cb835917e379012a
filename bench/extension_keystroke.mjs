// What the browser extension's content script adds to each keystroke in a 10,000-character
// textarea, measured in the page with performance.now(): the same keystrokes are typed through
// the browser's own input (trusted events, as the user's are) in Chromium with and without the
// extension, and the page times each input event from its first capture listener (on the
// window, before the content script's on the document) to the field's own listener (after it).
// The difference per event between the two runs is the script's cost.
//
//   QUILLMERE_NODE_MODULES=build/<name>/tests/extension_node node bench/extension_keystroke.mjs
//
// (the folder is the one the extension tests install puppeteer-core into). Debian's Chromium
// (or QUILLMERE_CHROMIUM) runs headless; nothing is downloaded.
import http from 'node:http';
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { puppeteer, chromium, baseArgs, extensionDir } from '../tests/extension/support.mjs';

const EVENTS = 1000;
const ROUNDS = 5;

const PAGE = `<!doctype html><meta charset="utf-8"><textarea id="ta" style="width:600px;height:300px"></textarea>
<script>
  const ta = document.getElementById('ta');
  let began = 0;
  window.spent = [];
  window.addEventListener('input', () => { began = performance.now(); }, true);
  ta.addEventListener('input', () => { spent.push(performance.now() - began); });
  window.prepare = () => {
    ta.value = '你好世界。'.repeat(2000);  // 10,000 characters
    ta.focus();
    ta.setSelectionRange(5000, 5000);
    spent.length = 0;
  };
  // The clock's steps are coarse (0.1 ms): the mean over many events is what counts.
  window.result = () => {
    const sorted = spent.slice().sort((a, b) => a - b);
    return { mean: spent.reduce((a, b) => a + b, 0) / spent.length, p99: sorted[Math.floor(sorted.length * 0.99)] };
  };
</script>`;

// Waits until the extension's content script runs in the page: its own world appears beside the
// page's, which the page itself cannot see.
async function contentScriptRuns(page) {
  const cdp = await page.createCDPSession();
  const seen = new Promise((resolve) => {
    cdp.on('Runtime.executionContextCreated', (e) => {
      if (e.context.auxData && e.context.auxData.type === 'isolated') resolve();
    });
  });
  await cdp.send('Runtime.enable');
  await Promise.race([seen, new Promise((_, reject) => setTimeout(() => reject(new Error('no content script')), 20000))]);
  await cdp.detach();
}

async function measure(page, events) {
  await page.evaluate(() => window.prepare());
  for (let i = 0; i < events; i++) await page.keyboard.sendCharacter('x');
  return page.evaluate(() => window.result());
}

async function run(withExtension, url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmere-bench-'));
  const args = [...baseArgs];
  if (withExtension) args.push(`--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`);
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: profile, args,
    ignoreDefaultArgs: withExtension ? ['--disable-extensions'] : [],
  });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    if (withExtension) await contentScriptRuns(page);
    await measure(page, 100);  // warm up
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) rounds.push(await measure(page, EVENTS));
    return rounds.sort((a, b) => a.mean - b.mean)[ROUNDS >> 1];  // the median round
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const server = http.createServer((req, res) => {
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end(PAGE);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;
try {
  const without = await run(false, url);
  const withExtension = await run(true, url);
  const show = (r) => `${r.mean.toFixed(4)} ms per event (p99 ${r.p99.toFixed(4)} ms)`;
  console.log(`without the extension: ${show(without)}`);
  console.log(`with the extension:    ${show(withExtension)}`);
  console.log(`added per keystroke:   ${(withExtension.mean - without.mean).toFixed(4)} ms; the budget is 0.2 ms`);
} finally {
  server.close();
}
