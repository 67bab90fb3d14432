// The inbox page: lists the messages newest first and keeps them live from
// the events stream; steers outcomes, credits and the fault rule through
// the JSON API. Everything shown is set as text, never as markup.
'use strict';

const MOST_SHOWN = 200;  // the newest messages the list holds
const shown = new Map();  // id -> the message's list item
let filter = '';
let total = 0;  // messages that match, shown or not

function byId(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function showProblem(text) {
  const problem = byId('problem');
  problem.textContent = text;
  problem.hidden = !text;
}

async function api(path, method, body) {
  const options = { method: method || 'GET', headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch('/api/v1/' + path, options);
  if (response.status === 204) return null;
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

// Runs an API call for a control; a failure shows on the page.
function act(call) {
  call().then(() => showProblem(''), (error) => showProblem(error.message));
}

function time(iso) {
  return iso ? iso.replace('T', ' ').replace(/\.\d+Z$/, ' UTC') : '—';
}

function amount(value) { return value.toFixed(2); }

function detail(list, name, value, className) {
  list.append(element('dt', '', name), element('dd', className || '', value));
}

function renderMessage(message) {
  const item = element('li', 'message');
  item.dataset.id = message.id;
  item.dataset.status = message.status;
  const article = element('article');
  article.setAttribute('aria-label', 'Message to ' + message.recipient);

  const to = element('div', 'to');
  to.append(element('span', 'number', message.recipient),
            element('span', 'badge ' + message.status, message.status.replace('_', ' ')));
  const bubble = element('p', 'bubble', message.text);
  bubble.lang = 'cs';
  const length = [...message.text].length;
  const details = element('dl', 'details');
  detail(details, 'Id', message.id);
  detail(details, 'Account', message.account);
  detail(details, 'Normalised', message.normalized_recipient);
  detail(details, 'Price', amount(message.price));
  detail(details, 'Credit after', amount(message.credit_after));
  detail(details, 'Sent', time(message.sent_at));
  detail(details, 'Delivered', time(message.delivered_at));
  detail(details, 'As received', message.received_text, 'received');
  article.append(to, bubble, element('p', 'length', length + (length === 1 ? ' character' : ' characters')), details);

  if (message.warnings.length > 0) {
    const warnings = element('ul', 'warnings');
    warnings.setAttribute('aria-label', 'Warnings');
    for (const warning of message.warnings) warnings.append(element('li', '', warning));
    article.append(warnings);
  }
  if (message.status === 'pending') {
    const actions = element('div', 'actions');
    for (const [label, status] of [['Deliver now', 'delivered'], ['Not delivered', 'not_delivered']]) {
      const button = element('button', '', label);
      button.type = 'button';
      button.dataset.status = status;
      button.addEventListener('click', () => act(() =>
        api('messages/' + encodeURIComponent(message.id) + '/status', 'PUT', { status })));
      actions.append(button);
    }
    article.append(actions);
  }
  item.append(article);
  return item;
}

function updateCount(count) {
  total = count;
  byId('total').textContent = '(' + total + ')';
  byId('no-messages').hidden = shown.size > 0;
}

// Puts `message` in the list: in place when it is shown, at the top when new.
function place(message, isNew) {
  const list = byId('message-list');
  const item = renderMessage(message);
  const old = shown.get(message.id);
  if (old) {
    old.replaceWith(item);
  } else if (isNew) {
    list.prepend(item);
    // Live messages push the oldest shown out, so the page stays the size of a first load.
    while (list.children.length > MOST_SHOWN) {
      shown.delete(list.lastElementChild.dataset.id);
      list.lastElementChild.remove();
    }
  } else {
    return;
  }
  shown.set(message.id, item);
}

async function loadMessages() {
  const query = 'messages?limit=' + MOST_SHOWN + (filter ? '&recipient=' + encodeURIComponent(filter) : '');
  const answer = await api(query);
  const list = byId('message-list');
  list.replaceChildren();
  shown.clear();
  for (const message of answer.messages) {
    const item = renderMessage(message);
    list.append(item);
    shown.set(message.id, item);
  }
  updateCount(answer.total);
}

function renderAccount(account) {
  const item = element('li');
  item.dataset.login = account.login;
  const form = element('form');
  const inputId = 'credit-' + account.login.replace(/[^A-Za-z0-9_-]/g, '_');
  const label = element('label', '', 'Credit of ' + account.login);
  label.htmlFor = inputId;
  const input = element('input');
  input.id = inputId;
  input.type = 'number';
  input.min = '0';
  input.step = '0.01';
  input.required = true;  // an empty field is no amount, not 0
  input.value = amount(account.credit);
  const save = element('button', '', 'Save');
  save.type = 'submit';
  form.append(label, input, save, element('p', 'count', account.messages + ' stored messages'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    act(() => api('accounts/' + encodeURIComponent(account.login) + '/credit', 'PUT',
                  { credit: Number(input.value) }));
  });
  item.append(form);
  return item;
}

function placeAccount(account) {
  const list = byId('account-list');
  for (const item of list.children) {
    if (item.dataset.login === account.login) {
      // Keep what someone is typing.
      if (item.contains(document.activeElement)) {
        item.querySelector('.count').textContent = account.messages + ' stored messages';
        return;
      }
      item.replaceWith(renderAccount(account));
      return;
    }
  }
  list.append(renderAccount(account));
}

async function loadAccounts() {
  const accounts = await api('accounts');
  byId('account-list').replaceChildren();
  const choice = byId('fault-account');
  choice.replaceChildren(element('option', '', 'any'));
  choice.firstChild.value = '';
  for (const account of accounts) {
    placeAccount(account);
    const option = element('option', '', account.login);
    option.value = account.login;
    choice.append(option);
  }
}

function describeFault(rule) {
  if (!rule.kind) return 'none';
  let text = rule.kind;
  text += rule.count === null ? ', until cleared' : ', ' + rule.count + ' more';
  if (rule.probability !== 100) text += ', ' + rule.probability + '%';
  if (rule.account) text += ', account ' + rule.account;
  if (rule.delay_ms) text += ', after ' + rule.delay_ms + ' ms';
  return text;
}

function showFault(rule) { byId('fault-current').textContent = describeFault(rule); }

async function loadFault() { showFault(await api('faults')); }

function listen() {
  const events = new EventSource('/api/v1/events');
  const connection = byId('connection');
  events.onopen = () => {
    connection.textContent = 'live';
    connection.classList.add('live');
    // Whatever happened while the stream was down.
    act(() => Promise.all([loadMessages(), loadAccounts(), loadFault()]));
  };
  events.onerror = () => {
    connection.textContent = 'reconnecting…';
    connection.classList.remove('live');
  };
  events.addEventListener('message', (event) => {
    const message = JSON.parse(event.data);
    if (filter) {
      act(loadMessages);
      return;
    }
    const known = shown.has(message.id);
    place(message, true);
    updateCount(known ? total : total + 1);
  });
  events.addEventListener('status', (event) => place(JSON.parse(event.data), false));
  events.addEventListener('account', (event) => placeAccount(JSON.parse(event.data)));
  events.addEventListener('fault', (event) => showFault(JSON.parse(event.data)));
  events.addEventListener('cleared', (event) => {
    const cleared = JSON.parse(event.data);
    if (cleared.id === null) {
      byId('message-list').replaceChildren();
      shown.clear();
      updateCount(0);
      act(loadAccounts);
    } else if (shown.has(cleared.id)) {
      shown.get(cleared.id).remove();
      shown.delete(cleared.id);
      updateCount(total - 1);
    }
  });
}

function setUp() {
  byId('filter').addEventListener('submit', (event) => {
    event.preventDefault();
    filter = byId('recipient-filter').value.trim();
    act(loadMessages);
  });
  byId('clear-filter').addEventListener('click', () => {
    byId('recipient-filter').value = '';
    filter = '';
    act(loadMessages);
  });
  byId('clear-all').addEventListener('click', () => act(() => api('messages', 'DELETE')));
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
  byId('fault-clear').addEventListener('click', () => act(async () => {
    await api('faults', 'DELETE');
    await loadFault();
  }));
  listen();
}

setUp();
