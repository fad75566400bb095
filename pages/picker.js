// The welcome view's setup area, the picker: checking this computer and the
// engine files, choosing one of the catalogue's models for a topic,
// downloading it with pause, resume and cancel, and handing it over to the
// chat workspace.
const Picker = (() => {
  const { core, $, t, action, failureWord } = Page;
  const { recommend, previousChoice, transferSize, blockedText } = Onboarding;

  // Each topic's button, why its pick suits it, and the first starter prompt
  // the chat offers after a download for it.
  const topics = {
    general: { label: 'setup.general', why: 'setup.why_general', starter: 'desktop.guide_eclipse' },
    writing: { label: 'setup.writing', why: 'setup.why_writing', starter: 'setup.prompt_writing' },
    roleplay: { label: 'setup.roleplay', why: 'setup.why_roleplay', starter: 'setup.prompt_roleplay' },
    politics: { label: 'setup.politics', why: 'setup.why_politics', starter: 'setup.prompt_politics' },
    code: { label: 'setup.code', why: 'setup.why_code', starter: 'setup.prompt_code' },
    security: { label: 'setup.security', why: 'setup.why_security', starter: 'setup.prompt_security' },
  };
  // One licence covers every catalogue entry.
  const licence = 'Apache-2.0';
  const pullFailures = {
    memory: 'setup.memory',
    space: 'setup.space',
    storage: 'setup.storage',
    blocked: 'setup.blocked',
    unknown: 'setup.unknown',
    busy: 'setup.busy',
    changed: 'setup.changed',
    runtime: 'setup.runtime',
    fingerprint: 'desktop.fingerprint',
  };
  const inspectFailures = { storage: 'setup.storage', runtime: 'setup.runtime' };

  // Everything the picker remembers between events.
  const state = {
    topic: 'general',
    report: null, // the last inspection's report
    selected: null, // the model the picker offers
    pulling: false, // a download runs
    // Each inspection gets a number; a result that arrives after a newer
    // inspection started is stale and dropped.
    inspections: 0,
    drawnPhase: null, // the download phase text on show
    sourceFacts: null, // what the open details show for the selected model
  };
  // The setup area's elements and the workspace's hand-over functions, both
  // filled in once by attach().
  const ui = {};
  const hooks = {};

  // The percentage text of a download. A download that has started but not yet
  // reached one percent reads "<1%", so the user sees that something is moving;
  // otherwise the whole percent, rounded down, so 100% shows only when done.
  function downloadPercent(done, total) {
    const percent = total > 0 ? Math.min(100, Math.max(0, (done / total) * 100)) : 0;
    return percent > 0 && percent < 1 ? '<1%' : `${Math.floor(percent)}%`;
  }

  const fill = (text, value) => text.replace(/\{[^}]*\}/, value);
  const memory = (mib) => `${(mib / 1024).toFixed(1)} GiB`;
  const models = () => (state.report && Array.isArray(state.report.models) ? state.report.models : []);
  const isBlocked = (model) => Boolean(model.blocked);

  function findElements() {
    const checking = $('#checking');
    const componentMeter = $('#component-meter');
    const accept = $('#accept');
    const [acceptText, acceptSize] = accept.querySelectorAll('span');
    const source = $('#source');
    const mark = $('#download-mark');
    const meter = $('#meter');
    return {
      welcome: $('#welcome'),
      setup: $('#setup'),
      cover: $('.cover'),
      checking,
      checkingHeading: checking.querySelector('h2'),
      componentMeter,
      componentBar: componentMeter.querySelector('span'),
      componentName: $('#component-name'),
      picker: $('#picker'),
      topicGroup: $('#topics'),
      hardware: $('#hardware'),
      choices: $('#choices'),
      reason: $('#reason'),
      approval: $('#approval'),
      accept,
      acceptText,
      acceptSize,
      source,
      sourceSummary: source.querySelector('summary span') || source.querySelector('summary'),
      sourceBody: source.querySelector('p'),
      transferView: $('#transfer'),
      mark,
      markHeading: mark.querySelector('h2'),
      amount: $('#amount'),
      percentText: $('#percent'),
      meter,
      meterBar: meter.querySelector('span'),
      phase: $('#phase'),
      speed: $('#speed'),
      pause: $('#pause'),
      cancel: $('#cancel'),
      verified: $('#verified'),
      failure: $('#failure'),
      back: $('#return'),
      refresh: $('#refresh'),
    };
  }

  // --- Focus and screens ----------------------------------------------------

  // A keyboard user keeps their place when a screen changes: the focus moves
  // to the new screen's first control, and while a screen has none (checking,
  // the first moment of a download) to the view itself.
  function stranded() {
    const focused = document.activeElement;
    return !focused || focused === document.body || focused.disabled || Boolean(focused.closest('[hidden]'));
  }

  function focusPicker() {
    const target = ui.choices.querySelector('input:checked') || (!ui.approval.hidden ? ui.accept : ui.refresh);
    if (!target.hidden) target.focus();
  }

  function setNote(element, text) {
    element.textContent = text || '';
    element.hidden = !text;
  }

  function showSetup(visible) {
    $('#workspace').hidden = true;
    ui.welcome.hidden = false;
    ui.setup.hidden = !visible;
    $('.intro').hidden = visible;
    $('.chapters').hidden = visible;
    ui.cover.scrollTop = 0;
  }

  // --- Checking this computer -------------------------------------------------

  function drawComponents(value) {
    const done = Number(value.done) || 0;
    const total = Number(value.total) || 0;
    const meter = ui.componentMeter;
    meter.hidden = false;
    meter.setAttribute('aria-valuemin', '0');
    meter.setAttribute('aria-valuemax', String(total));
    meter.setAttribute('aria-valuenow', String(done));
    ui.componentBar.style.width = `${total > 0 ? (done / total) * 100 : 0}%`;
    ui.checkingHeading.textContent = t(done === total ? 'setup.checking' : 'setup.components');
    ui.componentName.textContent = `${done} / ${total} · ${value.file}`;
  }

  function drawVerified(components) {
    const list = Array.isArray(components) ? components : [];
    ui.verified.hidden = list.length === 0;
    ui.verified.querySelector('summary').textContent =
      `${t('setup.checked')} · ${list.length}/${list.length}`;
    ui.verified.querySelector('p').textContent = list.map((name) => `✓ ${name}`).join('\n');
  }

  // Checks this computer again and shows the picker, with `preferred` chosen
  // where it can run and `error` as the note. The first check, at launch,
  // hands a running download, a running server or the last choice straight on.
  async function inspect(first = false, preferred = null, error = null) {
    const run = ++state.inspections;
    showChecking(first);
    if (!core) {
      ui.checking.hidden = true;
      hooks.openChat(null);
      return;
    }
    const progress = new core.Channel();
    progress.onmessage = (value) => {
      if (run === state.inspections && value) drawComponents(value);
    };
    let report;
    try {
      report = await core.invoke('inspect', { progress });
    } catch (failed) {
      if (run === state.inspections) inspectionFailed(failureWord(failed), first);
      return;
    }
    if (run !== state.inspections) return;
    ui.checking.hidden = true;
    state.report = report;
    if (first) noteReopened(report);
    drawVerified(report.components);
    ui.picker.hidden = false;
    if (first && report.engine && takeOver()) return;
    drawHardware(report);
    const resumable = models().find((model) => model.partial > 0);
    render(preferred ?? (resumable ? resumable.id : null), error);
    if (!first) focusPicker();
  }

  function showChecking(first) {
    showSetup(true);
    ui.picker.hidden = true;
    ui.refresh.hidden = true;
    ui.transferView.hidden = true;
    ui.back.hidden = true;
    setNote(ui.failure, '');
    setNote(ui.reason, '');
    ui.componentMeter.hidden = true;
    ui.checkingHeading.textContent = t('setup.checking');
    ui.componentName.textContent = '';
    ui.checking.hidden = false;
    // At launch nobody has acted yet: the focus stays where the window put
    // it, and no ring shows before the user reaches for the keyboard.
    if (!first && stranded()) ui.setup.focus();
  }

  function inspectionFailed(word, first) {
    ui.checking.hidden = true;
    setNote(ui.failure, t(Object.hasOwn(inspectFailures, word) ? inspectFailures[word] : 'setup.unknown'));
    ui.refresh.hidden = false;
    ui.back.hidden = !hooks.hasChat();
    if (word === 'missing') hooks.openChat(null);
    else if (!first) ui.refresh.focus();
  }

  function noteReopened(report) {
    if (!report.reopened) return;
    const notice = $('#reopened');
    notice.hidden = false;
    notice.querySelector('button').addEventListener('click', () => { notice.hidden = true; }, { once: true });
  }

  // At launch, what still runs from before the window was reopened is taken
  // over: a download is followed, a server's chat opened. Then the last
  // choice opens. Returns whether anything was.
  function takeOver() {
    const pulling = models().find((model) => model.pulling && !isBlocked(model));
    if (pulling) {
      render(pulling.id, null);
      accepted();
      return true;
    }
    const previous = models().find((model) => model.running) ?? previousChoice(models());
    if (!previous) return false;
    showSetup(false);
    hooks.openChat(previous, true);
    return true;
  }

  function drawHardware(report) {
    const budget = report.budget === null || report.budget === undefined
      ? t('setup.unknown')
      : fill(t('setup.budget'), memory(report.budget));
    ui.hardware.textContent = [
      report.device || t('setup.processor'),
      budget,
      fill(t('setup.free'), transferSize(report.free)),
    ].join(' · ');
  }

  // --- Choosing ---------------------------------------------------------------

  function render(preferred, error) {
    const list = models();
    const pick = recommend(list, state.topic);
    const wanted = list.find((model) => model.id === preferred && !isBlocked(model));
    state.selected = wanted || pick || null;

    for (const button of ui.topicGroup.querySelectorAll('button')) {
      button.setAttribute('aria-pressed', String(button.value === state.topic));
    }
    ui.choices.replaceChildren(...list.map((model) => choiceRow(model, pick)));
    describe(pick, error);
  }

  function choiceRow(model, pick) {
    const row = document.createElement('label');
    row.className = 'choice';
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'ai';
    radio.value = model.id;
    radio.disabled = isBlocked(model);
    radio.checked = model === state.selected;
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      state.selected = model;
      describe(pick, null);
    });

    const name = document.createElement('strong');
    name.textContent = `${model.name} ${t('setup.variant')}`;
    const badge = document.createElement('span');
    badge.className = 'meta';
    badge.textContent = isBlocked(model)
      ? t(blockedText(model.blocked))
      : model === pick ? t('setup.pick') : '';
    const need = document.createElement('small');
    need.textContent = fill(t('setup.memory_need'), memory(model.need));
    const status = document.createElement('small');
    status.textContent = model.installed
      ? t('library.installed')
      : model.partial > 0
        ? `${transferSize(model.partial)} / ${transferSize(model.bytes)}`
        : transferSize(model.bytes);

    row.append(radio, name, badge, need, status);
    return row;
  }

  // The notes, the approval button and the source details for the selection.
  function describe(pick, error) {
    const report = state.report;
    const selected = state.selected;
    const stuck = !selected || !report.engine;

    ui.refresh.hidden = !(stuck || error);
    ui.back.hidden = !hooks.hasChat();
    setNote(ui.failure, error
      || (!report.engine ? t('desktop.missing') : !selected ? t('setup.nofit') : ''));
    setNote(ui.reason, !selected
      ? ''
      : selected !== pick
        ? t('setup.manual')
        : models().some(isBlocked) ? t('setup.fallback') : t(topics[state.topic].why));

    ui.accept.disabled = Boolean(report.engine) && !selected;
    ui.approval.hidden = ui.accept.disabled;

    if (!report.engine) {
      ui.source.hidden = true;
      ui.acceptText.textContent = t('desktop.explore');
      ui.acceptSize.textContent = '';
      return;
    }
    if (selected) describeSelected(selected);
  }

  function describeSelected(selected) {
    ui.source.hidden = false;
    ui.acceptText.textContent = t(selected.installed
      ? 'desktop.start'
      : selected.partial > 0 ? 'setup.resume' : 'consent.accept');
    ui.acceptSize.textContent = selected.installed ? '' : transferSize(selected.bytes - selected.partial);
    ui.sourceSummary.textContent = t(selected.installed ? 'setup.local' : 'setup.source');
    state.sourceFacts = { url: selected.url, licence, bytes: selected.bytes, sha256: selected.sha256 };
    writeSource();
  }

  // The details are written out only while they are open: the byte count's
  // digit grouping is the first screen's only use of the locale's number
  // formatting, which costs the web process about 3 MiB once loaded.
  function writeSource() {
    if (!ui.source.open || state.sourceFacts === null) return;
    const { url, licence, bytes, sha256 } = state.sourceFacts;
    const text = [url, `${licence} · ${Number(bytes).toLocaleString()} B`, `SHA-256 ${sha256}`].join('\n');
    if (ui.sourceBody.textContent !== text) ui.sourceBody.textContent = text;
  }

  // --- Downloading --------------------------------------------------------------

  function drawProgress(choice, update) {
    const paused = update.phase === 'paused';
    const verifying = update.phase === 'verifying';
    const done = Number(update.done) || 0;
    ui.mark.classList.toggle('working', !paused);

    const phaseText = t(paused ? 'setup.paused' : verifying ? 'download.verifying' : 'download.title');
    if (state.drawnPhase !== phaseText) {
      ui.phase.textContent = phaseText;
      state.drawnPhase = phaseText;
    }
    ui.phase.classList.toggle('sr-only', !paused && !verifying);

    const percent = choice.bytes > 0 ? Math.min(100, (done / choice.bytes) * 100) : 0;
    ui.meter.setAttribute('aria-valuenow', String(Math.floor(percent)));
    ui.meterBar.style.width = `${percent}%`;
    ui.percentText.textContent = downloadPercent(done, choice.bytes);
    ui.amount.textContent = `${transferSize(done)} / ${transferSize(choice.bytes)}`;
    ui.speed.textContent = update.speed && !paused && !verifying ? `${transferSize(update.speed)}/s` : '';

    ui.pause.disabled = false;
    ui.pause.hidden = verifying;
    ui.pause.value = paused ? 'resume' : 'pause';
    ui.pause.textContent = t(paused ? 'download.resume' : 'download.pause');
  }

  // The user approved the selection: a model not yet here is downloaded
  // first, then the model goes over to the chat.
  async function accepted() {
    const report = state.report;
    if (!report) return;
    if (!report.engine) {
      hooks.openChat(null);
      return;
    }
    const choice = state.selected;
    if (!choice || state.pulling) return;
    if (!choice.installed && !(await download(choice))) return;

    ui.transferView.hidden = true;
    showSetup(false);
    const handed = choice.installed ? choice : { ...choice, installed: true, partial: 0 };
    hooks.openChat(handed, false, topics[state.topic].starter);
  }

  // Downloads `choice` with the transfer view on show. Returns whether the
  // model is here; a failed or cancelled download goes back to the picker.
  async function download(choice) {
    if (!core) return false;
    state.pulling = true;
    showTransfer(choice);
    const progress = new core.Channel();
    progress.onmessage = (update) => {
      if (!state.pulling || ui.cancel.disabled || !update) return;
      drawProgress(choice, update);
      // Pause becomes usable with the first progress: the focus moves on
      // to it from the view.
      if (document.activeElement === ui.transferView && !ui.pause.hidden) ui.pause.focus();
    };
    try {
      await core.invoke('pull', { id: choice.id, offset: choice.partial, progress });
    } catch (failed) {
      state.pulling = false;
      const word = failureWord(failed);
      const text = word === 'cancelled' ? null : t(pullFailures[word] || 'setup.interrupted');
      inspect(false, choice.id, text);
      return false;
    }
    state.pulling = false;
    return true;
  }

  function showTransfer(choice) {
    ui.picker.hidden = true;
    ui.back.hidden = true;
    ui.refresh.hidden = true;
    setNote(ui.failure, '');
    ui.markHeading.textContent = `${choice.name} ${t('setup.variant')}`;
    ui.transferView.hidden = false;
    ui.transferView.focus();
    ui.cover.scrollTop = 0;
    ui.cancel.disabled = false;
    state.drawnPhase = null;
    ui.meter.setAttribute('aria-valuemin', '0');
    ui.meter.setAttribute('aria-valuemax', '100');
    drawProgress(choice, { phase: null, done: choice.partial, speed: null });
    ui.pause.disabled = true;
  }

  function cancelDownload() {
    ui.cancel.disabled = true;
    ui.pause.disabled = true;
    ui.transferView.focus();
    ui.mark.classList.add('working');
    ui.phase.classList.remove('sr-only');
    ui.speed.textContent = '';
    ui.phase.textContent = t('setup.cancelling');
    state.drawnPhase = ui.phase.textContent;
    core?.invoke('transfer', { action: 'cancel' }).catch(() => {});
  }

  // --- Wiring -----------------------------------------------------------------

  function addTopics() {
    for (const [id, { label }] of Object.entries(topics)) {
      const button = action(label, () => {
        state.topic = id;
        if (state.report) render(null, null);
      });
      button.removeAttribute('class');
      button.type = 'button';
      button.value = id;
      button.setAttribute('aria-pressed', String(id === state.topic));
      ui.topicGroup.append(button);
    }
  }

  function wireControls() {
    ui.setup.tabIndex = -1;
    ui.transferView.tabIndex = -1;
    ui.source.addEventListener('toggle', () => writeSource());
    ui.accept.addEventListener('click', accepted);
    // The arrow keys move the selection between the rows and the focus with
    // it; the list marks that the keyboard is in use, so the row shows its ring.
    ui.choices.addEventListener('keydown', () => ui.choices.classList.add('keyboard'));
    ui.choices.addEventListener('mousedown', () => ui.choices.classList.remove('keyboard'));
    ui.pause.addEventListener('click', () => {
      core?.invoke('transfer', { action: ui.pause.value }).catch(() => {});
    });
    ui.cancel.addEventListener('click', cancelDownload);
    ui.refresh.addEventListener('click', () => {
      inspect(false, state.selected ? state.selected.id : null);
    });
    ui.back.addEventListener('click', () => {
      showSetup(false);
      hooks.openWorkspace();
    });
  }

  // The intro's two disclosures never stand open together. The group name
  // does this in the engine; closing the sibling here keeps it true where a
  // group name is not honoured.
  function keepOneChapterOpen() {
    const chapters = [...document.querySelectorAll('.chapters details')];
    for (const details of chapters) {
      details.addEventListener('toggle', () => {
        if (!details.open) return;
        for (const other of chapters) if (other !== details) other.open = false;
      });
    }
  }

  // Wires the setup area once and returns inspect(first, preferred, error),
  // which checks this computer again and shows the picker. The chat workspace
  // passes openChat(choice, first, starter), which hands a model over (with
  // the copy key of the first starter prompt after a download);
  // openWorkspace(), which goes back to the chat; and hasChat(), whether there
  // is a chat to go back to.
  function attach({ openChat, openWorkspace, hasChat }) {
    Object.assign(hooks, { openChat, openWorkspace, hasChat });
    Object.assign(ui, findElements());
    addTopics();
    wireControls();
    keepOneChapterOpen();
    Library.attach(() => state.report, (id) => {
      if (!state.report) return;
      render(id, null);
      ui.accept.focus();
    });
    return inspect;
  }

  return Object.freeze({ attach, downloadPercent });
})();
