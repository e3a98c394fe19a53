// The page half of the bridge as the script text the page runs first.
#include "platform/browser/page_script.h"

namespace {

// The page's own scripts run after this one and may replace Object.keys, JSON.stringify and the
// like; the script keeps its own references from before they could.
const char kScript[] = R"JS((function () {
  'use strict';
  // A select's picker is drawn by the browser outside the page, where no frame of the page shows
  // it; drawn as part of the page it shows in the frames. Every document of the page gets this.
  try {
    var sheet = new CSSStyleSheet();
    sheet.replaceSync('select, ::picker(select) { appearance: base-select; }');
    document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
  } catch (e) {
  }
  if (window !== window.top) return;
  var send = window.__cvPatcherSend;
  if (typeof send !== 'function') return;
  var keysOf = Object.keys, isArray = Array.isArray, stringify = JSON.stringify;
  var define = Object.defineProperty, isFinite_ = Number.isFinite;
  var MAX_DEPTH = 32, MAX_TEXT = 65536;
  var commands = ['SetConfig', 'Minimize', 'Close', 'Pause', 'Resume', 'StartClient', 'AgreeLegal',
                  'ToggleAutoStartClient', 'ToggleRun64bitClient', 'setLang', 'SetLoginKey'];

  // null stands for a value that cannot be carried (undefined, null, functions, symbols, values
  // nested too deep, numbers that are not finite).
  function convert(value, depth) {
    if (depth > MAX_DEPTH) return null;
    switch (typeof value) {
      case 'boolean':
      case 'string':
        return value;
      case 'number':
        return isFinite_(value) ? value : null;
      case 'object': {
        if (value === null) return null;
        var i, out;
        if (isArray(value)) {
          out = [];
          for (i = 0; i < value.length; i++) out.push(convert(value[i], depth + 1));
          return out;
        }
        out = {};
        var keys = keysOf(value);
        for (i = 0; i < keys.length; i++) out[keys[i]] = convert(value[keys[i]], depth + 1);
        return out;
      }
      default:
        return null;
    }
  }

  var patcherObject = {};
  commands.forEach(function (name) {
    var fn = function () {
      if (this !== window.patcherObject || this !== patcherObject) return undefined;
      var args = [];
      try {
        for (var i = 0; i < arguments.length; i++) {
          var a = arguments[i];
          if (a === undefined || a === null) continue;
          var c = convert(a, 1);
          if (c === null) continue;
          args.push(c);
        }
        var text = stringify({name: name, args: args});
        if (text.length > MAX_TEXT) {
          console.warn('patcherObject.' + name + ': arguments too large, call dropped');
          return undefined;
        }
        send(text);
      } catch (e) {
        console.warn('patcherObject.' + name + ': call dropped');
      }
      return undefined;
    };
    define(patcherObject, name, {value: fn, writable: false, enumerable: false, configurable: false});
  });
  window.patcherObject = patcherObject;

  function receive(kind, message) {
    if (message === null || typeof message !== 'object') return;
    if (kind === 'FunctionCall') {
      if (typeof message.fname !== 'string') return;
      var fn = window[message.fname];
      // Reported back to the program, as a call of a missing function would be.
      if (typeof fn !== 'function') throw new ReferenceError(message.fname + ' is not defined');
      var args = isArray(message.fargs) ? message.fargs.map(function (a) {
        return typeof a === 'string' ? a : '';
      }) : [];
      fn.apply(window, args);
    } else if (kind === 'SetData') {
      var target = window.patcherObject;
      if (target === null || typeof target !== 'object') return;
      var keys = keysOf(message);
      for (var i = 0; i < keys.length; i++) {
        var v = message[keys[i]];
        var t = typeof v;
        if (t === 'boolean' || t === 'number' || t === 'string') target[keys[i]] = v;
      }
    }
  }
  define(window, ')JS" "__cvPatcherReceive" R"JS(', {value: receive, writable: false, enumerable: false, configurable: false});
})();
)JS";

}  // namespace

// Hands out the bridge script as static text, valid for the whole run. In the page it installs the
// select style first, then leaves subframes and documents without the send binding untouched. A
// command call converts its arguments from depth 1, so a value at depth 32 survives and one at 33
// becomes null. A null result drops a top-level argument but keeps its place inside an array or
// object. The JSON text, command name included, may be 65536 characters long. The receiver's name
// is spliced in as a literal and must stay equal to kPageReceiverName, and the binding's likewise
// to kPageBindingName.
const char* PageHalfScript() { return kScript; }
