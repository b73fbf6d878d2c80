// The project's Console tab: a terminal in the container on the embedded xterm.js.

let terminalLibrary = null;

// Loads the terminal's style sheet and script once per page.
function loadTerminal() {
  if (!terminalLibrary) {
    terminalLibrary = new Promise((resolve, reject) => {
      document.head.append(h('link', { rel: 'stylesheet', href: '/xterm.css' }));
      const script = h('script', { src: '/xterm.js' });
      script.addEventListener('load', () => (window.Terminal ? resolve(window.Terminal) : reject(new Error('Could not open the terminal.'))));
      script.addEventListener('error', () => {
        terminalLibrary = null;
        script.remove();
        reject(new Error('Could not open the terminal.'));
      });
      document.head.append(script);
    });
  }
  return terminalLibrary;
}

// Columns for a box of that width: 8 pixels a column, two kept free, between 20 and 220.
const terminalColumns = (width) => Math.min(220, Math.max(20, Math.floor(width / 8) - 2));

async function tabConsole(my, project, area) {
  const box = h('div', { class: 'terminal-box' });
  add(area, h('section', { class: 'panel' }, h('h2', {}, 'Console'), box));
  let Terminal;
  try {
    Terminal = await loadTerminal();
  } catch (error) {
    if (isCurrent(my)) box.replaceWith(h('p', { class: 'error-text' }, error.message));
    return;
  }
  if (!isCurrent(my)) return;
  const term = new Terminal({
    cols: 80, rows: 22, scrollback: 1200, screenReaderMode: true, fontSize: 13,
    theme: { background: '#101010', foreground: '#f1f3ef', cursor: '#3ecf6e' },
  });
  term.open(box);
  let socket = null;
  let columns = 0;
  const send = (message) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  };
  // After `exit` or a dropped connection the same terminal can start a new session.
  const again = h('div', { class: 'actions terminal-actions', hidden: true },
    button('Reconnect', async () => {
      connect();
      term.focus();
    }, { kind: 'primary' }));
  box.after(again);
  function connect() {
    again.hidden = true;
    socket = live(project, 'terminal', (text) => term.write(text));
    // A size measured before the stream opened was not sent; it follows the session token.
    socket.addEventListener('open', () => {
      if (columns) send({ t: 'resize', cols: columns, rows: 22 });
    });
    socket.addEventListener('close', () => {
      if (isCurrent(my)) again.hidden = false;
    });
  }
  connect();
  const input = term.onData((data) => send({ t: 'input', d: data }));
  const watcher = new ResizeObserver(() => {
    const wanted = terminalColumns(box.getBoundingClientRect().width);
    if (wanted === columns) return;
    columns = wanted;
    term.resize(columns, 22);
    send({ t: 'resize', cols: columns, rows: 22 });
  });
  watcher.observe(box);
  onCleanup(() => {
    watcher.disconnect();
    input.dispose();
    term.dispose();
  });
  term.focus();
}
