// The content script's field logic in a real Chromium page: which fields it reads, the segment
// at the caret, the caret's rectangle, and a replacement the page sees as typed input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { puppeteer, chromium, baseArgs, extensionDir } from './support.mjs';

const PAGE = `<!doctype html><meta charset="utf-8">
<style>
  body { margin: 0; padding: 20px; font: 16px/20px monospace; }
  textarea, input, [contenteditable] { display: block; margin: 10px 0; font: 16px/20px monospace;
    padding: 4px; border: 1px solid #888; }
  textarea { width: 400px; height: 100px; }
  #ce { width: 400px; min-height: 60px; }
</style>
<textarea id="ta"></textarea>
<input id="text" type="text"><input id="search" type="search"><input id="untyped">
<input id="email" type="email"><input id="pw" type="password">
<input id="cur" autocomplete="username current-password"><input id="otp" autocomplete="one-time-code">
<input id="card" autocomplete="cc-number"><input id="csc" autocomplete="section-pay cc-csc">
<input id="exp" autocomplete="billing cc-exp"><input id="name" autocomplete="cc-name">
<input id="masked" style="-webkit-text-security: disc"><textarea id="maskedta" style="-webkit-text-security: square"></textarea>
<input id="shown" type="password"><input id="turned">
<textarea id="ro" readonly></textarea><div id="plain">x</div>
<div id="ce" contenteditable="true"><div>first line</div><div>second <b id="bold">bold</b><br>third</div></div>
<iframe id="frame" srcdoc="<textarea></textarea>" style="position:absolute; left:100px; top:50px; border:5px solid"></iframe>
<script>
  window.seen = [];
  document.addEventListener('input', (e) => seen.push({ id: e.target.id, type: e.inputType }), true);
</script>`;

let browser;
let page;

before(async () => {
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: baseArgs });
  page = await browser.newPage();
  await page.setContent(PAGE);
  await page.addScriptTag({ path: path.join(extensionDir, 'fields.js') });
});

after(async () => {
  await browser?.close();
});

test('reads text fields and contenteditable regions, never secrets or read-only fields', async () => {
  const kinds = await page.evaluate(() => {
    const F = QuillmereFields;
    const kind = (el) => {
      const f = F.fieldOf(el);
      return f ? `${f.kind}:${f.element.id}` : null;
    };
    return Object.fromEntries(['ta', 'text', 'search', 'untyped', 'email', 'pw', 'cur', 'otp', 'card', 'csc', 'exp',
      'name', 'masked', 'maskedta', 'ro', 'plain', 'bold']
      .map((id) => [id, kind(document.getElementById(id))]));
  });
  assert.deepEqual(kinds, {
    ta: 'textarea:ta', text: 'input:text', search: 'input:search', untyped: 'input:untyped',
    email: null, pw: null, cur: null, otp: null, ro: null, plain: null,
    // every credit-card token, and text the page draws as bullets
    card: null, csc: null, exp: null, name: null, masked: null, maskedta: null,
    bold: 'editable:ce',  // a node inside the region stands for the whole region
  });
  // A password field that a "show password" switch turns into a text field stays a secret, and
  // so does a text field that was a password field for a moment, whether or not it was looked at
  // meanwhile.
  const turned = await page.evaluate(async () => {
    const shown = document.getElementById('shown');
    shown.type = 'text';
    const other = document.getElementById('turned');
    const before = QuillmereFields.fieldOf(other) !== null;
    other.setAttribute('type', 'password');
    await new Promise((r) => setTimeout(r));  // the page's own change is seen once it is done
    other.type = 'text';
    await new Promise((r) => setTimeout(r));
    return { shown: QuillmereFields.fieldOf(shown), before, other: QuillmereFields.fieldOf(other) };
  });
  assert.deepEqual(turned, { shown: null, before: true, other: null });
});

test('the segment is the line at the caret without its surrounding white space', async () => {
  const cases = [
    // [text, caret, expected {start, end, text} or null]
    ['你好世界。', 5, { start: 0, end: 5, text: '你好世界。' }],
    ['first\n  second line  \nthird', 10, { start: 8, end: 19, text: 'second line' }],
    ['first\nsecond', 6, { start: 6, end: 12, text: 'second' }],  // caret at a line's start
    ['first\n', 6, null],                                            // an empty last line
    ['  \n\t ', 1, null],
    ['', 0, null],
    ['only', 99, { start: 0, end: 4, text: 'only' }],                // a caret past the end
  ];
  for (const [text, caret, expected] of cases) {
    const got = await page.evaluate((t, c) => QuillmereFields.segmentAt(t, c), text, caret);
    assert.deepEqual(got, expected, JSON.stringify(text));
  }
  // A line over 2000 code points keeps its last 2000, and never half of a surrogate pair.
  const long = await page.evaluate(() => {
    const line = 'a'.repeat(10) + '😀'.repeat(2005);
    const s = QuillmereFields.segmentAt(line, line.length);
    return { points: [...s.text].length, first: s.text.codePointAt(0), end: s.end === line.length };
  });
  assert.deepEqual(long, { points: 2000, first: 0x1f600, end: true });

  // The whole text goes along only within the program's 100,000 bytes of UTF-8.
  const kept = await page.evaluate(() => [
    'a'.repeat(100000), 'a'.repeat(100001), '你'.repeat(33333) + 'a', '你'.repeat(33334),
  ].map((t) => QuillmereFields.fullTextFor(t).length));
  assert.deepEqual(kept, [100000, 0, 33334, 0]);
});

test('a contenteditable region reads as lines, with the caret where the selection is', async () => {
  const read = await page.evaluate(() => {
    const ce = document.getElementById('ce');
    const bold = document.getElementById('bold').firstChild;
    const range = document.createRange();
    range.setStart(bold, 2);
    range.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const { text, caret } = QuillmereFields.readField({ element: ce, kind: 'editable' });
    return { text, caret, segment: QuillmereFields.segmentAt(text, caret) };
  });
  assert.equal(read.text, 'first line\nsecond bold\nthird');
  assert.equal(read.caret, 'first line\nsecond bo'.length);
  assert.deepEqual(read.segment, { start: 11, end: 22, text: 'second bold' });
});

test('a replacement is typed input: the page sees it and undo takes it back', async () => {
  const textarea = await page.evaluate(() => {
    const ta = document.getElementById('ta');
    ta.focus();
    document.execCommand('insertText', false, 'keep\n你好世界。\nkeep too');
    seen.length = 0;
    const field = QuillmereFields.fieldOf(ta);
    QuillmereFields.replaceRange(field, 5, 10, 'Hello world.');
    const after = ta.value;
    const events = seen.slice();
    document.execCommand('undo');
    return { after, events, undone: ta.value };
  });
  assert.equal(textarea.after, 'keep\nHello world.\nkeep too');
  assert.deepEqual(textarea.events, [{ id: 'ta', type: 'insertText' }]);
  assert.equal(textarea.undone, 'keep\n你好世界。\nkeep too');

  // An input keeps to one line: a bilingual text's line break becomes a space.
  const input = await page.evaluate(() => {
    const el = document.getElementById('text');
    el.value = 'abc 你好';
    QuillmereFields.replaceRange(QuillmereFields.fieldOf(el), 4, 6, '你好\nhello');
    return el.value;
  });
  assert.equal(input, 'abc 你好 hello');

  const editable = await page.evaluate(() => {
    const ce = document.getElementById('ce');
    seen.length = 0;
    const field = QuillmereFields.fieldOf(ce);
    QuillmereFields.replaceRange(field, 11, 22, 'zweite Zeile');
    const after = QuillmereFields.readField(field).text;
    const events = seen.slice();
    document.execCommand('undo');
    return { after, events, undone: QuillmereFields.readField(field).text };
  });
  assert.equal(editable.after, 'first line\nzweite Zeile\nthird');
  assert.deepEqual(editable.events, [{ id: 'ce', type: 'insertText' }]);
  assert.equal(editable.undone, 'first line\nsecond bold\nthird');
});

test('the anchor is the caret inside the field, or the field when the caret is out of sight', async () => {
  const got = await page.evaluate(() => {
    const ta = document.getElementById('ta');
    ta.value = 'abcdefgh\nabcdefgh\n' + 'line\n'.repeat(40) + 'last';
    ta.scrollTop = 0;
    const field = QuillmereFields.fieldOf(ta);
    const box = ta.getBoundingClientRect();
    const at = (caret) => QuillmereFields.anchorRect(field, caret);
    const start = at(0);
    const right = at(4);
    const below = at(13);
    const hidden = at(ta.value.length);  // the last line is scrolled out of view
    return { box: { x: box.left, y: box.top, w: box.width, h: box.height }, start, right, below, hidden };
  });
  const { box, start, right, below, hidden } = got;
  assert.ok(start.caret && right.caret && below.caret);
  // Inside the field's box, one character of the monospace font (about 10 px) apart.
  assert.ok(start.rect.x >= box.x && start.rect.y >= box.y && start.rect.y + start.rect.height <= box.y + box.h,
    JSON.stringify(got));
  assert.ok(Math.abs(right.rect.x - start.rect.x - 4 * 9.6) < 3, JSON.stringify(got));
  assert.equal(right.rect.y, start.rect.y);
  assert.ok(Math.abs(below.rect.y - start.rect.y - 20) < 2, JSON.stringify(got));
  assert.ok(Math.abs(below.rect.x - right.rect.x) < 2);
  assert.equal(start.rect.height, 20);
  assert.deepEqual(hidden, { rect: { x: box.x, y: box.y, width: box.w, height: box.h }, caret: false });

  const editable = await page.evaluate(() => {
    const ce = document.getElementById('ce');
    const bold = document.getElementById('bold').firstChild;
    const range = document.createRange();
    range.setStart(bold, 1);
    range.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const boldBox = document.getElementById('bold').getBoundingClientRect();
    return { anchor: QuillmereFields.anchorRect(QuillmereFields.fieldOf(ce), 0), bold: { x: boldBox.left, y: boldBox.top } };
  });
  assert.ok(editable.anchor.caret);
  assert.ok(Math.abs(editable.anchor.rect.x - editable.bold.x - 9.6) < 3, JSON.stringify(editable));
  assert.ok(Math.abs(editable.anchor.rect.y - editable.bold.y) < 3, JSON.stringify(editable));
});

test('a rectangle in a frame of the same page is placed on the screen through the frame', async () => {
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.addScriptTag({ path: path.join(extensionDir, 'fields.js') });
  await page.evaluate(() => window.scrollTo(0, 0));
  const inner = await frame.evaluate(() => QuillmereFields.toScreen({ x: 10, y: 20, width: 1, height: 18 }, window));
  const outer = await page.evaluate(
    () => QuillmereFields.toScreen({ x: 100 + 5 + 10, y: 50 + 5 + 20, width: 1, height: 18 }, window));
  assert.deepEqual(inner, outer);
  assert.ok(outer.height > 0);
});
