// What Velmora relies on from llama-server, checked against a real engine with
// real inference. Any llama-server can be put to this test (VELMORA_ENGINE).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeSync, constants, mkdtempSync, openSync, writeFileSync, readFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { execFileSync } from "node:child_process";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {
  Engine, LLAMA_SOURCES, LONG_MODEL, MODEL, PING, TOKEN, chatml, cpuTicks, events, freePort, launchLine, openStream,
  sleep,
} from "./harness.mjs";

const UNAUTHORIZED = '{"error":{"message":"Invalid API Key","type":"authentication_error","code":401}}';
const LOADING = '{"error":{"message":"Loading model","type":"unavailable_error","code":503}}';
// The body of a chat turn, as the application sends it.
const turn = (messages, extra = {}) => ({ max_tokens: 1024, messages, model: "local", seed: 42, stream: true, temperature: 0, ...extra });
const STORY = [{ content: "Tell me a story about a cat.", role: "user" }];

describe("an engine started with the application's launch line", () => {
  let engine;
  before(async () => {
    engine = await (await Engine.start()).ready();
  });
  after(() => engine.stop());

  test("passes the readiness pings and refuses them without the token", async () => {
    const chat = await engine.post("/v1/chat/completions", PING);
    assert.equal(chat.status, 200);
    assert.match(chat.text, /"choices"/);
    const completion = await engine.post("/completion", { prompt: "ping", n_predict: 1, max_tokens: 1 });
    assert.equal(completion.status, 200);
    assert.match(completion.text, /"tokens_predicted"/);
    for (const pathName of ["/v1/chat/completions", "/completion"]) {
      for (const token of [undefined, "wrong", TOKEN.toUpperCase()]) {
        const refused = await engine.post(pathName, PING, { token });
        assert.equal(refused.status, 401, `${pathName} with token ${token}`);
        assert.equal(refused.text, UNAUTHORIZED);
      }
    }
  });

  test("answers paths it does not serve with 404 and unreadable JSON with 500", async () => {
    const cases = [
      ["/v1/unknown", PING, "POST", 404],
      ["/v1/chat/completions", undefined, "GET", 404],
      ["/v1/chat/completions", '{"messages": [', "POST", 500],
      ["/completion", "not json", "POST", 500],
    ];
    for (const [pathName, body, method, status] of cases) {
      const reply = await engine.post(pathName, body ?? "", { method });
      assert.equal(reply.status, status, `${method} ${pathName} ${body}`);
      assert.ok(JSON.parse(reply.text).error, reply.text);
    }
  });

  test("streams a reply: role chunk, one chunk per piece, finish chunk, [DONE]", async () => {
    const reply = await engine.post("/v1/chat/completions", turn(STORY, { max_tokens: 24 }));
    assert.equal(reply.status, 200);
    assert.match(reply.headers["content-type"], /^text\/event-stream/);
    const payloads = events(reply.text);
    assert.equal(payloads.at(-1), "[DONE]");
    const chunks = payloads.slice(0, -1).map((p) => JSON.parse(p));
    assert.deepEqual(chunks[0].choices[0].delta, { role: "assistant", content: null });
    const last = chunks.at(-1).choices[0];
    assert.equal(last.finish_reason, "length");
    assert.deepEqual(last.delta, {});
    const pieces = chunks.slice(1, -1).map((c) => c.choices[0]);
    // The tiny model writes plain ASCII, one token per piece: max_tokens
    // pieces means one chunk per token, none batched, none dropped.
    assert.equal(pieces.length, 24);
    for (const p of pieces) {
      assert.equal(p.finish_reason, null);
      assert.deepEqual(Object.keys(p.delta), ["content"]);
      assert.ok(p.delta.content.length > 0);
    }
    // Streaming changes nothing in the text.
    const whole = await engine.post("/v1/chat/completions", turn(STORY, { max_tokens: 24, stream: false }));
    const message = JSON.parse(whole.text).choices[0];
    assert.deepEqual(message.message, { role: "assistant", content: pieces.map((p) => p.delta.content).join("") });
    assert.equal(message.finish_reason, "length");
  });

  test("honours max_tokens, greedy temperature 0 and the seed", async () => {
    const reply = async (extra) => {
      const r = await engine.post("/v1/chat/completions", turn(STORY, { stream: false, ...extra }));
      assert.equal(r.status, 200, r.text);
      return JSON.parse(r.text);
    };
    for (const n of [1, 5, 40]) assert.equal((await reply({ max_tokens: n })).usage.completion_tokens, n);
    const greedy = await Promise.all([1, 2, 3].map((seed) => reply({ max_tokens: 30, seed })));
    assert.equal(new Set(greedy.map((g) => g.choices[0].message.content)).size, 1, "temperature 0 ignores the seed");
    const sampled = async (seed) => (await reply({ max_tokens: 30, seed, temperature: 1 })).choices[0].message.content;
    assert.equal(await sampled(7), await sampled(7), "the same seed gives the same text");
    const texts = new Set(await Promise.all([1, 2, 3, 4].map(sampled)));
    assert.ok(texts.size > 1, "different seeds give different texts");
  });

  test("honours each sampling member the application sends", async () => {
    const text = async (extra) => {
      const r = await engine.post("/v1/chat/completions", turn(STORY, { stream: false, max_tokens: 30, ...extra }));
      assert.equal(r.status, 200, r.text);
      return JSON.parse(r.text).choices[0].message.content;
    };
    const greedy = await text({});
    const seeds = [1, 2, 3, 4];
    const sampled = await Promise.all(seeds.map((seed) => text({ temperature: 1, seed })));
    assert.ok(sampled.some((t) => t !== greedy), "temperature 1 samples");
    // Each member set to keep only the likeliest token makes sampling greedy.
    const narrowest = { top_k: 1, top_p: 1e-6, min_p: 1 };
    for (const [member, value] of Object.entries(narrowest)) {
      const texts = await Promise.all(seeds.map((seed) => text({ temperature: 1, seed, [member]: value })));
      assert.deepEqual(texts, seeds.map(() => greedy), member);
    }
  });

  test("formats the chat as ChatML and tokenizes it in one piece", async () => {
    const messages = [
      { content: "Once upon a time", role: "user" },
      { content: "there was a dog.\nIt liked to run.", role: "assistant" },
      { content: "What did the dog do next?", role: "user" },
    ];
    const chat = JSON.parse((await engine.post("/v1/chat/completions", turn(messages, { max_tokens: 32, stream: false }))).text);
    const raw = JSON.parse((await engine.post("/completion", { prompt: chatml(messages), n_predict: 32, temperature: 0 })).text);
    assert.equal(chat.choices[0].message.content, raw.content);
    assert.equal(chat.usage.prompt_tokens, raw.tokens_evaluated);
  });

  test("refuses a conversation longer than the context with 400 before any event", async () => {
    // The model was trained on 512 tokens: "-c 16384" must have been capped to that.
    const long = [{ content: "the cat sat on the mat. ".repeat(120), role: "user" }];
    for (const stream of [true, false]) {
      const reply = await engine.post("/v1/chat/completions", turn(long, { stream }));
      assert.equal(reply.status, 400, `stream ${stream}`);
      assert.doesNotMatch(reply.text, /^data:/m);
      const { error } = JSON.parse(reply.text);
      assert.equal(error.code, 400);
      assert.equal(error.type, "exceed_context_size_error");
      assert.match(error.message,
        /^request \(\d+ tokens\) exceeds the available context size \(512 tokens\), try increasing it$/);
    }
    assert.equal((await engine.post("/v1/chat/completions", PING)).status, 200, "still serving");
  });
});

describe("the thinking switch", () => {
  // Qwen3's own chat template (the catalogue's models carry it), from the
  // llama.cpp sources; the tiny test models have none.
  const template = LLAMA_SOURCES && path.join(LLAMA_SOURCES, "models", "templates", "Qwen-Qwen3-0.6B.jinja");
  test("enable_thinking false opens the reply with an empty think section", {
    skip: !template && "VELMORA_LLAMA_SOURCES names no llama.cpp sources",
  }, async () => {
    const port = await freePort();
    const engine = await (await Engine.start({ args: [...launchLine(), "--chat-template-file", template], port })).ready();
    try {
      const prompt = async (extra) => {
        const r = await engine.post("/apply-template", { messages: STORY, ...extra });
        assert.equal(r.status, 200, r.text);
        return JSON.parse(r.text).prompt;
      };
      const off = { chat_template_kwargs: { enable_thinking: false } };
      assert.match(await prompt({}), /<\|im_start\|>assistant\n$/);
      assert.match(await prompt(off), /<\|im_start\|>assistant\n<think>\n\n<\/think>\n\n$/);
      // The reply is generated after exactly that prompt, and its text opens
      // with the empty section (thinking stays in the text: the page folds a
      // leading think section away), streamed or not.
      const raw = JSON.parse((await engine.post("/completion", { prompt: await prompt(off), n_predict: 16, temperature: 0 })).text);
      const chat = JSON.parse((await engine.post("/v1/chat/completions", turn(STORY, { ...off, max_tokens: 16, stream: false }))).text);
      assert.equal(chat.usage.prompt_tokens, raw.tokens_evaluated);
      assert.equal(chat.choices[0].message.content, `<think>\n\n</think>\n\n${raw.content}`);
      const streamed = await engine.post("/v1/chat/completions", turn(STORY, { ...off, max_tokens: 16 }));
      const pieces = events(streamed.text).slice(0, -1).map((p) => JSON.parse(p).choices[0]?.delta?.content ?? "");
      assert.equal(pieces.join(""), chat.choices[0].message.content);
    } finally {
      await engine.stop();
    }
  });
});

describe("launch variants", () => {
  const keyFile = path.join(mkdtempSync(path.join(os.tmpdir(), "engine-contract-")), "key");
  writeFileSync(keyFile, `${TOKEN}\n`);
  const cases = [
    { name: "token from LLAMA_API_KEY", env: { LLAMA_API_KEY: TOKEN }, args: () => launchLine(), open: false },
    { name: "token from --api-key", env: {}, args: () => ["--api-key", TOKEN, ...launchLine()], open: false },
    { name: "token from --api-key-file", env: {}, args: () => ["--api-key-file", keyFile, ...launchLine()], open: false },
    { name: "LLAMA_ARG_API_KEY is not a token source", env: { LLAMA_ARG_API_KEY: TOKEN }, args: () => launchLine(), open: true },
    { name: "--no-ui in place of --no-webui", env: { LLAMA_API_KEY: TOKEN },
      args: () => launchLine().map((a) => (a === "--no-webui" ? "--no-ui" : a)), open: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const port = await freePort();
      const engine = await Engine.start({ args: c.args(), env: c.env, port });
      try {
        await engine.ready();
        const bare = await engine.post("/v1/chat/completions", PING, { token: undefined });
        assert.equal(bare.status, c.open ? 200 : 401);
      } finally {
        await engine.stop();
      }
    });
  }
});

describe("start and stop", () => {
  test("answers 503 while the model loads, then exits 1 in silence when loading fails", async () => {
    // A model read through a pipe stays "loading" until the test writes it.
    const dir = mkdtempSync(path.join(os.tmpdir(), "engine-contract-"));
    const fifo = path.join(dir, "model.gguf");
    execFileSync("mkfifo", [fifo]);
    const port = await freePort();
    const engine = await Engine.start({ args: launchLine(fifo), port });
    try {
      let reply;
      for (let i = 0; i < 250 && !reply; i++) reply = await engine.post("/v1/chat/completions", PING).catch(() => sleep(20));
      for (const token of [TOKEN, undefined]) {
        reply = await engine.post("/v1/chat/completions", PING, { token });
        assert.equal(reply.status, 503);
        assert.equal(reply.text, LOADING);
      }
      // A truncated model. Opened off the event loop: opening a pipe waits for
      // its reader, and a test that blocked there could never time out.
      const writing = open(fifo, "w").then(async (pipe) => {
        try {
          await pipe.write(readFileSync(MODEL).subarray(0, 64));
        } catch (err) {
          if (err.code !== "EPIPE") throw err; // the engine may give up before reading it all
        } finally {
          await pipe.close();
        }
      });
      const timer = setTimeout(() => engine.stop(), 20000);
      const exit = await engine.exited;
      clearTimeout(timer);
      // Releases a writer still waiting for a reader that never came.
      closeSync(openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK));
      await writing;
      assert.deepEqual(exit, { code: 1, signal: null });
      assert.equal(engine.output, "");
    } finally {
      await engine.stop();
    }
  });

  test("exits 1 in silence when it cannot start", async () => {
    const taken = net.createServer();
    await new Promise((r) => taken.listen(0, "127.0.0.1", r));
    const busyPort = taken.address().port;
    const cases = [
      ["missing model", () => launchLine("/nonexistent/model.gguf"), await freePort()],
      ["port in use", () => launchLine(), busyPort],
    ];
    try {
      for (const [name, args, port] of cases) {
        const engine = await Engine.start({ args: args(), port });
        const timer = setTimeout(() => engine.stop(), 10000);
        assert.deepEqual(await engine.exited, { code: 1, signal: null }, name);
        clearTimeout(timer);
        assert.equal(engine.output, "", name);
      }
    } finally {
      taken.close();
    }
  });

  // Velmora stops an engine with SIGTERM, waits 2 s, then kills its process
  // group. Idle, SIGTERM alone must end it; in the middle of a reply upstream
  // may first finish that reply (about 30 s), so there it takes no new work
  // and the kill ends it.
  test("exits 0 at once on SIGTERM when idle; mid-reply it is stopped within the grace and the kill", async (t) => {
    for (const midReply of [false, true]) {
      const port = await freePort();
      const engine = await (await Engine.start({ args: launchLine(LONG_MODEL), port })).ready();
      if (midReply) await openStream(port, turn(STORY, { max_tokens: 3000 }));
      const sent = performance.now();
      engine.child.kill("SIGTERM");
      // Idle it must end by itself; the longer wait only spares a loaded
      // machine a false alarm.
      const graceOver = sleep(midReply ? 2000 : 10000).then(() => "grace over");
      const early = await Promise.race([engine.exited, graceOver]);
      if (early === "grace over") {
        assert.ok(midReply, "an idle engine outlived the grace after SIGTERM");
        // A request the stopping engine holds without an answer is not taken
        // either; Velmora's kill ends it at this point.
        const fresh = await engine.post("/v1/chat/completions", PING, { timeoutMs: 3000 })
          .catch((err) => ({ status: err.code }));
        assert.notEqual(fresh.status, 200, "took a new request after SIGTERM");
        engine.child.kill("SIGKILL");
        assert.deepEqual(await engine.exited, { code: null, signal: "SIGKILL" });
      } else {
        assert.deepEqual(early, { code: 0, signal: null }, `mid-reply ${midReply}`);
      }
      t.diagnostic(`mid-reply ${midReply}: ${early === "grace over" ? "killed after the grace" : "exited 0"} `
        + `${(performance.now() - sent).toFixed(0)} ms after SIGTERM`);
    }
  });
});

describe("the health check", () => {
  // Velmora asks /health to tell a hung engine from one busy with a long
  // prompt, so it must answer without the token, also in the middle of a reply.
  test("answers GET /health without the token, idle and mid-reply", async () => {
    const port = await freePort();
    const engine = await (await Engine.start({ args: launchLine(LONG_MODEL), port })).ready();
    try {
      for (const midReply of [false, true]) {
        const stream = midReply ? await openStream(port, turn(STORY, { max_tokens: 3000 })) : undefined;
        const health = await engine.post("/health", "", { method: "GET", token: undefined });
        assert.equal(health.status, 200, `mid-reply ${midReply}`);
        assert.equal(JSON.parse(health.text).status, "ok");
        stream?.destroy();
      }
    } finally {
      await engine.stop();
    }
  });
});

describe("a client that goes away", () => {
  test("stops the generation at once", async (t) => {
    const port = await freePort();
    const engine = await (await Engine.start({ args: launchLine(LONG_MODEL), port })).ready();
    const pid = engine.child.pid;
    const busy = async () => {
      const start = cpuTicks(pid);
      await sleep(400);
      return cpuTicks(pid) - start; // 100 ticks per second
    };
    try {
      // A long reply keeps a core busy: the measurement can see generation...
      // (the bound is relative, as other tests may be loading the machine).
      const first = await openStream(port, turn(STORY, { max_tokens: 3000 }));
      const generating = await busy();
      assert.ok(generating >= 8, `generation is visible as CPU time (${generating} ticks in 400 ms)`);
      first.destroy();
      // ...and once the client is gone, it must stop.
      const second = await openStream(port, turn(STORY, { max_tokens: 3000 }));
      second.destroy();
      await sleep(100);
      const after = await busy();
      t.diagnostic(`CPU ticks in 400 ms: ${generating} while generating, ${after} from 100 ms after the client left`);
      assert.ok(after * 4 <= generating,
        `still computing after the client left (${after} ticks in 400 ms, ${generating} while generating)`);
      assert.equal((await engine.post("/v1/chat/completions", PING)).status, 200);
    } finally {
      await engine.stop();
    }
  });
});
