'use strict';
// The incoming signaling entry points, the direct set-up functions and the
// queued tear-down: what they convert, what reaches the engine and the
// status that comes back.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

const prelude = `
  const SELF = '1111.0:0@user.ko.example';
  const PEER = '2222.0:0@user.ko.example';
  const logs = [];
  binding.init(SELF, false, false);
  binding.registerLoggingCallback((level, text) => logs.push(text));
  const logged = (text) => logs.some((l) => l.includes(text));
  // Runs queued rows one after the other; each reports [status or the
  // thrown error's name, whether the engine logged the expected line].
  function run_rows(rows, done) {
    const out = [];
    (function next(i) {
      if (i === rows.length) return done(out);
      const [call, expect_log] = rows[i];
      const finish = (v) => setImmediate(() => {
        out.push([v, expect_log ? logged(expect_log) : null]);
        next(i + 1);
      });
      try { call(finish); } catch (e) { finish(e.constructor.name); }
    })(0);
  }
`;

test('incoming stanzas, receipts and acks reach the engine, bad ones get a status', () => {
  // [label, the call (cb is its completion callback), expected status,
  //  a line the engine logs once it got the record].
  const cases = [
    ['message for an unknown call',
     `binding.handleIncomingSignalingMsg({ peer_jid: PEER,
        payload: ['reject', { 'call-id': 'X1' }, null] }, cb)`,
     0, 'no active call, ignore message, call_id: X1'],
    ['message the engine has no record for',
     `binding.handleIncomingSignalingMsg({ peer_jid: PEER,
        payload: ['group_info', { 'call-id': 'X7' }, null] }, cb)`,
     70012, 'msg tag group_info not supported'],
    ['receipt for an unknown call',
     `binding.handleIncomingSignalingReceipt({ peer_jid: PEER,
        payload: ['offer', { 'call-id': 'X2' }, null] }, cb)`, 0, null],
    ['offer ack for an unknown call',
     `binding.handleIncomingSignalingAck({ peer_jid: PEER, type: 'offer', error: 404,
        ack: ['ack', { class: 'call' }, [['error', { 'call-id': 'X3', code: '404', jid: PEER }, null]]] }, cb)`,
     0, 'no active call, ignore message, call_id: X3'],
    ['accept ack without its relay',
     `binding.handleIncomingSignalingAck({ peer_jid: PEER, type: 'accept',
        ack: ['ack', {}, [['accept', { 'call-id': 'X4' }, null]]] }, cb)`,
     70004, 'error during parsing relay info'],
    ['offer that does not parse',
     `binding.handleIncomingSignalingOffer({ peer_jid: PEER,
        payload: ['offer', { 'call-id': 'X5' }, null] }, 'one', {}, cb)`,
     70004, 'handle_incoming_xmpp_offer failed to parse offer'],
    ['receipt that is a number', `binding.handleIncomingSignalingReceipt(5, cb)`, 70004, null],
    ['empty message object', `binding.handleIncomingSignalingMsg({}, cb)`, 70004, null],
    ['message that is null', `binding.handleIncomingSignalingMsg(null, cb)`, 70004, null],
    ['empty ack object', `binding.handleIncomingSignalingAck({}, cb)`, 70004, null],
    ['empty offer object', `binding.handleIncomingSignalingOffer({}, 1, 2, cb)`, 70004, null],
    ['getters that throw',
     `binding.handleIncomingSignalingReceipt({ get peer_jid() { throw new Error('p'); },
        get payload() { throw new Error('q'); } }, cb)`, 70004, null],
    ['symbols where texts belong',
     `binding.handleIncomingSignalingMsg({ peer_jid: Symbol('j'),
        payload: ['terminate', { 'call-id': Symbol('c') }, null] }, cb)`, 70004, null],
    ['a tree deeper than the element tree takes',
     `(() => { const root = ['terminate', { 'call-id': 'X6' }, []]; let at = root[2];
        for (let i = 0; i < 200; ++i) { const n = ['x', undefined, []]; at.push(n); at = n[2]; }
        binding.handleIncomingSignalingMsg({ peer_jid: PEER, payload: root }, cb); })()`,
     70004, null],
  ];
  const rows = cases.map((c) => `[(cb) => ${c[1]}, ${JSON.stringify(c[3])}]`).join(',\n');
  const r = run_child(prelude + `run_rows([${rows}], (out) => report(out));`);
  assert.strictEqual(r.status, 0, r.stderr);
  const got = r.results[0];
  cases.forEach((c, i) => {
    assert.strictEqual(got[i][0], c[2], c[0]);
    if (c[3]) assert.strictEqual(got[i][1], true, `${c[0]}: the engine got it`);
  });
  assert.ok(r.lines.includes('payload name reject'));
  assert.ok(r.lines.includes('payload name offer'));
  assert.ok(r.lines.includes('ack type  offer'));
  // A receipt that is not an object carries no payload.
  assert.ok(r.lines.includes('payload name '));
});

test('a message without a callback still reaches the engine', () => {
  const r = run_child(prelude + `
    binding.handleIncomingSignalingMsg({ peer_jid: PEER, payload: ['reject', { 'call-id': 'Q1' }, null] });
    binding.handleIncomingSignalingMsg({ peer_jid: PEER, payload: ['reject', { 'call-id': 'Q2' }, null] },
      (s) => setImmediate(() => report([s, logged('call_id: Q1'), logged('call_id: Q2')])));`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], [0, true, true]);
});

test('direct set-up functions: JIDs that do not convert give undefined, the engine the rest', () => {
  const users = (n) => Array.from({ length: n }, (_, i) => `${3000 + i}@user.ko.example`);
  const devices = (n) => Array.from({ length: n }, (_, i) => [`${3000 + i}.0:0@user.ko.example`]);
  // [label, expression, expected value ('number' for any non-zero status)].
  const cases = [
    ['group of four', `binding.startGroupCallMD(${JSON.stringify(users(4))}, ${JSON.stringify(devices(4))}, 'G', false)`, 70004],
    ['group of none', `binding.startGroupCallMD([], [], 'G', false)`, 70004],
    ['group not an array', `binding.startGroupCallMD('3000@user.ko.example', [], 'G', false)`, 'undefined'],
    ['group with fewer device lists', `binding.startGroupCallMD(${JSON.stringify(users(2))}, ${JSON.stringify(devices(1))}, 'G', false)`, 'undefined'],
    ['group peer given as a device', `binding.startGroupCallMD(['3000.0:1@user.ko.example'], [['3000.0:1@user.ko.example']], 'G', false)`, 'undefined'],
    ['startMD with a user text for a device', `binding.startMD('2222@user.ko.example', ['2222@user.ko.example'], 'S', false)`, 'undefined'],
    ['startMD without devices', `binding.startMD('2222@user.ko.example', [], 'S', false)`, 'undefined'],
    ['invite with a bad peer', `binding.inviteToGroupCallMD(5, ['3000.0:0@user.ko.example'])`, 'undefined'],
    ['invite without a call', `binding.inviteToGroupCallMD('3000@user.ko.example', ['3000.0:0@user.ko.example'])`, 'number'],
    ['resend to a user JID', `binding.resendOfferOnDecryptionFailureMD({ jid: { type: 0, user: '3000', server: 'user.ko.example' } }, 'S')`, 'undefined'],
    ['resend with one argument', `binding.resendOfferOnDecryptionFailureMD({ jid: { type: 1, user: '3000', device: 0, agent: 0 } })`, 'undefined'],
    ['resend with three arguments', `binding.resendOfferOnDecryptionFailureMD({ jid: { type: 1, user: '3000', device: 0, agent: 0 } }, 'S', 1)`, 'undefined'],
    ['resend with a throwing call id', `binding.resendOfferOnDecryptionFailureMD({ jid: { type: 1, user: '3000', device: 0, agent: 0 } }, Symbol())`, 'TypeError'],
  ];
  const body = `const out = [];
    for (const c of ${JSON.stringify(cases.map((c) => c[1]))}) {
      try { const v = eval(c); out.push(v === undefined ? 'undefined' : v); }
      catch (e) { out.push(e.constructor.name); }
    }
    report(out);`;
  const r = run_child(prelude + body);
  assert.strictEqual(r.status, 0, r.stderr);
  cases.forEach((c, i) => {
    const v = r.results[0][i];
    if (c[2] === 'number') {
      assert.strictEqual(typeof v, 'number', c[0]);
      assert.notStrictEqual(v, 0, c[0]);
    } else {
      assert.strictEqual(v, c[2], c[0]);
    }
  });
});

test('a call set up with startMD is ended only by its own id, through the work queue', () => {
  const r = run_child(prelude + `
    const stanzas = [], states = [];
    binding.registerSignalingXmppCallback((id, to, node) => stanzas.push([to, node[0]]));
    binding.registerEventCallback((e, payload) => { if (e === 16) states.push(payload.call_state); });
    const started = binding.startMD('2222@user.ko.example', [PEER], 'CALL7', false);
    const steps = [];
    binding.end(true, 'another call', 0, (s) => steps.push(['end other', s]));
    binding.rejectCall((s) => steps.push(['reject', s]));
    binding.end(true, 'CALL7', 0, (s) => steps.push(['end own', s]));
    binding.end(true, null, 0, (s) => steps.push(['end none', s]));
    binding.end(false, undefined, 0, (s) => setImmediate(() => {
      steps.push(['end again', s]);
      report({ started, steps, stanzas, states, after: binding.getCallInfo().call_state });
    }));`);
  assert.strictEqual(r.status, 0, r.stderr);
  const { started, steps, stanzas, states, after } = r.results[0];
  assert.strictEqual(started, 0);
  // The other id only drops that id's parameters: the call goes on until
  // its own id ends it, and only that sends the Terminate.
  assert.deepStrictEqual(steps[0], ['end other', 0]);
  assert.strictEqual(steps[1][0], 'reject');
  assert.notStrictEqual(steps[1][1], 0, 'a call of our own is not ringing');
  assert.deepStrictEqual(steps[2], ['end own', 0]);
  assert.deepStrictEqual(steps.slice(3), [['end none', 670007], ['end again', 670007]]);
  assert.deepStrictEqual(stanzas, [['2222@user.ko.example', 'offer'], ['2222@user.ko.example', 'terminate']]);
  assert.deepStrictEqual(states, [1, 0]);
  assert.strictEqual(after, 0);
  // Every end empties the log file (other threads may print inside the line).
  assert.strictEqual(r.stdout.split('Clean up voip log file ').length - 1, 4);
});

test('getCallInfo answers an object with and without a call, before init too', () => {
  const r = run_child(`
    const before = binding.getCallInfo();
    binding.init('1111.0:0@user.ko.example', false, false);
    binding.registerSignalingXmppCallback(() => {});
    const idle = binding.getCallInfo();
    binding.startMD('2222@user.ko.example', ['2222.0:0@user.ko.example'], 'CALL8', false);
    const calling = binding.getCallInfo();
    report([before.call_state, before.call_id, idle.call_state, calling.call_state, calling.call_id]);
    binding.end(false, null, 0, () => process.exit(0));`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], [0, '', 0, 1, 'CALL8']);
});
