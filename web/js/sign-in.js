// Sign-in and account creation.

// Whether the held invitation can still be redeemed; true when the controller cannot tell, so
// the form is offered and the submission gives the answer.
async function invitationOpen() {
  try {
    const reply = await api('invitation', { token: invite });
    return !reply || reply.open !== false;
  } catch {
    return true;
  }
}

function dropInvitation() {
  invite = '';
  sessionStorage.removeItem('invite');
  render();
}

async function viewSignIn(my) {
  const joining = Boolean(invite) && !access;
  if (joining && info.claimed && !(await invitationOpen())) {
    if (!isCurrent(my)) return;
    return show([lead('This invitation can no longer be used', 'Use the account you created on this installation.'),
      h('section', { class: 'panel' },
        h('p', {}, 'This invitation has expired or has already been used. Ask the owner of this machine for a new invitation link.'),
        h('div', { class: 'actions' }, button('Sign in instead', async () => dropInvitation(), { kind: 'primary' })))],
    { narrow: true, compact: true });
  }
  if (!isCurrent(my)) return;
  const creating = !info.claimed || joining;
  const title = joining ? 'Accept your invitation' : creating ? 'Create your owner account' : 'Sign in to Quorvelin';
  const description = creating ? 'Your username and password are stored on this machine.'
    : 'Use the account you created on this installation.';
  const top = [info.claimed ? null : stepper(0), lead(title, description)];
  if (!info.claimed && !setup) {
    return show([top, panel('Open your private setup link',
      h('p', {}, 'Open the Quorvelin launcher on this machine, or run ', h('code', {}, 'quorvelin link'), ' in its terminal.'))],
    { narrow: true });
  }
  const username = field('Username', { autocomplete: 'username', required: true, maxlength: 48, name: 'username' });
  const password = field('Password', {
    type: 'password', required: true, name: 'password',
    autocomplete: creating ? 'new-password' : 'current-password',
    note: creating ? 'Use at least 12 characters.' : null, minlength: creating ? 12 : null,
  });
  const confirm = creating ? field('Confirm password', {
    type: 'password', required: true, autocomplete: 'new-password', minlength: 12, name: 'confirm',
  }) : null;
  const submit = async () => {
    if (creating && password.input.value !== confirm.input.value) throw new Error('The passwords differ.');
    const reply = await api(creating ? 'account' : 'login', {
      username: username.input.value, password: password.input.value, token: joining ? invite : setup,
    });
    rememberAccess(reply.token);
    invite = '';
    setup = '';
    sessionStorage.removeItem('invite');
    sessionStorage.removeItem('setup');
    render();
  };
  show([top, h('section', { class: 'panel sign-in' },
    form({ fields: [username, password, confirm], submit: creating ? 'Create account' : 'Sign in', action: submit }))],
  { narrow: true, compact: info.claimed });
  username.input.focus();
}

