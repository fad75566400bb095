// The window as a user meets it: its size limits, the pages it serves, the
// policy that keeps pages off the network, and the command bridge.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { resizeWindow, sleep, startApp, waitFor, windowSize } from '../support/app.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const innerSize = () => app.driver.executeScript('return [innerWidth, innerHeight]');

test('opens at 960 x 640 titled Velmora and cannot be made smaller than 520 x 480', async () => {
  assert.equal(await app.driver.getTitle(), 'Velmora');
  assert.deepEqual(await windowSize(), { width: 960, height: 640 });
  assert.deepEqual(await innerSize(), [960, 640]);
  await app.screenshot('shell-start');

  await resizeWindow(300, 200);
  const small = await waitFor(async () => {
    const size = await windowSize();
    return size && size.width !== 960 ? size : null;
  }, { message: 'the window to shrink' });
  assert.deepEqual(small, { width: 520, height: 480 });
  // The page hears of the new size a moment after the window manager has
  // applied it.
  const inner = await waitFor(async () => {
    const size = await innerSize();
    return size[0] !== 960 ? size : null;
  }, { timeout: 5000, message: 'the page to see the new size' });
  assert.deepEqual(inner, [520, 480]);

  await resizeWindow(1200, 800);
  await waitFor(async () => (await windowSize())?.width === 1200, { message: 'the window to grow' });
});

test('serves the start page at its root and fails a path that is not one of its files', async () => {
  await app.driver.get('velmora://app/');
  const [title, welcome, secure] = await app.driver.executeScript(
    'return [document.title, !!document.getElementById("welcome"), isSecureContext]');
  assert.deepEqual([title, welcome, secure], ['Velmora', true, true]);
  // A mistyped path fails where it is loaded instead of quietly becoming the start page.
  const outcomes = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    Promise.all(arguments[0].map((path) => fetch(path).then((r) => r.ok ? 'loaded' : 'status ' + r.status,
      () => 'failed'))).then(done);
  `, ['app.css', 'no/such/page', 'shared/missing.css', 'index.htm']);
  assert.deepEqual(outcomes, ['loaded', 'failed', 'failed', 'failed']);
});

test('the page cannot reach a loopback server; the server sees no request', async () => {
  let requests = 0;
  const server = http.createServer((req, res) => { requests += 1; res.end('{}'); });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    const url = `http://127.0.0.1:${server.address().port}/v1/chat/completions`;
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const xhr = () => new Promise((resolve) => {
        const r = new XMLHttpRequest();
        r.onload = () => resolve('loaded');
        r.onerror = () => resolve('refused');
        try { r.open('GET', arguments[0]); r.send(); } catch (e) { resolve('refused'); }
      });
      Promise.all([
        fetch(arguments[0], { method: 'POST', body: '{}' }).then(() => 'loaded', () => 'refused'),
        xhr(),
      ]).then((outcomes) => setTimeout(() => done({ outcomes, violations }), 100));
    `, url);
    assert.deepEqual(result.outcomes, ['refused', 'refused']);
    assert.ok(result.violations.length > 0 && result.violations.every((d) => d.startsWith('connect-src')),
      JSON.stringify(result.violations));
    await sleep(300);
    assert.equal(requests, 0);
  } finally {
    server.close();
  }
});

test('commands reach the native side and settle their promises', async () => {
  const call = (name, args) => app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__VELMORA__.core.invoke(arguments[0], arguments[1])
      .then((value) => done({ ok: value }), (reason) => done({ no: reason }));
  `, name, args);
  assert.deepEqual(await call('stop', {}), { ok: null });
  assert.deepEqual(await call('transfer', { action: 'pause', extra: 1 }), { ok: null });
  const refused = await call('transfer', { action: 'rewind' });
  assert.match(refused.no, /action/);
  const unknown = await call('shutdown', {});
  assert.match(unknown.no, /shutdown/);
  // A name the native side cannot read is still answered.
  assert.deepEqual(await call('pre\ud800pare', {}), { no: 'the command name is not readable text' });
});

test('a navigation away from the start page, an empty page included, is refused', async () => {
  for (const target of ['about:blank', 'data:text/html,<title>x</title>', 'http://127.0.0.1:9/']) {
    await app.driver.executeScript('location.assign(arguments[0])', target);
    await sleep(500);
    const [url, welcome] = await app.driver.executeScript(
      'return [location.href, !!document.getElementById("welcome")]');
    assert.ok(url.startsWith('velmora://app/'), `${target}: ${url}`);
    assert.equal(welcome, true, target);
  }
});
