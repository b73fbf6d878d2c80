// The People page: local accounts and invitations.

async function viewPeople(my) {
  const members = await api('members');
  if (!isCurrent(my)) return;
  const rows = (Array.isArray(members) ? members : []).map((member) =>
    h('li', { class: 'row' },
      h('span', { class: 'glyph', 'aria-hidden': 'true' }, initial(member.name)),
      h('span', { class: 'row-main' }, h('strong', {}, member.name)),
      badge(member.role, member.role === 'owner' ? 'accent' : '')));
  const slot = h('div', { class: 'invite-slot' });
  const create = button('Create invitation', async () => {
    const reply = await api('invite', {});
    if (!isCurrent(my)) return;
    const link = field('Private invitation link', {
      value: `${location.origin}/#invite=${reply.invite}`, readOnly: true,
      note: 'Use the published dashboard address when inviting someone on another computer.',
    });
    link.input.addEventListener('focus', () => link.input.select());
    const copy = button('Copy link', async () => {
      await navigator.clipboard.writeText(link.input.value);
      notice('Invitation link copied.');
    });
    slot.replaceChildren(h('div', { class: 'copy-row' }, link, copy));
    link.input.focus();
    link.input.select();
  }, { kind: 'primary' });
  show([
    lead('People', 'Invite someone to manage their own projects on this machine.'),
    panel('Local accounts', h('ul', { class: 'rows' }, rows)),
    panel('Invite a user', h('p', {}, 'Each invitation works once and expires after 24 hours.'), h('div', {}, create), slot),
  ]);
}

