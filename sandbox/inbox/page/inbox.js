// The inbox page: a list of the messages beside (or under) a detail pane, the
// request log with each request as it came, the accounts and the fault
// rule, kept live from the events stream and steered through the JSON API.
// What is shown (tab, message, search, filters, page) lives in the URL.
// Everything shown is set as text, never as markup.
'use strict';

const PAGE_SIZE = 100;  // messages in one page of the list
const REQUEST_PAGE_SIZE = 100;  // entries in one page of the request log
const RECONNECT_MS = 2000;
const RETRY_MS = 3000;  // a failed load is tried again after this long
const TITLE = document.title;

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// The layout in which the detail opens over its list.
function overlayLayout() { return window.matchMedia('(max-width: 1100px)').matches; }

// ---------------------------------------------------------------- problems

let problemFromOutage = false;  // the problem shown is that the sandbox could not be reached

function showProblem(text, fromOutage) {
  const problem = byId('problem');
  problem.textContent = text;
  problem.hidden = !text;
  problemFromOutage = Boolean(text) && Boolean(fromOutage);
}

class LoginRequired extends Error {}
class Unreachable extends Error {}

// Runs an API call for a control; a failure shows on the page.
function act(call) {
  return call().then(() => showProblem(''), (error) => {
    if (!(error instanceof LoginRequired)) {
      showProblem(error.message, error instanceof Unreachable);
    }
  });
}

// ---------------------------------------------------------------- the API

const link = {
  contact: null,  // the time of the last answer from the sandbox
  streamUp: false,
  everUp: false,  // the stream was open once
};

async function api(path, method, body) {
  const options = { method: method || 'GET', headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch('/api/v1/' + path, options);
  } catch (error) {
    throw new Unreachable('the sandbox cannot be reached');
  }
  link.contact = Date.now();
  if (response.status === 401 && path !== 'login') {
    askForLogin();
    throw new LoginRequired('login required');
  }
  if (response.status === 204) return null;
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    throw new Error(response.status + ' ' + response.statusText);
  }
  if (!response.ok) {
    const failure = new Error((answer && answer.error) || response.statusText);
    failure.status = response.status;
    throw failure;
  }
  return answer;
}

function query(path, parameters) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters)) {
    if (value !== '' && value !== null && value !== undefined) search.set(name, String(value));
  }
  const text = search.toString();
  return text ? path + '?' + text : path;
}

// A load that never runs twice at once: a call while one runs makes it run
// once more when that one ends, so the last answer is always a fresh one.
// A failure is shown by `failed` and the load tried again a little later.
function coalesced(load, failed) {
  let running = null;
  let again = false;
  let retry = null;
  const run = () => {
    if (running) {
      again = true;
      return running;
    }
    clearTimeout(retry);
    running = load().then(() => failed(null), (error) => {
      if (error instanceof LoginRequired) return;
      failed(error);
      retry = setTimeout(run, RETRY_MS);
    }).finally(() => {
      running = null;
      if (again) {
        again = false;
        run();
      }
    });
    return running;
  };
  return run;
}

// ---------------------------------------------------------------- times

const zoneName = (() => {
  const part = new Intl.DateTimeFormat(undefined, { timeZoneName: 'short' })
      .formatToParts(new Date()).find((candidate) => candidate.type === 'timeZoneName');
  return part ? part.value : Intl.DateTimeFormat().resolvedOptions().timeZone;
})();

const exactFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  second: '2-digit', fractionalSecondDigits: 3,
});
const shortFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
});
const clockFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit',
});

// The exact time in the browser's time zone, the zone named.
function exactTime(iso) { return iso ? exactFormat.format(new Date(iso)) + ' ' + zoneName : '—'; }

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
         a.getDate() === b.getDate();
}

// A list's time: relative for today ("2 min ago"), date and time before.
function listTime(iso) {
  if (!iso) return '—';
  const then = new Date(iso);
  const now = new Date();
  if (!sameDay(then, now)) return shortFormat.format(then);
  const seconds = Math.max(0, Math.round((now - then) / 1000));
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ago';
  return Math.floor(seconds / 3600) + ' h ago';
}

function timeElement(iso, className) {
  const node = element('time', className, listTime(iso));
  if (iso) node.dateTime = iso;
  node.title = exactTime(iso);
  return node;
}

function refreshTimes() {
  for (const node of document.querySelectorAll('time[datetime]')) {
    const text = node.classList.contains('exact') ? exactTime(node.dateTime)
                                                  : listTime(node.dateTime);
    if (node.textContent !== text) node.textContent = text;
  }
}

function amount(value) { return Number(value).toFixed(2); }

function statusText(status) { return status.replace('_', ' '); }

function plural(count, one, many) { return count + ' ' + (count === 1 ? one : many); }

// ---------------------------------------------------------------- the URL

// "#/messages/ID?q=…&status=…&before=…" and "#/requests/SEQ?outcome=…": the
// tab, the chosen item and every filter and page.
const route = {
  tab: 'messages',
  message: null,  // the chosen message's id
  request: null,  // the chosen log entry's sequence number
};

function currentHash() {
  const parameters = new URLSearchParams();
  const put = (name, value) => { if (value) parameters.set(name, value); };
  put('q', view.q);
  put('status', view.status);
  put('before', view.cursors.join(','));
  put('outcome', log.outcome);
  put('route', log.route);
  put('account', log.account);
  put('message', log.message);
  put('log_before', log.cursors.join(','));
  let path = '#/' + route.tab;
  if (route.tab === 'messages' && route.message) path += '/' + encodeURIComponent(route.message);
  if (route.tab === 'requests' && route.request) path += '/' + route.request;
  const text = parameters.toString();
  return text ? path + '?' + text : path;
}

// Writes the page's state into the URL: a new history entry when `push`.
function writeUrl(push) {
  const hash = currentHash();
  if (hash === location.hash) return;
  if (push) {
    history.pushState(null, '', hash);
  } else {
    history.replaceState(null, '', hash);
  }
}

function cursorsOf(text) {
  return (text || '').split(',').filter((part) => /^\d+$/.test(part)).map(Number);
}

// Takes the state from the URL and shows it.
function applyUrl() {
  const hash = location.hash.replace(/^#/, '');
  const [path, search] = hash.split('?');
  const parts = (path || '').split('/').filter(Boolean).map(decodeURIComponent);
  const parameters = new URLSearchParams(search || '');
  const tab = ['messages', 'requests', 'accounts'].includes(parts[0]) ? parts[0] : 'messages';
  const messages = {
    q: parameters.get('q') || '',
    status: parameters.get('status') || '',
    cursors: cursorsOf(parameters.get('before')),
  };
  const requests = {
    outcome: parameters.get('outcome') || '',
    route: parameters.get('route') || '',
    account: parameters.get('account') || '',
    message: parameters.get('message') || '',
    cursors: cursorsOf(parameters.get('log_before')),
  };
  const messageChanged = messages.q !== view.q || messages.status !== view.status ||
                         messages.cursors.join() !== view.cursors.join();
  Object.assign(view, messages);
  byId('search-text').value = view.q;
  byId('status-filter').value = view.status;
  const logChanged = ['outcome', 'route', 'account', 'message']
      .some((name) => requests[name] !== log[name]) ||
      requests.cursors.join() !== log.cursors.join();
  Object.assign(log, requests);
  drawLogFilters();
  chooseTab(tab, false, false);
  route.message = tab === 'messages' && parts[1] ? parts[1] : null;
  route.request = tab === 'requests' && /^\d+$/.test(parts[1] || '') ? Number(parts[1]) : null;
  if (messageChanged) {
    view.baseline = null;
    reloadMessages();
  }
  if (logChanged) {
    log.baseline = null;
    reloadRequests();
  }
  showChosenMessage(route.message);
  showChosenRequest(route.request);
}

// ---------------------------------------------------------------- roving focus

// A list that is one Tab stop: its rows take the focus by arrows, Home,
// End, PageUp and PageDown. `rows()` gives the focusable rows in order.
function rovingKeys(event, rows, current, moved) {
  const all = rows();
  const at = all.indexOf(current);
  const step = Math.max(1, Math.floor(current.parentElement.closest('.list-scroll')
      .clientHeight / Math.max(current.offsetHeight, 1)) - 1);
  let target = null;
  if (event.key === 'ArrowDown') target = all[at + 1];
  if (event.key === 'ArrowUp') target = all[at - 1];
  if (event.key === 'Home') target = all[0];
  if (event.key === 'End') target = all[all.length - 1];
  if (event.key === 'PageDown') target = all[Math.min(all.length - 1, at + step)];
  if (event.key === 'PageUp') target = all[Math.max(0, at - step)];
  if (!target) return false;
  event.preventDefault();
  moved(target);
  return true;
}

// Keeps exactly one row a Tab stop: `preferred` when it is there.
function keepOneTabStop(rows, preferred) {
  const all = rows();
  const stop = all.find((row) => row === preferred) ||
               all.find((row) => row.tabIndex === 0) || all[0];
  for (const row of all) row.tabIndex = row === stop ? 0 : -1;
}

// ---------------------------------------------------------------- messages

const view = {
  q: '',
  status: '',
  cursors: [],  // the `before` of each page from the second on; empty: the newest page
  messages: [],  // the page shown, newest first
  total: 0,
  newer: 0,  // matching messages newer than the page
  baseline: null,  // `newer` when the page was first shown
  loaded: false,  // a first answer is there
  error: null,  // the last load's failure
};
let selected = null;  // { id, message (null once removed) }

function pageCursor() { return view.cursors.length ? view.cursors[view.cursors.length - 1] : null; }

const reloadMessages = coalesced(async () => {
  const cursor = pageCursor();
  const answer = await api(query('messages', {
    limit: PAGE_SIZE, q: view.q, status: view.status, before: cursor,
  }));
  if (cursor !== pageCursor()) return;  // the page changed meanwhile: its own load follows
  view.messages = answer.messages;
  view.total = answer.total;
  view.newer = answer.newer || 0;
  if (view.baseline === null || view.newer < view.baseline) view.baseline = view.newer;
  view.loaded = true;
  drawList();
  await followSelection();
}, (error) => {
  view.error = error ? error.message : null;
  drawCounts();
});

function messageButtons() {
  return [...byId('message-list').children].map((item) => item.firstElementChild);
}

function rowOf(message) {
  const item = element('li', 'message-row');
  const button = element('button', 'row');
  button.type = 'button';
  button.tabIndex = -1;
  button.addEventListener('click', () => open(item.dataset.id, true));
  button.addEventListener('keydown', (event) => rowKeys(event, item));
  item.append(button);
  fillRow(item, message);
  return item;
}

function fillRow(item, message) {
  item.dataset.id = message.id;
  item.dataset.status = message.status;
  item.dataset.shown = JSON.stringify(message);
  const button = item.firstElementChild;
  const snippet = element('span', 'snippet', message.text);
  snippet.lang = 'cs';
  button.replaceChildren(
    timeElement(message.sent_at, 'when'),
    element('span', 'recipient', message.recipient),
    snippet,
    element('span', 'badge ' + message.status, statusText(message.status)));
  const label = statusText(message.status) + ', to ' + message.recipient + ', ' +
                listTime(message.sent_at) + ': ' + message.text;
  button.setAttribute('aria-label', label);
  markSelected(item);
}

function markSelected(item) {
  const isSelected = selected !== null && item.dataset.id === selected.id;
  item.classList.toggle('selected', isSelected);
  if (isSelected) {
    item.firstElementChild.setAttribute('aria-current', 'true');
  } else {
    item.firstElementChild.removeAttribute('aria-current');
  }
}

function rowOfId(id) {
  return [...byId('message-list').children].find((item) => item.dataset.id === id) || null;
}

// Brings the list to `view.messages` without moving the rows that stay, so
// a focused row keeps its focus while messages come and go around it.
function drawList() {
  const list = byId('message-list');
  const focusedRow = list.contains(document.activeElement) ?
      document.activeElement.closest('li') : null;
  const focusedAt = focusedRow ? [...list.children].indexOf(focusedRow) : -1;
  const wanted = new Set(view.messages.map((message) => message.id));
  let row = list.firstElementChild;
  for (const message of view.messages) {
    while (row && !wanted.has(row.dataset.id)) {
      const gone = row;
      row = row.nextElementSibling;
      gone.remove();
    }
    if (row && row.dataset.id === message.id) {
      if (row.dataset.shown !== JSON.stringify(message)) fillRow(row, message);
      row = row.nextElementSibling;
    } else {
      list.insertBefore(rowOf(message), row);
    }
  }
  while (row) {
    const gone = row;
    row = row.nextElementSibling;
    gone.remove();
  }
  // A focused row that left hands the focus to the row now in its place.
  if (focusedRow && !focusedRow.isConnected) {
    const next = list.children[Math.min(focusedAt, list.children.length - 1)];
    if (next) {
      next.firstElementChild.tabIndex = 0;
      next.firstElementChild.focus();
    } else {
      byId('search-text').focus();
    }
  }
  const chosen = selected && rowOfId(selected.id);
  keepOneTabStop(messageButtons, chosen ? chosen.firstElementChild : null);
  drawCounts();
}

// A list's state in words: reconnecting, an error, loading, nothing older,
// nothing matches, or empty; nothing once rows are there and all is well.
function stateOf(list, words) {
  if (link.everUp && !link.streamUp) {
    return ['reconnecting', 'Reconnecting to the sandbox… ' + words.stale];
  }
  if (list.error) {
    return ['error', words.failed + ': ' + list.error + '. Trying again every few seconds.'];
  }
  if (!list.loaded) return ['loading', words.loading];
  if (list.count > 0) return ['', ''];
  if (list.paged) return ['empty-page', words.noOlder];
  if (list.filtered) return ['filtered-empty', words.noMatch];
  return ['empty', words.none];
}

function listState() {
  const what = [view.q ? '“' + view.q + '”' : '', view.status ? statusText(view.status) : '']
      .filter(Boolean).join(', ');
  return stateOf({
    error: view.error, loaded: view.loaded, count: view.messages.length,
    paged: view.cursors.length > 0, filtered: Boolean(view.q || view.status),
  }, {
    stale: 'what is listed may be out of date.', failed: 'The messages could not be loaded',
    loading: 'Loading messages…', noOlder: 'No older messages.',
    noMatch: 'No message matches ' + what + '.',
    none: 'No messages yet. Send one through the gateway.',
  });
}

function drawCounts() {
  const count = view.messages.length;
  const [state, words] = listState();
  const line = byId('list-state');
  line.dataset.state = state;
  line.textContent = words;
  byId('total').textContent = view.loaded ? '(' + view.total + ')' : '';
  byId('page-position').textContent = view.loaded && count ?
      (view.newer + 1) + '–' + (view.newer + count) + ' of ' + view.total : '';
  const last = view.messages[count - 1];
  byId('older-page').disabled = !view.loaded || count < PAGE_SIZE ||
      view.newer + count >= view.total || !last || last.sequence === undefined;
  byId('newer-page').disabled = !view.loaded || view.cursors.length === 0;
  byId('newest-page').disabled = !view.loaded || view.cursors.length === 0;
  const arrived = view.cursors.length && view.baseline !== null ? view.newer - view.baseline : 0;
  byId('new-messages').hidden = arrived <= 0;
  byId('show-new-messages').textContent =
      plural(arrived, 'new message', 'new messages') + ' — show';
}

function goToPage(cursors) {
  view.cursors = cursors;
  view.baseline = null;
  writeUrl(true);
  reloadMessages();
}

// The row's keys: moves in the list, Enter opens, Delete asks to remove.
function rowKeys(event, item) {
  if (event.key === 'Enter') {
    event.preventDefault();
    open(item.dataset.id, true);
    return;
  }
  if (event.key === 'Delete') {
    event.preventDefault();
    askToDelete(item.dataset.id);
    return;
  }
  rovingKeys(event, messageButtons, item.firstElementChild, (target) => {
    keepOneTabStop(messageButtons, target);
    target.focus();
    // Beside the list the detail follows the focus; over it, it waits for Enter.
    if (!overlayLayout()) open(target.parentElement.dataset.id, false);
  });
}

// Chooses a message; `fromUser` opens it (over the list where the detail
// lies over it) and makes a history entry.
function open(id, fromUser) {
  route.message = id;
  writeUrl(fromUser);
  showChosenMessage(id);
  if (fromUser && overlayLayout()) byId('detail').focus();
}

function closeDetail() {
  const id = selected && selected.id;
  route.message = null;
  writeUrl(true);
  showChosenMessage(null);
  const row = id && rowOfId(id);
  if (row) {
    keepOneTabStop(messageButtons, row.firstElementChild);
    row.firstElementChild.focus();
  } else {
    focusList();
  }
}

// A list that a detail lies over takes no focus and no click.
function updateInert() {
  byId('messages-panel').querySelector('.list-pane').inert =
      selected !== null && overlayLayout();
  byId('requests-panel').querySelector('.list-pane').inert = shownRequest !== null;
}

// The focus on the list's Tab stop, or on the search when the list is empty.
function focusList() {
  const stop = messageButtons().find((button) => button.tabIndex === 0);
  (stop || byId('search-text')).focus();
}

function showChosenMessage(id) {
  if (id === null) {
    if (selected === null) return;
    selected = null;
  } else if (selected === null || selected.id !== id) {
    const message = view.messages.find((candidate) => candidate.id === id);
    selected = { id, message: message || null, looking: !message };
  } else {
    return;
  }
  for (const item of byId('message-list').children) markSelected(item);
  const row = selected && rowOfId(selected.id);
  if (row) {
    keepOneTabStop(messageButtons, row.firstElementChild);
    row.scrollIntoView({ block: 'nearest' });
  }
  byId('messages-panel').classList.toggle('open', selected !== null);
  updateInert();
  drawDetail();
  if (selected && selected.looking) lookUp(selected.id);
}

// Asks for a chosen message that the page does not hold.
async function lookUp(id) {
  try {
    // The listing answers a message that is gone with an empty list, not an error.
    const answer = await api(query('messages', { q: id, limit: 10 }));
    if (selected === null || selected.id !== id) return;
    selected.looking = false;
    selected.message = answer.messages.find((message) => message.id === id) || null;
    drawDetail();
  } catch (error) {
    if (selected && selected.id === id) {
      selected.looking = false;
      drawDetail();
    }
  }
}

// Keeps the detail pane on the chosen message as the list changes: its new
// state when the page holds it, else asked for, and "removed" once it is gone.
async function followSelection() {
  if (selected === null) return;
  const onPage = view.messages.find((message) => message.id === selected.id);
  if (onPage) {
    updateSelection(onPage);
    return;
  }
  if (selected.message === null && !selected.looking) return;
  await lookUp(selected.id);
}

function updateSelection(message) {
  if (selected === null || (message !== null && message.id !== selected.id)) return;
  selected.looking = false;
  if (JSON.stringify(message) === JSON.stringify(selected.message)) return;
  selected.message = message;
  drawDetail();
}

function detailLine(list, name, value, className) {
  const data = element('dd', className || '');
  if (value instanceof Node) {
    data.append(value);
  } else {
    data.textContent = value === null || value === undefined ? '—' : String(value);
  }
  list.append(element('dt', '', name), data);
}

function exactTimeElement(iso) {
  const node = element('time', 'exact', exactTime(iso));
  if (iso) node.dateTime = iso;
  return node;
}

function actionButton(label, action, run, className) {
  const button = element('button', className || '', label);
  button.type = 'button';
  button.dataset.action = action;
  button.addEventListener('click', () => act(run));
  return button;
}

function copyButton(label, action, text, note) {
  const button = element('button', '', label);
  button.type = 'button';
  button.dataset.action = action;
  button.addEventListener('click', () => {
    copyText(text).then(() => { note.textContent = 'Copied.'; },
                        () => { note.textContent = 'Copying failed: select the text.'; });
  });
  return button;
}

// Writes `text` to the clipboard, also where the Clipboard API is not
// offered (a page on another machine over plain HTTP).
async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (error) {
      // denied: the older way below
    }
  }
  const area = element('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const done = document.execCommand('copy');
  area.remove();
  if (!done) throw new Error('copy refused');
}

function lengthText(message) {
  const sms = message.sms;
  const characters = plural([...message.text].length, 'character', 'characters');
  if (!sms) return characters;
  return characters + ' · ' + sms.encoding + ' · ' + plural(sms.parts, 'part', 'parts') +
         ' as kalvex-sms counts them';
}

function drawDetail() {
  const body = byId('detail-body');
  const focused = document.activeElement;
  const focusedAction = body.contains(focused) ? focused.dataset.action : undefined;
  byId('detail-empty').hidden = selected !== null;
  body.hidden = selected === null;
  body.replaceChildren();
  if (selected === null) return;
  const message = selected.message;
  const close = element('button', 'close', 'Close');
  close.type = 'button';
  close.dataset.action = 'close';
  close.addEventListener('click', closeDetail);
  if (message === null) {
    body.append(element('p', 'empty removed', selected.looking ?
                        'Looking for message ' + selected.id + '…' :
                        'Message ' + selected.id + ' was removed.'), close);
    if (focusedAction !== undefined) close.focus();
    return;
  }
  const path = 'messages/' + encodeURIComponent(message.id);
  const heading = element('div', 'to');
  heading.append(element('span', 'number', message.recipient),
                 element('span', 'badge ' + message.status, statusText(message.status)));
  const bubble = element('p', 'bubble', message.text);
  bubble.lang = 'cs';
  const details = element('dl', 'details');
  detailLine(details, 'Id', message.id, 'message-id');
  detailLine(details, 'Account', message.account);
  detailLine(details, 'Normalised', message.normalized_recipient);
  detailLine(details, 'Price', amount(message.price));
  detailLine(details, 'Credit after', amount(message.credit_after));
  detailLine(details, 'Sent', exactTimeElement(message.sent_at));
  detailLine(details, 'Delivered', message.delivered_at ?
             exactTimeElement(message.delivered_at) : '—');
  detailLine(details, 'As received', message.received_text, 'received');
  const requestsLink = element('a', 'requests-link', 'Requests about this message');
  requestsLink.href = '#/requests?message=' + encodeURIComponent(message.id);
  detailLine(details, 'Log', requestsLink);
  body.append(heading, bubble, element('p', 'length', lengthText(message)));

  const note = element('span', 'copied');
  note.setAttribute('role', 'status');
  const copies = element('div', 'actions');
  copies.append(copyButton('Copy id', 'copy-id', message.id, note),
                copyButton('Copy text', 'copy-text', message.text, note), note);
  body.append(copies, details);

  if (message.warnings.length > 0) {
    const warnings = element('ul', 'warnings');
    warnings.setAttribute('aria-label', 'Warnings');
    for (const warning of message.warnings) warnings.append(element('li', '', warning));
    body.append(warnings);
  }
  const actions = element('div', 'actions');
  if (message.status === 'pending') {
    const decisions = [['Deliver now', 'delivered'], ['Not delivered', 'not_delivered']];
    for (const [label, status] of decisions) {
      actions.append(actionButton(label, status, async () => {
        const decided = await api(path + '/status', 'PUT', { status });
        updateSelection(decided);
        afterDecision(decided.id);
      }));
    }
  }
  const remove = element('button', 'danger', 'Delete…');
  remove.type = 'button';
  remove.dataset.action = 'delete';
  remove.addEventListener('click', () => askToDelete(message.id));
  actions.append(remove, close);
  body.append(actions);
  // A redraw keeps the focus on the same control; a decision's buttons are
  // gone once it is made, and afterDecision moves the focus on.
  if (focusedAction !== undefined) {
    const same = body.querySelector('[data-action="' + focusedAction + '"]');
    if (same) {
      same.focus();
    } else if (!body.contains(document.activeElement)) {
      byId('detail').focus();
    }
  }
}

// After a decision the focus goes to the next row, never to Delete: over
// the list the detail closes first.
function afterDecision(id) {
  const row = rowOfId(id);
  const next = row ? (row.nextElementSibling || row) : null;
  if (overlayLayout()) {
    route.message = null;
    writeUrl(false);
    showChosenMessage(null);
  }
  if (next) {
    keepOneTabStop(messageButtons, next.firstElementChild);
    next.firstElementChild.focus();
  } else {
    focusList();
  }
}

// ------------------------------------------------------------- confirmation

let confirmed = null;  // what the open confirmation does on "yes"

function confirmThen(title, text, yes, run) {
  const dialog = byId('confirm');
  byId('confirm-title').textContent = title;
  byId('confirm-text').textContent = text;
  byId('confirm-yes').textContent = yes;
  confirmed = run;
  dialog.returnValue = '';
  dialog.showModal();
  byId('confirm-cancel').focus();
}

function askToDelete(id) {
  const message = view.messages.find((candidate) => candidate.id === id) ||
                  (selected && selected.id === id ? selected.message : null);
  const about = message ? ' to ' + message.recipient + ' (' + id + ')' : ' ' + id;
  confirmThen('Delete this message?', 'Message' + about + ' is removed. The gateway then ' +
              'answers its delivery reports as for an unknown id.', 'Delete',
              () => act(async () => {
                const row = rowOfId(id);
                const next = row ? (row.nextElementSibling || row.previousElementSibling) : null;
                const nextId = next ? next.dataset.id : null;
                await api('messages/' + encodeURIComponent(id), 'DELETE');
                if (selected && selected.id === id) {
                  // The next message takes its place beside the list; over it, the list shows.
                  route.message = nextId && !overlayLayout() ? nextId : null;
                  writeUrl(false);
                  showChosenMessage(route.message);
                }
                await reloadMessages();
                const stop = nextId && rowOfId(nextId);
                if (stop) {
                  keepOneTabStop(messageButtons, stop.firstElementChild);
                  stop.firstElementChild.focus();
                } else {
                  focusList();
                }
              }));
}

function applyStatus(message) {
  const index = view.messages.findIndex((candidate) => candidate.id === message.id);
  if (index >= 0) view.messages[index] = message;
  const row = rowOfId(message.id);
  if (row) fillRow(row, message);
  updateSelection(message);
  // A load answered before this change would undo it, and the message may
  // leave or join a filtered list: the page is asked for again.
  reloadMessages();
}

function setUpMessages() {
  let typing = null;
  const search = (push) => {
    clearTimeout(typing);
    view.q = byId('search-text').value.trim();
    view.status = byId('status-filter').value;
    view.cursors = [];
    view.baseline = null;
    writeUrl(push);
    reloadMessages();
  };
  byId('search').addEventListener('submit', (event) => {
    event.preventDefault();
    search(true);
  });
  byId('search-text').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => search(false), 300);
  });
  byId('status-filter').addEventListener('change', () => search(true));
  byId('older-page').addEventListener('click', () => {
    const last = view.messages[view.messages.length - 1];
    if (last) goToPage([...view.cursors, last.sequence]);
  });
  byId('newer-page').addEventListener('click', () => goToPage(view.cursors.slice(0, -1)));
  byId('newest-page').addEventListener('click', () => goToPage([]));
  byId('show-new-messages').addEventListener('click', () => {
    goToPage([]);
    focusList();
  });
  byId('detail-back').addEventListener('click', closeDetail);
  byId('skip-to-detail').addEventListener('click', (event) => {
    event.preventDefault();
    const first = byId('detail-body').querySelector('button, a');
    (first && !byId('detail-body').hidden ? first : byId('detail')).focus();
  });
  byId('clear-all').addEventListener('click', () => {
    confirmThen('Remove all messages?',
                'All stored messages are removed, not only those shown. ' +
                'The gateway then answers their delivery reports as for unknown ids.',
                'Remove all', () => act(() => api('messages', 'DELETE')));
  });
  const dialog = byId('confirm');
  dialog.addEventListener('close', () => {
    const run = confirmed;
    confirmed = null;
    if (dialog.returnValue === 'confirm' && run) run();
  });
}

// ---------------------------------------------------------------- requests

const log = {
  outcome: '',
  route: '',
  account: '',
  message: '',  // only the requests about this message
  cursors: [],
  entries: [],
  total: 0,
  newer: 0,
  baseline: null,
  arrived: 0,  // matching entries that came since the page was loaded
  available: true,
  loaded: false,
  error: null,
  loading: null,  // while a load runs: the entries its events brought meanwhile
};

function requestMatches(entry) {
  return (!log.outcome || entry.outcome === log.outcome) &&
         (!log.route || entry.route === log.route) &&
         (!log.account || entry.account === log.account) &&
         (!log.message || entry.message_id === log.message);
}

function requestRows() { return [...byId('request-list').children]; }

function messageLink(id) {
  const anchor = element('a', 'message-link', id);
  anchor.href = '#/messages/' + encodeURIComponent(id);
  anchor.tabIndex = -1;  // the row is the Tab stop; its detail holds the same link
  anchor.addEventListener('click', (event) => event.stopPropagation());
  return anchor;
}

function requestRow(entry) {
  const row = element('tr');
  row.dataset.sequence = entry.sequence;
  row.dataset.outcome = entry.outcome;
  row.tabIndex = -1;
  const cell = (text, className) => element('td', className || '', text === null ? '—' : text);
  const outcome = element('td');
  outcome.append(element('span', 'badge outcome-' + entry.outcome, statusText(entry.outcome)));
  const faultFirst = entry.fault && entry.fault !== entry.result;
  const result = cell(faultFirst ? entry.fault + ': ' + entry.result : entry.result, 'result');
  result.lang = 'cs';
  const when = element('td', 'when');
  when.append(timeElement(entry.time));
  const message = element('td', 'message');
  message.append(entry.message_id ? messageLink(entry.message_id) : '—');
  // The gateway takes POST only: another method is named.
  const request = cell(entry.method === 'POST' ? entry.route : entry.method + ' ' + entry.route,
                       'route');
  request.title = entry.method + ' ' + entry.route;
  row.append(when, request,
             cell(entry.account), cell(entry.recipient, 'recipient'), message, outcome,
             cell(entry.http_status === null ? 'closed' : entry.http_status),
             result, cell(Number(entry.duration_ms).toFixed(1), 'duration'));
  row.addEventListener('click', () => openRequest(entry.sequence, true));
  row.addEventListener('keydown', (event) => {
    if (event.target !== row) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      openRequest(entry.sequence, true);
      return;
    }
    rovingKeys(event, requestRows, row, (target) => {
      keepOneTabStop(requestRows, target);
      target.focus();
    });
  });
  return row;
}

function logState() {
  if (!log.available) return ['unavailable', 'This sandbox keeps no request log.'];
  return stateOf({
    error: log.error, loaded: log.loaded, count: log.entries.length,
    paged: log.cursors.length > 0,
    filtered: Boolean(log.outcome || log.route || log.account || log.message),
  }, {
    stale: 'the log may be out of date.', failed: 'The request log could not be loaded',
    loading: 'Loading the request log…', noOlder: 'No older requests.',
    noMatch: 'No request matches these filters.', none: 'No requests yet.',
  });
}

function drawRequests() {
  const list = byId('request-list');
  const focused = list.contains(document.activeElement) ?
      Number(document.activeElement.closest('tr').dataset.sequence) : null;
  list.replaceChildren(...log.entries.map(requestRow));
  const again = focused !== null &&
      requestRows().find((row) => Number(row.dataset.sequence) === focused);
  keepOneTabStop(requestRows, again || null);
  if (again) again.focus();
  drawRequestCounts();
}

function drawRequestCounts() {
  const [state, words] = logState();
  const line = byId('requests-state');
  line.dataset.state = state;
  line.textContent = words;
  const count = log.entries.length;
  byId('requests-total').textContent = log.loaded && log.available ? '(' + log.total + ')' : '';
  byId('request-table').hidden = !log.available || (log.loaded && count === 0);
  byId('requests-position').textContent = log.loaded && count ?
      (log.newer + 1) + '–' + (log.newer + count) + ' of ' + log.total : '';
  byId('requests-older').disabled = !log.loaded || count < REQUEST_PAGE_SIZE ||
      log.newer + count >= log.total;
  byId('requests-newer').disabled = !log.loaded || log.cursors.length === 0;
  byId('requests-newest').disabled = !log.loaded || log.cursors.length === 0;
  byId('new-requests').hidden = log.arrived <= 0;
  byId('show-new-requests').textContent =
      plural(log.arrived, 'new request', 'new requests') + ' — show';
}

function logCursor() { return log.cursors.length ? log.cursors[log.cursors.length - 1] : null; }

const reloadRequests = coalesced(async () => {
  const cursor = logCursor();
  log.loading = [];
  let answer;
  try {
    answer = await api(query('requests', {
      limit: REQUEST_PAGE_SIZE, outcome: log.outcome, route: log.route, account: log.account,
      message_id: log.message, before: cursor,
    }));
  } catch (error) {
    log.loading = null;
    if (error.status !== 404) throw error;
    log.available = false;
    drawRequestCounts();
    return;
  }
  if (cursor !== logCursor()) return;
  // Entries whose events came while the answer was on its way, and that it
  // does not hold yet, stay on top of the newest page.
  const newest = answer.requests.length ? answer.requests[0].sequence : -1;
  const later = cursor === null ?
      log.loading.filter((entry) => entry.sequence > newest).reverse() : [];
  log.loading = null;
  log.available = true;
  log.loaded = true;
  log.arrived = 0;
  log.total = answer.total + later.length;
  log.newer = answer.newer || 0;
  log.entries = [...later, ...answer.requests].slice(0, REQUEST_PAGE_SIZE);
  drawRequests();
}, (error) => {
  log.error = error ? error.message : null;
  drawRequestCounts();
});

function addRequest(entry) {
  if (!requestMatches(entry)) return;
  if (log.loading !== null) {
    log.loading.push(entry);
    return;
  }
  if (!log.available || !log.loaded) return;
  log.total += 1;
  if (log.cursors.length) {
    // A later page stays as it is; a line says what came.
    log.arrived += 1;
    log.newer += 1;
    drawRequestCounts();
    return;
  }
  log.entries = [entry, ...log.entries].slice(0, REQUEST_PAGE_SIZE);
  const list = byId('request-list');
  list.prepend(requestRow(entry));
  while (list.children.length > REQUEST_PAGE_SIZE) list.lastElementChild.remove();
  keepOneTabStop(requestRows, null);
  drawRequestCounts();
}

function drawLogFilters() {
  byId('outcome-filter').value = log.outcome;
  byId('route-filter').value = log.route;
  byId('request-account-filter').value = log.account;
  byId('message-filter').hidden = !log.message;
  byId('message-filter-text').textContent = 'about message ' + log.message;
}

function goToLogPage(cursors) {
  log.cursors = cursors;
  writeUrl(true);
  reloadRequests();
}

function openRequest(sequence, fromUser) {
  route.request = sequence;
  writeUrl(fromUser);
  showChosenRequest(sequence);
  if (fromUser) byId('request-detail').focus();
}

let shownRequest = null;

function closeRequest() {
  const sequence = shownRequest;
  route.request = null;
  writeUrl(true);
  showChosenRequest(null);
  const row = requestRows().find((candidate) => Number(candidate.dataset.sequence) === sequence);
  if (row) {
    keepOneTabStop(requestRows, row);
    row.focus();
  } else {
    (requestRows().find((candidate) => candidate.tabIndex === 0) || byId('outcome-filter'))
        .focus();
  }
}

async function showChosenRequest(sequence) {
  if (sequence === shownRequest) return;
  shownRequest = sequence;
  byId('requests-panel').classList.toggle('open', sequence !== null);
  updateInert();
  const body = byId('request-detail-body');
  if (sequence === null) {
    body.replaceChildren();
    return;
  }
  body.replaceChildren(element('p', 'empty', 'Loading request ' + sequence + '…'));
  let entry = null;
  let failure = null;
  try {
    entry = await api('requests/' + sequence);
  } catch (error) {
    if (error instanceof LoginRequired) return;
    failure = error.status === 404 ? 'This entry is no longer in the log.' :
                                     'The entry could not be loaded: ' + error.message + '.';
  }
  if (shownRequest !== sequence) return;
  body.replaceChildren();
  if (entry === null) {
    body.append(element('p', 'empty', failure));
    return;
  }
  drawRequestDetail(body, entry);
}

function rawRequestText(raw) {
  const lines = [raw.method + ' ' + raw.target];
  for (const [name, value] of raw.headers) lines.push(name + ': ' + value);
  return lines.join('\n') + '\n\n' + raw.body + (raw.body_cut ? '\n[… cut after 16 KiB]' : '');
}

function rawAnswerText(answer) {
  if (answer.form === 'closed') return 'The connection was closed without an answer.';
  if (answer.form === 'reset') return 'The connection was reset (TCP RST) without an answer.';
  const head = 'HTTP ' + answer.status + (answer.content_type ?
      '\ncontent-type: ' + answer.content_type : '');
  if (answer.form === 'stalled') return head + '\n\n[the head only, then silence]';
  return head + '\n\n' + answer.body + (answer.body_cut ? '\n[… cut after 16 KiB]' : '');
}

function drawRequestDetail(body, entry) {
  const details = element('dl', 'details');
  detailLine(details, 'Time', exactTimeElement(entry.time));
  detailLine(details, 'Request', entry.method + ' ' + entry.route);
  detailLine(details, 'Account', entry.account);
  detailLine(details, 'Recipient', entry.recipient);
  detailLine(details, 'Message', entry.message_id ? messageLink(entry.message_id) : null);
  const outcome = element('span', 'badge outcome-' + entry.outcome, statusText(entry.outcome));
  detailLine(details, 'Outcome', outcome);
  detailLine(details, 'HTTP', entry.http_status === null ? 'closed' : entry.http_status);
  detailLine(details, 'Result', entry.result);
  if (entry.fault) detailLine(details, 'Fault', entry.fault);
  detailLine(details, 'Duration', Number(entry.duration_ms).toFixed(1) + ' ms');
  body.append(details);
  const anchor = details.querySelector('.message-link');
  if (anchor) anchor.tabIndex = 0;
  if (!entry.raw) {
    body.append(element('p', 'empty', 'The request as it came is not kept: the log keeps it ' +
                        'for its newest 1000 gateway requests, and not for those the server ' +
                        'answered itself.'));
    return;
  }
  body.append(element('h3', '', 'The request as it came (the password masked)'),
              element('pre', 'raw raw-request', rawRequestText(entry.raw)),
              element('h3', '', 'The answer sent'),
              element('pre', 'raw raw-answer', rawAnswerText(entry.raw.answer)));
}

function setUpRequests() {
  byId('requests-filter').addEventListener('submit', (event) => event.preventDefault());
  const filters = [['outcome-filter', 'outcome'], ['route-filter', 'route'],
                   ['request-account-filter', 'account']];
  for (const [id, name] of filters) {
    byId(id).addEventListener('change', () => {
      log[name] = byId(id).value;
      goToLogPage([]);
    });
  }
  byId('message-filter-clear').addEventListener('click', () => {
    log.message = '';
    drawLogFilters();
    goToLogPage([]);
    byId('outcome-filter').focus();
  });
  byId('requests-older').addEventListener('click', () => {
    const last = log.entries[log.entries.length - 1];
    if (last) goToLogPage([...log.cursors, last.sequence]);
  });
  byId('requests-newer').addEventListener('click', () => goToLogPage(log.cursors.slice(0, -1)));
  byId('requests-newest').addEventListener('click', () => goToLogPage([]));
  byId('show-new-requests').addEventListener('click', () => goToLogPage([]));
  byId('request-back').addEventListener('click', closeRequest);
  byId('clear-requests').addEventListener('click', () => {
    confirmThen('Clear the request log?', 'Every entry of the log is removed; the metrics ' +
                'keep their totals.', 'Clear log', () => act(async () => {
      await api('requests', 'DELETE');
      goToLogPage([]);
    }));
  });
}

// ---------------------------------------------------------------- accounts

const MAX_CREDIT = 1000000000;

function accountItem(account) {
  const item = element('li');
  item.dataset.login = account.login;
  const form = element('form');
  const input = element('input');
  input.id = 'credit-' + account.login.replace(/[^A-Za-z0-9_-]/g, '_');
  input.type = 'number';
  input.min = '0';
  input.max = String(MAX_CREDIT);
  input.step = '0.01';
  input.required = true;  // an empty field is no amount, not 0
  const label = element('label', '', 'Credit of ' + account.login);
  label.htmlFor = input.id;
  const save = element('button', '', 'Save');
  save.type = 'submit';
  const problem = element('p', 'credit-problem');
  problem.setAttribute('role', 'alert');
  problem.hidden = true;
  form.append(label, input, save, problem, element('p', 'live-credit'), element('p', 'count'));
  // The browser's check, in the page's words.
  input.addEventListener('invalid', () => {
    const validity = input.validity;
    let words = 'Enter an amount from 0 to 1000000000.00, in steps of 0.01.';
    if (validity.valueMissing) words = 'Enter an amount: an empty field is not 0.';
    if (validity.rangeOverflow) words = 'At most 1000000000.00: the sandbox keeps no more.';
    if (validity.rangeUnderflow) words = 'A credit cannot be below 0.';
    problem.textContent = words;
    problem.hidden = false;
  });
  // Typing makes the field the user's until "Save" or Escape; until then the
  // live credit shows beside it.
  input.addEventListener('input', () => {
    input.dataset.editing = 'yes';
    problem.hidden = true;
    drawAccount(item);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    delete input.dataset.editing;
    problem.hidden = true;
    drawAccount(item);
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    act(async () => {
      const before = accountEventsOf(account.login);
      const saved = await api('accounts/' + encodeURIComponent(account.login) + '/credit', 'PUT',
                              { credit: Number(input.value) });
      delete input.dataset.editing;
      problem.hidden = true;
      // The field shows the live value from now on; the answer is it unless an event came since.
      if (accountEventsOf(account.login) === before) {
        placeAccount(saved);
      } else {
        drawAccount(item);
      }
    });
  });
  item.append(form);
  return item;
}

function drawAccount(item) {
  const account = JSON.parse(item.dataset.account);
  const input = item.querySelector('input');
  const editing = input.dataset.editing === 'yes';
  if (!editing) input.value = amount(account.credit);
  const live = item.querySelector('.live-credit');
  live.textContent = editing ? 'now ' + amount(account.credit) + ' (Escape: back to it)' : '';
  live.hidden = !editing;
  item.querySelector('.count').textContent =
      plural(account.messages, 'stored message', 'stored messages');
}

// Account events seen so far, by login: an answer asked for before the
// latest event may be older than it and is not shown over it.
const accountEvents = new Map();

function accountEventsOf(login) { return accountEvents.get(login) || 0; }

function accountEvent(account) {
  accountEvents.set(account.login, accountEventsOf(account.login) + 1);
  placeAccount(account);
}

function placeAccount(account) {
  const list = byId('account-list');
  let item = [...list.children].find((candidate) => candidate.dataset.login === account.login);
  if (!item) {
    item = accountItem(account);
    list.append(item);
  }
  item.dataset.account = JSON.stringify(account);
  drawAccount(item);
}

function fillLogins(choice, accounts) {
  const chosen = choice.value;
  const any = element('option', '', 'any');
  any.value = '';
  choice.replaceChildren(any);
  for (const account of accounts) {
    const option = element('option', '', account.login);
    option.value = account.login;
    choice.append(option);
  }
  choice.value = accounts.some((account) => account.login === chosen) ? chosen : '';
}

const reloadAccounts = coalesced(async () => {
  const seen = new Map(accountEvents);
  const accounts = await api('accounts');
  for (const account of accounts) {
    if (accountEventsOf(account.login) === (seen.get(account.login) || 0)) placeAccount(account);
  }
  fillLogins(byId('fault-account'), accounts);
  fillLogins(byId('request-account-filter'), accounts);
  byId('request-account-filter').value = log.account;
}, () => {});

// ---------------------------------------------------------------- faults

function describeFault(rule) {
  if (!rule.kind) return 'none';
  let text = rule.kind;
  text += rule.count === null ? ', until cleared' : ', ' + rule.count + ' more';
  if (rule.probability !== 100) text += ', ' + rule.probability + '%';
  if (rule.account) text += ', account ' + rule.account;
  if (rule.delay_ms) text += ', after ' + rule.delay_ms + ' ms';
  return text;
}

function faultEffect(rule) {
  if (rule.kind === 'slow') {
    return 'Matching gateway requests are answered late on purpose; they still succeed.';
  }
  return 'Matching gateway requests fail on purpose.';
}

function showFault(rule) {
  byId('fault-current').textContent = describeFault(rule);
  byId('fault-banner').hidden = !rule.kind;
  byId('fault-banner-text').textContent = rule.kind ?
      'Fault rule active: ' + describeFault(rule) + '. ' + faultEffect(rule) : '';
}

const loadFault = coalesced(async () => showFault(await api('faults')), (error) => {
  if (error) byId('fault-current').textContent = 'not known (' + error.message + ')';
});

function clearFault() {
  act(async () => {
    await api('faults', 'DELETE');
    showFault(await api('faults'));
  });
}

function setUpFaults() {
  byId('fault-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const count = byId('fault-count').value;
    const rule = {
      kind: byId('fault-kind').value,
      count: count === '' ? null : Number(count),
      probability: Number(byId('fault-probability').value),
      account: byId('fault-account').value || null,
      delay_ms: Number(byId('fault-delay').value),
    };
    act(async () => showFault(await api('faults', 'PUT', rule)));
  });
  byId('fault-clear').addEventListener('click', clearFault);
  byId('fault-banner-clear').addEventListener('click', clearFault);
}

// ---------------------------------------------------------------- tabs

function chooseTab(name, focus, push) {
  document.body.dataset.tab = name;
  for (const tab of byId('tabs').querySelectorAll('[role="tab"]')) {
    const chosen = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(chosen));
    tab.tabIndex = chosen ? 0 : -1;
    if (chosen && focus) tab.focus();
  }
  if (push !== false && route.tab !== name) {
    route.tab = name;
    writeUrl(true);
  }
  route.tab = name;
}

function setUpTabs() {
  const tabs = [...byId('tabs').querySelectorAll('[role="tab"]')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => chooseTab(tab.dataset.tab, false));
    tab.addEventListener('keydown', (event) => {
      const shown = tabs.filter((candidate) => candidate.offsetParent !== null);
      const at = shown.indexOf(tab);
      let next = null;
      if (event.key === 'ArrowRight') next = shown[(at + 1) % shown.length];
      if (event.key === 'ArrowLeft') next = shown[(at - 1 + shown.length) % shown.length];
      if (event.key === 'Home') next = shown[0];
      if (event.key === 'End') next = shown[shown.length - 1];
      if (!next) return;
      event.preventDefault();
      chooseTab(next.dataset.tab, true);
    });
  }
}

// ---------------------------------------------------------------- keys

function typingIn(target) {
  return target instanceof HTMLElement &&
         (target.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName));
}

// "/" searches, j and k choose the next and previous message, Delete asks
// to remove the chosen one, Escape closes a detail that lies over its list.
function pageKeys(event) {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  if (document.querySelector('dialog[open]') || document.body.classList.contains('locked')) return;
  if (typingIn(event.target)) return;
  if (event.key === 'Escape') {
    if (route.tab === 'requests' && shownRequest !== null) {
      closeRequest();
    } else if (route.tab !== 'requests' && selected !== null && overlayLayout()) {
      closeDetail();
    }
    return;
  }
  if (route.tab === 'requests') return;
  if (event.key === '/') {
    event.preventDefault();
    if (route.tab === 'accounts') chooseTab('messages', false);
    byId('search-text').focus();
    byId('search-text').select();
  } else if (event.key === 'j' || event.key === 'k') {
    const buttons = messageButtons();
    if (buttons.length === 0) return;
    event.preventDefault();
    const row = selected && rowOfId(selected.id);
    const at = row ? buttons.indexOf(row.firstElementChild) : -1;
    const target = buttons[event.key === 'j' ? Math.min(at + 1, buttons.length - 1)
                                             : Math.max(at - 1, 0)];
    const inList = byId('message-list').contains(document.activeElement);
    open(target.parentElement.dataset.id, false);
    keepOneTabStop(messageButtons, target);
    if (inList || !overlayLayout()) target.focus();
  } else if (event.key === 'Delete' && selected !== null && selected.message) {
    event.preventDefault();
    askToDelete(selected.id);
  }
}

// ---------------------------------------------------------------- login

let events = null;

function askForLogin() {
  if (events) {
    events.close();
    events = null;
  }
  document.body.classList.add('locked');
  byId('login').hidden = false;
  byId('connection').textContent = 'login required';
  byId('connection').classList.remove('live');
  byId('login-token').focus();
}

function setUpLogin() {
  byId('login').addEventListener('submit', (event) => {
    event.preventDefault();
    const problem = byId('login-problem');
    const token = byId('login-token');
    api('login', 'POST', { token: token.value }).then(() => {
      token.value = '';
      problem.hidden = true;
      byId('login').hidden = true;
      document.body.classList.remove('locked');
      byId('logout').hidden = false;
      listen();
    }, (error) => {
      problem.textContent = error.message;
      problem.hidden = false;
    });
  });
  byId('logout').addEventListener('click', () => act(async () => {
    await api('logout', 'POST');
    byId('logout').hidden = true;
    askForLogin();
  }));
}

// ---------------------------------------------------------------- the connection

// Shows the outage: since when the sandbox has not answered, while the
// page tries again.
function drawConnection() {
  const down = !link.streamUp && events !== null && (link.everUp || view.error !== null);
  const outage = byId('outage');
  outage.hidden = !down;
  if (down) {
    let words = 'The sandbox cannot be reached';
    if (link.contact !== null) {
      const seconds = Math.max(0, Math.round((Date.now() - link.contact) / 1000));
      words = 'No contact with the sandbox for ' + plural(seconds, 'second', 'seconds') +
              ' (since ' + clockFormat.format(new Date(link.contact)) + ' ' + zoneName + ')';
    }
    byId('outage-text').textContent = words + '; trying again…';
  }
  drawCounts();
  drawRequestCounts();
}

function reloadAll() {
  reloadMessages();
  reloadAccounts();
  loadFault();
  reloadRequests();
}

// New messages while the page is hidden, for its title.
let unseen = 0;

function countUnseen() {
  if (!document.hidden) return;
  unseen += 1;
  document.title = '(' + unseen + ') ' + TITLE;
}

function listen() {
  const stream = new EventSource('/api/v1/events');
  events = stream;
  const connection = byId('connection');
  stream.onopen = () => {
    link.streamUp = true;
    link.everUp = true;
    link.contact = Date.now();
    connection.textContent = 'live';
    connection.classList.add('live');
    if (problemFromOutage) showProblem('');
    drawConnection();
    // Whatever happened while the stream was down.
    reloadAll();
  };
  stream.onerror = () => {
    if (events !== stream) return;
    link.streamUp = false;
    connection.textContent = 'reconnecting…';
    connection.classList.remove('live');
    drawConnection();
    if (stream.readyState !== EventSource.CLOSED) return;  // the browser retries by itself
    // Refused (a login, say): ask why, and try again later.
    events = null;
    api('faults').then(() => setTimeout(listen, RECONNECT_MS), (error) => {
      if (!(error instanceof LoginRequired)) setTimeout(listen, RECONNECT_MS);
    });
  };
  const on = (name, handle) => stream.addEventListener(name, (event) => {
    link.contact = Date.now();
    handle(JSON.parse(event.data));
  });
  on('message', () => {
    countUnseen();
    reloadMessages();
  });
  on('status', applyStatus);
  on('account', accountEvent);
  on('fault', showFault);
  on('request', addRequest);
  on('cleared', (cleared) => {
    if (selected !== null && (cleared.id === null || cleared.id === selected.id)) {
      updateSelection(null);
    }
    reloadMessages();
    reloadAccounts();
  });
}

function retryNow() {
  if (events) events.close();
  events = null;
  listen();
  reloadAll();
}

function setUp() {
  setUpTabs();
  setUpMessages();
  setUpRequests();
  setUpFaults();
  setUpLogin();
  byId('outage-retry').addEventListener('click', retryNow);
  byId('api-open').addEventListener('click', () => byId('api-help').showModal());
  document.addEventListener('keydown', pageKeys);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    unseen = 0;
    document.title = TITLE;
  });
  window.addEventListener('popstate', applyUrl);
  window.addEventListener('hashchange', applyUrl);
  window.matchMedia('(max-width: 1100px)').addEventListener('change', updateInert);
  setInterval(() => {
    refreshTimes();
    if (!byId('outage').hidden) drawConnection();
  }, 1000);
  applyUrl();
  listen();
}

setUp();
