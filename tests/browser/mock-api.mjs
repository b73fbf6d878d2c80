// Stands in for the controller's project routes and streams on one page, so that the project
// views can be driven through states a real engine gives only rarely (unreadable state, long
// logs, split characters, binary files). Everything else still reaches the real controller.

const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// An action handler's thrown { status, error } becomes that reply.
export class Refusal {
  constructor(error, status = 400) {
    this.error = error;
    this.status = status;
  }
}

export async function mockProjectApi(page, model) {
  const calls = [];
  const handlers = [];
  let stopped = false;
  // A reply that fails after stop() (the route was given back meanwhile) is no fault of the
  // page; any other failure is reported with the page's problems.
  const on = async (pattern, handler) => {
    const guarded = async (route) => {
      try {
        await handler(route);
      } catch (failure) {
        if (!stopped) page.problems.push(`stand-in reply for ${route.request().url()}: ${failure.message}`);
      }
    };
    handlers.push([pattern, guarded]);
    await page.route(pattern, guarded);
  };
  await on('**/api/overview', async (route) => {
    const reply = await route.fetch();
    const body = await reply.json();
    if (body.user) {
      body.runtime = 'ready';
      if (model.overview) model.overview(body);
    }
    await route.fulfill({ response: reply, json: body });
  });
  await on('**/api/catalog', (route) => json(route, 200, model.catalog || []));
  await on('**/api/projects', async (route) => {
    if (route.request().method() === 'GET') return json(route, 200, model.projects);
    const body = route.request().postDataJSON();
    calls.push(['create', body]);
    return json(route, 200, model.create ? model.create(body) : { id: 'new-project' });
  });
  await on((url) => /^\/api\/projects\/[^/]+\/[^/]+$/.test(url.pathname), async (route) => {
    const url = new URL(route.request().url());
    const [, , , id, name] = url.pathname.split('/');
    // An upload's body is the archive itself.
    const body = name === 'upload'
      ? { bytes: route.request().postDataBuffer(), mode: url.searchParams.get('mode'), type: route.request().headers()['content-type'] }
      : route.request().postDataJSON();
    calls.push([name, body, id]);
    try {
      return json(route, 200, await model.act(name, body || {}, id));
    } catch (failure) {
      if (failure instanceof Refusal) return json(route, failure.status, { error: failure.error });
      throw failure;
    }
  });
  // WebSocket routes cannot be removed, so one route per page asks the current model.
  if (!page.streamRouted) {
    page.streamRouted = true;
    await page.routeWebSocket((url) => Boolean(page.streamModel) && url.pathname.startsWith('/api/stream/'), (ws) => {
      const [, , , id, scope] = new URL(ws.url()).pathname.split('/');
      page.streamModel(ws, scope, id);
    });
  }
  page.streamModel = model.stream || null;
  return {
    calls,
    named: (name) => calls.filter(([n]) => n === name).map(([, body]) => body),
    async stop() {
      stopped = true;
      page.streamModel = null;
      for (const [pattern, handler] of handlers) await page.unroute(pattern, handler);
    },
  };
}

// A stream socket as the page sees it: the first message it sent, everything after, its closing.
export function recordStream(ws) {
  const seen = { first: null, later: [], closed: false };
  ws.onMessage((message) => {
    if (seen.first === null) seen.first = message;
    else seen.later.push(message);
  });
  ws.onClose(() => { seen.closed = true; });
  return seen;
}
