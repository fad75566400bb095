// Text pieces of the shipped engine, checked with the tiny model's real
// tokenizer: its vocabulary of 512 spells most characters as byte tokens,
// so one character often spans several generated tokens.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { ENGINE, MODEL, SHIPPED } from "./harness.mjs";

const frameworks = path.join(path.dirname(path.dirname(ENGINE)), "Frameworks");
const load = async (name) => import(pathToFileURL(path.join(frameworks, name)).href);

test("pieces keep leading spaces and never split a character", { skip: !SHIPPED && "needs the shipped engine's code" }, async () => {
  const { Backend } = await load("backend.mjs");
  const { PieceDecoder } = await load("pieces.mjs");
  const backend = await Backend.load({ modelPath: MODEL, ctxSize: 0, log: Object.assign(() => {}, { enabled: false }) });
  const head = "<|im_start|>assistant\n";
  const prompt = backend.tokenize(head);
  const cases = ["Once upon a time", " a café, 日本語 and ü", "é", "x 🐱 y"];
  let held = 0; // tokens that ended inside a character
  for (const text of cases) {
    // The reply's tokens as the model would generate them after the prompt.
    const all = backend.tokenize(head + text);
    assert.deepEqual(all.slice(0, prompt.length), prompt);
    const decoder = new PieceDecoder(backend.model, prompt.at(-1));
    const pieces = all.slice(prompt.length).map((t) => decoder.push(t));
    pieces.push(decoder.flush());
    assert.equal(pieces.join(""), text, JSON.stringify(pieces));
    held += pieces.slice(0, -1).filter((p) => p === "").length;
    for (const p of pieces) assert.ok(!p.includes("\uFFFD"), `broken character in ${JSON.stringify(pieces)}`);
  }
  assert.ok(held > 0, "the cases include characters spread over several tokens");
});
