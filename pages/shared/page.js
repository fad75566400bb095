// What every page script shares: the command bridge, finding an element, the
// words of the copy table, a failure's word and the narrow-window query.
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

  // The word a failed command names its failure by. The bridge rejects with
  // the word itself; an Error (a fault in the page) reads as its message.
  function failureWord(error) {
    return typeof error === 'string' ? error : String(error?.message || error);
  }

  // A window this narrow lays the sidebar over the chat. The width is written
  // only here: the root carries the class "narrow" while it holds, and the
  // style sheets key their narrow layout on that class.
  const narrow = matchMedia('(max-width: 760px)');
  const markNarrow = () => document.documentElement.classList.toggle('narrow', narrow.matches);
  markNarrow();
  narrow.addEventListener('change', markNarrow);

  // A plain text button with the copy text `key`.
  function action(key, handler) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-ghost';
    button.textContent = t(key);
    button.addEventListener('click', handler);
    return button;
  }

  return Object.freeze({ core, $, t, action, failureWord, narrow });
})();
