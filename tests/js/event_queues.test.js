'use strict';
// Call events, outgoing stanzas and log lines on their way from engine
// threads to the JavaScript callbacks.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

// Child preamble: the self and peer devices (primary devices, shown as the
// plain user texts), and a wait for a condition with a generous guard.
const prelude = `
  const SELF = '1111.0:0@user.ko.example';
  const PEER = '15550002222.0:0@user.ko.example';
  function until(cond, done) {
    const guard = setTimeout(() => { report('timeout'); process.exit(3); }, 30000);
    (function poll() {
      if (cond()) { clearTimeout(guard); done(); } else setImmediate(poll);
    })();
  }
  // After a queued call's callback, every item queued before it is
  // delivered by the end of the same loop turn.
  const settle = (fn) => setImmediate(() => setImmediate(fn));
`;

const banner = (title) => `=================================== ${title} =================================`;

// The lines between the first entry into name and its exit.
function first_run_of(lines, name) {
  const begin = lines.findIndex((l) => l.trim() === `>> Function [${name}] entered`);
  assert.ok(begin >= 0, `${name} never ran`);
  const end = lines.findIndex((l, i) => i > begin && l.trim() === `<< Function [${name}] exited`);
  assert.ok(end > begin, `${name} never returned`);
  return lines.slice(begin + 1, end);
}

test('only registration installs the engine callbacks', async (t) => {
  const cases = [
    { events: false, signaling: false },
    { events: true, signaling: false },
    { events: false, signaling: true },
    { events: true, signaling: true },
  ];
  for (const c of cases) {
    await t.test(`events ${c.events}, signaling ${c.signaling}`, () => {
      const r = run_child(prelude + `
        binding.init(SELF, false, false);
        const events = [], stanzas = [];
        if (${c.events}) binding.registerEventCallback((e) => events.push(e));
        if (${c.signaling}) binding.registerSignalingXmppCallback((id, to, node) => stanzas.push(node[0]));
        binding.start(PEER, 'CALL1', false, (s) => settle(() => {
          report({ status: s, events, stanzas });
          binding.end(true, null, 0, () => process.exit(0));
        }));`);
      assert.strictEqual(r.status, 0, r.stderr);
      const { status, events, stanzas } = r.results[0];
      if (c.signaling) {
        assert.strictEqual(status, 0);
        assert.deepStrictEqual(stanzas, ['offer']);
      } else {
        // Without a way out for the offer the engine gives the call up.
        assert.notStrictEqual(status, 0);
        assert.deepStrictEqual(stanzas, []);
      }
      if (!c.events) {
        assert.deepStrictEqual(events, []);
        assert.ok(!r.lines.includes(banner('CALL EVENT')));
      } else if (c.signaling) {
        assert.deepStrictEqual(events.slice(0, 2), [16, 1]);
      } else {
        // Calling, "Call offer send failed", "Field stats ready", "Call is
        // ending", None.
        assert.deepStrictEqual(events, [16, 21, 71, 38, 16]);
      }
    });
  }
});

test('start sends the offer to the peer and reports the call with its information', () => {
  const r = run_child(prelude + `
    const events = [], stanzas = [], logs = [];
    binding.registerLoggingCallback((level, text) => logs.push([level, text]));
    binding.init(SELF, false, false);
    binding.registerEventCallback((e, payload, info) => events.push([e, payload, info]));
    binding.registerSignalingXmppCallback((...args) => stanzas.push(args));
    binding.start(PEER, 'CALL1', false, (s) => settle(() => {
      report({ status: s, events: events.slice(0, 2), stanzas,
               log: logs.find((l) => l[1].includes('[None -> Calling]')) });
      binding.end(true, null, 0, () => process.exit(0));
    }));`);
  assert.strictEqual(r.status, 0, r.stderr);
  const { status, events, stanzas, log } = r.results[0];
  assert.strictEqual(status, 0);

  assert.strictEqual(stanzas.length, 1);
  const [call_id, target, node] = stanzas[0];
  assert.strictEqual(call_id, 'CALL1');
  assert.strictEqual(target, '15550002222@user.ko.example');
  assert.strictEqual(node[0], 'offer');
  assert.strictEqual(node[1]['call-id'], 'CALL1');
  assert.strictEqual(node[1]['call-creator'], '1111@user.ko.example');
  assert.ok(Array.isArray(node[2]) && node[2].some((child) => child[0] === 'audio'), JSON.stringify(node));
  const dump = r.lines.indexOf(banner('XMPP SIGNAL'));
  assert.deepStrictEqual(r.lines.slice(dump, dump + 3),
                         [banner('XMPP SIGNAL'), 'call_id: CALL1', 'target_jid: 2222@user.ko.example']);

  const [[state_event, state, info], [sent_event, sent_payload]] = events;
  assert.strictEqual(state_event, 16);
  assert.deepStrictEqual(state, { call_state: 1, call_id: 'CALL1' });
  assert.strictEqual(info.call_id, 'CALL1');
  assert.strictEqual(info.peer_raw_jid, '15550002222@user.ko.example');
  assert.strictEqual(sent_event, 1);
  assert.strictEqual(sent_payload, null);

  assert.ok(log, 'the state change reached the logging callback');
  assert.strictEqual(log[0], 3);
  assert.match(log[1], /^L3: .*change_call_state call id CALL1: \[None -> Calling\]/);
});

test('events posted before the loop runs arrive in one flush, in order, with one snapshot', async (t) => {
  // startMD runs the engine on the loop thread, so every event it posts
  // waits for the same flush.
  const cases = [
    { name: 'the call is given up: no call information', signaling: false,
      events: [16, 21, 71, 38, 16], info: 'null' },
    { name: 'the call goes on: the information at flush time', signaling: true,
      events: [16, 1], info: 'calling' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = run_child(prelude + `
        binding.init(SELF, false, false);
        const got = [];
        binding.registerEventCallback((e, payload, info) => got.push([e, info]));
        if (${c.signaling}) binding.registerSignalingXmppCallback(() => {});
        const status = binding.startMD('15550002222@user.ko.example', [PEER], 'CALL2', false);
        const n = got.length;
        until(() => got.length >= ${c.events.length}, () => {
          report({ status, before: n, got: got.slice(0, ${c.events.length}) });
          binding.end(true, null, 0, () => process.exit(0));
        });`);
      assert.strictEqual(r.status, 0, r.stderr);
      const { status, before, got } = r.results[0];
      assert.strictEqual(typeof status, 'number');
      assert.strictEqual(before, 0, 'nothing is delivered inside the engine call');
      assert.deepStrictEqual(got.map((g) => g[0]), c.events);
      const infos = got.map((g) => g[1]);
      for (const i of infos) assert.deepStrictEqual(i, infos[0]);
      if (c.info === 'null') {
        assert.strictEqual(infos[0], null);
      } else {
        assert.strictEqual(infos[0].call_state, 1);
        assert.strictEqual(infos[0].call_id, 'CALL2');
      }
      const flushed = first_run_of(r.lines, 'flush_call_event')
        .filter((l) => l === banner('CALL EVENT'));
      assert.strictEqual(flushed.length, c.events.length);
    });
  }
});

test('stanzas without a signaling callback are refused or dropped', async (t) => {
  await t.test('sent after cleanup: refused with 70004, nothing queued', () => {
    const r = run_child(prelude + `
      const logs = [], stanzas = [];
      binding.registerLoggingCallback((level, text) => logs.push(text));
      binding.init(SELF, false, false);
      binding.registerSignalingXmppCallback(() => stanzas.push('stanza'));
      binding.cleanup();
      binding.start(PEER, 'CALL3', false, (s) => settle(() => {
        report({ status: s, stanzas, refused: logs.some((l) =>
          /failed to send xml .*Offer with error code 70004/.test(l)) });
      }));`);
    assert.strictEqual(r.status, 0, r.stderr);
    const { status, stanzas, refused } = r.results[0];
    assert.notStrictEqual(status, 0);
    assert.deepStrictEqual(stanzas, []);
    assert.ok(refused, 'the engine heard 70004');
    assert.ok(!r.lines.includes(banner('XMPP SIGNAL')));
  });

  await t.test('queued, then the callback goes before the flush: dropped', () => {
    const r = run_child(prelude + `
      const stanzas = [];
      binding.init(SELF, false, false);
      binding.registerSignalingXmppCallback(() => stanzas.push('stanza'));
      const status = binding.startMD('15550002222@user.ko.example', [PEER], 'CALL4', false);
      binding.cleanup();
      settle(() => settle(() => {
        report({ status, stanzas });
        binding.end(false, null, 0, () => process.exit(0));
      }));`);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.deepStrictEqual(r.results[0], { status: 0, stanzas: [] });
    // The flush took the stanza out and released it.
    assert.strictEqual(r.lines.filter((l) => l === banner('XMPP SIGNAL')).length, 1);
  });
});

test('a throwing event callback does not stop the events after it', () => {
  const r = run_child(prelude + `
    const got = [];
    process.on('uncaughtException', (e) => got.push('thrown ' + e.message));
    binding.init(SELF, false, false);
    binding.registerEventCallback((e) => { got.push(e); if (e === 21) throw new Error('no'); });
    binding.startMD('15550002222@user.ko.example', [PEER], 'CALL5', false);
    until(() => got.length >= 6, () => report(got));`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], [16, 21, 'thrown no', 71, 38, 16]);
});

test('payloads are copied when posted and outlive the engine records', () => {
  // A refused start posts "Call is ending" with the call log; a re-offer
  // to a device without a call posts "Call reject received" with its id.
  // Both records are gone when the flush runs.
  const r = run_child(prelude + `
    binding.init(SELF, false, false);
    const got = {};
    binding.registerEventCallback((e, payload) => { got[e] = payload; });
    binding.startMD('15550002222@user.ko.example', [PEER], 'CALL6', false);
    const resent = binding.resendOfferOnDecryptionFailureMD(
      { jid: { type: 1, user: '15550002222', device: 0, agent: 0 } }, 'CALL9');
    until(() => got[11] !== undefined, () => report({ resent, got }));`);
  assert.strictEqual(r.status, 0, r.stderr);
  const { resent, got } = r.results[0];
  assert.strictEqual(resent, 0);
  assert.strictEqual(got[11], 'CALL9');
  assert.strictEqual(got[21], null);
  assert.strictEqual(got[38].call_log_info.initial_peer_raw_jid, '15550002222@user.ko.example');
  assert.strictEqual(got[38].call_log_info.call_duration, -1);
  assert.strictEqual(got[38].user_rating_interval, -1);
  assert.deepStrictEqual(got[16], { call_state: 0, call_id: 'CALL6' });
});
