// The relay panel of the Network access page drawn from stand-in replies of the relay routes:
// the account link with its pairing code, the rules with their live status and address, the
// publish form and removal. The routes themselves run against the real relay (proxy tests).
import assert from 'node:assert/strict';
import { heading } from './browser.mjs';
import { mockProjectApi } from './mock-api.mjs';
import { ID, site } from './views.mjs';

const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
const BILLING = 'http://127.0.0.1:9/local/proxy?installation=abc';

// GET /api/proxy and its POSTs over an in-memory model; `fail` makes GET answer 500.
async function mockRelay(page, { billing = BILLING, connection = null } = {}) {
  const model = {
    billing, plan: connection ? { account: 'alice', connection } : null, rules: [], sent: [], fail: false,
  };
  const handler = async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const path = url.pathname;
    if (request.method() === 'GET') {
      if (model.fail) return json(route, 500, { error: 'down' });
      return json(route, 200, { billing: model.billing, plan: model.plan, rules: model.rules });
    }
    const body = request.postDataJSON();
    model.sent.push([path, body]);
    const removal = path.match(/^\/api\/proxy\/(\d+)\/remove$/);
    if (removal) {
      model.rules = model.rules.filter((rule) => String(rule.slot) !== removal[1]);
      return json(route, 200, { ok: true });
    }
    if (path === '/api/proxy/refresh') {
      if (!model.plan) model.plan = { account: null, connection: null };
      return json(route, 200, { ok: true });
    }
    if (path === '/api/proxy/connection') {
      if (body.action === 'pair') return json(route, 200, { code: 'K7Q2-9XPM', expires: 0 });
      model.plan = null;
      model.rules = [];
      return json(route, 200, { ok: true });
    }
    const slot = model.rules.length;
    model.rules.push({ slot, resource: body, status: { state: 'Connecting' } });
    return json(route, 200, { slot });
  };
  const match = (url) => url.pathname.startsWith('/api/proxy');
  await page.route(match, handler);
  model.stop = () => page.unroute(match, handler);
  return model;
}

async function openRelay(page) {
  await page.getByRole('button', { name: 'People', exact: true }).click();
  await heading(page, 'People').waitFor();
  await page.getByRole('button', { name: 'Network access', exact: true }).click();
  await heading(page, 'Network access').waitFor();
  await page.getByRole('combobox', { name: 'Access method' }).click();
  await page.getByRole('option', { name: 'Quorvelin Proxy relay', exact: true }).click();
  await page.getByRole('heading', { name: 'Quorvelin Proxy' }).waitFor();
}

const input = (page, label) => page.getByLabel(label, { exact: true });

export function relayScenarios({ shot, state }) {
  const owner = () => state.owner.page;
  const list = [
    // The suite's controller runs without QUORVELIN_PROXY_ORIGIN: its own reply is drawn.
    ['the relay panel without an account service says so and offers nothing else', ['network'], async () => {
      const page = owner();
      const posts = [];
      const count = (request) => {
        if (request.method() === 'POST' && new URL(request.url()).pathname.startsWith('/api/proxy')) posts.push(request.url());
      };
      page.on('request', count);
      try {
        await openRelay(page);
        assert.equal(new URL(page.url()).hash, '#/network/relay');
        await page.getByText('The relay service has not been configured for this installation.').waitFor();
        assert.match(await page.locator('#main').innerText(), /Publish a local project or service through Quorvelin\. Your router can stay closed\./);
        assert.equal(await page.getByRole('button', { name: 'Refresh plan' }).count(), 0);
        assert.deepEqual(posts, []);
      } finally {
        page.off('request', count);
      }
    }],

    ['the owner pairs with a code, publishes a port through the relay, sees its address and removes it', ['network'], async () => {
      const page = owner();
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      const projects = await mockProjectApi(page, { projects: [site()] });
      const relay = await mockRelay(page);
      try {
        await openRelay(page);
        // No plan yet: the panel asks for one first.
        assert.deepEqual(relay.sent[0], ['/api/proxy/refresh', {}]);
        await page.getByRole('button', { name: 'Get connection code' }).click();
        await page.getByText('K7Q2-9XPM').waitFor();
        assert.match(await page.locator('#main').innerText(),
          /Enter this code under Local installations in your Quorvelin account within 10 minutes\. Then return here and choose Refresh plan\./);
        const link = page.getByRole('link', { name: 'Connect in Quorvelin' });
        assert.equal(await link.getAttribute('href'), 'http://127.0.0.1:9/login?redirect=%2Fdashboard%2Fconnections');
        await page.getByRole('button', { name: 'Copy code' }).click();
        await page.getByText('Connection code copied.').waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'K7Q2-9XPM');
        await shot(page, 'relay-code');

        // Linked on the account service: Refresh plan shows the account and the form.
        relay.plan = { account: 'alice', connection: 'conn-1' };
        await page.getByRole('button', { name: 'Refresh plan' }).click();
        await page.getByText('Connected to alice').waitFor();
        assert.ok(await page.getByRole('link', { name: 'Manage Quorvelin account connection' }).isVisible());
        await page.getByRole('combobox', { name: 'Resource' }).click();
        assert.deepEqual(await page.getByRole('option').allInnerTexts(),
          ['Existing service on this machine', 'docs site · 80/tcp', 'docs site · 9000/udp']);
        await page.getByRole('option', { name: 'Existing service on this machine' }).click();
        for (const bad of ['0', '70000', '']) {
          await input(page, 'Local service port').fill(bad);
          await page.getByRole('button', { name: 'Review proxy' }).click();
          await page.getByText('Enter a valid service port.').waitFor();
        }
        await page.getByRole('combobox', { name: 'Resource' }).click();
        await page.getByRole('option', { name: 'docs site · 9000/udp' }).click();
        assert.ok(await input(page, 'Local service port').isHidden());
        await page.getByRole('button', { name: 'Review proxy' }).click();
        const dialog = page.getByRole('dialog', { name: 'Publish this port?' });
        await dialog.waitFor();
        assert.match(await dialog.innerText(), /Anyone with the relay address can connect to local port 32005 over UDP\./);
        await dialog.getByRole('button', { name: 'Publish port' }).click();
        const panel = page.locator('.relay-rule');
        await panel.waitFor();
        assert.deepEqual(relay.sent.at(-1), ['/api/proxy', { project: ID, target: 32005, protocol: 'udp' }]);
        assert.match(await panel.innerText(), /docs site[\s\S]*UDP · Local port 32005[\s\S]*Connecting/);
        assert.ok(await panel.locator('.relay-address').isHidden(), 'no address before the gateway sends one');

        // The poll brings the address; an IPv6 host goes in brackets.
        relay.rules[0].status = { state: 'Connected', host: '2001:db8::7', port: 40001 };
        await panel.getByText('[2001:db8::7]:40001').waitFor();
        await shot(page, 'relay-rule');
        relay.fail = true;
        await panel.getByText('Controller unavailable').waitFor();
        assert.ok(await panel.locator('.relay-address').isHidden());
        relay.fail = false;
        await panel.getByText('[2001:db8::7]:40001').waitFor();

        await panel.getByRole('button', { name: 'Remove proxy' }).click();
        const confirm = page.getByRole('dialog', { name: 'Remove this proxy?' });
        await confirm.getByRole('button', { name: 'Remove proxy' }).click();
        await panel.waitFor({ state: 'detached' });
        assert.deepEqual(relay.sent.at(-1), ['/api/proxy/0/remove', {}]);

        await page.getByRole('button', { name: 'Disconnect account' }).click();
        const leave = page.getByRole('dialog', { name: 'Disconnect account?' });
        assert.match(await leave.innerText(), /relay ports are removed from this installation/);
        await leave.getByRole('button', { name: 'Disconnect account' }).click();
        await page.getByRole('button', { name: 'Get connection code' }).waitFor();
        assert.deepEqual(relay.sent.find(([path, body]) => path === '/api/proxy/connection' && body.action === 'disconnect'),
          ['/api/proxy/connection', { action: 'disconnect', connection: 'conn-1' }]);
      } finally {
        await relay.stop();
        await projects.stop();
      }
    }],
  ];
  return list.map(([name, groups, run]) => ({ name, groups, run, state }));
}
