// The engine against the machine's memory-bandwidth ceiling, on synthetic
// models with the exact shapes of both catalogue models (qwen3-model.mjs),
// and against another build's engine (an earlier one) in alternating runs:
//   node bench/engine-server/ceiling.mjs BUILD_DIR [--before OTHER_BUILD_DIR]
//        [--shapes 1.7b,8b] [--runs N] [--threads N[,N...]] [--before-threads N|auto]
//        [--generate N] [--turns N] [--load N]
// Per run and engine, in a fresh process: ready time (spawn to the first
// answered chat ping), prompt and generation tokens/s of a 435-token prompt,
// the first piece of the last of --turns short turns of one chat, and peak
// RSS. Generation reads every weight once per token, so tok/s x the bytes of
// the weights a token reads, divided by what bench-bin/triad_bench streams
// with the same thread count, is the fraction of the ceiling reached.
// Several thread counts are run as engines of their own, alternating; "auto"
// passes no -t (the engine's own choice). --load N keeps N loops of ordinary
// single-threaded work busy for the whole invocation (a compiler building the
// triad, over and over, as a desktop's build or browser tab would): run the
// script under taskset and the loops share its cores.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, openSync, readSync, closeSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { appArgs, option, sleep, startServer, stopServer as stop, streamChat, text } from "./client.mjs";
import { qwen3Model } from "./qwen3-model.mjs";

const argv = process.argv.slice(2);
const build = path.resolve(argv[0] ?? "build");
const shapes = option("shapes", "1.7b,8b").split(",");
const runs = Number(option("runs", "3"));
const threadCounts = option("threads", "4").split(",");
const LOAD = Number(option("load", "0"));
const GENERATE = Number(option("generate", "64"));
const TURNS = Number(option("turns", "10"));
const cache = path.resolve(option("cache", path.join(build, "bench-models")));
const TOKEN = "e".repeat(64);
const CTX = 16384;
const out = (line) => process.stdout.write(line + "\n");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Each engine with the launch line its application gives it. The earlier
// engine (a node server) knew no Jinja and took the port on its command line.
const engines = {};
for (const t of threadCounts) engines[threadCounts.length > 1 ? `after -t ${t}` : "after"] = engineAt(build, false, t);
if (option("before")) engines.before = engineAt(path.resolve(option("before")), true, option("before-threads", threadCounts[0]));
function engineAt(root, earlier, threads) {
  const program = path.join(root, "bin", "llama-server");
  if (!existsSync(program)) throw new Error(`no engine at ${program}`);
  const t = threads === "auto" ? undefined : threads;
  return {
    program, cwd: path.join(root, "Frameworks"), threads: threads === "auto" ? os.availableParallelism() : Number(threads),
    args: (model) => earlier
      ? ["--model", model, "--offline", "--no-jinja", "--chat-template", "chatml", "--no-webui", "--no-mmproj",
        "--log-disable", "-c", String(CTX), "-np", "1", ...(t === undefined ? [] : ["-t", String(t)])]
      : appArgs(model, { ctx: CTX, threads: t }),
  };
}


const start = (engine, model) => startServer(engine.program, {
  cwd: engine.cwd, token: TOKEN, setup: (port) => ({ args: ["--host", "127.0.0.1", "--port", String(port), ...engine.args(model)] }),
});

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

function triad(threads) {
  const program = path.join(build, "bench-bin", "triad_bench");
  const line = execFileSync(program, [String(threads), "256", "10"], { encoding: "utf8" });
  return Number(/best_GBps=([\d.]+)/.exec(line)[1]) * 1e9;
}

const load = () => os.loadavg()[0].toFixed(1);

// How many of our cores other work keeps busy, over one second before a run:
// the machine's load average counts cores we do not run on.
const allowed = (() => {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))[1];
  return list.split(",").flatMap((r) => { const [a, b = a] = r.split("-").map(Number); return Array.from({ length: b - a + 1 }, (_, i) => a + i); });
})();
function ticks() {
  const rows = readFileSync("/proc/stat", "utf8").split("\n");
  let busy = 0, all = 0;
  for (const cpu of allowed) {
    const f = rows.find((r) => r.startsWith(`cpu${cpu} `)).split(/\s+/).slice(1).map(Number);
    const idle = f[3] + f[4];
    all += f.reduce((a, b) => a + b, 0);
    busy += f.reduce((a, b) => a + b, 0) - idle;
  }
  return { busy, all };
}
async function coresBusy() {
  await sleep(1000); // the previous engine's exit frees its memory on our cores
  const a = ticks();
  await sleep(1000);
  const b = ticks();
  return (b.busy - a.busy) / (b.all - a.all) * allowed.length;
}

// The background work, in process groups of their own so they end with us.
const here = path.dirname(new URL(import.meta.url).pathname);
const busy = [];
for (let i = 0; i < LOAD; i++) {
  busy.push(spawn("sh", ["-c", 'while :; do c++ -std=c++23 -O2 -c "$0" -o /dev/null; done',
    path.join(here, "..", "engine", "triad.cpp")], { detached: true, stdio: "ignore" }));
}
let running; // the engine of the current run, ended with us too
const endBusy = () => {
  for (const b of busy) { try { process.kill(-b.pid, "SIGKILL"); } catch { /* gone */ } }
  running?.kill("SIGKILL");
};
process.on("exit", endBusy);
process.on("SIGINT", () => process.exit(130));
out(`load: ${LOAD} compile loop(s); cores ${os.availableParallelism()}; load average ${load()}`);

for (const shape of shapes) {
  const model = qwen3Model(shape, cache, build);
  const perToken = bytesPerToken(model);
  const names = Object.keys(engines);
  const results = Object.fromEntries(names.map((n) => [n, { ready: [], prompt: [], generate: [], turn: [], peak: [], bw: [], load: [], busy: [] }]));
  for (let run = 0; run < runs; run++) {
    for (let k = 0; k < names.length; k++) {
      const name = names[(run + k) % names.length];
      const r = results[name];
      r.load.push(Number(load()));
      r.busy.push(await coresBusy());
      r.bw.push(triad(engines[name].threads));
      const server = await start(engines[name], model);
      running = server.child;
      try {
        await streamChat(server.port, TOKEN, [{ role: "user", content: text(run, 8) }], 2);
        const s = await streamChat(server.port, TOKEN, [{ role: "user", content: text(100 + run, 400) }], GENERATE);
        const messages = [];
        let last;
        last = { ttfpMs: NaN };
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
      out(`${shape} run ${run} ${name}: load ${r.load.at(-1)} busy ${r.busy.at(-1).toFixed(2)} of ${allowed.length} triad ${(r.bw.at(-1) / 1e9).toFixed(2)} GB/s `
        + `ready ${r.ready.at(-1).toFixed(0)} ms prompt ${r.prompt.at(-1).toFixed(1)} gen ${r.generate.at(-1).toFixed(2)} `
        + `turn ${TURNS} ${r.turn.at(-1).toFixed(0)} ms peak ${r.peak.at(-1).toFixed(0)} MiB`);
    }
  }
  out("| shape | engine | generation tok/s | prompt tok/s | ready ms | last turn's first piece ms | peak RSS MiB "
    + "| triad GB/s | fraction of the ceiling (per run) | load average | our cores busy before the runs |");
  for (const name of names) {
    const r = results[name];
    const fractions = r.generate.map((g, i) => g * perToken / r.bw[i]);
    out(`| ${shape} | ${name} | ${median(r.generate).toFixed(2)} | ${median(r.prompt).toFixed(1)} | ${median(r.ready).toFixed(0)} | `
      + `${median(r.turn).toFixed(0)} | ${median(r.peak).toFixed(0)} | ${(median(r.bw) / 1e9).toFixed(2)} | `
      + `${median(fractions).toFixed(2)} (${fractions.map((f) => f.toFixed(2)).join(", ")}) | ${Math.min(...r.load)}-${Math.max(...r.load)} | `
      + `${Math.min(...r.busy).toFixed(1)}-${Math.max(...r.busy).toFixed(1)} |`);
  }
  out(`  ${shape}: ${(perToken / 2 ** 20).toFixed(0)} MiB read per token; raw ${JSON.stringify(results)}`);
}
// The background loops would keep node alive.
process.exit(0);
