// The Network access page drawn from stand-in replies of the publication routes: what the owner
// fills in, reviews and sends, the port coupling, the status rows and removal. The routes
// themselves are tested against the controller on a LAN of namespaces (publications tests).
import assert from 'node:assert/strict';
import { heading } from './browser.mjs';
import { mockProjectApi } from './mock-api.mjs';
import { ID, site } from './views.mjs';

const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// GET, POST and remove of /api/network over an in-memory list.
async function mockNetwork(page, { ipv6 = '2001:db8::5', refuse = '' } = {}) {
  const model = { rules: [], sent: [], removed: [] };
  const list = (route) => json(route, 200, { rules: model.rules, lan: '192.168.1.20', ipv6 });
  const handler = async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const removal = url.pathname.match(/^\/api\/network\/([^/]+)\/remove$/);
    if (removal) {
      model.removed.push(removal[1]);
      model.rules = model.rules.filter((entry) => entry.id !== removal[1]);
      return json(route, 200, { ok: true });
    }
    if (request.method() === 'GET') return list(route);
    const rule = request.postDataJSON();
    model.sent.push(rule);
    const id = `pub-${model.sent.length}`;
    const status = refuse ? { host: 'Inactive', router: refuse } : {
      host: `192.168.1.20:${rule.listen}`, firewall: 'Host rule installed',
      router: `Forward ${rule.external} TCP to 192.168.1.20:${rule.listen}`,
      external: 'Unverified. Test from another internet connection.', tls: '',
    };
    model.rules.push({ id, rule: { ...rule, bind: '192.168.1.20', removing: false }, status });
    return refuse ? json(route, 400, { error: refuse }) : json(route, 200, { id });
  };
  const match = (url) => url.pathname.startsWith('/api/network');
  await page.route(match, handler);
  model.stop = () => page.unroute(match, handler);
  return model;
}

async function choose(page, box, option) {
  await page.getByRole('combobox', { name: box }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

const input = (page, label) => page.getByLabel(label, { exact: true });
const ports = async (page) => [
  await input(page, 'Host listening port').inputValue(), await input(page, 'Requested internet port').inputValue(),
  await input(page, 'Host listening port').getAttribute('readonly'), await input(page, 'Requested internet port').getAttribute('readonly'),
];

// Each status row as [label, text].
const statusRows = (panel) => panel.locator('.status-row')
  .evaluateAll((rows) => rows.map((row) => [...row.children].map((child) => child.textContent)));

// From another page, so nothing of an earlier drawing of this one is left to find.
async function openNetwork(page) {
  await page.getByRole('button', { name: 'People', exact: true }).click();
  await heading(page, 'People').waitFor();
  await page.getByRole('button', { name: 'Network access', exact: true }).click();
  await heading(page, 'Network access').waitFor();
  await page.getByRole('heading', { name: 'Add a rule' }).waitFor();
}

export function networkScenarios({ shot, state }) {
  const owner = () => state.owner.page;
  const list = [
    ['the owner publishes a project port: review, apply, status rows and removal', ['network'], async () => {
      const page = owner();
      const projects = await mockProjectApi(page, { projects: [site()] });
      const network = await mockNetwork(page);
      try {
        await openNetwork(page);
        assert.equal(new URL(page.url()).hash, '#/network');
        assert.match(await page.locator('#main').innerText(), /Publish a service on this machine\. Local projects stay private until you add a rule\./);
        await page.getByRole('combobox', { name: 'Resource' }).click();
        assert.deepEqual(await page.getByRole('option').allInnerTexts(),
          ['Existing service on this machine', 'Quorvelin dashboard (HTTPS)', 'docs site · 80/tcp', 'docs site · 9000/udp']);
        await page.getByRole('option', { name: 'docs site · 80/tcp' }).click();
        assert.ok(await input(page, 'Local service port').isHidden());
        assert.ok(await page.getByRole('combobox', { name: 'Protocol' }).isHidden());
        assert.ok(await input(page, 'Public IP or domain').isHidden());
        for (const note of ['Choose a free port from 1024 to 65535.', 'Comma-separated IP addresses or CIDRs. Leave empty to allow any source.'])
          assert.ok(await page.getByText(note, { exact: true }).isVisible(), note);
        await input(page, 'Host listening port').fill('18080');
        await input(page, 'Requested internet port').fill('8080');
        await choose(page, 'Router configuration', 'I will enter the rule in my router');
        await input(page, 'Allowed source addresses').fill(' 192.168.1.0/24, ,2001:db8::1 ');
        await page.getByLabel('Create an operating system firewall rule').check();

        await page.getByRole('button', { name: 'Review rule' }).click();
        const dialog = page.getByRole('dialog', { name: 'Publish this resource?' });
        await dialog.waitFor();
        assert.deepEqual(await dialog.locator('.dialog-text p').allInnerTexts(),
          ['TCP 8080 → 192.168.1.20:18080 → local port 32004', 'Allowed sources: 192.168.1.0/24, 2001:db8::1']);
        await shot(page, 'network-review');
        await dialog.getByRole('button', { name: 'Apply rule' }).click();
        await page.locator('.publication').waitFor();
        assert.deepEqual(network.sent, [{
          kind: 'project', project: ID, target: 32004, protocol: 'tcp', listen: 18080, external: 8080, hostname: '',
          automatic: false, sources: ['192.168.1.0/24', '2001:db8::1'], firewall: true, ipv6: false,
        }]);
        const panel = page.locator('.publication');
        assert.match(await panel.locator('h2').innerText(), /^docs site\s+TCP$/);
        assert.deepEqual(await statusRows(panel), [
          ['Host listener', '192.168.1.20:18080'], ['Firewall', 'Host rule installed'],
          ['Router', 'Forward 8080 TCP to 192.168.1.20:18080'],
          ['Outside reachability', 'Unverified. Test from another internet connection.'],
        ], 'a row for each status member that is not empty');
        await shot(page, 'network-publication');

        await panel.getByRole('button', { name: 'Remove rule' }).click();
        const confirm = page.getByRole('dialog', { name: 'Remove this network rule?' });
        await confirm.waitFor();
        assert.match(await confirm.innerText(), /Quorvelin will close its listener and release the mapping it created\./);
        await confirm.getByRole('button', { name: 'Remove rule' }).click();
        await page.locator('.publication').waitFor({ state: 'detached' });
        assert.deepEqual(network.removed, ['pub-1']);
      } finally {
        await network.stop();
        await projects.stop();
      }
    }],

    ['a failed apply leaves the publication listed with its reason; the dashboard review has its own lines', ['network'], async () => {
      const page = owner();
      const projects = await mockProjectApi(page, { projects: [] });
      const network = await mockNetwork(page, { ipv6: null, refuse: 'HTTPS publishing is not available in this build.' });
      try {
        await openNetwork(page);
        assert.ok(await page.getByLabel('Use the machine’s IPv6 address').isHidden(), 'no IPv6 address, no IPv6 choice');
        await choose(page, 'Resource', 'Quorvelin dashboard (HTTPS)');
        assert.ok(await page.getByText('Leave blank for the public IP reported by the router.', { exact: true }).isVisible());
        await input(page, 'Public IP or domain').fill(' example.com ');
        await page.getByRole('button', { name: 'Review rule' }).click();
        const dialog = page.getByRole('dialog', { name: 'Publish this resource?' });
        assert.deepEqual(await dialog.locator('.dialog-text p').allInnerTexts(), [
          'TCP 443 → 192.168.1.20:18443 → dashboard over HTTPS', 'Allowed sources: any address',
          'Public TCP 443 must reach this listener for certificate issuance and renewal.']);
        await dialog.getByRole('button', { name: 'Apply rule' }).click();
        await page.locator('#feedback .notice', { hasText: 'HTTPS publishing is not available in this build.' }).waitFor();
        const panel = page.locator('.publication');
        await panel.waitFor();
        assert.match(await panel.locator('h2').innerText(), /^Dashboard HTTPS\s+TCP$/);
        assert.deepEqual(await statusRows(panel),
          [['Host listener', 'Inactive'], ['Router', 'HTTPS publishing is not available in this build.']]);
        assert.deepEqual(network.sent.map((rule) => [rule.kind, rule.target, rule.protocol, rule.hostname, rule.automatic]),
          [['dashboard', 18743, 'tcp', 'example.com', true]]);
      } finally {
        await network.stop();
        await projects.stop();
      }
    }],

    ['the ports follow the resource and the IPv6 choice', ['network'], async () => {
      const page = owner();
      const projects = await mockProjectApi(page, { projects: [site()] });
      const network = await mockNetwork(page);
      try {
        await openNetwork(page);
        assert.deepEqual(await ports(page), ['18443', '18443', null, null]);
        await choose(page, 'Resource', 'Quorvelin dashboard (HTTPS)');
        assert.deepEqual(await ports(page), ['18443', '443', null, '']);
        await page.getByLabel('Use the machine’s IPv6 address').check();
        assert.deepEqual(await ports(page), ['443', '443', '', '']);
        await page.getByLabel('Use the machine’s IPv6 address').uncheck();
        assert.deepEqual(await ports(page), ['18443', '443', null, '']);
        await choose(page, 'Resource', 'Existing service on this machine');
        assert.deepEqual(await ports(page), ['18443', '18443', null, null]);
        assert.ok(await input(page, 'Local service port').isVisible());
        await page.getByLabel('Use the machine’s IPv6 address').check();
        assert.deepEqual(await ports(page), ['18443', '18443', null, '']);
        await input(page, 'Host listening port').fill('19000');
        assert.equal(await input(page, 'Requested internet port').inputValue(), '19000', 'typing copies the port with IPv6');
        await page.getByRole('button', { name: 'Review rule' }).click();
        const dialog = page.getByRole('dialog', { name: 'Publish this resource?' });
        assert.equal(await dialog.locator('.dialog-text p').first().innerText(), 'TCP 19000 → 2001:db8::5:19000 → local port 8080');
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        assert.deepEqual(network.sent, [], 'nothing is sent before the review is accepted');

        await choose(page, 'Access method', 'Quorvelin Proxy relay');
        await page.getByText('The relay service has not been configured for this installation.').waitFor();
        assert.equal(new URL(page.url()).hash, '#/network/relay');
        assert.ok(await page.getByText('Publish a local project or service through Quorvelin. Your router can stay closed.').isVisible());
        await page.reload();
        await page.getByText('The relay service has not been configured for this installation.').waitFor();
        await choose(page, 'Access method', 'Direct forwarding');
        await page.getByRole('heading', { name: 'Add a rule' }).waitFor();
      } finally {
        await network.stop();
        await projects.stop();
      }
    }],

    ['a member cannot open the Network access page', ['network', 'people'], async () => {
      if (!state.member) return;
      const { page } = state.member;
      assert.ok(!(await page.locator('#nav').innerText()).includes('Network access'));
      await page.evaluate(() => { location.hash = '#/network'; });
      await heading(page, 'Projects').waitFor();
      const status = await page.evaluate(async () => (await fetch('/api/network', {
        headers: { Authorization: `Bearer ${sessionStorage.getItem('access')}` },
      })).status);
      assert.equal(status, 403);
    }],
  ];
  return list.map(([name, groups, run]) => ({ name, groups, run, state }));
}
