// What the extension's tests share: puppeteer-core from the build's node folder, Debian's
// Chromium, and polling with a generous bound.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const extensionDir = path.resolve(here, '../../extension');
export const chromium = process.env.QUILLMERE_CHROMIUM || '/usr/bin/chromium';

const modules = process.env.QUILLMERE_NODE_MODULES;
if (!modules) throw new Error('QUILLMERE_NODE_MODULES names the folder with puppeteer-core');
export const puppeteer = createRequire(path.join(modules, 'node_modules', 'x.js'))('puppeteer-core');

// Chromium as root needs --no-sandbox; nothing is downloaded, nothing is synced.
export const baseArgs = ['--no-sandbox', '--no-first-run', '--no-default-browser-check',
  '--disable-background-networking', '--disable-sync', '--password-store=basic'];

// Polls fn until it returns a truthy value; fails with what after the limit.
export async function poll(fn, what, limitMs = 20000, everyMs = 100) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
