// Scenarios on the real workload engine: the development agent on the suite's private test
// engine (agent.mjs), reached by the controller on the workload port.
import assert from 'node:assert/strict';
import path from 'node:path';
import { heading } from './browser.mjs';
import { startAgent } from './agent.mjs';
import { makeZip } from './zip.mjs';

const until = async (check, what, tries = 200) => {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
};

export function installScenarios({ controller, shot, state }) {
  const agentBinary = process.env.QV_AGENT_BINARY || path.join(path.dirname(process.env.QV_BINARY || ''), 'quorvelin-agent');
  return [
    ['the owner installs the runtime from the Machine page, watches its progress and reaches the ready page', async () => {
      const { page } = state.owner;
      state.agent = await startAgent({ binary: agentBinary, controller });
      // The controller's first calls wait (within its 3-second identity limit): the page shows
      // the installation while it runs.
      state.agent.hold(1200);
      const overviews = [];
      const record = async (response) => {
        if (new URL(response.url()).pathname !== '/api/overview') return;
        try {
          const body = await response.json();
          overviews.push(`${body.runtime}:${body.step}`);
        } catch {
          // a page that went away meanwhile
        }
      };
      page.on('response', record);
      try {
        await page.getByRole('button', { name: 'Machine', exact: true }).click();
        await heading(page, 'Configure this machine').waitFor();
        await page.getByRole('combobox', { name: 'When to start' }).click();
        await page.getByRole('option', { name: 'When I sign in' }).click();
        await page.getByLabel('Project memory budget (MiB)', { exact: true }).fill('2048');
        await page.getByLabel('Workload disk (GiB)', { exact: true }).fill('12');
        await page.getByRole('button', { name: 'Install runtime' }).click();

        await heading(page, 'Installing the runtime').waitFor();
        assert.equal(await page.locator('.progress-line').innerText(), 'Preparing the runtime…');
        assert.equal(await page.locator('.stepper [aria-current="step"]').innerText(), 'Install');
        assert.equal(await page.getByRole('button', { name: 'Install runtime' }).count(), 0, 'no form while installing');
        await shot(page, 'machine-installing');
        state.agent.hold(0);

        await heading(page, 'Your machine is ready').waitFor({ timeout: 30000 });
        assert.equal(await page.locator('.stepper [aria-current="step"]').innerText(), 'Access');
        const settled = overviews.filter((entry) => !entry.startsWith('installing:'));
        assert.equal(settled.pop(), 'ready:Workload engine ready');
        assert.ok(overviews.some((entry) => entry.startsWith('installing:')), `the page saw the installation: ${overviews}`);
        await shot(page, 'ready');

        await page.getByRole('button', { name: 'Invite a user' }).click();
        await heading(page, 'People').waitFor();
        await page.getByRole('button', { name: 'Machine', exact: true }).click();
        await heading(page, 'Machine settings').waitFor();
        assert.equal(await page.getByLabel('Project memory budget (MiB)', { exact: true }).inputValue(), '2048');
        assert.equal(await page.getByLabel('Workload disk (GiB)', { exact: true }).getAttribute('readonly'), '', 'the size is fixed once installed');
        assert.ok(await page.getByRole('button', { name: 'Save startup setting' }).isVisible());
      } finally {
        page.off('response', record);
      }
    }],
  ].map(([name, run]) => ({ name, run, state, needs: 'engine' }));
}

const MISSING = 'This resource does not exist.';

// Fetches a page of a project's site from this namespace's loopback.
async function fetchSite(port, file = '') {
  const res = await fetch(`http://127.0.0.1:${port}/${file}`, { signal: AbortSignal.timeout(5000) });
  return { status: res.status, text: await res.text() };
}

// Draws the current view again, as the dashboard does after an action.
const redraw = (page) => page.evaluate(() => render());

async function openTab(page, name) {
  await page.getByRole('tab', { name }).click();
  await page.locator('[role="tab"][aria-selected="true"]', { hasText: name }).waitFor();
}

export async function createSite(page, name) {
  await page.getByRole('button', { name: 'Projects', exact: true }).click();
  await heading(page, 'Projects').waitFor();
  await page.getByRole('button', { name: 'New project' }).click();
  await heading(page, 'Create a project').waitFor();
  await page.getByRole('button', { name: /Static website/ }).click();
  await heading(page, 'Static website').waitFor();
  await page.getByLabel('Project name').fill(name);
  await page.getByRole('button', { name: 'Create project' }).click();
  await heading(page, name).waitFor({ timeout: 60000 });
}

async function waitForStatus(page, wanted) {
  await until(async () => {
    const shown = await page.locator('.panel .badge').first().textContent().catch(() => '');
    if (shown === wanted) return true;
    await redraw(page);
    await page.locator('.project-actions button').first().waitFor();
    return false;
  }, `the status "${wanted}"`, 100);
}

export async function deleteProject(page, name) {
  await openTab(page, 'Overview');
  await page.getByRole('button', { name: 'Delete project' }).click();
  await page.getByRole('dialog', { name: `Delete ${name}?` }).getByRole('button', { name: 'Delete project' }).click();
  await heading(page, 'Projects').waitFor({ timeout: 60000 });
}

export const projectList = (page) => page.evaluate(async () => {
  const res = await fetch('/api/projects', { headers: { Authorization: `Bearer ${sessionStorage.getItem('access')}` } });
  return res.json();
});

export function projectScenarios({ shot, state }) {
  const owner = () => state.owner.page;
  const scenarios = [
    ['the owner creates a Static website from the catalog and opens it on its port', async () => {
      const page = owner();
      await createSite(page, 'Team site');
      assert.match(await page.locator('.lead p').innerText(), /^static-site · \d+ MiB memory · 3 GiB storage$/);
      // The badge turns live by itself, with no redraw or navigation.
      await page.locator('.status-line .badge', { hasText: /^Running$/ }).waitFor({ timeout: 30000 });
      const [project] = await projectList(page);
      const web = project.ports.find((port) => port.http);
      state.site = { id: project.id, port: web.port };
      const link = page.getByRole('link', { name: `Open 127.0.0.1:${web.port}` });
      assert.equal(await link.getAttribute('href'), `http://127.0.0.1:${web.port}`);
      assert.deepEqual(await page.locator('.project-actions button').allInnerTexts(), ['Stop', 'Restart']);
      await until(async () => (await fetchSite(web.port).catch(() => ({}))).status !== undefined, 'the site to answer');
      // The engine's statistics reach the figures and the charts.
      const figures = () => page.locator('.live-stat > strong').allInnerTexts();
      await until(async () => !(await figures()).includes('—'), 'the first statistics sample');
      const [cpu, memory] = await figures();
      assert.match(cpu, /^\d+(\.\d+)?%$/);
      assert.match(memory, /^\d+ MiB$/);
      const points = await page.locator('svg.chart').evaluateAll((charts) => charts.map((c) => Number(c.dataset.points)));
      assert.ok(points.every((n) => n >= 1), `samples in both charts: ${points}`);
      // The site's limit from its container, and its storage against the allowance, which the
      // development runtime cannot enforce.
      assert.equal(await page.locator('.live-stat .stat-label').first().textContent(), 'CPU of 0.5 cores');
      const storage = page.locator('.panel', { has: page.getByRole('heading', { level: 2, name: 'Storage', exact: true }) });
      await until(async () => /^\d+ MiB of 3 GiB$/.test(await storage.locator('strong').innerText()), 'the storage use');
      assert.equal(await storage.locator('.note').innerText(),
        'This runtime cannot enforce the storage allowance: the project can grow past 3 GiB.');
      await shot(page, 'engine-overview');
    }],

    ['the owner uploads a zip of the site while it is stopped and edits one of its files', async () => {
      const page = owner();
      const { port } = state.site;
      await page.getByRole('button', { name: 'Stop' }).click();
      await waitForStatus(page, 'Stopped');
      await openTab(page, 'Files');
      await page.locator('.files .path').waitFor();
      await page.getByLabel('Site archive (.zip)').setInputFiles({
        name: 'site.zip', mimeType: 'application/zip',
        buffer: makeZip({ 'hello.html': '<h1>Hello from the zip</h1>\n', 'css/site.css': 'h1 { color: green; }\n' }),
      });
      await page.getByRole('button', { name: 'Upload zip' }).click();
      const done = page.locator('#feedback .notice', { hasText: 'Uploaded site.zip' });
      const refused = page.locator('.upload [role="alert"]:visible');
      await done.or(refused).waitFor({ timeout: 60000 });
      assert.equal(await refused.count(), 0, `the upload was refused: ${await refused.allInnerTexts()}`);
      assert.match(await done.innerText(), /Uploaded site\.zip/);
      await page.getByRole('button', { name: 'hello.html', exact: true }).waitFor();
      await page.getByRole('button', { name: '▸ css' }).waitFor();
      await openTab(page, 'Overview');
      await page.getByRole('button', { name: 'Start' }).click();
      await waitForStatus(page, 'Running');
      await until(async () => (await fetchSite(port, 'hello.html').catch(() => ({}))).status === 200, 'the uploaded page');
      assert.equal((await fetchSite(port, 'hello.html')).text, '<h1>Hello from the zip</h1>\n');
      assert.equal((await fetchSite(port, 'css/site.css')).text, 'h1 { color: green; }\n');

      await openTab(page, 'Files');

      await page.getByRole('button', { name: 'hello.html', exact: true }).click();
      const editor = page.getByLabel('hello.html', { exact: true });
      assert.equal(await editor.inputValue(), '<h1>Hello from the zip</h1>\n');
      await editor.fill('<h1>Edited in the dashboard</h1>\n');
      await page.getByRole('button', { name: 'Save file' }).click();
      await page.locator('#feedback .notice', { hasText: 'Saved /hello.html.' }).waitFor();
      assert.equal((await fetchSite(port, 'hello.html')).text, '<h1>Edited in the dashboard</h1>\n');
      await shot(page, 'engine-files');
    }],

    ['the site request appears in Logs and the Console runs a command', async () => {
      const page = owner();
      await openTab(page, 'Logs');
      const box = page.getByLabel('Project log');
      // Requests until one made after the stream opened shows up.
      await until(async () => {
        await fetchSite(state.site.port, 'from-the-suite.html');
        return (await box.textContent()).includes('/from-the-suite.html');
      }, 'the request in the log', 150);
      assert.ok(!(await box.textContent()).startsWith('Connecting…'), 'the first text replaces the placeholder');

      await openTab(page, 'Console');
      await page.locator('.terminal-box .xterm').waitFor();
      await page.locator('.terminal-box').click();
      await page.keyboard.type('echo qv-$((6*7))');
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('.xterm-rows').innerText()).includes('qv-42'), 'the command output', 150);
      await shot(page, 'engine-console');
      // After `exit` the Console offers a new session in the same terminal.
      await page.keyboard.type('exit');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Reconnect' }).click({ timeout: 20000 });
      await page.getByRole('button', { name: 'Reconnect' }).waitFor({ state: 'hidden' });
      await page.locator('.terminal-box').click();
      await page.keyboard.type('echo again-$((6*8))');
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('.xterm-rows').innerText()).includes('again-48'), 'the second session', 150);
    }],

    ['the owner takes a backup of the stopped site and restores it over a change', async () => {
      const page = owner();
      const { port } = state.site;
      await openTab(page, 'Overview');
      await page.getByRole('button', { name: 'Stop' }).click();
      await waitForStatus(page, 'Stopped');
      await openTab(page, 'Backups');
      await page.getByRole('button', { name: 'Create backup' }).click();
      await page.locator('.backup-row').waitFor({ timeout: 60000 });

      const read = () => page.evaluate(async (id) => {
        const res = await fetch(`/api/projects/${id}/read`, {
          method: 'POST', body: JSON.stringify({ path: 'hello.html' }),
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('access')}` },
        });
        return (await res.json()).content;
      }, state.site.id);
      await openTab(page, 'Files');
      await page.getByRole('button', { name: 'hello.html', exact: true }).click();
      await page.getByLabel('hello.html', { exact: true }).fill('changed after the backup\n');
      await page.getByRole('button', { name: 'Save file' }).click();
      await page.locator('#feedback .notice', { hasText: 'Saved /hello.html.' }).waitFor();
      assert.equal(await read(), 'changed after the backup\n');

      await openTab(page, 'Backups');
      await page.getByRole('button', { name: 'Restore' }).click();
      await page.getByRole('dialog', { name: 'Restore this backup?' }).getByRole('button', { name: 'Restore' }).click();
      await page.locator('#feedback .notice', { hasText: 'Backup restored.' }).waitFor({ timeout: 60000 });
      assert.equal(await read(), '<h1>Edited in the dashboard</h1>\n');

      await openTab(page, 'Overview');
      await page.getByRole('button', { name: 'Start' }).click();
      await waitForStatus(page, 'Running');
      await until(async () => (await fetchSite(port, 'hello.html').catch(() => ({}))).text === '<h1>Edited in the dashboard</h1>\n', 'the restored page');
    }],

    ['a member sees only their own projects', async () => {
      const member = state.member.page;
      await member.getByRole('button', { name: 'Projects', exact: true }).click();
      await createSite(member, 'Member site');
      const mine = await projectList(member);
      assert.deepEqual(mine.map((p) => p.name), ['Member site']);
      await member.getByRole('button', { name: '← Projects' }).click();
      await member.getByRole('button', { name: /Member site/ }).waitFor();
      assert.deepEqual(await member.locator('.row-main strong').allInnerTexts(), ['Member site']);
      // The owner's project is not there for the member, even by its identifier.
      const foreign = await member.evaluate(async (id) => {
        const res = await fetch(`/api/projects/${id}/state`, {
          method: 'POST', body: '{}',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('access')}` },
        });
        return [res.status, (await res.json()).error];
      }, state.site.id);
      assert.deepEqual(foreign, [404, MISSING]);
      // Nor its log stream: the socket closes after the session token, having sent nothing.
      const stream = await member.evaluate((id) => new Promise((resolve) => {
        const messages = [];
        const socket = new WebSocket(`ws://${location.host}/api/stream/${id}/logs`);
        socket.onopen = () => socket.send(sessionStorage.getItem('access'));
        socket.onmessage = (event) => messages.push(String(event.data));
        socket.onclose = () => resolve({ closed: true, messages });
        setTimeout(() => resolve({ closed: false, messages }), 8000);
      }), state.site.id);
      assert.deepEqual(stream, { closed: true, messages: [] });

      const page = owner();
      await page.getByRole('button', { name: 'Projects', exact: true }).click();
      await page.getByRole('button', { name: /Member site/ }).waitFor();
      assert.deepEqual((await page.locator('.row-main strong').allInnerTexts()).sort(), ['Member site', 'Team site']);
      assert.deepEqual(await page.locator('.rows .owner-label').allInnerTexts(), ['Owner: grace.h', 'Owner: you']);
      assert.equal(await member.locator('.owner-label').count(), 0, 'a member sees no owner labels');
      await shot(page, 'engine-projects');

      // The member stops their project: Stopping… while it runs, and the owner's list follows.
      await member.getByRole('button', { name: /Member site/ }).click();
      await heading(member, 'Member site').waitFor();
      await member.locator('.status-line .badge', { hasText: /^Running$/ }).waitFor({ timeout: 30000 });
      await member.getByRole('button', { name: 'Stop' }).click();
      await member.locator('.status-line .badge', { hasText: /^Stopped$/ }).waitFor({ timeout: 30000 });
      const memberRow = page.locator('.rows li', { hasText: 'Member site' }).locator('.badge');
      await memberRow.filter({ hasText: /^stopped$/ }).waitFor({ timeout: 10000 });
      await deleteProject(member, 'Member site');
      assert.ok(await member.getByText('You haven’t created a project yet.').isVisible());
    }],

    ['the owner deletes the site and its port closes', async () => {
      const page = owner();
      await page.getByRole('button', { name: /Team site/ }).click();
      await heading(page, 'Team site').waitFor();
      await deleteProject(page, 'Team site');
      await page.getByText('You haven’t created a project yet.').waitFor();
      await assert.rejects(fetchSite(state.site.port), 'nothing answers on the deleted site\'s port');
    }],

    ['the owner offers the whole catalog from the Machine page, and takes it back', async () => {
      const page = owner();
      const tiles = async () => {
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByRole('button', { name: 'New project' }).click();
        await heading(page, 'Create a project').waitFor();
        await page.locator('.tiles .tile').first().waitFor();
        return page.locator('.tiles .tile strong').allInnerTexts();
      };
      const setFull = async (enabled, said) => {
        await page.getByRole('button', { name: 'Machine', exact: true }).click();
        await heading(page, 'Machine settings').waitFor();
        const box = page.getByLabel('Offer every template of the catalog');
        await until(async () => !(await box.isDisabled()), 'the stored setting');
        assert.equal(await box.isChecked(), !enabled, 'the page shows the stored setting');
        await box.setChecked(enabled);
        await page.getByRole('button', { name: 'Save catalog setting' }).click();
        await page.locator('#feedback .notice', { hasText: said }).waitFor();
      };
      const noSidewaysScroll = async (what) => {
        const before = page.viewportSize();
        await page.setViewportSize({ width: 390, height: 844 });
        try {
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${what} fits 390 px`);
        } finally {
          await page.setViewportSize(before);
        }
      };

      assert.deepEqual(await tiles(), ['Static website'], 'off by default');
      await setFull(true, 'Every template of the catalog is offered.');
      await noSidewaysScroll('the Machine page');
      await shot(page, 'machine-catalog');
      const offered = await tiles();
      for (const name of ['Static website', 'Redis', 'Factorio', 'Public GitHub repo', 'CS:GO']) {
        assert.ok(offered.includes(name), `${name} is offered: ${offered}`);
      }
      await noSidewaysScroll('the whole catalog');
      await shot(page, 'catalog-full');
      // A template form with a choice, a required text, a password and an advanced field.
      await page.getByRole('button', { name: /Public GitHub repo/ }).click();
      await heading(page, 'Public GitHub repo').waitFor();
      assert.equal(await page.getByLabel('Branch', { exact: true }).inputValue(), 'main');
      assert.equal(await page.getByRole('combobox', { name: 'Runtime' }).innerText(), 'Node.js 22');
      assert.equal(await page.getByLabel('HTTP port', { exact: true }).inputValue(), '3000');
      await noSidewaysScroll('a template form');
      await page.getByRole('button', { name: '← Templates' }).click();
      await page.getByRole('button', { name: /Redis/ }).click();
      await heading(page, 'Redis').waitFor();
      assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('type'), 'password');
      await shot(page, 'template-redis');

      await setFull(false, 'Only the Static website template is offered.');
      assert.deepEqual(await tiles(), ['Static website']);
    }],
  ];
  return scenarios.map(([name, run]) => ({ name, run, state, needs: 'engine' }));
}
