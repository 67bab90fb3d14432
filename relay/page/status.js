// The relay's status page: reads GET /api/v1/status every few seconds and
// the chosen message's detail, shows them, and asks before it cancels or
// resends a message. A relay that asks for its token gets it from a form;
// the token is kept in this tab's sessionStorage and sent as a bearer
// header, never in a URL or a cookie.
'use strict';

const POLL_MS = 3000;
const TOKEN_KEY = 'kalvex-smsd-token';
const CANCELLABLE = ['queued', 'held'];
const RESENDABLE = ['unknown', 'refused', 'expired', 'not_delivered'];
const FINAL_BAD = ['not_delivered', 'expired', 'refused', 'unknown', 'cancelled'];

const byId = (id) => document.getElementById(id);
let chosenId = null;
let pollTimer = null;
let polling = false;
let pollAgain = false;
let loaded = false;

function make(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function stateWord(state) {
  return String(state).replace(/_/g, ' ');
}

function badge(state) {
  const node = make('span', stateWord(state), 'badge');
  node.dataset.state = state;
  if (FINAL_BAD.includes(state)) node.classList.add('bad');
  else if (state === 'delivered') node.classList.add('good');
  else node.classList.add('waiting');
  return node;
}

// "13:05:04" today, "26 Dec 13:05" otherwise, with the full time as a title.
function timeNode(iso) {
  const node = make('time', iso ? '' : '—');
  if (!iso) return node;
  const at = new Date(iso);
  node.dateTime = iso;
  node.title = at.toString();
  const now = new Date();
  const sameDay = at.toDateString() === now.toDateString();
  node.textContent = sameDay
    ? at.toLocaleTimeString('en-GB')
    : at.toLocaleString('en-GB', {day: 'numeric', month: 'short', hour: '2-digit',
                                  minute: '2-digit'});
  return node;
}

// "in 4 min", "in 20 s", "now" for a time ahead.
function ahead(iso) {
  if (!iso) return '';
  const seconds = Math.round((new Date(iso) - Date.now()) / 1000);
  if (seconds <= 0) return 'now';
  if (seconds < 90) return `in ${seconds} s`;
  if (seconds < 5400) return `in ${Math.round(seconds / 60)} min`;
  return `in ${Math.round(seconds / 3600)} h`;
}

// ------------------------------------------------------------------ the API

async function api(method, path) {
  const headers = {Accept: 'application/json'};
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = 'Bearer ' + token;
  const options = {method, headers, cache: 'no-store', credentials: 'omit'};
  if (method === 'POST') {
    headers['Content-Type'] = 'application/json';
    options.body = '{}';
  }
  const response = await fetch(path, options);
  let body = null;
  try {
    body = await response.json();
  } catch (ignored) {
    body = null;
  }
  return {status: response.status, ok: response.ok, body};
}

function errorText(answer) {
  if (answer.body && typeof answer.body.error === 'string') return answer.body.error;
  return `the relay answered ${answer.status}`;
}

// ------------------------------------------------------------------ token

function askForToken(refused) {
  document.body.classList.add('locked');
  byId('login').hidden = false;
  byId('forget-token').hidden = true;
  byId('connection').textContent = 'token needed';
  byId('connection').className = 'connection';
  const problem = byId('login-problem');
  problem.hidden = !refused;
  problem.textContent = refused ? 'The relay refused that token.' : '';
  byId('login-token').value = '';
  byId('login-token').focus();
}

function unlocked() {
  document.body.classList.remove('locked');
  byId('login').hidden = true;
  byId('forget-token').hidden = sessionStorage.getItem(TOKEN_KEY) === null;
}

// ------------------------------------------------------------------ sections

function showGateway(gateway) {
  const health = byId('health');
  health.dataset.state = gateway.status;
  health.textContent = gateway.status === 'ok' ? 'ok' : `waiting: ${gateway.problem}`;
  health.className = gateway.status === 'ok' ? 'good-text' : 'bad-text';
  byId('credit').textContent = gateway.credit === null ? 'not known yet (no send so far)'
                                                        : gateway.credit.toFixed(2);
  byId('min-credit').textContent = gateway.min_credit ? gateway.min_credit.toFixed(2) : 'none';
  byId('daily-cap').textContent = gateway.daily_cap ? `${gateway.daily_cap} messages` : 'none';
}

function showQueue(queue) {
  const list = byId('queue-counts');
  list.replaceChildren();
  for (const [state, count] of Object.entries(queue.by_state)) {
    const item = make('li', null, 'count');
    item.dataset.state = state;
    item.append(badge(state), ' ', make('span', count, 'number'));
    list.append(item);
  }
  const summary = byId('queue-summary');
  summary.replaceChildren(`${queue.pending} not sent yet`);
  if (queue.oldest_pending_at) {
    summary.append(', the oldest since ', timeNode(queue.oldest_pending_at));
  }
}

function showHeld(held) {
  const rows = byId('held-rows');
  rows.replaceChildren();
  for (const group of held.groups) {
    const tr = make('tr');
    tr.dataset.recipient = group.recipient;
    const goes = make('td');
    goes.append(timeNode(group.goes_at), ` (${ahead(group.goes_at)})`);
    tr.append(make('td', group.route || 'message API'), make('td', group.recipient),
              make('td', group.count), goes, make('td', group.summaries.join(', ')));
    rows.append(tr);
  }
  const state = byId('held-state');
  const empty = held.groups.length === 0;
  state.dataset.state = empty ? 'empty' : 'ready';
  state.textContent = empty ? 'Nothing is held.'
                            : 'Each group goes as one message when its limit allows.' +
                              (held.complete ? '' : ' Only the newest held messages are shown.');
  byId('held-table').hidden = empty;
}

function bucketText(route) {
  if (!route.rate || !route.buckets) return 'no limit';
  return route.buckets.map((b) => {
    const left = `${b.recipient}: ${Math.floor(b.tokens)} of ${b.capacity} left`;
    return b.full_at ? `${left}, full ${ahead(b.full_at)}` : left;
  }).join('; ');
}

// Quiet hours: null while the relay's routes have none; an object
// {hours, now, until} once they do.
function quietText(quiet) {
  if (!quiet) return 'none';
  const hours = quiet.hours || '';
  return quiet.now ? `${hours}, quiet now${quiet.until ? ' until ' + quiet.until : ''}` : hours;
}

function showRoutes(routes) {
  const rows = byId('routes-rows');
  rows.replaceChildren();
  for (const route of routes) {
    const tr = make('tr');
    tr.dataset.route = route.name;
    const quiet = make('td', quietText(route.quiet));
    quiet.className = 'quiet';
    tr.append(make('th', route.name), make('td', route.recipients.join(', ')),
              make('td', route.rate || 'none'), make('td', bucketText(route), 'bucket'), quiet);
    tr.firstChild.scope = 'row';
    rows.append(tr);
  }
  const state = byId('routes-state');
  state.dataset.state = routes.length ? 'ready' : 'empty';
  state.textContent = routes.length ? '' : 'No Alertmanager routes are configured.';
  state.hidden = routes.length > 0;
  byId('routes-table').hidden = routes.length === 0;
}

function listState(state, text) {
  const node = byId('list-state');
  node.dataset.state = state;
  node.textContent = text;
  node.hidden = state === 'ready';
}

function rowButtons() {
  return [...document.querySelectorAll('#message-list button.row')];
}

function showMessages(messages) {
  const list = byId('message-list');
  const focusedId = document.activeElement && document.activeElement.closest('#message-list')
    ? document.activeElement.closest('li').dataset.id : null;
  list.replaceChildren();
  for (const message of messages) {
    const item = make('li');
    item.dataset.id = message.id;
    const button = make('button', null, 'row');
    button.type = 'button';
    button.setAttribute('aria-pressed', String(String(message.id) === chosenId));
    const outcome = message.outcome ||
      (message.next_try_at ? `next try ${ahead(message.next_try_at)}` : '');
    button.append(make('span', `#${message.id}`, 'id'), badge(message.state),
                  make('span', message.recipient, 'recipient'),
                  make('span', `${message.attempts} attempt${message.attempts === 1 ? '' : 's'}`, 'tries'),
                  make('span', outcome, 'outcome'),
                  make('span', message.text, 'snippet'));
    item.append(button);
    list.append(item);
  }
  // One Tab stop: the chosen row (or the first); the arrows move along.
  const buttons = rowButtons();
  const current = buttons.find((b) => b.closest('li').dataset.id === chosenId) || buttons[0];
  for (const b of buttons) b.tabIndex = b === current ? 0 : -1;
  if (focusedId) {
    const again = buttons.find((b) => b.closest('li').dataset.id === focusedId);
    if (again) again.focus();
  }
  if (messages.length === 0) listState('empty', 'No messages yet.');
  else listState('ready', '');
}

// ------------------------------------------------------------------ detail

function fact(list, term, value) {
  const dd = make('dd');
  if (value instanceof Node) dd.append(value);
  else dd.textContent = value === null || value === undefined || value === '' ? '—' : value;
  list.append(make('dt', term), dd);
}

function link(id) {
  const a = make('a', `#${id}`);
  a.href = '#';
  a.dataset.goto = id;
  return a;
}

function showDetail(message) {
  byId('detail-empty').hidden = true;
  byId('detail-body').hidden = false;
  byId('detail-title').textContent = `Message #${message.id}`;
  const facts = byId('detail-facts');
  facts.replaceChildren();
  fact(facts, 'State', badge(message.state));
  fact(facts, 'Recipient', message.recipient);
  fact(facts, 'Route', message.route || 'message API');
  fact(facts, 'Queued', timeNode(message.created_at));
  fact(facts, 'Expires', timeNode(message.expires_at));
  if (message.next_try_at) fact(facts, 'Next try', timeNode(message.next_try_at));
  fact(facts, 'Accepted', timeNode(message.accepted_at));
  fact(facts, 'Gateway id', message.gateway_id);
  fact(facts, 'Outcome', message.report);
  if (message.fallback) fact(facts, 'Fallback', message.fallback);
  for (const [key, words] of [['fallback_of', 'Fallback of'], ['fallback_id', 'Fallback sent as'],
                              ['resend_of', 'Resend of'], ['resent_as', 'Resent as']]) {
    if (message[key]) fact(facts, words, link(message[key]));
  }
  byId('detail-text').textContent = message.text;
  const cancel = byId('action-cancel');
  const resend = byId('action-resend');
  cancel.disabled = !CANCELLABLE.includes(message.state);
  resend.disabled = !RESENDABLE.includes(message.state) || Boolean(message.resent_as);
  cancel.title = cancel.disabled ? 'Only a message not sent yet can be cancelled' : '';
  resend.title = resend.disabled ? 'Only a message that ended without delivery is resent' : '';
  const rows = byId('attempts-rows');
  rows.replaceChildren();
  for (const attempt of message.attempts || []) {
    const when = make('td');
    when.append(timeNode(attempt.at));
    const tr = make('tr');
    tr.append(when, make('td', attempt.kind), make('td', attempt.code),
              make('td', attempt.error || 'ok'));
    rows.append(tr);
  }
  const none = !message.attempts || message.attempts.length === 0;
  byId('attempts-empty').hidden = !none;
  byId('attempts-table').hidden = none;
}

async function loadDetail() {
  if (chosenId === null) return;
  const id = chosenId;
  const answer = await api('GET', `/api/v1/messages/${encodeURIComponent(id)}`);
  if (id !== chosenId) return;
  if (answer.ok) showDetail(answer.body);
  else if (answer.status === 404) {
    byId('detail-body').hidden = true;
    byId('detail-empty').hidden = false;
    byId('detail-empty').textContent = `Message #${id} is no longer kept.`;
  }
}

function choose(id) {
  if (chosenId !== id) byId('action-result').hidden = true;
  chosenId = id;
  for (const b of rowButtons()) {
    const mine = b.closest('li').dataset.id === id;
    b.setAttribute('aria-pressed', String(mine));
    b.tabIndex = mine ? 0 : -1;
  }
  loadDetail().catch(() => {});
}

// ------------------------------------------------------------------ actions

function confirmThen(title, text, yes, run) {
  const dialog = byId('confirm');
  byId('confirm-title').textContent = title;
  byId('confirm-text').textContent = text;
  byId('confirm-yes').textContent = yes;
  dialog.returnValue = '';
  dialog.onclose = () => {
    if (dialog.returnValue === 'confirm') run();
  };
  dialog.showModal();
  byId('confirm-no').focus();
}

function showResult(ok, text) {
  const result = byId('action-result');
  result.hidden = false;
  result.className = ok ? 'result good-text' : 'result bad-text';
  result.dataset.ok = String(ok);
  result.textContent = text;
}

async function act(action, id) {
  let answer;
  try {
    answer = await api('POST', `/api/v1/messages/${encodeURIComponent(id)}/${action}`);
  } catch (failure) {
    showResult(false, `The relay cannot be reached: nothing was ${action === 'cancel'
      ? 'cancelled' : 'resent'}.`);
    return;
  }
  if (answer.status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    askForToken(true);
    return;
  }
  if (!answer.ok) {
    // The relay's own words; named for the act when they do not name it.
    const verb = action === 'cancel' ? 'cancelled' : 'resent';
    const words = errorText(answer);
    showResult(false, new RegExp(`^not ${verb}\\b`, 'i').test(words)
      ? words.charAt(0).toUpperCase() + words.slice(1) : `Not ${verb}: ${words}`);
  } else if (action === 'cancel') {
    showResult(true, `Message #${id} is cancelled: it will not be sent.`);
  } else {
    const ids = answer.body && (answer.body.ids || (answer.body.id ? [answer.body.id] : []));
    showResult(true, `Resent as ${ids && ids.length ? ids.map((n) => '#' + n).join(', ')
                                                    : 'a new message'}.`);
  }
  poll();
}

function askCancel() {
  const id = chosenId;
  confirmThen(`Cancel message #${id}?`, 'It will never be sent. This cannot be undone.',
              'Cancel message', () => act('cancel', id));
}

function askResend() {
  const id = chosenId;
  confirmThen(`Resend message #${id}?`,
              'A new message with the same text goes to the same recipient. If the first one ' +
              'did arrive, the recipient gets it twice.', 'Resend', () => act('resend', id));
}

// ------------------------------------------------------------------ polling

function unreachable(text) {
  byId('connection').textContent = 'not connected';
  byId('connection').className = 'connection bad-text';
  byId('outage').hidden = false;
  byId('outage-text').textContent = text;
  if (!loaded) listState('error', text);
}

// One status read; true when the next one is to follow (not while the
// token form waits).
async function pollOnce() {
  let answer;
  try {
    answer = await api('GET', '/api/v1/status');
  } catch (failure) {
    unreachable('The relay cannot be reached; trying again.');
    return true;
  }
  if (answer.status === 401) {
    const hadToken = sessionStorage.getItem(TOKEN_KEY) !== null;
    sessionStorage.removeItem(TOKEN_KEY);
    askForToken(hadToken);
    return false;  // the form reads again
  }
  if (!answer.ok || !answer.body) {
    unreachable(`The status could not be loaded: ${errorText(answer)}`);
    return true;
  }
  unlocked();
  loaded = true;
  byId('outage').hidden = true;
  byId('connection').textContent = 'live';
  byId('connection').className = 'connection good-text';
  const status = answer.body;
  showGateway(status.gateway);
  showQueue(status.queue);
  showHeld(status.held);
  showRoutes(status.routes);
  showMessages(status.messages);
  if (chosenId !== null) await loadDetail().catch(() => {});
  return true;
}

// Reads now, one read at a time: asked while one is under way, it reads
// again right after; then every POLL_MS.
async function poll() {
  if (polling) {
    pollAgain = true;
    return;
  }
  polling = true;
  clearTimeout(pollTimer);
  pollTimer = null;
  let again = false;
  try {
    again = await pollOnce();
  } finally {
    polling = false;
  }
  if (pollAgain) {
    pollAgain = false;
    poll();
  } else if (again) {
    pollTimer = setTimeout(poll, POLL_MS);
  }
}

function moveInList(button, key) {
  const buttons = rowButtons();
  const at = buttons.indexOf(button);
  const to = {ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: buttons.length - 1}[key];
  if (to === undefined || to < 0 || to >= buttons.length) return false;
  buttons[to].focus();
  choose(buttons[to].closest('li').dataset.id);
  return true;
}

function start() {
  byId('login').addEventListener('submit', (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, byId('login-token').value.trim());
    byId('login-token').value = '';
    byId('login-problem').hidden = true;
    poll();
  });
  byId('forget-token').addEventListener('click', () => {
    // Forgotten with all it showed: the page starts again without it.
    sessionStorage.removeItem(TOKEN_KEY);
    location.reload();
  });
  byId('outage-retry').addEventListener('click', () => poll());
  const list = byId('message-list');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button.row');
    if (button) choose(button.closest('li').dataset.id);
  });
  list.addEventListener('keydown', (event) => {
    const button = event.target.closest('button.row');
    if (button && moveInList(button, event.key)) event.preventDefault();
  });
  byId('detail').addEventListener('click', (event) => {
    const goto = event.target.closest('a[data-goto]');
    if (!goto) return;
    event.preventDefault();
    choose(goto.dataset.goto);
  });
  byId('action-cancel').addEventListener('click', askCancel);
  byId('action-resend').addEventListener('click', askResend);
  poll();
}

start();
