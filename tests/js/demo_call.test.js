'use strict';
// The main job's demo: each call's events, as they happen, one readable
// line each (time, side, event name, that side's state).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const demo = path.join(__dirname, '../../tools/demo_call.js');
const run_demo = (...args) => spawnSync(process.execPath, [demo, process.env.KO_BINDING, ...args],
                                        { encoding: 'utf8', timeout: 120000 });
const EVENT_LINE = /^ *(\d+) ms {2}(caller|callee) {2}(.{44}) {2}(\S+)$/;

test('every call prints its events in time order and ends both sides in None', () => {
  // [flow, states the caller and the callee must show on some line]
  const flows = [
    ['answered', ['AcceptReceived', 'AcceptSent']],
    ['answered_single_device', ['AcceptReceived', 'AcceptSent']],
    ['rejected', ['Calling', 'ReceivedCall']],
    ['missed', ['Calling', 'ReceivedCall']],
  ];
  const r = run_demo(...flows.map((f) => f[0]));
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const sections = r.stdout.split(/^== /m).slice(1);
  assert.deepEqual(sections.map((s) => s.split(':')[0]), flows.map((f) => f[0]));
  for (const [k, [flow, reached]] of flows.entries()) {
    const lines = sections[k].split('\n');
    const events = lines.map((l) => l.match(EVENT_LINE)).filter(Boolean);
    const times = events.map((m) => Number(m[1]));
    assert.deepEqual(times, [...times].sort((a, b) => a - b), `${flow}: time order`);
    for (const [side, state] of [['caller', reached[0]], ['callee', reached[1]]]) {
      const mine = events.filter((m) => m[2] === side);
      assert.ok(mine.length > 0, `${flow}: no ${side} lines`);
      assert.ok(mine.some((m) => m[4] === state), `${flow}: ${side} never ${state}`);
      assert.match(mine[0][3], /^Call state changed -> /, `${flow}: ${side} first line`);
      assert.equal(mine[mine.length - 1][3].trim(), 'Call state changed -> None',
                   `${flow}: ${side} last line`);
    }
    // The closing summary counts exactly the lines printed per side.
    const count = (side) => events.filter((m) => m[2] === side).length;
    const summary = `   caller None, callee None (${count('caller')} and ${count('callee')} events)`;
    assert.ok(lines.includes(summary), sections[k]);
  }
});

test('an unknown call flow fails the demo with its name', () => {
  const r = run_demo('no_such_flow');
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^demo failed: no call flow "no_such_flow"/m);
});
