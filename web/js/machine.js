// The Machine page and the ready page that ends the first setup.

function machineStats(m) {
  return h('div', { class: 'stats' },
    stat('Memory', known(m.memory) ? `${Math.round(m.memory / 1024)} GiB` : '—'),
    stat('Free disk', known(m.diskFree) ? `${m.diskFree} GiB` : '—'),
    stat('Processor', `${m.arch || '—'} · ${m.cores || '—'} cores`));
}

// What the runtime is on each edition: a WSL2 distribution on Windows, the machine's own
// container engine on Linux.
const EDITION_TEXTS = {
  windows: {
    runtime: 'Uses a dedicated WSL2 distribution. Windows may ask you to restart.',
    restartTitle: 'Restart Windows',
    restart: 'Quorvelin will resume after Windows enables WSL2.',
  },
  linux: {
    runtime: 'Uses the container engine on this machine with a quota-backed storage file. '
      + 'Quorvelin asks for administrator rights once to set them up.',
    restartTitle: 'Restart this computer',
    restart: 'Quorvelin will resume after the restart.',
  },
};
const edition = (m) => (m.os === 'linux' ? 'linux' : 'windows');

function restartPanel(m) {
  const texts = EDITION_TEXTS[edition(m)];
  return panel(texts.restartTitle, h('p', {}, texts.restart));
}

function viewMachine(my) {
  const m = info.machine || {};
  const c = info.config && typeof info.config === 'object' ? info.config : null;
  const runtime = info.runtime;
  const installing = runtime === 'installing';
  const first = runtime !== 'ready';
  const parts = [
    first ? stepper(installing ? 2 : 1) : null,
    lead(installing ? 'Installing the runtime' : first ? 'Configure this machine' : 'Machine settings',
      installing ? 'You can close this tab. Quorvelin keeps working and saves its progress.'
        : 'Set aside memory and disk space for projects on this computer.'),
    machineStats(m),
  ];
  if (installing) {
    parts.push(panel('Installation progress',
      h('p', { class: 'progress-line' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), info.step || 'Preparing the runtime…')));
    show(parts, { narrow: first });
    const timer = setTimeout(() => { if (isCurrent(my)) render(); }, 1500);
    cleanup = () => clearTimeout(timer);
    return;
  }
  if (runtime === 'restart') parts.push(restartPanel(m));
  if (runtime === 'error') {
    parts.push(h('section', { class: 'panel attention' }, h('h2', {}, 'Installation needs attention'),
      h('pre', { class: 'error-text' }, info.step || 'Check the installation log.')));
  }
  parts.push(h('section', { class: 'panel' }, machineForm(m, c, runtime, first)));
  if (runtime === 'ready') parts.push(catalogPanel(my));
  show(parts, { narrow: first });
}

// The owner's choice of templates: the Static website alone (the default) or the engine's whole
// catalog, whose owner-only templates members still never see.
function catalogPanel(my) {
  const box = check('Offer every template of the catalog');
  box.input.disabled = true;
  api('catalog/full').then((reply) => {
    box.input.checked = Boolean(reply && reply.enabled);
    box.input.disabled = false;
  }, () => {});
  const setting = form({
    fields: [box, h('p', { class: 'note' },
      'Off: new projects use the Static website template. On: every template of the workload engine, '
      + 'game servers, databases and Git deployments included; owner-only templates stay yours.')],
    submit: 'Save catalog setting',
    action: async () => {
      const reply = await api('catalog/full', { enabled: box.input.checked });
      if (!isCurrent(my)) return;
      notice(reply.enabled ? 'Every template of the catalog is offered.' : 'Only the Static website template is offered.');
    },
  });
  return h('section', { class: 'panel' }, h('h2', {}, 'Template catalog'), setting);
}

function machineForm(m, c, runtime, first) {
  const mode = pick('When to start', [
    { value: 'desktop', label: 'When I sign in' },
    { value: 'server', label: 'When the machine starts' },
  ], c && c.mode ? c.mode : m.headless ? 'server' : 'desktop');
  // The reservation is fixed once a run has ended ready; a failed first run may change it.
  const locked = Boolean(c) && runtime === 'ready';
  // On Linux the location is the install script's base directory: empty for /var/lib, or a
  // root-owned disk mounted directly beneath /mnt.
  const linux = edition(m) === 'linux';
  const storage = field('Storage location', {
    value: c && known(c.location) ? c.location : linux ? '' : m.storageBase || '', readOnly: locked,
    required: !linux, placeholder: linux ? '/var/lib' : undefined,
    note: linux ? 'Leave empty for /var/lib, or name a root-owned disk mounted directly beneath /mnt.'
      : 'Quorvelin creates a private runtime folder here.',
  });
  const memoryMax = known(m.memory) ? Math.min(65536, m.memory) : 65536;
  const memory = field('Project memory budget (MiB)', {
    type: 'number', value: c && known(c.memory) ? c.memory : m.recommendedMemory ?? 1024,
    min: 1024, max: memoryMax, step: 1, readOnly: locked, required: true,
  });
  const disk = field('Workload disk (GiB)', {
    type: 'number', value: c && known(c.disk) ? c.disk : 24, min: 10, max: 500, step: 1, readOnly: locked,
    required: true, note: 'Space is used as projects grow.',
  });
  const facts = h('ul', { class: 'facts' },
    h('li', {}, `Controller data · ${m.data || '—'}`),
    h('li', {}, `Runtime download · ${m.download || '—'}`),
    h('li', {}, EDITION_TEXTS[edition(m)].runtime));
  const submit = runtime === 'ready' ? 'Save startup setting' : runtime === 'error' ? 'Resume installation' : 'Install runtime';
  return form({
    fields: [h('div', { class: 'grid-2' }, mode, storage, memory, disk), facts],
    submit,
    action: async () => {
      await api('install', {
        mode: mode.value,
        memory: Number(memory.input.value),
        disk: Number(disk.input.value),
        location: locked && known(c.location) ? c.location : storage.input.value.trim(),
      });
      if (first) finished = true;
      render();
      if (!first) notice('Startup setting saved.');
    },
  });
}

function viewReady() {
  const go = (section) => () => leaveSetup(section);
  show([
    stepper(3),
    lead('Your machine is ready',
      'Projects start with local access. You can invite another user or publish a service whenever you need to.'),
    h('div', { class: 'ready-actions' },
      button('Create your first project', go('Projects'), { kind: 'primary' }),
      button('Invite a user', go('People')),
      button('Configure network access', go('Network access'))),
  ], { narrow: true });
}

