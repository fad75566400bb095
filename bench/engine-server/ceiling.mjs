// The engine against the machine's memory-bandwidth ceiling, on synthetic
// models with the exact shapes of both catalogue models (qwen3-model.mjs),
// and against another build's engine (an earlier one) in alternating runs:
//   node bench/engine-server/ceiling.mjs BUILD_DIR [--before OTHER_BUILD_DIR]
//        [--shapes 1.7b,8b] [--runs N] [--threads N] [--generate N] [--turns N]
// Per run and engine, in a fresh process: ready time (spawn to the first
// answered chat ping), prompt and generation tokens/s of a 435-token prompt,
// the first piece of the last of --turns short turns of one chat, and peak
// RSS. Generation reads every weight once per token, so tok/s x the bytes of
// the weights a token reads, divided by what bench-bin/triad_bench streams
// with the same thread count, is the fraction of the ceiling reached.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, openSync, readSync, closeSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { streamChat, text } from "./client.mjs";
import { qwen3Model } from "./qwen3-model.mjs";

const argv = process.argv.slice(2);
const build = path.resolve(argv[0] ?? "build");
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const shapes = option("shapes", "1.7b,8b").split(",");
const runs = Number(option("runs", "3"));
const threads = Number(option("threads", "4"));
const GENERATE = Number(option("generate", "64"));
const TURNS = Number(option("turns", "10"));
const cache = path.resolve(option("cache", path.join(build, "bench-models")));
const TOKEN = "e".repeat(64);
const CTX = 16384;
const out = (line) => process.stdout.write(line + "\n");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each engine with the launch line its application gives it. The earlier
// engine (a node server) knew no Jinja and took the port on its command line.
const engines = { after: engineAt(build, false) };
if (option("before")) engines.before = engineAt(path.resolve(option("before")), true);
function engineAt(root, earlier) {
  const program = path.join(root, "bin", "llama-server");
  if (!existsSync(program)) throw new Error(`no engine at ${program}`);
  const template = earlier ? ["--no-jinja", "--chat-template", "chatml"] : ["--jinja", "--reasoning-format", "none", "--load-mode", "none"];
  return {
    program, cwd: path.join(root, "Frameworks"),
    args: (model) => ["--model", model, "--offline", ...template, "--no-webui", "--no-mmproj", "--log-disable",
      "-c", String(CTX), "-np", "1", "-t", String(threads)],
  };
}


function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function start(engine, model) {
  const port = await freePort();
  const started = performance.now();
  const child = spawn(engine.program, ["--host", "127.0.0.1", "--port", String(port), ...engine.args(model)],
    { cwd: engine.cwd, env: { ...process.env, LLAMA_API_KEY: TOKEN }, stdio: "ignore" });
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${engine.program} exited with ${child.exitCode}`);
    try {
      await streamChat(port, TOKEN, [{ role: "user", content: "ping" }], 1);
      break;
    } catch {
      await sleep(20);
    }
  }
  return { child, port, readyMs: performance.now() - started };
}

async function stop(server) {
  const exited = new Promise((r) => server.child.on("exit", r));
  server.child.kill("SIGKILL");
  await exited;
}

// Peak RSS in MiB of the process holding the model (an earlier engine ran
// it in a child of its launcher).
function peakMiB(pid) {
  let target = pid;
  try {
    const children = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim();
    if (children) target = Number(children.split(/\s+/)[0]);
  } catch { /* no children file */ }
  const status = readFileSync(`/proc/${target}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// The bytes of weights one generated token reads: every tensor once, except
// the token embedding, of which it reads one row, unless the output shares
// it (tied embeddings).
function bytesPerToken(file) {
  const fd = openSync(file, "r");
  const buf = Buffer.alloc(64 << 20);
  readSync(fd, buf, 0, buf.length, 0);
  closeSync(fd);
  let at = 0;
  const u32 = () => { const v = buf.readUInt32LE(at); at += 4; return v; };
  const u64 = () => { const v = Number(buf.readBigUInt64LE(at)); at += 8; return v; };
  const str = () => { const n = u64(); const s = buf.toString("utf8", at, at + n); at += n; return s; };
  const SIZES = { 0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8 };
  const skip = (type) => {
    if (type === 8) { str(); return; }
    if (type === 9) { const t = u32(); const n = u64(); for (let i = 0; i < n; i++) skip(t); return; }
    at += SIZES[type];
  };
  // bytes per block and weights per block of each tensor type used here
  const TYPES = { 0: [4, 1], 1: [2, 1], 2: [18, 32], 8: [34, 32], 12: [144, 256], 14: [210, 256] };
  u32(); u32();
  const tensors = u64(), kvs = u64();
  for (let i = 0; i < kvs; i++) { str(); skip(u32()); }
  const sizes = {};
  for (let i = 0; i < tensors; i++) {
    const name = str();
    const dims = u32();
    let n = 1;
    for (let d = 0; d < dims; d++) n *= u64();
    const type = u32();
    u64();
    if (!TYPES[type]) throw new Error(`tensor type ${type} of ${name} is not known here`);
    sizes[name] = n / TYPES[type][1] * TYPES[type][0];
  }
  let total = 0;
  for (const [name, bytes] of Object.entries(sizes)) total += bytes;
  if ("output.weight" in sizes) total -= sizes["token_embd.weight"];
  return total;
}

function triad() {
  const program = path.join(build, "bench-bin", "triad_bench");
  const line = execFileSync(program, [String(threads), "256", "10"], { encoding: "utf8" });
  return Number(/best_GBps=([\d.]+)/.exec(line)[1]) * 1e9;
}

const load = () => os.loadavg()[0].toFixed(1);

for (const shape of shapes) {
  const model = qwen3Model(shape, cache, build);
  const perToken = bytesPerToken(model);
  const names = Object.keys(engines);
  const results = Object.fromEntries(names.map((n) => [n, { ready: [], prompt: [], generate: [], turn: [], peak: [], bw: [], load: [] }]));
  for (let run = 0; run < runs; run++) {
    for (let k = 0; k < names.length; k++) {
      const name = names[(run + k) % names.length];
      const r = results[name];
      r.load.push(Number(load()));
      r.bw.push(triad());
      const server = await start(engines[name], model);
      try {
        await streamChat(server.port, TOKEN, [{ role: "user", content: text(run, 8) }], 2);
        const s = await streamChat(server.port, TOKEN, [{ role: "user", content: text(100 + run, 400) }], GENERATE);
        const messages = [];
        let last;
        for (let turn = 1; turn <= TURNS; turn++) {
          messages.push({ role: "user", content: text(1000 * run + turn, 30) });
          last = await streamChat(server.port, TOKEN, messages, 16);
          messages.push({ role: "assistant", content: last.content });
        }
        r.ready.push(server.readyMs);
        r.prompt.push(s.usage.prompt_tokens / s.ttfpMs * 1000);
        r.generate.push((s.usage.completion_tokens - 1) / s.generateMs * 1000);
        r.turn.push(last.ttfpMs);
        r.peak.push(peakMiB(server.child.pid));
      } finally {
        await stop(server);
      }
      out(`${shape} run ${run} ${name}: load ${r.load.at(-1)} triad ${(r.bw.at(-1) / 1e9).toFixed(2)} GB/s `
        + `ready ${r.ready.at(-1).toFixed(0)} ms prompt ${r.prompt.at(-1).toFixed(1)} gen ${r.generate.at(-1).toFixed(2)} `
        + `turn ${TURNS} ${r.turn.at(-1).toFixed(0)} ms peak ${r.peak.at(-1).toFixed(0)} MiB`);
    }
  }
  for (const name of names) {
    const r = results[name];
    const fractions = r.generate.map((g, i) => g * perToken / r.bw[i]);
    out(`| ${shape} | ${name} | ${median(r.generate).toFixed(2)} | ${median(r.prompt).toFixed(1)} | ${median(r.ready).toFixed(0)} | `
      + `${median(r.turn).toFixed(0)} | ${median(r.peak).toFixed(0)} | ${(median(r.bw) / 1e9).toFixed(2)} | `
      + `${median(fractions).toFixed(2)} (${fractions.map((f) => f.toFixed(2)).join(", ")}) | ${Math.min(...r.load)}-${Math.max(...r.load)} |`);
  }
  out(`  ${shape}: ${(perToken / 2 ** 20).toFixed(0)} MiB read per token; raw ${JSON.stringify(results)}`);
}
