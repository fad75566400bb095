// The model library dialog: a directory of community model files to browse
// and compare. The directory itself is never downloaded from; a row can be
// chosen only when it is one of the catalogue models the last inspection
// offered, and choosing hands that model's id back to the picker.

const Library = (() => {
  const { $, t } = Page;
  const { transferSize, blockedText } = Onboarding;

  const LIBRARY_PAGE_SIZE = 12;
  const LIBRARY_SIZE_LIMITS = [2, 4, 8, 16, 32];
  // The quantisation the catalogue ships; only this file of an entry can be offered.
  const LIBRARY_STANDARD = 'Q4_K_M';

  // Lower case without white space, dots, underscores, slashes or hyphens, so
  // that "q4km" finds "Q4_K_M" and "qwen3 8b" finds "Qwen3-8B".
  function normaliseLibraryText(text) {
    return String(text ?? '').toLowerCase().replace(/[\s._/-]+/g, '');
  }

  function libraryIdentity(entry) {
    const repository = String(entry.gguf ?? '');
    return [entry.name ?? '', entry.base ?? '', repository.slice(repository.indexOf('/') + 1)].join(' ');
  }

  // First match wins: an identity naming several families gets the first.
  function libraryFamily(entry) {
    const identity = libraryIdentity(entry);
    if (/inkling/i.test(identity)) return 'Inkling';
    if (/lfm\d|liquid/i.test(identity)) return 'Liquid';
    if (/qwen/i.test(identity)) return 'Qwen';
    return '';
  }

  function libraryBytes(gigabytes) {
    return Math.round(gigabytes * 1e9);
  }

  // The catalogue model a directory entry stands for, or null. The directory's
  // metadata is only for comparison: an entry is offered when its standard file
  // is, byte for byte, a file the catalogue downloads from the same pinned
  // revision. Publishers join the quantisation to the file name with "-" or ".",
  // and both forms occur in the catalogue.
  // The hosting service's base address comes with the report, from the host
  // policy the downloads themselves obey.
  function offerFor(entry, report) {
    if (!report || !Array.isArray(report.models) || !entry || !entry.files) return null;
    if (typeof report.hub !== 'string' || report.hub === '') return null;
    const size = entry.files[LIBRARY_STANDARD];
    if (typeof size !== 'number') return null;
    const bytes = libraryBytes(size);
    const prefix = `${report.hub}${entry.gguf}/resolve/${entry.revision}/`;
    const model = report.models.find(
      (m) =>
        typeof m.url === 'string' &&
        m.url.startsWith(prefix) &&
        (m.url.endsWith(`-${LIBRARY_STANDARD}.gguf`) || m.url.endsWith(`.${LIBRARY_STANDARD}.gguf`)) &&
        m.bytes === bytes,
    );
    return model ?? null;
  }

  function libraryScore(value) {
    return typeof value === 'number' ? value : -1;
  }

  const LIBRARY_SORTS = {
    size: (a, b) => a.shown[1] - b.shown[1],
    name: (a, b) => String(a.entry.name).localeCompare(String(b.entry.name)),
    ugi: (a, b) => libraryScore(b.entry.ugi) - libraryScore(a.entry.ugi),
    natint: (a, b) => libraryScore(b.entry.natint) - libraryScore(a.entry.natint),
  };

  // One row per entry that survives the filters: { entry, files (pairs of
  // quantisation and gigabytes, smallest first), shown, offer, available }.
  // limit is a number of gigabytes, or empty for any size.
  function directoryResults(report, query, family, limit, sort) {
    const terms = String(query ?? '').split(/\s+/).map(normaliseLibraryText).filter(Boolean);
    const cap = limit === '' || limit === null || limit === undefined ? null : Number(limit);
    const engine = Boolean(report && report.engine === true);
    const rows = [];
    for (const entry of directoryData.entries) {
      const kin = libraryFamily(entry);
      const text = normaliseLibraryText(
        [libraryIdentity(entry), entry.params, entry.author, entry.gguf, 'uncensored', kin].join(' '),
      );
      // Words the entry's own text lacks must describe the file instead.
      const fileTerms = terms.filter((term) => !text.includes(term));
      const files = Object.entries(entry.files ?? {})
        .filter(([quant, size]) => {
          if (cap !== null && !(size <= cap)) return false;
          const name = normaliseLibraryText(quant);
          return fileTerms.every((term) => name.includes(term));
        })
        .sort((a, b) => a[1] - b[1]);
      if (files.length === 0) continue;

      const standard = files.find(([quant]) => quant === LIBRARY_STANDARD);
      const offer = standard ? offerFor(entry, report) : null;
      const available = Boolean(offer) && engine && !offer.blocked;

      if (family === 'supported' ? !available : family && family !== kin) continue;

      const shown =
        sort === 'size'
          ? files[0]
          : standard ?? files.find(([quant]) => quant.includes('Q4')) ?? files[files.length - 1];
      rows.push({ entry, files, shown, offer, available });
    }
    const order = Object.hasOwn(LIBRARY_SORTS, sort) ? LIBRARY_SORTS[sort] : null;
    // Array sorting is stable, so ties keep the directory's own order.
    return order ? rows.sort(order) : rows;
  }

  function libraryFileText([quant, size]) {
    return `${quant} · ${transferSize(libraryBytes(size))}`;
  }

  function libraryElement(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function libraryRow(row, choose) {
    const { entry, offer } = row;
    const article = libraryElement('article', 'library-row');

    const disclosure = libraryElement('details');
    const summary = libraryElement('summary');
    summary.append(
      libraryElement('span', 'library-name', offer ? `${offer.name} ${t('setup.variant')}` : entry.name),
      libraryElement('small', 'library-file', libraryFileText(row.shown)),
    );
    const facts = [entry.gguf];
    if (entry.params) facts.push(entry.params);
    if (typeof entry.ugi === 'number') facts.push(`UGI ${entry.ugi}`);
    if (typeof entry.natint === 'number') facts.push(`NatInt ${entry.natint}`);
    const list = libraryElement('p', 'library-files');
    row.files.forEach((file, i) => {
      if (i > 0) list.append(document.createElement('br'));
      list.append(document.createTextNode(libraryFileText(file)));
    });
    disclosure.append(summary, libraryElement('p', 'library-facts', facts.join(' · ')), list);
    article.append(disclosure);

    if (row.available) {
      const button = libraryElement(
        'button',
        'btn btn-outline',
        offer.installed ? t('library.installed') : t('directory.choose'),
      );
      button.type = 'button';
      button.setAttribute('aria-label', `${t('directory.choose')} ${offer.name}`);
      button.addEventListener('click', () => choose(offer.id));
      article.append(button);
    } else {
      article.append(
        libraryElement('small', 'library-note', offer && offer.blocked ? t(blockedText(offer.blocked)) : t('directory.compare')),
      );
    }
    return article;
  }

  // Wires the dialog once. report() returns the last inspection's Report (or
  // nothing yet); choose(id) receives the catalogue id the user picked.
  function attach(report, choose) {
    const dialog = $('#library');
    const filters = $('#filters');
    const search = filters.querySelector('input[type="search"]');
    const family = $('#family');
    const limit = $('#limit');
    const sort = $('#sort');
    const matches = $('#matches');
    const results = $('#results');
    const footer = dialog.querySelector('footer');
    const pageText = $('#page');
    const previous = $('#previous');
    const next = $('#next');
    const opener = $('#all-models');
    let page = 0;
    // The inspection the rows on show were drawn from (none yet).
    let drawnFrom = Symbol('nothing drawn');

    for (const size of LIBRARY_SIZE_LIMITS) {
      const option = document.createElement('option');
      option.value = String(size);
      option.textContent = `≤ ${size} GB`;
      limit.append(option);
    }
    search.placeholder = t('directory.search');
    opener.textContent = `${t('directory.title')} (${directoryData.entries.length})`;

    const picked = (id) => {
      dialog.close();
      choose(id);
    };

    function render(index) {
      const rows = directoryResults(report(), search.value, family.value, limit.value, sort.value);
      const count = rows.length;
      const pages = Math.max(1, Math.ceil(count / LIBRARY_PAGE_SIZE));
      // A later inspection can shrink the list under an open page.
      page = Math.min(Math.max(0, index), pages - 1);
      const start = page * LIBRARY_PAGE_SIZE;
      const end = Math.min(start + LIBRARY_PAGE_SIZE, count);

      matches.textContent = count === 0 ? t('directory.empty') : `${start + 1}–${end} / ${count}`;
      footer.hidden = count <= LIBRARY_PAGE_SIZE;
      pageText.textContent = `${page + 1} / ${pages}`;
      previous.disabled = page === 0;
      next.disabled = end === count;
      results.replaceChildren(...rows.slice(start, end).map((row) => libraryRow(row, picked)));
      results.scrollTop = 0;
      drawnFrom = report();
    }

    filters.addEventListener('submit', (event) => event.preventDefault());
    filters.addEventListener('input', () => render(0));
    $('#reset').addEventListener('click', () => {
      filters.reset();
      render(0);
      search.focus();
    });
    previous.addEventListener('click', () => render(page - 1));
    next.addEventListener('click', () => render(page + 1));
    opener.addEventListener('click', () => {
      // The rows of the last opening stay while the dialog is closed and are
      // shown again as they are when nothing they were drawn from has changed:
      // drawing them anew on every opening left WebKit holding about 0.3 MiB
      // more after each, for good. They open at the top, folded.
      if (report() !== drawnFrom || page !== 0) render(0);
      else {
        for (const open of results.querySelectorAll('details[open]')) open.open = false;
      }
      if (!dialog.open) dialog.showModal();
      results.scrollTop = 0;
      search.focus();
    });
    // Back to the button that opened the dialog, where the keyboard user was.
    const close = () => {
      dialog.close();
      opener.focus();
    };
    $('#close-library').addEventListener('click', close);
    // The search field, which has the focus when the dialog opens, keeps
    // Escape for clearing itself, so the dialog never heard it: Escape closes
    // the dialog from wherever the focus is in it.
    dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.isComposing) return;
      event.preventDefault();
      close();
    });
  }

  return Object.freeze({
    attach,
    results: directoryResults,
    row: libraryRow,
    offerFor,
    normalise: normaliseLibraryText,
    identity: libraryIdentity,
  });
})();
