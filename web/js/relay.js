// The relay panel of the Network access page: the account link, the relay rules with their
// status and public address, and the form that publishes a port through the relay.

const RELAY_POLL_MS = 2500;
const RELAY_REFRESH_MS = 30000;

async function readRelay() {
  let relay = await api('proxy');
  if (relay && relay.billing && !relay.plan) {
    try {
      await api('proxy/refresh', {});
      relay = await api('proxy');
    } catch {
      // the rest of the page stays usable without the account service
    }
  }
  return relay;
}

const relayAccountPage = (relay) => new URL('/login?redirect=%2Fdashboard%2Fconnections', relay.billing).href;
const relayConnected = (relay) => Boolean(relay.plan && relay.plan.connection);

function relayAddress(status) {
  if (!status || status.port === undefined || status.port === null) return '';
  const host = String(status.host || '');
  return `${host.includes(':') ? `[${host}]` : host}:${status.port}`;
}

async function viewRelay(my, header) {
  let relay = null;
  try {
    relay = await readRelay();
  } catch {
    relay = null;
  }
  const projects = await api('projects').catch(() => []);
  if (!isCurrent(my)) return;
  const intro = h('p', {}, 'Publish a local project or service through Quorvelin. Your router can stay closed.');
  if (!relay || !relay.billing) {
    show([...header, panel('Quorvelin Proxy', intro,
      muted('The relay service has not been configured for this installation.'))]);
    return;
  }
  const list = Array.isArray(projects) ? projects : [];
  const rules = Array.isArray(relay.rules) ? relay.rules : [];
  const followed = { link: false };
  const rulePanels = rules.map((rule) => relayRulePanel(rule, list));
  show([...header, panel('Quorvelin Proxy', intro, relayAccount(my, relay, followed)), ...rulePanels,
    relayConnected(relay) ? relayForm(list) : null]);
  keepRelayCurrent(my, relay, followed);
}

function relayAccount(my, relay, followed) {
  const page = relayAccountPage(relay);
  const onLink = () => { followed.link = true; };
  const refresh = button('Refresh plan', async () => {
    await api('proxy/refresh', {});
    render();
  });
  if (relayConnected(relay)) {
    const disconnect = button('Disconnect account', async () => {
      const accepted = await confirmDialog({
        title: 'Disconnect account?',
        text: 'The relay connections close and the relay ports are removed from this installation.',
        accept: 'Disconnect account', danger: true,
      });
      if (!accepted) return;
      await api('proxy/connection', { action: 'disconnect', connection: relay.plan.connection });
      render();
    }, { kind: 'ghost' });
    return h('div', { class: 'relay-account' }, h('p', {}, `Connected to ${relay.plan.account || ''}`),
      h('p', {}, h('a', { href: page, target: '_blank', rel: 'noopener', onclick: onLink }, 'Manage Quorvelin account connection')),
      h('div', { class: 'actions' }, refresh, disconnect));
  }
  const slot = h('div', { class: 'relay-code' });
  const pair = button('Get connection code', async () => {
    const reply = await api('proxy/connection', { action: 'pair' });
    if (!isCurrent(my)) return;
    const code = String(reply.code || '');
    const copy = button('Copy code', async () => {
      await navigator.clipboard.writeText(code);
      notice('Connection code copied.');
    });
    slot.replaceChildren(
      h('p', {}, 'Enter this code under Local installations in your Quorvelin account within 10 minutes. Then return here and choose Refresh plan.'),
      h('div', { class: 'copy-row' }, h('code', { class: 'pairing-code' }, code), copy),
      h('p', {}, h('a', { href: page, target: '_blank', rel: 'noopener', onclick: onLink }, 'Connect in Quorvelin')));
  }, { kind: 'primary' });
  return h('div', { class: 'relay-account' }, h('div', { class: 'actions' }, pair, refresh), slot);
}

function relayRulePanel(rule, projects) {
  const resource = rule.resource || {};
  const project = resource.project ? projects.find((p) => p.id === resource.project) : null;
  const title = resource.project ? (project ? project.name : 'Project') : 'Local service';
  const state = h('span', { class: 'relay-state' }, (rule.status && rule.status.state) || 'Starting');
  const address = h('code', { class: 'relay-address' }, relayAddress(rule.status));
  address.hidden = !relayAddress(rule.status);
  const remove = button('Remove proxy', async () => {
    const accepted = await confirmDialog({
      title: 'Remove this proxy?', text: 'Existing connections through the relay close.',
      accept: 'Remove proxy', danger: true,
    });
    if (!accepted) return;
    await api(`proxy/${rule.slot}/remove`, {});
    render();
  }, { kind: 'ghost' });
  const el = h('section', { class: 'panel relay-rule', 'data-slot': rule.slot }, h('h2', {}, title),
    h('p', {}, `${String(resource.protocol || '').toUpperCase()} · Local port ${resource.target}`),
    h('p', {}, state, ' ', address), h('div', { class: 'actions' }, remove));
  el.update = (status, failed) => {
    state.textContent = failed ? 'Controller unavailable' : (status && status.state) || 'Starting';
    address.textContent = failed ? '' : relayAddress(status);
    address.hidden = !address.textContent;
  };
  return el;
}

// The poll and the return from the account page; both stop with the view.
function keepRelayCurrent(my, relay, followed) {
  let polling = false;
  let lastRefresh = Date.now();
  const panels = () => [...document.querySelectorAll('.relay-rule')];
  const poll = async () => {
    if (polling || document.hidden || !isCurrent(my)) return;
    const due = Date.now() - lastRefresh >= RELAY_REFRESH_MS;
    if (!(relay.rules || []).length && !due) return;
    polling = true;
    try {
      if (due) {
        lastRefresh = Date.now();
        await api('proxy/refresh', {});
      }
      const next = await api('proxy');
      if (!isCurrent(my)) return;
      const nextRules = Array.isArray(next.rules) ? next.rules : [];
      const changed = (next.plan && next.plan.connection) !== (relay.plan && relay.plan.connection) ||
        nextRules.length !== (relay.rules || []).length;
      if (changed) {
        render();
        return;
      }
      for (const el of panels()) {
        const rule = nextRules.find((r) => String(r.slot) === el.dataset.slot);
        el.update(rule && rule.status, false);
      }
    } catch {
      for (const el of panels()) el.update(null, true);
    } finally {
      polling = false;
    }
  };
  const back = async () => {
    if (!followed.link || document.hidden || !isCurrent(my)) return;
    followed.link = false;
    try {
      await api('proxy/refresh', {});
    } catch {
      notice('Could not refresh the account connection.', { error: true });
    }
    render();
  };
  const timer = setInterval(poll, RELAY_POLL_MS);
  document.addEventListener('visibilitychange', back);
  window.addEventListener('focus', back);
  onCleanup(() => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', back);
    window.removeEventListener('focus', back);
  });
}

function relayForm(projects) {
  const options = [{ value: 'service', label: 'Existing service on this machine' }];
  for (const project of projects) {
    for (const port of project.ports || []) {
      options.push({ value: `${project.id}:${port.port}:${port.proto}`, label: `${project.name} · ${port.internal}/${port.proto}` });
    }
  }
  const f = {};
  const couple = () => {
    f.service.hidden = f.resource.value !== 'service';
    f.protocol.hidden = f.resource.value !== 'service';
  };
  f.resource = pick('Resource', options, 'service', couple);
  f.service = field('Local service port', { type: 'number', value: '8080' });
  f.protocol = pick('Protocol', [{ value: 'tcp', label: 'TCP' }, { value: 'udp', label: 'UDP' }], 'tcp');
  couple();
  const review = async () => {
    const resource = f.resource.value;
    const port = resource.includes(':') ? resource.split(':') : null;
    const record = {
      project: port ? port[0] : null,
      target: port ? Number(port[1]) : Number(f.service.input.value),
      protocol: port ? port[2] : f.protocol.value,
    };
    if (!Number.isInteger(record.target) || record.target < 1 || record.target > 65535) {
      throw new Error('Enter a valid service port.');
    }
    const accepted = await confirmDialog({
      title: 'Publish this port?',
      text: `Anyone with the relay address can connect to local port ${record.target} over ${record.protocol.toUpperCase()}.`,
      accept: 'Publish port',
    });
    if (!accepted) return;
    await api('proxy', record);
    render();
  };
  return panel('Publish through Quorvelin',
    form({ fields: [f.resource, f.service, f.protocol], submit: 'Review proxy', action: review }));
}
