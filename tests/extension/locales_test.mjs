// The extension's texts: every interface language of the program has them, each with the same
// messages, and the ones the program's catalogs also hold keep the catalogs' wording.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const extension = path.join(root, 'extension');
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// The browser's locale folders for the program's languages (Portuguese under both of the
// browser's codes).
const FOLDERS = {
  en: ['en'], 'zh-Hans': ['zh_CN'], 'zh-Hant': ['zh_TW'], ja: ['ja'], ko: ['ko'], fr: ['fr'], de: ['de'],
  es: ['es'], pt: ['pt_BR', 'pt_PT'], it: ['it'], ru: ['ru'], ar: ['ar'], vi: ['vi'], th: ['th'],
};
// Extension messages whose wording is the catalogs'.
const FROM_CATALOG = {
  autoOn: 'preview.auto.on.tip', autoOff: 'preview.auto.off.tip', openSettings: 'common.openSettings',
  invalidKey: 'error.browserToken', pairingFailed: 'status.browserPairing',
};

const messages = (folder) => readJson(path.join(extension, '_locales', folder, 'messages.json'));

test('every language of the program has every message, in its own words where the catalogs have them', () => {
  const catalogs = fs.readdirSync(path.join(root, 'catalogs')).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
  assert.deepEqual(catalogs.sort(), Object.keys(FOLDERS).sort());
  const folders = fs.readdirSync(path.join(extension, '_locales')).sort();
  assert.deepEqual(folders, Object.values(FOLDERS).flat().sort());

  const names = Object.keys(messages('en')).sort();
  for (const [code, list] of Object.entries(FOLDERS)) {
    const catalog = readJson(path.join(root, 'catalogs', `${code}.json`));
    for (const folder of list) {
      const m = messages(folder);
      assert.deepEqual(Object.keys(m).sort(), names, folder);
      for (const [name, entry] of Object.entries(m)) {
        assert.ok(typeof entry.message === 'string' && entry.message.trim(), `${folder}: ${name} is empty`);
        assert.ok(!/\{\d+\}/.test(entry.message), `${folder}: ${name} keeps a catalog placeholder`);
      }
      for (const [name, key] of Object.entries(FROM_CATALOG)) {
        assert.equal(m[name].message, catalog[key].replaceAll('{0}', '$1'), `${folder}: ${name}`);
      }
      if (code !== 'en') {
        for (const name of ['paired', 'unpaired', 'notRunning', 'keyHelp', 'saveKey', 'pairAgain']) {
          assert.notEqual(m[name].message, messages('en')[name].message, `${folder}: ${name} is not translated`);
        }
      }
    }
  }
});

test('every text the extension names exists', () => {
  const en = messages('en');
  const manifest = fs.readFileSync(path.join(extension, 'manifest.json'), 'utf8');
  const html = fs.readFileSync(path.join(extension, 'options.html'), 'utf8');
  const script = fs.readFileSync(path.join(extension, 'options.js'), 'utf8');
  const used = [
    ...[...manifest.matchAll(/__MSG_(\w+)__/g)].map((m) => m[1]),
    ...[...html.matchAll(/data-i18n="(\w+)"/g)].map((m) => m[1]),
    ...[...script.matchAll(/text\('(\w+)'/g)].map((m) => m[1]),
  ];
  assert.ok(used.length > 10);
  for (const name of used) assert.ok(en[name], `${name} is not among the messages`);
  assert.equal(readJson(path.join(extension, 'manifest.json')).default_locale, 'en');
});
