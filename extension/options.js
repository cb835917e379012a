// The options page: whether the extension is paired with Quillmere, whether automatic
// translation is on, a key pasted by hand, and the way to Quillmere's settings.
'use strict';

const text = (name, ...subs) => chrome.i18n.getMessage(name, subs.map(String)) || name;
const ask = (message) => chrome.runtime.sendMessage(message).catch(() => null);
const byId = (id) => document.getElementById(id);

for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = text(el.dataset.i18n);
document.documentElement.lang = chrome.i18n.getUILanguage();
document.documentElement.dir = chrome.i18n.getMessage('@@bidi_dir') || 'ltr';

function show(id, words, state) {
  const el = byId(id);
  el.textContent = words;
  el.className = 'status' + (state ? ' ' + state : '');
  el.dataset.state = state || '';
}

async function refresh() {
  const s = await ask({ op: 'status' });
  if (!s || !s.reachable) {
    show('pairing', text('notRunning'), 'off');
    show('automatic', '', '');
  } else if (!s.paired) {
    show('pairing', text('unpaired'), 'off');
    show('automatic', '', '');
  } else {
    show('pairing', text('paired'), 'on');
    show('automatic', text(s.enabled ? 'autoOn' : 'autoOff'), s.enabled ? 'on' : 'off');
  }
  return s;
}

byId('save-key').addEventListener('click', async () => {
  const answer = await ask({ op: 'setKey', key: byId('key').value });
  byId('key-message').textContent = answer && answer.ok ? '' : text('invalidKey');
  if (answer && answer.ok) byId('key').value = '';
  refresh();
});

byId('pair-again').addEventListener('click', async () => {
  const answer = await ask({ op: 'pair' });
  byId('key-message').textContent =
    answer && answer.ok ? '' : text('pairingFailed', (answer && answer.error) || '?');
  refresh();
});

byId('open-settings').addEventListener('click', async () => {
  const answer = await ask({ op: 'openSettings' });
  byId('key-message').textContent = answer && answer.ok ? '' : text('notRunning');
});

refresh();
setInterval(refresh, 3000);
