// The page of `mavoctl ui`. Everything it shows comes from /api/...; every
// change is a POST with a JSON body. Texts from the server are put in with
// textContent only, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const POLL_MS = 1000;

let settings = null;
let lastView = null;
let historyVersion = null;
let history = null;
let range = 'hours';
let openQuestion = null;

// ---- talking to mavoctl ui --------------------------------------------------

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
  const response = await fetch(path, options);
  if (response.status === 403) {
    throw new Error('This page has lost its access: open the address that mavoctl ui printed.');
  }
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(text || response.statusText);
  }
}

function toast(text) {
  const el = $('toast');
  el.textContent = text;
  el.hidden = !text;
  clearTimeout(toast.timer);
  if (text) toast.timer = setTimeout(() => { el.hidden = true; }, 5000);
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// ---- errors next to their fields ---------------------------------------------

function clearErrors(form) {
  form.querySelectorAll('.field-error').forEach((e) => e.remove());
  form.querySelectorAll('[aria-invalid]').forEach((e) => e.removeAttribute('aria-invalid'));
  const general = form.querySelector('.form-error');
  if (general) { general.hidden = true; general.textContent = ''; }
}

function showError(form, message, field) {
  const input = field ? form.querySelector(`[name="${field}"]`) ||
                        (field === 'flags' ? form.querySelector('#filter-flags') : null) : null;
  if (input) {
    const id = `${input.id || field}-error`;
    const note = el('span', { class: 'field-error', id, text: message });
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', id);
    (input.closest('.field') || input.parentElement).append(note);
    if (input.focus) input.focus();
    return;
  }
  const general = form.querySelector('.form-error');
  general.textContent = message;
  general.hidden = false;
}

// A settings change: the mavoctl command behind it checks it and says how it went.
async function change(action, { fields = {}, args = [], password, form } = {}) {
  if (form) clearErrors(form);
  const body = { action, fields, args };
  if (password) body.password = password;
  let reply;
  try {
    reply = await api('/api/change', body);
  } catch (e) {
    reply = { ok: false, error: e.message };
  }
  if (!reply.ok) {
    if (form) showError(form, reply.error, reply.field);
    else toast(reply.error);
    return false;
  }
  toast([reply.out, reply.warning].filter(Boolean).join('\n').trim());
  await loadSettings();
  return true;
}

async function control(command, args) {
  const error = $('control-error');
  error.hidden = true;
  document.querySelectorAll('[data-command]').forEach((b) => { b.disabled = true; });
  try {
    const reply = await api('/api/control', { command, args });
    if (!reply.ok) {
      error.textContent = reply.error;
      error.hidden = false;
    }
  } catch (e) {
    error.textContent = e.message;
    error.hidden = false;
  } finally {
    document.querySelectorAll('[data-command]').forEach((b) => { b.disabled = false; });
    await poll();
  }
}

// ---- status -------------------------------------------------------------------

const STATE_CLASSES = { 0: 'stopped', 1: 'running', 2: 'unfiltered', 3: 'stopped', 4: 'active' };

function renderStatus(view) {
  const status = view.status;
  const badge = $('badge');
  $('not-running').hidden = view.running;
  if (!view.running || !status) {
    badge.textContent = view.running ? 'Waiting for the server' : 'Not running';
    badge.className = 'badge down';
    $('run-state').textContent = view.running ? '–' : 'not running';
    $('enabled-word').textContent = '–';
  } else {
    badge.textContent = status.stateName[0].toUpperCase() + status.stateName.slice(1);
    badge.className = `badge ${STATE_CLASSES[status.state] || ''}`;
    $('run-state').textContent = `${status.stateName} (${status.state})`;
    $('enabled-word').textContent = `${status.enabled} (${status.enabledName})`;
  }
  const server = view.server;
  $('pid').textContent = server ? String(server.pid) : '–';
  $('ports').textContent = !server ? '–' : !server.listening ? 'no port (stopped)'
    : server.ports.length ? server.ports.join(', ') : 'no port';
  const failures = $('failures');
  failures.replaceChildren(...(server ? server.failures : []).map(
    (f) => el('li', { text: `cannot listen on port ${f.port}: ${f.reason}` })));
  $('messages').replaceChildren(...view.messages.map((m) => el('li', { text: m.text })));
  for (const select of [$('default-smtp'), $('default-pop3')]) {
    const value = status ? String(select.dataset.slot === 'smtp' ? status.defaultSmtp : status.defaultPop3) : '';
    if (document.activeElement !== select && select.value !== value) fillDefaultChoices(select, value);
  }
  renderSettingsError(view.settingsError);
}

function renderSettingsError(text) {
  const box = $('settings-error');
  box.textContent = text || (settings && settings.error) || '';
  box.hidden = !box.textContent;
}

// The default server of a slot is a position among the servers of that
// protocol on the slot's default port.
function fillDefaultChoices(select, value) {
  const slot = select.dataset.slot;
  const options = [];
  if (settings && settings.servers && settings.options) {
    const portOption = settings.options.find((o) => o.key === (slot === 'smtp' ? 'DefaultPort0' : 'DefaultPort1'));
    const port = portOption ? portOption.value : 0;
    settings.servers.filter((s) => s.local_port === port)
      .forEach((s, position) => options.push(el('option', { value: String(position), text: `${position}: ${s.name || s.host}` })));
  }
  if (value !== '' && !options.some((o) => o.value === value)) {
    options.push(el('option', { value, text: `${value}: (no such server)` }));
  }
  select.replaceChildren(...options);
  select.value = value;
}

// ---- the stop question ----------------------------------------------------------

function renderQuestion(question) {
  const dialog = $('question');
  if (question && (!openQuestion || openQuestion.id !== question.id)) {
    openQuestion = question;
    $('question-text').textContent = question.text;
    if (!dialog.open) dialog.showModal();
    $('answer-no').focus();
  } else if (!question && dialog.open) {
    openQuestion = null;
    dialog.close();
  }
}

async function answer(yes) {
  if (!openQuestion) return;
  const id = openQuestion.id;
  $('question').close();
  await api('/api/answer', { id, yes });
}

// ---- traffic ----------------------------------------------------------------------

const COUNTERS = [
  ['MessagesIn', 'Messages in'], ['MessagesOut', 'Messages out'], ['BytesIn', 'Bytes in'],
  ['BytesOut', 'Bytes out'], ['CutData', 'Data cut'], ['FilteredData', 'Data filtered'],
  ['ConnectionsCount', 'Connections'], ['UnfilteredMessages', 'Messages passed unfiltered'],
];

function renderCounters(counters) {
  if (!counters) return;
  const rows = COUNTERS.map(([key, name]) => el('tr', {}, el('th', { scope: 'row', text: name }),
    el('td', { dataset: { counter: key }, text: Number(counters[key] || 0).toLocaleString() })));
  $('counters').replaceChildren(...rows);
}

async function loadHistory() {
  try {
    history = await api('/api/history');
    drawCharts();
  } catch (e) {
    toast(e.message);
  }
}

function drawCharts() {
  const points = trafficPoints(history, range);
  const per = range === 'hours' ? 'hour' : 'day';
  $('chart-messages-title').textContent = `Messages per ${per}`;
  $('chart-bytes-title').textContent = `Bytes per ${per}`;
  drawTrafficChart($('chart-messages'), points, range, 1, 2, 'messages');
  drawTrafficChart($('chart-bytes'), points, range, 3, 4, 'bytes');
}

// ---- settings lists -------------------------------------------------------------

async function loadSettings() {
  try {
    settings = await api('/api/settings');
  } catch (e) {
    toast(e.message);
    return;
  }
  renderServers();
  renderFilters();
  renderSchemas();
  renderAutoselect();
  renderOptions();
  renderSettingsError(lastView && lastView.settingsError);
  if (lastView) {
    for (const select of [$('default-smtp'), $('default-pop3')]) {
      const status = lastView.status;
      fillDefaultChoices(select, status ? String(select.dataset.slot === 'smtp' ? status.defaultSmtp : status.defaultPop3) : '');
    }
  }
}

function removeButton(what, onConfirm) {
  return el('button', { type: 'button', text: 'Remove', 'aria-label': `Remove ${what}`,
    onclick: () => { if (window.confirm(`Remove ${what}?`)) onConfirm(); } });
}

function renderServers() {
  const rows = (settings.servers || []).map((s) => el('tr', {},
    el('td', { text: String(s.index) }), el('td', { text: s.name }), el('td', { text: String(s.local_port) }),
    el('td', { text: s.protocol }), el('td', { text: `${s.host}:${s.port}` }),
    el('td', { text: s.user + (s.password ? ' (password)' : '') }), el('td', { text: s.security }),
    el('td', { text: s.default ? 'yes' : '' }),
    el('td', {}, removeButton(`server ${s.name || s.host}`, () => change('server.remove', { args: [s.index] })))));
  $('server-rows').replaceChildren(...rows);
}

function renderFilters() {
  const filters = settings.filters || [];
  const rows = filters.map((f, i) => {
    const disabled = (f.flags || '').split(',').includes('disabled');
    const on = el('input', { type: 'checkbox', 'aria-label': `Filter ${i} is on` });
    on.checked = !disabled;
    on.addEventListener('change', () => change(on.checked ? 'filter.enable' : 'filter.disable', { args: [i] }));
    const up = el('button', { type: 'button', text: '↑', 'aria-label': `Move filter ${i} up`, onclick: () => change('filter.move', { args: [i, i - 1] }) });
    const down = el('button', { type: 'button', text: '↓', 'aria-label': `Move filter ${i} down`, onclick: () => change('filter.move', { args: [i, i + 1] }) });
    up.disabled = i === 0;
    down.disabled = i === filters.length - 1;
    const row = el('tr', { draggable: 'true', class: disabled ? 'off' : '', dataset: { index: String(i) } },
      el('td', { text: String(i) }), el('td', {}, on), el('td', { text: f.protocol }), el('td', { text: f.kind }),
      el('td', { text: f.pattern }), el('td', { text: f.kind === 'extract' ? `${f.value} (marker ${f.marker}${f.cut ? ', cut' : ''})` : f.value }),
      el('td', { text: f.flags }),
      el('td', {}, up, down,
        el('button', { type: 'button', text: 'Edit', 'aria-label': `Edit filter ${i}`, onclick: () => editFilter(i) }),
        removeButton(`filter ${i}`, () => change('filter.remove', { args: [i] }))));
    row.addEventListener('dragstart', (e) => { e.dataTransfer.setData('text/plain', String(i)); row.classList.add('dragging'); });
    row.addEventListener('dragend', () => row.classList.remove('dragging'));
    row.addEventListener('dragover', (e) => { e.preventDefault(); row.classList.add('drop-target'); });
    row.addEventListener('dragleave', () => row.classList.remove('drop-target'));
    row.addEventListener('drop', (e) => {
      e.preventDefault();
      row.classList.remove('drop-target');
      const from = Number(e.dataTransfer.getData('text/plain'));
      if (!Number.isNaN(from) && from !== i) change('filter.move', { args: [from, i] });
    });
    return row;
  });
  $('filter-rows').replaceChildren(...rows);
}

function renderSchemas() {
  const rows = (settings.schemas || []).map((s) => el('li', {},
    el('span', { class: s.current ? 'current' : '', text: s.name + (s.current ? ' (current)' : '') }),
    s.current ? '' : el('button', { type: 'button', class: 'quiet', text: 'Use', 'aria-label': `Use schema ${s.name}`, onclick: () => change('schema.use', { args: [s.name] }) }),
    removeButton(`schema ${s.name}`, () => change('schema.remove', { args: [s.name] }))));
  $('schema-rows').replaceChildren(...rows);
}

function renderAutoselect() {
  const rows = (settings.autoselect || []).map((a) => el('tr', {},
    el('td', { text: a.network }), el('td', { text: a.mask }), el('td', { text: a.server }),
    el('td', {}, removeButton(`network ${a.network}`, () => change('autoselect.remove', { args: [a.network] })))));
  $('autoselect-rows').replaceChildren(...rows);
}

function renderOptions() {
  const rows = (settings.options || []).map((o) => {
    const id = `option-${o.key}`;
    let input;
    if (o.type === 'flag') {
      input = el('select', { id, name: 'args' }, el('option', { value: '0', text: 'off (0)' }), el('option', { value: '1', text: 'on (1)' }));
    } else {
      input = el('input', { id, name: 'args', inputmode: 'numeric' });
    }
    input.value = String(o.value);
    const form = el('form', { class: 'option', novalidate: '' },
      el('label', { for: id, text: o.key }), input,
      el('button', { type: 'submit', class: 'quiet', text: 'Save', 'aria-label': `Save ${o.key}` }),
      el('span', { class: 'meaning', text: `${o.meaning} [${o.section}]` }),
      el('p', { class: 'error form-error', role: 'alert', hidden: '' }));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      change('option.set', { args: [o.key, input.value.trim()], form });
    });
    return form;
  });
  $('option-rows').replaceChildren(...rows);
}

// ---- forms ----------------------------------------------------------------------------

function formFields(form, names) {
  const fields = {};
  for (const name of names) {
    const input = form.querySelector(`[name="${name}"]`);
    if (!input || input.closest('[hidden]')) continue;
    if (input.type === 'checkbox') {
      if (input.checked) fields[name] = true;
    } else if (input.value.trim() !== '') {
      fields[name] = input.value.trim();
    }
  }
  return fields;
}

function updateFilterForm() {
  const form = $('filter-form');
  const kind = form.kind.value;
  const flags = [...form.querySelectorAll('#filter-flags input:checked')].map((c) => c.value);
  form.querySelectorAll('[data-kinds]').forEach((f) => { f.hidden = !f.dataset.kinds.split(' ').includes(kind); });
  form.querySelectorAll('[data-flag]').forEach((f) => { f.hidden = !flags.includes(f.dataset.flag); });
}

function editFilter(index) {
  const f = settings.filters[index];
  const form = $('filter-form');
  clearErrors(form);
  form.index.value = String(index);
  form.protocol.value = f.protocol;
  form.kind.value = f.kind;
  form.pattern.value = f.pattern;
  form.value.value = f.value;
  form['log-file'].value = f.log_file || '';
  form.marker.value = f.marker || '#';
  form.cut.checked = !!f.cut;
  const flags = (f.flags || '').split(',');
  form.querySelectorAll('#filter-flags input').forEach((c) => { c.checked = flags.includes(c.value); });
  $('filter-form-title').textContent = `Edit filter ${index}`;
  $('filter-submit').textContent = 'Save the filter';
  $('filter-cancel').hidden = false;
  updateFilterForm();
  form.pattern.focus();
}

function resetFilterForm() {
  const form = $('filter-form');
  form.reset();
  form.index.value = '';
  $('filter-form-title').textContent = 'Add a filter';
  $('filter-submit').textContent = 'Add the filter';
  $('filter-cancel').hidden = true;
  clearErrors(form);
  updateFilterForm();
}

async function submitFilter(e) {
  e.preventDefault();
  const form = $('filter-form');
  const fields = formFields(form, ['protocol', 'kind', 'pattern', 'value', 'log-file', 'marker', 'cut']);
  // A kind that takes a value may take an empty one.
  if (!form.value.closest('[hidden]') && fields.value === undefined) fields.value = '';
  fields.flags = [...form.querySelectorAll('#filter-flags input:checked')].map((c) => c.value).join(',');
  const index = form.index.value;
  const ok = index === ''
    ? await change('filter.add', { fields, form })
    : await change('filter.edit', { fields, args: [Number(index)], form });
  if (ok) resetFilterForm();
}

async function submitServer(e) {
  e.preventDefault();
  const form = $('server-form');
  const fields = formFields(form, ['name', 'local-port', 'protocol', 'host', 'port', 'security', 'user', 'tls-ca-file', 'tls-fingerprint']);
  if (await change('server.add', { fields, password: form.password.value, form })) form.reset();
}

async function submitSchema(e) {
  e.preventDefault();
  const form = $('schema-form');
  if (await change('schema.add', { args: [form.args.value.trim()], form })) form.reset();
}

async function submitAutoselect(e) {
  e.preventDefault();
  const form = $('autoselect-form');
  if (await change('autoselect.add', { fields: formFields(form, ['network', 'mask', 'server']), form })) form.reset();
}

// ---- filter test --------------------------------------------------------------------------

// Lines of `before` and `after` that a longest common subsequence leaves out.
function diffLines(before, after) {
  const n = before.length, m = after.length;
  if (n * m > 4e6) return { removed: new Set(), added: new Set() };
  const table = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; --i) {
    for (let j = m - 1; j >= 0; --j) {
      table[i][j] = before[i] === after[j] ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
    }
  }
  const removed = new Set(), added = new Set();
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (before[i] === after[j]) { ++i; ++j; } else if (table[i + 1][j] >= table[i][j + 1]) removed.add(i++); else added.add(j++);
  }
  while (i < n) removed.add(i++);
  while (j < m) added.add(j++);
  return { removed, added };
}

// Only the header blocks are compared: filters never touch a body.
function splitHead(lines) {
  const end = lines.findIndex((l) => l === '');
  return end < 0 ? lines.length : end;
}

function showLines(pre, lines, marked, cls) {
  pre.replaceChildren(...lines.map((line, i) => el('span', { class: marked.has(i) ? `line ${cls}` : 'line', text: line })));
}

async function submitTest(e) {
  e.preventDefault();
  const form = $('test-form');
  clearErrors(form);
  const message = form.message.value;
  let reply;
  try {
    reply = await api('/api/filter-test', { protocol: form.protocol.value, message });
  } catch (err) {
    reply = { ok: false, error: err.message };
  }
  if (!reply.ok) {
    showError(form, reply.error, '');
    return;
  }
  const before = message.replace(/\r\n/g, '\n').split('\n');
  const after = reply.result.replace(/\r\n/g, '\n').split('\n');
  const headBefore = splitHead(before), headAfter = splitHead(after);
  const { removed, added } = diffLines(before.slice(0, headBefore), after.slice(0, headAfter));
  showLines($('test-before'), before, removed, 'removed');
  showLines($('test-after'), after, added, 'changed');
  $('test-result').hidden = false;
  if (reply.logsSkipped) toast('Log files are not written by a test.');
}

// ---- polling ----------------------------------------------------------------------------

async function poll() {
  let view;
  try {
    view = await api('/api/state');
  } catch (e) {
    $('badge').textContent = 'mavoctl ui has ended';
    $('badge').className = 'badge down';
    return false;
  }
  lastView = view;
  renderStatus(view);
  renderCounters(view.counters);
  renderQuestion(view.question);
  if (view.historyVersion !== historyVersion) {
    historyVersion = view.historyVersion;
    loadHistory();
  }
  return true;
}

function schedulePoll() {
  setTimeout(async () => {
    await poll();
    schedulePoll();
  }, POLL_MS);
}

function setRange(which) {
  range = which;
  $('range-hours').setAttribute('aria-pressed', String(which === 'hours'));
  $('range-days').setAttribute('aria-pressed', String(which === 'days'));
  drawCharts();
}

function start() {
  document.querySelectorAll('[data-command]').forEach((button) => {
    button.addEventListener('click', () => control(button.dataset.command, button.dataset.args ? button.dataset.args.split(' ') : []));
  });
  for (const select of [$('default-smtp'), $('default-pop3')]) {
    select.addEventListener('change', () => control('default', [select.dataset.slot, select.value]));
  }
  $('answer-yes').addEventListener('click', () => answer(true));
  $('answer-no').addEventListener('click', () => answer(false));
  $('question').addEventListener('cancel', (e) => { e.preventDefault(); answer(false); });
  $('range-hours').addEventListener('click', () => setRange('hours'));
  $('range-days').addEventListener('click', () => setRange('days'));
  $('btn-reset-counters').addEventListener('click', () => {
    if (window.confirm('Set every counter to 0?')) change('stats.reset');
  });
  $('server-form').addEventListener('submit', submitServer);
  $('filter-form').addEventListener('submit', submitFilter);
  $('filter-form').kind.addEventListener('change', updateFilterForm);
  $('filter-flags').addEventListener('change', updateFilterForm);
  $('filter-cancel').addEventListener('click', resetFilterForm);
  $('schema-form').addEventListener('submit', submitSchema);
  $('autoselect-form').addEventListener('submit', submitAutoselect);
  $('test-form').addEventListener('submit', submitTest);
  const message = $('test-message');
  message.addEventListener('dragover', (e) => e.preventDefault());
  message.addEventListener('drop', async (e) => {
    const file = e.dataTransfer.files[0];
    if (!file) return;
    e.preventDefault();
    message.value = await file.text();
  });
  updateFilterForm();
  drawCharts();
  loadSettings().then(() => poll()).then(schedulePoll);
}

document.addEventListener('DOMContentLoaded', start);
