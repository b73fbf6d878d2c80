// Scenarios on the real workload engine: the development agent on the suite's private test
// engine (agent.mjs), reached by the controller on the workload port.
import assert from 'node:assert/strict';
import path from 'node:path';
import { heading } from './browser.mjs';
import { startAgent } from './agent.mjs';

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
      // The controller's first calls wait: the page shows the installation while it runs.
      state.agent.hold(2500);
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
