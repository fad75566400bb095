// llama-server: an inference server on node-llama-cpp that a client of the
// upstream llama-server can talk to without noticing the difference.
// It listens first and answers 503 while the model loads, as upstream does.
import path from "node:path";
import { parseArgs, USAGE } from "./args.mjs";
import { resolveKeys } from "./auth.mjs";
import { Backend } from "./backend.mjs";
import { ApiServer } from "./http-api.mjs";

function makeLog(enabled) {
  const log = (level, message) => {
    if (!enabled || level > 4) return;
    process.stderr.write(message.endsWith("\n") ? message : message + "\n");
  };
  log.enabled = enabled;
  return log;
}

// SIGTERM and SIGINT keep node's default action, which ends the process at
// once even while a native job runs (process.exit would wait for it); the
// launcher turns that into exit status 0.

async function main(argv) {
  const parsed = parseArgs(argv);
  if (parsed.error) {
    process.stderr.write(`${parsed.error}\n${USAGE}\n`);
    return 1;
  }
  const options = parsed.options;
  if (options.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  const log = makeLog(!options.logDisable);
  const fail = (message) => {
    log(2, message);
    return 1;
  };
  if (options.model === undefined) return fail("error: no model given (--model FILE)");
  if (options.parallel !== 1) log(3, `warning: only one slot is served; ignoring -np ${options.parallel}`);
  const keys = resolveKeys(options, process.env);
  if (keys.error) return fail(keys.error);

  const state = {
    keys: keys.keys,
    modelName: options.alias ?? path.basename(options.model),
    backend: undefined,
    nPredict: options.nPredict,
    log,
  };
  const api = new ApiServer(state);
  try {
    await api.listen(options.host, options.port);
  } catch (err) {
    return fail(`error: couldn't bind HTTP server socket, hostname: ${options.host}, port: ${options.port}: ${err.message}`);
  }
  log(4, `main: server is listening on http://${options.host}:${options.port} - starting the main loop`);
  if (state.keys.length === 0) log(3, "warning: no API key set: requests are not authenticated");

  try {
    state.backend = await Backend.load({
      modelPath: options.model,
      ctxSize: options.ctxSize,
      threads: options.threads,
      log,
    });
  } catch (err) {
    api.close();
    return fail(`error: failed to load model '${options.model}': ${err.message}`);
  }
  const b = state.backend;
  log(3, `main: model loaded: n_ctx = ${b.ctxSize} (trained ${b.trained}), threads = ${b.threads}`);
  return undefined; // keep serving until a signal ends the process
}

main(process.argv.slice(2)).then(
  (code) => {
    if (code !== undefined) process.exit(code);
  },
  (err) => {
    if (!process.argv.includes("--log-disable")) process.stderr.write(`error: ${err.stack ?? err}\n`);
    process.exit(1);
  },
);
