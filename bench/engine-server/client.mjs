// What the engine benchmarks send a llama-server on loopback: text to ask
// about, and one streamed chat request at a time.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";

// The value after `--NAME` on the command line, or FALLBACK.
export function option(name, fallback, argv = process.argv.slice(2)) {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
}

// Velmora's launch line for MODEL, as chat::launch_args gives it: `threads`
// adds -t, `ctx` changes the context. What a card adds (-ngl) and the
// environment (token, host, port) are the caller's.
export function appArgs(model, { ctx = 16384, threads } = {}) {
  return ["--model", model, "--offline", "--jinja", "--reasoning-format", "none", "--load-mode", "none", "--no-webui",
    "--no-mmproj", "--log-disable", "-fit", "off", "-c", String(ctx), "-np", "1",
    ...(threads === undefined ? [] : ["-t", String(threads)])];
}

const WORDS = ("the a river stone garden letter window morning quiet market train bridge lamp winter summer "
  + "city road harbor field forest story music paper table chair kitchen friend teacher doctor engine light "
  + "shadow mountain valley ocean island cloud rain snow wind fire water bread apple orange coffee").split(" ");
// About `words` words of English-like text, different for every seed.
export function text(seed, words) {
  let x = seed * 2654435761 >>> 0;
  const list = [];
  for (let i = 0; i < words; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    list.push(WORDS[x % WORDS.length]);
  }
  return `Request ${seed}: ${list.join(" ")}.`;
}

// Time to the first piece, to the last, the usage (which llama-server puts
// in a stream's last chunk only when asked) and the server's own timings
// (prompt_n: the prompt tokens it processed rather than took from its cache).
export function streamChat(port, token, messages, maxTokens) {
  const payload = JSON.stringify({ model: "local", messages, max_tokens: maxTokens, temperature: 0, stream: true,
    stream_options: { include_usage: true } });
  return new Promise((resolve, reject) => {
    const started = performance.now();
    let first, last, usage, timings, content = "", rest = "";
    const req = http.request({ host: "127.0.0.1", port, path: "/v1/chat/completions", method: "POST", agent: false,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` } }, (res) => {
      res.setEncoding("utf8");
      res.on("data", (d) => {
        rest += d;
        let nl;
        while ((nl = rest.indexOf("\n\n")) >= 0) {
          const line = rest.slice(0, nl);
          rest = rest.slice(nl + 2);
          if (!line.startsWith("data: ") || line === "data: [DONE]") continue;
          const event = JSON.parse(line.slice(6));
          const piece = event.choices?.[0]?.delta?.content;
          if (piece) {
            const now = performance.now();
            first ??= now;
            last = now;
            content += piece;
          }
          if (event.usage) usage = event.usage;
          if (event.timings) timings = event.timings;
        }
      });
      res.on("end", () => res.statusCode === 200 && usage
        ? resolve({ ttfpMs: first - started, generateMs: last - first, usage, timings, content })
        : reject(new Error(`status ${res.statusCode}: ${rest}`)));
    });
    req.on("error", reject);
    req.end(payload);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Starts a server on a free loopback port and waits until it answers a chat
// ping. `setup(port)` gives its command line and what it adds to the
// environment (an earlier engine took the port as an argument, llama-server
// reads it from LLAMA_ARG_PORT). With `keepLog`, `log()` gives what it has
// written so far.
export async function startServer(program, { cwd, token, setup, keepLog = false }) {
  const port = await freePort();
  const { args, env = {} } = setup(port);
  const started = performance.now();
  const child = spawn(program, args, { cwd, stdio: keepLog ? ["ignore", "pipe", "pipe"] : "ignore",
    env: { ...process.env, LLAMA_API_KEY: token, ...env } });
  let written = "";
  if (keepLog) for (const stream of [child.stdout, child.stderr]) stream.on("data", (d) => { written += d; });
  const log = () => written;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${program} exited with ${child.exitCode}: ${written.slice(-2000)}`);
    try {
      await streamChat(port, token, [{ role: "user", content: "ping" }], 1);
      break;
    } catch {
      await sleep(20);
    }
  }
  return { child, port, readyMs: performance.now() - started, log };
}

export async function stopServer(server, signal = "SIGKILL") {
  const exited = new Promise((r) => server.child.on("exit", r));
  server.child.kill(signal);
  await exited;
}

// llama-server's address, as Velmora passes it.
export const loopback = (port) => ({ LLAMA_ARG_HOST: "127.0.0.1", LLAMA_ARG_PORT: String(port) });
