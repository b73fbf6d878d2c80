// Each screen and tab has its own address in the fragment, so Back, reload and bookmarks work:
// #/projects, #/projects/new, #/projects/new/<template>, #/projects/<id>/<tab>, #/machine,
// #/people, #/network and #/network/<subpage>. The setup and invitation fragments (#setup=...,
// #invite=...) are secrets and never stay in the address; start.js takes them.

const PAGE_SLUGS = { 'Projects': 'projects', 'Machine': 'machine', 'People': 'people', 'Network access': 'network' };

// Below a page other than Projects: a view of that page that wants its own address.
let subpage = '';

const isRoute = (hash) => hash.startsWith('#/');

function addressOf() {
  const parts = [PAGE_SLUGS[page] || 'projects'];
  if (page === 'Projects') {
    if (composing !== null) parts.push('new', ...(composing ? [composing] : []));
    else if (selection) parts.push(selection, tab.toLowerCase());
  } else if (subpage) {
    parts.push(subpage);
  }
  return `#/${parts.map(encodeURIComponent).join('/')}`;
}

function decodePart(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return '';
  }
}

// Sets the screen from an address; false when the fragment is not a screen's address.
function readAddress(hash) {
  if (!isRoute(hash)) return false;
  const parts = hash.slice(2).split('/').map(decodePart);
  const found = Object.keys(PAGE_SLUGS).find((name) => PAGE_SLUGS[name] === parts[0]);
  page = found || 'Projects';
  selection = null;
  composing = null;
  tab = 'Overview';
  subpage = '';
  if (page !== 'Projects') {
    subpage = parts[1] || '';
  } else if (parts[1] === 'new') {
    composing = parts[2] || '';
  } else if (parts[1]) {
    selection = parts[1];
    tab = Object.keys(PROJECT_TABS).find((name) => name.toLowerCase() === parts[2]) || 'Overview';
  }
  return true;
}

// Brings the address in line with the screen: a new history entry when the user moved, the
// same entry rewritten when a view only settled what it shows. True when the address changed.
function writeAddress(push) {
  const wanted = addressOf();
  if (location.hash === wanted) return false;
  const move = push && isRoute(location.hash) ? 'pushState' : 'replaceState';
  history[move](null, '', `${location.pathname}${location.search}${wanted}`);
  return true;
}

// Back, Forward, an edited address or a bookmark opened in this tab.
function followAddress() {
  if (!isRoute(location.hash) || location.hash === addressOf()) return false;
  readAddress(location.hash);
  clearNotices();
  return true;
}
