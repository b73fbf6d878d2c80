// The project views drawn from stand-in replies of the project routes and streams (mock-api.mjs):
// what each view shows and sends, independent of a workload engine.
import assert from 'node:assert/strict';
import { heading } from './browser.mjs';
import { mockProjectApi, recordStream, Refusal } from './mock-api.mjs';
import { makeZip } from './zip.mjs';

const MIB = 1024 * 1024;
export const ID = '5b0c7a3e-8d7f-4f4e-9a51-2b7c1f0f9e10';
export const site = (extra = {}) => ({
  id: ID, name: 'docs site', preset: 'static-site', status: 'running', error: '', memory: 256, storage: 3,
  ports: [{ internal: 80, port: 32004, proto: 'tcp', http: true }, { internal: 9000, port: 32005, proto: 'udp', http: false }],
  ...extra,
});

export const until = async (check, what) => {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
};

export async function openProject(page, tabName = 'Overview') {
  await page.getByRole('button', { name: 'Projects', exact: true }).click();
  await page.getByRole('button', { name: /docs site/ }).click();
  await heading(page, 'docs site').waitFor();
  if (tabName !== 'Overview') await page.getByRole('tab', { name: tabName }).click();
  await page.locator(`[role="tab"][aria-selected="true"]`, { hasText: tabName }).waitFor();
}

// A stand-in for the streams of one scope: the last socket the page opened, with what it sent.
function standInStream(scope) {
  const stream = { socket: null };
  stream.open = (ws, opened) => {
    assert.equal(opened, scope);
    stream.socket = { ws, seen: recordStream(ws) };
  };
  return stream;
}

const buttonsOf = (page) => page.locator('.project-actions button').allInnerTexts();

export function viewScenarios({ shot, state }) {
  const owner = () => state.owner.page;
  return [
    ['creating a project: the catalog filters as one types and the form sends each field as text', async () => {
      const page = owner();
      const catalog = [
        { key: 'static-site', name: 'Static website', category: 'Web & apps', description: 'Host built HTML, CSS, JavaScript and assets.',
          memLimitMb: 256, cpuLimit: 0.5, fields: [
            { key: 'INDEX', label: 'Index page', type: 'text', defaultValue: 'index.html', help: 'Served for /', placeholder: 'index.html', required: true },
            { key: 'GZIP', label: 'Compress replies', type: 'checkbox', defaultValue: 'on' },
            { key: 'SPA', label: 'Single-page app', type: 'checkbox', defaultValue: 'false' },
            { key: 'CACHE', label: 'Cache time', type: 'select', options: [{ value: '60', label: 'A minute' }, { value: '3600', label: 'An hour' }], defaultValue: '3600' },
            { key: 'MODE', label: 'Mode', type: 'select', options: [{ value: 'a', label: 'First' }, { value: 'b', label: 'Second' }] },
            { key: 'SECRET', label: 'Deploy secret', type: 'password', defaultValue: '' },
            { key: 'WORKERS', label: 'Workers', type: 'number', defaultValue: '2' },
            { key: 'NOTE', label: 'Notes', type: 'textarea', defaultValue: '' },
          ] },
        { key: 'minecraft', name: 'Minecraft Java', category: 'Games', description: 'A world.', memLimitMb: 3072, cpuLimit: 2, fields: [] },
        { key: 'bot', name: 'Discord bot', category: 'Web & apps', description: 'A bot.', memLimitMb: 512, cpuLimit: 1, fields: [] },
      ];
      const model = {
        projects: [], catalog,
        create: () => {
          model.projects.push(site({ name: 'docs site' }));
          return { id: ID };
        },
        act: (name) => (name === 'state' ? { exists: true, running: true, ready: false } : {}),
      };
      const mock = await mockProjectApi(page, model);
      try {
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByText('You haven’t created a project yet.').waitFor();
        await page.getByRole('button', { name: 'New project' }).click();
        await heading(page, 'Create a project').waitFor();
        const tiles = () => page.locator('.tile:visible strong').allInnerTexts();
        assert.deepEqual(await tiles(), ['Static website', 'Minecraft Java', 'Discord bot']);
        assert.equal(await page.locator('.tile').first().locator('.muted').innerText(), 'Web & apps · 256 MiB');
        const search = page.getByLabel('Find a template');
        for (const [typed, shown] of [['GAMES', ['Minecraft Java']], ['bot web & a', ['Discord bot']], ['web bot', []], ['', ['Static website', 'Minecraft Java', 'Discord bot']]]) {
          await search.fill(typed);
          assert.deepEqual(await tiles(), shown, `search ${JSON.stringify(typed)}`);
        }
        await shot(page, 'new-project');

        await page.getByRole('button', { name: /Static website/ }).click();
        await heading(page, 'Static website').waitFor();
        assert.equal(await page.getByLabel('Project name').inputValue(), 'Static website');
        assert.equal(await page.getByLabel('Storage allowance (GiB)').inputValue(), '3');
        assert.deepEqual(await page.locator('.stat').evaluateAll((stats) => stats.map((el) => [...el.children].map((c) => c.textContent))),
          [['Memory', '256 MiB'], ['CPU limit', '0.5 cores']]);
        assert.equal(await page.getByLabel('Index page').getAttribute('placeholder'), 'index.html');
        assert.equal(await page.getByText('Served for /').count(), 1, 'help is the field note');
        assert.equal(await page.getByLabel('Deploy secret').getAttribute('type'), 'password');
        assert.equal(await page.getByLabel('Workers').getAttribute('type'), 'number');
        assert.equal(await page.getByLabel('Notes').evaluate((el) => el.tagName), 'TEXTAREA');
        assert.equal(await page.getByRole('combobox', { name: 'Cache time' }).innerText(), 'An hour');
        assert.equal(await page.getByRole('combobox', { name: 'Mode' }).innerText(), 'First');
        await shot(page, 'template-form');

        await page.getByLabel('Project name').fill('  docs site ');
        await page.getByLabel('Storage allowance (GiB)').fill('7');
        await page.getByLabel('Single-page app').check();
        await page.getByLabel('Compress replies').uncheck();
        await page.getByLabel('Workers').fill('4');
        await page.getByRole('button', { name: 'Create project' }).click();
        await heading(page, 'docs site').waitFor();
        assert.equal(await page.locator('[role="tab"][aria-selected="true"]').innerText(), 'Overview');
        assert.equal(await page.locator('.panel .badge').first().textContent(), 'Starting');
        assert.deepEqual(mock.named('create'), [{
          name: '  docs site ', key: 'static-site', storage: 7,
          values: { INDEX: 'index.html', GZIP: 'false', SPA: 'true', CACHE: '3600', MODE: 'a', SECRET: '', WORKERS: '4', NOTE: '' },
        }]);
      } finally {
        await mock.stop();
      }
    }],

    ['the Overview shows the live state, the actions that fit it and the ports', async () => {
      const page = owner();
      const model = { projects: [site()], state: null, overview: null, act: (name) => {
        if (name === 'state') {
          if (!model.state) throw new Refusal('The workload engine is not responding.');
          return model.state;
        }
        return { ok: true };
      } };
      model.overview = (body) => {
        if (model.headless) Object.assign(body.machine, { headless: true, sshDestination: 'ada@build-box' });
      };
      const mock = await mockProjectApi(page, model);
      try {
        const cases = [
          // stored status, engine state (null: unreadable), shown status, buttons
          ['running', { exists: true, running: true, ready: true }, 'Running', ['Stop', 'Restart']],
          ['running', { exists: true, running: true, ready: false }, 'Starting', ['Stop', 'Restart']],
          ['running', { exists: true, running: false, ready: false }, 'Stopped', ['Start']],
          ['stopped', { exists: false, running: false, ready: false }, 'stopped', ['Start']],
          ['stopped', null, 'stopped', ['Start']],
          ['running', null, 'running', ['Stop', 'Restart']],
          ['error', { exists: true, running: false }, 'Stopped', ['Retry']],
        ];
        for (const [status, engine, shown, buttons] of cases) {
          model.projects = [site({ status, error: status === 'error' ? 'pull access denied for nginx:alpine' : '' })];
          model.state = engine;
          await openProject(page);
          await page.locator('.project-actions button').first().waitFor();
          const label = `${status} with ${JSON.stringify(engine)}`;
          assert.equal(await page.locator('.panel .badge').first().textContent(), shown, label);
          assert.deepEqual(await buttonsOf(page), buttons, label);
          assert.equal(await page.locator('pre.error-text').count(), status === 'error' ? 1 : 0, label);
        }

        model.projects = [site()];
        model.state = { exists: true, running: true, ready: true };
        await openProject(page);
        const link = page.getByRole('link', { name: 'Open 127.0.0.1:32004' });
        assert.equal(await link.getAttribute('href'), 'http://127.0.0.1:32004');
        assert.equal(await link.getAttribute('target'), '_blank');
        assert.deepEqual(await page.locator('.port-row').allInnerTexts().then((rows) => rows.map((r) => r.replace(/\s+/g, ' '))),
          ['80/tcp Open 127.0.0.1:32004', '9000/udp 127.0.0.1:32005']);
        assert.equal(await page.locator('.port-row code').innerText(), '127.0.0.1:32005', 'a non-HTTP port is plain text');
        assert.equal(await page.locator('.command').count(), 0, 'no tunnel hint on a machine with a desktop');
        // The keyboard moves between the tabs and opens one.
        await page.getByRole('tab', { name: 'Overview' }).focus();
        const focusedTab = () => page.evaluate(() => document.activeElement.textContent);
        for (const [key, name] of [['ArrowLeft', 'Backups'], ['ArrowRight', 'Overview'], ['End', 'Backups'], ['Home', 'Overview'], ['ArrowRight', 'Files']]) {
          await page.keyboard.press(key);
          assert.equal(await focusedTab(), name, key);
        }
        model.act = (name) => (name === 'files' ? { path: '', entries: [] } : model.state);
        await page.keyboard.press('Enter');
        await page.locator('[role="tab"][aria-selected="true"]', { hasText: 'Files' }).waitFor();
        model.act = (name) => (name === 'state' ? model.state : { ok: true });

        await openProject(page);
        await page.getByRole('button', { name: 'Stop' }).click();
        await until(() => mock.named('stop').length === 1, 'the stop action');

        model.headless = true;
        await openProject(page);
        assert.equal(await page.locator('.command').innerText(), 'ssh -N -L 32004:127.0.0.1:32004 ada@build-box');
        model.headless = false;

        // Deleting asks first; Cancel sends nothing.
        await page.getByRole('button', { name: 'Delete project' }).click();
        await page.getByRole('dialog', { name: 'Delete docs site?' }).waitFor();
        assert.match(await page.getByRole('dialog').innerText(), /Its containers, files, backups and network rules will be removed\./);
        await page.getByRole('button', { name: 'Cancel' }).click();
        assert.equal(mock.named('delete').length, 0);
        await page.getByRole('button', { name: 'Delete project' }).click();
        model.projects = [];
        await page.getByRole('dialog').getByRole('button', { name: 'Delete project' }).click();
        await heading(page, 'Projects').waitFor();
        assert.equal(mock.named('delete').length, 1);
      } finally {
        await mock.stop();
      }
    }],

    ['the Overview shows CPU against the project\'s limit and storage use against its allowance', async () => {
      const page = owner();
      const stream = standInStream('stats');
      const running = { exists: true, running: true, ready: true };
      // An id of its own: the page keeps each project's samples for its charts.
      const model = {
        projects: [site({ id: '0d6f3a52-7c1e-4b8a-9f20-6e5d4c3b2a19' })], stream: stream.open,
        act: (name) => (name === 'usage' ? { diskMb: 1200, restartCount: 0, startedAt: null, cpuLimit: 0.5, storageEnforced: false } : running),
      };
      const mock = await mockProjectApi(page, model);
      try {
        await openProject(page);
        const storage = page.locator('.panel', { has: page.getByRole('heading', { level: 2, name: 'Storage', exact: true }) });
        await until(async () => (await storage.locator('strong').innerText()) === '1200 MiB of 3 GiB', 'the storage use');
        assert.equal(await storage.locator('meter').evaluate((m) => [m.value, m.max].join('/')), '1200/3072');
        assert.equal(await storage.locator('.note').innerText(),
          'This runtime cannot enforce the storage allowance: the project can grow past 3 GiB.');
        await until(() => stream.socket, 'the stats stream');
        stream.socket.ws.send(JSON.stringify({ cpu: 12.5, memUsed: 50 * MIB }));
        const figures = () => page.locator('.live-stat > strong').allInnerTexts();
        await until(async () => (await figures())[0] === '25%', 'the sample against the limit');
        assert.equal(await page.locator('.live-stat .stat-label').first().textContent(), 'CPU of 0.5 cores');
        const before = page.viewportSize();
        await page.setViewportSize({ width: 390, height: 844 });
        try {
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling at 390 px');
        } finally {
          await page.setViewportSize(before);
        }
        await shot(page, 'project-usage');

        // A runtime with quota-backed storage says nothing more; an unknown figure is a dash.
        model.act = (name) => (name === 'usage' ? { diskMb: null, restartCount: 0, startedAt: null, cpuLimit: null, storageEnforced: true } : running);
        await openProject(page, 'Files');
        await openProject(page);
        await until(async () => (await storage.locator('strong').innerText()) === '— of 3 GiB', 'the unknown use');
        assert.equal(await storage.locator('.note').isVisible(), false);
        assert.equal(await page.locator('.live-stat .stat-label').first().textContent(), 'CPU');
      } finally {
        await mock.stop();
      }
    }],

    ['the statistics stream fills the figures and the charts, and unreadable samples are ignored', async () => {
      const page = owner();
      const stream = standInStream('stats');
      const model = { projects: [site()], act: () => ({ exists: true, running: true, ready: true }), stream: stream.open };
      const mock = await mockProjectApi(page, model);
      try {
        await openProject(page);
        await until(() => stream.socket && stream.socket.seen.first !== null, 'the session token');
        assert.equal(stream.socket.seen.first, await page.evaluate(() => sessionStorage.getItem('access')));
        const figures = () => page.locator('.live-stat > strong').allInnerTexts();
        assert.deepEqual(await figures(), ['—', '—']);
        const points = () => page.locator('svg.chart').evaluateAll((charts) => charts.map((c) => c.dataset.points || '0'));
        for (const message of ['not json', '{"cpu":"many"}', '[1,2]']) stream.socket.ws.send(message);
        stream.socket.ws.send(JSON.stringify({ cpu: 12.5, memUsed: 50 * MIB + 400000 }));
        await until(async () => (await figures())[0] === '12.5%', 'the first sample');
        assert.deepEqual(await figures(), ['12.5%', '50 MiB']);
        stream.socket.ws.send(JSON.stringify({ cpu: 180, memUsed: 300 * MIB }));
        await until(async () => (await figures())[0] === '180%', 'the second sample');
        assert.deepEqual(await figures(), ['180%', '300 MiB']);
        assert.deepEqual(await points(), ['2', '2']);
        // A sample above the memory limit raises the scale: the line stays inside the chart.
        const inside = await page.locator('svg.chart path.chart-line').evaluateAll((lines) => lines.every((line) => {
          const box = line.getBBox();
          return box.y >= 0 && box.y + box.height <= 56;
        }));
        assert.ok(inside, 'the lines stay inside their charts');
        await shot(page, 'project-overview');
        // Back on the tab, the history is still there.
        await page.getByRole('tab', { name: 'Files' }).click();
        await until(() => stream.socket.seen.closed, 'leaving the tab closes the stream');
        model.act = (name) => (name === 'state' ? { exists: true, running: true, ready: true } : { path: '', entries: [] });
        await page.getByRole('tab', { name: 'Overview' }).click();
        await until(async () => (await points())[0] === '2', 'the kept history');
      } finally {
        await mock.stop();
      }
    }],

    ['the log view joins split characters, keeps the last 65,536 characters and reports the closing', async () => {
      const page = owner();
      const stream = standInStream('logs');
      const mock = await mockProjectApi(page, { projects: [site()], act: () => ({}), stream: stream.open });
      try {
        await openProject(page, 'Logs');
        const box = page.getByLabel('Project log');
        assert.equal(await box.innerText(), 'Connecting…');
        await until(() => stream.socket && stream.socket.seen.first !== null, 'the session token');
        const bytes = Buffer.from('café ✓\n');
        stream.socket.ws.send(bytes.subarray(0, 4));
        stream.socket.ws.send(bytes.subarray(4, 9));
        stream.socket.ws.send(bytes.subarray(9));
        await until(async () => (await box.textContent()) === 'café ✓\n', 'the joined text');
        stream.socket.ws.send('GET /index.html 200\n');
        await until(async () => (await box.textContent()).endsWith('200\n'), 'appended text');
        assert.equal(await box.textContent(), 'café ✓\nGET /index.html 200\n');
        // Typing into the log view sends nothing.
        await box.press('a');
        stream.socket.ws.send(`${'x'.repeat(70000)}\nlast line\n`);
        await until(async () => (await box.textContent()).endsWith('last line\n'), 'the long text');
        assert.equal((await box.textContent()).length, 65536);
        const atEnd = await box.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
        assert.ok(atEnd, 'the view follows the end');
        await stream.socket.ws.close();
        await until(async () => (await box.textContent()).endsWith('\nConnection closed.\n'), 'the closing');
        assert.equal((await box.textContent()).length, 65536);
        assert.deepEqual(stream.socket.seen.later, [], 'the log view sends nothing after the token');
        await shot(page, 'project-logs');
      } finally {
        await mock.stop();
      }
    }],

    ['the console sends keystrokes and its size, within 20 to 220 columns', async () => {
      const page = owner();
      const stream = standInStream('terminal');
      const mock = await mockProjectApi(page, { projects: [site()], act: () => ({}), stream: stream.open });
      try {
        await openProject(page, 'Console');
        await page.locator('.terminal-box .xterm').waitFor();
        await until(() => stream.socket && stream.socket.seen.first !== null, 'the session token');
        stream.socket.ws.send(Buffer.from('welcome \xe2\x9c', 'latin1'));
        stream.socket.ws.send(Buffer.from('\x93 ready\r\n$ ', 'latin1'));
        await until(async () => (await page.locator('.xterm-rows').innerText()).includes('welcome ✓ ready'), 'the terminal output');
        await page.keyboard.type('ls');
        await page.keyboard.press('Enter');
        const inputs = () => stream.socket.seen.later.map((m) => JSON.parse(m)).filter((m) => m.t === 'input').map((m) => m.d).join('');
        await until(() => inputs() === 'ls\r', 'the keystrokes');
        const lastSize = () => stream.socket.seen.later.map((m) => JSON.parse(m)).filter((m) => m.t === 'resize').pop();
        const box = page.locator('.terminal-box');
        const width = await box.evaluate((el) => el.getBoundingClientRect().width);
        await until(() => lastSize() && lastSize().cols === Math.min(220, Math.max(20, Math.floor(width / 8) - 2)), 'the first size');
        assert.equal(lastSize().rows, 22);
        await shot(page, 'project-console');
        for (const [css, cols] of [['150px', 20], ['175px', 20], ['176px', 20], ['184px', 21], ['400px', 48], ['1776px', 220], ['1768px', 219], ['3000px', 220]]) {
          await box.evaluate((el, w) => { el.style.width = w; el.style.maxWidth = 'none'; }, css);
          await until(() => lastSize().cols === cols, `${cols} columns for a box ${css} wide`);
        }
        await page.getByRole('tab', { name: 'Backups' }).click();
        await until(() => stream.socket.seen.closed, 'leaving the tab closes the stream');
        assert.equal(await page.locator('.xterm').count(), 0, 'the terminal is gone');
      } finally {
        await mock.stop();
      }
    }],

    ['the Files tab browses, edits, creates and deletes, refusing bad names before any request', async () => {
      const page = owner();
      const tree = {
        '': [{ name: 'assets', type: 'dir' }, { name: 'index.html', type: 'file' }, { name: 'logo.png', type: 'file' }],
        assets: [{ name: 'site.css', type: 'file' }],
      };
      const contents = { 'index.html': '<h1>Hello</h1>\n', 'assets/site.css': 'body{}', 'logo.png': null };
      const mock = await mockProjectApi(page, {
        projects: [site()],
        act: (name, body) => {
          if (name === 'files') return { path: body.path, entries: tree[body.path] || [] };
          if (name === 'read') {
            const content = contents[body.path];
            return content === null ? { content: '', binary: true, size: 812 } : { content, binary: false, size: content.length };
          }
          if (name === 'create-file') {
            tree[''].push({ name: body.path, type: 'file' });
            contents[body.path] = '';
          }
          if (name === 'delete-file') tree[''] = tree[''].filter((entry) => entry.name !== body.path);
          if (name === 'upload') return upload(body);
          return { ok: true };
        },
      });
      let upload = null;
      try {
        await openProject(page, 'Files');
        const entries = () => page.locator('.file-entry').allInnerTexts();
        await page.locator('.files .path').waitFor();
        assert.equal(await page.locator('.files .path').innerText(), '/');
        assert.deepEqual(await entries(), ['▸ assets', 'index.html', 'logo.png']);
        assert.equal(await page.getByRole('button', { name: '← Parent folder' }).count(), 0);
        await page.getByRole('button', { name: '▸ assets' }).click();
        await page.getByRole('button', { name: 'site.css', exact: true }).waitFor();
        assert.equal(await page.locator('.files .path').innerText(), '/assets');
        assert.equal(await page.locator('.panel.files').count(), 1, 'the folder replaces the earlier listing');
        await page.getByRole('button', { name: 'site.css', exact: true }).click();
        assert.equal(await page.getByLabel('assets/site.css').inputValue(), 'body{}');
        await page.getByRole('button', { name: '← Parent folder' }).click();
        await page.getByRole('button', { name: 'index.html', exact: true }).waitFor();
        assert.equal(await page.locator('.files .path').innerText(), '/');

        await page.getByRole('button', { name: 'logo.png', exact: true }).click();
        await page.locator('#feedback .notice.error').waitFor();
        assert.match(await page.locator('#feedback').innerText(), /This is a binary file\./);

        await page.getByRole('button', { name: 'index.html', exact: true }).click();
        const editor = page.getByLabel('index.html', { exact: true });
        assert.equal(await editor.inputValue(), '<h1>Hello</h1>\n');
        await editor.fill('<h1>Changed</h1>\n');
        await page.getByRole('button', { name: 'Save file' }).click();
        await page.locator('#feedback .notice', { hasText: 'Saved /index.html.' }).waitFor();
        assert.deepEqual(mock.named('write'), [{ path: 'index.html', content: '<h1>Changed</h1>\n' }]);
        await shot(page, 'project-files');

        const name = page.getByLabel('New file name');
        for (const refused of ['index.html', 'assets', 'a/b.txt', '/x', '   ', '.', '..']) {
          await name.fill(refused);
          await page.getByRole('button', { name: 'Create file' }).click();
          await page.locator('form [role="alert"]:visible').waitFor();
          assert.equal(await page.locator('form [role="alert"]:visible').innerText(), 'Choose a new file name in this folder.', refused);
        }
        assert.equal(mock.named('create-file').length, 0, 'refused names send nothing');
        await name.fill('notes.txt');
        await page.getByRole('button', { name: 'Create file' }).click();
        await page.getByRole('button', { name: 'notes.txt', exact: true }).waitFor();
        assert.deepEqual(mock.named('create-file'), [{ path: 'notes.txt' }]);

        await page.getByRole('button', { name: 'Delete notes.txt' }).click();
        await page.getByRole('dialog', { name: 'Delete /notes.txt?' }).waitFor();
        await page.getByRole('button', { name: 'Cancel' }).click();
        assert.equal(mock.named('delete-file').length, 0);
        await page.getByRole('button', { name: 'Delete notes.txt' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
        await page.getByRole('button', { name: 'notes.txt', exact: true }).waitFor({ state: 'detached' });
        assert.deepEqual(mock.named('delete-file'), [{ path: 'notes.txt' }]);

        // The zip goes as the raw body with the chosen mode; progress shows while it is under way.
        const zip = makeZip({ 'about.html': '<p>About</p>\n' });
        const chooser = page.getByLabel('Site archive (.zip)');
        const uploads = [];
        let release;
        upload = async (body) => {
          uploads.push(body);
          await new Promise((resolve) => { release = resolve; });
          if (body.mode === 'replace') throw new Refusal('The archive is not a valid zip file.');
          tree[''].push({ name: 'about.html', type: 'file' });
          return { files: 1 };
        };
        await page.getByRole('button', { name: 'Upload zip' }).click();
        assert.equal(await page.locator('form [role="alert"]:visible').innerText(), 'Choose a zip file to upload.');
        assert.equal(uploads.length, 0);
        await chooser.setInputFiles({ name: 'site.zip', mimeType: 'application/zip', buffer: zip });
        await page.getByRole('button', { name: 'Upload zip' }).click();
        await until(() => release, 'the upload request');
        assert.ok(await page.getByRole('progressbar', { name: 'Upload progress' }).isVisible(), 'progress shows while uploading');
        assert.equal(await page.getByRole('button', { name: 'Working…' }).isDisabled(), true);
        release();
        await page.locator('#feedback .notice', { hasText: 'Uploaded site.zip: 1 file.' }).waitFor();
        await page.getByRole('button', { name: 'about.html', exact: true }).waitFor();
        assert.ok(await page.locator('.upload-progress').isHidden());
        assert.equal(await chooser.inputValue(), '', 'the chosen file is cleared after the upload');

        release = null;
        await chooser.setInputFiles({ name: 'broken.zip', mimeType: 'application/zip', buffer: Buffer.from('not a zip') });
        await page.getByRole('combobox', { name: 'Existing files' }).click();
        await page.getByRole('option', { name: /^Replace/ }).click();
        await page.getByRole('button', { name: 'Upload zip' }).click();
        // Replacing deletes files, so it asks first, as a restore does; Cancel sends nothing.
        const ask = page.getByRole('dialog', { name: 'Replace the site’s files?' });
        await ask.getByRole('button', { name: 'Cancel' }).click();
        await ask.waitFor({ state: 'detached' });
        assert.equal(uploads.length, 1, 'a cancelled replace sends nothing');
        await page.getByRole('button', { name: 'Upload zip' }).click();
        await ask.getByRole('button', { name: 'Replace files' }).click();
        await until(() => release, 'the second upload');
        release();
        await page.locator('form [role="alert"]:visible', { hasText: 'The archive is not a valid zip file.' }).waitFor();
        assert.deepEqual(uploads.map((u) => [u.mode, u.type, u.bytes.length]),
          [['merge', 'application/zip', zip.length], ['replace', 'application/zip', 9]]);
        assert.ok(uploads[0].bytes.equals(zip), 'the zip arrives byte for byte');
      } finally {
        await mock.stop();
      }
    }],

    ['the Backups tab lists backups and asks before restoring or removing one', async () => {
      const page = owner();
      const created = 1765700000;
      let backups = [{ id: 'b2', created, size: 1025 }, { id: 'b1', created: created - 86400, size: 0 }];
      const mock = await mockProjectApi(page, {
        projects: [site({ status: 'stopped' })],
        act: (name, body) => {
          if (name === 'backups') return backups;
          if (name === 'backup') backups = [{ id: 'b3', created: created + 60, size: 4096 }, ...backups];
          if (name === 'remove-backup') backups = backups.filter((b) => b.id !== body.backup);
          if (name === 'state') return { exists: true, running: false };
          return { ok: true };
        },
      });
      try {
        await openProject(page, 'Backups');
        await page.getByRole('heading', { name: 'Volume backups' }).waitFor();
        assert.ok(await page.getByText('Stop the project before taking or restoring a backup.').isVisible());
        const rows = () => page.locator('.backup-row .row-main').allInnerTexts();
        const when = (seconds) => page.evaluate((s) => new Date(s * 1000).toLocaleString(), seconds);
        assert.deepEqual(await rows(), [`${await when(created)} · 2 KiB`, `${await when(created - 86400)} · 0 KiB`]);
        await page.getByRole('button', { name: 'Create backup' }).click();
        await until(async () => (await rows()).length === 3, 'the new backup');
        assert.equal((await rows())[0], `${await when(created + 60)} · 4 KiB`);
        await shot(page, 'project-backups');

        const restore = page.getByRole('button', { name: 'Restore' }).nth(1);
        await restore.click();
        await page.getByRole('dialog', { name: 'Restore this backup?' }).waitFor();
        assert.match(await page.getByRole('dialog').innerText(), /The saved volume will replace the project’s current files\./);
        await page.keyboard.press('Escape');
        assert.equal(mock.named('restore').length, 0);
        await restore.click();
        await page.getByRole('dialog').getByRole('button', { name: 'Restore' }).click();
        await until(() => mock.named('restore').length === 1, 'the restore');
        assert.deepEqual(mock.named('restore'), [{ backup: 'b2' }]);

        await page.getByRole('button', { name: 'Remove' }).last().click();
        await page.getByRole('dialog', { name: 'Remove backup?' }).waitFor();
        await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click();
        await until(async () => (await rows()).length === 2, 'the removal');
        assert.deepEqual(mock.named('remove-backup'), [{ backup: 'b1' }]);
      } finally {
        await mock.stop();
      }
    }],
  ].map(([name, run]) => ({ name, run, state }));
}
