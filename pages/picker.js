// The welcome view's setup area, the picker: checking this computer and the
// engine files, choosing one of the catalogue's models for a topic,
// downloading it with pause, resume and cancel, and handing it over to the
// chat workspace.
const Picker = (() => {
  const { core, $, t, action } = Page;
  const { recommend, previousChoice, transferSize } = Onboarding;

  // The percentage text of a download. A download that has started but not yet
  // reached one percent reads "<1%", so the user sees that something is moving;
  // otherwise the whole percent, rounded down, so 100% shows only when done.
  function downloadPercent(done, total) {
    const percent = total > 0 ? Math.min(100, Math.max(0, (done / total) * 100)) : 0;
    return percent > 0 && percent < 1 ? '<1%' : `${Math.floor(percent)}%`;
  }

  // Wires the setup area once and returns inspect(first, preferred, error),
  // which checks this computer again and shows the picker. The chat workspace
  // passes openChat(choice, first, topic), which hands a model over;
  // openWorkspace(), which goes back to the chat; and hasChat(), whether there
  // is a chat to go back to.
  function attach({ openChat, openWorkspace, hasChat }) {
    const topics = ['general', 'writing', 'roleplay', 'politics', 'code', 'security'];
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

    const state = { topic: 'general', report: null, selected: null, pulling: false };
    // Each inspection gets a number; a result that arrives after a newer
    // inspection started is stale and dropped.
    let inspections = 0;
    let drawnPhase = null;

    const welcome = $('#welcome');
    const setup = $('#setup');
    const cover = $('.cover');
    const checking = $('#checking');
    const checkingHeading = checking.querySelector('h2');
    const componentMeter = $('#component-meter');
    const componentBar = componentMeter.querySelector('span');
    const componentName = $('#component-name');
    const picker = $('#picker');
    const topicGroup = $('#topics');
    const hardware = $('#hardware');
    const choices = $('#choices');
    const reason = $('#reason');
    const approval = $('#approval');
    const accept = $('#accept');
    const [acceptText, acceptSize] = accept.querySelectorAll('span');
    const source = $('#source');
    const sourceSummary = source.querySelector('summary span') || source.querySelector('summary');
    const sourceBody = source.querySelector('p');
    let sourceFacts = null;  // what the open details show for the selected model
    source.addEventListener('toggle', () => writeSource());
    const transferView = $('#transfer');
    const mark = $('#download-mark');
    const markHeading = mark.querySelector('h2');
    const amount = $('#amount');
    const percentText = $('#percent');
    const meter = $('#meter');
    const meterBar = meter.querySelector('span');
    const phase = $('#phase');
    const speed = $('#speed');
    const pause = $('#pause');
    const cancel = $('#cancel');
    const verified = $('#verified');
    const failure = $('#failure');
    const back = $('#return');
    const refresh = $('#refresh');

    // The bridge rejects with the reason word; be lenient about its wrapping.
    const reasonOf = (error) =>
      typeof error === 'string' ? error : String((error && error.message) || error);
    const fill = (text, value) => text.replace(/\{[^}]*\}/, value);
    const memory = (mib) => `${(mib / 1024).toFixed(1)} GiB`;
    const models = () => (state.report && Array.isArray(state.report.models) ? state.report.models : []);
    const isBlocked = (model) => Boolean(model.blocked);

    // A keyboard user keeps their place when a screen changes: the focus moves
    // to the new screen's first control, and while a screen has none (checking,
    // the first moment of a download) to the view itself.
    setup.tabIndex = -1;
    transferView.tabIndex = -1;
    function stranded() {
      const focused = document.activeElement;
      return !focused || focused === document.body || focused.disabled || Boolean(focused.closest('[hidden]'));
    }
    function focusPicker() {
      const target = choices.querySelector('input:checked') || (!approval.hidden ? accept : refresh);
      if (!target.hidden) target.focus();
    }

    function setNote(element, text) {
      element.textContent = text || '';
      element.hidden = !text;
    }

    function showSetup(visible) {
      $('#workspace').hidden = true;
      welcome.hidden = false;
      setup.hidden = !visible;
      $('.intro').hidden = visible;
      $('.chapters').hidden = visible;
      cover.scrollTop = 0;
    }

    function drawComponents(value) {
      const done = Number(value.done) || 0;
      const total = Number(value.total) || 0;
      componentMeter.hidden = false;
      componentMeter.setAttribute('aria-valuemin', '0');
      componentMeter.setAttribute('aria-valuemax', String(total));
      componentMeter.setAttribute('aria-valuenow', String(done));
      componentBar.style.width = `${total > 0 ? (done / total) * 100 : 0}%`;
      checkingHeading.textContent = t(done === total ? 'setup.checking' : 'setup.components');
      componentName.textContent = `${done} / ${total} · ${value.file}`;
    }

    function drawVerified(components) {
      const list = Array.isArray(components) ? components : [];
      verified.hidden = list.length === 0;
      verified.querySelector('summary').textContent =
        `${t('setup.checked')} · ${list.length}/${list.length}`;
      verified.querySelector('p').textContent = list.map((name) => `✓ ${name}`).join('\n');
    }

    async function inspect(first = false, preferred = null, error = null) {
      const run = ++inspections;
      showSetup(true);
      picker.hidden = true;
      refresh.hidden = true;
      transferView.hidden = true;
      back.hidden = true;
      setNote(failure, '');
      setNote(reason, '');
      componentMeter.hidden = true;
      checkingHeading.textContent = t('setup.checking');
      componentName.textContent = '';
      checking.hidden = false;
      // At launch nobody has acted yet: the focus stays where the window put
      // it, and no ring shows before the user reaches for the keyboard.
      if (!first && stranded()) setup.focus();

      if (!core) {
        checking.hidden = true;
        openChat(null);
        return;
      }

      const progress = new core.Channel();
      progress.onmessage = (value) => {
        if (run === inspections && value) drawComponents(value);
      };
      let report;
      try {
        report = await core.invoke('inspect', { progress });
      } catch (failed) {
        if (run !== inspections) return;
        checking.hidden = true;
        const word = reasonOf(failed);
        setNote(failure, t(word === 'storage' ? 'setup.storage' : word === 'runtime' ? 'setup.runtime' : 'setup.unknown'));
        refresh.hidden = false;
        back.hidden = !hasChat();
        if (word === 'missing') openChat(null);
        else if (!first) refresh.focus();
        return;
      }
      if (run !== inspections) return;
      checking.hidden = true;
      state.report = report;
      if (first && report.reopened) {
        const notice = $('#reopened');
        notice.hidden = false;
        notice.querySelector('button').addEventListener('click', () => { notice.hidden = true; }, { once: true });
      }
      drawVerified(report.components);
      picker.hidden = false;

      // A download that runs still (the window was reopened) is followed.
      const pulling = first && report.engine ? models().find((model) => model.pulling && !isBlocked(model)) : null;
      if (pulling) {
        render(pulling.id, null);
        accepted();
        return;
      }

      if (first && report.engine) {
        // A server still up from before the window was reopened is taken over.
        const previous = models().find((model) => model.running) ?? previousChoice(models());
        if (previous) {
          showSetup(false);
          openChat(previous, true);
          return;
        }
      }

      const budget = report.budget === null || report.budget === undefined
        ? t('setup.unknown')
        : fill(t('setup.budget'), memory(report.budget));
      hardware.textContent = [
        report.device || t('setup.processor'),
        budget,
        fill(t('setup.free'), transferSize(report.free)),
      ].join(' · ');

      const resumable = models().find((model) => model.partial > 0);
      render(preferred ?? (resumable ? resumable.id : null), error);
      if (!first) focusPicker();
    }

    function render(preferred, error) {
      const list = models();
      const pick = recommend(list, state.topic);
      const wanted = list.find((model) => model.id === preferred && !isBlocked(model));
      state.selected = wanted || pick || null;

      for (const button of topicGroup.querySelectorAll('button')) {
        button.setAttribute('aria-pressed', String(button.value === state.topic));
      }

      const rows = list.map((model) => {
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
          ? t(`setup.${model.blocked}`)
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
      });
      choices.replaceChildren(...rows);
      describe(pick, error);
    }

    function describe(pick, error) {
      const report = state.report;
      const list = models();
      const selected = state.selected;
      const stuck = !selected || !report.engine;

      refresh.hidden = !(stuck || error);
      back.hidden = !hasChat();
      setNote(failure, error
        || (!report.engine ? t('desktop.missing') : !selected ? t('setup.nofit') : ''));
      setNote(reason, !selected
        ? ''
        : selected !== pick
          ? t('setup.manual')
          : list.some(isBlocked) ? t('setup.fallback') : t(`setup.why_${state.topic}`));

      accept.disabled = Boolean(report.engine) && !selected;
      approval.hidden = accept.disabled;

      if (!report.engine) {
        source.hidden = true;
        acceptText.textContent = t('desktop.explore');
        acceptSize.textContent = '';
        return;
      }
      if (!selected) return;

      source.hidden = false;
      acceptText.textContent = t(selected.installed
        ? 'desktop.start'
        : selected.partial > 0 ? 'setup.resume' : 'consent.accept');
      acceptSize.textContent = selected.installed ? '' : transferSize(selected.bytes - selected.partial);
      sourceSummary.textContent = t(selected.installed ? 'setup.local' : 'setup.source');
      sourceFacts = { url: selected.url, licence, bytes: selected.bytes, sha256: selected.sha256 };
      writeSource();
    }

    // The details are written out only while they are open: the byte count's
    // digit grouping is the first screen's only use of the locale's number
    // formatting, which costs the web process about 3 MiB once loaded.
    function writeSource() {
      if (!source.open || sourceFacts === null) return;
      const { url, licence, bytes, sha256 } = sourceFacts;
      const text = [url, `${licence} · ${Number(bytes).toLocaleString()} B`, `SHA-256 ${sha256}`].join('\n');
      if (sourceBody.textContent !== text) sourceBody.textContent = text;
    }

    function drawProgress(choice, update) {
      const paused = update.phase === 'paused';
      const verifying = update.phase === 'verifying';
      const done = Number(update.done) || 0;
      mark.classList.toggle('working', !paused);

      const phaseText = t(paused ? 'setup.paused' : verifying ? 'download.verifying' : 'download.title');
      if (drawnPhase !== phaseText) {
        phase.textContent = phaseText;
        drawnPhase = phaseText;
      }
      phase.classList.toggle('sr-only', !paused && !verifying);

      const percent = choice.bytes > 0 ? Math.min(100, (done / choice.bytes) * 100) : 0;
      meter.setAttribute('aria-valuenow', String(Math.floor(percent)));
      meterBar.style.width = `${percent}%`;
      percentText.textContent = downloadPercent(done, choice.bytes);
      amount.textContent = `${transferSize(done)} / ${transferSize(choice.bytes)}`;
      speed.textContent = update.speed && !paused && !verifying ? `${transferSize(update.speed)}/s` : '';

      pause.disabled = false;
      pause.hidden = verifying;
      pause.value = paused ? 'resume' : 'pause';
      pause.textContent = t(paused ? 'download.resume' : 'download.pause');
    }

    async function accepted() {
      const report = state.report;
      if (!report) return;
      if (!report.engine) {
        openChat(null);
        return;
      }
      const choice = state.selected;
      if (!choice || state.pulling) return;
      let handed = choice;

      if (!choice.installed) {
        if (!core) return;
        state.pulling = true;
        picker.hidden = true;
        back.hidden = true;
        refresh.hidden = true;
        setNote(failure, '');
        markHeading.textContent = `${choice.name} ${t('setup.variant')}`;
        transferView.hidden = false;
        transferView.focus();
        cover.scrollTop = 0;
        cancel.disabled = false;
        drawnPhase = null;
        meter.setAttribute('aria-valuemin', '0');
        meter.setAttribute('aria-valuemax', '100');
        drawProgress(choice, { phase: null, done: choice.partial, speed: null });
        pause.disabled = true;

        const progress = new core.Channel();
        progress.onmessage = (update) => {
          if (!state.pulling || cancel.disabled || !update) return;
          drawProgress(choice, update);
          // Pause becomes usable with the first progress: the focus moves on
          // to it from the view.
          if (document.activeElement === transferView && !pause.hidden) pause.focus();
        };
        try {
          await core.invoke('pull', { id: choice.id, offset: choice.partial, progress });
        } catch (failed) {
          state.pulling = false;
          const word = reasonOf(failed);
          const text = word === 'cancelled' ? null : t(pullFailures[word] || 'setup.interrupted');
          inspect(false, choice.id, text);
          return;
        }
        state.pulling = false;
        handed = { ...choice, installed: true, partial: 0 };
      }

      transferView.hidden = true;
      showSetup(false);
      openChat(handed, false, state.topic);
    }

    for (const id of topics) {
      const button = action(`setup.${id}`, () => {
        state.topic = id;
        if (state.report) render(null, null);
      });
      button.removeAttribute('class');
      button.type = 'button';
      button.value = id;
      button.setAttribute('aria-pressed', String(id === state.topic));
      topicGroup.append(button);
    }

    accept.addEventListener('click', accepted);
    // The arrow keys move the selection between the rows and the focus with
    // it; the list marks that the keyboard is in use, so the row shows its ring.
    choices.addEventListener('keydown', () => choices.classList.add('keyboard'));
    choices.addEventListener('mousedown', () => choices.classList.remove('keyboard'));
    pause.addEventListener('click', () => {
      core?.invoke('transfer', { action: pause.value }).catch(() => {});
    });
    cancel.addEventListener('click', () => {
      cancel.disabled = true;
      pause.disabled = true;
      transferView.focus();
      mark.classList.add('working');
      phase.classList.remove('sr-only');
      speed.textContent = '';
      phase.textContent = t('setup.cancelling');
      drawnPhase = phase.textContent;
      core?.invoke('transfer', { action: 'cancel' }).catch(() => {});
    });
    refresh.addEventListener('click', () => {
      inspect(false, state.selected ? state.selected.id : null);
    });
    back.addEventListener('click', () => {
      showSetup(false);
      openWorkspace();
    });

    // The intro's two disclosures never stand open together. The group name
    // does this in the engine; closing the sibling here keeps it true where a
    // group name is not honoured.
    const chapters = [...document.querySelectorAll('.chapters details')];
    for (const details of chapters) {
      details.addEventListener('toggle', () => {
        if (!details.open) return;
        for (const other of chapters) if (other !== details) other.open = false;
      });
    }

    Library.attach(() => state.report, (id) => {
      if (!state.report) return;
      render(id, null);
      accept.focus();
    });

    return inspect;
  }

  return Object.freeze({ attach, downloadPercent });
})();
