// A chat as a Markdown file the user saves: its title, the model's name and
// the date, then every turn under a heading of its own. The replies are
// written as the model wrote them (they are Markdown already); a reasoning
// section goes in folded, as a details block a reader opens if they want it.
const Transcript = (() => {
  const { t } = Page;

  const pad = (number) => String(number).padStart(2, '0');

  // 2026-12-17 15:42, in the computer's own time zone.
  function stamp(date) {
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  }

  // The chat as Markdown. messages: [{ role, content, thinking }]; failed
  // replies with no text are left out.
  function markdown({ title, modelName, messages, date = new Date() }) {
    const parts = [`# ${title}`, `${t('chat.file_model')}: ${modelName}  \n${t('chat.file_date')}: ${stamp(date)}`];
    for (const message of messages) {
      if (message.role === 'user') {
        parts.push(`## ${t('chat.file_you')}`, message.content);
        continue;
      }
      if (message.content === '' && !message.thinking) continue;
      parts.push(`## ${modelName}`);
      if (message.thinking) {
        parts.push(`<details>\n<summary>${t('chat.thinking')}</summary>\n\n${message.thinking}\n\n</details>`);
      }
      if (message.content !== '') parts.push(message.content);
    }
    return `${parts.join('\n\n')}\n`;
  }

  // A file name from the chat's title: no path separators or control
  // characters, not hidden, not too long.
  function fileName(title) {
    const cleaned = title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, ' ').replace(/\s+/g, ' ').trim()
      .replace(/^[.\s]+/, '').slice(0, 60).trim();
    return `${cleaned || t('chat.new')}.md`;
  }

  return Object.freeze({ markdown, fileName, stamp });
})();
