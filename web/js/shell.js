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
  for (const child of [children].flat(Infinity)) {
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
  // What the view settled on (a project that is gone, a page this user may not see) replaces
  // the address it was asked under.
  if (info && info.user) writeAddress(false);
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
  // A screen chosen since the last render gets a history entry and leaves its notices behind.
  if (info && info.user && writeAddress(true)) clearNotices();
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
  composing = null;
  tab = 'Overview';
  subpage = '';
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
  if (user) scrollStrip(nav, nav.querySelector('[aria-current="page"]'));
}

// A strip that scrolls sideways (the sections on a phone, the project tabs) fades out at an
// edge with more beyond it, and brings its current item into view.
function scrollStrip(strip, current) {
  if (!strip.classList.contains('strip')) {
    strip.classList.add('strip');
    strip.addEventListener('scroll', () => hintStrip(strip), { passive: true });
  }
  if (current) {
    const box = strip.getBoundingClientRect();
    const item = current.getBoundingClientRect();
    const room = 24;  // past the fading edge
    if (item.left < box.left + room) strip.scrollLeft -= box.left + room - item.left;
    else if (item.right > box.right - room) strip.scrollLeft += item.right - (box.right - room);
  }
  hintStrip(strip);
}

function hintStrip(strip) {
  const beyond = strip.scrollWidth - strip.clientWidth;
  strip.classList.toggle('more-before', beyond > 1 && strip.scrollLeft > 1);
  strip.classList.toggle('more-after', beyond > 1 && strip.scrollLeft < beyond - 1);
}

window.addEventListener('resize', () => {
  for (const strip of document.querySelectorAll('.strip')) hintStrip(strip);
});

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

// Success notices go by themselves after a while (not while the pointer or focus is on them);
// errors stay until dismissed, replaced or the user moves to another screen.
const NOTICE_MS = 5000;
let noticeTimer = 0;

function clearNotices() {
  clearTimeout(noticeTimer);
  byId('feedback').replaceChildren();
}

// A failure shown elsewhere (a form's alert) makes an older success notice wrong.
function dropSuccessNotice() {
  if (byId('feedback').querySelector('.notice:not(.error)')) clearNotices();
}

function notice(text, { error = false } = {}) {
  const box = h('div', { class: error ? 'notice error' : 'notice' },
    h('span', { class: 'notice-mark', 'aria-hidden': 'true' }, error ? '!' : '✓'),
    h('p', {}, error ? h('span', { class: 'visually-hidden' }, 'Error: ') : null, text),
    h('button', { type: 'button', class: 'btn ghost small', onclick: clearNotices }, 'Dismiss'));
  clearNotices();
  byId('feedback').append(box);
  if (error) return;
  const expire = () => {
    if (!box.isConnected) return;
    if (box.matches(':hover, :focus-within')) noticeTimer = setTimeout(expire, 1000);
    else clearNotices();
  };
  noticeTimer = setTimeout(expire, NOTICE_MS);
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
      dropSuccessNotice();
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


const known = (value) => value !== undefined && value !== null && value !== '';
const initial = (name) => String(name || '?').charAt(0).toUpperCase();

function viewFailure(error) {
  show([
    lead('Couldn’t open this view', error.message),
    h('div', {}, button('Try again', async () => render(), { kind: 'primary' })),
  ]);
}

