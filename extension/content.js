// Follows the field the user types in, and once the user pauses, hands the segment at the caret
// to Quillmere through the extension's background; carries out the replacement Quillmere asks
// for, and withdraws the request when the field loses focus or its text changes.
'use strict';

(() => {
  const F = globalThis.QuillmereFields;
  const SETTINGS_EVERY_MS = 1000;  // while a field has the focus: keeps the program's view fresh
  const COMMAND_EVERY_MS = 300;    // while a request is current

  let field = null;        // {element, kind} of the focused field we read
  let pause = null;        // the pending pause timer
  let composing = false;   // an input method's composition is open
  let writing = false;     // our own replacement is being written
  let settings = null;     // the latest answer about the program: {paired, reachable, enabled, delay_ms}
  let settingsTimer = null;
  let current = null;      // the request the program holds: {id, text, start, end, field}
  let commandTimer = null;

  const send = (message) => new Promise((resolve) => {
    try {
      chrome.runtime.sendMessage(message, (answer) => {
        if (chrome.runtime.lastError) resolve(null);
        else resolve(answer);
      });
    } catch (e) {
      resolve(null);  // the extension was reloaded under the page
    }
  });

  async function refreshSettings() {
    const answer = await send({ op: 'settings', origin: location.origin });
    settings = answer || { paired: false, reachable: false, enabled: false };
    return settings;
  }

  const usable = () => settings && settings.paired && settings.reachable && settings.enabled;

  function followSettings() {
    clearInterval(settingsTimer);
    settingsTimer = null;
    if (!field) return;
    refreshSettings();
    settingsTimer = setInterval(() => {
      if (document.visibilityState === 'visible') refreshSettings().then(() => { if (!usable()) withdraw(); });
    }, SETTINGS_EVERY_MS);
  }

  // Withdraws the current request, if any: the program hides its card.
  function withdraw() {
    clearInterval(commandTimer);
    commandTimer = null;
    if (!current) return;
    const id = current.id;
    current = null;
    send({ op: 'clear', id });
  }

  function cancelPause() {
    clearTimeout(pause);
    pause = null;
  }

  // The user typed: what was sent is out of date, and the pause starts again. Nothing is read
  // here, so that a keystroke costs next to nothing even in a long text.
  function typed() {
    if (writing) return;
    if (current) withdraw();
    cancelPause();
    // The pause ends with a fresh look at the settings, so a program that was unreachable or
    // unpaired a moment ago still gets the text once it answers; until its pause is known, its
    // default stands in.
    if (composing) return;
    pause = setTimeout(paused, settings && settings.delay_ms > 0 ? settings.delay_ms : 800);
  }

  async function paused() {
    pause = null;
    if (!field || composing) return;
    await refreshSettings();
    if (!usable() || !field || composing || pause) return;
    const target = field;
    if (!F.fieldOf(target.element)) return;  // it became a secret meanwhile
    const { text, caret } = F.readField(target);
    const segment = F.segmentAt(text, caret);
    if (!segment) return;
    const { rect, caret: atCaret } = F.anchorRect(target, caret);
    const screen = F.toScreen(rect, window);
    const request = {
      anchor: { ...screen, caret: atCaret },
      id: crypto.randomUUID(),
      origin: location.origin,
      text: segment.text,
      full_text: F.fullTextFor(text),
      start: segment.start,
      end: segment.end,
      composing,
    };
    current = { id: request.id, text: segment.text, start: segment.start, end: segment.end, field: target };
    clearInterval(commandTimer);
    commandTimer = setInterval(pollCommand, COMMAND_EVERY_MS);
    const answer = await send({ op: 'translate', request });
    if (current && current.id === request.id && (!answer || (answer.status !== 200 && answer.status !== 409))) {
      // Refused or unreachable: nothing is pending in the program.
      clearInterval(commandTimer);
      commandTimer = null;
      current = null;
    }
  }

  let polling = false;
  async function pollCommand() {
    if (!current || polling) return;
    polling = true;
    const request = current;
    try {
      const answer = await send({ op: 'command', id: request.id });
      if (current !== request || !answer || answer.status !== 200) return;
      const body = answer.body || {};
      if (body.invalidated) {
        clearInterval(commandTimer);
        commandTimer = null;
        current = null;
        return;
      }
      if (body.replace && typeof body.text === 'string' && body.text) replace(request, body.text);
    } finally {
      polling = false;
    }
  }

  // Writes the program's text in place of the segment that was sent, once the field is checked
  // to still hold that segment; then the request is done and withdrawn.
  function replace(request, text) {
    const target = request.field;
    if (!target.element.isConnected) return withdraw();
    const { text: now } = F.readField(target);
    let { start, end } = request;
    if (now.slice(start, end) !== request.text) {
      start = now.lastIndexOf(request.text);
      if (start < 0) return withdraw();
      end = start + request.text.length;
    }
    cancelPause();
    writing = true;
    try {
      F.replaceRange(target, start, end, text);
    } finally {
      writing = false;
    }
    withdraw();
  }

  document.addEventListener('focusin', (event) => {
    const found = F.fieldOf(event.composedPath()[0] || event.target);
    if (found && field && found.element === field.element) return;
    if (current) withdraw();
    cancelPause();
    field = found;
    composing = false;
    followSettings();
  }, true);

  document.addEventListener('focusout', (event) => {
    if (!field || writing) return;
    const leaving = event.composedPath()[0] || event.target;
    if (leaving !== field.element && !field.element.contains(leaving)) return;
    // Focus moving within the same contenteditable region is not leaving it.
    if (event.relatedTarget && field.element.contains(event.relatedTarget)) return;
    withdraw();
    cancelPause();
    field = null;
    followSettings();
  }, true);

  document.addEventListener('input', (event) => {
    if (!field) return;
    const target = event.composedPath()[0] || event.target;
    if (target !== field.element && !field.element.contains(target)) return;
    if (event.isComposing) composing = true;
    typed();
  }, true);

  document.addEventListener('compositionstart', () => {
    composing = true;
    cancelPause();
    if (current) withdraw();
  }, true);

  document.addEventListener('compositionend', () => {
    composing = false;
    typed();
  }, true);

  // A field that already has the focus when the page loads.
  if (document.activeElement) {
    field = F.fieldOf(document.activeElement);
    followSettings();
  }

  // For the tests and the benchmark: what the script is doing, read by the page's own code.
  document.documentElement.dataset.quillmere = 'ready';
})();
