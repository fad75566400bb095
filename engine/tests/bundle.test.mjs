// The shipped engine carries everything it runs on: a bundle holding only
// the files of its manifest serves a real reply, with its CPU variant found
// in the bundle, and everything it maps from the bundle is in the manifest.
// Only the Vulkan backend links the Vulkan loader, so the rest starts on a
// machine without it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { ENGINE, Engine, SHIPPED, freePort, launchLine } from "./harness.mjs";

test("a bundle of only the listed files runs on its own", { skip: !SHIPPED && "VELMORA_ENGINE names another engine" }, async () => {
  const root = path.dirname(path.dirname(ENGINE));
  const manifest = JSON.parse(readFileSync(path.join(root, "Resources", "components.json"), "utf8"));
  const copy = mkdtempSync(path.join(os.tmpdir(), "engine-bundle-"));
  try {
    for (const dir of ["bin", "Frameworks", "Resources"]) mkdirSync(path.join(copy, dir));
    for (const name of Object.keys(manifest)) {
      const from = name === "llama-server" ? ENGINE : path.join(root, "Frameworks", name);
      const to = name === "llama-server" ? path.join(copy, "bin", name) : path.join(copy, "Frameworks", name);
      copyFileSync(from, to);
    }
    copyFileSync(path.join(root, "Resources", "components.json"), path.join(copy, "Resources", "components.json"));

    const port = await freePort();
    const engine = await Engine.start({ args: launchLine(), port, env: { PATH: "/nonexistent", LLAMA_API_KEY: "k" },
      program: path.join(copy, "bin", "llama-server") });
    try {
      await engine.ready("k");
      const mapped = new Set();
      for (const line of readFileSync(`/proc/${engine.child.pid}/maps`, "utf8").split("\n")) {
        const file = line.split(/\s+/)[5];
        if (file?.startsWith(copy + "/")) mapped.add(path.relative(copy, file));
      }
      for (const file of ["bin/llama-server", "Frameworks/libllama.so.0", "Frameworks/libggml-base.so.0"])
        assert.ok(mapped.has(file), `${file} is not loaded from the bundle`);
      assert.ok([...mapped].some((f) => /^Frameworks\/libggml-cpu-[a-z0-9]+\.so$/.test(f)), "a CPU variant from the bundle");
      for (const file of mapped) assert.ok(path.basename(file) in manifest, `${file} is loaded but not in the manifest`);
    } finally {
      await engine.stop();
    }
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
});

test("only the Vulkan backend links the Vulkan loader", { skip: !SHIPPED && "VELMORA_ENGINE names another engine" }, () => {
  const root = path.dirname(path.dirname(ENGINE));
  const manifest = JSON.parse(readFileSync(path.join(root, "Resources", "components.json"), "utf8"));
  assert.ok("ggml-vulkan.so" in manifest, "the Vulkan backend ships");
  for (const name of Object.keys(manifest)) {
    const file = name === "llama-server" ? ENGINE : path.join(root, "Frameworks", name);
    const needed = [...execFileSync("readelf", ["-d", file], { encoding: "utf8" }).matchAll(/\(NEEDED\).*\[(.+)\]/g)]
      .map((m) => m[1]);
    assert.ok(needed.length > 0, `${name}: no dynamic section read`);
    assert.equal(needed.some((lib) => lib.startsWith("libvulkan")), name === "ggml-vulkan.so", `${name} needs ${needed}`);
  }
});
