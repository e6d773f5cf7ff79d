'use strict';
// Argument reading, traces and the answers of the functions without an
// engine behind them yet.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

const trace_lines = (r) => r.lines.filter((l) => /^\s*(>>|<<) Function \[/.test(l));

test('init traces init_base inside binding_init and reads its arguments', async (t) => {
  const cases = [
    { args: '', mode: 'Voip init in non-MD mode' },
    { args: '"alice@s.example", true, true', mode: 'Voip init in MD mode' },
    { args: '"alice@s.example", "yes", 1', mode: 'Voip init in non-MD mode' },
    { args: '"alice@s.example", 1', mode: 'Voip init in non-MD mode' },
    { args: 'Symbol("x"), true', mode: 'Voip init in MD mode' },
  ];
  for (const c of cases) {
    await t.test(`init(${c.args})`, () => {
      const r = run_child(`binding.init(${c.args}); report('done');`);
      assert.strictEqual(r.status, 0, r.stderr);
      const begin = r.lines.indexOf('>> Function [binding_init] entered');
      const expected = [
        '>> Function [binding_init] entered',
        '  >> Function [init_base] entered',
        c.mode,
        '  << Function [init_base] exited',
        '<< Function [binding_init] exited',
      ];
      const got = r.lines.slice(begin).filter((l) => expected.includes(l));
      assert.deepStrictEqual(got, expected);
    });
  }
});

test('a second init prints its traces again and keeps the process healthy', () => {
  const r = run_child(`binding.init('a@s', true); binding.init('a@s', false); report('done');`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.lines.filter((l) => l.startsWith('Voip init')),
                         ['Voip init in MD mode', 'Voip init in non-MD mode']);
});

test('selectDevice prints its trace and nothing else, whatever it is given', () => {
  const r = run_child(`process.stdout.write('BEGIN\\n'); const v = binding.selectDevice(1, 'x', () => {});` +
                      `process.stdout.write('END\\n'); report(v === undefined);`);
  assert.strictEqual(r.status, 0, r.stderr);
  const inner = r.lines.slice(r.lines.indexOf('BEGIN') + 1, r.lines.indexOf('END'));
  assert.deepStrictEqual(inner, ['>> Function [binding_select_device_callback] entered',
                                 '<< Function [binding_select_device_callback] exited']);
  assert.deepStrictEqual(r.results, [true]);
});

test('conversions that throw reach JavaScript and leave the process running', () => {
  // [call, the error's constructor name]; each must throw and close its trace.
  const cases = [
    ['binding.start(Symbol("p"), "id", true)', 'TypeError'],
    ['binding.start("p", { toString() { throw new RangeError("no"); } })', 'RangeError'],
    ['binding.setLogPath(Symbol("path"))', 'TypeError'],
    ['binding.eventToStr(Symbol("e"))', 'TypeError'],
    ['binding.updateNetworkMedium(2, Symbol("mtu"))', 'TypeError'],
    ['binding.videoRejectUpgrade({ valueOf() { throw new SyntaxError("v"); } })', 'SyntaxError'],
    ['binding.end(true, Symbol("id"))', 'TypeError'],
    ['binding.rejectCallWithoutCallCtx("id", true, "p", "c", "enc", Symbol(), 1)', 'TypeError'],
    ['binding.selectAudio("a", Symbol(), () => {})', 'TypeError'],
  ];
  const body = `const out = [];
    for (const c of ${JSON.stringify(cases.map((c) => c[0]))}) {
      try { eval(c); out.push('no throw'); } catch (e) { out.push(e.constructor.name); }
    }
    report(out);`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], cases.map((c) => c[1]));
  // Every entered trace was left, so the depth is back at zero.
  const traces = trace_lines(r);
  assert.ok(traces.length > 0);
  assert.ok(traces.every((l) => !l.startsWith(' ')), traces.join('\n'));
});

test('wrong argument counts and non-function callbacks do nothing beyond the trace', () => {
  // Each call either never calls back or must not fail; then a last queued
  // call with a callback proves the queue still runs and nothing else did.
  const body = `const calls = [];
    const cb = (name) => (s) => calls.push([name, s]);
    binding.acceptCall(true, true, cb('accept3'));
    binding.videoAcceptUpgrade(true, false, cb('upgrade3'));
    binding.selectAudio('a', 'b');
    binding.selectCamera('c', cb('camera1'), 3);
    binding.rejectCallWithoutCallCtx('id', true, 'p', 'c', 'r', 1);
    binding.mute(true, 42);
    binding.rejectCall('not a function');
    binding.registerAVDeviceChangedCallback(() => {}, 2);
    binding.mute(false, cb('last'));
    setImmediate(function wait() { if (calls.length) report(calls); else setImmediate(wait); });`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  const calls = r.results[0];
  assert.deepStrictEqual(calls.map((c) => c[0]), ['last']);
  assert.strictEqual(typeof calls[0][1], 'number');
  assert.ok(r.lines.includes('Invalid number of args = 2'));
});

test('direct answers: pause status, event texts, statistics text, unconvertible JIDs', () => {
  const r = run_child(`report([binding.videoStreamPause(), binding.eventToStr(96),
    binding.eventToStr(2 ** 32 - 1), binding.eventToStr(), binding.eventToStr(0),
    binding.eventToStr(95), binding.eventToStr(-1),
    binding.startMD('a@s', ['a@s.1'], 'id', true), binding.debugGetStatisticString(),
    binding.notifyDeviceIdentityChangedOrDeletedMD({}, true),
    binding.notifyDeviceIdentityChangedOrDeletedMD({ jid: { type: 1, user: '1555', agent: 0, device: 1 } })
  ].map((v) => v === undefined ? 'undefined' : v));`);
  assert.strictEqual(r.status, 0, r.stderr);
  const [pause, unknown, big, none, zero, last, negative, start_md, stats, notify, one_arg] =
    r.results[0];
  assert.strictEqual(typeof pause, 'number');
  assert.notStrictEqual(pause, 0);
  assert.strictEqual(unknown, 'UNKNOWN EVENT');
  assert.strictEqual(big, 'UNKNOWN EVENT');
  // undefined converts to 0; -1 to 2^32 - 1.
  assert.match(zero, /^EVENT: /);
  assert.strictEqual(none, zero);
  assert.match(last, /^EVENT: /);
  assert.strictEqual(negative, 'UNKNOWN EVENT');
  // Before init there is no call: the text is empty, never undefined.
  assert.strictEqual(stats, '');
  for (const v of [start_md, notify, one_arg]) assert.strictEqual(v, 'undefined');
});

test('device selections without a device manager report 0, the list calls nobody', () => {
  const body = `const got = [];
    binding.getAVDevices((l) => got.push(['list', l]));
    binding.selectAudio('mic', 'speaker', (s) => got.push(['audio', s]));
    binding.selectCamera('cam', (s) => { got.push(['camera', s]); report(got); });`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], [['audio', 0], ['camera', 0]]);
  assert.ok(r.lines.includes(' device_manager_handle is NULL'));
});

test('cleanup twice is harmless and traces cleanup_context inside cleanup', () => {
  const r = run_child(`binding.registerEventCallback(() => {}); binding.cleanup(); binding.cleanup(); report('done');`);
  assert.strictEqual(r.status, 0, r.stderr);
  const begin = r.lines.indexOf('>> Function [cleanup] entered');
  assert.deepStrictEqual(r.lines.slice(begin, begin + 4), [
    '>> Function [cleanup] entered',
    '  >> Function [cleanup_context] entered',
    '  << Function [cleanup_context] exited',
    '<< Function [cleanup] exited',
  ]);
  assert.deepStrictEqual(r.results, ['done']);
});
