// Live streams of a project (logs, terminal, stats) through the controller's WebSocket relay.

// Adds a stop function to the current view's cleanup, which the next render runs.
function onCleanup(stop) {
  const before = cleanup;
  cleanup = () => {
    try {
      before();
    } finally {
      stop();
    }
  };
}

// Opens the stream; `consume` receives text. The session token is the first message because a
// browser cannot put headers on a WebSocket upgrade.
function live(project, scope, consume) {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(`${scheme}${location.host}/api/stream/${encodeURIComponent(project.id)}/${scope}`);
  socket.binaryType = 'arraybuffer';
  // Streaming mode joins a character whose bytes arrive in two messages.
  const decoder = new TextDecoder('utf-8');
  let stopped = false;
  socket.addEventListener('open', () => {
    if (!stopped) socket.send(access);
  });
  socket.addEventListener('message', (event) => {
    if (stopped) return;
    if (typeof event.data === 'string') {
      consume(event.data);
      return;
    }
    const text = decoder.decode(new Uint8Array(event.data), { stream: true });
    if (text) consume(text);
  });
  socket.addEventListener('close', () => {
    if (stopped) return;
    stopped = true;
    if (scope !== 'stats') consume('\nConnection closed.\n');
  });
  onCleanup(() => {
    stopped = true;
    socket.close();
  });
  return socket;
}
