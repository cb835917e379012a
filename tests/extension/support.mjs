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

export const firefox = process.env.QUILLMERE_FIREFOX || '/usr/bin/firefox-esr';

// Asks the program's bridge as the extension does: a session opened with a proof of the pairing
// key (keyHex), each request signed and each answer's proof checked. The answer's parsed body, or
// null when the bridge cannot be reached, refuses, or cannot prove itself. The session is kept
// for the next call with the same key.
const sessions = new Map();
export async function askBridge(keyHex, target, { port = 48765 } = {}) {
  const { createHmac, randomBytes, timingSafeEqual } = await import('node:crypto');
  const b64 = (buf) => Buffer.from(buf).toString('base64url');
  const mac = (keyBytes, parts) => createHmac('sha256', keyBytes).update(parts.join('\n')).digest();
  const same = (text, expected) => {
    const got = Buffer.from(String(text || ''), 'base64url');
    return got.length === expected.length && timingSafeEqual(got, expected);
  };
  const base = `http://127.0.0.1:${port}`;
  const open = async () => {
    const pairing = Buffer.from(keyHex, 'hex');
    const nonce = b64(randomBytes(32));
    const hello = await (await fetch(base + '/hello', { method: 'POST', body: JSON.stringify({ nonce }) })).json();
    if (!same(hello.proof, mac(pairing, ['quillmere-bridge-1 program', nonce, hello.nonce]))) return null;
    return { id: hello.session, key: mac(pairing, ['quillmere-bridge-1 session', nonce, hello.nonce]), counter: 0 };
  };
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      let session = sessions.get(keyHex);
      if (!session) {
        session = await open();
        if (!session) return null;
        sessions.set(keyHex, session);
      }
      const n = String(++session.counter);
      const response = await fetch(base + target, {
        headers: {
          'X-Quillmere-Session': session.id,
          'X-Quillmere-Counter': n,
          'X-Quillmere-Mac': b64(mac(session.key, ['quillmere-bridge-1 request', 'GET', target, n, ''])),
        },
      });
      const body = await response.text();
      if (response.status === 401) {
        sessions.delete(keyHex);  // the program started again
        continue;
      }
      if (response.status !== 200 ||
          !same(response.headers.get('X-Quillmere-Mac'), mac(session.key, ['quillmere-bridge-1 answer', n, '200', body]))) {
        return null;
      }
      return JSON.parse(body);
    } catch {
      sessions.delete(keyHex);
      return null;
    }
  }
  return null;
}
