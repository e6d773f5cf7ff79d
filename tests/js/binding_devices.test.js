'use strict';
// The device functions against the module's device manager over the
// simulated machine init installs: the manager's creation, listing,
// selection, device changes reported from the platform's watchers, and the
// audio/video switch. The test add-on's hooks play the devices' side.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

const MIC = 'sim-mic';
const SPK = 'sim-speaker';
const CAM = 'sim-camera';

// Child preamble. The manager is made by a queued work item, so the
// callback of a queued call made after init runs once it exists.
// Selecting the default pair selects what is already in use and changes
// nothing.
const prelude = `
  const hooks = binding.hooks;
  const after_init = (fn) => {
    binding.init('a@s', false);
    binding.selectAudio('${MIC}', '${SPK}', () => fn());
  };
  function until(cond, done) {
    const guard = setTimeout(() => { report('timeout'); process.exit(3); }, 30000);
    (function poll() {
      if (cond()) { clearTimeout(guard); done(); } else setImmediate(poll);
    })();
  }
`;

const run = (body, options = {}) => run_child(prelude + body, { hooks: true, ...options });

const ok = (r) => {
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /Sanitizer|Segmentation|Assertion|FATAL/);
};

test('init creates the manager once and starts watching; a second init finds it', () => {
  const r = run(`after_init(() => { binding.init('a@s', false); report(hooks.selectedIds()); });`);
  ok(r);
  const device_lines = r.lines.filter((l) => /device manager|Device Watching|Device Manager/i.test(l));
  assert.deepStrictEqual(device_lines, [
    ' device manager creation success',
    ' started Device Watching',
    '[BINDING] Device Manager has already been allocated!',
    // The environment's clean-up at the end of the script.
    ' stopped Device Watching',
  ]);
  assert.deepStrictEqual(r.results, [{ capture: MIC, playback: SPK, camera: CAM }]);
});

test('before init there is no manager', () => {
  // selectedIds reads the shared reference the media devices copy.
  const r = run(`
    const got = [];
    process.on('exit', () => report({ got, ids: hooks.selectedIds() }));
    binding.selectAudio('a', 'b', (s) => got.push(['audio', s]));
    binding.selectCamera('c', (s) => got.push(['camera', s]));
    binding.getAVDevices((list) => got.push(['list', list]));`);
  ok(r);
  assert.deepStrictEqual(r.results, [{ got: [['audio', 0], ['camera', 0]], ids: null }]);
  assert.ok(r.lines.includes(' device_manager_handle is NULL'));
  assert.ok(r.lines.includes('Warning: No Devices stored in result_'));
  assert.ok(!r.lines.some((l) => l.startsWith(' Found ')));
});

test('getAVDevices lists capture, playback and cameras with their fields', () => {
  const r = run(`after_init(() => {
    report([hooks.addDevice(2, 'cam-b', 'Cam B'),
            hooks.addDevice(1, 'spk-b', 'Speaker B', true, true),
            hooks.addDevice(0, 'mic-b', 'Mic B', false),
            hooks.addDevice(0, 'mic-b', 'again')]);
    binding.getAVDevices(function (list) { report([arguments.length, list, list.map(Object.keys)]); });
  });`);
  ok(r);
  assert.deepStrictEqual(r.results[0], [0, 0, 0, 70015]);
  const [argc, list, keys] = r.results[1];
  assert.strictEqual(argc, 1);
  const dev = (uid, deviceType, isDefault, isSelected) =>
    ({ uid, connected: true, deviceType, isDefault, isSelected });
  // The disabled microphone is not listed. The new default speaker takes
  // the mark; the selection stays with the speaker it named.
  assert.deepStrictEqual(list.map(({ name, ...rest }) => rest), [
    dev(MIC, 0, 1, 1),
    dev(SPK, 1, 0, 1),
    dev('spk-b', 1, 1, 0),
    dev(CAM, 2, 1, 1),
    dev('cam-b', 2, 0, 0),
  ]);
  assert.strictEqual(list[2].name, 'Speaker B');
  assert.strictEqual(list[4].name, 'Cam B');
  for (const d of list) assert.ok(d.name.length > 0);
  for (const k of keys)
    assert.deepStrictEqual(k, ['name', 'uid', 'connected', 'deviceType', 'isDefault', 'isSelected']);
  assert.ok(r.lines.includes(' Found 5 devices'));
});

test('getAVDevices with nothing to hand over does not call back', async (t) => {
  const cases = [
    { name: 'no callback', body: `binding.getAVDevices();`,
      line: ' binding_worker_get_devices: HandleOkCallback, callback is NULL', found: 3 },
    { name: 'every device gone',
      body: `for (const id of ['${MIC}', '${SPK}', '${CAM}']) hooks.removeDevice(id);
             binding.getAVDevices(() => report('called'));`,
      line: 'Warning: No Devices stored in result_', found: 0 },
    { name: 'a value that is not a function',
      body: `binding.getAVDevices(42);`,
      line: ' binding_worker_get_devices: HandleOkCallback, callback is NULL', found: 3 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = run(`after_init(() => { ${c.body} });`);
      ok(r);
      assert.deepStrictEqual(r.results, []);
      assert.ok(r.lines.includes(c.line), r.stdout);
      assert.ok(r.lines.includes(` Found ${c.found} devices`));
    });
  }
});

test('selectAudio and selectCamera call back 1 when the manager took the ids, else 0', async (t) => {
  // fail: the status the manager's selection switch answers.
  const cases = [
    { name: 'audio, the ids in use', call: `binding.selectAudio('${MIC}', '${SPK}', cb)`, want: 1,
      ids: { capture: MIC, playback: SPK, camera: CAM } },
    { name: 'audio, new ids outside ASCII', call: `binding.selectAudio('mic-\u00fc', 'spk-\u{1F50A}', cb)`, want: 1,
      ids: { capture: 'mic-\u00fc', playback: 'spk-\u{1F50A}', camera: CAM } },
    { name: 'audio, new ids, the switch fails', fail: 7, call: `binding.selectAudio('mic-2', 'spk-2', cb)`, want: 0,
      ids: { capture: 'mic-2', playback: 'spk-2', camera: CAM } },
    { name: 'audio, unchanged ids with a failing switch', fail: 7,
      call: `binding.selectAudio('${MIC}', '${SPK}', cb)`, want: 1,
      ids: { capture: MIC, playback: SPK, camera: CAM } },
    { name: 'audio, empty ids are ids too', fail: 7,
      call: `binding.selectAudio('', '', cb)`, want: 0,
      ids: { capture: '', playback: '', camera: CAM } },
    { name: 'audio, ids read with ToString', call: `binding.selectAudio(12, { toString: () => 'x' }, cb)`, want: 1,
      ids: { capture: '12', playback: 'x', camera: CAM } },
    { name: 'camera, the id in use', call: `binding.selectCamera('${CAM}', cb)`, want: 1,
      ids: { capture: MIC, playback: SPK, camera: CAM } },
    { name: 'camera, a new id outside ASCII', call: `binding.selectCamera('usb\\\\cam\u00e9ra-\u{1F3A5}', cb)`, want: 1,
      ids: { capture: MIC, playback: SPK, camera: 'usb\\cam\u00e9ra-\u{1F3A5}' } },
    { name: 'camera, a lone surrogate', call: `binding.selectCamera('c\\uD83C', cb)`, want: 1,
      ids: { capture: MIC, playback: SPK, camera: 'c\uFFFD' } },
    { name: 'camera, the switch fails', fail: -1, call: `binding.selectCamera('cam-2', cb)`, want: 0,
      ids: { capture: MIC, playback: SPK, camera: 'cam-2' } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = run(`after_init(() => {
        ${c.fail !== undefined ? `hooks.setSelectionResult(${c.fail});` : ''}
        const cb = function (s) { report([arguments.length, s, hooks.selectedIds()]); };
        ${c.call};
      });`);
      ok(r);
      assert.deepStrictEqual(r.results, [[1, c.want, c.ids]]);
    });
  }
});

test('selections with the wrong argument count never call back', () => {
  const r = run(`
    const got = [];
    process.on('exit', () => report({ got, ids: hooks.selectedIds() }));
    after_init(() => {
      binding.selectAudio('m', 's');
      binding.selectAudio('m', 's', (v) => got.push(v), 1);
      binding.selectCamera('c');
      binding.selectCamera('c', (v) => got.push(v), 1);
    });`);
  ok(r);
  assert.deepStrictEqual(r.results, [{ got: [], ids: { capture: MIC, playback: SPK, camera: CAM } }]);
  const traces = r.lines.filter((l) => /Function \[binding_select_(audio|camera)_callback\] entered/.test(l));
  assert.strictEqual(traces.length, 5);   // after_init's selectAudio and the four
});

test('device changes reach the registered callback from the platform\'s watchers', () => {
  const ID = 'usb\\cam\u00e9ra-\u{1F3A5}';
  const r = run(`
    const ID = ${JSON.stringify(ID)};
    const events = [];
    binding.registerAVDeviceChangedCallback(function (...a) { events.push(a); });
    after_init(() => {
      const status = [hooks.addDevice(2, ID, 'Cam'), hooks.updateDevice(2, ID, 'Cam 2', true, true),
                      hooks.removeDevice(ID), hooks.removeDevice(ID)];
      // Delivered through the loop, never inside the change.
      const during = events.length;
      until(() => events.length >= 3, () => {
        report({ status, during, events });
        hooks.addDevice(0, ID, 'Mic');
        until(() => events.length >= 4, () => binding.getAVDevices((list) => {
          report({ event_id: events[3][2], listed: list.map((d) => d.uid) });
        }));
      });
    });`);
  ok(r);
  assert.deepStrictEqual(r.results[0], {
    status: [0, 0, 0, 70006], during: 0,
    events: [[2, 0, ID], [2, 2, ID], [2, 1, ID]],
  });
  // The event's id is the listed one.
  assert.strictEqual(r.results[1].event_id, ID);
  assert.ok(r.results[1].listed.includes(ID));
  const dump = r.lines.indexOf(' DEVICE TYPE: video capture');
  assert.deepStrictEqual(r.lines.slice(dump - 1, dump + 3), [
    '=================================== DEVICE EVENT =================================',
    ' DEVICE TYPE: video capture', ' DEVICE_EVENT_TYPE: device added', ` DEVICE ID: ${ID}`,
  ]);
});

test('a session over the simulated machine: list, select, plug in, unplug, new default', () => {
  // Each step waits for what it caused: the list after a selection, the
  // event after a change.
  const r = run(`
    const events = [];
    binding.registerAVDeviceChangedCallback((...a) => events.push(a));
    const list = (fn) =>
      binding.getAVDevices((l) => fn(l.map((d) => [d.uid, d.isDefault, d.isSelected])));
    after_init(() => {
      hooks.addDevice(0, 'mic-2', 'Second microphone');
      until(() => events.length >= 1, () => list((before) =>
        binding.selectAudio('mic-2', '${SPK}', (s) => list((after) => {
          report({ before, s, after, ids: hooks.selectedIds() });
          hooks.removeDevice('mic-2');
          until(() => events.length >= 2, () => list((gone) => {
            report({ gone });
            hooks.setDefaultDevice(1, 'nothing');
            hooks.addDevice(1, 'spk-2', 'Second speaker');
            hooks.setDefaultDevice(1, 'spk-2');
            until(() => events.length >= 4, () => report({ events }));
          }));
        }))));
    });`);
  ok(r);
  const [first, second, third] = r.results;
  assert.deepStrictEqual(first.before, [
    [MIC, 1, 1], ['mic-2', 0, 0], [SPK, 1, 1], [CAM, 1, 1]]);
  assert.strictEqual(first.s, 1);
  assert.deepStrictEqual(first.after, [
    [MIC, 1, 0], ['mic-2', 0, 1], [SPK, 1, 1], [CAM, 1, 1]]);
  assert.deepStrictEqual(first.ids, { capture: 'mic-2', playback: SPK, camera: CAM });
  // Unplugged, the selected microphone is no longer listed; the selection
  // keeps its id until the application selects again.
  assert.deepStrictEqual(second.gone, [[MIC, 1, 0], [SPK, 1, 1], [CAM, 1, 1]]);
  // The devices present at init were never reported added; an unknown
  // default is refused by the platform and reports nothing.
  assert.deepStrictEqual(third.events, [
    [0, 0, 'mic-2'], [0, 1, 'mic-2'], [1, 0, 'spk-2'], [1, 2, 'spk-2']]);
});

test('registerAVDeviceChangedCallback with two arguments keeps the earlier callback', () => {
  const r = run(`
    const got = [];
    binding.registerAVDeviceChangedCallback((t, e, id) => got.push(['first', t, e, id]));
    binding.registerAVDeviceChangedCallback((t, e, id) => got.push(['second', t, e, id]), 1);
    after_init(() => {
      hooks.addDevice(1, 'spk-x', 'Speaker X');
      until(() => got.length >= 1, () => report(got));
    });`);
  ok(r);
  assert.ok(r.lines.includes('Invalid number of args = 2'));
  assert.deepStrictEqual(r.results, [[['first', 1, 0, 'spk-x']]]);
});

test('updateAudioVideoSwitch: only a boolean true switches on', async (t) => {
  // The engine reads the flag through the application settings when a call
  // starts, and logs it.
  const cases = [
    { init: true, update: null, want: 1 },
    { init: true, update: '1', want: 0 },
    { init: true, update: '', want: 0 },
    { init: true, update: 'false', want: 0 },
    { init: false, update: 'true', want: 1 },
    { init: false, update: '"true"', want: 0 },
  ];
  for (const c of cases) {
    await t.test(`init ${c.init}, update(${c.update ?? 'not called'})`, () => {
      const r = run(`
        const lines = [];
        binding.registerLoggingCallback((level, text) => lines.push(text));
        binding.registerSignalingXmppCallback(() => {});
        binding.init('1111.0:0@user.ko.example', false, ${c.init});
        ${c.update === null ? '' : `const v = binding.updateAudioVideoSwitch(${c.update}); if (v !== undefined) report('value');`}
        // The line reaches JavaScript through the log queue, on its own
        // wake-up: wait for it rather than for the call's callback.
        const match = () => lines.map((l) => /ko_call_start begin.*audio_video_switch: (\\d)/.exec(l)).find(Boolean);
        binding.start('15550002222.0:0@user.ko.example', 'CALL1', false, () => until(match, () => {
          report(Number(match()[1]));
          binding.end(true, null, 0, () => process.exit(0));
        }));`);
      ok(r);
      assert.deepStrictEqual(r.results, [c.want]);
    });
  }
});

test('exit while the watcher still has changes to deliver', async (t) => {
  const flood = `for (let i = 0; i < 3000; ++i) hooks.addDevice(i % 3, 'dev-' + i, 'Device ' + i);`;
  const cases = [
    { name: 'the script ends', body: `after_init(() => { ${flood} report('end'); });`, cleanup: true },
    { name: 'process.exit', body: `after_init(() => { ${flood} report('end'); process.exit(0); });`,
      cleanup: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = run(`binding.registerAVDeviceChangedCallback(() => {}); ${c.body}`, { timeout: 30000 });
      assert.strictEqual(r.error, undefined, 'the process did not end by itself');
      ok(r);
      assert.deepStrictEqual(r.results, ['end']);
      // The environment's clean-up joins the watcher before the loop goes.
      if (c.cleanup)
        assert.strictEqual(r.lines.filter((l) => l.length).pop(), ' stopped Device Watching');
    });
  }
});
