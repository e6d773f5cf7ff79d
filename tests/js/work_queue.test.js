'use strict';
// The serialised work queue: arrival order, callbacks, calls without one.
const test = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');
const { run_child } = require('./support/run_child.js');

test('queued engine calls reach the engine and call back in the order they were made', (t) => {
  // Many pool threads compete for the lock. Every even call is a network
  // medium the engine refuses and logs with its number, so the log file
  // shows the order the engine saw; the odd calls mute and unmute between
  // them. Any overtaking shows up in the file or in the callbacks.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ko-order-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'voip.log');
  const n = 400;
  const body = `binding.setLogPath(${JSON.stringify(log)});
    binding.registerLoggingCallback(() => {});
    binding.init('a@s', false);
    const n = ${n}, order = [];
    for (let i = 0; i < n; ++i) {
      const done = (s) => {
        order.push([i, typeof s]);
        if (order.length === n) report({ order, log: require('fs').readFileSync(${JSON.stringify(log)}, 'utf8') });
      };
      if (i % 2 === 0) binding.updateNetworkMedium(100000 + i, 0, done);
      else binding.mute(i % 4 === 1, done);
    }`;
  const r = run_child(body, { env: { UV_THREADPOOL_SIZE: '32' } });
  assert.strictEqual(r.status, 0, r.stderr);
  const { order, log: text } = r.results[0];
  const seen = [...text.matchAll(/invalid network medium (\d+)/g)].map((m) => Number(m[1]));
  const expected = Array.from({ length: n / 2 }, (_, k) => 100000 + 2 * k);
  assert.deepStrictEqual(seen, expected);
  assert.deepStrictEqual(order, Array.from({ length: n }, (_, i) => [i, 'number']));
});

test('a callback gets exactly one number; the queue takes the engine status', () => {
  const r = run_child(`binding.updateNetworkMedium(9, 1000, function () {
      report([arguments.length, arguments[0]]); });`);
  assert.strictEqual(r.status, 0, r.stderr);
  // Before init the engine refuses with "voip stack not initialized".
  assert.deepStrictEqual(r.results[0], [1, 670010]);
});

test('exact-count and callback-less queued calls reach the engine or not at all', async (t) => {
  // The log file shows which engine calls ran; a last call with a callback
  // marks the point where every earlier queued call has finished.
  const cases = [
    { call: 'binding.acceptCall(true, true)', line: 'ko_call_accept_asymmetric_begin', runs: true },
    { call: 'binding.acceptCall(true, true, () => report("called"))',
      line: 'ko_call_accept_asymmetric_begin', runs: false },
    { call: 'binding.acceptCall(true)', line: 'ko_call_accept_asymmetric_begin', runs: false },
    { call: 'binding.mute(true)', line: 'ko_call_mute', runs: true },
    { call: 'binding.videoAcceptUpgrade(true, true, () => report("called"))',
      line: 'ko_call_video_upgrade', runs: false },
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ko-queue-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [k, c] of cases.entries()) {
    await t.test(c.call, () => {
      const log = path.join(dir, `case${k}.log`);
      const body = `binding.setLogPath(${JSON.stringify(log)});
        binding.registerLoggingCallback(() => {});
        binding.init('a@s', false);
        const before = require('fs').readFileSync(${JSON.stringify(log)}, 'utf8');
        ${c.call};
        binding.videoTurnCameraOn(() => {
          const text = require('fs').readFileSync(${JSON.stringify(log)}, 'utf8');
          report(text.slice(before.length).includes(${JSON.stringify(c.line)}));
        });`;
      const r = run_child(body);
      assert.strictEqual(r.status, 0, r.stderr);
      assert.deepStrictEqual(r.results, [c.runs]);
    });
  }
});
