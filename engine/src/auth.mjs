// Bearer-token check. The token normally arrives through LLAMA_API_KEY so that
// it never shows on the command line (/proc/PID/cmdline is world-readable);
// --api-key and --api-key-file are kept for hand use and take precedence.
import { readFileSync } from "node:fs";
import { timingSafeEqual } from "node:crypto";

// Returns { keys } (empty means no authentication) or { error }.
export function resolveKeys(options, env) {
  const keys = [];
  const given = options.apiKey ?? env.LLAMA_API_KEY;
  if (given !== undefined) keys.push(...given.split(",").filter((k) => k.length > 0));
  if (options.apiKeyFile !== undefined) {
    let text;
    try {
      text = readFileSync(options.apiKeyFile, "utf8");
    } catch (err) {
      return { error: `error: failed to open api key file ${options.apiKeyFile}: ${err.message}` };
    }
    for (const line of text.split(/\r?\n/)) if (line.length > 0) keys.push(line);
  }
  return { keys };
}

// The credential of a request: "Authorization: Bearer KEY" or "X-Api-Key: KEY".
function presented(headers) {
  const auth = headers.authorization;
  if (typeof auth === "string" && auth.startsWith("Bearer ")) return auth.slice(7);
  const alt = headers["x-api-key"];
  return typeof alt === "string" ? alt : undefined;
}

function sameText(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export function authorized(keys, headers) {
  if (keys.length === 0) return true;
  const key = presented(headers);
  if (key === undefined) return false;
  let ok = false;
  for (const k of keys) ok = sameText(k, key) || ok;
  return ok;
}
