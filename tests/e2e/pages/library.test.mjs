// The model library in the real window: opened from the setup picker,
// searched, paged, and left by choosing the catalogue's compact model.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startApp, tempHome, waitFor } from '../support/app.mjs';

let app;
const home = tempHome();
before(async () => { app = await startApp({ home }); });
after(async () => {
  await app?.stop();
  home.remove();
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const find = (css) => app.driver.findElement(By.css(css));
const text = (css) => js('return document.querySelector(arguments[0]).textContent', css);
const selected = () => js('return document.querySelector("#choices input:checked")?.value ?? null');
const view = () => js(`
  const q = (s) => document.querySelector(s);
  return {
    matches: q('#matches').textContent,
    page: q('#page').textContent,
    footer: !q('#library > footer').hidden,
    previous: !q('#previous').disabled,
    next: !q('#next').disabled,
    rows: document.querySelectorAll('#results article').length,
  };`);

test('open the library from the picker, search, page, and choose the compact model', async (t) => {
  // A fresh home has no model, so the first inspection ends in the picker.
  await waitFor(() => js('return !document.querySelector("#picker").hidden && document.querySelectorAll("#choices input").length === 2'),
    { message: 'the setup picker with both catalogue models' });
  if (await js('return document.querySelector("#choices input[value=compact]").disabled')) {
    t.skip('this computer cannot run the compact model, so the library offers it nowhere');
    return;
  }
  // Start from the other model where this computer allows it, so that the
  // selection afterwards shows the choice made in the library.
  const extended = await find('#choices input[value=extended]');
  if (await extended.isEnabled()) {
    await extended.click();
    assert.equal(await selected(), 'extended');
  }

  const opener = await find('#all-models');
  assert.equal(await opener.getText(), 'AI library (67)');
  await opener.click();
  await waitFor(() => js('return document.querySelector("#library").open'), { message: 'the library dialog' });
  assert.equal(await js('return document.activeElement.type'), 'search');
  assert.deepEqual(await view(), { matches: '1–12 / 67', page: '1 / 6', footer: true, previous: false, next: true, rows: 12 });

  // 16 of the entries mention abliterated; up to 16 GB leaves 13.
  await app.driver.switchTo().activeElement().sendKeys('abliterated');
  await find('#limit option[value="16"]').then((option) => option.click());
  await waitFor(async () => (await text('#matches')) === '1–12 / 13', { message: '13 matches' });
  assert.deepEqual(await view(), { matches: '1–12 / 13', page: '1 / 2', footer: true, previous: false, next: true, rows: 12 });

  await find('#next').then((button) => button.click());
  assert.deepEqual(await view(), { matches: '13–13 / 13', page: '2 / 2', footer: true, previous: true, next: false, rows: 1 });
  await find('#previous').then((button) => button.click());
  assert.deepEqual(await view(), { matches: '1–12 / 13', page: '1 / 2', footer: true, previous: false, next: true, rows: 12 });
  await app.screenshot('library-search');

  // The catalogue's own entry leads the list and is the one it offers.
  const first = await find('#results article:first-child');
  assert.deepEqual(
    [await first.findElement(By.css('summary > span')).getText(), await first.findElement(By.css('summary > small')).getText()],
    ['Qwen3 1.7B Uncensored', 'Q4_K_M · 1.11 GB']);
  const choose = await first.findElement(By.css('button'));
  assert.equal(await choose.getText(), 'Choose');
  assert.equal(await choose.getAttribute('aria-label'), 'Choose Qwen3 1.7B');
  await choose.click();

  await waitFor(async () => !(await js('return document.querySelector("#library").open')), { message: 'the dialog to close' });
  assert.equal(await selected(), 'compact');
  assert.equal(await js('return document.activeElement.id'), 'accept');

  // Closing keeps the filters: the library opens again where it was left.
  await opener.click();
  await waitFor(() => js('return document.querySelector("#library").open'), { message: 'the library dialog again' });
  assert.equal(await js('return document.querySelector("#filters input").value'), 'abliterated');
  assert.equal((await view()).matches, '1–12 / 13');
  // Escape in the search field, which has the focus and keeps Escape for
  // clearing itself, still closes the dialog, and the focus goes back.
  assert.equal(await js('return document.activeElement.type'), 'search');
  await app.driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  await waitFor(async () => !(await js('return document.querySelector("#library").open')), { message: 'Escape to close the dialog' });
  assert.equal(await js('return document.activeElement.id'), 'all-models');
});
