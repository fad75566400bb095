// The chat workspace: fills every text of the document from the copy table,
// hands over between the welcome view and the workspace, starts the engine
// and streams replies. It runs last: the picker it wires up and everything
// the other scripts offer are in place by then.
const Chat = (() => {
  const { core, $, t, action, failureWord, narrow } = Page;

  // The models write their reasoning first, between <think> and </think>, and
  // the answer after it. The page shows the answer as the reply and keeps the
  // reasoning apart, so it is neither copied nor sent back to the model.
  // splitThinking works on the whole text received so far rather than on each
  // piece, so a tag cut across two pieces ("<thi" + "nk>") needs no state of its
  // own: the next call simply sees it whole.

  const THINK_OPEN = '<think>';
  const THINK_CLOSE = '</think>';

  // The length of the longest end of `text` that could still grow into `tag`.
  function partialTagAt(text, tag) {
    for (let length = Math.min(tag.length - 1, text.length); length > 0; length--) {
      if (text.endsWith(tag.slice(0, length))) return length;
    }
    return 0;
  }

  // Returns { answer, thinking, thinkingDone }:
  // - answer: the text to show, copy and send back as the reply;
  // - thinking: the reasoning with its surrounding white space removed, or null
  //   when the reply has no reasoning section;
  // - thinkingDone: the closing tag has arrived (or the reply has ended).
  // Only a section at the very start counts: a "<think>" later in an answer is
  // the answer's own text. While the reply still streams (`finished` false), a
  // start that may yet become the opening tag (white space included) and an end
  // of the reasoning that may yet become the closing tag are held back; once the
  // reply has ended they are taken as they stand.
  function splitThinking(text, finished = false) {
    const start = text.length - text.trimStart().length;
    const head = text.slice(start);
    if (!head.startsWith(THINK_OPEN)) {
      const undecided = !finished && THINK_OPEN.startsWith(head);
      return { answer: undecided ? '' : text, thinking: null, thinkingDone: true };
    }
    const body = head.slice(THINK_OPEN.length);
    const close = body.indexOf(THINK_CLOSE);
    if (close < 0) {
      const held = finished ? 0 : partialTagAt(body, THINK_CLOSE);
      return { answer: '', thinking: body.slice(0, body.length - held).trim(), thinkingDone: finished };
    }
    return {
      answer: body.slice(close + THINK_CLOSE.length).trimStart(),
      thinking: body.slice(0, close).trim(),
      thinkingDone: true,
    };
  }

  // Texts first, so that nothing ever shows without its words.
  for (const element of document.querySelectorAll('[data-copy]')) {
    element.textContent = t(element.dataset.copy);
  }
  for (const element of document.querySelectorAll('[data-label]')) {
    const text = t(element.dataset.label);
    element.title = text;
    element.setAttribute('aria-label', text);
  }

  const welcome = $('#welcome');
  const workspace = $('#workspace');
  const sidebar = $('#sidebar');
  const toggle = $('#toggle');
  const threadList = $('#threads');
  const threadHeading = $('.group');
  const title = $('#title');
  const remove = $('#delete');
  const save = $('#save');
  const timeline = $('.timeline');
  const empty = $('.empty');
  const emptyNote = empty.querySelector('p');
  const startup = $('#startup');
  const startingName = empty.querySelector('.starting strong');
  const lane = $('.lane');
  const starters = $('#starters');
  const firstStarter = starters.querySelector('.starter span');
  const guide = $('#guide');
  const status = $('#status');
  const active = $('#active');
  const retry = $('#retry');
  const composer = $('.composer');
  const draft = $('#draft');
  const model = $('#model');
  const sendButton = $('#send');
  const stopButton = $('#stop');
  const hint = $('.hint');
  const removeDialog = $('dialog');
  const start = $('#start');
  const startLabel = start.querySelector('span');
  const browse = $('#browse');
  const choose = $('#choose');
  const availability = $('#availability');

  // Reply failures with a text of their own; everything else reads as an
  // interrupted reply.
  const replyFailureTexts = {
    context: 'desktop.context',
    full: 'desktop.full',
    empty: 'desktop.empty',
    stopped: 'desktop.stopped',
    fingerprint: 'desktop.fingerprint',
    startup: 'desktop.startup',
    taken: 'desktop.taken',
  };
  // Engine failures with a text of their own; anything else is a failed start.
  const engineFailureTexts = {
    missing: 'desktop.missing',
    fingerprint: 'desktop.fingerprint',
    taken: 'desktop.taken',
    startup: 'desktop.startup',
  };
  // Reply failures that leave no engine running: the chat may not claim one.
  const engineDown = new Set(['startup', 'taken']);

  // Everything the workspace remembers between events.
  const state = {
    threads: [], // newest first; chats of this run only
    current: null, // the selected thread, or null before the workspace first opens
    activeModel: null, // the model the chat runs on, once one is chosen
    ready: false, // its engine is up
    preparing: false, // its engine is starting
    generating: null, // the thread whose reply streams
    guideOpen: false, // the first-chat guide still shows
    retryAction: null, // what "Retry" does after an engine failure
    saving: false,
    draftWidth: 0, // the draft box's width when it was last fitted
    inspect: () => {}, // the picker's check of this computer, once attached
  };
  const blank = (text) => text.trim() === '';
  const listed = (thread) => thread.messages.length > 0 || !blank(thread.draft);

  // Writes a text only when it differs, so that live regions do not repeat.
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function threadTitle(thread) {
    const text = thread.messages.length > 0 ? thread.messages[0].content : thread.draft.trim();
    return clip(text, 80) || t('chat.new');
  }

  // The first `limit` UTF-16 units of `text`, cut before the character that
  // would cross the limit, never inside one: half an emoji (a lone surrogate)
  // or a letter without its accent is broken text. A cut text ends with an
  // ellipsis, within the limit.
  const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  function clip(text, limit) {
    if (text.length <= limit) return text;
    let end = 0;
    for (const { segment } of graphemes.segment(text)) {
      if (end + segment.length > limit - 1) break;
      end += segment.length;
    }
    return `${text.slice(0, end).trimEnd()}…`;
  }

  // --- Sidebar ------------------------------------------------------------

  const underOverlay = [timeline, $('.composer-wrap')];

  // On a narrow window the open sidebar lies over the chat; the chat under it
  // takes no clicks or focus until the sidebar closes.
  function setSidebar(open) {
    sidebar.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    workspace.classList.toggle('collapsed', !open);
    for (const part of underOverlay) part.inert = open && narrow.matches;
  }

  const overlaid = () => narrow.matches && !sidebar.hidden;

  // Closing the overlay by hand puts the focus back on its toggle.
  function closeOverlay() {
    setSidebar(false);
    toggle.focus();
  }

  // Each listed chat keeps its row for as long as it is listed. The list is
  // redrawn on every keystroke in the draft: rebuilding every row (and its
  // listener) each time made garbage in proportion to the number of chats.
  const threadRows = new Map(); // thread -> its row

  function threadRow(thread) {
    let row = threadRows.get(thread);
    if (!row) {
      row = document.createElement('button');
      row.type = 'button';
      row.dir = 'auto';
      row.addEventListener('click', () => select(thread));
      threadRows.set(thread, row);
    }
    const selected = thread === state.current;
    const name = threadTitle(thread);
    const className = selected ? 'row selected' : 'row';
    if (row.className !== className) row.className = className;
    if (row.getAttribute('aria-current') !== String(selected)) row.setAttribute('aria-current', String(selected));
    setText(row, name);
    if (row.title !== name) row.title = name;
    return row;
  }

  function renderThreads() {
    setText(title, state.current ? threadTitle(state.current) : '');
    const shown = state.threads.filter(listed);
    const kept = new Set(shown);
    for (const [thread, row] of threadRows) {
      if (kept.has(thread)) continue;
      row.remove();
      threadRows.delete(thread);
    }
    // Rows already in order stay where they are; only new ones are inserted.
    shown.forEach((thread, index) => {
      const row = threadRow(thread);
      const there = threadList.children[index] ?? null;
      if (there !== row) threadList.insertBefore(row, there);
    });
    threadHeading.hidden = shown.length === 0;
  }

  function select(thread) {
    state.current = thread;
    draft.value = thread.draft;
    if (narrow.matches) setSidebar(false);
    renderThreads();
    renderMessages();
    resize();
    viewport.reset();
    draft.focus();
  }

  function newChat() {
    const unused = state.threads.find((thread) => thread.messages.length === 0 && thread.draft === '');
    if (unused) {
      select(unused);
      return;
    }
    const thread = { messages: [], draft: '' };
    state.threads.unshift(thread);
    select(thread);
  }

  // --- Messages -----------------------------------------------------------

  // A streaming reply rewrites its text once per frame: the element keeps its
  // one text node and only that node's text changes, rather than a new node
  // (and its layout object) replacing the old one every frame.
  function setTextData(element, text) {
    const node = element.firstChild;
    if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
      if (node.data !== text) node.data = text;
    } else {
      element.textContent = text;
    }
  }

  // The answer is drawn formatted; while nothing has come yet, it says so.
  function fillBody(body, message) {
    const waiting = message.pending && blank(message.content);
    body.classList.toggle('working', waiting);
    if (waiting) setTextData(body, t('desktop.loading'));
    else Markdown.fill(body, message.content);
  }

  // The model's reasoning, folded under "Thinking" before the answer. It
  // opens by itself while the reasoning streams and closes once, when the
  // answer starts; after that it stays as the user leaves it. An empty
  // reasoning section shows nothing.
  function fillThinking(article, message) {
    let fold = article.querySelector('details');
    if (!message.thinking) {
      fold?.remove();
      return;
    }
    if (!fold) {
      fold = document.createElement('details');
      fold.className = 'thinking';
      const summary = document.createElement('summary');
      summary.textContent = t('chat.thinking');
      const text = document.createElement('div');
      text.dir = 'auto';
      fold.append(summary, text);
      fold.addEventListener('toggle', () => {
        message.thinkingOpen = fold.open;
      });
      article.prepend(fold);
    }
    const running = message.pending && !message.thinkingDone;
    if (running) message.thinkingOpen ??= true;
    else if (message.pending && message.thinkingOpen !== undefined && !message.thinkingShut) {
      message.thinkingShut = true;
      message.thinkingOpen = false;
    }
    fold.classList.toggle('running', running);
    fold.open = Boolean(message.thinkingOpen);
    Markdown.fill(fold.lastElementChild, message.thinking);
  }

  // Draws an assistant message's reasoning and answer into its article.
  function fillReply(article, message) {
    fillThinking(article, message);
    fillBody(article.querySelector('.answer'), message);
  }

  function copyButton(message) {
    let timer = 0;
    const button = action('chat.copy', async () => {
      clearTimeout(timer);
      try {
        await navigator.clipboard.writeText(message.content);
      } catch {
        button.textContent = t('desktop.copy_failed');
        return;
      }
      button.textContent = t('chat.copied');
      timer = setTimeout(() => {
        button.textContent = t('chat.copy');
      }, 1800);
    });
    return button;
  }

  function renderMessage(message, last) {
    const article = document.createElement('article');
    if (message.role === 'user') {
      // Each text takes its direction from its own first strong letter, so
      // an Arabic or Hebrew message reads from the right.
      article.dir = 'auto';
      article.className = 'msg-user';
      article.textContent = message.content;
      return article;
    }
    article.className = 'msg-ai';
    // A streaming reply changes with every piece: a screen reader waits for
    // it to finish and then reads it whole, rather than word by word.
    if (message.pending) article.setAttribute('aria-busy', 'true');
    const body = document.createElement('div');
    body.className = 'answer';
    body.dir = 'auto';
    article.append(body);
    fillReply(article, message);
    if (message.pending) return article;
    if (message.error) {
      const note = document.createElement('p');
      note.setAttribute('role', 'status');
      note.textContent = message.error;
      article.append(note);
    }
    const actions = document.createElement('div');
    actions.className = 'msg-actions';
    if (message.content !== '') actions.append(copyButton(message));
    if (last) {
      const again = action('chat.regenerate', () => send(true));
      again.classList.add('retry');
      actions.append(again);
    }
    article.append(actions);
    return article;
  }

  function renderMessages() {
    const messages = state.current ? state.current.messages : [];
    empty.hidden = messages.length > 0;
    lane.replaceChildren(...messages.map((message, index) =>
      renderMessage(message, index === messages.length - 1)));
    updateControls();
  }

  // --- Controls -----------------------------------------------------------

  function updateGuide() {
    const available = state.ready && state.generating === null;
    const firstDraft = available && state.guideOpen && state.current !== null && state.current.messages.length === 0;
    const suggest = firstDraft && draft.value === '';
    starters.hidden = !suggest;
    guide.hidden = !available || suggest;
    setText(emptyNote, t(suggest ? 'desktop.guide_hint' : 'chat.starter_note'));
    setText(hint, t(firstDraft && draft.value !== '' ? 'desktop.guide_send' : 'desktop.shortcut'));
  }

  function updateControls() {
    updateGuide();
    const busy = state.generating !== null;
    const streamingHere = busy && state.generating === state.current;
    active.hidden = !busy || streamingHere;
    draft.disabled = !state.ready && !state.preparing;
    sendButton.disabled = !state.ready || busy || state.current === null || blank(state.current.draft);
    sendButton.hidden = streamingHere;
    stopButton.hidden = !streamingHere;
    remove.disabled = streamingHere;
    save.hidden = state.current === null || state.current.messages.length === 0;
    save.disabled = streamingHere || state.saving;
    remove.hidden = state.current === null || (state.current.messages.length === 0 && state.current.draft === '');
    choose.disabled = busy || state.preparing;
    browse.disabled = busy || state.preparing;
    setText(model, state.ready
      ? `${state.activeModel.name}  /  ${t('desktop.run')}`
      : state.preparing && state.activeModel ? state.activeModel.name : t('desktop.unavailable'));
    composer.classList.toggle('ready', state.ready);
    for (const button of lane.querySelectorAll('.retry')) button.disabled = busy || !state.ready;
  }

  // Grows the text box with its content; the style sheet caps its height.
  function resize() {
    draft.style.height = 'auto';
    draft.style.height = `${draft.scrollHeight}px`;
  }

  // A new window width rewraps the draft: fit the box to it again.
  new ResizeObserver(() => {
    if (draft.clientWidth === state.draftWidth) return;
    state.draftWidth = draft.clientWidth;
    resize();
  }).observe(draft);

  // --- Engine -------------------------------------------------------------

  async function prepare() {
    if (state.ready || state.preparing) return;
    retry.hidden = true;
    setText(status, '');
    state.preparing = true;
    empty.classList.add('working');
    startup.textContent = t('desktop.starting');
    startingName.textContent = state.activeModel?.name ?? '';
    updateControls();
    draft.focus();

    const chosen = state.activeModel;
    let failure = null;
    let started = null;
    try {
      if (!chosen || !core) throw 'missing';
      started = await core.invoke('prepare', { id: chosen.id });
    } catch (error) {
      failure = failureWord(error);
    }
    state.preparing = false;
    empty.classList.remove('working');
    startup.textContent = '';

    if (state.activeModel?.id !== chosen?.id) {
      // The model changed while this one was starting; start the new one.
      updateControls();
      prepare();
      return;
    }
    if (failure === null) {
      Onboarding.rememberChoice(chosen.id);
      state.ready = true;
      // The start on the graphics card failed and the processor took over.
      if (started === 'processor') setText(status, t('desktop.processor'));
    } else {
      engineFailed(failure);
    }
    updateControls();
    if (!state.ready && !retry.hidden) retry.focus();
  }

  function engineFailed(failure) {
    const key = Object.hasOwn(engineFailureTexts, failure) ? failure : 'startup';
    const again = key === 'startup' || key === 'taken';
    setText(status, t(engineFailureTexts[key]));
    retry.hidden = !state.activeModel;
    retry.textContent = t(again ? 'desktop.retry' : 'setup.recheck');
    state.retryAction = again ? prepare : () => state.inspect(false);
  }

  // --- Sending ------------------------------------------------------------

  // Sends the draft, or with `again` asks for the last reply anew: the turn
  // goes out, its reply streams into the lane, and the turn settles.
  async function send(again) {
    if (!state.ready || state.generating !== null || state.current === null) return;
    if (!again && blank(state.current.draft)) return;
    const thread = state.current;
    state.generating = thread;
    thread.model ??= state.activeModel.name;

    const previous = again ? thread.messages.pop() ?? null : takeDraft(thread);
    const conversation = outgoing(thread.messages);
    const reply = { role: 'assistant', content: '', pending: true, error: null, thinking: null, thinkingDone: true };
    thread.messages.push(reply);
    renderThreads();
    renderMessages();
    viewport.reset();
    draft.focus();

    const stream = replyStream(thread, reply);
    let failure = null;
    try {
      await core.invoke('reply', { messages: conversation, tokens: stream.tokens, thinking: Thinking.enabled() });
    } catch (error) {
      failure = failureWord(error);
      reply.error = t(Object.hasOwn(replyFailureTexts, failure) ? replyFailureTexts[failure] : 'desktop.connection');
    }
    stream.split(true);
    settleReply(thread, reply, failure, again ? previous : null);
  }

  // Moves the draft into the thread as the user's message. Returns null: a
  // new message replaces no earlier reply.
  function takeDraft(thread) {
    thread.messages.push({ role: 'user', content: thread.draft.trim() });
    thread.draft = '';
    draft.value = '';
    resize();
    return null;
  }

  // Only text goes out: failed empty replies, errors and flags stay here.
  function outgoing(messages) {
    return messages
      .filter((message) => message.content !== '')
      .map(({ role, content }) => ({ role, content }));
  }

  // The channel the reply's pieces arrive on, and split(finished), which
  // sorts everything received so far into the reply's reasoning and answer.
  //
  // Pieces can arrive far faster than the screen refreshes, and laying out a
  // long reply costs the same for one piece as for fifty: the body is drawn at
  // most once per frame. A timer stands in when frames stall (a busy or hidden
  // window), so the text never lags far behind. Only the growing body changes;
  // the rest of the lane stays as it is.
  function replyStream(thread, reply) {
    // Everything the model wrote; the reply shows it split into reasoning
    // and answer, and only the answer is ever copied or sent back.
    let raw = '';
    const split = (finished) => {
      const { answer, thinking, thinkingDone } = splitThinking(raw, finished);
      reply.content = answer;
      reply.thinking = thinking || null;
      reply.thinkingDone = thinkingDone;
    };
    let frame = 0;
    let timer = 0;
    const draw = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = 0;
      timer = 0;
      if (!reply.pending) return;
      split(false);
      if (thread !== state.current) return;
      const article = lane.lastElementChild;
      if (article) fillReply(article, reply);
      viewport.follow();
    };
    const tokens = new core.Channel();
    tokens.onmessage = (token) => {
      if (!reply.pending || !token || token.done) return;
      raw += token.text;
      // Splitting reads the whole text so far: on the screen that is needed
      // once per frame, not once per piece. A chat in the background has no
      // frame to wait for and keeps its reply current for the way back.
      if (thread !== state.current) {
        split(false);
        return;
      }
      if (frame !== 0) return;
      frame = requestAnimationFrame(draw);
      timer = setTimeout(draw, 50);
    };
    return { tokens, split };
  }

  // Ends the turn: the guide, an earlier answer a failed retry would wipe,
  // the engine's state, and the reply drawn once more.
  function settleReply(thread, reply, failure, previous) {
    const failed = failure !== null;
    // An answer that filled what was left of the context is still an answer:
    // the user has had a first chat, only this one can go no further.
    if ((!failed || failure === 'full') && state.guideOpen && !blank(reply.content)) closeGuide();
    // A second failure must not wipe the answer the user already had.
    if (failed && reply.content === '' && previous) {
      reply.content = previous.content;
      reply.thinking = previous.thinking ?? null;
    }
    reply.pending = false;
    state.generating = null;
    if (engineDown.has(failure)) {
      state.ready = false;
      engineFailed(failure);
    }
    if (thread !== state.current) {
      updateControls();
      return;
    }
    // Stop disappears with the reply's end; whoever pressed it carries on
    // in the composer rather than on a hidden button.
    const stranded = document.activeElement === stopButton || document.activeElement === document.body;
    // Only the reply is drawn anew: the chat is a live log, and a screen
    // reader would read every message put back into it a second time.
    if (lane.lastElementChild) lane.lastElementChild.replaceWith(renderMessage(reply, true));
    updateControls();
    viewport.follow();
    if (stranded) draft.focus();
  }

  // --- Saving -------------------------------------------------------------

  // Writes the chat where the user chooses, through the desktop's own save
  // dialog. A refused write changes nothing here: the chat stays as it is.
  async function saveChat() {
    if (state.current === null || state.saving || !core) return;
    const thread = state.current;
    const title = threadTitle(thread);
    state.saving = true;
    updateControls();
    let note = null;
    try {
      const written = await core.invoke('save', {
        title: t('chat.save'),
        name: Transcript.fileName(title),
        text: Transcript.markdown({ title, modelName: thread.model ?? state.activeModel?.name ?? '', messages: thread.messages }),
      });
      if (written === true) note = 'chat.saved';
    } catch (error) {
      note = failureWord(error) === 'space' ? 'chat.save_space' : 'chat.save_failed';
    }
    state.saving = false;
    updateControls();
    if (note) setText(status, t(note));
  }

  // --- Guide --------------------------------------------------------------

  function closeGuide() {
    state.guideOpen = false;
    Onboarding.finish();
  }

  // --- Hand-over from the welcome view --------------------------------------

  function showWorkspace() {
    welcome.hidden = true;
    workspace.hidden = false;
    if (state.current) select(state.current);
    else newChat();
    prepare();
  }

  function openChat(choice, first = false, starter = null) {
    const switching = state.activeModel !== null && Boolean(choice) && state.activeModel.id !== choice.id;
    if (switching || !choice) state.ready = false;
    state.activeModel = choice || null;
    if (choice?.running) state.ready = true;

    $('#setup').hidden = true;
    $('.intro').hidden = false;
    $('.chapters').hidden = false;
    availability.textContent = choice ? `${choice.name}. ${t('desktop.ready')}` : t('desktop.missing');
    startLabel.textContent = t(choice ? 'desktop.start' : 'desktop.explore');
    start.disabled = false;
    updateControls();

    if (first && state.guideOpen && !choice?.running) {
      // The first launch waits on the welcome view for "Start chatting". A
      // server already running means that was pressed before the window was
      // reopened: the chat goes on at once.
      workspace.hidden = true;
      welcome.hidden = false;
      return;
    }
    if (starter) firstStarter.textContent = t(starter);
    if (switching) newChat();
    showWorkspace();
  }

  // --- Wiring -------------------------------------------------------------

  const viewport = Viewport.attach(timeline, $('#latest'));
  setSidebar(!narrow.matches);
  narrow.addEventListener('change', () => setSidebar(!narrow.matches));
  toggle.addEventListener('click', () => {
    if (overlaid()) {
      closeOverlay();
      return;
    }
    const open = sidebar.hidden;
    setSidebar(open);
    // Opened over the chat, the sidebar takes the focus: the selected chat,
    // or "New chat" when none is listed.
    if (open && narrow.matches) (threadList.querySelector('.selected') ?? $('#new')).focus();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !overlaid() || document.querySelector('dialog[open]')) return;
    event.preventDefault();
    closeOverlay();
  });
  // A press outside the open overlay closes it; the press does not also move
  // the focus away from the toggle.
  document.addEventListener('mousedown', (event) => {
    if (!overlaid() || sidebar.contains(event.target) || toggle.contains(event.target)) return;
    event.preventDefault();
    closeOverlay();
  });
  state.guideOpen = !Onboarding.finished();
  draft.placeholder = t('chat.input.placeholder');

  draft.addEventListener('input', () => {
    if (!state.current) return;
    state.current.draft = draft.value;
    resize();
    renderThreads();
    updateControls();
  });
  draft.addEventListener('keydown', (event) => {
    // Enter confirms an input method's composition; it must not send then.
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (!event.repeat) send(false);
  });
  composer.addEventListener('submit', (event) => {
    event.preventDefault();
    send(false);
  });
  stopButton.addEventListener('click', () => {
    core?.invoke('stop', {}).catch(() => {});
  });

  $('#new').addEventListener('click', newChat);
  active.addEventListener('click', () => {
    if (state.generating) select(state.generating);
  });
  retry.addEventListener('click', () => state.retryAction?.());

  save.addEventListener('click', saveChat);
  remove.addEventListener('click', () => {
    removeDialog.returnValue = '';
    removeDialog.showModal();
  });
  removeDialog.addEventListener('close', () => {
    if (removeDialog.returnValue !== 'delete' || state.current === null) return;
    const index = state.threads.indexOf(state.current);
    if (index >= 0) state.threads.splice(index, 1);
    if (state.threads.length > 0) select(state.threads[0]);
    else newChat();
  });

  for (const starter of starters.querySelectorAll('.starter')) {
    starter.addEventListener('click', () => {
      if (draft.value !== '') return;
      draft.value = starter.querySelector('span').textContent;
      draft.dispatchEvent(new Event('input'));
      draft.focus();
      draft.setSelectionRange(draft.value.length, draft.value.length);
    });
  }
  $('#skip').addEventListener('click', () => {
    closeGuide();
    updateGuide();
    draft.focus();
  });
  guide.addEventListener('click', () => {
    state.guideOpen = true;
    newChat();
  });

  $('.brand').addEventListener('click', () => {
    workspace.hidden = true;
    welcome.hidden = false;
    if (state.ready) startLabel.textContent = t('desktop.resume');
    start.focus();
  });
  const pickAgain = () => state.inspect(false, state.activeModel ? state.activeModel.id : null);
  choose.addEventListener('click', pickAgain);
  browse.addEventListener('click', pickAgain);
  start.addEventListener('click', showWorkspace);

  renderThreads();
  updateControls();

  state.inspect = Picker.attach({ openChat, openWorkspace: showWorkspace, hasChat: () => state.current !== null });
  state.inspect(true);

  return Object.freeze({ splitThinking });
})();
