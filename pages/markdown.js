// Formatted replies. The parser (markdown-it, set up with raw HTML off and
// nothing linkified) only reads the text into tokens; this walker builds the
// DOM from them itself, so what a model writes can only ever become:
// - elements from the fixed list below, made with createElement;
// - text, through text nodes;
// - the attributes `class` (and `dir`), never one taken from the text.
// Raw HTML arrives as text, links show their text with the address beside
// it and are never followed, images show their alt text.
const Markdown = (() => {
  const { t } = Page;

  const parser = globalThis.markdownit('commonmark', { html: false, linkify: false, typographer: false })
    .enable(['table', 'strikethrough']);

  // Token type -> the element it opens. Everything else is walked for its
  // text only.
  const OPENERS = {
    paragraph_open: 'p',
    blockquote_open: 'blockquote',
    bullet_list_open: 'ul',
    ordered_list_open: 'ol',
    list_item_open: 'li',
    table_open: 'table',
    thead_open: 'thead',
    tbody_open: 'tbody',
    tr_open: 'tr',
    th_open: 'th',
    td_open: 'td',
    em_open: 'em',
    strong_open: 'strong',
    s_open: 's',
    link_open: 'span',
  };
  const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6']);

  function element(name, className) {
    const node = document.createElement(name);
    if (className) node.className = className;
    return node;
  }

  function text(parent, value) {
    if (value !== '') parent.append(document.createTextNode(value));
  }

  // A copy button that copies `code` alone; it says so for a moment.
  function copyCode(code) {
    const button = element('button', 'btn btn-ghost');
    button.type = 'button';
    button.textContent = t('chat.copy');
    let timer = 0;
    button.addEventListener('click', async () => {
      clearTimeout(timer);
      try {
        await navigator.clipboard.writeText(code);
      } catch {
        button.textContent = t('desktop.copy_failed');
        return;
      }
      button.textContent = t('chat.copied');
      timer = setTimeout(() => { button.textContent = t('chat.copy'); }, 1800);
    });
    return button;
  }

  // A code block: its language as a label, a copy button, and the code in a
  // box that scrolls sideways rather than widening the chat.
  function codeBlock(code, info) {
    const block = element('div', 'code');
    const bar = element('div', 'code-bar');
    const language = info.trim();
    const label = element('span', 'code-language');
    text(label, language);
    bar.append(label, copyCode(code));
    const pre = element('pre');
    const inner = element('code');
    text(inner, code.endsWith('\n') ? code.slice(0, -1) : code);
    pre.append(inner);
    block.append(bar, pre);
    return block;
  }

  // Appends what `tokens` (one level of a token list) stand for to `root`.
  // The open/close pairs are followed with a stack rather than by recursion,
  // so no nesting the parser lets through can exhaust the call stack.
  function walk(tokens, root) {
    const stack = [root];
    // The number each item of an open ordered list shows, as text: no
    // attribute carries it, so a list that starts at 4 still reads 4.
    const counters = [];
    for (const token of tokens) {
      const parent = stack.at(-1);
      const type = token.type;
      if (type === 'inline') {
        walk(token.children ?? [], parent);
      } else if (type.endsWith('_open')) {
        let name = OPENERS[type];
        if (type === 'heading_open' && HEADINGS.has(token.tag)) name = token.tag;
        // A tight list's paragraphs are not drawn as paragraphs.
        if (type === 'paragraph_open' && token.hidden) name = null;
        if (!name) {
          stack.push(parent);
          continue;
        }
        const node = element(name, type === 'link_open' ? 'link' : '');
        if (type === 'ordered_list_open') {
          node.className = 'numbered';
          const start = Number.parseInt(token.attrGet('start') ?? '1', 10);
          counters.push(Number.isFinite(start) ? start : 1);
        } else if (type === 'bullet_list_open') {
          counters.push(null);
        } else if (type === 'list_item_open' && counters.length > 0 && counters.at(-1) !== null) {
          const marker = element('span', 'marker');
          text(marker, `${counters.at(-1)}${token.markup === ')' ? ')' : '.'}`);
          counters[counters.length - 1] += 1;
          node.append(marker);
        } else if (type === 'th_open' || type === 'td_open') {
          const align = /text-align:(left|center|right)/.exec(token.attrGet('style') ?? '');
          if (align) node.className = `align-${align[1]}`;
        }
        if (type === 'link_open') linkTargets.set(node, token);
        parent.append(node);
        stack.push(node);
      } else if (type.endsWith('_close')) {
        const node = stack.pop();
        if (type === 'bullet_list_close' || type === 'ordered_list_close') counters.pop();
        if (type === 'link_close') addAddress(node);
      } else if (type === 'text' || type === 'text_special' || type === 'html_inline' || type === 'html_block') {
        text(parent, token.content);
      } else if (type === 'code_inline') {
        const code = element('code');
        text(code, token.content);
        parent.append(code);
      } else if (type === 'softbreak') {
        text(parent, '\n');
      } else if (type === 'hardbreak') {
        parent.append(element('br'));
      } else if (type === 'fence' || type === 'code_block') {
        parent.append(codeBlock(token.content, type === 'fence' ? token.info : ''));
      } else if (type === 'hr') {
        parent.append(element('hr'));
      } else if (type === 'image') {
        const alt = element('span', 'image');
        walk(token.children ?? [], alt);
        parent.append(alt);
      }
    }
  }

  const linkTargets = new WeakMap(); // link element -> its link_open token

  // The address beside a link's text (and its title, if it has one),
  // unless the text is the address.
  function addAddress(node) {
    const token = linkTargets.get(node);
    const href = token?.attrGet('href') ?? '';
    const title = token?.attrGet('title') ?? '';
    const same = node.textContent === href || `mailto:${node.textContent}` === href;
    const shown = [same ? '' : href, title].filter((part) => part !== '').join(' ');
    if (shown === '') return;
    const address = element('span', 'address');
    text(address, shown);
    node.after(address);
  }

  // Each drawn element remembers the tokens' source of its top-level block,
  // so that redrawing a growing reply keeps every block that did not change
  // (and its layout) and replaces only the ones that did.
  const drawn = new WeakMap(); // container -> [{ source, nodes }]

  // Splits the token list into its top-level blocks, each with the source
  // lines it came from.
  function blocks(tokens, lines) {
    const result = [];
    let depth = 0;
    let begin = 0;
    tokens.forEach((token, index) => {
      depth += token.nesting;
      if (depth !== 0) return;
      const first = tokens[begin];
      const map = first.map ?? [0, 0];
      result.push({ tokens: tokens.slice(begin, index + 1), source: `${first.type}\n${lines.slice(map[0], map[1]).join('\n')}` });
      begin = index + 1;
    });
    return result;
  }

  // Draws `source` as formatted text into `container`, replacing what the
  // container held; blocks drawn before from the same source stay in place.
  function fill(container, source) {
    const tokens = parser.parse(source, {});
    // Past its nesting limit the parser drops the lines of the innermost
    // block: a reply nested that deep is shown as its plain text instead,
    // so that no word of it goes missing.
    const limit = parser.options.maxNesting;
    if (tokens.some((token) => token.nesting === 1 && token.level >= limit - 1)) {
      container.replaceChildren(element('p'));
      text(container.firstChild, source);
      drawn.delete(container);
      return;
    }
    const lines = source.split('\n');
    // What the container shows must still be exactly what was drawn last.
    const before = drawn.get(container) ?? [];
    const count = before.reduce((sum, entry) => sum + entry.nodes.length, 0);
    const intact = count === container.childNodes.length &&
      before.every((entry) => entry.nodes.every((node) => node.parentNode === container));
    const keep = intact ? before : [];
    const after = [];
    let reused = 0;
    let index = 0;
    const parts = blocks(tokens, lines);
    // Reference definitions further down change the links above them: only
    // a reply without any reuses blocks.
    const reusable = !/^\s{0,3}\[[^\]]+\]:/m.test(source);
    for (const part of parts) {
      const old = keep[index];
      if (reusable && old && old.source === part.source && reused === index) {
        after.push(old);
        reused += 1;
      } else {
        const fragment = document.createDocumentFragment();
        walk(part.tokens, fragment);
        after.push({ source: part.source, nodes: [...fragment.childNodes] });
      }
      index += 1;
    }
    // Remove what no longer stands, then add the new blocks at the end.
    const kept = new Set(after.slice(0, reused).flatMap((entry) => entry.nodes));
    for (const node of [...container.childNodes]) if (!kept.has(node)) node.remove();
    for (const entry of after.slice(reused)) container.append(...entry.nodes);
    drawn.set(container, after);
  }

  // The same drawing, into a new element: for tests and one-off use.
  function render(source) {
    const container = element('div');
    fill(container, source);
    return container;
  }

  return Object.freeze({ fill, render });
})();
