// The People page: local accounts, invitations, and the owner's management of both.

async function viewPeople(my) {
  const [members, invites, projects] = await Promise.all([
    api('members'),
    api('invites'),
    // Only to say how many projects a removal hands over; the page works without it.
    api('projects').catch(() => null),
  ]);
  if (!isCurrent(my)) return;
  const owned = (name) => (Array.isArray(projects) ? projects.filter((p) => p.owner === name).length : null);
  const rows = (Array.isArray(members) ? members : []).map((member) => memberRow(member, owned(member.name)));
  const pending = h('div', { class: 'pending-invites' });
  const refreshPending = async () => {
    const fresh = await api('invites');
    if (isCurrent(my)) drawPending(pending, fresh, refreshPending);
  };
  drawPending(pending, invites, refreshPending);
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
    await refreshPending();
  }, { kind: 'primary' });
  show([
    lead('People', 'Invite someone to manage their own projects on this machine.'),
    panel('Local accounts', h('ul', { class: 'rows' }, rows)),
    panel('Invite a user', h('p', {}, 'Each invitation works once and expires after 24 hours.'), h('div', {}, create), slot),
    panel('Pending invitations', pending),
  ]);
}

function memberRow(member, projects) {
  const row = h('li', { class: 'row member-row' },
    h('span', { class: 'glyph', 'aria-hidden': 'true' }, initial(member.name)),
    h('span', { class: 'row-main' }, h('strong', {}, member.name)),
    badge(member.role, member.role === 'owner' ? 'accent' : ''));
  if (member.role !== 'member') return row;
  const editor = h('div', { class: 'password-slot' });
  const setPassword = button('Set password', async () => {
    editor.replaceChildren(passwordForm(member, () => {
      editor.replaceChildren();
      setPassword.focus();
    }));
    editor.querySelector('input').focus();
  }, { kind: 'ghost small' });
  setPassword.setAttribute('aria-label', `Set a new password for ${member.name}`);
  const remove = button('Remove', () => removeMember(member, projects), { kind: 'ghost small danger-text' });
  remove.setAttribute('aria-label', `Remove ${member.name}`);
  row.append(h('span', { class: 'row-actions' }, setPassword, remove));
  return h('li', { class: 'member-item' }, row, editor);
}

// The member's projects stay, handed to the owner, so nothing of theirs stops or is lost.
async function removeMember(member, projects) {
  const kept = projects === null ? 'Any projects of theirs stay and pass to you.'
    : projects === 0 ? 'They have no projects.'
      : `Their ${projects === 1 ? 'project stays' : `${projects} projects stay`} and ${projects === 1 ? 'passes' : 'pass'} to you.`;
  const accepted = await confirmDialog({
    title: `Remove ${member.name}?`,
    text: `They are signed out at once and can no longer sign in.\n${kept}`,
    accept: 'Remove account', danger: true,
  });
  if (!accepted) return;
  const reply = await api(`members/${encodeURIComponent(member.id)}/remove`, {});
  const handed = reply && Number.isInteger(reply.projects) ? reply.projects : 0;
  render();
  notice(handed ? `Removed ${member.name}. ${handed} ${handed === 1 ? 'project is' : 'projects are'} now yours.` : `Removed ${member.name}.`);
}

function passwordForm(member, close) {
  const password = field(`New password for ${member.name}`, {
    type: 'password', required: true, minlength: 12, autocomplete: 'new-password',
    note: 'Use at least 12 characters. Their sessions end at once.',
  });
  const confirm = field('Confirm the new password', { type: 'password', required: true, minlength: 12, autocomplete: 'new-password' });
  return form({
    fields: [h('div', { class: 'grid-2' }, password, confirm)],
    submit: 'Set password',
    extra: button('Cancel', async () => close(), { kind: 'ghost' }),
    action: async () => {
      if (password.input.value !== confirm.input.value) throw new Error('The passwords differ.');
      await api(`members/${encodeURIComponent(member.id)}/password`, { password: password.input.value });
      close();
      notice(`New password set for ${member.name}.`);
    },
  });
}

function drawPending(box, invites, refresh) {
  const list = Array.isArray(invites) ? invites : [];
  if (!list.length) {
    box.replaceChildren(h('p', { class: 'empty' }, 'No pending invitations.'));
    return;
  }
  box.replaceChildren(h('ul', { class: 'rows' }, list.map((invite) => {
    const expires = new Date(invite.expires * 1000).toLocaleString();
    const revoke = button('Revoke', async () => {
      const accepted = await confirmDialog({
        title: 'Revoke this invitation?', text: 'Its link stops working at once.', accept: 'Revoke', danger: true,
      });
      if (!accepted) return;
      await api(`invites/${encodeURIComponent(invite.id)}/revoke`, {});
      notice('Invitation revoked.');
      await refresh();
    }, { kind: 'ghost small' });
    revoke.setAttribute('aria-label', `Revoke the invitation that expires ${expires}`);
    return h('li', { class: 'row invite-row' },
      h('span', { class: 'row-main' }, h('strong', {}, 'Invitation'), h('span', { class: 'muted' }, `Expires ${expires}`)),
      h('span', { class: 'row-actions' }, revoke));
  })));
}
