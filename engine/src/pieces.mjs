// Turns generated tokens into text pieces, one per token where possible.
// Each token is decoded together with the token before it, so a word's
// leading space survives (decoding a token alone strips it), and a piece that
// ends inside a multi-byte character is held back until the character is
// complete instead of reaching the client as U+FFFD.

const MAX_HELD_TOKENS = 4; // a UTF-8 character spans at most four byte tokens

export class PieceDecoder {
  constructor(model, anchor) {
    this.model = model;
    this.anchor = anchor; // the last token whose text has been handed out
    this.pending = [];
  }

  decode(tokens) {
    return this.model.detokenize(Uint32Array.from(tokens), false);
  }

  // The text completed by this token, or "" while a character is unfinished.
  push(token) {
    this.pending.push(token);
    let piece;
    if (this.anchor === undefined) {
      piece = this.decode(this.pending);
    } else {
      const base = this.decode([this.anchor]);
      const full = this.decode([this.anchor, ...this.pending]);
      piece = full.startsWith(base) ? full.slice(base.length) : this.decode(this.pending);
    }
    if (piece.endsWith("\uFFFD") && this.pending.length < MAX_HELD_TOKENS) return "";
    this.anchor = token;
    this.pending = [];
    return piece;
  }

  // Whatever is still held back when generation ends.
  flush() {
    if (this.pending.length === 0) return "";
    const piece = this.decode(this.pending);
    this.pending = [];
    return piece;
  }
}
