// The project's Logs tab: the container's log, live, keeping only the most recent text.

const LOG_LIMIT = 65536;

function tabLogs(my, project, area) {
  const box = h('pre', { class: 'log', tabindex: '0', 'aria-label': 'Project log', 'aria-live': 'off' }, 'Connecting…');
  let text = null;
  add(area, h('section', { class: 'panel' }, h('h2', {}, 'Logs'), box));
  live(project, 'logs', (chunk) => {
    text = text === null ? chunk : text + chunk;
    if (text.length > LOG_LIMIT) text = text.slice(text.length - LOG_LIMIT);
    box.textContent = text;
    box.scrollTop = box.scrollHeight;
  });
}
