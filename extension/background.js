// The extension's one way to Quillmere: the loopback bridge, spoken to with the pairing key, and
// the pairing host the program installs, which hands the key over. Pages and the options page
// ask through messages; nothing reaches the bridge without a key.
'use strict';

const BRIDGE = 'http://127.0.0.1:48765';
const HOST = 'app.quillmere.pairing';
const KEY_PATTERN = /^[0-9a-fA-F]{64}$/;
const PAIR_AGAIN_AFTER_MS = 5000;  // a refused key asks the program again at most this often
// Any valid site will do for the options page's look at the settings.
const OPTIONS_SITE = 'http://localhost';

// What is kept across restarts of the background: the pairing key and where it came from, this
// installation's client id and the last revision it sent.
const state = { key: '', keySource: '', client: '', revision: 0, lastPairing: 0, pairError: '' };
let owner = null;  // the page that holds the program's current request: {tab, id}

const ready = (async () => {
  const stored = await chrome.storage.local.get(['key', 'keySource', 'client', 'revision']);
  state.key = typeof stored.key === 'string' ? stored.key : '';
  state.keySource = stored.keySource || '';
  state.client = stored.client || crypto.randomUUID();
  state.revision = Number.isSafeInteger(stored.revision) ? stored.revision : 0;
  if (!stored.client) await chrome.storage.local.set({ client: state.client });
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
  await chrome.storage.local.set({ key, keySource: source });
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
      await storeKey(answer.key, 'host');
      return true;
    }
    state.pairError = (answer && answer.error) || 'no key';
  } catch (e) {
    state.pairError = String((e && e.message) || e);
  }
  return false;
}

// One call to the bridge: {status, body} (body parsed when JSON), status 0 when it is
// unreachable, 401 when no key is accepted. A refused key is exchanged for the program's
// current one once, then the call is tried again.
async function bridge(method, path, body) {
  await ready;
  if (!state.key) await pair(false);
  if (!state.key) return { status: 401, body: null };
  for (let attempt = 0; ; attempt++) {
    let response;
    try {
      response = await fetch(BRIDGE + path, {
        method,
        headers: body === undefined
          ? { Authorization: 'Bearer ' + state.key }
          : { Authorization: 'Bearer ' + state.key, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (e) {
      return { status: 0, body: null };
    }
    if (response.status === 401 && attempt === 0 && (await pair(false))) continue;
    const text = await response.text();
    let parsed = text;
    if ((response.headers.get('Content-Type') || '').startsWith('application/json')) {
      try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
    }
    return { status: response.status, body: parsed };
  }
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
      await storeKey(key, 'user');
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
