// Start: runs last, once every view is defined.

// Takes a setup key or invitation from the address fragment into session storage and clears
// the fragment, so the secret does not stay in the address bar or the history.
function takeFragment() {
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  const fromFragment = { setup: fragment.get('setup') || '', invite: fragment.get('invite') || '' };
  if (fromFragment.setup || fromFragment.invite) {
    if (fromFragment.setup) sessionStorage.setItem('setup', fromFragment.setup);
    if (fromFragment.invite) sessionStorage.setItem('invite', fromFragment.invite);
    history.replaceState(null, '', location.pathname + location.search);
  }
  setup = fromFragment.setup || sessionStorage.getItem('setup') || '';
  invite = fromFragment.invite || sessionStorage.getItem('invite') || '';
  return Boolean(fromFragment.setup || fromFragment.invite);
}

function start() {
  takeFragment();
  readAddress(location.hash);
  byId('brand').addEventListener('click', (event) => {
    event.preventDefault();
    if (info && info.user) leaveSetup('Projects');
    else render();
  });
  // A link pasted into a tab that already shows the dashboard only changes the fragment, and so
  // do Back and Forward; a fragment change fires both events, the second finds nothing new.
  const onAddress = () => {
    if (takeFragment() || followAddress()) render();
  };
  window.addEventListener('hashchange', onAddress);
  window.addEventListener('popstate', onAddress);
  render();
}

start();
