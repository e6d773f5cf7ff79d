'use strict';
// The in-call functions during a call between two node processes: what one
// side does reaches the other through the server, and the direct functions
// answer at once with the engine's view of the call.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const tp = require('./support/two_party.js');

const binding_path = process.env.KO_BINDING;
const E = tp.EV;
const MUTE_STATE_CHANGED = 73;
const FIELD_STATS_READY = 71;
const S = { AcceptSent: 4, AcceptReceived: 5, CallActive: 6 };

test('in-call controls and information while the call is up', async (t) => {
  const parties = await tp.start_parties(binding_path, {}, tp.MODES.answered);
  const { server, caller, callee } = parties;
  const call_id = '5A7E00000000000000000000000000C1';
  const seen = {};
  const step = async (name) => {
    if (name !== 'accepted') return;
    // The call information names the call and both sides.
    const info = await caller.request('info');
    seen.info = info;

    // Mute goes to the peer as a mute stanza and is an event on both sides.
    seen.mute = await caller.request('mute', true);
    await tp.settle(server, [[caller, [MUTE_STATE_CHANGED]], [callee, [MUTE_STATE_CHANGED]]]);
    seen.callee_mute = callee.events.find((e) => e.id === MUTE_STATE_CHANGED);
    seen.callee_name = callee.events.find((e) => e.id === MUTE_STATE_CHANGED).name;
    // The callee's unmute comes back the other way: one more event each.
    seen.unmute = await callee.request('mute', false);
    const mutes = (p) => p.events.filter((e) => e.id === MUTE_STATE_CHANGED).length;
    for (const p of [caller, callee])
      await p.until(() => mutes(p) === 2 && server.idle(), 'the second mute event');
    seen.mute_stanzas = server.log.filter((l) => l.sent && l.tag === 'mute')
      .map((l) => `${l.from}>${l.to}`);

    // Direct answers are numbers at once; queued ones come back through
    // their callbacks.
    seen.pause = await caller.request('pause');
    seen.medium = await caller.request('medium', 2, 0);
    seen.stats = await caller.request('stats');
    seen.identity_bad = await callee.request('identity', { user: 'nobody' });
    // The caller's device changed its identity: the engine's status comes back.
    seen.identity = await callee.request(
      'identity', { jid: { type: 1, user: tp.CALLER, agent: 0, device: 0 } }, true);
    seen.identity_user = await callee.request(
      'identity', { jid: { type: 0, user: tp.CALLER, server: tp.SERVER } }, true);
  };
  await tp.with_parties(t, parties, async () => {
    const out = await tp.FLOWS.answered(parties, call_id, step);
    // The step above runs long enough for media to start meanwhile: each
    // side is past the accept, or already active.
    assert.ok([S.AcceptReceived, S.CallActive].includes(out.accepted[0]), `${out.accepted}`);
    assert.ok([S.AcceptSent, S.CallActive].includes(out.accepted[1]), `${out.accepted}`);
    assert.ok([S.AcceptReceived, S.CallActive].includes(seen.info.call_state));
    assert.equal(seen.info.call_id, call_id);
    assert.equal(seen.mute, 0);
    assert.deepEqual(seen.mute_stanzas, ['caller>callee', 'callee>caller']);
    assert.match(seen.callee_name, /^EVENT: /);
    assert.equal(seen.unmute, 0);
    assert.equal(typeof seen.pause, 'number');
    assert.equal(seen.medium, 0);
    assert.equal(typeof seen.stats, 'string');
    assert.equal(seen.identity_bad, 'undefined');
    assert.equal(typeof seen.identity, 'number');
    assert.equal(seen.identity_user, 'undefined', 'a user JID is no device JID');
    assert.deepEqual(out.ended, [0, 0]);
    // An audio-only call ends with one field statistics report per side,
    // its last, as a dictionary of typed values.
    for (const [p, side] of [[caller, 1], [callee, 2]]) {
      const reports = p.events.filter((e) => e.id === FIELD_STATS_READY);
      assert.equal(reports.length, 1, `${p.side} reports`);
      const { is_last_field_stats_report: last, call_ended_stats: stats } = reports[0].payload;
      assert.equal(last, 1);
      assert.equal(stats.call_side, side, `${p.side} call_side`);
      assert.equal(typeof stats.call_random_id, 'string');
    }
  });
});
