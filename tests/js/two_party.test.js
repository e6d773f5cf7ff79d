'use strict';
// A call between two node processes, each loading the module as its own
// user, with this process as the messaging server relaying every stanza
// through the entry points and adding the server's receipts and
// acknowledgements.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const tp = require('./support/two_party.js');
const { run_child } = require('./support/run_child.js');

const binding_path = process.env.KO_BINDING;
const conv = require(path.join(process.env.KO_BUILD_DIR || path.join(__dirname, '../../build'),
                               'binding/test/binding_convert_test.node'));
const ENOTSUP = 70012;
const US = tp.SERVER;
const ID = '5A7E00000000000000000000000000AA';

// What the engine holds for each stanza of the server double, in the test
// add-on's dump (tag{attrs}#hex[children]): the same trees as the C++
// server double builds.
const RELAY = `relay{call-id=${ID},peer_pid=9}[token#010203,te#7F0000010D96]`;
const SETTINGS = 'voip_settings{uncompressed=1}#7B7D';

test('the server double builds the trees the engine expects', () => {
  const offer = ['offer', { 'call-id': ID, 'call-creator': `${tp.CALLER}@${US}` },
                 [['audio', { enc: 'opus', rate: '16000' }, undefined], ['net', { medium: '2' }, null]]];
  const records = [
    { name: 'offer to the callee, with relays and parameters appended',
      read: conv.offerInfo, in: tp.incoming(tp.offer_for_callee(offer, ID), tp.device_jid(tp.CALLER)),
      want: { peer_jid: `${tp.CALLER}.0:0@${US}`, elapsed_msec: '0',
              payload: `offer{call-id=${ID},call-creator=${tp.CALLER}@${US}}` +
                       `[audio{enc=opus,rate=16000},net{medium=2},${RELAY},${SETTINGS}]` } },
    { name: 'offer without children still gets both',
      read: conv.offerInfo, in: tp.incoming(tp.offer_for_callee(['offer', { 'call-id': ID }], ID), 'x.0:0@' + US),
      want: { payload: `offer{call-id=${ID}}[${RELAY},${SETTINGS}]` } },
    { name: 'a message passes unchanged', read: conv.offerInfo,
      in: tp.incoming(['terminate', { 'call-id': ID, reason: 'x' }, [-1, 0, 127]], tp.device_jid(tp.CALLEE), 90000),
      want: { payload: `terminate{call-id=${ID},reason=x}#FF007F`, elapsed_msec: '90000' } },
    { name: 'receipt of the offer from the callee', read: conv.offerInfo,
      in: tp.receipt('offer', ID, tp.device_jid(tp.CALLEE)),
      want: { peer_jid: `${tp.CALLEE}.0:0@${US}`, payload: `offer{call-id=${ID}}` } },
    { name: 'offer acknowledgement', read: conv.ackInfo, in: tp.offer_ack(ID, tp.CALLEE),
      want: { peer_jid: `${tp.CALLEE}@${US}`, error: 0, ack: `ack[${RELAY},${SETTINGS}]`,
              type: Buffer.concat([Buffer.from('offer'), Buffer.alloc(27)]).toString('hex').toUpperCase() } },
    { name: 'accept acknowledgement', read: conv.ackInfo, in: tp.accept_ack(ID, tp.CALLER),
      want: { peer_jid: `${tp.CALLER}@${US}`, ack: `ack[accept{call-id=${ID}},${RELAY},${SETTINGS}]` } },
  ];
  for (const r of records) {
    const got = r.read(r.in);
    assert.equal(got.status, 0, r.name);
    assert.equal(got.messages.includes('failed'), false, `${r.name}: ${got.messages}`);
    for (const [k, v] of Object.entries(r.want))
      assert.deepEqual(k === 'peer_jid' ? got[k] && got[k].text : got[k], v, `${r.name}: ${k}`);
  }
  // The node array the engine hands up converts back to the same tree, so
  // a relayed stanza reaches the peer as it left.
  const back = conv.xmpp(tp.offer_for_callee(offer, ID)).back;
  assert.equal(conv.xmpp(back).tree, conv.xmpp(tp.offer_for_callee(offer, ID)).tree);
});

// Whether the module's entry points reach the engine (they answer
// PJ_ENOTSUP where they are still stubs).
const probe = run_child(`binding.handleIncomingSignalingMsg({}, (s) => report(s));`);
const entry_points_missing = probe.results[0] === ENOTSUP || probe.results.length === 0
  ? 'the signaling entry points of the module are not built yet' : false;

test('both sides start, load the module as their user and end cleanly', async () => {
  const parties = await tp.start_parties(binding_path);
  const { caller, callee, ready } = parties;
  assert.deepEqual(ready.map((r) => r.self_jid), [tp.device_jid(tp.CALLER), tp.device_jid(tp.CALLEE)]);
  assert.deepEqual(await Promise.all([caller.request('state'), callee.request('state')]), [0, 0]);
  for (const p of [caller, callee]) {
    const exit = await p.quit();
    assert.deepEqual(exit, { code: 0, signal: null }, p.output.slice(-2000));
  }
  assert.deepEqual(parties.server.log, []);
});

const S = { None: 0, Calling: 1, PreacceptReceived: 2, ReceivedCall: 3, AcceptSent: 4,
            AcceptReceived: 5 };
const E = tp.EV;

// Each flow: its call states at each step, each side's whole list of
// events in order ("16>n" is a state change to n), and the stanzas the
// server passed on (the caller's candidates follow the server's
// acknowledgement of its offer).
const flows = [
  { name: 'answered by a multi-device callee, then ended by the caller', flow: 'answered',
    states: { ringing: [S.PreacceptReceived, S.ReceivedCall], accepted: [S.AcceptReceived, S.AcceptSent] },
    caller: '16>1 1 3 26 48 5 9 16>2 8 16>5 71 38 16>0', callee: '16>3 2 16>4 10 71 38 16>0',
    relayed: ['caller offer', 'callee preaccept', 'caller transport', 'callee accept', 'caller terminate'],
    statuses: ['start', 'end'] },
  { name: 'answered by a single-device callee, which sends no preaccept',
    flow: 'answered_single_device',
    states: { ringing: [S.Calling, S.ReceivedCall], accepted: [S.AcceptReceived, S.AcceptSent] },
    caller: '16>1 1 3 26 48 5 8 16>5 71 38 16>0', callee: '16>3 2 16>4 10 71 38 16>0',
    relayed: ['caller offer', 'caller transport', 'callee accept', 'caller terminate'], statuses: ['start', 'end'] },
  { name: 'rejected by the callee', flow: 'rejected',
    states: { ringing: [S.Calling, S.ReceivedCall] },
    caller: '16>1 1 3 26 48 5 11 71 38 16>0', callee: '16>3 2 71 38 16>0',
    relayed: ['caller offer', 'caller transport', 'callee reject'], statuses: ['start', 'reject', 'end'] },
  { name: 'missed: the caller ends before the callee answers', flow: 'missed',
    states: { ringing: [S.Calling, S.ReceivedCall] },
    caller: '16>1 1 3 26 48 5 71 38 16>0', callee: '16>3 2 10 71 38 16>0',
    relayed: ['caller offer', 'caller transport', 'caller terminate'], statuses: ['start', 'end'] },
];

const event_text = (p) =>
  p.events.map((e) => (e.id === E.CALL_STATE_CHANGED ? `16>${e.payload.call_state}` : `${e.id}`)).join(' ');

// The two engines run on one machine: once a call is answered their
// peer-to-peer check may succeed before the caller hangs up, and the call
// becomes active: event 14, the callee's sound port (26, 48), the audio
// streams started (13 each), then state 6, with the peer's first media
// (43) just before or after. That may happen only right after the answer;
// the rest of the list stays as it is.
const ACTIVE = /( 43)? 14( 26 48)?( 13)* 16>6( 43)?/;
const without_activation = (text) => {
  const m = ACTIVE.exec(text);
  if (!m) return text;
  const before = text.slice(0, m.index);
  assert.match(before, /16>[45]$/, `the call became active only once answered: ${text}`);
  return before + text.slice(m.index + m[0].length);
};

for (const [n, c] of flows.entries()) {
  test(`a call ${c.name}`, { skip: entry_points_missing }, async (t) => {
    const parties = await tp.start_parties(binding_path, {}, tp.MODES[c.flow]);
    const { server, caller, callee } = parties;
    const call_id = ID.slice(0, -2) + String(n).padStart(2, '0');
    await tp.with_parties(t, parties, async () => {
      const out = await tp.FLOWS[c.flow](parties, call_id);
      for (const k of c.statuses) assert.equal(out[k], 0, `${k} status`);
      // An answered call may already be active (state 6), as above.
      for (const [step, want] of Object.entries(c.states)) {
        const seen = step === 'accepted' ? out[step].map((v, i) => (v === 6 ? want[i] : v)) : out[step];
        assert.deepEqual(seen, want, step);
      }
      assert.deepEqual(out.ended, [S.None, S.None]);
      // The module agrees with what the events said.
      assert.deepEqual(await Promise.all([caller.request('state'), callee.request('state')]), [0, 0]);
      for (const [side, p] of [['caller', caller], ['callee', callee]]) {
        assert.equal(without_activation(event_text(p)), c[side], `${side} events`);
        // Names come from the module's event texts.
        for (const e of p.events) assert.match(e.name, /^EVENT: /);
        // Every state change the events report names this call.
        for (const e of p.events.filter((e) => e.id === E.CALL_STATE_CHANGED))
          assert.equal(e.payload.call_id, call_id);
      }
      if (c.flow === 'rejected') {
        const rej = caller.events.find((e) => e.id === E.REJECT_RECEIVED);
        assert.equal(rej.payload, call_id);
      }
      // Every stanza went to the other side's user and every hand-over
      // was taken.
      const sent = server.log.filter((l) => l.sent);
      for (const s of sent)
        assert.ok(s.target.startsWith(s.from === 'caller' ? tp.CALLEE : tp.CALLER), JSON.stringify(s));
      const tags = sent.map((s) => `${s.from} ${s.tag}`);
      assert.deepEqual(tags, c.relayed);
      for (const l of server.log.filter((l) => !l.sent)) assert.equal(l.status, 0, JSON.stringify(l));
    });
  });
}
