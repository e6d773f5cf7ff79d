'use strict';
// The module never keeps a finished script alive and never spoils its exit.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

const setup = `binding.registerEventCallback(() => {});
  binding.registerSignalingXmppCallback(() => {});
  binding.registerLoggingCallback(() => {});
  binding.registerAVDeviceChangedCallback(() => {});
  binding.init('a@s', true, true);`;

const cases = [
  { name: 'loaded, never initialised', body: `report('end');` },
  { name: 'initialised, cleaned up', body: `${setup} binding.cleanup(); report('end');` },
  { name: 'initialised, no cleanup', body: `${setup} report('end');` },
  { name: 'queued calls still running at the end of the script',
    body: `${setup} binding.mute(true, () => report('mute')); report('end');`,
    results: ['end', 'mute'] },
  { name: 'process.exit with queued calls pending',
    body: `${setup} for (let i = 0; i < 50; ++i) binding.mute(i % 2 === 0); report('end'); process.exit(0);`,
    exit_call: true },
];

for (const c of cases) {
  test(`exit: ${c.name}`, () => {
    const r = run_child(c.body, { timeout: 30000 });
    assert.strictEqual(r.error, undefined, 'the process did not end by itself');
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /Assertion|Sanitizer|Segmentation|FATAL/);
    assert.deepStrictEqual(r.results, c.results || ['end']);
    // A normal end runs the environment's clean-up hook, which drops the
    // callbacks (process.exit skips environment clean-up).
    if (!c.exit_call) {
      const last = r.lines.filter((l) => l.includes('Function [')).slice(-2);
      assert.deepStrictEqual(last, ['>> Function [cleanup_context] entered',
                                    '<< Function [cleanup_context] exited']);
    }
  });
}
