// The processor's speed with the graphics backend in the bundle against the
// same bundle without it (libggml-vulkan.so left out of a copy of
// Frameworks/), in alternating runs, at the launch line Velmora gives a
// machine with no usable card (-ngl 0):
//   node bench/engine-server/vulkan.mjs BUILD_DIR [--shapes tiny,1.7b] [--runs N] [--generate N]
// "tiny" is the tests' stories260K model (1 thread, as Velmora gives a model
// that small); 1.7b is the synthetic qwen3 file of that shape (2 threads).
// Per run, in a fresh process: ready time (spawn to the first answered chat
// ping), prompt and generation tokens/s of one chat turn.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { testModels } from "../../tests/e2e/support/models.mjs";
import { appArgs, loopback, option, startServer, stopServer as stop, streamChat, text } from "./client.mjs";
import { qwen3Model } from "./qwen3-model.mjs";

const argv = process.argv.slice(2);
const build = path.resolve(argv[0] ?? "build");
const shapes = option("shapes", "tiny,1.7b").split(",");
const runs = Number(option("runs", "5"));
const GENERATE = Number(option("generate", "64"));
const cache = path.resolve(option("cache", path.join(build, "bench-models")));
const TOKEN = "e".repeat(64);
const out = (line) => process.stdout.write(line + "\n");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Shipped without its "lib" prefix, so ggml loads it only where named.
const VULKAN = "ggml-vulkan.so";
if (!existsSync(path.join(build, "Frameworks", VULKAN))) throw new Error(`no ${VULKAN} in ${build}/Frameworks`);
// The bundle without the backend, a copy beside the build's own.
const bare = mkdtempSync(path.join(os.tmpdir(), "engine-bare-"));
mkdirSync(path.join(bare, "bin"));
mkdirSync(path.join(bare, "Frameworks"));
copyFileSync(path.join(build, "bin", "llama-server"), path.join(bare, "bin", "llama-server"));
for (const name of readdirSync(path.join(build, "Frameworks")))
  if (name !== VULKAN) copyFileSync(path.join(build, "Frameworks", name), path.join(bare, "Frameworks", name));
const engines = { with: build, without: bare };

// Velmora's launch line for a machine without a usable card.
const start = (root, model, threads) => startServer(path.join(root, "bin", "llama-server"), {
  cwd: path.join(root, "Frameworks"), token: TOKEN,
  setup: (port) => ({
    args: [...appArgs(model, { threads }), "-ngl", "0"],
    env: loopback(port),
  }),
});

try {
  for (const shape of shapes) {
    const tiny = shape === "tiny";
    const model = tiny ? path.join(testModels, "stories260K.gguf") : qwen3Model(shape, cache, build);
    const threads = tiny ? 1 : 2;
    const generate = tiny ? 4 * GENERATE : GENERATE;
    const names = Object.keys(engines);
    const r = Object.fromEntries(names.map((n) => [n, { ready: [], prompt: [], generate: [] }]));
    for (let run = 0; run < runs; run++) {
      for (let k = 0; k < names.length; k++) {
        const name = names[(run + k) % names.length];
        const server = await start(engines[name], model, threads);
        try {
          await streamChat(server.port, TOKEN, [{ role: "user", content: text(run, 8) }], 2);
          const s = await streamChat(server.port, TOKEN, [{ role: "user", content: text(100 + run, tiny ? 60 : 200) }], generate);
          r[name].ready.push(server.readyMs);
          r[name].prompt.push(s.usage.prompt_tokens / s.ttfpMs * 1000);
          r[name].generate.push((s.usage.completion_tokens - 1) / s.generateMs * 1000);
        } finally {
          await stop(server);
        }
        out(`${shape} run ${run} ${name}: load ${os.loadavg()[0].toFixed(1)} ready ${r[name].ready.at(-1).toFixed(0)} ms `
          + `prompt ${r[name].prompt.at(-1).toFixed(1)} gen ${r[name].generate.at(-1).toFixed(2)} tok/s`);
      }
    }
    const ratio = (key) => (median(r.with[key]) / median(r.without[key])).toFixed(3);
    out(`| ${shape} | ${median(r.with.generate).toFixed(2)} | ${median(r.without.generate).toFixed(2)} | ${ratio("generate")} | `
      + `${median(r.with.prompt).toFixed(1)} | ${median(r.without.prompt).toFixed(1)} | ${ratio("prompt")} | `
      + `${median(r.with.ready).toFixed(0)} | ${median(r.without.ready).toFixed(0)} |`);
  }
} finally {
  rmSync(bare, { recursive: true, force: true });
}
