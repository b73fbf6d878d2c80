// The dashboard shell around the views: addresses per screen and tab, notices, live status.
// Drawn from stand-in replies of the project routes (mock-api.mjs) on the real controller.
import assert from 'node:assert/strict';
import { heading, countRequests, openContext } from './browser.mjs';
import { mockProjectApi, recordStream, Refusal } from './mock-api.mjs';
import { ID, site, until, openProject } from './views.mjs';

const hashOf = (page) => new URL(page.url()).hash;
const selectedTab = (page) => page.locator('[role="tab"][aria-selected="true"]');
const notices = (page) => page.locator('#feedback .notice');
const statusBadge = (page) => page.locator('.status-line .badge');
const buttonsOf = (page) => page.locator('.project-actions button');

const HENRY = { name: 'henry', password: 'henry has a long one' };

async function join(page, link, { name, password }) {
  await page.goto(link);
  await heading(page, 'Accept your invitation').waitFor();
  await page.getByLabel('Username').fill(name);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Confirm password').fill(password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await heading(page, 'Projects').waitFor();
}

async function newInvitation(page) {
  const before = await page.locator('.invite-row').count();
  await page.getByRole('button', { name: 'Create invitation' }).click();
  await until(async () => (await page.locator('.invite-row').count()) === before + 1, 'the new pending invitation');
  return page.getByLabel('Private invitation link').inputValue();
}

export function shellScenarios({ controller, shot, state }) {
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

    ['the Projects list gives way to the offline panel when the workload agent stops answering', ['live'], async () => {
      const page = owner();
      const model = { projects: [site({ owner: 'ada' })], act: () => ({ exists: true, running: true, ready: true }) };
      const mock = await mockProjectApi(page, model);
      try {
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByRole('button', { name: /docs site/ }).waitFor();
        model.overview = (body) => {
          body.runtime = 'error';
          body.step = 'The workload agent is not answering.';
        };
        await page.getByRole('heading', { name: 'Workload engine offline' }).waitFor({ timeout: 10000 });
        assert.equal(await page.locator('.rows .badge').count(), 0, 'no stale status is left on screen');
      } finally {
        await mock.stop();
      }
    }],

    ['the owner revokes invitations, sets a member\'s password and removes the member', ['people'], async () => {
      const page = owner();
      const { context, page: henry } = await openContext(controller.root, 'henry');
      const late = await openContext(controller.root, 'late');
      try {
        await page.getByRole('button', { name: 'People', exact: true }).click();
        await heading(page, 'People').waitFor();
        const used = await newInvitation(page);
        await join(henry, used, HENRY);
        await page.reload();
        await page.getByRole('button', { name: 'Remove henry' }).waitFor();
        const pendingBefore = await page.locator('.invite-row').count();
        const revoked = await newInvitation(page);
        // The newest invitation expires last, so it ends the pending list.
        await page.locator('.invite-row').last().getByRole('button', { name: /Revoke/ }).click();
        await page.getByRole('dialog', { name: 'Revoke this invitation?' }).getByRole('button', { name: 'Revoke' }).click();
        await notices(page).filter({ hasText: 'Invitation revoked.' }).waitFor();
        assert.equal(await page.locator('.invite-row').count(), pendingBefore, 'the revoked invitation is gone');
        // Both links say at once that they cannot be used, before anything is typed.
        for (const link of [revoked, used]) {
          await late.page.goto(link);
          await heading(late.page, 'This invitation can no longer be used').waitFor();
          assert.equal(await late.page.getByLabel('Username').count(), 0, 'no sign-up form');
        }
        await late.page.setViewportSize({ width: 390, height: 844 });
        const [scroll, inner] = await late.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
        assert.ok(scroll <= inner, `the closed invitation at 390 px: ${scroll} px wide`);
        await late.page.getByRole('button', { name: 'Sign in instead' }).click();
        await heading(late.page, 'Sign in to Quorvelin').waitFor();
        await shot(page, 'people-manage');

        // A new password: the mismatch is caught in the form, then henry's session ends.
        await page.getByRole('button', { name: 'Set a new password for henry' }).click();
        await page.getByLabel('New password for henry', { exact: true }).fill('henry gets another');
        await page.getByLabel('Confirm the new password').fill('henry gets anothe');
        await page.getByRole('button', { name: 'Set password', exact: true }).click();
        await page.locator('.password-slot [role="alert"]', { hasText: 'The passwords differ.' }).waitFor();
        await page.getByLabel('Confirm the new password').fill('henry gets another');
        await page.getByRole('button', { name: 'Set password', exact: true }).click();
        await notices(page).filter({ hasText: 'New password set for henry.' }).waitFor();
        assert.equal(await page.getByLabel('New password for henry', { exact: true }).count(), 0, 'the form closes');
        await henry.reload();
        await heading(henry, 'Sign in to Quorvelin').waitFor();
        await henry.getByLabel('Username').fill(HENRY.name);
        await henry.getByLabel('Password', { exact: true }).fill('henry gets another');
        await henry.getByRole('button', { name: 'Sign in' }).click();
        await heading(henry, 'Projects').waitFor();

        // Removal asks first, ends the session at once and frees the name.
        await page.getByRole('button', { name: 'Remove henry' }).click();
        const dialog = page.getByRole('dialog', { name: 'Remove henry?' });
        assert.match(await dialog.innerText(), /signed out at once[\s\S]*They have no projects\./);
        await dialog.getByRole('button', { name: 'Remove account' }).click();
        await notices(page).filter({ hasText: 'Removed henry.' }).waitFor();
        await page.getByRole('button', { name: 'Remove henry' }).waitFor({ state: 'detached' });
        await henry.getByRole('button', { name: 'Projects', exact: true }).click();
        await heading(henry, 'Sign in to Quorvelin').waitFor();
      } finally {
        await context.close().catch(() => {});
        await late.context.close().catch(() => {});
      }
    }],

    ['the Console offers Reconnect after its connection ends, and a new session follows', ['console'], async () => {
      const page = owner();
      const sockets = [];
      const mock = await mockProjectApi(page, {
        projects: [site()], act: () => ({}),
        stream: (ws, scope) => {
          assert.equal(scope, 'terminal');
          sockets.push({ ws, seen: recordStream(ws) });
        },
      });
      const reconnect = page.getByRole('button', { name: 'Reconnect' });
      try {
        await openProject(page, 'Console');
        await page.locator('.terminal-box .xterm').waitFor();
        await until(() => sockets.length === 1 && sockets[0].seen.first !== null, 'the first session');
        assert.equal(await reconnect.isVisible(), false, 'no Reconnect while connected');
        await sockets[0].ws.close();
        await reconnect.waitFor();
        await until(async () => (await page.locator('.xterm-rows').innerText()).includes('Connection closed.'), 'the closing line');
        await reconnect.click();
        await until(() => sockets.length === 2 && sockets[1].seen.first !== null, 'the second session');
        assert.equal(sockets[1].seen.first, await page.evaluate(() => sessionStorage.getItem('access')));
        await reconnect.waitFor({ state: 'hidden' });
        sockets[1].ws.send('second session\r\n');
        await until(async () => (await page.locator('.xterm-rows').innerText()).includes('second session'), 'output of the new session');
        await page.keyboard.type('x');
        await until(() => sockets[1].seen.later.some((m) => JSON.parse(m).t === 'input'), 'input to the new session');
        assert.equal(sockets[0].seen.later.filter((m) => JSON.parse(m).t === 'input').length, 0, 'nothing to the ended one');
        await page.getByRole('tab', { name: 'Files' }).click();
        await until(() => sockets[1].seen.closed, 'leaving the tab closes the new session');
      } finally {
        await mock.stop();
      }
    }],

    ['at 390 px every screen fits without sideways scrolling, and the strips show that they scroll', ['narrow'], async () => {
      const page = owner();
      const long = 'a-very-long-project-name-without-a-single-space-in-it-0123456789';
      assert.equal(long.length, 64);
      const model = {
        projects: [site({ name: long, owner: 'ada' }), { ...site(), id: '9d1c2b4a-0e5f-4a6b-8c7d-1e2f3a4b5c6d', owner: 'grace.h' }],
        catalog: [{ key: 'static-site', name: 'Static website', category: 'Web & apps', description: 'Host built HTML.', memLimitMb: 256, cpuLimit: 0.5, fields: [] }],
        act: (name, body) => {
          if (name === 'files') return { path: body.path, entries: [{ name: `${long}.html`, type: 'file' }, { name: long, type: 'dir' }] };
          if (name === 'backups') return [{ id: 'b1', created: 1765700000, size: 2048 }];
          return { exists: true, running: true, ready: true };
        },
      };
      const mock = await mockProjectApi(page, model);
      const fits = async (what) => {
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
        assert.ok(scroll <= inner, `${what}: ${scroll} px wide in a ${inner} px window`);
      };
      const inStrip = (item, strip) => page.evaluate(([i, s]) => {
        const a = document.querySelector(i).getBoundingClientRect();
        const b = document.querySelector(s).getBoundingClientRect();
        return a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
      }, [item, strip]);
      try {
        await page.setViewportSize({ width: 390, height: 844 });
        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.locator('.rows .owner-label').first().waitFor();
        await fits('the project list');
        assert.match(await page.locator('#nav').getAttribute('class'), /more-after/, 'the sections show there are more');
        await page.getByRole('button', { name: 'Network access', exact: true }).click();
        await heading(page, 'Network access').waitFor();
        assert.ok(await inStrip('#nav [aria-current="page"]', '#nav'), 'the current section is scrolled into view');
        assert.match(await page.locator('#nav').getAttribute('class'), /more-before/);
        await fits('Network access');
        for (const section of ['Machine', 'People']) {
          await page.getByRole('button', { name: section, exact: true }).click();
          await heading(page, section === 'Machine' ? 'Machine settings' : 'People').waitFor();
          await fits(section);
        }
        await page.getByRole('button', { name: 'Set a new password for grace.h' }).click().catch(() => {});
        await fits('People with the password form');

        await page.getByRole('button', { name: 'Projects', exact: true }).click();
        await page.getByRole('button', { name: new RegExp(long) }).click();
        await heading(page, long).waitFor();
        await fits('the project Overview');
        for (const name of ['Files', 'Logs', 'Console', 'Backups']) {
          await page.getByRole('tab', { name }).click();
          await selectedTab(page).filter({ hasText: name }).waitFor();
          await page.locator('.tab-panel > *').first().waitFor();
          await fits(`the ${name} tab`);
        }
        assert.ok(await inStrip('[role="tab"][aria-selected="true"]', '.tabs'), 'the active tab is in view');
        assert.match(await page.locator('.tabs').getAttribute('class'), /more-before/, 'the tabs show there are more');
        await page.reload();
        await selectedTab(page).filter({ hasText: 'Backups' }).waitFor();
        await until(() => inStrip('[role="tab"][aria-selected="true"]', '.tabs'), 'the active tab in view after a reload');

        await page.getByRole('tab', { name: 'Files' }).click();
        await page.getByRole('button', { name: `Delete ${long}.html` }).click();
        await page.getByRole('dialog').waitFor();
        await fits('the delete confirmation');
        await page.keyboard.press('Escape');
        await page.getByRole('tab', { name: 'Overview' }).click();
        await page.getByRole('button', { name: 'Delete project' }).click();
        await page.getByRole('dialog', { name: `Delete ${long}?` }).waitFor();
        await fits('the project delete confirmation');
        await page.keyboard.press('Escape');
        await page.evaluate((text) => notice(`Saved /${text}/${text}.html.`), long);
        await fits('a notice with a long path');

        await page.getByRole('button', { name: '← Projects' }).click();
        await page.getByRole('button', { name: 'New project' }).click();
        await heading(page, 'Create a project').waitFor();
        await fits('the catalog');
        await page.getByRole('button', { name: /Static website/ }).click();
        await page.getByLabel('Project name').fill(long);
        await fits('the template form');
      } finally {
        await page.setViewportSize({ width: 1280, height: 860 });
        await mock.stop();
      }
    }],
  ].map(([name, groups, run]) => ({ name, groups, run, state }));
}
