// The dashboard walked through in a real browser against a real controller. Scenarios run in
// order and share one installation: the owner made in the first is used by the later ones.
import assert from 'node:assert/strict';
import { openContext, countRequests, heading, navLabels } from './browser.mjs';
import { installScenarios, projectScenarios } from './engine.mjs';
import { viewScenarios } from './views.mjs';
import { shellScenarios } from './shell-views.mjs';
import { networkScenarios } from './network.mjs';
import { relayScenarios } from './relay.mjs';
import { liveRelayScenarios } from './relay-live.mjs';

const OWNER = { name: 'ada', password: 'correct horse battery' };
const MEMBER = { name: 'grace.h', password: 'another long secret' };
const SIGN_IN_REFUSED = 'Please sign in with your local username and password.';

async function fillAccount(page, { name, password }, confirm = password) {
  await page.getByLabel('Username').fill(name);
  await page.getByLabel('Password', { exact: true }).fill(password);
  if (confirm !== null) await page.getByLabel('Confirm password').fill(confirm);
}

async function signIn(page, user) {
  await heading(page, 'Sign in to Quorvelin').waitFor();
  await fillAccount(page, user, null);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// Each account row as [glyph, name, role], read from the markup rather than its styled text.
const accountRows = (page) => page.locator('.panel').first().locator('.rows > li')
  .evaluateAll((items) => items.map((item) => [...(item.querySelector('.row') || item).children].slice(0, 3)
    .map((child) => child.textContent)));

const alertText = (page) => page.locator('form [role="alert"]').innerText();

// Runs `body` while the overview the page reads is changed by `change`.
async function withOverview(page, change, body) {
  const handler = async (route) => {
    const reply = await route.fetch();
    const json = await reply.json();
    change(json);
    await route.fulfill({ response: reply, json });
  };
  await page.route('**/api/overview', handler);
  try {
    await body();
  } finally {
    await page.unroute('**/api/overview', handler);
  }
}

// Groups a run can be narrowed to (run.mjs --only): a scenario in ALWAYS is part of every run,
// since the others build on it or it checks them all.
export const ALWAYS = ['always'];
export const inSelection = ({ groups = [] }, only) =>
  !only || groups === ALWAYS || groups.some((group) => only.includes(group));

// Entries are [name, run] or [name, groups, run].
const entries = (state, list) => list.map(([name, ...rest]) => ({
  name, run: rest.at(-1), groups: rest.length > 1 ? rest[0] : [], state,
}));

export function scenarios({ controller, shot }) {
  const state = {};

  const shell = [
    ['the setup link creates the owner account', ALWAYS, async () => {
      const { context, page } = await openContext(controller.root, 'owner');
      state.owner = { context, page };
      const link = controller.link();
      const key = link.split('#setup=')[1];
      await page.goto(link);
      await heading(page, 'Create your owner account').waitFor();
      assert.equal(new URL(page.url()).hash, '', 'the setup key stays in the address bar');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('setup')), key);
      assert.deepEqual(await page.locator('.stepper li').allInnerTexts(), ['Owner', 'Machine', 'Install', 'Access']);
      await shot(page, 'owner-creation');

      await page.reload();
      await heading(page, 'Create your owner account').waitFor();
      await fillAccount(page, OWNER, 'something else entirely');
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.locator('form [role="alert"]:visible').waitFor();
      assert.equal(await alertText(page), 'The passwords differ.');

      await fillAccount(page, OWNER);
      await page.getByRole('button', { name: 'Create account' }).click();
      await heading(page, 'Configure this machine').waitFor();
      assert.deepEqual(await navLabels(page), ['Projects', 'Machine', 'People', 'Network access']);
      assert.equal(await page.locator('#nav [aria-current="page"]').innerText(), 'Machine');
      assert.equal(await page.locator('#account').innerText(), `${OWNER.name} · Sign out`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('setup')), null, 'the used setup key is dropped');
    }],

    ['the Machine page shows its form and reports a refused installation in it', async () => {
      const { page } = state.owner;
      for (const label of ['Storage location', 'Project memory budget (MiB)', 'Workload disk (GiB)']) {
        assert.ok(await page.getByLabel(label, { exact: true }).isVisible(), `${label} is shown`);
      }
      assert.ok(await page.getByRole('combobox', { name: 'When to start' }).isVisible());
      await shot(page, 'machine');
      // Answers stand in for the installer so the suite never starts a real provisioning run.
      const replies = [
        [{ status: 400, contentType: 'application/json', body: '{"error":"Not enough free disk space."}' }, 'Not enough free disk space.'],
        [{ status: 404, body: '' }, 'The local controller could not complete this request.'],
        [{ status: 403, contentType: 'application/json', body: '{}' }, 'Request failed.'],
      ];
      for (const [reply, shown] of replies) {
        await page.route('**/api/install', (route) => route.fulfill(reply));
        await page.getByRole('button', { name: 'Install runtime' }).click();
        await page.getByRole('button', { name: 'Install runtime' }).waitFor();
        assert.equal(await alertText(page), shown);
        await page.unroute('**/api/install');
      }
      // A location the install script would refuse is refused at once, in its words.
      const location = page.getByLabel('Storage location', { exact: true });
      await location.fill('/etc');
      await page.getByRole('button', { name: 'Install runtime' }).click();
      await page.getByRole('button', { name: 'Install runtime' }).waitFor();
      assert.equal(await alertText(page), 'Select a root-owned disk mount beneath /mnt.');
      await location.fill('');
      await heading(page, 'Configure this machine').waitFor();
    }],

    ['the choice list follows the keyboard', async () => {
      const { page } = state.owner;
      const box = page.getByRole('combobox', { name: 'When to start' });
      const expanded = () => box.getAttribute('aria-expanded');
      const activeText = async () => {
        const id = await box.getAttribute('aria-activedescendant');
        return id ? page.locator(`[id="${id}"]`).innerText() : null;
      };
      await box.focus();
      assert.equal(await box.innerText(), 'When I sign in');
      await page.keyboard.press('ArrowDown');
      assert.equal(await expanded(), 'true', 'Arrow Down opens the list');
      assert.equal(await activeText(), 'When the machine starts');
      assert.equal(await page.getByRole('option').count(), 2);
      await page.keyboard.press('Escape');
      assert.equal(await expanded(), 'false', 'Escape closes');
      assert.equal(await box.innerText(), 'When I sign in', 'Escape keeps the choice');
      assert.equal(await heading(page, 'Configure this machine').count(), 1);
      await page.keyboard.press('End');
      assert.equal(await activeText(), 'When the machine starts');
      await page.keyboard.press('Home');
      assert.equal(await activeText(), 'When I sign in');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await expanded(), 'false');
      assert.equal(await box.innerText(), 'When the machine starts');
      assert.equal(await page.getByRole('option', { name: 'When the machine starts', includeHidden: true }).getAttribute('aria-selected'), 'true');
      await page.keyboard.press('ArrowUp');
      assert.equal(await expanded(), 'true');
      await page.keyboard.press('Tab');
      assert.equal(await expanded(), 'false', 'leaving the control closes it');
      assert.equal(await box.innerText(), 'When the machine starts');
    }],

    ['the Machine page describes the runtime of its edition', async () => {
      const { page } = state.owner;
      const main = () => page.locator('#main').innerText();
      assert.match(await page.locator('.facts').innerText(),
        /Uses the container engine on this machine with a quota-backed storage file\. Quorvelin asks for administrator rights once/);
      assert.doesNotMatch(await main(), /WSL2|Windows/);
      // The same page drawn from overviews of either edition waiting for a restart.
      const cases = [
        ['linux', 'Restart this computer', 'Quorvelin will resume after the restart.', /container engine on this machine/],
        ['windows', 'Restart Windows', 'Quorvelin will resume after Windows enables WSL2.',
          /Uses a dedicated WSL2 distribution\. Windows may ask you to restart\./],
      ];
      for (const [os, title, text, line] of cases) {
        await withOverview(page, (body) => { body.machine.os = os; body.runtime = 'restart'; }, async () => {
          await page.getByRole('button', { name: 'Machine', exact: true }).click();
          await page.getByRole('heading', { name: title }).waitFor();
          assert.ok(await page.getByText(text, { exact: true }).isVisible(), os);
          assert.match(await page.locator('.facts').innerText(), line, os);
          if (os === 'linux') assert.doesNotMatch(await main(), /WSL2|Windows/);
        });
      }
      await page.getByRole('button', { name: 'Machine', exact: true }).click();
      await heading(page, 'Configure this machine').waitFor();
    }],

    ['the ready page follows the first installation even after a visit to another page', async () => {
      const { page } = state.owner;
      const now = { runtime: 'installing' };
      await page.route('**/api/install', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
      await withOverview(page, (body) => { body.runtime = now.runtime; }, async () => {
        await page.getByRole('button', { name: 'Install runtime' }).click();
        await heading(page, 'Installing the runtime').waitFor();
        await page.getByRole('button', { name: 'People', exact: true }).click();
        await heading(page, 'People').waitFor();
        now.runtime = 'ready';
        await page.getByRole('button', { name: 'Network access', exact: true }).click();
        await heading(page, 'Your machine is ready').waitFor();
        await page.getByRole('button', { name: 'Invite a user' }).click();
        await heading(page, 'People').waitFor();
        await page.getByRole('button', { name: 'Machine', exact: true }).click();
        await heading(page, 'Machine settings').waitFor();
      });
      await page.unroute('**/api/install');
      await page.getByRole('button', { name: 'Machine', exact: true }).click();
      await heading(page, 'Configure this machine').waitFor();
    }],

    ['signing out and in again, and a wrong password is refused in the form', ['sign-in'], async () => {
      const { page } = state.owner;
      await page.getByRole('button', { name: `${OWNER.name} · Sign out` }).click();
      await heading(page, 'Sign in to Quorvelin').waitFor();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('access')), null);
      assert.ok(await page.locator('#nav').isHidden());
      await shot(page, 'sign-in');

      await signIn(page, { name: OWNER.name, password: 'not the password at all' });
      await page.locator('form [role="alert"]:visible').waitFor();
      assert.equal(await alertText(page), SIGN_IN_REFUSED);
      assert.equal(await page.getByRole('button', { name: 'Sign in' }).isEnabled(), true);

      await signIn(page, { name: OWNER.name.toUpperCase(), password: OWNER.password });
      await heading(page, 'Configure this machine').waitFor();
      assert.match(await page.evaluate(() => sessionStorage.getItem('access')), /^[0-9a-f]{64}$/);
    }],

    ['two quick clicks on "Create invitation" send one invitation', ['people'], async () => {
      const { page } = state.owner;
      const requests = countRequests(page);
      await page.getByRole('button', { name: 'People', exact: true }).click();
      await heading(page, 'People').waitFor();
      assert.deepEqual(await accountRows(page), [['A', OWNER.name, 'owner']]);
      await page.getByRole('button', { name: 'Create invitation' }).dblclick();
      const field = page.getByLabel('Private invitation link');
      await field.waitFor();
      await page.getByRole('button', { name: 'Create invitation' }).waitFor({ state: 'visible' });
      assert.equal(requests('POST /api/invite'), 1, 'exactly one invitation request');
      const link = await field.inputValue();
      assert.match(link, new RegExp(`^${controller.origin}/#invite=[0-9a-f]{64}$`));
      assert.equal(await field.getAttribute('readonly'), '');
      const selected = await field.evaluate((input) => input.selectionEnd - input.selectionStart === input.value.length);
      assert.ok(selected, 'the link is selected for copying');
      state.inviteLink = link;
      await shot(page, 'people-invitation');
    }],

    ['the invited member joins in a second browser and sees only Projects', ['people'], async () => {
      const { context, page } = await openContext(controller.root, 'member');
      state.member = { context, page };
      const requests = countRequests(page);
      // The link is pasted into a tab already showing the dashboard: only the fragment changes.
      await page.goto(`${controller.origin}/`);
      await heading(page, 'Sign in to Quorvelin').waitFor();
      await page.goto(state.inviteLink);
      await heading(page, 'Accept your invitation').waitFor();
      assert.equal(new URL(page.url()).hash, '');
      assert.equal(await page.locator('.stepper').count(), 0, 'no setup stepper once an owner exists');
      await fillAccount(page, MEMBER);
      await page.getByRole('button', { name: 'Create account' }).click();
      await heading(page, 'Projects').waitFor();
      assert.deepEqual(await navLabels(page), ['Projects']);
      await page.getByRole('heading', { name: 'Workload engine offline' }).waitFor();
      assert.ok(await page.getByText('Ask the owner to finish installing the workload engine.').isVisible());
      assert.equal(await page.getByText('Couldn’t open this view').count(), 0);
      assert.equal(requests('GET /api/projects'), 0, 'the project list is not asked for while the engine is offline');
      assert.equal(requests('GET /api/members'), 0);
      await page.getByRole('button', { name: 'New project' }).click();
      await page.locator('#feedback .notice.error').waitFor();
      assert.match(await page.locator('#feedback').innerText(), /Ask the owner to finish installing the workload engine\./);
      assert.equal(requests('GET /api/catalog'), 0, 'no catalog is asked for while the engine is offline');
      await page.getByRole('button', { name: 'Dismiss' }).click();
      assert.equal(await page.locator('#feedback .notice').count(), 0);
      await shot(page, 'member-projects');

      // The owner now lists both accounts, ordered by name.
      const owner = state.owner.page;
      await owner.getByRole('button', { name: 'People', exact: true }).click();
      await owner.getByText(MEMBER.name, { exact: true }).waitFor();
      assert.deepEqual(await accountRows(owner), [['A', OWNER.name, 'owner'], ['G', MEMBER.name, 'member']]);
    }],

    ['a confirmation dialog is modal, and Escape closes it leaving the page unchanged', async () => {
      // The shell has no destructive action yet, so the dialog is opened through the script's
      // own confirmDialog from a focused control, as a view would.
      const { page } = state.owner;
      const opener = page.getByRole('button', { name: 'Create invitation' });
      const before = await page.locator('#main').innerHTML();
      const openDialog = async () => {
        await opener.focus();
        await page.evaluate(() => {
          window.dialogResult = undefined;
          confirmDialog({ title: 'Remove this thing?', text: 'It will be gone.\nSecond line.', accept: 'Remove', danger: true })
            .then((accepted) => { window.dialogResult = accepted; });
        });
        await page.getByRole('dialog', { name: 'Remove this thing?' }).waitFor();
      };
      const focusedText = () => page.evaluate(() => document.activeElement && document.activeElement.textContent);
      const closers = [
        ['Escape', () => page.keyboard.press('Escape'), false],
        ['the backdrop', () => page.mouse.click(5, 5), false],
        ['Cancel', () => page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click(), false],
        ['the accept button', () => page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click(), true],
      ];
      for (const [how, close, accepted] of closers) {
        await openDialog();
        assert.equal(await focusedText(), 'Cancel', 'Cancel is focused first');
        assert.deepEqual(await page.evaluate(() => [document.getElementById('top').inert, document.getElementById('frame').inert]), [true, true]);
        if (how === 'Escape') {
          await page.keyboard.press('Tab');
          assert.equal(await focusedText(), 'Remove');
          await page.keyboard.press('Tab');
          assert.equal(await focusedText(), 'Cancel', 'Tab stays on the two buttons');
          await page.keyboard.press('Shift+Tab');
          assert.equal(await focusedText(), 'Remove');
          await shot(page, 'confirmation');
        }
        await close();
        await page.getByRole('dialog').waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => window.dialogResult), accepted, `closing by ${how}`);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('top').inert, document.getElementById('frame').inert]), [false, false]);
        assert.equal(await focusedText(), 'Create invitation', 'focus returns to where it was');
        assert.equal(await page.locator('#main').innerHTML(), before, `the page is unchanged after ${how}`);
      }
    }],

  ];

  const end = [
    ['a session ended elsewhere returns to the sign-in screen', ['sign-in'], async () => {
      const { page } = state.owner;
      const status = await page.evaluate(async () => {
        const res = await fetch('/api/logout', {
          method: 'POST', body: '{}',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('access')}` },
        });
        return res.status;
      });
      assert.equal(status, 200);
      await page.getByRole('button', { name: 'Machine', exact: true }).click();
      await heading(page, 'Sign in to Quorvelin').waitFor();
      assert.ok(await page.getByRole('button', { name: 'Sign in' }).isVisible());
      assert.equal(await page.evaluate(() => sessionStorage.getItem('access')), null);
      assert.ok(await page.locator('#nav').isHidden());
      assert.equal(await page.locator('#account').innerText(), '');
      assert.equal(await page.getByText('Couldn’t open this view').count(), 0);
    }],

    ['no page reported a script error or a policy refusal', ALWAYS, async () => {
      // Both pages are open after a whole run; a narrowed run may not have opened the member's.
      for (const who of ['owner', 'member']) {
        if (state[who]) assert.deepEqual(state[who].page.problems, [], `${who} page`);
      }
    }],
  ];

  return [
    ...entries(state, shell),
    ...installScenarios({ controller, shot, state }),
    ...viewScenarios({ controller, shot, state }),
    ...shellScenarios({ controller, shot, state }),
    ...networkScenarios({ controller, shot, state }),
    ...relayScenarios({ controller, shot, state }),
    ...projectScenarios({ controller, shot, state }),
    // last of those on the engine: it restarts the controller twice
    ...liveRelayScenarios({ controller, shot, state }),
    ...entries(state, end),
  ];
}

export async function closeAll(list) {
  const state = list[0] && list[0].state;
  for (const who of ['owner', 'member']) {
    if (state && state[who]) await state[who].context.close().catch(() => {});
  }
  if (state && state.agent) await state.agent.stop().catch(() => {});
}
