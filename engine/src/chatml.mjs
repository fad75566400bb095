// The prompt of a chat request, written out by hand in ChatML so that the
// whole conversation is tokenized in one piece, exactly as upstream does it.

// Content is either text or a list of parts; only the text parts count.
function contentText(content) {
  if (content === null || content === undefined) return "";
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    let text = "";
    for (const part of content) {
      if (part && part.type === "text" && typeof part.text === "string") text += part.text;
      else throw new Error("unsupported content part: only text parts are accepted");
    }
    return text;
  }
  throw new Error("invalid 'content' type: expected a string or an array of text parts");
}

// Throws on a malformed message list (the caller answers 400).
export function chatmlPrompt(messages) {
  if (!Array.isArray(messages)) throw new Error("'messages' is required and must be an array");
  let prompt = "";
  for (const message of messages) {
    if (message === null || typeof message !== "object" || typeof message.role !== "string")
      throw new Error("each message must be an object with a string 'role'");
    prompt += `<|im_start|>${message.role}\n${contentText(message.content)}<|im_end|>\n`;
  }
  return prompt + "<|im_start|>assistant\n";
}
