// The layout rules every screen must keep, checked inside the page in one
// call. layoutProblems() returns a list of { element, problem } for what
// breaks a rule right now:
//  - nothing reaches past the window's sides, and no container scrolls
//    sideways: text wraps or ellipsizes instead (only a reply's code blocks
//    and tables scroll sideways, inside themselves);
//  - every visible control lies inside the window (or is scrolled away inside
//    its own scrolling list) and is the element hit at its own centre;
//  - text is not cut where it should wrap, ellipsized text keeps room to
//    show something, and a text box is as tall as its text allows;
//  - the library's list is cut short only when its dialog is as tall as the
//    window allows;
//  - a conversation that follows its end shows the end.
// With a modal dialog open only the dialog is checked: the rest is inert.
export const layoutProblems = (driver) => driver.executeScript(`
return (() => {
  const W = innerWidth;
  const H = innerHeight;
  const problems = [];
  const reported = new Set();
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    else if (typeof el.className === 'string' && el.className.trim()) s += '.' + el.className.trim().split(/\\s+/).join('.');
    const text = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\\s+/g, ' ');
    return text ? s + ' "' + (text.length > 32 ? text.slice(0, 31) + '…' : text) + '"' : s;
  };
  // A wide box makes everything in it wide too: only the outermost one is
  // named for going past an edge. Other problems are named for every element.
  const add = (el, problem, outermost = false) => {
    if (outermost) {
      for (let up = el; up; up = up.parentElement) if (reported.has(up)) return;
      reported.add(el);
    }
    problems.push({ element: name(el), problem });
  };
  const px = (n) => Math.round(n) + ' px';

  const modal = [...document.querySelectorAll('dialog')].find((d) => d.open && d.matches(':modal'));
  const root = modal || document.body;
  const style = new Map();
  const css = (el) => {
    let s = style.get(el);
    if (!s) style.set(el, s = getComputedStyle(el));
    return s;
  };
  const shown = (el) => !el.closest('[hidden], [inert], .sr-only') && el.getClientRects().length > 0
    && css(el).visibility === 'visible';
  // The nearest ancestor that clips in one axis ('x' or 'y'), inside the checked root.
  const clipper = (el, axis) => {
    for (let up = el.parentElement; up && up !== document.documentElement; up = up.parentElement) {
      const o = axis === 'x' ? css(up).overflowX : css(up).overflowY;
      if (o !== 'visible') return up;
      if (css(up).position === 'fixed') return null;
    }
    return null;
  };
  // Code and tables in a reply keep their lines and scroll inside their box.
  const sideways = '.msg-ai .code pre, .msg-ai table';
  const scrolls = (el, axis) => /auto|scroll/.test(axis === 'x' ? css(el).overflowX : css(el).overflowY);

  if (document.documentElement.scrollWidth > W + 1) add(document.documentElement, 'the document scrolls sideways', true);

  const controls = 'button, input, select, textarea, summary, a[href], [tabindex]:not([tabindex="-1"])';
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;

    // Sideways: past the side of whatever clips it, or of the window.
    const clipX = clipper(el, 'x');
    if (clipX) {
      const c = clipX.getBoundingClientRect();
      if (r.right > c.right + 1 || r.left < c.left - 1) {
        if (scrolls(clipX, 'x') && clipX.scrollWidth > clipX.clientWidth + 1) {
          if (!clipX.matches(sideways)) add(clipX, 'scrolls sideways', true);
        }
        else if (!(css(clipX).textOverflow === 'ellipsis' && el.parentElement === clipX)) {
          add(el, 'is cut at the side of ' + name(clipX) + ' (' + px(Math.max(r.right - c.right, c.left - r.left)) + ')', true);
        }
      }
    }
    if (!clipX || clipX === document.body) {
      if (r.right > W + 1) add(el, 'reaches ' + px(r.right - W) + ' past the right edge of the window', true);
      else if (r.left < -1) add(el, 'reaches ' + px(-r.left) + ' past the left edge of the window', true);
    }

    // Controls: inside the window, or scrolled away inside their own list;
    // and the element hit at their centre.
    if (el.matches(controls)) {
      const clipY = clipper(el, 'y');
      let box = { left: 0, top: 0, right: W, bottom: H };
      let away = false;
      for (let up = el.parentElement; up && up !== document.documentElement; up = up.parentElement) {
        if (css(up).overflowX === 'visible' && css(up).overflowY === 'visible') continue;
        const c = up.getBoundingClientRect();
        if (scrolls(up, 'y') && (r.top + r.height / 2 < c.top || r.top + r.height / 2 > c.bottom)) away = true;
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top),
          right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
      if (!away) {
        const inside = r.left >= -1 && r.top >= -1 && r.right <= W + 1 && r.bottom <= H + 1;
        if (!inside && !clipY) add(el, 'lies outside the window');
        else {
          const x = (Math.max(r.left, box.left) + Math.min(r.right, box.right)) / 2;
          const y = (Math.max(r.top, box.top) + Math.min(r.bottom, box.bottom)) / 2;
          const hit = x >= 0 && y >= 0 && x < W && y < H ? document.elementFromPoint(x, y) : null;
          if (!hit) add(el, 'lies outside the window');
          else if (hit !== el && !el.contains(hit) && !(hit.tagName === 'LABEL' && hit.control === el)) {
            add(el, 'is covered by ' + name(hit));
          }
        }
      }
    }

    // A text box grows with its text up to its greatest height.
    if (el.matches('textarea') && el.scrollHeight > el.clientHeight + 1
        && el.offsetHeight < parseFloat(css(el).maxHeight) - 1) {
      add(el, 'is ' + px(el.scrollHeight - el.clientHeight) + ' shorter than its text');
    }

    // Text: cut, or running out of its box.
    const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    if (text && css(el).display !== 'inline' && !el.matches('textarea, input, select, option')) {
      const s = css(el);
      const ellipsis = s.textOverflow === 'ellipsis' && /nowrap|pre$/.test(s.whiteSpace);
      if (el.scrollWidth > el.clientWidth + 1) {
        if (!ellipsis) add(el, 'has text ' + px(el.scrollWidth - el.clientWidth) + ' wider than its box');
        else if (el.clientWidth < 24) add(el, 'is ellipsized to ' + px(el.clientWidth));
      }
      if (s.overflowY !== 'visible' && !scrolls(el, 'y') && el.scrollHeight > el.clientHeight + 1) {
        add(el, 'has text cut at the bottom (' + px(el.scrollHeight - el.clientHeight) + ')');
      }
    }
  }

  // The library's list uses the height the window allows.
  const library = document.querySelector('#library');
  const list = document.querySelector('#results');
  if (library.open && list.children.length > 0) {
    const rows = [...list.children];
    const seen = list.getBoundingClientRect();
    const whole = rows.filter((row) => {
      const b = row.getBoundingClientRect();
      return b.top >= seen.top - 1 && b.bottom <= seen.bottom + 1;
    }).length;
    const tallest = Math.min(750, 0.94 * H);
    const height = library.getBoundingClientRect().height;
    if (whole < rows.length && height < tallest - 2) {
      add(list, 'shows ' + whole + ' of ' + rows.length + ' rows in a ' + px(height) + ' dialog that could be ' + px(tallest));
    }
    if (whole < Math.min(3, rows.length)) add(list, 'shows only ' + whole + ' whole rows');
  }

  // A conversation that follows its end shows the end.
  const timeline = document.querySelector('.timeline');
  if (!modal && shown(timeline) && document.querySelector('#latest').hidden
      && document.querySelector('.lane').children.length > 0) {
    const distance = timeline.scrollHeight - timeline.clientHeight - timeline.scrollTop;
    if (distance > 2) add(timeline, 'leaves the end of the conversation ' + px(distance) + ' out of view');
  }
  return problems;
})();`);

// The contrast of the boundaries that identify a control or a selection
// against what they sit on, for those on screen now: a list of
// { boundary, ratio } where ratio is the lowest against either side.
export const contrasts = (driver) => driver.executeScript(`
  const parse = (text) => {
    let m = /rgba?\\(([\\d.]+),\\s*([\\d.]+),\\s*([\\d.]+)(?:,\\s*([\\d.]+))?\\)/.exec(text);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
    m = /color\\(srgb ([\\d.]+) ([\\d.]+) ([\\d.]+)(?: \\/ ([\\d.]+))?\\)/.exec(text);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    return [0, 0, 0, 0];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  // The colour an element's background shows, its ancestors' showing through.
  const ground = (el) => {
    const layers = [];
    for (let up = el; up; up = up.parentElement) {
      const c = parse(getComputedStyle(up).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reverse().reduce((below, c) => over(c, below), [255, 255, 255, 1]);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const visible = (el) => el && !el.closest('[hidden]') && el.getClientRects().length > 0;
  const out = [];
  // A border that is not drawn separates nothing.
  const border = (el) => {
    const s = getComputedStyle(el);
    return s.borderTopStyle === 'none' || parseFloat(s.borderTopWidth) === 0 ? 'transparent' : s.borderTopColor;
  };
  const edge = (boundary, el, colour, sides) => {
    if (!visible(el)) return;
    const c = over(parse(colour), ground(el.parentElement));
    out.push({ boundary, ratio: Math.min(...sides.map((side) => ratio(c, ground(side)))) });
  };
  const row = document.querySelector('#threads .row.selected');
  if (row) edge('selected chat marker', row, getComputedStyle(row, '::before').backgroundColor, [row, row.parentElement]);
  // The composer at rest: holding the focus it takes the ring colour.
  const composer = document.querySelector('.composer');
  const focused = composer.contains(document.activeElement) ? document.activeElement : null;
  focused?.blur();
  edge('composer border', composer, border(composer), [composer, composer.parentElement]);
  focused?.focus();
  for (const meter of document.querySelectorAll('.setup-meter')) {
    edge('setup meter track', meter, border(meter), [meter.parentElement]);
  }
  // A row that can be chosen and is not: the selected one has a red border.
  const choice = [...document.querySelectorAll('.choice')].find((c) => !c.querySelector('input:disabled, input:checked'));
  if (choice) edge('model row border', choice, border(choice), [choice, choice.parentElement]);
  const search = document.querySelector('#filters input');
  edge('library field border', search, border(search), [search, search.parentElement]);
  return out;`);
