// Small decisions the welcome view and the workspace share: the first-chat
// marker, which model to suggest or restart, and how sizes read.
// Web storage may be missing, full or disabled; every use of it tolerates
// that, because nothing here is worth an error on screen.

const Onboarding = (() => {
  // --- First chat -----------------------------------------------------------

  const firstChatKey = 'velmora.first-chat.v1';

  function finished() {
    try {
      return localStorage.getItem(firstChatKey) === 'done';
    } catch {
      return false;
    }
  }

  function finish() {
    try {
      localStorage.setItem(firstChatKey, 'done');
    } catch {
      // A full or disabled store must never turn a good reply into an error.
    }
  }

  // --- Choosing a model -----------------------------------------------------

  // The text for why a model cannot run here, by the native side's word.
  const blockedTexts = { memory: 'setup.memory', space: 'setup.space', unknown: 'setup.unknown' };
  function blockedText(word) {
    return Object.hasOwn(blockedTexts, word) ? blockedTexts[word] : 'setup.unknown';
  }

  // "compact" suits everyday chat; every other topic asks for the larger model.
  function recommend(models, topic) {
    const usable = models.filter((model) => !model.blocked);
    const wanted = topic === 'general' ? 'compact' : 'extended';
    return usable.find((model) => model.id === wanted) ?? usable[0] ?? null;
  }

  // The model last started (stored under "velmora.ai.v1"), else the first
  // installed one that still fits.
  function previousChoice(models) {
    const usable = models.filter((model) => model.installed && !model.blocked);
    let stored = null;
    try {
      stored = localStorage.getItem('velmora.ai.v1');
    } catch {
      stored = null;
    }
    return usable.find((model) => model.id === stored) ?? usable[0] ?? null;
  }

  function rememberChoice(id) {
    try {
      localStorage.setItem('velmora.ai.v1', id);
    } catch {
      // Forgetting the model only costs a choice at the next launch.
    }
  }

  // --- Sizes ----------------------------------------------------------------

  // Decimal units, as download sizes are usually quoted.
  function transferSize(bytes) {
    if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(2)} GB`;
    if (bytes >= 1e6) {
      const megabytes = Math.round(bytes / 1e5) / 10;
      return `${megabytes.toLocaleString(undefined, { maximumFractionDigits: 1 })} MB`;
    }
    if (bytes >= 1000) return `${Math.round(bytes / 1000)} KB`;
    return `${Math.ceil(bytes)} B`;
  }

  return Object.freeze({ finished, finish, recommend, previousChoice, rememberChoice, transferSize, blockedText });
})();
