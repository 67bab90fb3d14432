// The inbox page: a compact list of the messages beside a detail pane, the
// request log, the accounts and the fault rule, kept live from the events
// stream and steered through the JSON API. Everything shown is set as text,
// never as markup.
'use strict';

const PAGE_SIZE = 100;  // messages in one page of the list
const MOST_REQUESTS = 200;  // log entries the Requests view holds
const RECONNECT_MS = 2000;

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// ---------------------------------------------------------------- problems

let backgroundProblem = false;  // the problem shown came from a refresh, not from a control

function showProblem(text, fromBackground) {
  const problem = byId('problem');
  problem.textContent = text;
  problem.hidden = !text;
  backgroundProblem = Boolean(text) && Boolean(fromBackground);
}

class LoginRequired extends Error {}

// Runs an API call for a control; a failure shows on the page.
function act(call) {
  call().then(() => showProblem(''), (error) => {
    if (!(error instanceof LoginRequired)) showProblem(error.message);
  });
}

// Runs a refresh; its failure shows until a later refresh succeeds.
function refreshing(call) {
  call().then(() => { if (backgroundProblem) showProblem(''); }, (error) => {
    if (!(error instanceof LoginRequired)) showProblem(error.message, true);
  });
}

// ---------------------------------------------------------------- the API

async function api(path, method, body) {
  const options = { method: method || 'GET', headers: {}, credentials: 'same-origin' };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch('/api/v1/' + path, options);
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
function coalesced(load) {
  let running = null;
  let again = false;
  const run = () => {
    if (running) {
      again = true;
      return running;
    }
    running = load().finally(() => {
      running = null;
      if (again) {
        again = false;
        refreshing(run);
      }
    });
    return running;
  };
  return run;
}

// ---------------------------------------------------------------- formats

function time(iso) {
  return iso ? iso.replace('T', ' ').replace(/\.\d+Z$/, ' UTC') : '—';
}

// A list's short time: the time of day for today (UTC, to the second or to
// the millisecond), the date before.
function shortTime(iso, toMillisecond) {
  if (!iso) return '—';
  const today = new Date().toISOString().slice(0, 10);
  return iso.slice(0, 10) === today ? iso.slice(11, toMillisecond ? 23 : 19) : iso.slice(0, 10);
}

function amount(value) { return Number(value).toFixed(2); }

function statusText(status) { return status.replace('_', ' '); }

function characters(text) {
  const length = [...text].length;
  return length + (length === 1 ? ' character' : ' characters');
}

// ---------------------------------------------------------------- messages

const view = {
  q: '',
  status: '',
  cursors: [],  // the `before` of each page from the second on; empty: the newest page
  messages: [],  // the page shown, newest first
  total: 0,
};
let selected = null;  // { id, message (null once removed) }

function pageCursor() { return view.cursors.length ? view.cursors[view.cursors.length - 1] : null; }

const reloadMessages = coalesced(async () => {
  const answer = await api(query('messages', {
    limit: PAGE_SIZE, q: view.q, status: view.status, before: pageCursor(),
  }));
  view.messages = answer.messages;
  view.total = answer.total;
  drawList();
  await followSelection();
});

function rowOf(message) {
  const item = element('li', 'message-row');
  const button = element('button', 'row');
  button.type = 'button';
  button.addEventListener('click', () => select(item.dataset.id));
  button.addEventListener('keydown', moveInList);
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
    element('span', 'when', shortTime(message.sent_at)),
    element('span', 'recipient', message.recipient),
    snippet,
    element('span', 'badge ' + message.status, statusText(message.status)));
  button.title = time(message.sent_at);
  const label = statusText(message.status) + ', to ' + message.recipient + ': ' + message.text;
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

// Brings the list to `view.messages` without moving the rows that stay, so
// a focused row keeps its focus while messages come and go around it.
function drawList() {
  const list = byId('message-list');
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
  drawCounts();
}

function drawCounts() {
  const count = view.messages.length;
  const offset = view.cursors.length * PAGE_SIZE;
  byId('total').textContent = '(' + view.total + ')';
  const empty = byId('no-messages');
  empty.hidden = count > 0;
  if (view.cursors.length) {
    empty.textContent = 'No older messages.';
  } else if (view.q || view.status) {
    empty.textContent = 'No message matches.';
  } else {
    empty.textContent = 'No messages yet. Send one through the gateway.';
  }
  byId('page-position').textContent =
      count ? (offset + 1) + '–' + (offset + count) + ' of ' + view.total : '';
  const last = view.messages[count - 1];
  byId('older-page').disabled =
      count < PAGE_SIZE || offset + count >= view.total || !last || last.sequence === undefined;
  byId('newer-page').disabled = view.cursors.length === 0;
  byId('newest-page').disabled = view.cursors.length === 0;
  byId('pager').hidden = view.cursors.length === 0 && byId('older-page').disabled;
}

function moveInList(event) {
  const item = event.currentTarget.parentElement;
  let target = null;
  if (event.key === 'ArrowDown') target = item.nextElementSibling;
  if (event.key === 'ArrowUp') target = item.previousElementSibling;
  if (event.key === 'Home') target = item.parentElement.firstElementChild;
  if (event.key === 'End') target = item.parentElement.lastElementChild;
  if (!target) return;
  event.preventDefault();
  target.firstElementChild.focus();
  select(target.dataset.id);
}

function select(id) {
  const message = view.messages.find((candidate) => candidate.id === id);
  selected = { id, message: message || null };
  for (const item of byId('message-list').children) markSelected(item);
  drawDetail();
  // On a phone the detail sits above the list.
  if (window.matchMedia('(max-width: 700px)').matches) {
    byId('detail').scrollIntoView({ block: 'start' });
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
  if (selected.message === null) return;
  // Asked for through the listing, whose answer for a message that is gone is
  // an empty list rather than an error.
  const id = selected.id;
  const answer = await api(query('messages', { q: id, limit: 10 }));
  if (selected === null || selected.id !== id) return;
  updateSelection(answer.messages.find((message) => message.id === id) || null);
}

function updateSelection(message) {
  if (selected === null || (message !== null && message.id !== selected.id)) return;
  if (JSON.stringify(message) === JSON.stringify(selected.message)) return;
  selected.message = message;
  drawDetail();
}

function detailLine(list, name, value, className) {
  list.append(element('dt', '', name), element('dd', className || '', value));
}

function actionButton(label, action, run, className) {
  const button = element('button', className || '', label);
  button.type = 'button';
  button.dataset.action = action;
  button.addEventListener('click', () => act(run));
  return button;
}

function closeButton() {
  const button = element('button', 'close', 'Close');
  button.type = 'button';
  button.dataset.action = 'close';
  button.addEventListener('click', () => {
    const row = selected &&
        byId('message-list').querySelector('li[data-id="' + CSS.escape(selected.id) + '"]');
    selected = null;
    for (const item of byId('message-list').children) markSelected(item);
    drawDetail();
    if (row) row.firstElementChild.focus();
  });
  return button;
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
  if (message === null) {
    body.append(element('p', 'empty removed', 'Message ' + selected.id + ' was removed.'),
                closeButton());
    return;
  }
  const path = 'messages/' + encodeURIComponent(message.id);
  const heading = element('div', 'to');
  heading.append(element('span', 'number', message.recipient),
                 element('span', 'badge ' + message.status, statusText(message.status)));
  const bubble = element('p', 'bubble', message.text);
  bubble.lang = 'cs';
  const details = element('dl', 'details');
  detailLine(details, 'Id', message.id);
  detailLine(details, 'Account', message.account);
  detailLine(details, 'Normalised', message.normalized_recipient);
  detailLine(details, 'Price', amount(message.price));
  detailLine(details, 'Credit after', amount(message.credit_after));
  detailLine(details, 'Sent', time(message.sent_at));
  detailLine(details, 'Delivered', time(message.delivered_at));
  detailLine(details, 'As received', message.received_text, 'received');
  body.append(heading, bubble, element('p', 'length', characters(message.text)), details);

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
      actions.append(actionButton(label, status, async () =>
        updateSelection(await api(path + '/status', 'PUT', { status }))));
    }
  }
  actions.append(actionButton('Delete', 'delete', async () => {
    await api(path, 'DELETE');
    updateSelection(null);
    await reloadMessages();
  }, 'danger'));
  actions.append(closeButton());
  body.append(actions);
  // A decided message loses its buttons: the focus goes to what is left.
  if (focusedAction !== undefined) {
    const same = body.querySelector('[data-action="' + focusedAction + '"]');
    (same || body.querySelector('button')).focus();
  }
}

function applyStatus(message) {
  const index = view.messages.findIndex((candidate) => candidate.id === message.id);
  if (index >= 0) view.messages[index] = message;
  const row = [...byId('message-list').children].find((item) => item.dataset.id === message.id);
  if (row) fillRow(row, message);
  updateSelection(message);
  // A load answered before this change would undo it, and the message may
  // leave or join a filtered list: the page is asked for again.
  refreshing(reloadMessages);
}

function setUpMessages() {
  let typing = null;
  const search = () => {
    clearTimeout(typing);
    view.q = byId('search-text').value.trim();
    view.status = byId('status-filter').value;
    view.cursors = [];
    act(reloadMessages);
  };
  byId('search').addEventListener('submit', (event) => {
    event.preventDefault();
    search();
  });
  byId('search-text').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(search, 300);
  });
  byId('status-filter').addEventListener('change', search);
  byId('older-page').addEventListener('click', () => {
    view.cursors.push(view.messages[view.messages.length - 1].sequence);
    act(reloadMessages);
  });
  byId('newer-page').addEventListener('click', () => {
    view.cursors.pop();
    act(reloadMessages);
  });
  byId('newest-page').addEventListener('click', () => {
    view.cursors = [];
    act(reloadMessages);
  });
  const dialog = byId('confirm-clear');
  byId('clear-all').addEventListener('click', () => {
    byId('confirm-clear-text').textContent =
        'All stored messages are removed, not only those shown. ' +
        'The gateway then answers their delivery reports as for unknown ids.';
    dialog.returnValue = '';
    dialog.showModal();
  });
  dialog.addEventListener('close', () => {
    if (dialog.returnValue === 'confirm') act(() => api('messages', 'DELETE'));
  });
}

// ---------------------------------------------------------------- requests

const requests = {
  total: 0,
  available: true,
  arrived: null,  // while the log is being loaded: the entries its events brought meanwhile
};

function requestMatches(entry) {
  const outcome = byId('outcome-filter').value;
  return !outcome || entry.outcome === outcome;
}

function requestRow(entry) {
  const row = element('tr');
  row.dataset.sequence = entry.sequence;
  row.dataset.outcome = entry.outcome;
  const cell = (text, className) => element('td', className || '', text === null ? '—' : text);
  const outcome = element('td');
  outcome.append(element('span', 'badge outcome-' + entry.outcome, statusText(entry.outcome)));
  const faultFirst = entry.fault && entry.fault !== entry.result;
  const result = cell(faultFirst ? entry.fault + ': ' + entry.result : entry.result, 'result');
  result.lang = 'cs';
  row.append(cell(shortTime(entry.time, true)), cell(entry.method + ' ' + entry.route, 'route'),
             cell(entry.account), cell(entry.recipient, 'recipient'), outcome,
             cell(entry.http_status === null ? 'closed' : entry.http_status),
             result, cell(Number(entry.duration_ms).toFixed(1), 'duration'));
  row.title = time(entry.time);
  return row;
}

function drawRequestCounts() {
  byId('requests-total').textContent = requests.available ? '(' + requests.total + ')' : '';
  byId('requests-unavailable').hidden = requests.available;
  byId('request-table').hidden = !requests.available;
  byId('no-requests').hidden = !requests.available || byId('request-list').children.length > 0;
}

const reloadRequests = coalesced(async () => {
  let answer;
  requests.arrived = [];
  try {
    const outcome = byId('outcome-filter').value;
    answer = await api(query('requests', { limit: MOST_REQUESTS, outcome }));
  } catch (error) {
    requests.arrived = null;
    if (error.status !== 404) throw error;
    requests.available = false;
    drawRequestCounts();
    return;
  }
  // Entries whose events came while the answer was on its way, and that it
  // does not hold yet, stay on top.
  const newest = answer.requests.length ? answer.requests[0].sequence : -1;
  const later = requests.arrived.filter((entry) => entry.sequence > newest).reverse();
  requests.arrived = null;
  requests.available = true;
  requests.total = answer.total + later.length;
  byId('request-list').replaceChildren(...later.map(requestRow),
                                       ...answer.requests.map(requestRow));
  drawRequestCounts();
});

function addRequest(entry) {
  if (!requestMatches(entry)) return;
  if (requests.arrived !== null) {
    requests.arrived.push(entry);
    return;
  }
  if (!requests.available) return;
  const list = byId('request-list');
  list.prepend(requestRow(entry));
  while (list.children.length > MOST_REQUESTS) list.lastElementChild.remove();
  requests.total += 1;
  drawRequestCounts();
}

function setUpRequests() {
  byId('requests-filter').addEventListener('submit', (event) => event.preventDefault());
  byId('outcome-filter').addEventListener('change', () => act(reloadRequests));
  byId('clear-requests').addEventListener('click', () => act(async () => {
    await api('requests', 'DELETE');
    await reloadRequests();
  }));
}

// ---------------------------------------------------------------- accounts

function accountItem(account) {
  const item = element('li');
  item.dataset.login = account.login;
  const form = element('form');
  const input = element('input');
  input.id = 'credit-' + account.login.replace(/[^A-Za-z0-9_-]/g, '_');
  input.type = 'number';
  input.min = '0';
  input.step = '0.01';
  input.required = true;  // an empty field is no amount, not 0
  const label = element('label', '', 'Credit of ' + account.login);
  label.htmlFor = input.id;
  const save = element('button', '', 'Save');
  save.type = 'submit';
  form.append(label, input, save, element('p', 'live-credit'), element('p', 'count'));
  // Typing makes the field the user's until "Save" or Escape; until then the
  // live credit shows beside it.
  input.addEventListener('input', () => {
    input.dataset.editing = 'yes';
    drawAccount(item);
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    delete input.dataset.editing;
    drawAccount(item);
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    act(async () => {
      const before = accountEventsOf(account.login);
      const saved = await api('accounts/' + encodeURIComponent(account.login) + '/credit', 'PUT',
                              { credit: Number(input.value) });
      delete input.dataset.editing;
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
      account.messages + (account.messages === 1 ? ' stored message' : ' stored messages');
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

const reloadAccounts = coalesced(async () => {
  const seen = new Map(accountEvents);
  const accounts = await api('accounts');
  for (const account of accounts) {
    if (accountEventsOf(account.login) === (seen.get(account.login) || 0)) placeAccount(account);
  }
  const choice = byId('fault-account');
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
});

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

function showFault(rule) {
  byId('fault-current').textContent = describeFault(rule);
  byId('fault-banner').hidden = !rule.kind;
  byId('fault-banner-text').textContent = rule.kind
      ? 'Fault rule active: ' + describeFault(rule) + '. Matching gateway requests fail on purpose.'
      : '';
}

async function loadFault() { showFault(await api('faults')); }

function clearFault() {
  act(async () => {
    await api('faults', 'DELETE');
    await loadFault();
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

function chooseTab(name, focus) {
  document.body.dataset.tab = name;
  for (const tab of byId('tabs').querySelectorAll('[role="tab"]')) {
    const chosen = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(chosen));
    tab.tabIndex = chosen ? 0 : -1;
    if (chosen && focus) tab.focus();
  }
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

// ---------------------------------------------------------------- events

function reloadAll() {
  return Promise.all([reloadMessages(), reloadAccounts(), loadFault(), reloadRequests()]);
}

function listen() {
  const stream = new EventSource('/api/v1/events');
  events = stream;
  const connection = byId('connection');
  stream.onopen = () => {
    connection.textContent = 'live';
    connection.classList.add('live');
    // Whatever happened while the stream was down.
    refreshing(reloadAll);
  };
  stream.onerror = () => {
    if (events !== stream) return;
    connection.textContent = 'reconnecting…';
    connection.classList.remove('live');
    if (stream.readyState !== EventSource.CLOSED) return;  // the browser retries by itself
    // Refused (a login, say): ask why, and try again later.
    events = null;
    api('faults').then(() => setTimeout(listen, RECONNECT_MS), (error) => {
      if (!(error instanceof LoginRequired)) setTimeout(listen, RECONNECT_MS);
    });
  };
  const on = (name, handle) =>
    stream.addEventListener(name, (event) => handle(JSON.parse(event.data)));
  on('message', () => refreshing(reloadMessages));
  on('status', applyStatus);
  on('account', accountEvent);
  on('fault', showFault);
  on('request', addRequest);
  on('cleared', (cleared) => {
    if (selected !== null && (cleared.id === null || cleared.id === selected.id)) {
      updateSelection(null);
    }
    refreshing(reloadMessages);
    refreshing(reloadAccounts);
  });
}

function setUp() {
  setUpTabs();
  setUpMessages();
  setUpRequests();
  setUpFaults();
  setUpLogin();
  listen();
}

setUp();
