'use strict';
// Quorvelin Local dashboard. One script draws every view from the controller's JSON API;
// the page itself only carries the skeleton in index.html.

// ---------------------------------------------------------------------------------------------
// State

let access = sessionStorage.getItem('access') || '';
let setup = '';
let invite = '';
let info = null;
let page = 'Projects';
let selection = null;
let tab = 'Overview';
let finished = false;
let epoch = 0;
let cleanup = () => {};

const SECTIONS = {
  owner: ['Projects', 'Machine', 'People', 'Network access'],
  member: ['Projects'],
};
const SETUP_STEPS = ['Owner', 'Machine', 'Install', 'Access'];
const NOT_JSON = 'The local controller could not complete this request.';

const byId = (id) => document.getElementById(id);
let uid = 0;
const nextId = (prefix) => `${prefix}-${++uid}`;

// ---------------------------------------------------------------------------------------------
// Elements

// h('div', {class: 'x', onclick: fn}, child, [children], 'text'): attributes, listeners, children.
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'value' || key === 'checked' || key === 'readOnly') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  add(el, children);
  return el;
}

function add(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : String(child));
  }
  return parent;
}

// Replaces the main area; keeps keyboard users inside it when their focus was there.
function show(nodes, { narrow = false, compact = false } = {}) {
  const main = byId('main');
  const focusInside = main.contains(document.activeElement);
  main.classList.toggle('narrow', narrow);
  main.classList.toggle('compact', compact);
  main.replaceChildren();
  add(main, [nodes]);
  if (focusInside || document.activeElement === document.body) main.focus({ preventScroll: true });
}

// ---------------------------------------------------------------------------------------------
// API

function rememberAccess(token) {
  access = token || '';
  if (access) sessionStorage.setItem('access', access);
  else sessionStorage.removeItem('access');
}

async function api(path, body) {
  const held = access;
  const headers = { 'Content-Type': 'application/json' };
  if (held) headers.Authorization = `Bearer ${held}`;
  const init = body === undefined ? { headers } : { method: 'POST', headers, body: JSON.stringify(body) };
  let reply;
  let status = 0;
  try {
    const res = await fetch(`/api/${path}`, init);
    status = res.status;
    try {
      reply = await res.json();
    } catch {
      reply = { error: NOT_JSON };
    }
    if (res.ok) return reply;
  } catch {
    reply = { error: NOT_JSON };
  }
  if (status === 401 && held) {
    rememberAccess('');
    render();
  }
  const message = reply && typeof reply.error === 'string' && reply.error ? reply.error : 'Request failed.';
  throw new Error(message);
}

// ---------------------------------------------------------------------------------------------
// Render loop and navigation

const isCurrent = (my) => my === epoch;

async function render() {
  const my = ++epoch;
  const stop = cleanup;
  cleanup = () => {};
  try {
    stop();
  } catch {
    // A view's cleanup must never block the next view.
  }
  try {
    const overview = await api('overview');
    if (!isCurrent(my)) return;
    info = overview || {};
    const user = info.user;
    if (user) {
      const allowed = user.owner ? SECTIONS.owner : SECTIONS.member;
      if (!allowed.includes(page)) page = 'Projects';
      if (user.owner && ['new', 'installing', 'restart'].includes(info.runtime) && page === 'Projects') page = 'Machine';
    }
    drawNav();
    drawAccount();
    if (!user) return viewSignIn(my);
    if (user.owner && finished && info.runtime === 'ready') return viewReady(my);
    await VIEWS[page](my);
  } catch (error) {
    if (isCurrent(my)) viewFailure(error);
  }
}

const VIEWS = {
  'Projects': viewProjects,
  'Machine': viewMachine,
  'People': viewPeople,
  'Network access': viewNetwork,
};

function openSection(section) {
  page = section;
  selection = null;
  tab = 'Overview';
  render();
}

// The brand and the ready page's buttons end the first setup; the navigation keeps it, so the
// ready page still appears once the installation finishes.
function leaveSetup(section) {
  finished = false;
  openSection(section);
}

function drawNav() {
  const nav = byId('nav');
  const user = info && info.user;
  const sections = user ? (user.owner ? SECTIONS.owner : SECTIONS.member) : [];
  nav.hidden = !user;
  byId('frame').classList.toggle('with-nav', Boolean(user));
  const key = sections.join('|');
  if (nav.dataset.key !== key) {
    nav.dataset.key = key;
    nav.replaceChildren(h('ul', {}, sections.map((section) =>
      h('li', {}, h('button', { type: 'button', class: 'nav-item', 'data-section': section, onclick: () => openSection(section) },
        h('span', { class: `nav-icon icon-${section.split(' ')[0].toLowerCase()}`, 'aria-hidden': 'true' }), section)))));
  }
  for (const item of nav.querySelectorAll('.nav-item')) {
    if (item.dataset.section === page) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
}

function drawAccount() {
  const area = byId('account');
  const name = info && info.user ? info.user.name : '';
  if (area.dataset.name === name) return;
  area.dataset.name = name;
  area.replaceChildren();
  if (!name) return;
  area.append(button(`${name} · Sign out`, signOut, { kind: 'ghost account-button' }));
}

async function signOut() {
  try {
    await api('logout', {});
  } catch {
    // The session is forgotten here either way.
  }
  rememberAccess('');
  sessionStorage.clear();
  location.reload();
}

// ---------------------------------------------------------------------------------------------
// Shared controls

// Runs its action once at a time; a failure becomes an error notice.
function button(label, action, { kind = '', busyLabel } = {}) {
  const el = h('button', { type: 'button', class: `btn ${kind}`.trim() }, label);
  let running = false;
  el.addEventListener('click', async (event) => {
    if (running) return;
    running = true;
    el.disabled = true;
    el.setAttribute('aria-busy', 'true');
    if (busyLabel) el.textContent = busyLabel;
    try {
      await action(event);
    } catch (error) {
      notice(error.message, { error: true });
    } finally {
      running = false;
      el.disabled = false;
      el.removeAttribute('aria-busy');
      if (busyLabel) el.textContent = label;
    }
  });
  return el;
}

function notice(text, { error = false } = {}) {
  const feedback = byId('feedback');
  const box = h('div', { class: error ? 'notice error' : 'notice' },
    h('span', { class: 'notice-mark', 'aria-hidden': 'true' }, error ? '!' : '✓'),
    h('p', {}, error ? h('span', { class: 'visually-hidden' }, 'Error: ') : null, text),
    h('button', { type: 'button', class: 'btn ghost small', onclick: () => feedback.replaceChildren() }, 'Dismiss'));
  feedback.replaceChildren(box);
}

// Labelled input; the wrapper carries the input as `.input`.
function field(label, { type = 'text', value, note, required, min, max, step, minlength, maxlength,
  autocomplete, readOnly, placeholder, name } = {}) {
  const id = nextId('field');
  const noteId = note ? `${id}-note` : null;
  const attrs = {
    id, name, value, required, min, max, step, minlength, maxlength, autocomplete, readOnly, placeholder,
    'aria-describedby': noteId, class: 'input',
  };
  const input = type === 'textarea' ? h('textarea', attrs) : h('input', { type, ...attrs });
  if (type === 'text' && autocomplete === 'username') {
    input.setAttribute('autocapitalize', 'none');
    input.setAttribute('spellcheck', 'false');
  }
  const wrap = h('div', { class: readOnly ? 'field locked' : 'field' },
    h('label', { for: id }, label), input, note ? h('p', { class: 'note', id: noteId }, note) : null);
  wrap.input = input;
  return wrap;
}

function check(label, { checked = false, onchange } = {}) {
  const id = nextId('check');
  const input = h('input', { type: 'checkbox', id, checked, onchange });
  const wrap = h('div', { class: 'check' }, input, h('label', { for: id }, label));
  wrap.input = input;
  return wrap;
}

// Single-choice list: a combobox button that opens a list box. Focus stays on the button and
// the highlighted option is announced through aria-activedescendant.
function pick(label, options, value, onChange) {
  const id = nextId('pick');
  let chosen = options.findIndex((option) => option.value === value);
  if (chosen < 0 && options.length) chosen = 0;
  let active = chosen;
  const labelEl = h('span', { class: 'label', id: `${id}-label` }, label);
  const trigger = h('button', {
    type: 'button', class: 'pick-button', id: `${id}-button`, role: 'combobox', 'aria-haspopup': 'listbox',
    'aria-expanded': 'false', 'aria-controls': `${id}-list`, 'aria-labelledby': `${id}-label`,
    'aria-disabled': options.length ? null : 'true',
  });
  const text = h('span', { class: 'pick-text' });
  trigger.append(text, h('span', { class: 'pick-caret', 'aria-hidden': 'true' }));
  const items = options.map((option, i) => h('li', {
    role: 'option', id: `${id}-option-${i}`, class: 'pick-option',
    onmousedown: (event) => event.preventDefault(),
    onclick: () => { choose(i); close(); },
  }, option.label));
  const list = h('ul', { class: 'pick-list', role: 'listbox', id: `${id}-list`, 'aria-labelledby': `${id}-label`, hidden: true }, items);
  const wrap = h('div', { class: 'field pick' }, labelEl, h('div', { class: 'pick-box' }, trigger, list));

  const isOpen = () => !list.hidden;
  function paint() {
    text.textContent = options.length ? options[chosen].label : 'None available';
    items.forEach((item, i) => {
      item.setAttribute('aria-selected', String(i === chosen));
      item.classList.toggle('active', i === active);
    });
    if (isOpen() && items[active]) {
      trigger.setAttribute('aria-activedescendant', items[active].id);
      items[active].scrollIntoView({ block: 'nearest' });
    } else {
      trigger.removeAttribute('aria-activedescendant');
    }
  }
  function openList() {
    if (!options.length || isOpen()) return;
    active = chosen;
    list.hidden = false;
    trigger.setAttribute('aria-expanded', 'true');
    paint();
  }
  function close() {
    if (!isOpen()) return;
    list.hidden = true;
    trigger.setAttribute('aria-expanded', 'false');
    paint();
  }
  function choose(i) {
    const changed = i !== chosen;
    chosen = i;
    active = i;
    paint();
    if (changed && onChange) onChange(options[i].value);
  }
  function move(to) {
    active = Math.max(0, Math.min(options.length - 1, to));
    paint();
  }

  trigger.addEventListener('click', () => (isOpen() ? close() : openList()));
  trigger.addEventListener('keydown', (event) => {
    if (!options.length) return;
    const steps = { ArrowDown: () => active + 1, ArrowUp: () => active - 1, Home: () => 0, End: () => options.length - 1 };
    if (steps[event.key]) {
      event.preventDefault();
      openList();
      move(steps[event.key]());
    } else if (event.key === 'Escape' && isOpen()) {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if ((event.key === 'Enter' || event.key === ' ') && isOpen()) {
      event.preventDefault();
      choose(active);
      close();
    } else if (event.key.length === 1 && /\S/.test(event.key)) {
      const letter = event.key.toLowerCase();
      const start = isOpen() ? active + 1 : chosen + 1;
      for (let n = 0; n < options.length; n++) {
        const i = (start + n) % options.length;
        if (options[i].label.toLowerCase().startsWith(letter)) {
          if (isOpen()) move(i);
          else choose(i);
          break;
        }
      }
    }
  });
  wrap.addEventListener('focusout', (event) => {
    if (!wrap.contains(event.relatedTarget)) close();
  });
  Object.defineProperty(wrap, 'value', { get: () => (options.length ? options[chosen].value : '') });
  wrap.trigger = trigger;
  paint();
  return wrap;
}

// A form with one primary submit button; a failure is written into its alert box.
function form({ fields, submit, action, extra }) {
  const alert = h('div', { class: 'alert', role: 'alert', hidden: true });
  const submitButton = h('button', { type: 'submit', class: 'btn primary' }, submit);
  const el = h('form', { class: 'form' }, fields, alert, h('div', { class: 'actions' }, submitButton, extra));
  let running = false;
  el.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (running) return;
    running = true;
    submitButton.disabled = true;
    submitButton.textContent = 'Working…';
    alert.hidden = true;
    alert.textContent = '';
    try {
      await action();
    } catch (error) {
      alert.textContent = error.message;
      alert.hidden = false;
    } finally {
      running = false;
      submitButton.disabled = false;
      submitButton.textContent = submit;
    }
  });
  return el;
}

// Modal confirmation in #overlay; resolves true when accepted, false when cancelled.
let closeOpenDialog = null;
function confirmDialog({ title, text, accept, danger = false }) {
  if (closeOpenDialog) closeOpenDialog(false);
  return new Promise((resolve) => {
    const overlay = byId('overlay');
    const returnTo = document.activeElement;
    const titleId = nextId('dialog-title');
    const textId = nextId('dialog-text');
    const cancelButton = h('button', { type: 'button', class: 'btn' }, 'Cancel');
    const acceptButton = h('button', { type: 'button', class: danger ? 'btn danger' : 'btn primary' }, accept);
    const lines = String(text || '').split('\n').map((line) => h('p', {}, line));
    const dialog = h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, 'aria-describedby': textId },
      h('h2', { id: titleId }, title), h('div', { id: textId, class: 'dialog-text' }, lines),
      h('div', { class: 'actions' }, cancelButton, acceptButton));
    const backdrop = h('div', { class: 'backdrop' });
    const blocked = [byId('top'), byId('frame')];

    function onKey(event) {
      if (event.key === 'Escape') {
        event.preventDefault();
        done(false);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        (document.activeElement === cancelButton ? acceptButton : cancelButton).focus();
      }
    }
    function done(accepted) {
      closeOpenDialog = null;
      document.removeEventListener('keydown', onKey, true);
      overlay.replaceChildren();
      overlay.classList.remove('open');
      for (const el of blocked) el.inert = false;
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
      resolve(accepted);
    }
    cancelButton.addEventListener('click', () => done(false));
    acceptButton.addEventListener('click', () => done(true));
    backdrop.addEventListener('click', () => done(false));
    document.addEventListener('keydown', onKey, true);
    for (const el of blocked) el.inert = true;
    overlay.replaceChildren(backdrop, dialog);
    overlay.classList.add('open');
    closeOpenDialog = done;
    cancelButton.focus();
  });
}

function lead(title, description, action) {
  return h('div', { class: 'lead' },
    h('div', { class: 'lead-text' }, h('h1', {}, title), description ? h('p', {}, description) : null),
    action ? h('div', { class: 'lead-action' }, action) : null);
}

function stat(label, value) {
  return h('div', { class: 'stat' }, h('span', { class: 'stat-label' }, label), h('strong', {}, value));
}

function stepper(current) {
  return h('ol', { class: 'stepper', 'aria-label': 'Setup progress' }, SETUP_STEPS.map((name, i) =>
    h('li', { class: i <= current ? 'active' : null, 'aria-current': i === current ? 'step' : null }, name)));
}

function panel(title, ...children) {
  return h('section', { class: 'panel' }, title ? h('h2', {}, title) : null, children);
}

const muted = (text) => h('p', { class: 'muted' }, text);
const badge = (text, kind = '') => h('span', { class: `badge ${kind}`.trim() }, text);

// ---------------------------------------------------------------------------------------------
// Sign-in and account creation

function viewSignIn() {
  const joining = Boolean(invite) && !access;
  const creating = !info.claimed || joining;
  const title = joining ? 'Accept your invitation' : creating ? 'Create your owner account' : 'Sign in to Quorvelin';
  const description = creating ? 'Your username and password are stored on this machine.'
    : 'Use the account you created on this installation.';
  const top = [info.claimed ? null : stepper(0), lead(title, description)];
  if (!info.claimed && !setup) {
    return show([top, panel('Open your private setup link',
      h('p', {}, 'Open the Quorvelin launcher on this machine, or run ', h('code', {}, 'quorvelin link'), ' in its terminal.'))],
    { narrow: true });
  }
  const username = field('Username', { autocomplete: 'username', required: true, maxlength: 48, name: 'username' });
  const password = field('Password', {
    type: 'password', required: true, name: 'password',
    autocomplete: creating ? 'new-password' : 'current-password',
    note: creating ? 'Use at least 12 characters.' : null, minlength: creating ? 12 : null,
  });
  const confirm = creating ? field('Confirm password', {
    type: 'password', required: true, autocomplete: 'new-password', minlength: 12, name: 'confirm',
  }) : null;
  const submit = async () => {
    if (creating && password.input.value !== confirm.input.value) throw new Error('The passwords differ.');
    const reply = await api(creating ? 'account' : 'login', {
      username: username.input.value, password: password.input.value, token: joining ? invite : setup,
    });
    rememberAccess(reply.token);
    invite = '';
    setup = '';
    sessionStorage.removeItem('invite');
    sessionStorage.removeItem('setup');
    render();
  };
  show([top, h('section', { class: 'panel sign-in' },
    form({ fields: [username, password, confirm], submit: creating ? 'Create account' : 'Sign in', action: submit }))],
  { narrow: true, compact: info.claimed });
  username.input.focus();
}

// ---------------------------------------------------------------------------------------------
// Machine, ready page and people

const known = (value) => value !== undefined && value !== null && value !== '';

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
  show(parts, { narrow: first });
}

function machineForm(m, c, runtime, first) {
  const mode = pick('When to start', [
    { value: 'desktop', label: 'When I sign in' },
    { value: 'server', label: 'When the machine starts' },
  ], c && c.mode ? c.mode : m.headless ? 'server' : 'desktop');
  const locked = Boolean(c);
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
        location: c && known(c.location) ? c.location : storage.input.value,
      });
      if (first) finished = true;
      render();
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

async function viewPeople(my) {
  const members = await api('members');
  if (!isCurrent(my)) return;
  const rows = (Array.isArray(members) ? members : []).map((member) =>
    h('li', { class: 'row' },
      h('span', { class: 'glyph', 'aria-hidden': 'true' }, initial(member.name)),
      h('span', { class: 'row-main' }, h('strong', {}, member.name)),
      badge(member.role, member.role === 'owner' ? 'accent' : '')));
  const slot = h('div', { class: 'invite-slot' });
  const create = button('Create invitation', async () => {
    const reply = await api('invite', {});
    if (!isCurrent(my)) return;
    const link = field('Private invitation link', {
      value: `${location.origin}/#invite=${reply.invite}`, readOnly: true,
      note: 'Use the published dashboard address when inviting someone on another computer.',
    });
    link.input.addEventListener('focus', () => link.input.select());
    const copy = button('Copy link', async () => {
      await navigator.clipboard.writeText(link.input.value);
      notice('Invitation link copied.');
    });
    slot.replaceChildren(h('div', { class: 'copy-row' }, link, copy));
    link.input.focus();
    link.input.select();
  }, { kind: 'primary' });
  show([
    lead('People', 'Invite someone to manage their own projects on this machine.'),
    panel('Local accounts', h('ul', { class: 'rows' }, rows)),
    panel('Invite a user', h('p', {}, 'Each invitation works once and expires after 24 hours.'), h('div', {}, create), slot),
  ]);
}

const initial = (name) => String(name || '?').charAt(0).toUpperCase();

// ---------------------------------------------------------------------------------------------
// Projects and network access

async function viewProjects(my) {
  const header = lead('Projects', 'Manage the services running on this machine.',
    button('New project', async () => notice('Project templates arrive with the workload engine.'), { kind: 'primary' }));
  if (info.runtime !== 'ready') {
    return show([header, h('section', { class: 'panel offline' },
      h('h2', {}, 'Workload engine offline'),
      h('p', {}, info.user.owner ? 'Open Machine to finish setting up the runtime.'
        : 'Ask the owner to finish installing the workload engine.'))]);
  }
  const projects = await api('projects');
  if (!isCurrent(my)) return;
  const list = Array.isArray(projects) ? projects : [];
  const selected = selection === null ? null : list.find((project) => project.id === selection);
  if (selected) return viewProjectDetail(my, selected);
  selection = null;
  const body = list.length ? h('ul', { class: 'rows' }, list.map(projectRow))
    : h('p', { class: 'empty' }, 'You haven’t created a project yet.');
  show([header, panel('Your projects', body)]);
}

function projectRow(project) {
  const openProject = () => {
    selection = project.id;
    tab = 'Overview';
    render();
  };
  return h('li', {}, h('button', { type: 'button', class: 'row row-button', onclick: openProject },
    h('span', { class: 'glyph', 'aria-hidden': 'true' }, initial(project.name)),
    h('span', { class: 'row-main' }, h('strong', {}, project.name),
      h('span', { class: 'muted' }, `${project.preset} · ${project.memory} MiB`)),
    badge(project.status, statusKind(project.status)),
    h('span', { class: 'arrow', 'aria-hidden': 'true' }, '→')));
}

const statusKind = (status) => (status === 'running' ? 'accent' : status === 'error' ? 'danger' : '');

function viewProjectDetail(my, project) {
  const back = button('← Projects', async () => {
    selection = null;
    render();
  }, { kind: 'ghost' });
  show([
    h('div', { class: 'back' }, back),
    lead(project.name, `${project.preset} · ${project.memory} MiB memory · ${project.storage} GiB storage`),
    panel('Runtime', h('p', {}, badge(project.status, statusKind(project.status))),
      muted('Project controls arrive with the workload engine.')),
  ]);
}

function viewNetwork() {
  show([
    lead('Network access', 'Publish a service on this machine. Local projects stay private until you add a rule.'),
    panel('Not available yet', h('p', {}, 'Publishing services from this dashboard is not available in this version yet. Your projects stay reachable from this machine only.')),
  ]);
}

function viewFailure(error) {
  show([
    lead('Couldn’t open this view', error.message),
    h('div', {}, button('Try again', async () => render(), { kind: 'primary' })),
  ]);
}

// ---------------------------------------------------------------------------------------------
// Start

// Takes a setup key or invitation from the address fragment into session storage and clears
// the fragment, so the secret does not stay in the address bar or the history.
function takeFragment() {
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  const fromFragment = { setup: fragment.get('setup') || '', invite: fragment.get('invite') || '' };
  if (fromFragment.setup || fromFragment.invite) {
    if (fromFragment.setup) sessionStorage.setItem('setup', fromFragment.setup);
    if (fromFragment.invite) sessionStorage.setItem('invite', fromFragment.invite);
    history.replaceState(null, '', location.pathname + location.search);
  }
  setup = fromFragment.setup || sessionStorage.getItem('setup') || '';
  invite = fromFragment.invite || sessionStorage.getItem('invite') || '';
  return Boolean(fromFragment.setup || fromFragment.invite);
}

function start() {
  takeFragment();
  byId('brand').addEventListener('click', (event) => {
    event.preventDefault();
    if (info && info.user) leaveSetup('Projects');
    else render();
  });
  // A link pasted into a tab that already shows the dashboard only changes the fragment.
  window.addEventListener('hashchange', () => {
    if (takeFragment()) render();
  });
  render();
}

start();
