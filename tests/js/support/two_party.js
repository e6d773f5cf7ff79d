'use strict';
// A call between two node processes, each loading the module as one user
// (non-multi-device), with this process as the messaging server between
// them: every stanza a side's signaling callback hands up goes to the
// other side through the entry points, with what the server adds (the
// receipt and the acknowledgement, with relay information and VoIP
// parameters, of an offer or an accept). Shared by the JavaScript test and
// the demo.
const { fork } = require('node:child_process');
const path = require('node:path');
const assert = require('node:assert/strict');

const SERVER = 'user.ko.example';
const CALLER = '15550001111';
const CALLEE = '15550002222';
const user_jid = (user) => `${user}@${SERVER}`;
const device_jid = (user, agent = 0, device = 0) => `${user}.${agent}:${device}@${SERVER}`;

const STATES = ['None', 'Calling', 'PreacceptReceived', 'ReceivedCall', 'AcceptSent',
                'AcceptReceived', 'CallActive', 'CallActiveElseWhere',
                'ReceivedCallWithoutOffer', 'Rejoining'];
const state_name = (s) => STATES[s] || `state ${s}`;

// Application event ids the flows wait for.
const EV = {
  OFFER_SENT: 1, OFFER_RECEIVED: 2, OFFER_ACK_RECEIVED: 3, OFFER_RECEIPT_RECEIVED: 5,
  ACCEPT_SENT: 7, ACCEPT_RECEIVED: 8, PREACCEPT_RECEIVED: 9, TERMINATE_RECEIVED: 10,
  REJECT_RECEIVED: 11, CALL_STATE_CHANGED: 16, CALL_ENDING: 38, CALL_MISSED_BY_USER: 80,
};

// ---------------------------------------------------- the server's stanzas
// The same stanzas as the C++ server double: one relay with a token and an
// IPv4 endpoint (127.0.0.1, port KO_RELAY_PORT or 3478: the demo starts the
// test relay there), and an uncompressed parameter set, empty unless a
// call names its own (media: { relay_port, settings }).

function relay(call_id, port = Number(process.env.KO_RELAY_PORT) || 3478) {
  return ['relay', { 'call-id': call_id, peer_pid: '9' },
          [['token', null, [1, 2, 3]], ['te', null, [127, 0, 0, 1, port >> 8, port & 0xff]]]];
}

function voip_settings(text = '{}') {
  return ['voip_settings', { uncompressed: '1' }, Array.from(Buffer.from(text))];
}

const media_relay = (call_id, media) => relay(call_id, media && media.relay_port || undefined);
const media_settings = (media) => voip_settings(media && media.settings || undefined);

// An incoming stanza as the client's connection hands it over; the two
// 64-bit times travel as decimal texts.
function incoming(payload, from, elapsed_msec = 0) {
  return { epoch_msec: '0', elapsed_msec: String(elapsed_msec), is_offline: 0,
           peer_jid: from, payload };
}

// The offer as the callee gets it: the sender's stanza with the call's
// relays and parameters appended.
function offer_for_callee(node, call_id, media) {
  const children = Array.isArray(node[2]) && typeof node[2][0] === 'object' ? node[2] : [];
  return [node[0], node[1] ?? null,
          [...children, media_relay(call_id, media), media_settings(media)]];
}

function receipt(tag, call_id, from) {
  return { peer_jid: from, payload: [tag, { 'call-id': call_id }, null] };
}

function offer_ack(call_id, callee, media) {
  return { type: 'offer', error: 0, peer_jid: user_jid(callee),
           ack: ['ack', null, [media_relay(call_id, media), media_settings(media)]] };
}

function accept_ack(call_id, caller, media) {
  return { type: 'accept', error: 0, peer_jid: user_jid(caller),
           ack: ['ack', null, [['accept', { 'call-id': call_id }, null],
                               media_relay(call_id, media), media_settings(media)]] };
}

const call_id_of = (node, fallback) =>
  (node && node[1] && typeof node[1]['call-id'] === 'string' && node[1]['call-id']) || fallback;

// ------------------------------------------------------------- one side

const CHILD = path.join(__dirname, 'two_party_child.js');

// The parent's handle on one child: requests with their replies, the
// child's events in arrival order, and the last call state it reported.
// env adds to the child's environment (the simulated machine's files).
class Party {
  constructor(side, user, peer, binding_path, hooks = {}, multi_device = false, env = {}) {
    this.side = side;
    this.user = user;
    this.peer = peer;
    this.events = [];
    this.logs = [];
    this.output = '';
    this.state = 0;
    this.hooks = hooks;
    this.waiters = new Set();
    this.pending = new Map();
    this.seq = 0;
    this.multi_device = multi_device;
    this.child = fork(CHILD, [binding_path, device_jid(user), multi_device ? 'md' : 'non-md'],
                      { stdio: ['ignore', 'pipe', 'pipe', 'ipc'], serialization: 'advanced',
                        env: { ...process.env, ...env } });
    // The module's traces and dumps, kept for a failure's report.
    this.child.stdout.on('data', (d) => { this.output += d; });
    this.child.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      for (const p of this.pending.values()) p.reject(new Error(`${side} exited (${code}, ${signal})`));
      this.pending.clear();
      this.check_waiters(new Error(`${side} exited (${code}, ${signal})`));
      resolve({ code, signal });
    }));
    // After the exit, once the module's last output has arrived.
    this.closed = new Promise((resolve) => this.child.on('close', () => resolve(this.output)));
    this.child.on('message', (m) => this.on_message(m));
  }

  on_message(m) {
    if ('state' in m) this.state = m.state;
    if (m.kind === 'reply') {
      const p = this.pending.get(m.seq);
      this.pending.delete(m.seq);
      if (p) p.resolve(m.value);
    } else if (m.kind === 'event') {
      const e = { id: m.id, name: m.name, payload: m.payload, state: m.state, time: Date.now() };
      this.events.push(e);
      if (this.hooks.on_event) this.hooks.on_event(this, e);
    } else if (m.kind === 'signal') {
      if (this.hooks.on_signal) this.hooks.on_signal(this, m);
    } else if (m.kind === 'log') {
      this.logs.push(m.text);
    }
    this.check_waiters();
  }

  request(op, ...args) {
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { resolve, reject });
      this.child.send({ seq, op, args });
    });
  }

  // Resolves once cond() holds; re-checked on every message of this child
  // and after each server step. The guard only catches a flow that stalled.
  until(cond, what, guard_ms = 20000) {
    if (cond()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { cond, resolve, reject, what };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`${this.side}: no ${what} within ${guard_ms} ms; events ` +
                         JSON.stringify(this.events.map((e) => e.id)) + `, state ${this.state}`));
      }, guard_ms);
      this.waiters.add(w);
    });
  }

  check_waiters(error) {
    for (const w of [...this.waiters]) {
      if (error || w.cond()) {
        clearTimeout(w.timer);
        this.waiters.delete(w);
        if (error) w.reject(error);
        else w.resolve();
      }
    }
  }

  has(id) { return this.events.some((e) => e.id === id); }
  event_ids() { return this.events.map((e) => e.id); }

  async quit() {
    await this.request('quit');
    return this.exited;
  }
}

// --------------------------------------------------------------- server

// Relays each stanza in the order the sides handed them up, one step at a
// time, so a side's answer never overtakes the server's stanzas before it.
class Server {
  constructor(media = null) {
    this.media = media;
    this.sides = [];
    this.chain = Promise.resolve();
    this.busy = 0;
    this.log = [];   // {from, to, tag, via, status}
    this.errors = [];
  }

  other(party) { return this.sides.find((p) => p !== party); }

  relay(from, m) {
    this.busy++;
    this.chain = this.chain.then(() => this.pass(from, m))
      .catch((e) => { this.errors.push(e); })
      .finally(() => { this.busy--; this.sides.forEach((p) => p.check_waiters()); });
  }

  async give(to, via, tag, arg, from) {
    const args = via === 'offer' ? [arg, 0, 0] : [arg];
    const status = await to.request(via, ...args);
    this.log.push({ from: from.side, to: to.side, tag, via, status });
    return status;
  }

  async pass(from, m) {
    const to = this.other(from);
    const tag = m.node[0];
    const call_id = m.call_id || call_id_of(m.node, '');
    const entry = { from: from.side, to: to.side, tag, target: m.target, sent: true };
    this.log.push(entry);
    if (this.on_pass) this.on_pass(entry);
    const sender = device_jid(from.user);
    if (tag === 'offer') {
      await this.give(to, 'offer', tag,
                      incoming(offer_for_callee(m.node, call_id, this.media), sender), from);
      await this.give(from, 'receipt', tag, receipt('offer', call_id, device_jid(to.user)), to);
      await this.give(from, 'ack', tag, offer_ack(call_id, to.user, this.media), to);
      return;
    }
    await this.give(to, 'msg', tag, incoming(m.node, sender), from);
    if (tag === 'accept') {
      await this.give(from, 'receipt', tag, receipt('accept', call_id, device_jid(to.user)), to);
      await this.give(from, 'ack', tag, accept_ack(call_id, to.user, this.media), to);
    }
  }

  idle() { return this.busy === 0; }
}

// Starts both sides with the server between them. media, when given:
// { relay_port, settings (parameter text), env: { caller, callee } }.
async function start_parties(binding_path, hooks = {}, modes = {}, media = null) {
  const server = new Server(media);
  server.on_pass = hooks.on_pass;
  const on_signal = (party, m) => server.relay(party, m);
  const env = (media && media.env) || {};
  const caller = new Party('caller', CALLER, CALLEE, binding_path, { ...hooks, on_signal },
                           !!modes.caller_md, env.caller);
  const callee = new Party('callee', CALLEE, CALLER, binding_path, { ...hooks, on_signal },
                           !!modes.callee_md, env.callee);
  server.sides.push(caller, callee);
  const ready = await Promise.all([caller.request('ready'), callee.request('ready')]);
  return { server, caller, callee, ready };
}

// Waits until both sides have the events and the server has nothing left
// to pass on.
// An entry of want is an event id or to_state(n), the event of a change
// of the call state to n; a side's last state change comes after the
// events its handler posts first, so the flows wait for that.
const to_state = (n) => ({ state: n });
const NONE = to_state(0);
async function settle(server, want) {
  const seen = (party, id) => (typeof id === 'object'
    ? party.events.some((e) => e.id === EV.CALL_STATE_CHANGED && e.payload &&
                               e.payload.call_state === id.state)
    : party.has(id));
  for (const [party, ids] of want)
    await party.until(() => ids.every((id) => seen(party, id)) && server.idle(),
                      `events ${JSON.stringify(ids)}`);
  if (server.errors.length) throw server.errors[0];
}

// The callee rings once the offer reached it and the caller has the
// server's receipt and acknowledgement, and the preaccept of a
// multi-device callee (outside that mode a callee sends none).
const ringing = (server, caller, callee) =>
  settle(server, [[caller, [EV.OFFER_SENT, EV.OFFER_ACK_RECEIVED, EV.OFFER_RECEIPT_RECEIVED,
                            ...(callee.multi_device ? [EV.PREACCEPT_RECEIVED, to_state(2)] : [])]],
                  [callee, [EV.OFFER_RECEIVED]]]);

// How each flow runs its sides. Outside multi-device mode a callee sends
// no preaccept: its accept alone answers the call.
const MODES = { answered: { callee_md: true }, answered_single_device: {}, rejected: {}, missed: {} };

// The call flows: each returns what was checked along the way; a caller
// of these compares states and events.
const FLOWS = {
  // Offer, accept, then the caller ends the call.
  async answered({ server, caller, callee }, call_id, step = () => {}) {
    const out = {};
    out.start = await caller.request('start', device_jid(CALLEE), call_id, false);
    await ringing(server, caller, callee);
    step('ringing');
    out.ringing = [caller.state, callee.state];
    await callee.request('accept', false);
    // The accept has gone round once the callee has the server's
    // acknowledgement of it.
    await callee.until(() => server.idle() &&
                       server.log.some((l) => l.to === 'callee' && l.via === 'ack' && l.tag === 'accept'),
                       'the acknowledgement of its accept');
    await settle(server, [[caller, [EV.ACCEPT_RECEIVED, to_state(5)]]]);
    await step('accepted');
    out.accepted = [caller.state, callee.state];
    out.end = await caller.request('end', true, call_id);
    await settle(server, [[caller, [EV.CALL_ENDING, NONE]],
                          [callee, [EV.TERMINATE_RECEIVED, EV.CALL_ENDING, NONE]]]);
    step('ended');
    out.ended = [caller.state, callee.state];
    return out;
  },
  // Both sides outside multi-device mode: the callee accepts without a
  // preaccept, and the caller takes that accept as the answer.
  async answered_single_device(parties, call_id, step) {
    return FLOWS.answered(parties, call_id, step);
  },
  // The callee rejects; the caller's application ends the call on the event.
  async rejected({ server, caller, callee }, call_id, step = () => {}) {
    const out = {};
    out.start = await caller.request('start', device_jid(CALLEE), call_id, false);
    await ringing(server, caller, callee);
    step('ringing');
    out.ringing = [caller.state, callee.state];
    out.reject = await callee.request('reject');
    await settle(server, [[caller, [EV.REJECT_RECEIVED]], [callee, [EV.CALL_ENDING, NONE]]]);
    out.end = await caller.request('end', false, call_id);
    await settle(server, [[caller, [EV.CALL_ENDING, NONE]]]);
    step('ended');
    out.ended = [caller.state, callee.state];
    return out;
  },
  // The caller gives up while the callee still rings.
  async missed({ server, caller, callee }, call_id, step = () => {}) {
    const out = {};
    out.start = await caller.request('start', device_jid(CALLEE), call_id, false);
    await ringing(server, caller, callee);
    step('ringing');
    out.ringing = [caller.state, callee.state];
    out.end = await caller.request('end', true, call_id);
    await settle(server, [[caller, [EV.CALL_ENDING, NONE]],
                          [callee, [EV.TERMINATE_RECEIVED, EV.CALL_ENDING, NONE]]]);
    step('ended');
    out.ended = [caller.state, callee.state];
    return out;
  },
};

// Runs body(parties) on two started sides; on a failure each side's events
// and last log lines go to the test's diagnostics. Both sides must then
// quit cleanly.
async function with_parties(t, parties, body) {
  const { caller, callee } = parties;
  try {
    return await body(parties);
  } catch (e) {
    for (const p of [caller, callee])
      t.diagnostic(`${p.side} events ${p.event_ids()}, log:\n` +
                   p.logs.slice(-40).map((l) => l.slice(0, 300)).join(''));
    throw e;
  } finally {
    const exits = await Promise.all([caller.quit(), callee.quit()]);
    assert.deepEqual(exits, [{ code: 0, signal: null }, { code: 0, signal: null }]);
  }
}

module.exports = {
  SERVER, CALLER, CALLEE, STATES, EV, user_jid, device_jid, state_name,
  relay, voip_settings, incoming, offer_for_callee, receipt, offer_ack, accept_ack,
  Party, Server, start_parties, settle, with_parties, FLOWS, MODES,
};
