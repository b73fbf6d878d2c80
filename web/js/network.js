// The Network access page: direct publications on this machine's LAN or IPv6 address, or the
// relay. The access method lives in the address (#/network or #/network/relay).

const STATUS_ROWS = [
  ['host', 'Host listener'], ['firewall', 'Firewall'], ['router', 'Router'],
  ['external', 'Outside reachability'], ['tls', 'HTTPS'],
];

async function viewNetwork(my) {
  const method = subpage === 'relay' ? 'proxy' : 'direct';
  const choice = pick('Access method', [
    { value: 'direct', label: 'Direct forwarding' },
    { value: 'proxy', label: 'Quorvelin Proxy relay' },
  ], method, (value) => {
    subpage = value === 'proxy' ? 'relay' : '';
    render();
  });
  const header = [
    lead('Network access', 'Publish a service on this machine. Local projects stay private until you add a rule.'),
    h('div', { class: 'panel access-method' }, choice),
  ];
  if (method === 'proxy') return viewRelay(my, header);
  const [network, projects] = await Promise.all([api('network'), api('projects')]);
  if (!isCurrent(my)) return;
  const list = Array.isArray(projects) ? projects : [];
  const rules = Array.isArray(network.rules) ? network.rules : [];
  show([...header, ...rules.map((entry) => publicationPanel(entry, list)), addRuleForm(network, list)]);
}

function publicationTitle(rule, projects) {
  if (rule.kind === 'dashboard') return 'Dashboard HTTPS';
  if (rule.kind === 'project') {
    const project = projects.find((p) => p.id === rule.project);
    return project ? project.name : 'Project';
  }
  return 'Host service';
}

function publicationPanel(entry, projects) {
  const rule = entry.rule || {};
  const status = entry.status || {};
  const rows = STATUS_ROWS.filter(([key]) => typeof status[key] === 'string' && status[key] !== '')
    .map(([key, label]) => h('li', { class: 'row status-row', 'data-key': key },
      h('span', { class: 'row-main' }, h('span', { class: 'muted' }, label)), h('span', {}, status[key])));
  const remove = button('Remove rule', async () => {
    const accepted = await confirmDialog({
      title: 'Remove this network rule?',
      text: 'Quorvelin will close its listener and release the mapping it created.',
      accept: 'Remove rule', danger: true,
    });
    if (!accepted) return;
    await api(`network/${encodeURIComponent(entry.id)}/remove`, {});
    render();
  }, { kind: 'ghost' });
  return h('section', { class: 'panel publication', 'data-id': entry.id },
    h('h2', {}, publicationTitle(rule, projects), ' ', badge(String(rule.protocol || '').toUpperCase())),
    h('ul', { class: 'rows' }, rows), h('div', { class: 'actions' }, remove));
}

function resourceOptions(projects) {
  const options = [
    { value: 'service', label: 'Existing service on this machine' },
    { value: 'dashboard', label: 'Quorvelin dashboard (HTTPS)' },
  ];
  for (const project of projects) {
    for (const port of project.ports || []) {
      options.push({ value: `${project.id}:${port.port}:${port.proto}`, label: `${project.name} · ${port.internal}/${port.proto}` });
    }
  }
  return options;
}

const lock = (wrap, locked) => {
  wrap.input.readOnly = locked;
  wrap.classList.toggle('locked', locked);
};

function addRuleForm(network, projects) {
  const f = {};
  const couple = () => {
    const dashboard = f.resource.value === 'dashboard';
    const ipv6 = f.ipv6.input.checked;
    if (ipv6 && dashboard) f.listen.input.value = '443';
    else if (f.listen.input.value === '443') f.listen.input.value = '18443';
    lock(f.listen, ipv6 && dashboard);
    lock(f.external, ipv6 || dashboard);
    f.external.input.value = dashboard ? '443' : f.listen.input.value;
    f.service.hidden = f.resource.value !== 'service';
    f.protocol.hidden = f.resource.value !== 'service';
    f.hostname.hidden = !dashboard;
  };
  f.resource = pick('Resource', resourceOptions(projects), 'service', couple);
  f.service = field('Local service port', { type: 'number', value: '8080', min: 1, max: 65535, required: true });
  f.protocol = pick('Protocol', [{ value: 'tcp', label: 'TCP' }, { value: 'udp', label: 'UDP' }], 'tcp');
  f.listen = field('Host listening port', { type: 'number', value: '18443', min: 1, max: 65535, required: true,
    note: 'Choose a free port from 1024 to 65535.' });
  f.external = field('Requested internet port', { type: 'number', value: '18443', min: 1, max: 65535, required: true });
  f.hostname = field('Public IP or domain', { note: 'Leave blank for the public IP reported by the router.' });
  f.router = pick('Router configuration', [
    { value: 'auto', label: 'Create a router mapping automatically' },
    { value: 'manual', label: 'I will enter the rule in my router' },
  ], 'auto');
  f.sources = field('Allowed source addresses', { note: 'Comma-separated IP addresses or CIDRs. Leave empty to allow any source.' });
  f.firewall = check('Create an operating system firewall rule');
  f.ipv6 = check('Use the machine’s IPv6 address', { onchange: couple });
  f.ipv6.hidden = !network.ipv6;
  f.listen.input.addEventListener('input', () => {
    if (f.ipv6.input.checked && !f.listen.input.readOnly) f.external.input.value = f.listen.input.value;
  });
  couple();
  const fields = [f.resource, f.service, f.protocol, f.listen, f.external, f.hostname, f.router, f.sources, f.firewall, f.ipv6];
  return panel('Add a rule', form({ fields, submit: 'Review rule', action: () => reviewRule(network, readRule(f)) }));
}

function readRule(f) {
  const resource = f.resource.value;
  const port = resource.includes(':') ? resource.split(':') : null;
  const kind = port ? 'project' : resource;
  return {
    kind,
    project: port ? port[0] : '',
    target: kind === 'dashboard' ? 18743 : port ? Number(port[1]) : Number(f.service.input.value),
    protocol: kind === 'dashboard' ? 'tcp' : port ? port[2] : f.protocol.value,
    listen: Number(f.listen.input.value),
    external: Number(f.external.input.value),
    hostname: f.hostname.input.value.trim(),
    automatic: f.router.value === 'auto',
    sources: f.sources.input.value.split(',').map((s) => s.trim()).filter((s) => s !== ''),
    firewall: f.firewall.input.checked,
    ipv6: f.ipv6.input.checked,
  };
}

async function reviewRule(network, rule) {
  const dashboard = rule.kind === 'dashboard';
  const address = rule.ipv6 ? network.ipv6 : network.lan;
  const lines = [
    `${rule.protocol.toUpperCase()} ${rule.external} → ${address}:${rule.listen} → ${dashboard ? 'dashboard over HTTPS' : `local port ${rule.target}`}`,
    `Allowed sources: ${rule.sources.length ? rule.sources.join(', ') : 'any address'}`,
  ];
  if (dashboard) lines.push('Public TCP 443 must reach this listener for certificate issuance and renewal.');
  const accepted = await confirmDialog({ title: 'Publish this resource?', text: lines.join('\n'), accept: 'Apply rule' });
  if (!accepted) return;
  try {
    await api('network', rule);
  } catch (error) {
    // The publication stays listed as inactive with this text under Router.
    notice(error.message, { error: true });
  }
  render();
}
