// The launch line of llama-server. Every flag the application passes is
// accepted, plus the few an operator would reach for by hand; anything else
// is refused the way upstream refuses it, so a typo never goes unnoticed.

const VALUE_FLAGS = new Map([
  ["--host", "host"],
  ["--port", "port"],
  ["--api-key", "apiKey"],
  ["--api-key-file", "apiKeyFile"],
  ["-m", "model"],
  ["--model", "model"],
  ["--chat-template", "chatTemplate"],
  ["-c", "ctxSize"],
  ["--ctx-size", "ctxSize"],
  ["-np", "parallel"],
  ["--parallel", "parallel"],
  ["-t", "threads"],
  ["--threads", "threads"],
  ["-n", "nPredict"],
  ["--n-predict", "nPredict"],
  ["-a", "alias"],
  ["--alias", "alias"],
]);

const SWITCHES = new Map([
  ["--offline", ["offline", true]],
  ["--no-jinja", ["jinja", false]],
  ["--jinja", ["jinja", true]],
  ["--no-webui", ["ui", false]],
  ["--no-ui", ["ui", false]],
  ["--no-mmproj", ["mmproj", false]],
  ["--log-disable", ["logDisable", true]],
  ["--no-warmup", ["warmup", false]],
  ["--cont-batching", ["contBatching", true]],
  ["-cb", ["contBatching", true]],
]);

const INTEGER_OPTIONS = new Set(["port", "ctxSize", "parallel", "threads", "nPredict"]);

export function defaults() {
  return {
    host: "127.0.0.1",
    port: 8080,
    apiKey: undefined,
    apiKeyFile: undefined,
    model: undefined,
    chatTemplate: "chatml",
    ctxSize: 0,
    parallel: 1,
    threads: undefined,
    nPredict: -1,
    alias: undefined,
    offline: false,
    jinja: false,
    ui: true,
    mmproj: true,
    logDisable: false,
    warmup: true,
    contBatching: true,
    help: false,
  };
}

// Returns { options } or { error } with the message upstream would print.
export function parseArgs(argv) {
  const options = defaults();
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let inline;
    const eq = arg.indexOf("=");
    if (arg.startsWith("--") && eq > 0) {
      inline = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    if (arg === "-h" || arg === "--help") {
      options.help = true;
      continue;
    }
    const sw = SWITCHES.get(arg);
    if (sw && inline === undefined) {
      options[sw[0]] = sw[1];
      continue;
    }
    const key = VALUE_FLAGS.get(arg);
    if (!key) return { error: `error: invalid argument: ${argv[i]}` };
    let value = inline;
    if (value === undefined) {
      if (i + 1 >= argv.length) return { error: `error while handling argument "${arg}": expected value for argument` };
      value = argv[++i];
    }
    if (INTEGER_OPTIONS.has(key)) {
      if (!/^-?\d+$/.test(value)) return { error: `error while handling argument "${arg}": invalid value: ${value}` };
      options[key] = Number.parseInt(value, 10);
    } else {
      options[key] = value;
    }
  }
  if (options.port < 0 || options.port > 65535) return { error: `error: invalid port: ${options.port}` };
  return { options };
}

export const USAGE = `usage: llama-server --model FILE [--host ADDR] [--port N] [--api-key KEY | --api-key-file FILE]
                    [-c N] [-np 1] [-t N] [--offline] [--no-jinja] [--chat-template chatml]
                    [--no-webui | --no-ui] [--no-mmproj] [--log-disable]
The bearer token may also come from the LLAMA_API_KEY environment variable.`;
