// The Network access page.

function viewNetwork() {
  show([
    lead('Network access', 'Publish a service on this machine. Local projects stay private until you add a rule.'),
    panel('Not available yet', h('p', {}, 'Publishing services from this dashboard is not available in this version yet. Your projects stay reachable from this machine only.')),
  ]);
}

