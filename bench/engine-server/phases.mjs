// Where llama-server's start-up time goes, and what a variant of the launch
// line changes: each variant runs as a fresh engine, alternating run by run,
// with the server's own timestamped log read for its phases.
//   node bench/engine-server/phases.mjs BUILD_DIR MODEL [--runs N] [--turns N]
//        [--generate N] [--variants 'name=extra flags;name=extra flags']
// Per run: ready (spawn to the first answered chat ping, as ceiling.mjs
// counts it) and the phases before it from the log (fitting the parameters
// to memory, reading the weights into the layout the CPU kernels want, the
// context with its KV cache, the warm-up decode); generation and prompt
// tok/s of one short prompt; with --turns, the last turn's first piece, the
// part of it the engine spent on the prompt by its own count, and how many of
// the prompt's tokens it had to process (the rest came from its cache). Run it under taskset: the engine gets -t 2 and the cores
// it is given.
import path from "node:path";
import { appArgs, loopback, option, startServer, stopServer as stop, streamChat, text } from "./client.mjs";

const argv = process.argv.slice(2);
const build = path.resolve(argv[0]);
const model = path.resolve(argv[1]);
const runs = Number(option("runs", "3"));
const TURNS = Number(option("turns", "0"));
const GENERATE = Number(option("generate", "32"));
const variants = option("variants", "app=").split(";").map((v) => {
  const [name, flags = ""] = v.split("=");
  return { name, flags: flags.split(" ").filter(Boolean) };
});
const TOKEN = "e".repeat(64);
const out = (line) => process.stdout.write(line + "\n");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The application's own launch line, less --log-disable, with timestamps and
// the load's informational lines (verbosity 4 leaves out per-token debug).
// A variant's flags come after it and win ("-fit on" turns the fitting back on).
const launch = [...appArgs(model, { threads: 2 }).filter((a) => a !== "--log-disable"), "--log-timestamps", "-lv", "4"];

// "0.05.662.999": minutes, seconds, milliseconds, microseconds since start.
const stamp = (line) => {
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+) /.exec(line);
  return m ? (Number(m[1]) * 60 + Number(m[2])) * 1000 + Number(m[3]) + Number(m[4]) / 1000 : NaN;
};
function phases(log) {
  const lines = log.split("\n");
  const last = (re) => { for (let i = lines.length - 1; i >= 0; i--) if (re.test(lines[i])) return stamp(lines[i]); return NaN; };
  const fit = last(/fitting params to free memory took/);
  const read = last(/load_tensors: loading model tensors/);
  const context = last(/constructing llama_context/);
  const warm = last(/warming up the model/);
  const slots = last(/initializing, n_slots/);
  const listen = last(/listening on/);
  return { fit: Number.isNaN(fit) ? 0 : fit, weights: context - read, context: (Number.isNaN(warm) ? slots : warm) - context,
    warmup: Number.isNaN(warm) ? 0 : slots - warm, listen };
}

const start = (flags) => startServer(path.join(build, "bin", "llama-server"), {
  cwd: path.join(build, "Frameworks"), token: TOKEN, keepLog: true,
  setup: (port) => ({ args: [...launch, ...flags], env: loopback(port) }),
});

const results = Object.fromEntries(variants.map((v) => [v.name, []]));
for (let run = 0; run < runs; run++) {
  for (let k = 0; k < variants.length; k++) {
    const v = variants[(run + k) % variants.length];
    const server = await start(v.flags);
    const r = { ready: server.readyMs };
    try {
      Object.assign(r, phases(server.log()));
      const s = await streamChat(server.port, TOKEN, [{ role: "user", content: text(100 + run, 100) }], GENERATE);
      r.prompt = s.timings.prompt_n / s.timings.prompt_ms * 1000;
      r.generate = s.timings.predicted_n / s.timings.predicted_ms * 1000;
      const messages = [];
      for (let turn = 1; turn <= TURNS; turn++) {
        messages.push({ role: "user", content: text(1000 * run + turn, 30) });
        const t = await streamChat(server.port, TOKEN, messages, 16);
        messages.push({ role: "assistant", content: t.content });
        if (turn === TURNS) {
          Object.assign(r, { turn: t.ttfpMs, turnPrompt: t.timings.prompt_ms, processed: t.timings.prompt_n, of: t.usage.prompt_tokens });
        }
      }
    } finally {
      await stop(server);
    }
    results[v.name].push(r);
    out(`run ${run} ${v.name}: ${JSON.stringify(r, (key, x) => (typeof x === "number" ? Math.round(x * 100) / 100 : x))}`);
  }
}
const keys = ["ready", "fit", "weights", "context", "warmup", "listen", "prompt", "generate", "turn", "turnPrompt", "processed", "of"];
out(`| variant | ${keys.join(" | ")} |  (medians of ${runs}; ms, tok/s, tokens)`);
for (const v of variants) {
  const rs = results[v.name];
  out(`| ${v.name} | ${keys.map((key) => (rs[0][key] === undefined ? "" : median(rs.map((r) => r[key])).toFixed(key === "generate" || key === "prompt" ? 2 : 0))).join(" | ")} |`);
}
