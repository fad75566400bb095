// The engine's graphics backend, on Mesa's software Vulkan device (lavapipe)
// since test machines have no card: forced onto it with every layer, the
// engine gives the processor's greedy reply and says which device it used;
// not named, the backend is never loaded; wherever Vulkan is not usable (the device not forced, no driver files, no
// Vulkan loader at all) it runs on the processor and gives the same reply.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { ENGINE, Engine, TOKEN, engineDir, freePort, launchLine } from "./harness.mjs";

// The bundle's Vulkan backend, without the "lib" prefix that would make ggml
// load it by itself.
const BACKEND = "ggml-vulkan.so";

// Mesa's driver file for lavapipe, wherever the Vulkan loader looks for it.
function lavapipeDriver() {
  for (const dir of ["/usr/share/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/etc/vulkan/icd.d"]) {
    if (!existsSync(dir)) continue;
    const file = readdirSync(dir).find((f) => /^lvp_icd\..*json$/.test(f));
    if (file) return path.join(dir, file);
  }
  throw new Error("no lavapipe driver file: install mesa-vulkan-drivers");
}

// The Vulkan loader's file as the dynamic linker finds it.
function vulkanLoader() {
  const line = execFileSync("/sbin/ldconfig", ["-p"], { encoding: "utf8" })
    .split("\n").find((l) => /^\s*libvulkan\.so\.1 \(/.test(l));
  if (!line) throw new Error("no libvulkan.so.1 known to the dynamic linker: install libvulkan1");
  return realpathSync(line.split("=>")[1].trim());
}

// The engine's own log says where the model went, at its debug verbosity;
// Velmora's launch line keeps it quiet, so these launches ask for it.
const args = (ngl) => [...launchLine().filter((a) => a !== "--log-disable"), "-lv", "4", "-ngl", String(ngl)];

// Starts the engine, optionally inside a mount namespace of its own where
// the Vulkan loader's file is covered by an empty one.
async function start({ ngl, env, hideLoader }) {
  const port = await freePort();
  const childEnv = { ...process.env, LLAMA_API_KEY: TOKEN, LLAMA_ARG_HOST: "127.0.0.1", LLAMA_ARG_PORT: String(port), ...env };
  for (const name of ["GGML_BACKEND_PATH", "GGML_VK_VISIBLE_DEVICES", "VK_ICD_FILENAMES", "VK_DRIVER_FILES"])
    if (!(name in env)) delete childEnv[name];
  let program = ENGINE;
  let argv = args(ngl);
  if (hideLoader) {
    // As root a mount namespace needs nothing more; otherwise a user
    // namespace makes this user root inside it.
    const unshare = process.getuid() === 0 ? ["-m"] : ["-r", "-m"];
    program = "unshare";
    argv = [...unshare, "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
      hideLoader.empty, hideLoader.loader, ENGINE, ...argv];
  }
  const child = spawn(program, argv, { env: childEnv, cwd: engineDir(), stdio: ["ignore", "pipe", "pipe"] });
  return new Engine(child, port);
}

async function greedyReply(engine) {
  const reply = await engine.post("/v1/chat/completions", {
    model: "local", messages: [{ role: "user", content: "Tell me a story about a cat." }],
    max_tokens: 40, temperature: 0, seed: 1,
  });
  assert.equal(reply.status, 200, reply.text);
  return JSON.parse(reply.text).choices[0].message.content;
}

// The shared libraries a running engine has mapped, by file name.
function mapped(pid) {
  const names = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")) {
    const file = line.split(/\s+/)[5];
    if (file?.startsWith("/")) names.add(path.basename(file));
  }
  return names;
}

test("the graphics backend runs on lavapipe when forced, and everything else runs on the processor alike", { timeout: 840000 }, async () => {
  const driver = lavapipeDriver();
  const scratch = mkdtempSync(path.join(os.tmpdir(), "engine-vulkan-"));
  const empty = path.join(scratch, "empty");
  writeFileSync(empty, "");
  // The backend is loaded only where the launch names it, as Velmora does
  // for a card.
  const backend = { GGML_BACKEND_PATH: path.join(engineDir(), BACKEND) };
  try {
    const cases = [
      { name: "the processor, as Velmora launches without a card", ngl: 0, env: {}, device: false, unloaded: true },
      { name: "the backend not named: never loaded, even with a device forced", ngl: 99,
        env: { GGML_VK_VISIBLE_DEVICES: "0", VK_ICD_FILENAMES: driver, VK_DRIVER_FILES: driver }, device: false,
        unloaded: true },
      { name: "lavapipe forced, every layer on it", ngl: 99,
        env: { ...backend, GGML_VK_VISIBLE_DEVICES: "0", VK_ICD_FILENAMES: driver, VK_DRIVER_FILES: driver },
        device: true },
      { name: "lavapipe not forced: a software device is not used", ngl: 99,
        env: { ...backend, VK_ICD_FILENAMES: driver, VK_DRIVER_FILES: driver }, device: false },
      { name: "no driver files", ngl: 99,
        env: { ...backend, GGML_VK_VISIBLE_DEVICES: "0", VK_ICD_FILENAMES: path.join(scratch, "none.json"),
          VK_DRIVER_FILES: path.join(scratch, "none.json") }, device: false },
      { name: "no Vulkan loader on the machine", ngl: 99,
        env: { ...backend, GGML_VK_VISIBLE_DEVICES: "0", VK_ICD_FILENAMES: driver, VK_DRIVER_FILES: driver },
        device: false, hideLoader: { empty, loader: vulkanLoader() } },
    ];
    let reference;
    for (const c of cases) {
      const engine = await start(c);
      try {
        // A cold Mesa shader cache costs lavapipe about half a minute of
        // processor time, far more on a machine busy with other work.
        await engine.ready(TOKEN, c.device ? 600000 : 60000);
        const reply = await greedyReply(engine);
        const libraries = mapped(engine.child.pid);
        reference ??= reply;
        assert.ok(reply.length > 0, c.name);
        assert.equal(reply, reference, `${c.name}: the processor's reply`);
        const offloaded = /offloaded (\d+)\/(\d+) layers to GPU/.exec(engine.output);
        if (c.device) {
          assert.match(engine.output, /using device Vulkan0 \(llvmpipe/, `${c.name}: the log names the device`);
          assert.ok(offloaded && offloaded[1] === offloaded[2] && Number(offloaded[1]) > 0,
            `${c.name}: every layer on the device:\n${engine.output}`);
          assert.ok(libraries.has(BACKEND) && libraries.has(path.basename(vulkanLoader())), c.name);
        } else {
          assert.doesNotMatch(engine.output, /using device Vulkan/, `${c.name}: no device used`);
          assert.ok(!offloaded || offloaded[1] === "0", `${c.name}: no layer on a device:\n${engine.output}`);
        }
        if (c.unloaded) assert.ok(!libraries.has(BACKEND), `${c.name}: the backend is not loaded`);
        if (c.hideLoader) assert.ok(![...libraries].some((l) => l.startsWith("libvulkan")), `${c.name}: loader hidden`);
      } catch (err) {
        err.message += `\nengine output (${c.name}):\n${engine.output}`;
        throw err;
      } finally {
        await engine.stop();
      }
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
