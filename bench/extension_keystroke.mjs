// What the browser extension's content script adds to each keystroke in a 10,000-character
// textarea, measured in the page with performance.now(): the same input events are dispatched in
// Chromium with and without the extension, and the difference per event is the script's cost.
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

const EVENTS = 2000;
const ROUNDS = 5;

const PAGE = `<!doctype html><meta charset="utf-8"><textarea id="ta" style="width:600px;height:300px"></textarea>
<script>
  // One keystroke as the page sees it: the text grows by a character at the caret and the input
  // event is dispatched; every capture listener (the content script's among them) runs inside.
  window.measure = (events) => {
    const ta = document.getElementById('ta');
    ta.value = '你好世界。'.repeat(2000);  // 10,000 characters
    ta.focus();
    ta.setSelectionRange(5000, 5000);
    // The clock's steps are coarse (0.1 ms): each batch of events is timed as a whole.
    const batch = 100;
    const means = [];
    for (let done = 0; done < events; done += batch) {
      const t0 = performance.now();
      for (let i = 0; i < batch; i++) {
        ta.setRangeText('x', ta.selectionStart, ta.selectionStart, 'end');
        ta.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: 'x' }));
      }
      means.push((performance.now() - t0) / batch);
    }
    ta.blur();
    means.sort((a, b) => a - b);
    return { mean: means.reduce((a, b) => a + b, 0) / means.length, worst: means[means.length - 1] };
  };
</script>`;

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
    if (withExtension) await page.waitForSelector('html[data-quillmere="ready"]', { timeout: 20000 });
    await page.evaluate((n) => window.measure(n), 200);  // warm up
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) rounds.push(await page.evaluate((n) => window.measure(n), EVENTS));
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
  const show = (r) => `${r.mean.toFixed(4)} ms per event (worst batch ${r.worst.toFixed(4)} ms)`;
  console.log(`without the extension: ${show(without)}`);
  console.log(`with the extension:    ${show(withExtension)}`);
  console.log(`added per keystroke:   ${(withExtension.mean - without.mean).toFixed(4)} ms ` +
    `(worst batch ${(withExtension.worst - without.worst).toFixed(4)} ms); the budget is 0.2 ms`);
} finally {
  server.close();
}
