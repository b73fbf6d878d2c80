// The relay panel against a real quorvelin-relay: the suite's controller is started again with
// the relay as its account service, the owner pairs (the code entered on the relay's own page
// in a second browser), publishes the site's port through the relay and reaches the site at the
// relay's public address, through a kill -9 of the controller, then removes it all. The
// controller runs without the relay again afterwards.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { heading, openContext } from './browser.mjs';
import { freePort, stopProcess } from './controller.mjs';
import { createSite, deleteProject, projectList } from './engine.mjs';

const until = async (check, what, tries = 300) => {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
};

async function fetchText(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(5000) });
  return { status: res.status, text: await res.text() };
}

// quorvelin-relay from the build that holds QV_BINARY, with the account "alice".
async function startRelay(root) {
  const binary = process.env.QV_RELAY_BINARY || path.join(path.dirname(process.env.QV_BINARY || ''), 'quorvelin-relay');
  if (!fs.existsSync(binary)) throw new Error(`no quorvelin-relay next to the controller (${binary}); set QV_RELAY_BINARY`);
  const dir = fs.mkdtempSync(path.join(root, 'relay-'));
  const added = execFileSync(binary, ['account', 'add', 'alice', '--data-dir', dir], { encoding: 'utf8' });
  const password = added.trim().split('\n').at(-1);
  const port = await freePort();
  // public ports below the ephemeral range, where no client connection of the suite sits
  const first = 20000 + Math.floor(Math.random() * 8000);
  const logPath = path.join(dir, 'relay.log');
  const log = fs.openSync(logPath, 'a');
  const child = spawn(binary, ['serve', '--data-dir', dir, '--listen', `127.0.0.1:${port}`,
    '--public-bind', '127.0.0.1', '--ports', `${first}-${first + 9}`], { stdio: ['ignore', log, log] });
  const origin = `http://127.0.0.1:${port}/`;
  const relay = {
    origin, password,
    log: () => fs.readFileSync(logPath, 'utf8'),
    async stop() {
      await stopProcess(child);
      fs.closeSync(log);
    },
  };
  await until(async () => (await fetchText(origin).catch(() => ({}))).status === 200, 'the relay to answer', 200)
    .catch(async (error) => {
      await relay.stop();
      throw new Error(`${error.message}\n${relay.log()}`);
    });
  return relay;
}

async function openRelay(page) {
  await page.getByRole('button', { name: 'Network access', exact: true }).click();
  await heading(page, 'Network access').waitFor();
  await page.getByRole('combobox', { name: 'Access method' }).click();
  await page.getByRole('option', { name: 'Quorvelin Proxy relay', exact: true }).click();
  await page.getByRole('heading', { name: 'Quorvelin Proxy' }).waitFor();
}

async function removeSite(page) {
  await page.getByRole('button', { name: 'Projects', exact: true }).click();
  await heading(page, 'Projects').waitFor();
  await page.getByRole('button', { name: /Relay site/ }).click();
  await heading(page, 'Relay site').waitFor();
  await deleteProject(page, 'Relay site');
}

// The controller just started: its start-up task reaches the runtime again.
async function runtimeReady(page) {
  await until(async () => (await page.evaluate(async () => {
    const res = await fetch('/api/overview', { headers: { Authorization: `Bearer ${sessionStorage.getItem('access')}` } });
    return res.ok ? (await res.json()).runtime : '';
  }).catch(() => '')) === 'ready', 'the runtime after the restart');
}

const proxyState = (page) => page.evaluate(async () => {
  const res = await fetch('/api/proxy', { headers: { Authorization: `Bearer ${sessionStorage.getItem('access')}` } });
  return res.json();
});

// The account's owner enters `code` on the relay's page for this installation.
async function pairOnTheRelay(root, billing, password, code) {
  const { context, page } = await openContext(root, 'relay-account');
  try {
    await page.goto(billing);
    await page.getByLabel('Username').fill('alice');
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByLabel('Pairing code shown by the installation').fill(code);
    await page.getByRole('button', { name: 'Link to my account' }).click();
    await page.getByText('Linked to your account.').waitFor();
  } finally {
    await context.close();
  }
}

export function liveRelayScenarios({ controller, shot, state }) {
  const run = async () => {
    const page = state.owner.page;
    const relay = await startRelay(controller.root);
    const origin = { QUORVELIN_PROXY_ORIGIN: relay.origin };
    let siteMade = false;
    try {
      await controller.restart(origin);
      await page.reload();
      await page.getByRole('button', { name: 'Network access', exact: true }).waitFor();
      await openRelay(page);

      // Not linked yet: the panel fetched a plan by itself and offers a code.
      await page.getByRole('button', { name: 'Get connection code' }).click();
      const code = (await page.locator('.pairing-code').innerText()).trim();
      assert.match(code, /\S{4,}/);
      const { billing } = await proxyState(page);
      assert.ok(billing.startsWith(`${relay.origin}local/proxy?installation=`), billing);
      await pairOnTheRelay(controller.root, billing, relay.password, code);
      await page.getByRole('button', { name: 'Refresh plan' }).click();
      await page.getByText('Connected to alice').waitFor();

      // The site's web port, published through the relay.
      await runtimeReady(page);
      await createSite(page, 'Relay site');
      siteMade = true;
      const [project] = (await projectList(page)).filter((p) => p.name === 'Relay site');
      const web = project.ports.find((port) => port.http);
      await until(async () => (await fetchText(`http://127.0.0.1:${web.port}/`).catch(() => ({}))).status === 200,
        'the site to answer');
      const direct = (await fetchText(`http://127.0.0.1:${web.port}/`)).text;
      await openRelay(page);
      await page.getByRole('combobox', { name: 'Resource' }).click();
      await page.getByRole('option', { name: `Relay site · ${web.internal}/tcp` }).click();
      await page.getByRole('button', { name: 'Review proxy' }).click();
      const dialog = page.getByRole('dialog', { name: 'Publish this port?' });
      assert.match(await dialog.innerText(), new RegExp(`local port ${web.port} over TCP`));
      await dialog.getByRole('button', { name: 'Publish port' }).click();
      const panel = page.locator('.relay-rule');
      await panel.waitFor();
      assert.match(await panel.innerText(), new RegExp(`Relay site[\\s\\S]*TCP · Local port ${web.port}`));

      // The poll turns the status to Connected with the relay's address, which serves the site.
      const address = panel.locator('.relay-address');
      await address.waitFor({ timeout: 20000 });
      assert.equal(await panel.locator('.relay-state').innerText(), 'Connected');
      const shown = await address.innerText();
      assert.match(shown, /^127\.0\.0\.1:\d+$/);
      assert.deepEqual(await fetchText(`http://${shown}/`), { status: 200, text: direct });
      await shot(page, 'relay-live');

      // Killed with its rule running, the controller reconnects the slot at its next start; the
      // page shows the outage meanwhile and the same address again after it.
      await controller.restart(origin, { kill: true });
      await until(async () => (await panel.locator('.relay-state').innerText()) === 'Connected' &&
        (await address.innerText()) === shown, 'the slot to reconnect');
      await until(async () => (await fetchText(`http://${shown}/`).catch(() => ({}))).text === direct,
        'the site through the relay again');

      await panel.getByRole('button', { name: 'Remove proxy' }).click();
      await page.getByRole('dialog', { name: 'Remove this proxy?' }).getByRole('button', { name: 'Remove proxy' }).click();
      await panel.waitFor({ state: 'detached' });
      assert.deepEqual((await proxyState(page)).rules, []);

      await page.getByRole('button', { name: 'Disconnect account' }).click();
      await page.getByRole('dialog', { name: 'Disconnect account?' }).getByRole('button', { name: 'Disconnect account' }).click();
      await page.getByRole('button', { name: 'Get connection code' }).waitFor();
      await removeSite(page);
      siteMade = false;
    } catch (error) {
      error.message += `\n--- relay log ---\n${relay.log().slice(-3000)}`;
      throw error;
    } finally {
      if (siteMade) await removeSite(page).catch(() => {});
      await relay.stop();
      await controller.restart({});
      await page.reload();
      await page.getByRole('button', { name: 'Network access', exact: true }).waitFor();
      await runtimeReady(page);
    }
  };
  return [{
    name: 'the owner pairs with the real relay, reaches the site through it across a controller kill, and removes it all',
    groups: ['relay'], run, state, needs: 'engine',
  }];
}
