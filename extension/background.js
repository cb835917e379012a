// The extension's one way to Quillmere: the loopback bridge, and the pairing host the program
// installs, which hands the pairing key over. Pages and the options page ask through messages.
//
// The key never leaves the extension. Before anything is sent, the program proves that it holds
// the same key (a MAC over a fresh nonce of ours and one of its own); every request then carries
// a MAC of the session's own key over its method, target, counter and body, and every answer
// must carry the program's MAC over our counter, its status and its body. Whatever else listens
// on the port gets a nonce and nothing more, and its answers are not believed.
// docs/browser-pairing.md describes the exchange.
'use strict';

const BRIDGE = 'http://127.0.0.1:48765';
const HOST = 'app.quillmere.pairing';
const KEY_PATTERN = /^[0-9a-fA-F]{64}$/;
const PAIR_AGAIN_AFTER_MS = 5000;  // a key the program does not prove asks the host again at most this often
// Any valid site will do for the options page's look at the settings.
const OPTIONS_SITE = 'http://localhost';
const MAC_HEADER = 'X-Quillmere-Mac';
const LABEL = {
  program: 'quillmere-bridge-1 program',
  session: 'quillmere-bridge-1 session',
  request: 'quillmere-bridge-1 request',
  answer: 'quillmere-bridge-1 answer',
};

// The pairing key and where it came from live in session storage: only the extension's own pages
// and this background can read it (never a page's content script), and it is gone when the
// browser closes; the host hands it over again. This installation's client id and the last
// revision it sent are no secrets and are kept.
const state = { key: '', keySource: '', client: '', revision: 0, lastPairing: 0, pairError: '' };
let owner = null;    // the page that holds the program's current request: {tab, id}
let session = null;  // the open session with the program: {id, key (a CryptoKey), counter}

const ready = (async () => {
  const secrets = chrome.storage.session;
  if (secrets.setAccessLevel) {
    try { await secrets.setAccessLevel({ accessLevel: 'TRUSTED_CONTEXTS' }); } catch (e) { /* already so */ }
  }
  const stored = await chrome.storage.local.get(['client', 'revision', 'key']);
  const secret = await secrets.get(['key', 'keySource']);
  state.key = typeof secret.key === 'string' ? secret.key : '';
  state.keySource = secret.keySource || '';
  state.client = stored.client || crypto.randomUUID();
  state.revision = Number.isSafeInteger(stored.revision) ? stored.revision : 0;
  if (!stored.client) await chrome.storage.local.set({ client: state.client });
  // An earlier version kept the key where content scripts can read it.
  if (stored.key !== undefined) await chrome.storage.local.remove(['key', 'keySource']);
})();

// The next revision: above every one sent before, across restarts.
function nextRevision() {
  state.revision = Math.max(state.revision + 1, Date.now());
  chrome.storage.local.set({ revision: state.revision });
  return state.revision;
}

async function storeKey(key, source) {
  state.key = key;
  state.keySource = source;
  session = null;
  await chrome.storage.session.set({ key, keySource: source });
}

// Asks the program's pairing host for the key. True when a key was received. A caller that
// comes while a pairing is under way waits for that one: the text of a pause that ends during the
// first pairing is then sent with its key, not dropped as unpaired.
let pairing = null;
function pair(force) {
  if (pairing) return pairing;
  const now = Date.now();
  if (!force && now - state.lastPairing < PAIR_AGAIN_AFTER_MS) return Promise.resolve(false);
  state.lastPairing = now;
  pairing = askHost().finally(() => { pairing = null; });
  return pairing;
}

async function askHost() {
  try {
    const answer = await chrome.runtime.sendNativeMessage(HOST, { type: 'pair' });
    if (answer && typeof answer.key === 'string' && KEY_PATTERN.test(answer.key)) {
      state.pairError = '';
      await storeKey(answer.key.toLowerCase(), 'host');
      return true;
    }
    state.pairError = (answer && answer.error) || 'no key';
  } catch (e) {
    state.pairError = String((e && e.message) || e);
  }
  return false;
}

// Base64url without padding, as the program writes it.
function encode(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function decode(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  try {
    const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch (e) {
    return null;
  }
}

const utf8 = new TextEncoder();
const message = (parts) => utf8.encode(parts.join('\n'));
const macKey = (bytes) => crypto.subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false,
  ['sign', 'verify']);
const sign = async (key, parts) => new Uint8Array(await crypto.subtle.sign('HMAC', key, message(parts)));
async function verify(key, mac, parts) {
  const bytes = decode(mac);
  return !!bytes && bytes.length === 32 && crypto.subtle.verify('HMAC', key, bytes, message(parts));
}

function keyBytes(hex) {
  return Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
}

// Opens a session: {opened: true}, or {status} when the bridge did not answer (0) or refused, or
// {impostor: true} when whatever answered could not prove that it holds our key.
async function openSession() {
  const pairingKey = await macKey(keyBytes(state.key));
  const nonce = encode(crypto.getRandomValues(new Uint8Array(32)));
  let hello = null;
  try {
    const response = await fetch(BRIDGE + '/hello', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ nonce }),
      cache: 'no-store',
      credentials: 'omit',
    });
    if (response.status !== 200) return { status: response.status };
    hello = await response.json();
  } catch (e) {
    return { status: 0 };
  }
  const valid = hello && typeof hello.session === 'string' && typeof hello.nonce === 'string' &&
    hello.session.length > 0 && hello.nonce.length > 0 &&
    await verify(pairingKey, hello.proof, [LABEL.program, nonce, hello.nonce]);
  if (!valid) return { impostor: true };
  const key = await macKey(await sign(pairingKey, [LABEL.session, nonce, hello.nonce]));
  session = { id: hello.session, key, counter: 0 };
  return { opened: true };
}

// Calls that find no session wait for the one being opened.
let opening = null;
function ensureSession() {
  if (session) return Promise.resolve({ opened: true });
  if (!opening) opening = openSession().finally(() => { opening = null; });
  return opening;
}

// One call to the bridge: {status, body} (body parsed when JSON). Status 0 when nothing proven
// came back (nothing listens, or whatever answered could not prove itself); 401 when the program
// does not share our key, or we have none. A key that the program does not prove is exchanged
// for its current one through the host once, and a session the program no longer knows (it
// started again) is opened anew once.
async function bridge(method, path, body) {
  await ready;
  if (!state.key) await pair(false);
  if (!state.key) return { status: 401, body: null };
  for (let attempt = 0; attempt < 2; attempt++) {
    const opened = await ensureSession();
    if (opened.impostor) {
      if (attempt === 0 && (await pair(false))) continue;
      return { status: 401, body: null };
    }
    if (!opened.opened) return { status: opened.status, body: null };

    const current = session;
    const counter = ++current.counter;
    const url = new URL(BRIDGE + path);
    const target = url.pathname + url.search;
    const text = body === undefined ? '' : JSON.stringify(body);
    const headers = {
      'X-Quillmere-Session': current.id,
      'X-Quillmere-Counter': String(counter),
      'X-Quillmere-Mac': encode(await sign(current.key, [LABEL.request, method, target, String(counter), text])),
    };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let response;
    let answer;
    try {
      response = await fetch(url, {
        method,
        headers,
        body: body === undefined ? undefined : text,
        cache: 'no-store',
        credentials: 'omit',
      });
      answer = await response.text();
    } catch (e) {
      // Nothing listens: whatever listens next gets a new session's nonce first, nothing else.
      if (session === current) session = null;
      return { status: 0, body: null };
    }
    const mac = response.headers.get(MAC_HEADER);
    if (response.status === 401 && !mac) {
      // The program does not know this session (it started again, or made room for another).
      if (session === current) session = null;
      if (attempt === 0) continue;
      return { status: 401, body: null };
    }
    if (!(await verify(current.key, mac, [LABEL.answer, String(counter), String(response.status), answer]))) {
      if (session === current) session = null;
      return { status: 0, body: null };
    }
    let parsed = answer;
    if ((response.headers.get('Content-Type') || '').startsWith('application/json')) {
      try { parsed = JSON.parse(answer); } catch (e) { parsed = null; }
    }
    return { status: response.status, body: parsed };
  }
  return { status: 401, body: null };
}

async function settings(site) {
  const answer = await bridge('GET', '/settings?origin=' + encodeURIComponent(site));
  const body = answer.status === 200 && answer.body && typeof answer.body === 'object' ? answer.body : {};
  return {
    reachable: answer.status !== 0,
    paired: answer.status === 200,
    enabled: body.enabled === true,
    delay_ms: Number.isFinite(body.delay_ms) ? body.delay_ms : 800,
    version: body.version || 0,
    status: answer.status,
  };
}

async function translate(tab, request) {
  await ready;
  const full = { ...request, client: state.client, revision: nextRevision() };
  owner = { tab, id: request.id };
  return bridge('POST', '/translate', full);
}

// Only the page that holds the current request may withdraw it: other tabs share the client.
async function clear(tab, id) {
  await ready;
  if (!owner || owner.tab !== tab || owner.id !== id) return { status: 200, body: null };
  owner = null;
  return bridge('POST', '/clear', { client: state.client, revision: nextRevision() });
}

async function status() {
  await ready;
  const s = await settings(OPTIONS_SITE);
  return { ...s, keySource: state.keySource, hasKey: !!state.key, pairError: state.pairError };
}

// The extension's own pages (the options page) may change the key or start the program; pages'
// content scripts only speak for their fields.
const OWN_PAGE_OPS = new Set(['status', 'setKey', 'pair', 'openSettings']);

async function handle(message, sender) {
  const tab = sender.tab ? sender.tab.id : -1;
  const ownPage = typeof sender.url === 'string' && sender.url.startsWith(chrome.runtime.getURL(''));
  if (OWN_PAGE_OPS.has(message && message.op) && !ownPage) return null;
  switch (message && message.op) {
    case 'settings':
      return settings(String(message.origin || ''));
    case 'translate':
      return translate(tab, message.request);
    case 'command':
      return bridge('GET', '/command?id=' + encodeURIComponent(String(message.id || '')));
    case 'clear':
      return clear(tab, message.id);
    case 'status':
      return status();
    case 'setKey': {
      const key = String(message.key || '').trim();
      if (!KEY_PATTERN.test(key)) return { ok: false };
      await ready;
      await storeKey(key.toLowerCase(), 'user');
      return { ok: true };
    }
    case 'pair':
      await ready;
      return { ok: await pair(true), error: state.pairError };
    case 'openSettings':
      try {
        const answer = await chrome.runtime.sendNativeMessage(HOST, { type: 'show-settings' });
        return { ok: !!(answer && answer.shown), error: (answer && answer.error) || '' };
      } catch (e) {
        return { ok: false, error: String((e && e.message) || e) };
      }
    default:
      return null;
  }
}

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== chrome.runtime.id) return false;
  handle(message, sender).then(reply, () => reply(null));
  return true;  // the answer comes later
});

// A closed page cannot withdraw its request itself.
chrome.tabs.onRemoved.addListener((tab) => {
  if (owner && owner.tab === tab) clear(tab, owner.id);
});
