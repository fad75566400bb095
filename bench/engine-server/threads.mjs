// Tokens per second of the shipped engine at 1, 2, 4 and 8 threads over
// models from 1 MB to 1 GB (the larger ones synthetic, see make-model.mjs):
//   node threads.mjs BUILD_DIR [MODELS_DIR] [WORK_DIR]
import { spawn, execFileSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const bundle = path.resolve(process.argv[2] ?? "build");
const models = path.resolve(process.argv[3] ?? (await import("../../tests/e2e/support/models.mjs")).testModels);
const work = path.resolve(process.argv[4] ?? "/tmp");
const engine = path.join(bundle, "bin", "llama-server");
const stories = path.join(models, "stories260K.gguf");
const TOKEN = "c".repeat(64);

const shapes = [["syn-14MB", 512, 2, 1408, 8], ["syn-52MB", 512, 8, 1408, 8], ["syn-208MB", 1024, 8, 2816, 16],
  ["syn-1GB", 2048, 10, 5632, 16]];
const files = [stories];
for (const [name, ...shape] of shapes) {
  const file = path.join(work, `${name}.gguf`);
  if (!existsSync(file)) execFileSync("node", [path.join(here, "make-model.mjs"), stories, file, ...shape.map(String)]);
  files.push(file);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const freePort = () => new Promise((r) => { const s = net.createServer(); s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => r(port)); }); });
function post(port, body) {
  const payload = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${TOKEN}` } }, (res) => {
      let t = ""; res.on("data", (d) => (t += d)); res.on("end", () => resolve({ status: res.statusCode, text: t }));
    });
    req.on("error", reject);
    req.end(payload);
  });
}

for (const file of files) {
  const row = [];
  for (const threads of [1, 2, 4, 8]) {
    const port = await freePort();
    const child = spawn(engine, ["--host", "127.0.0.1", "--port", String(port), "--model", file, "--log-disable",
      "-c", "16384", "-np", "1", "-t", String(threads)],
      { cwd: path.join(bundle, "Frameworks"), env: { ...process.env, LLAMA_API_KEY: TOKEN }, stdio: "ignore" });
    const body = { max_tokens: 32, messages: [{ role: "user", content: "Tell me a story." }], model: "local", temperature: 0 };
    for (;;) { try { if ((await post(port, { ...body, max_tokens: 1 })).status === 200) break; } catch {} await new Promise((r) => setTimeout(r, 10)); }
    const rates = [];
    for (let i = 0; i < 3; i++) {
      const started = performance.now();
      const r = JSON.parse((await post(port, body)).text);
      rates.push(r.usage.completion_tokens / ((performance.now() - started) / 1000));
    }
    child.kill("SIGTERM");
    row.push([threads, median(rates)]);
  }
  const mb = (statSync(file).size / 1e6).toFixed(1);
  console.log(`| ${path.basename(file)} | ${mb} MB | ` + row.map(([, r]) => `${r.toFixed(1)} (${(r / row[0][1]).toFixed(2)})`).join(" | ") + " |");
}
