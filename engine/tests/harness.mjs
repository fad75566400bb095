// Starting an engine the way the application does and talking to it over
// loopback HTTP, for the contract tests.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

import { testModels as SHARED_MODELS } from "../../tests/e2e/support/models.mjs";

// The engine under test: VELMORA_ENGINE names any llama-server executable;
// otherwise the one the build shipped.
export const ENGINE = process.env.VELMORA_ENGINE || process.env.VELMORA_SHIPPED_ENGINE;
export const SHIPPED = !process.env.VELMORA_ENGINE;
export const MODEL = process.env.VELMORA_ENGINE_MODEL || path.join(SHARED_MODELS, "stories260K.gguf");
// A model with a 4096-token context, for replies long enough to interrupt.
export const LONG_MODEL = path.join(SHARED_MODELS, "llama-2-tiny-random.gguf");
export const TOKEN = "0123456789abcdef".repeat(4);

if (!ENGINE) throw new Error("set VELMORA_ENGINE (or VELMORA_SHIPPED_ENGINE) to a llama-server executable");
if (!existsSync(ENGINE) || !statSync(ENGINE).isFile())
  throw new Error(`no llama-server executable at ${ENGINE}${SHIPPED ? "" : " (named in VELMORA_ENGINE)"}`);
// The llama.cpp sources the shipped engine was built from (their chat
// templates stand in for those of real models).
export const LLAMA_SOURCES = process.env.VELMORA_LLAMA_SOURCES;

// The folder the application starts an engine in: the bundle's Frameworks/,
// where ggml lists its CPU variants, else the engine's own folder.
export function engineDir(program = ENGINE) {
  const frameworks = path.join(path.dirname(path.dirname(program)), "Frameworks");
  return existsSync(frameworks) ? frameworks : path.dirname(program);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The application's launch line, less the token, host and port (they travel
// in LLAMA_API_KEY, LLAMA_ARG_HOST and LLAMA_ARG_PORT). One thread, as the
// application gives a model this small.
export function launchLine(model = MODEL) {
  return ["--model", model, "--offline", "--jinja", "--reasoning-format", "none", "--load-mode", "none",
    "--no-webui", "--no-mmproj", "--log-disable", "-fit", "off", "-c", "16384", "-np", "1", "-t", "1"];
}

export class Engine {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.output = "";
    child.stdout.on("data", (d) => (this.output += d));
    child.stderr.on("data", (d) => (this.output += d));
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  }

  // args: the whole command line after the executable; env: added variables
  // (host and port are always there, as the application sets them).
  static async start({ args, env = { LLAMA_API_KEY: TOKEN }, port, program = ENGINE } = {}) {
    port ??= await freePort();
    const childEnv = { ...process.env, LLAMA_ARG_HOST: "127.0.0.1", LLAMA_ARG_PORT: String(port), ...env };
    if (!("LLAMA_API_KEY" in env)) delete childEnv.LLAMA_API_KEY;
    const child = spawn(program, args ?? launchLine(), {
      env: childEnv, cwd: engineDir(program), stdio: ["ignore", "pipe", "pipe"],
    });
    return new Engine(child, port);
  }

  // Polls the chat ping with the token until it answers 200, as the
  // supervisor does; fails if the engine exits or stays silent.
  async ready(token = TOKEN, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let exited = false;
    this.exited.then(() => (exited = true));
    while (Date.now() < deadline && !exited) {
      try {
        const reply = await this.post("/v1/chat/completions", PING, { token });
        if (reply.status === 200) return this;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`engine not ready (exited: ${exited}); output:\n${this.output}`);
  }

  // options.token: the bearer token; give undefined to send none.
  post(pathName, body, options = {}) {
    const token = "token" in options ? options.token : TOKEN;
    return request(this.port, pathName, body, { token, method: options.method ?? "POST", timeoutMs: options.timeoutMs });
  }

  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    return this.exited;
  }
}

export const PING = { model: "local", messages: [{ role: "user", content: "ping" }], max_tokens: 1 };

// timeoutMs: give up on an answer that has not come by then (the promise
// fails with the code "ETIMEDOUT").
export function request(port, pathName, body, { token, method = "POST", timeoutMs } = {}) {
  const payload = typeof body === "string" ? body : JSON.stringify(body);
  const headers = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) };
  if (token !== undefined) headers.Authorization = `Bearer ${token}`;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: pathName, method, headers, agent: false }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      res.on("error", reject);
    });
    req.on("error", reject);
    if (timeoutMs !== undefined) {
      req.setTimeout(timeoutMs, () => req.destroy(Object.assign(new Error("no answer in time"), { code: "ETIMEDOUT" })));
    }
    req.end(method === "GET" ? undefined : payload);
  });
}

// Opens a streamed chat request and resolves once the first text piece has
// arrived, handing back the live request so the caller can drop it.
export function openStream(port, body) {
  const payload = JSON.stringify({ ...body, stream: true });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${TOKEN}` },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        text += d;
        if (/"content":"[^"]/.test(text)) resolve(req);
      });
      res.on("error", () => {});
    });
    req.on("error", (err) => (err.code === "ECONNRESET" ? undefined : reject(err)));
    req.end(payload);
  });
}

// The events of an event-stream body, each checked to be a lone "data:" line
// followed by a blank line.
export function events(text) {
  if (!text.endsWith("\n\n")) throw new Error(`stream does not end with a blank line: ${JSON.stringify(text.slice(-40))}`);
  return text.slice(0, -2).split("\n\n").map((block) => {
    if (block.includes("\n") || !block.startsWith("data: "))
      throw new Error(`not a single data line: ${JSON.stringify(block)}`);
    return block.slice(6);
  });
}

// ChatML as the engine must write it for a conversation.
export function chatml(messages) {
  return messages.map((m) => `<|im_start|>${m.role}\n${m.content}<|im_end|>\n`).join("") + "<|im_start|>assistant\n";
}

// CPU time (clock ticks) used so far by a process and all its descendants.
export function cpuTicks(pid) {
  let ticks = 0;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    ticks += Number(fields[11]) + Number(fields[12]); // utime, stime
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const children = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      for (const child of children ? children.split(" ") : []) ticks += cpuTicks(Number(child));
    }
  } catch {
    // the process is gone
  }
  return ticks;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
