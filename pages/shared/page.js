// What every page script shares: the command bridge, finding an element and
// the words of the copy table.
const Page = (() => {
  // The command bridge the window provides before any page script runs;
  // null when the document is opened outside the application. A command
  // name that is not well-formed text (a lone surrogate) could not be read
  // on the native side: it is refused here, before anything is sent.
  const bridge = globalThis.__VELMORA__?.core ?? null;
  const readable = (name) => typeof name === 'string' && !/\p{Cs}/u.test(name);
  const core = bridge && Object.freeze({
    Channel: bridge.Channel,
    invoke: (name, args) =>
      readable(name) ? bridge.invoke(name, args) : Promise.reject('the command name is not readable text'),
  });

  function $(selector) {
    return document.querySelector(selector);
  }

  function t(key) {
    return Copy[key].text;
  }

  // A plain text button with the copy text `key`.
  function action(key, handler) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-ghost';
    button.textContent = t(key);
    button.addEventListener('click', handler);
    return button;
  }

  return Object.freeze({ core, $, t, action });
})();
