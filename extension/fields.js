// Which page fields Quillmere reads, the text segment at the caret, where the caret sits on the
// screen, and how a replacement is written so that the page sees its own input events.
// Loaded into every page before content.js; also loaded by its test page.
'use strict';

(() => {
  // The limits the program checks: the translated text in code points, the whole text in bytes.
  const MAX_TEXT_CODE_POINTS = 2000;
  const MAX_FULL_TEXT_BYTES = 100000;
  const TEXT_INPUT_TYPES = new Set(['text', 'search', '']);
  // Autocomplete tokens of secrets: such fields are never read. Every credit-card token starts
  // with "cc-" (the number, its security code, expiry, holder's name, type).
  const SECRET_AUTOCOMPLETE = new Set(['current-password', 'new-password', 'one-time-code']);
  const CARD_PREFIX = 'cc-';
  const BLOCKS = new Set(['ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'DD', 'DIV', 'DL', 'DT',
    'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR',
    'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'TABLE', 'TR', 'UL']);

  function secretAutocomplete(el) {
    const tokens = (el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
    return tokens.some((t) => SECRET_AUTOCOMPLETE.has(t) || t.startsWith(CARD_PREFIX));
  }

  // Fields that were a password at any time: a "show password" switch turns them into text
  // fields, and they stay secret for as long as they exist.
  const wasPassword = new WeakSet();
  const notePassword = (el) => {
    if (el instanceof HTMLInputElement && (el.type === 'password' ||
        (el.getAttribute('type') || '').toLowerCase() === 'password')) wasPassword.add(el);
  };
  // Every change of an input's type is seen, with the type it had: a switch away from "password"
  // is noted even when the field was never focused as one.
  function watchPasswords(root) {
    for (const el of root.querySelectorAll('input[type=password i]')) wasPassword.add(el);
    new MutationObserver((records) => {
      for (const r of records) {
        if ((r.oldValue || '').toLowerCase() === 'password') wasPassword.add(r.target);
        notePassword(r.target);
      }
    }).observe(root, { subtree: true, attributes: true, attributeFilter: ['type'], attributeOldValue: true });
  }
  if (typeof document !== 'undefined') watchPasswords(document);

  // Text drawn as bullets by the page's style (-webkit-text-security) is a secret too.
  function masked(el) {
    const style = el.ownerDocument.defaultView.getComputedStyle(el);
    const security = style.getPropertyValue('-webkit-text-security') || style.webkitTextSecurity || 'none';
    return security !== 'none';
  }

  // The element that owns the editing of el in a contenteditable region.
  function editingHost(el) {
    let host = el;
    while (host.parentElement && host.parentElement.isContentEditable) host = host.parentElement;
    return host;
  }

  // The field Quillmere may read at el, as {element, kind} with kind "textarea", "input" or
  // "editable"; null for anything else, for read-only fields and for secrets.
  function fieldOf(el) {
    if (!el || el.nodeType !== Node.ELEMENT_NODE) return null;
    if (el instanceof HTMLTextAreaElement) {
      if (el.readOnly || el.disabled || secretAutocomplete(el) || masked(el)) return null;
      return { element: el, kind: 'textarea' };
    }
    if (el instanceof HTMLInputElement) {
      notePassword(el);
      const type = (el.getAttribute('type') || '').toLowerCase();
      if (!TEXT_INPUT_TYPES.has(type) || el.type === 'password' || wasPassword.has(el)) return null;
      if (el.readOnly || el.disabled || secretAutocomplete(el) || masked(el)) return null;
      return { element: el, kind: 'input' };
    }
    if (el.isContentEditable) {
      const host = editingHost(el);
      if (secretAutocomplete(host) || masked(host)) return null;
      return { element: host, kind: 'editable' };
    }
    return null;
  }

  // The text of a contenteditable region as one string: text nodes in order, a line break for
  // each <br> and between blocks. pieces maps the string back to the text nodes.
  function editableModel(host) {
    const pieces = [];
    let text = '';
    let blockEnded = false;  // a block ended: a line break comes before whatever follows
    const breakLine = () => {
      if (text.length && !text.endsWith('\n')) text += '\n';
      blockEnded = false;
    };
    const walk = (node) => {
      for (let child = node.firstChild; child; child = child.nextSibling) {
        if (child.nodeType === Node.TEXT_NODE) {
          if (blockEnded) breakLine();
          pieces.push({ node: child, start: text.length });
          text += child.data;
        } else if (child.nodeType === Node.ELEMENT_NODE) {
          if (child.tagName === 'BR') {
            if (blockEnded) breakLine();
            text += '\n';
            continue;
          }
          const block = BLOCKS.has(child.tagName);
          if (block) breakLine();
          walk(child);
          if (block) blockEnded = true;
        }
      }
    };
    walk(host);
    return { text, pieces };
  }

  // The offset in the model of a DOM point inside the region.
  function modelOffset(model, host, node, offset) {
    if (node.nodeType === Node.TEXT_NODE) {
      const piece = model.pieces.find((p) => p.node === node);
      if (piece) return piece.start + Math.min(offset, node.data.length);
    }
    // A point between children: the offset of the first text after it, else the end.
    const range = document.createRange();
    range.setStart(node, offset);
    for (const p of model.pieces) {
      if (range.comparePoint(p.node, 0) >= 0) return p.start;
    }
    return model.text.length;
  }

  // The DOM point of a model offset: inside the text node that holds it (a break between nodes
  // belongs to the end of the earlier one).
  function modelPoint(model, host, offset) {
    let best = null;
    for (const p of model.pieces) {
      if (p.start <= offset) best = p;
      else break;
    }
    if (!best) return { node: host, offset: 0 };
    return { node: best.node, offset: Math.min(offset - best.start, best.node.data.length) };
  }

  // The field's whole text and its caret (the end of the selection), in UTF-16 units.
  function readField(field) {
    const el = field.element;
    if (field.kind !== 'editable') {
      const caret = el.selectionEnd ?? el.value.length;
      return { text: el.value, caret };
    }
    const model = editableModel(el);
    const selection = el.ownerDocument.getSelection();
    let caret = model.text.length;
    if (selection && selection.rangeCount && el.contains(selection.focusNode)) {
      caret = modelOffset(model, el, selection.focusNode, selection.focusOffset);
    }
    return { text: model.text, caret, model };
  }

  const isSpace = (c) => /\s/.test(c);

  // The segment the user is writing: the line around the caret without its surrounding white
  // space, as {start, end, text}; null when it is blank. A line longer than the program takes
  // keeps its last 2000 code points.
  function segmentAt(text, caret) {
    caret = Math.max(0, Math.min(caret, text.length));
    let start = text.lastIndexOf('\n', caret - 1) + 1;
    let end = text.indexOf('\n', caret);
    if (end < 0) end = text.length;
    while (start < end && isSpace(text[start])) start++;
    while (end > start && isSpace(text[end - 1])) end--;
    if (start === end) return null;
    let points = 0;
    let cut = end;
    while (cut > start && points < MAX_TEXT_CODE_POINTS) {
      const low = text.charCodeAt(cut - 1);
      cut -= (low >= 0xdc00 && low <= 0xdfff && cut - 2 >= start) ? 2 : 1;
      points++;
    }
    start = cut;
    while (start < end && isSpace(text[start])) start++;
    return { start, end, text: text.slice(start, end) };
  }

  function utf8Bytes(text) {
    return new TextEncoder().encode(text).length;
  }

  // The whole text as the program keeps it: empty when it is over the program's limit.
  function fullTextFor(text) {
    return text.length * 3 <= MAX_FULL_TEXT_BYTES || utf8Bytes(text) <= MAX_FULL_TEXT_BYTES ? text : '';
  }

  const MIRRORED = ['boxSizing', 'width', 'height', 'overflowX', 'overflowY', 'borderTopWidth',
    'borderRightWidth', 'borderBottomWidth', 'borderLeftWidth', 'borderStyle', 'paddingTop',
    'paddingRight', 'paddingBottom', 'paddingLeft', 'fontStyle', 'fontVariant', 'fontWeight',
    'fontStretch', 'fontSize', 'fontSizeAdjust', 'lineHeight', 'fontFamily', 'fontFeatureSettings',
    'textAlign', 'textTransform', 'textIndent', 'letterSpacing', 'wordSpacing', 'tabSize',
    'direction', 'wordBreak', 'overflowWrap'];

  // The caret's rectangle in a textarea or input, in the viewport's CSS pixels: a copy of the
  // field with the same box and font, laid out with the text before the caret.
  function textControlCaret(el, caret) {
    const doc = el.ownerDocument;
    const style = getComputedStyle(el);
    const mirror = doc.createElement('div');
    const s = mirror.style;
    for (const name of MIRRORED) s[name] = style[name];
    s.position = 'absolute';
    s.visibility = 'hidden';
    s.top = '0';
    s.left = '-99999px';
    s.whiteSpace = el instanceof HTMLTextAreaElement ? 'pre-wrap' : 'pre';
    s.overflow = 'hidden';
    mirror.textContent = el.value.slice(0, caret);
    const marker = doc.createElement('span');
    marker.textContent = el.value.slice(caret, caret + 1) || '\u200b';
    mirror.appendChild(marker);
    doc.body.appendChild(mirror);
    const declared = parseFloat(style.lineHeight);
    const lineHeight = Number.isFinite(declared) ? declared : marker.offsetHeight;
    const left = marker.offsetLeft;
    const top = marker.offsetTop;
    mirror.remove();
    const box = el.getBoundingClientRect();
    return {
      x: box.left + left - el.scrollLeft,
      y: box.top + top - el.scrollTop,
      width: 1,
      height: lineHeight,
    };
  }

  function editableCaret(el) {
    const selection = el.ownerDocument.getSelection();
    if (!selection || !selection.rangeCount || !el.contains(selection.focusNode)) return null;
    const range = document.createRange();
    range.setStart(selection.focusNode, selection.focusOffset);
    range.collapse(true);
    const rect = range.getClientRects()[0] || range.getBoundingClientRect();
    if (!rect || !rect.height) return null;
    return { x: rect.left, y: rect.top, width: Math.max(rect.width, 1), height: rect.height };
  }

  const inside = (r, box) => r.height > 0 && r.y + r.height > box.top && r.y < box.bottom &&
    r.x >= box.left - 1 && r.x <= box.right + 1;

  // Where the field's caret is in the viewport, as {rect, caret}: the caret's rectangle when it
  // can be had and lies within the field's visible box, else the field's own rectangle.
  function anchorRect(field, caret) {
    const el = field.element;
    const box = el.getBoundingClientRect();
    let rect = null;
    try {
      rect = field.kind === 'editable' ? editableCaret(el) : textControlCaret(el, caret);
    } catch (e) {
      rect = null;
    }
    if (rect && inside(rect, box)) return { rect, caret: true };
    return { rect: { x: box.left, y: box.top, width: box.width, height: box.height }, caret: false };
  }

  // Where a frame's viewport sits in the top page's viewport, in CSS pixels, with the top window;
  // null inside a frame of another origin, whose place cannot be known.
  function frameOffset(win) {
    let x = 0;
    let y = 0;
    let w = win;
    try {
      while (w !== w.top) {
        const frame = w.frameElement;
        if (!frame) return null;
        const box = frame.getBoundingClientRect();
        const style = w.parent.getComputedStyle(frame);
        x += box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
        y += box.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop);
        w = w.parent;
      }
    } catch (e) {
      return null;
    }
    return { x, y, top: w };
  }

  // A viewport rectangle in screen pixels: the window's position on the screen, the browser's own
  // frame around the page (its side width taken for the bottom as well), and the device pixel
  // ratio. Page zoom other than 100% is taken as a display scale. Inside a frame of another
  // origin the rectangle is unknown: its height is 0.
  function toScreen(rect, win) {
    const offset = frameOffset(win);
    if (!offset) return { x: 0, y: 0, width: 0, height: 0 };
    const top = offset.top;
    const ratio = top.devicePixelRatio || 1;
    const side = Math.max(0, (top.outerWidth - top.innerWidth) / 2);
    const bar = Math.max(0, top.outerHeight - top.innerHeight - side);
    const clamp = (v) => Math.max(-100000, Math.min(100000, v));
    return {
      x: clamp(Math.round((top.screenX + side) * ratio + (offset.x + rect.x) * ratio)),
      y: clamp(Math.round((top.screenY + bar) * ratio + (offset.y + rect.y) * ratio)),
      width: clamp(Math.max(0, Math.round(rect.width * ratio))),
      height: clamp(Math.max(0, Math.round(rect.height * ratio))),
    };
  }

  // Selects [start, end) of the field's text (model offsets for a contenteditable region).
  function selectRange(field, start, end) {
    const el = field.element;
    if (field.kind !== 'editable') {
      el.setSelectionRange(start, end);
      return;
    }
    const model = editableModel(el);
    const a = modelPoint(model, el, start);
    const b = modelPoint(model, el, end);
    const range = el.ownerDocument.createRange();
    range.setStart(a.node, a.offset);
    range.setEnd(b.node, b.offset);
    const selection = el.ownerDocument.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  // Replaces [start, end) of the field's text with text as if the user had typed it: the page
  // gets its beforeinput and input events, and the browser's undo keeps the change where the page
  // allows it. Only when the browser refuses typed input is the text set directly, followed by an
  // input event of its own.
  function replaceRange(field, start, end, text) {
    const el = field.element;
    if (field.kind === 'input') text = text.replace(/\r?\n/g, ' ');
    el.focus();
    selectRange(field, start, end);
    const doc = el.ownerDocument;
    if (doc.execCommand('insertText', false, text)) return true;
    if (field.kind !== 'editable') {
      el.setRangeText(text, start, end, 'end');
    } else {
      const range = doc.getSelection().getRangeAt(0);
      range.deleteContents();
      range.insertNode(doc.createTextNode(text));
    }
    el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertReplacementText', data: text }));
    return true;
  }

  globalThis.QuillmereFields = {
    MAX_TEXT_CODE_POINTS,
    fieldOf,
    editableModel,
    readField,
    segmentAt,
    fullTextFor,
    anchorRect,
    toScreen,
    selectRange,
    replaceRange,
  };
})();
