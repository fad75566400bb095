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

  // A streaming reply only grows, and a top-level block followed by a blank
  // line and another block can no longer change: nothing written later can
  // continue it (a line right after it could, lazily). So each redraw parses
  // the text from the last such block boundary only, and keeps the elements
  // of every block before it. The cost of a frame then follows the length
  // of the last block or two, not of the reply.
  //
  // container -> { source, blocks: [{ key, start, nodes }] }, where `start`
  // is the offset in `source` of the block's first line and `key` its type
  // and text (a block whose key did not change keeps its elements too).
  const drawn = new WeakMap();

  // Reference definitions anywhere change links anywhere: a reply that has
  // one is parsed whole each time.
  const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

  // Splits the tokens of `part` (the text from offset `base` on) into its
  // top-level blocks.
  function blocks(tokens, part, base) {
    const lineStarts = [0];
    for (let at = part.indexOf('\n'); at >= 0; at = part.indexOf('\n', at + 1)) lineStarts.push(at + 1);
    const offset = (line) => (line < lineStarts.length ? lineStarts[line] : part.length);
    const result = [];
    let depth = 0;
    let begin = 0;
    tokens.forEach((token, index) => {
      depth += token.nesting;
      if (depth !== 0) return;
      const first = tokens[begin];
      const [from, to] = first.map ?? [0, 0];
      result.push({
        tokens: tokens.slice(begin, index + 1),
        key: `${first.type}\n${part.slice(offset(from), offset(to))}`,
        start: base + offset(from),
      });
      begin = index + 1;
    });
    return result;
  }

  // What the container shows is still exactly what was drawn last.
  function intact(container, state) {
    let count = 0;
    for (const entry of state.blocks) {
      for (const node of entry.nodes) if (node.parentNode !== container) return false;
      count += entry.nodes.length;
    }
    return count === container.childNodes.length;
  }

  // Draws `source` as formatted text into `container`, replacing what the
  // container held; blocks drawn before from the same source stay in place.
  function fill(container, source) {
    let state = drawn.get(container);
    if (state && !intact(container, state)) state = undefined;
    // Blocks kept as they are without parsing them again.
    let settled = 0;
    if (state && source.startsWith(state.source) && !DEFINITION.test(source)) {
      for (let k = state.blocks.length - 1; k > 0 && settled === 0; k -= 1) {
        const start = state.blocks[k].start;
        const before = source.slice(source.lastIndexOf('\n', start - 2) + 1, start - 1);
        if (source[start - 1] === '\n' && /^[ \t]*$/.test(before)) settled = k;
      }
    }
    const base = settled > 0 ? state.blocks[settled].start : 0;
    const part = base > 0 ? source.slice(base) : source;
    const tokens = parser.parse(part, {});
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
    const old = state ? state.blocks : [];
    const after = old.slice(0, settled);
    // Past the settled blocks, those whose key did not change stay too, as
    // long as all before them did.
    let reused = settled;
    const reusable = !DEFINITION.test(source);
    for (const block of blocks(tokens, part, base)) {
      const previous = old[after.length];
      if (reusable && previous && reused === after.length && previous.key === block.key) {
        after.push({ ...previous, start: block.start });
        reused += 1;
        continue;
      }
      const fragment = document.createDocumentFragment();
      walk(block.tokens, fragment);
      after.push({ key: block.key, start: block.start, nodes: [...fragment.childNodes] });
    }
    // Remove what no longer stands, then add the new blocks at the end.
    const kept = new Set(after.slice(0, reused).flatMap((entry) => entry.nodes));
    for (const node of [...container.childNodes]) if (!kept.has(node)) node.remove();
    for (const entry of after.slice(reused)) container.append(...entry.nodes);
    drawn.set(container, { source, blocks: after });
  }

  // The same drawing, into a new element: for tests and one-off use.
  function render(source) {
    const container = element('div');
    fill(container, source);
    return container;
  }

  return Object.freeze({ fill, render });
})();
