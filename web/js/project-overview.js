// The project's Overview tab: live state, lifecycle buttons, ports, statistics with their
// recent history, and deletion.

const CHART_WINDOW_MS = 5 * 60 * 1000;
const MIB = 1024 * 1024;
// Recent samples per project, so that the charts keep their history across redraws.
const statsHistory = new Map();

function shownStatus(project, state) {
  if (!state) return project.status;
  if (state.running) return state.ready ? 'Running' : 'Starting';
  if (state.exists) return 'Stopped';
  return project.status;
}

// Reads one stats message; null when it is not a usable sample.
function readSample(text) {
  let sample;
  try {
    sample = JSON.parse(text);
  } catch {
    return null;
  }
  if (!sample || typeof sample !== 'object') return null;
  const cpu = Number.isFinite(sample.cpu) ? sample.cpu : null;
  const mem = Number.isFinite(sample.memUsed) ? sample.memUsed / MIB : null;
  return cpu === null && mem === null ? null : { cpu, mem };
}

function remember(id, sample, now) {
  const history = statsHistory.get(id) || { cpu: [], mem: [] };
  statsHistory.set(id, history);
  for (const key of ['cpu', 'mem']) {
    const points = history[key];
    if (sample[key] !== null) points.push([now, sample[key]]);
    while (points.length && points[0][0] < now - CHART_WINDOW_MS) points.shift();
  }
  return history;
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, String(value));
  el.append(...children);
  return el;
}

// A small line chart of the last few minutes; `ceiling` is the least top of its scale.
function chart(label, ceiling) {
  const width = 240;
  const height = 56;
  const area = svg('path', { class: 'chart-area' });
  const line = svg('path', { class: 'chart-line' });
  const title = svg('title', {});
  const el = svg('svg', { class: 'chart', viewBox: `0 0 ${width} ${height}`, preserveAspectRatio: 'none', role: 'img', 'aria-label': label },
    title, svg('line', { class: 'chart-base', x1: 0, y1: height - 0.5, x2: width, y2: height - 0.5 }), area, line);
  el.draw = (points, now, describe) => {
    const top = Math.max(ceiling, ...points.map(([, v]) => v)) || 1;
    const x = (t) => (width * (t - (now - CHART_WINDOW_MS))) / CHART_WINDOW_MS;
    const y = (v) => height - 1 - ((height - 4) * Math.max(0, v)) / top;
    const coords = points.map(([t, v]) => `${x(t).toFixed(1)},${y(v).toFixed(1)}`);
    line.setAttribute('d', coords.length ? `M${coords.join('L')}` : '');
    area.setAttribute('d', coords.length > 1
      ? `M${x(points[0][0]).toFixed(1)},${height}L${coords.join('L')}L${x(points[points.length - 1][0]).toFixed(1)},${height}Z` : '');
    title.textContent = `${label}, last 5 minutes: ${describe}`;
    el.setAttribute('aria-label', title.textContent);
    el.dataset.points = String(points.length);
  };
  return el;
}

function portRow(port) {
  const address = `127.0.0.1:${port.port}`;
  const link = port.http && location.hostname === '127.0.0.1'
    ? h('a', { href: `http://${address}`, target: '_blank', rel: 'noopener noreferrer' }, `Open ${address}`)
    : h('code', {}, address);
  return h('li', { class: 'row port-row' }, h('span', { class: 'row-main' }, h('strong', {}, `${port.internal}/${port.proto}`)), link);
}

function tunnelHint(project) {
  const m = info.machine || {};
  const tcp = (project.ports || []).filter((port) => port.proto === 'tcp');
  if (!m.headless || !tcp.length) return null;
  const command = ['ssh -N', ...tcp.map((port) => `-L ${port.port}:127.0.0.1:${port.port}`), m.sshDestination].join(' ');
  return h('div', { class: 'tunnel' },
    h('p', {}, 'To open this project from your computer, start a second SSH tunnel using the same login as the dashboard.'),
    h('pre', { class: 'command' }, command));
}

// While a project is starting, its state is read again this often, a bounded number of times;
// only the project on screen is watched, so one open tab asks one question at a time.
const STATE_POLL_MS = 1500;
const STATE_POLLS = 40;
// Shown while the action's request runs (a stop waits for the container to end).
const BUSY_STATUS = { start: 'Starting…', stop: 'Stopping…', restart: 'Restarting…', retry: 'Starting…' };

const statusBadgeKind = (status) => (status === 'Running' ? 'accent' : status === 'error' ? 'danger' : '');

async function readState(project) {
  try {
    return await act(project, 'state');
  } catch {
    return null;  // the stored status stands in for a state the engine could not give
  }
}

// Still on its way: created but not deployed, or running and not yet answering.
const settling = (project, state) => project.status === 'creating' || Boolean(state && state.running && !state.ready);

async function tabOverview(my, project, area) {
  let state = await readState(project);
  if (!isCurrent(my)) return;
  const running = state ? Boolean(state.running) : project.status === 'running';
  const statusLine = h('p', { class: 'status-line', 'aria-live': 'polite' });
  let busy = null;
  const paintStatus = () => {
    const status = busy ? BUSY_STATUS[busy] : shownStatus(project, state);
    statusLine.replaceChildren(badge(status, busy ? 'pending' : statusBadgeKind(status)));
  };
  paintStatus();
  const run = (name) => async () => {
    busy = name;
    paintStatus();
    for (const other of area.querySelectorAll('.project-actions button')) other.disabled = true;
    try {
      await act(project, name);
    } finally {
      busy = null;
      if (isCurrent(my)) {
        paintStatus();
        for (const other of area.querySelectorAll('.project-actions button')) other.disabled = false;
      }
    }
    if (isCurrent(my)) render();
  };
  const actions = project.status === 'error' ? [button('Retry', run('retry'), { kind: 'primary' })]
    : running ? [button('Stop', run('stop')), button('Restart', run('restart'))]
      : [button('Start', run('start'), { kind: 'primary' })];
  watchState(my, project, running, () => state, (fresh) => {
    state = fresh;
    if (!busy) paintStatus();
  });

  const parts = [
    h('div', { class: 'actions project-actions' }, actions),
    panel('Runtime',
      statusLine,
      (project.ports || []).length ? h('ul', { class: 'rows' }, project.ports.map(portRow)) : null,
      tunnelHint(project),
      project.error ? h('pre', { class: 'error-text' }, project.error) : null),
  ];
  // The figures of the project's limits and storage, which the engine knows.
  const usage = act(project, 'usage').catch(() => null);
  if (running) parts.push(statsPanel(project, usage));
  parts.push(storagePanel(project, usage));
  parts.push(h('div', { class: 'danger-zone' }, button('Delete project', async () => {
    const accepted = await confirmDialog({
      title: `Delete ${project.name}?`,
      text: 'Its containers, files, backups and network rules will be removed.',
      accept: 'Delete project', danger: true,
    });
    if (!accepted) return;
    await act(project, 'delete');
    selection = null;
    render();
  }, { kind: 'danger' })));
  add(area, parts);
}

// Reads the state again while the project settles; a change between running and not running
// (or a finished creation) draws the whole tab again, since its buttons and panels follow it.
function watchState(my, project, running, current, update) {
  let polls = 0;
  let timer = 0;
  const next = () => {
    if (settling(project, current()) && polls++ < STATE_POLLS) timer = setTimeout(poll, STATE_POLL_MS);
  };
  const poll = async () => {
    const fresh = await readState(project);
    if (!isCurrent(my)) return;
    if (fresh && (Boolean(fresh.running) !== running || (project.status === 'creating' && fresh.exists))) {
      render();
      return;
    }
    if (fresh) update(fresh);
    next();
  };
  onCleanup(() => clearTimeout(timer));
  next();
}

const tenth = (value) => Math.round(value * 10) / 10;
const cores = (limit) => `${limit} ${limit === 1 ? 'core' : 'cores'}`;

function statsPanel(project, usage) {
  const cpuValue = h('strong', {}, '—');
  const memValue = h('strong', {}, '—');
  const cpuLabel = h('span', { class: 'stat-label' }, 'CPU');
  const cpuChart = chart('CPU', 100);
  const memChart = chart('Memory', Number(project.memory) || 0);
  const figure = (label, value, drawing) => h('div', { class: 'stat live-stat' },
    typeof label === 'string' ? h('span', { class: 'stat-label' }, label) : label, value, drawing);
  // Samples count 100% per core; against a limit they show the share of it that is used.
  let limit = 0;
  let last = null;
  const share = (cpu) => (limit > 0 ? tenth(cpu / limit) : cpu);
  const redraw = (history, now) => {
    cpuChart.draw(history.cpu.map(([t, v]) => [t, share(v)]), now, cpuValue.textContent);
    memChart.draw(history.mem, now, memValue.textContent);
  };
  const history = statsHistory.get(project.id);
  if (history) redraw(remember(project.id, { cpu: null, mem: null }, Date.now()), Date.now());
  usage.then((figures) => {
    const cpuLimit = figures && Number(figures.cpuLimit);
    if (!(cpuLimit > 0)) return;
    limit = cpuLimit;
    cpuLabel.textContent = `CPU of ${cores(limit)}`;
    if (last !== null) cpuValue.textContent = `${share(last)}%`;
    const now = Date.now();
    redraw(remember(project.id, { cpu: null, mem: null }, now), now);
  });
  live(project, 'stats', (text) => {
    const sample = readSample(text);
    if (!sample) return;
    if (sample.cpu !== null) {
      last = sample.cpu;
      cpuValue.textContent = `${share(sample.cpu)}%`;
    }
    if (sample.mem !== null) memValue.textContent = `${Math.round(sample.mem)} MiB`;
    const now = Date.now();
    redraw(remember(project.id, sample, now), now);
  });
  return h('section', { class: 'panel' }, h('h2', {}, 'Usage'),
    h('div', { class: 'stats live-stats' }, figure(cpuLabel, cpuValue, cpuChart), figure('Memory', memValue, memChart)),
    h('p', { class: 'note' }, 'Charts show the last 5 minutes.'));
}

// The project's storage use against its allowance, and plainly when the runtime cannot hold a
// project to it.
function storagePanel(project, usage) {
  const allowance = Number(project.storage) || 0;
  const value = h('strong', {}, '—');
  const meter = h('meter', { class: 'storage-meter', min: 0, max: allowance * 1024, value: 0, 'aria-label': 'Storage used' });
  const note = h('p', { class: 'note' });
  usage.then((figures) => {
    if (!figures) return;
    const used = Number.isFinite(figures.diskMb) ? figures.diskMb : null;
    value.textContent = used === null ? `— of ${allowance} GiB` : `${used} MiB of ${allowance} GiB`;
    if (used !== null) meter.value = Math.min(used, allowance * 1024);
    note.textContent = figures.storageEnforced === false
      ? `This runtime cannot enforce the storage allowance: the project can grow past ${allowance} GiB.`
      : '';
    note.hidden = !note.textContent;
  });
  note.hidden = true;
  return h('section', { class: 'panel' }, h('h2', {}, 'Storage'),
    h('div', { class: 'stat' }, h('span', { class: 'stat-label' }, 'Used'), value, meter), note);
}
