// The project's Files tab: browse folders, edit text files, create and delete files, and upload
// a zip of a site.

const joinPath = (folder, name) => (folder ? `${folder}/${name}` : name);
const parentOf = (path) => path.split('/').slice(0, -1).join('/');

function tabFiles(my, project, area) {
  const listing = h('div', { class: 'files-listing' });
  const editor = h('div', { class: 'files-editor' });
  let folder = '';

  async function openFolder(path) {
    const reply = await act(project, 'files', { path });
    if (!isCurrent(my)) return;
    folder = path;
    const entries = reply && Array.isArray(reply.entries) ? reply.entries : [];
    const rows = entries.map((entry) => {
      const entryPath = joinPath(path, entry.name);
      const dir = entry.type === 'dir';
      const opener = button(dir ? `▸ ${entry.name}` : entry.name,
        dir ? () => openFolder(entryPath) : () => openFile(entryPath), { kind: 'ghost file-entry' });
      const remover = button('Delete', () => removeEntry(entryPath, dir), { kind: 'ghost small' });
      remover.setAttribute('aria-label', `Delete ${entry.name}`);
      return h('li', { class: 'row file-row' }, opener, remover);
    });
    const name = field('New file name', { required: true, autocomplete: 'off' });
    const create = form({
      fields: [name],
      submit: 'Create file',
      action: async () => {
        const wanted = name.input.value;
        if (!wanted.trim() || wanted === '.' || wanted === '..' || wanted.includes('/')
          || entries.some((entry) => entry.name === wanted)) {
          throw new Error('Choose a new file name in this folder.');
        }
        await act(project, 'create-file', { path: joinPath(path, wanted) });
        await openFolder(path);
      },
    });
    listing.replaceChildren(h('section', { class: 'panel files' },
      h('h2', {}, 'Files'),
      h('p', { class: 'path' }, h('code', {}, path ? `/${path}` : '/')),
      path ? h('div', {}, button('← Parent folder', () => openFolder(parentOf(path)), { kind: 'ghost' })) : null,
      rows.length ? h('ul', { class: 'rows' }, rows) : h('p', { class: 'empty' }, 'This folder is empty.'),
      create));
  }

  async function openFile(path) {
    const reply = await act(project, 'read', { path });
    if (!isCurrent(my)) return;
    if (reply && reply.binary) throw new Error('This is a binary file.');
    const text = field(path, { type: 'textarea', value: reply && typeof reply.content === 'string' ? reply.content : '' });
    text.input.classList.add('code-input');
    text.input.spellcheck = false;
    text.input.rows = 16;
    editor.replaceChildren(h('section', { class: 'panel editor' }, text,
      h('div', { class: 'actions' }, button('Save file', async () => {
        await act(project, 'write', { path, content: text.input.value });
        await openFolder(folder);
        notice(`Saved /${path}.`);
      }, { kind: 'primary' }), button('Close', async () => editor.replaceChildren(), { kind: 'ghost' }))));
    text.input.focus();
  }

  async function removeEntry(path, dir) {
    const accepted = await confirmDialog({
      title: `Delete /${path}?`,
      text: dir ? 'This folder and everything in it will be permanently deleted.' : 'This file will be permanently deleted.',
      accept: 'Delete', danger: true,
    });
    if (!accepted) return;
    await act(project, 'delete-file', { path });
    const open = editor.querySelector('label');
    if (open && (open.textContent === path || open.textContent.startsWith(`${path}/`))) editor.replaceChildren();
    await openFolder(folder);
  }

  add(area, [listing, editor, uploadPanel(my, project, () => openFolder(folder))]);
  return openFolder('');
}

// Sends a zip as the raw body with upload progress, which fetch cannot report.
function uploadZip(project, file, replace, onProgress) {
  return new Promise((resolve, reject) => {
    const held = access;
    const request = new XMLHttpRequest();
    const mode = replace ? 'replace' : 'merge';
    request.open('POST', `/api/projects/${encodeURIComponent(project.id)}/upload?mode=${mode}`);
    request.setRequestHeader('Content-Type', 'application/zip');
    if (held) request.setRequestHeader('Authorization', `Bearer ${held}`);
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) onProgress(event.loaded / event.total);
    });
    request.addEventListener('load', () => {
      let reply;
      try {
        reply = JSON.parse(request.responseText);
      } catch {
        reply = { error: NOT_JSON };
      }
      if (request.status >= 200 && request.status < 300) return resolve(reply);
      if (request.status === 401 && held) {
        rememberAccess('');
        render();
      }
      reject(new Error(reply && typeof reply.error === 'string' && reply.error ? reply.error : 'Request failed.'));
    });
    request.addEventListener('error', () => reject(new Error(NOT_JSON)));
    request.addEventListener('abort', () => reject(new Error('The upload was cancelled.')));
    request.send(file);
  });
}

function uploadPanel(my, project, reload) {
  const id = nextId('zip');
  const input = h('input', { type: 'file', id, accept: '.zip,application/zip', class: 'input' });
  const chooser = h('div', { class: 'field' }, h('label', { for: id }, 'Site archive (.zip)'), input);
  const mode = pick('Existing files', [
    { value: 'merge', label: 'Merge: keep files the zip does not have' },
    { value: 'replace', label: 'Replace: remove them first' },
  ], 'merge');
  const bar = h('progress', { max: 100, value: 0, 'aria-label': 'Upload progress' });
  const figure = h('span', { class: 'progress-figure' }, '0%');
  const progress = h('div', { class: 'upload-progress', hidden: true }, bar, figure);
  const upload = form({
    fields: [h('div', { class: 'grid-2' }, chooser, mode), progress],
    submit: 'Upload zip',
    action: async () => {
      const file = input.files && input.files[0];
      if (!file) throw new Error('Choose a zip file to upload.');
      const replace = mode.value === 'replace';
      if (replace && !(await confirmDialog({
        title: 'Replace the site’s files?',
        text: 'The files of the zip will replace the project’s current files. Files the zip does not have are deleted.',
        accept: 'Replace files', danger: true,
      }))) return;
      progress.hidden = false;
      const step = (fraction) => {
        const percent = Math.round(fraction * 100);
        bar.value = percent;
        figure.textContent = `${percent}%`;
      };
      step(0);
      try {
        const reply = await uploadZip(project, file, replace, step);
        if (!isCurrent(my)) return;
        step(1);
        const count = reply && Number.isInteger(reply.files) ? reply.files : null;
        notice(count === null ? `Uploaded ${file.name}.` : `Uploaded ${file.name}: ${count} ${count === 1 ? 'file' : 'files'}.`);
        input.value = '';
        await reload();
      } finally {
        progress.hidden = true;
      }
    },
  });
  return h('section', { class: 'panel upload' }, h('h2', {}, 'Upload a site'),
    h('p', { class: 'muted' }, 'Stop the project first. The files of the zip go into the project’s site folder.'), upload);
}
