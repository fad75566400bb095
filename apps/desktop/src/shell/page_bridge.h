// The page side of the command bridge, added to every document before its
// own scripts run. It defines window.__VELMORA__.core with
//   invoke(name, args) -> Promise   resolves with the result, rejects with a text
//   new Channel(onmessage?)          passed inside args; onmessage gets each value
// Calls go to the native side as one message "<call id>\n<name as JSON>\n<args JSON>";
// answers come back as __settle(call id, ok, value) and channel values as
// __deliver(handle, value).
#pragma once

namespace velmora::desktop {

inline constexpr const char* page_bridge_script = R"js((() => {
  'use strict';
  if (window.__VELMORA__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!port) return;
  const calls = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;

  class Channel {
    #handle = nextChannel++;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    }
    get id() { return this.#handle; }
    toJSON() { return { __channel: this.#handle }; }
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const used = [];
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args, function (key, value) {
          if (this[key] instanceof Channel) used.push(this[key]);
          return value;
        });
      } catch (error) {
        reject(String(error));
        return;
      }
      const id = nextCall++;
      calls.set(id, { resolve, reject, used });
      for (const channel of used) channels.set(channel.id, channel);
      port.postMessage(id + '\n' + JSON.stringify(String(name)) + '\n' + text);
    });
  }

  function settle(id, ok, value) {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    for (const channel of call.used) channels.delete(channel.id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function deliver(handle, value) {
    const channel = channels.get(handle);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(value);
  }

  const core = Object.freeze({ invoke, Channel });
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ core, __settle: settle, __deliver: deliver }),
    enumerable: false, writable: false, configurable: false,
  });
})();)js";

}  // namespace velmora::desktop
