// The shipped engine on synthetic models with the exact shapes of the two
// catalogue models (see qwen3-model.mjs); speed against the bandwidth
// ceiling is ceiling.mjs's:
//   node bench/engine-server/shapes.mjs BUILD_DIR PART [options]
// PART is one of
//   turns   time to first piece at each turn of one 20-turn chat (1.7b), and
//           the last turn's conversation sent to a fresh server.
//   memory  peak RSS of the engine at the application's launch line against
//           the catalogue's memory need for that shape.
//   context a conversation longer than the context (1.7b): refused before
//           any event, at the launch line's -c 16384 and at --ctx; a reply
//           that runs into the end of a --ctx context ends as "length" short
//           of the reply limit; the engine keeps serving after each.
// Options: --shapes 1.7b,8b  --runs N  --cache DIR (default BUILD_DIR/bench-models)
//          --generate N (tokens per reply)
//          --ctx N (context: the small context, default 1024)
// Only one engine runs at a time: the 8b shape holds about 10 GiB.
import { spawn } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { appArgs, loopback, option, startServer, stopServer, streamChat, text } from "./client.mjs";
import { qwen3Model, SHAPES } from "./qwen3-model.mjs";

const argv = process.argv.slice(2);
const build = path.resolve(argv[0] ?? "build");
const part = argv[1] ?? "turns";
const shapes = option("shapes", "1.7b,8b").split(",");
const runs = Number(option("runs", "5"));
const cache = path.resolve(option("cache", path.join(build, "bench-models")));
const engine = path.join(build, "bin", "llama-server");
const shippedLibs = path.join(build, "Frameworks");
const TOKEN = "d".repeat(64);
const CTX = 16384;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const out = (line) => process.stdout.write(line + "\n");

const chatml = (messages) => messages.map((m) => `<|im_start|>${m.role}\n${m.content}<|im_end|>\n`).join("")
  + "<|im_start|>assistant\n";

const launch = (model, extra = [], ctx = CTX) => startServer(engine, {
  cwd: shippedLibs, token: TOKEN,
  setup: (port) => ({
    args: [...appArgs(model, { ctx }), ...extra],
    env: loopback(port),
  }),
});

// Peak RSS, and now its anonymous and file-backed parts, in MiB. The model
// is mapped: its pages count in RSS but are the page cache's to drop.
function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]) / 1024;
  return { peak: field("VmHWM"), anon: field("RssAnon"), file: field("RssFile") };
}

const stop = (server) => stopServer(server, "SIGTERM");

const GENERATE = Number(option("generate", "128"));

async function turns(model) {
  const server = await launch(model);
  const messages = [];
  const ttfp = [];
  try {
    for (let turn = 1; turn <= 20; turn++) {
      messages.push({ role: "user", content: text(turn, 30) });
      const r = await streamChat(server.port, TOKEN, messages, 48);
      ttfp.push(r.ttfpMs);
      messages.push({ role: "assistant", content: r.content });
      if ([1, 5, 10, 20].includes(turn)) out(`turn ${turn}: ${r.usage.prompt_tokens} prompt tokens, first piece ${r.ttfpMs.toFixed(0)} ms`);
    }
  } finally {
    await stop(server);
  }
  // The same last turn on a server that has seen nothing: the whole conversation read again.
  const fresh = await launch(model);
  try {
    const r = await streamChat(fresh.port, TOKEN, messages.slice(0, -1), 48);
    out(`turn 20 on a fresh server: first piece ${r.ttfpMs.toFixed(0)} ms`);
    out(`| 1.7b | ${ttfp[0].toFixed(0)} | ${ttfp[4].toFixed(0)} | ${ttfp[19].toFixed(0)} | ${r.ttfpMs.toFixed(0)} | `
      + `${(ttfp[19] / ttfp[0]).toFixed(2)} | ${(ttfp[19] / r.ttfpMs).toFixed(2)} |`);
  } finally {
    await stop(fresh);
  }
}

// The catalogue's need for a shape: the real download's size and the KV
// bytes per token of context, the same formula as setup::need_mib.
const CATALOGUE = { "1.7b": { bytes: 1107409024 }, "8b": { bytes: 5027784288 } };
function kvBytes(shape) { return 2 * SHAPES[shape].layers * SHAPES[shape].kvHeads * SHAPES[shape].headDim * 2; }

async function memory(shape, model) {
  const server = await launch(model);
  let rss;
  try {
    // A prompt longer than one batch, then a reply: every buffer in use.
    await streamChat(server.port, TOKEN, [{ role: "user", content: text(7, 600) }], 64);
    rss = rssMiB(server.child.pid);
  } finally {
    await stop(server);
  }
  const file = statSync(model).size;
  const real = CATALOGUE[shape].bytes;
  const kv = kvBytes(shape) * CTX;
  const need = Math.ceil((real + kv) / 2 ** 20) + Number(option("allowance", "1792"));
  out(`| ${shape} | ${(file / 2 ** 20).toFixed(0)} | ${(kv / 2 ** 20).toFixed(0)} | peak ${rss.peak.toFixed(0)} | `
    + `anon ${rss.anon.toFixed(0)} | file ${rss.file.toFixed(0)} | anon beyond weights+KV ${(rss.anon - (file + kv) / 2 ** 20).toFixed(0)} | `
    + `need for the real file ${need} |`);
}

// --- context ---------------------------------------------------------------
// The reply limit the application asks for (chat/reply.cpp's request_body).
const REPLY_LIMIT = 1024;

// One exchange as the wire showed it: status, pieces streamed, finish reason,
// usage, whether the stream reached [DONE], the error body of a refusal.
function exchange(port, messages, maxTokens = REPLY_LIMIT) {
  const payload = JSON.stringify({ max_tokens: maxTokens, messages, model: "local", seed: 42, stream: true, temperature: 0 });
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const r = { status: 0, pieces: 0, content: "", finish: null, usage: null, done: false, error: null, ms: 0 };
    let rest = "";
    const req = http.request({ host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${TOKEN}` } }, (res) => {
      r.status = res.statusCode;
      res.setEncoding("utf8");
      res.on("data", (d) => {
        rest += d;
        if (r.status !== 200) return;
        let nl;
        while ((nl = rest.indexOf("\n\n")) >= 0) {
          const line = rest.slice(0, nl);
          rest = rest.slice(nl + 2);
          if (line === "data: [DONE]") { r.done = true; continue; }
          const event = JSON.parse(line.slice(6));
          const choice = event.choices[0];
          if (choice.delta?.content) { r.pieces++; r.content += choice.delta.content; }
          if (choice.finish_reason) r.finish = choice.finish_reason;
          if (event.usage) r.usage = event.usage;
        }
      });
      res.on("end", () => {
        r.ms = performance.now() - started;
        if (r.status !== 200) r.error = JSON.parse(rest).error;
        resolve(r);
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(payload);
  });
}

// Four earlier turns and a last question of `words` words.
function conversation(ctx, words) {
  const messages = [];
  for (let turn = 0; turn < 4; turn++) {
    messages.push({ role: "user", content: text(100 + turn, ctx >> 4) }, { role: "assistant", content: text(200 + turn, ctx >> 4) });
  }
  messages.push({ role: "user", content: text(300, words) });
  return messages;
}

// The conversation of exactly as many tokens as the engine's context holds
// (llama.cpp may round the context it was asked for), found with the engine's
// own count: every attempt is over the context, so it is refused after
// tokenising and nothing is evaluated. Each filler word is about one token.
async function sized(port, ctx) {
  let words = ctx;
  for (let attempt = 0; attempt < 8; attempt++) {
    const messages = conversation(ctx, words);
    const r = await exchange(port, messages, 1);
    if (r.status !== 400) throw new Error(`sizing: expected a refusal, got ${r.status}`);
    const n = r.error.n_prompt_tokens, target = r.error.n_ctx;
    if (n === target) return { messages, words };
    words -= n - target;
  }
  throw new Error(`no conversation of exactly the context's size found`);
}

const describe = (r) => r.status === 200
  ? `200, ${r.pieces} pieces, finish "${r.finish}", prompt ${r.usage.prompt_tokens} + reply ${r.usage.completion_tokens} tokens`
  : `${r.status} ${r.error.type} (${r.error.n_prompt_tokens} of ${r.error.n_ctx} tokens), ${r.pieces} pieces`;

// The same conversations through the application's reply path on a fresh
// engine of the same context: bench-bin/context_probe, one JSON line each.
function probe(model, ctx, cases) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(build, "bench-bin", "context_probe"), [build, model, String(ctx)],
      { stdio: ["pipe", "pipe", "inherit"] });
    let text = "";
    child.stdout.on("data", (d) => (text += d));
    child.on("exit", (code) => code === 0
      ? resolve(text.trim().split("\n").map((l) => JSON.parse(l)))
      : reject(new Error(`context_probe exited with ${code}`)));
    child.stdin.end(JSON.stringify(cases.map(({ name, messages }) => ({ name, messages }))));
  });
}

async function context(model) {
  const small = Number(option("ctx", "1024"));
  const rows = [];
  // Each case on the engine directly (what the wire shows), then all of
  // them on the application's reply path.
  async function group(ctx, casesOf) {
    const server = await launch(model, [], ctx);
    const cases = [];
    let alive;
    try {
      const add = async (name, messages, refused) => {
        const r = await exchange(server.port, messages);
        const ok = refused
          ? r.status === 400 && r.error.type === "exceed_context_size_error" && r.pieces === 0
          : r.status === 200 && r.done && r.finish === "length" && r.usage.completion_tokens < REPLY_LIMIT;
        if (!ok) throw new Error(`${name}: ${describe(r)}`);
        cases.push({ name, messages, r });
        return r;
      };
      await casesOf(server.port, add);
      // Still serving, and the same process: nothing failed.
      const r = await exchange(server.port, [{ role: "user", content: "Hello" }], 4);
      if (r.status !== 200 || !r.done || server.child.exitCode !== null) throw new Error("the engine failed");
      alive = r;
    } finally {
      await stop(server);
    }
    const appTurns = await probe(model, ctx, cases);
    cases.forEach((c, i) => {
      const app = appTurns[i];
      rows.push(`| ${ctx} | ${c.name} | ${describe(c.r)} | ${c.r.ms.toFixed(0)} ms | "${app.outcome}", ${app.pieces} pieces `
        + `(launch ${app.serving}) |`);
      // One launch serving throughout: the engine neither failed nor was replaced.
      if (app.outcome !== "context" || app.serving === 0 || app.serving !== appTurns[0].serving)
        throw new Error(`${c.name}: the application's turn ended ${JSON.stringify(app)}`);
    });
    rows.push(`| ${ctx} | then "Hello", 4 tokens, same engine process | ${describe(alive)} | ${alive.ms.toFixed(0)} ms | |`);
  }

  // The application's launch line: a refusal costs one tokenisation.
  await group(CTX, async (port, add) => {
    const exact = await sized(port, CTX);
    await add("conversation of exactly the context", exact.messages, true);
    await add("conversation about 1,000 tokens over", conversation(CTX, exact.words + 1000), true);
  });
  // A small context, filled for real.
  await group(small, async (port, add) => {
    const exact = await sized(port, small);
    await add("conversation of exactly the context", exact.messages, true);
    await add("conversation one token short of the context", conversation(small, exact.words - 1), false);
    const filled = conversation(small, exact.words - 64);
    const reply = await add("conversation 64 tokens short: the reply runs into the end", filled, false);
    await add("the next question after that reply",
      [...filled, { role: "assistant", content: reply.content }, { role: "user", content: "What happened next?" }], true);
  });
  out("| -c | conversation | the engine's answer | time to its end | the application's turn (chat::reply) |");
  out("|---|---|---|---|---|");
  for (const line of rows) out(line);
}

for (const shape of part === "turns" || part === "context" ? ["1.7b"] : shapes) {
  const model = qwen3Model(shape, cache, build);
  if (part === "turns") await turns(model);
  else if (part === "context") await context(model);
  else if (part === "memory") await memory(shape, model);
  else throw new Error(`unknown part ${part}`);
}
process.exit(0);
