// The HTTP side of llama-server: the same paths, status codes and bodies as
// upstream on every point a client of it relies on.
import http from "node:http";
import { randomBytes } from "node:crypto";
import { authorized } from "./auth.mjs";
import { chatmlPrompt } from "./chatml.mjs";

const MAX_BODY_BYTES = 64 * 1024 * 1024;

// Members in sorted order, as upstream writes most of its errors.
function errorBody(code, message, type, extra = {}) {
  return { error: { code, message, ...extra, type } };
}

// These two upstream writes in this member order; clients may compare them whole.
const UNAUTHORIZED = { error: { message: "Invalid API Key", type: "authentication_error", code: 401 } };
const LOADING = { error: { message: "Loading model", type: "unavailable_error", code: 503 } };
const NOT_FOUND = errorBody(404, "File Not Found", "not_found_error");

class RequestError extends Error {
  constructor(status, message, type, extra) {
    super(message);
    this.status = status;
    this.body = errorBody(status, message, type, extra);
  }
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": body.length });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on("data", (part) => {
      size += part.length;
      if (size > MAX_BODY_BYTES) {
        reject(new RequestError(413, "request body is too large", "invalid_request_error"));
        req.destroy();
        return;
      }
      parts.push(part);
    });
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
  });
}

function parseJson(text) {
  try {
    const value = JSON.parse(text);
    if (value === null || typeof value !== "object" || Array.isArray(value))
      throw new Error("the request body must be a JSON object");
    return value;
  } catch (err) {
    // Upstream answers a body it cannot parse with a server error, not 400.
    throw new RequestError(500, `parse error: ${err.message}`, "server_error");
  }
}

function integer(value, fallback, name) {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value))
    throw new RequestError(400, `'${name}' must be a number`, "invalid_request_error");
  return Math.trunc(value);
}

function number(value, fallback, name) {
  if (value === undefined || value === null) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value))
    throw new RequestError(400, `'${name}' must be a number`, "invalid_request_error");
  return value;
}

// Upstream's defaults; temperature 0 (or below) means greedy decoding.
function samplingOf(body) {
  const seed = integer(body.seed, -1, "seed");
  return {
    temperature: Math.max(0, number(body.temperature, 0.8, "temperature")),
    topK: integer(body.top_k, 40, "top_k"),
    topP: number(body.top_p, 0.95, "top_p"),
    minP: number(body.min_p, 0.05, "min_p"),
    // -1 asks for a fresh random seed, as upstream does.
    seed: seed < 0 ? randomBytes(4).readUInt32LE() : seed >>> 0,
  };
}

// Watches the connection: once the client is gone, generation stops.
function abortSignal(req, res) {
  const signal = { aborted: false };
  const abort = () => {
    if (!res.writableFinished) signal.aborted = true;
  };
  res.on("close", abort);
  req.on("aborted", () => (signal.aborted = true));
  return signal;
}

// Writes one event, waiting while the client is slow to read so that an
// unread stream cannot pile up in memory.
function writeEvent(res, signal, payload) {
  if (signal.aborted || res.destroyed) return undefined;
  if (res.write(`data: ${payload}\n\n`)) return undefined;
  return new Promise((resolve) => {
    const done = () => {
      res.off("drain", done);
      res.off("close", done);
      resolve();
    };
    res.on("drain", done);
    res.on("close", done);
  });
}

function completionId() {
  return "chatcmpl-" + randomBytes(16).toString("hex");
}

export class ApiServer {
  // state: { keys, modelName, backend (undefined while loading), nPredict, log }
  constructor(state) {
    this.state = state;
    this.server = http.createServer({ noDelay: true, keepAlive: true }, (req, res) => this.#handle(req, res));
  }

  listen(host, port) {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen({ host, port, exclusive: true }, () => {
        this.server.off("error", reject);
        resolve(this.server.address());
      });
    });
  }

  async #handle(req, res) {
    try {
      const url = new URL(req.url, "http://localhost");
      const pathName = url.pathname;
      const isHealth = pathName === "/health" || pathName === "/v1/health";
      if (!this.state.backend) {
        sendJson(res, 503, LOADING);
        req.resume();
        return;
      }
      if (isHealth && req.method === "GET") return sendJson(res, 200, { status: "ok" });
      if (!authorized(this.state.keys, req.headers)) {
        req.resume();
        return sendJson(res, 401, UNAUTHORIZED);
      }
      const route = req.method === "POST" ? ROUTES.get(pathName) : undefined;
      if (!route) {
        req.resume();
        return sendJson(res, 404, NOT_FOUND);
      }
      const body = parseJson(await readBody(req));
      await route.call(this, body, req, res);
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (err instanceof RequestError) return sendJson(res, err.status, err.body);
      this.state.log(2, `request failed: ${err.message}\n`);
      sendJson(res, 500, errorBody(500, err.message, "server_error"));
    }
  }

  // The prompt's tokens, refused before any answer starts when they leave no
  // room in the context for even one generated token.
  #promptTokens(text) {
    const backend = this.state.backend;
    const tokens = backend.tokenize(text);
    if (tokens.length === 0) throw new RequestError(400, "the prompt is empty", "invalid_request_error");
    if (tokens.length >= backend.ctxSize) {
      throw new RequestError(400,
        `request (${tokens.length} tokens) exceeds the available context size (${backend.ctxSize} tokens), try increasing it`,
        "exceed_context_size_error", { n_ctx: backend.ctxSize, n_prompt_tokens: tokens.length });
    }
    return tokens;
  }

  async chatCompletions(body, req, res) {
    let prompt;
    try {
      prompt = chatmlPrompt(body.messages);
    } catch (err) {
      throw new RequestError(400, err.message, "invalid_request_error");
    }
    const tokens = this.#promptTokens(prompt);
    const maxTokens = integer(body.max_completion_tokens ?? body.max_tokens, this.state.nPredict, "max_tokens");
    const sampling = samplingOf(body);
    const signal = abortSignal(req, res);
    const id = completionId();
    const created = Math.floor(Date.now() / 1000);
    // Upstream echoes the model name the client asked for.
    const model = typeof body.model === "string" ? body.model : this.state.modelName;
    const envelope = (choice, object) =>
      ({ choices: [choice], created, id, model, system_fingerprint: "velmora-engine", object });
    const usage = (result) =>
      ({ completion_tokens: result.predicted, prompt_tokens: tokens.length, total_tokens: result.predicted + tokens.length });

    if (body.stream === true) {
      let started = false;
      const start = () => {
        if (started) return undefined;
        started = true;
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        return writeEvent(res, signal, JSON.stringify(envelope(
          { finish_reason: null, index: 0, delta: { role: "assistant", content: null } }, "chat.completion.chunk")));
      };
      // Every piece chunk is the same apart from its text: serialise the rest once.
      const tail = JSON.stringify(envelope(undefined, "chat.completion.chunk")).replace(/^\{"choices":\[null\],/, "");
      const result = await this.state.backend.generate({
        tokens, maxTokens, sampling, signal,
        onPiece: (text) => {
          const started = start();
          const event = `{"choices":[{"finish_reason":null,"index":0,"delta":{"content":${JSON.stringify(text)}}}],${tail}`;
          return started ? started.then(() => writeEvent(res, signal, event)) : writeEvent(res, signal, event);
        },
      });
      if (result.finishReason === "abort") return res.destroy();
      await start();
      await writeEvent(res, signal, JSON.stringify({
        ...envelope({ finish_reason: result.finishReason, index: 0, delta: {} }, "chat.completion.chunk"),
        usage: usage(result),
      }));
      await writeEvent(res, signal, "[DONE]");
      res.end();
      return;
    }

    const result = await this.state.backend.generate({ tokens, maxTokens, sampling, signal, onPiece: () => {} });
    if (result.finishReason === "abort") return res.destroy();
    sendJson(res, 200, {
      ...envelope({ finish_reason: result.finishReason, index: 0,
        message: { role: "assistant", content: result.content } }, "chat.completion"),
      usage: usage(result),
    });
  }

  // The native completion endpoint: a raw prompt, no chat formatting.
  async completion(body, req, res) {
    const prompt = body.prompt;
    if (typeof prompt !== "string")
      throw new RequestError(400, "'prompt' must be a string", "invalid_request_error");
    const tokens = this.#promptTokens(prompt);
    const maxTokens = integer(body.n_predict ?? body.max_tokens, this.state.nPredict, "n_predict");
    const sampling = samplingOf(body);
    const signal = abortSignal(req, res);
    const model = this.state.modelName;
    const summary = (result) => ({
      index: 0, content: result.content, id_slot: 0, stop: true, model,
      tokens_predicted: result.predicted, tokens_evaluated: tokens.length,
      stop_type: result.finishReason === "stop" ? "eos" : "limit", stopping_word: "", truncated: false,
    });

    if (body.stream === true) {
      let started = false;
      const start = () => {
        if (started) return;
        started = true;
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      };
      const result = await this.state.backend.generate({
        tokens, maxTokens, sampling, signal,
        onPiece: (text) => {
          start();
          return writeEvent(res, signal, JSON.stringify({ index: 0, content: text, stop: false, id_slot: 0 }));
        },
      });
      if (result.finishReason === "abort") return res.destroy();
      start();
      await writeEvent(res, signal, JSON.stringify({ ...summary(result), content: "" }));
      res.end();
      return;
    }

    const result = await this.state.backend.generate({ tokens, maxTokens, sampling, signal, onPiece: () => {} });
    if (result.finishReason === "abort") return res.destroy();
    sendJson(res, 200, summary(result));
  }

  close() {
    this.server.closeAllConnections?.();
    this.server.close();
  }
}

const ROUTES = new Map([
  ["/v1/chat/completions", ApiServer.prototype.chatCompletions],
  ["/chat/completions", ApiServer.prototype.chatCompletions],
  ["/completion", ApiServer.prototype.completion],
  ["/completions", ApiServer.prototype.completion],
]);
