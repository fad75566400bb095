// Whether the model thinks before it answers. A reasoning model on a
// processor can think for a minute or two before the first word of its
// answer; with this off it answers straight away. The choice holds for every
// chat and is remembered between runs. Web storage may be missing, full or
// disabled: then the choice lasts for this run only.
const Thinking = (() => {
  const key = 'velmora.thinking.v1';
  const button = Page.$('#thinking');

  let on = true;
  try {
    on = localStorage.getItem(key) !== 'off';
  } catch {
    // Unreadable storage: think first, as a new user gets.
  }

  function show() {
    button.setAttribute('aria-pressed', String(on));
  }

  button.textContent = Page.t('chat.think');
  button.title = Page.t('chat.think_hint');
  show();
  button.addEventListener('click', () => {
    on = !on;
    show();
    try {
      localStorage.setItem(key, on ? 'on' : 'off');
    } catch {
      // Kept for this run.
    }
  });

  return Object.freeze({ enabled: () => on });
})();
