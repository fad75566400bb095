import assert from 'node:assert/strict';
import test from 'node:test';
import { openPage, pendingBridge } from './support/page.mjs';

// A name the native side could not read would leave the call unanswered:
// the page refuses it without sending anything, and passes every other one on.
test('a command name that is not well-formed text is refused before it is sent', async () => {
  const bridge = pendingBridge();
  const { global } = openPage({ core: bridge.core });
  const { core } = global('Page');
  const before = bridge.calls.length;
  for (const name of ['pre\uD800pare', '\uDC00', 'x\uD83D', 7, null, { toString: () => 'prepare' }]) {
    await assert.rejects(core.invoke(name, {}), (reason) => reason === 'the command name is not readable text', String(name));
  }
  assert.equal(bridge.calls.length, before);

  const call = core.invoke('prepare \u{1F600}', { id: 'x' });
  assert.equal(bridge.calls.length, before + 1);
  assert.equal(bridge.calls.at(-1).name, 'prepare \u{1F600}');
  bridge.calls.at(-1).resolve(42);
  assert.equal(await call, 42);
  assert.equal(core.Channel, bridge.core.Channel);
});
