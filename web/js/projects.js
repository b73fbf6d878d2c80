// The Projects page: the project list, project creation from the catalog, and the project
// detail whose tabs live in the project-*.js files.

// null: the list; '': the template catalog; a template key: that template's form.
let composing = null;

const PROJECT_TABS = {
  'Overview': tabOverview,
  'Files': tabFiles,
  'Logs': tabLogs,
  'Console': tabConsole,
  'Backups': tabBackups,
};

// One project action: POST /api/projects/<id>/<name>.
function act(project, name, body) {
  return api(`projects/${encodeURIComponent(project.id)}/${name}`, body || {});
}

const statusKind = (status) => (status === 'running' ? 'accent' : status === 'error' ? 'danger' : '');

async function viewProjects(my) {
  const ready = info.runtime === 'ready';
  if (composing !== null && ready) return composing === '' ? viewCatalog(my) : viewTemplate(my, composing);
  composing = null;
  const offline = info.user.owner ? 'Open Machine to finish setting up the runtime.'
    : 'Ask the owner to finish installing the workload engine.';
  const header = lead('Projects', 'Manage the services running on this machine.',
    button('New project', async () => {
      // Templates come from the workload engine, so there is nothing to choose from yet.
      if (!ready) throw new Error(offline);
      composing = '';
      selection = null;
      render();
    }, { kind: 'primary' }));
  if (!ready) {
    return show([header, h('section', { class: 'panel offline' }, h('h2', {}, 'Workload engine offline'), h('p', {}, offline))]);
  }
  const projects = await api('projects');
  if (!isCurrent(my)) return;
  const list = Array.isArray(projects) ? projects : [];
  const selected = selection === null ? null : list.find((project) => project.id === selection);
  if (selected) return viewProjectDetail(my, selected);
  selection = null;
  const rows = h('ul', { class: 'rows' });
  const empty = h('p', { class: 'empty' }, 'You haven’t created a project yet.');
  const fill = (fresh) => {
    drawRows(rows, fresh);
    rows.hidden = !fresh.length;
    empty.hidden = fresh.length > 0;
  };
  fill(list);
  show([header, panel(info.user.owner ? 'All projects' : 'Your projects', rows, empty)]);
  keepListCurrent(my, fill);
}

// The list is read again while it is shown, so a project that someone else stopped, started or
// deleted shows as it is; a hidden page asks nothing.
const LIST_REFRESH_MS = 4000;

function keepListCurrent(my, fill) {
  let timer = 0;
  const refresh = async () => {
    if (!document.hidden) {
      try {
        // A runtime that stopped answering takes the list away rather than leave stale statuses.
        const now = await api('overview');
        if (!isCurrent(my)) return;
        if (now && now.runtime !== 'ready') return render();
        const fresh = await api('projects');
        if (!isCurrent(my)) return;
        if (Array.isArray(fresh)) fill(fresh);
      } catch {
        // The next round tries again; the rows shown stay as they were.
      }
    }
    if (isCurrent(my)) timer = setTimeout(refresh, LIST_REFRESH_MS);
  };
  timer = setTimeout(refresh, LIST_REFRESH_MS);
  onCleanup(() => clearTimeout(timer));
}

// Redraws rows in place, keyed by project, so a refresh keeps the focus where it was.
function drawRows(rows, list) {
  const before = new Map([...rows.children].map((li) => [li.dataset.id, li]));
  rows.replaceChildren(...list.map((project) => {
    const li = before.get(project.id) || h('li', { 'data-id': project.id },
      h('button', { type: 'button', class: 'row row-button', onclick: () => openProject(project.id) }));
    li.firstChild.replaceChildren(...rowContent(project));
    return li;
  }));
}

function openProject(id) {
  selection = id;
  tab = 'Overview';
  render();
}

// Whose project it is, for the owner, who sees everyone's.
function ownerLabel(project) {
  if (!info.user.owner || !known(project.owner)) return null;
  return h('span', { class: 'owner-label' }, project.owner === info.user.name ? 'Owner: you' : `Owner: ${project.owner}`);
}

function rowContent(project) {
  return [
    h('span', { class: 'glyph', 'aria-hidden': 'true' }, initial(project.name)),
    h('span', { class: 'row-main' }, h('strong', {}, project.name),
      h('span', { class: 'muted' }, `${project.preset} · ${project.memory} MiB`), ownerLabel(project)),
    badge(project.status, statusKind(project.status)),
    h('span', { class: 'arrow', 'aria-hidden': 'true' }, '→'),
  ];
}

function backTo(label, action) {
  return h('div', { class: 'back' }, button(label, async () => action(), { kind: 'ghost' }));
}

const toList = () => {
  composing = null;
  selection = null;
  render();
};

// ---------------------------------------------------------------------------------------------
// New project

async function viewCatalog(my) {
  const catalog = await api('catalog');
  if (!isCurrent(my)) return;
  const templates = Array.isArray(catalog) ? catalog : [];
  const tiles = templates.map((template) => {
    const tile = h('li', {}, h('button', {
      type: 'button', class: 'tile',
      onclick: () => {
        composing = template.key;
        render();
      },
    }, h('strong', {}, template.name), h('span', { class: 'muted' }, `${template.category} · ${template.memLimitMb} MiB`)));
    tile.dataset.match = `${template.name} ${template.category}`.toLowerCase();
    return tile;
  });
  const none = h('p', { class: 'empty', hidden: tiles.length > 0 }, 'No template matches.');
  const search = field('Find a template', { type: 'search', autocomplete: 'off' });
  search.input.addEventListener('input', () => {
    const wanted = search.input.value.toLowerCase();
    let shown = 0;
    for (const tile of tiles) {
      tile.hidden = !tile.dataset.match.includes(wanted);
      if (!tile.hidden) shown++;
    }
    none.hidden = shown > 0;
  });
  show([
    backTo('← Projects', toList),
    lead('Create a project', 'Choose a template to see its settings and resource requirements.'),
    search,
    h('ul', { class: 'tiles' }, tiles),
    none,
  ]);
  search.input.focus();
}

const isTicked = (value) => value === 'on' || value === 'true';

// One control per template field; `value()` reads it back as the text the agent expects.
function templateControl(spec) {
  const label = spec.label || spec.key;
  if (spec.type === 'checkbox') {
    const box = check(label, { checked: isTicked(String(spec.defaultValue ?? '')) });
    return { el: box, value: () => (box.input.checked ? 'true' : 'false') };
  }
  const options = Array.isArray(spec.options) ? spec.options : [];
  if (options.length) {
    const choice = pick(label, options.map((o) => ({ value: String(o.value), label: o.label ?? String(o.value) })),
      known(spec.defaultValue) ? String(spec.defaultValue) : String(options[0].value));
    return { el: choice, value: () => choice.value };
  }
  // A secret never shows while it is typed.
  const type = spec.secret ? 'password' : ['password', 'textarea', 'number'].includes(spec.type) ? spec.type : 'text';
  const input = field(label, {
    type, note: spec.help || null, placeholder: spec.placeholder || null, required: Boolean(spec.required),
    value: known(spec.defaultValue) ? String(spec.defaultValue) : undefined,
    autocomplete: type === 'password' ? 'new-password' : 'off',
  });
  return { el: input, value: () => input.input.value };
}

async function viewTemplate(my, key) {
  const catalog = await api('catalog');
  if (!isCurrent(my)) return;
  const template = (Array.isArray(catalog) ? catalog : []).find((t) => t.key === key);
  if (!template) {
    composing = '';
    return viewCatalog(my);
  }
  const name = field('Project name', { value: template.name, required: true, maxlength: 64, autocomplete: 'off' });
  const storage = field('Storage allowance (GiB)', { type: 'number', value: 3, min: 1, max: 500, step: 1, required: true });
  const controls = (Array.isArray(template.fields) ? template.fields : []).map((spec) => [spec.key, templateControl(spec)]);
  const create = form({
    fields: [
      h('div', { class: 'grid-2' }, name, storage),
      h('div', { class: 'stats' }, stat('Memory', `${template.memLimitMb} MiB`), stat('CPU limit', `${template.cpuLimit} cores`)),
      controls.length ? h('div', { class: 'template-fields' }, controls.map(([, control]) => control.el)) : null,
    ],
    submit: 'Create project',
    action: async () => {
      const values = {};
      for (const [fieldKey, control] of controls) values[fieldKey] = control.value();
      const reply = await api('projects', { name: name.input.value, key: template.key, storage: Number(storage.input.value), values });
      composing = null;
      selection = reply.id;
      tab = 'Overview';
      render();
    },
  });
  show([
    backTo('← Templates', () => {
      composing = '';
      render();
    }),
    lead(template.name, template.description),
    h('section', { class: 'panel' }, create),
  ]);
}

// ---------------------------------------------------------------------------------------------
// Project detail

function viewProjectDetail(my, project) {
  if (!PROJECT_TABS[tab]) tab = 'Overview';
  const tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Project views' },
    Object.keys(PROJECT_TABS).map((name) => h('button', {
      type: 'button', role: 'tab', class: 'tab', 'aria-selected': String(name === tab),
      onclick: () => {
        if (name === tab) return;
        tab = name;
        render();
      },
    }, name)));
  // Arrow keys, Home and End move between the tabs; Enter or Space opens one.
  tabs.addEventListener('keydown', (event) => {
    const all = [...tabs.querySelectorAll('[role="tab"]')];
    const at = all.indexOf(document.activeElement);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: all.length - 1 }[event.key];
    if (at < 0 || to === undefined) return;
    event.preventDefault();
    all[(to + all.length) % all.length].focus();
  });
  const area = h('div', { class: 'tab-panel', role: 'tabpanel', 'aria-label': tab });
  requestAnimationFrame(() => scrollStrip(tabs, tabs.querySelector('[aria-selected="true"]')));
  show([
    backTo('← Projects', toList),
    lead(project.name, `${project.preset} · ${project.memory} MiB memory · ${project.storage} GiB storage`),
    ownerLabel(project),
    tabs,
    area,
  ]);
  return PROJECT_TABS[tab](my, project, area);
}
