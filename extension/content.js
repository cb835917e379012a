// Follows the field the user types in, and once the user pauses, hands the segment at the caret
// to Quillmere through the extension's background; carries out the replacement Quillmere asks
// for, and withdraws the request when the field loses focus or its text changes.
//
// Only the user's own input counts: events the page made up (not trusted) are ignored, and text
// is sent only for the field that has the keyboard focus of a window that has it, and that can
// be seen. A page cannot make the extension send text the user did not type.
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

  // The element that has the keyboard focus, inside shadow roots too.
  function focusedElement() {
    let el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  }

  // Whether the field is the one the user is typing in: it has the focus of a window that has it.
  function focused(target) {
    return document.hasFocus() && focusedElement() === target.element;
  }

  // Whether the field can be seen: laid out with a size, and not hidden.
  function visible(el) {
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) return false;
    if (el.checkVisibility) return el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none' && Number(style.opacity) > 0;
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
    // It became a secret meanwhile, lost the focus, or is not to be seen.
    if (!F.fieldOf(target.element) || !focused(target) || !visible(target.element)) return;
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
    if (!event.isTrusted) return;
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
    if (!field || !event.isTrusted) return;
    const target = event.composedPath()[0] || event.target;
    if (target !== field.element && !field.element.contains(target)) return;
    if (focusedElement() !== field.element) return;
    if (event.isComposing) composing = true;
    typed();
  }, true);

  document.addEventListener('compositionstart', (event) => {
    if (!event.isTrusted) return;
    composing = true;
    cancelPause();
    if (current) withdraw();
  }, true);

  // Chromium marks the end of some compositions as not trusted (a commit through its DevTools
  // protocol does so). It is taken only to close a composition that the user's own input opened:
  // a page that made one up can end nothing, so it starts no pause of its own.
  document.addEventListener('compositionend', (event) => {
    if (!event.isTrusted && !composing) return;
    composing = false;
    typed();
  }, true);

  // A field that already has the focus when the page loads.
  if (document.activeElement) {
    field = F.fieldOf(focusedElement());
    followSettings();
  }
})();
