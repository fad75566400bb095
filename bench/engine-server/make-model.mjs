// Writes a llama-shaped GGUF model of a chosen size with random F16 weights,
// borrowing the tokenizer of a small real model. Its text is noise, but a
// token costs what a real model of that shape costs, which is what the
// thread-count measurement needs (no large model can be had offline).
//   node make-model.mjs TOKENIZER_GGUF OUT.gguf EMBD LAYERS FF HEADS
import { closeSync, openSync, readFileSync, writeSync } from "node:fs";

const [src, out, embdArg, layersArg, ffArg, headsArg] = process.argv.slice(2);
const embd = Number(embdArg), layers = Number(layersArg), ff = Number(ffArg), heads = Number(headsArg);

// --- reading the borrowed tokenizer -----------------------------------------
const buf = readFileSync(src);
let at = 0;
const u32 = () => { const v = buf.readUInt32LE(at); at += 4; return v; };
const u64 = () => { const v = Number(buf.readBigUInt64LE(at)); at += 8; return v; };
const str = () => { const n = u64(); const s = buf.toString("utf8", at, at + n); at += n; return s; };
const SIZES = { 0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8 };
function skipValue(type) {
  if (type === 8) { str(); return; }
  if (type === 9) { const t = u32(); const n = u64(); for (let i = 0; i < n; i++) skipValue(t); return; }
  at += SIZES[type];
}
if (u32() !== 0x46554747) throw new Error("not a GGUF file");
u32(); u64(); // version, tensor count
const kvCount = u64();
const kept = []; // raw bytes of the tokenizer's key/value pairs
let vocab = 0;
for (let i = 0; i < kvCount; i++) {
  const start = at;
  const key = str();
  const type = u32();
  const valueAt = at;
  skipValue(type);
  if (key.startsWith("tokenizer.")) kept.push(buf.subarray(start, at));
  if (key === "tokenizer.ggml.tokens") { at = valueAt + 4; vocab = u64(); at = start; str(); u32(); skipValue(type); }
}

// --- writing ----------------------------------------------------------------
const chunks = [];
const w = {
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); chunks.push(b); },
  u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); chunks.push(b); },
  f32(v) { const b = Buffer.alloc(4); b.writeFloatLE(v); chunks.push(b); },
  str(s) { const b = Buffer.from(s, "utf8"); this.u64(b.length); chunks.push(b); },
};
const kvs = [
  ["general.architecture", 8, "llama"], ["general.name", 8, "synthetic"], ["general.file_type", 4, 1],
  ["llama.context_length", 4, 4096], ["llama.embedding_length", 4, embd], ["llama.block_count", 4, layers],
  ["llama.feed_forward_length", 4, ff], ["llama.attention.head_count", 4, heads],
  ["llama.attention.head_count_kv", 4, heads], ["llama.rope.dimension_count", 4, embd / heads],
  ["llama.attention.layer_norm_rms_epsilon", 6, 1e-5],
];
const F32 = 0, F16 = 1;
const tensors = [["token_embd.weight", [embd, vocab], F16], ["output_norm.weight", [embd], F32], ["output.weight", [embd, vocab], F16]];
for (let l = 0; l < layers; l++) {
  tensors.push([`blk.${l}.attn_norm.weight`, [embd], F32], [`blk.${l}.attn_q.weight`, [embd, embd], F16],
    [`blk.${l}.attn_k.weight`, [embd, embd], F16], [`blk.${l}.attn_v.weight`, [embd, embd], F16],
    [`blk.${l}.attn_output.weight`, [embd, embd], F16], [`blk.${l}.ffn_norm.weight`, [embd], F32],
    [`blk.${l}.ffn_gate.weight`, [embd, ff], F16], [`blk.${l}.ffn_up.weight`, [embd, ff], F16],
    [`blk.${l}.ffn_down.weight`, [ff, embd], F16]);
}
const ALIGN = 32;
const bytesOf = ([, dims, type]) => dims.reduce((a, b) => a * b, 1) * (type === F32 ? 4 : 2);
const padded = (n) => Math.ceil(n / ALIGN) * ALIGN;

w.u32(0x46554747); w.u32(3); w.u64(tensors.length); w.u64(kvs.length + kept.length);
for (const [key, type, value] of kvs) {
  w.str(key); w.u32(type);
  if (type === 8) w.str(value); else if (type === 6) w.f32(value); else w.u32(value);
}
chunks.push(...kept);
let offset = 0;
for (const t of tensors) {
  w.str(t[0]); w.u32(t[1].length); for (const d of t[1]) w.u64(d); w.u32(t[2]); w.u64(offset);
  offset += padded(bytesOf(t));
}
let header = Buffer.concat(chunks);
header = Buffer.concat([header, Buffer.alloc(padded(header.length) - header.length)]);

// Small random halves (about +-0.02) in a repeating block; the norms are 1.
function half(x) {
  const f = new Float32Array([x]); const i = new Uint32Array(f.buffer)[0];
  const sign = (i >>> 16) & 0x8000; const exp = ((i >>> 23) & 0xff) - 127 + 15; const mant = (i >>> 13) & 0x3ff;
  return exp <= 0 ? sign : sign | (exp << 10) | mant;
}
const block = new Uint16Array(1 << 16);
for (let i = 0; i < block.length; i++) block[i] = half((Math.random() - 0.5) * 0.04);
const fd = openSync(out, "w");
writeSync(fd, header);
for (const t of tensors) {
  const size = bytesOf(t);
  if (t[2] === F32) {
    writeSync(fd, Buffer.from(new Float32Array(size / 4).fill(1).buffer));
  } else {
    const bytes = Buffer.from(block.buffer);
    for (let done = 0; done < size; done += bytes.length) writeSync(fd, bytes, 0, Math.min(bytes.length, size - done));
  }
  writeSync(fd, Buffer.alloc(padded(size) - size));
}
closeSync(fd);
console.log(`${out}: ${(offset / 1e6).toFixed(1)} MB of weights, vocab ${vocab}`);
