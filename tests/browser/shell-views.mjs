// The dashboard shell around the views: addresses per screen and tab, notices, live status.
// Drawn from stand-in replies of the project routes (mock-api.mjs) on the real controller.
import assert from 'node:assert/strict';
import { heading, countRequests } from './browser.mjs';
import { mockProjectApi, Refusal } from './mock-api.mjs';
import { ID, site, until, openProject } from './views.mjs';

const hashOf = (page) => new URL(page.url()).hash;
const selectedTab = (page) => page.locator('[role="tab"][aria-selected="true"]');
const notices = (page) => page.locator('#feedback .notice');
const statusBadge = (page) => page.locator('.status-line .badge');
const buttonsOf = (page) => page.locator('.project-actions button');

export function shellScenarios({ shot, state }) {
  const owner = () => state.owner.page;
  return [
    ['each screen and tab has its own address: Back, Forward and reload keep them', ['addresses'], async () => {
      const page = owner();
      const mock = await mockProjectApi(page, {
        projects: [site()],
        act: (name, body) => (name === 'files' ? { path: body.path, entries: [] } : { exists: true, running: true, ready: true }),
      });
      try {
        await openProject(page);
        assert.equal(hashOf(page), `#/projects/${ID}/overview`);
        await page.getByRole('tab', { name: 'Files' }).click();
        await selectedTab(page).filter({ hasText: 'Files' }).waitFor();
        assert.equal(hashOf(page), `#/projects/${ID}/files`);
        await page.reload();
        await heading(page, 'docs site').waitFor();
        await selectedTab(page).filter({ hasText: 'Files' }).waitFor();
        await page.locator('.files .path').waitFor();

        await page.goBack();
        await selectedTab(page).filter({ hasText: 'Overview' }).waitFor();
        assert.equal(hashOf(page), `#/projects/${ID}/overview`);
        await page.goBack();
        await heading(page, 'Projects').waitFor();
        assert.equal(hashOf(page), '#/projects');
        await page.goForward();
        await heading(page, 'docs site').waitFor();
        await selectedTab(page).filter({ hasText: 'Overview' }).waitFor();

        await page.getByRole('button', { name: 'People', exact: true }).click();
        await heading(page, 'People').waitFor();
        assert.equal(hashOf(page), '#/people');
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByRole('button', { name: 'New project' }).click();
        await heading(page, 'Create a project').waitFor();
        assert.equal(hashOf(page), '#/projects/new');
        await page.reload();
        await heading(page, 'Create a project').waitFor();
        await page.goBack();
        await heading(page, 'Projects').waitFor();
        assert.equal(await page.locator('#nav [aria-current="page"]').innerText(), 'Projects');

        // An address typed or bookmarked opens its screen; one that names nothing settles on
        // the screen shown, in place of its own history entry.
        await page.evaluate(() => { location.hash = '#/machine'; });
        await heading(page, 'Machine settings').waitFor();
        await page.evaluate((id) => { location.hash = `#/projects/${id}/backups`; }, '00000000-0000-4000-8000-000000000000');
        await heading(page, 'Projects').waitFor();
        await until(async () => hashOf(page) === '#/projects', 'the settled address');
        await page.goBack();
        await heading(page, 'Machine settings').waitFor();
      } finally {
        await mock.stop();
      }
    }],

    ['a member opening an owner screen by its address gets Projects', ['addresses'], async () => {
      if (!state.member) return;
      const { page } = state.member;
      await page.evaluate(() => { location.hash = '#/people'; });
      await heading(page, 'Projects').waitFor();
      await until(async () => hashOf(page) === '#/projects', 'the member\'s address');
      assert.equal(await page.getByRole('heading', { name: 'People' }).count(), 0);
    }],

    ['success notices go by themselves, notices clear on a new screen, and an error replaces a success', ['notices'], async () => {
      const page = owner();
      const mock = await mockProjectApi(page, {
        projects: [site({ status: 'stopped' })],
        act: (name, body) => {
          if (name === 'files') return { path: body.path, entries: [{ name: 'index.html', type: 'file' }, { name: 'logo.png', type: 'file' }] };
          if (name === 'read') return body.path === 'logo.png' ? { binary: true } : { content: 'x', binary: false };
          if (name === 'upload') throw new Refusal('The archive is not a valid zip file.');
          if (name === 'state') return { exists: true, running: false };
          return { ok: true };
        },
      });
      try {
        await openProject(page, 'Files');
        await page.getByRole('button', { name: 'index.html', exact: true }).click();
        await page.getByRole('button', { name: 'Save file' }).click();
        const saved = notices(page).filter({ hasText: 'Saved /index.html.' });
        await saved.waitFor();
        const shownAt = Date.now();
        await saved.waitFor({ state: 'detached', timeout: 9000 });
        const lasted = Date.now() - shownAt;
        assert.ok(lasted > 2000, `a success notice stays a moment (${lasted} ms)`);

        // A new error in a form takes the place of an older success.
        await page.getByRole('button', { name: 'Save file' }).click();
        await saved.waitFor();
        await page.getByLabel('Site archive (.zip)').setInputFiles({ name: 'bad.zip', mimeType: 'application/zip', buffer: Buffer.from('no') });
        await page.getByRole('button', { name: 'Upload zip' }).click();
        await page.locator('.upload [role="alert"]:visible', { hasText: 'The archive is not a valid zip file.' }).waitFor();
        assert.equal(await notices(page).count(), 0, 'the success notice is gone');

        // An error notice stays until the user moves to another screen.
        await page.getByRole('button', { name: 'logo.png', exact: true }).click();
        await notices(page).filter({ hasText: 'This is a binary file.' }).waitFor();
        await page.waitForTimeout(5500);
        assert.equal(await notices(page).count(), 1, 'an error notice does not go by itself');
        await page.getByRole('tab', { name: 'Backups' }).click();
        await selectedTab(page).filter({ hasText: 'Backups' }).waitFor();
        assert.equal(await notices(page).count(), 0, 'a new screen clears the notices');
      } finally {
        await mock.stop();
      }
    }],

    ['the Overview follows a starting project and says what a running action does', ['live'], async () => {
      const page = owner();
      const engine = { running: true, ready: false, reads: 0 };
      let release = null;
      const model = {
        projects: [site()],
        act: async (name) => {
          if (name === 'state') {
            engine.reads++;
            return { exists: true, running: engine.running, ready: engine.ready };
          }
          if (name === 'stop' || name === 'restart') {
            await new Promise((resolve) => { release = resolve; });
            engine.running = name === 'restart';
            engine.ready = false;
          }
          return { ok: true };
        },
      };
      const mock = await mockProjectApi(page, model);
      try {
        await openProject(page);
        assert.equal(await statusBadge(page).textContent(), 'Starting');
        // Nothing but time passes: the badge turns live by itself.
        await until(() => engine.reads >= 2, 'a second state read');
        engine.ready = true;
        await statusBadge(page).filter({ hasText: /^Running$/ }).waitFor({ timeout: 5000 });
        const settled = engine.reads;
        await page.waitForTimeout(3500);
        assert.equal(engine.reads, settled, 'a settled project is not polled');

        for (const [action, busy, after] of [['Restart', 'Restarting…', 'Starting'], ['Stop', 'Stopping…', 'Stopped']]) {
          release = null;
          await page.getByRole('button', { name: action }).click();
          await until(() => release, `the ${action} request`);
          assert.equal(await statusBadge(page).textContent(), busy);
          assert.deepEqual(await buttonsOf(page).evaluateAll((all) => all.map((b) => b.disabled)), [true, true],
            `no second action while ${busy}`);
          release();
          await statusBadge(page).filter({ hasText: new RegExp(`^${after}$`) }).waitFor();
          if (after === 'Starting') {
            engine.ready = true;
            await statusBadge(page).filter({ hasText: /^Running$/ }).waitFor({ timeout: 5000 });
          }
        }
        assert.deepEqual(await buttonsOf(page).allInnerTexts(), ['Start']);
        assert.equal(hashOf(page), `#/projects/${ID}/overview`, 'all on the same screen');
      } finally {
        await mock.stop();
      }
    }],

    ['the Projects list keeps itself current while shown, and asks nothing while the page is hidden', ['live'], async () => {
      const page = owner();
      const requests = countRequests(page);
      const other = { ...site(), id: '9d1c2b4a-0e5f-4a6b-8c7d-1e2f3a4b5c6d', name: 'grace site', owner: 'grace.h' };
      const model = { projects: [site({ owner: 'ada' }), other], act: () => ({ exists: true, running: true, ready: true }) };
      const mock = await mockProjectApi(page, model);
      const badges = () => page.locator('.rows .badge').allTextContents();
      try {
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByRole('button', { name: /grace site/ }).waitFor();
        assert.deepEqual(await page.locator('.rows .owner-label').allInnerTexts(), ['Owner: you', 'Owner: grace.h']);
        assert.equal(await page.getByRole('heading', { name: 'All projects' }).count(), 1);
        await page.getByRole('button', { name: /grace site/ }).focus();
        // Someone else stops a project: the row says so without any navigation.
        model.projects = [site({ owner: 'ada' }), { ...other, status: 'stopped' }];
        await until(async () => (await badges()).join() === 'running,stopped', 'the refreshed list');
        assert.equal(await page.evaluate(() => document.activeElement.textContent.includes('grace site')), true,
          'the focus stays on its row');
        model.projects = [site({ owner: 'ada' })];
        await until(async () => (await badges()).length === 1, 'the deleted project gone');

        await page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
        await page.waitForTimeout(500);
        const asked = requests('GET /api/projects');
        await page.waitForTimeout(5000);
        assert.equal(requests('GET /api/projects'), asked, 'a hidden page does not poll');
        await page.evaluate(() => delete document.hidden);
        await until(() => requests('GET /api/projects') > asked, 'polling again once visible');

        await page.getByRole('button', { name: /docs site/ }).click();
        await heading(page, 'docs site').waitFor();
        assert.equal(await page.locator('.lead + .owner-label').innerText(), 'Owner: you');
        const inDetail = requests('GET /api/projects');
        await page.waitForTimeout(4500);
        assert.equal(requests('GET /api/projects'), inDetail, 'the list is not read behind the detail');
      } finally {
        await mock.stop();
      }
    }],
  ].map(([name, groups, run]) => ({ name, groups, run, state }));
}
