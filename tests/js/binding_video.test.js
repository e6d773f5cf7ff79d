'use strict';
// The video hand-over: render windows made by call events, and frames
// from the canvas renderer copied into the application's Buffers with the
// one-frame handshake on the header's ready count.
const test = require('node:test');
const assert = require('node:assert');
const { run_child } = require('./support/run_child.js');

// Child preamble: the self device, a reader of a header's four words, a
// reset of the ready count, and the two render targets (a participant's
// window made by event 53, the preview window made by event 1) with the
// function that registers Buffers for each.
const prelude = `
  const SELF = 'alice.0:1@s.example';
  const PEER = 'bob@s.example';
  binding.init(SELF);
  const h = binding.hooks;
  const words = (b) => Array.from(new Uint32Array(b.buffer, b.byteOffset, 4));
  const release = (b) => { new Uint32Array(b.buffer, b.byteOffset, 4)[0] = 0; };
  const targets = {
    named: { window: PEER, register: (f, hd) => binding.registerVideoBuffer(PEER, f, hd) },
    preview: { window: null, register: (f, hd) => binding.registerVideoPreviewBuffer(f, hd) },
  };
  h.postCallEvent(53, PEER);
  h.postCallEvent(1);
  const put = (target, bytes, w = 4, hh = 2) =>
    h.renderFrame(targets[target].window, Buffer.from(bytes), w, hh);
`;

function run(body) {
  const r = run_child(prelude + body, { hooks: true });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.results.length, 1, r.stdout);
  return r.results[0];
}

test('registering a render name again replaces its Buffers', () => {
  const got = run(`
    const f1 = Buffer.alloc(8), h1 = Buffer.alloc(16), f2 = Buffer.alloc(8), h2 = Buffer.alloc(16);
    binding.registerVideoBuffer(PEER, f1, h1);
    binding.registerVideoBuffer(PEER, f2, h2);
    const st = put('named', [9, 8, 7], 6, 4);
    report({ st, f1: [...f1], h1: words(h1), f2: [...f2], h2: words(h2) });`);
  assert.deepStrictEqual(got, {
    st: 0,
    f1: [0, 0, 0, 0, 0, 0, 0, 0], h1: [0, 0, 0, 0],
    f2: [9, 8, 7, 0, 0, 0, 0, 0], h2: [1, 3, 6, 4],
  });
});

test('the render name is read as UTF-8 text', async (t) => {
  // [name argument as written, the window's JID text]
  const cases = [
    ['"bøb@s.example"', 'bøb@s.example'],
    ['42', '42'],
    ['{ toString() { return "eve@s.example"; } }', 'eve@s.example'],
  ];
  for (const [arg, jid] of cases) {
    await t.test(arg, () => {
      const got = run(`
        h.postCallEvent(53, ${JSON.stringify(jid)});
        const f = Buffer.alloc(4), hd = Buffer.alloc(16);
        binding.registerVideoBuffer(${arg}, f, hd);
        h.renderFrame(${JSON.stringify(jid)}, Buffer.from([5, 6]), 2, 2);
        report({ f: [...f], hd: words(hd) });`);
      assert.deepStrictEqual(got, { f: [5, 6, 0, 0], hd: [1, 2, 2, 2] });
    });
  }
});

test('one frame is delivered until the application resets the ready count', async (t) => {
  for (const target of ['named', 'preview']) {
    await t.test(target, () => {
      const got = run(`
        const f = Buffer.alloc(8), hd = Buffer.alloc(16);
        targets.${target}.register(f, hd);
        const out = [];
        const step = (bytes, w, hh) => {
          const st = put('${target}', bytes, w, hh);
          out.push({ st, f: [...f.subarray(0, 4)], hd: words(hd) });
        };
        step([1, 1, 1, 1], 4, 2);
        step([2, 2], 6, 4);
        step([3, 3, 3], 8, 6);
        release(hd);
        step([4, 4], 10, 8);
        step([5], 12, 10);
        report(out);`);
      const first = { st: 0, f: [1, 1, 1, 1], hd: [1, 4, 4, 2] };
      const after_reset = { st: 0, f: [4, 4, 1, 1], hd: [1, 2, 10, 8] };
      assert.deepStrictEqual(got, [first, first, first, after_reset, after_reset]);
    });
  }
});

test('no byte is written outside a small frame Buffer', async (t) => {
  for (const target of ['named', 'preview']) {
    await t.test(target, () => {
      // A 16-byte frame Buffer inside guard bytes; frames that do not fit
      // are dropped whole.
      const got = run(`
        const big = Buffer.alloc(48), f = big.subarray(16, 32), hd = Buffer.alloc(16);
        targets.${target}.register(f, hd);
        const out = {};
        for (const n of [1, 15, 16, 17, 32, 4096]) {
          big.fill(0xee);
          release(hd);
          put('${target}', Buffer.alloc(n, 0x11));
          const guards = [...big.subarray(0, 16), ...big.subarray(32)].every((b) => b === 0xee);
          out[n] = { guards, inside: f.filter((b) => b === 0x11).length, hd: words(hd) };
        }
        report(out);`);
      const fits = (n) => ({ guards: true, inside: n, hd: [1, n, 4, 2] });
      const dropped = { guards: true, inside: 0, hd: [0, 16, 4, 2] };
      assert.deepStrictEqual(got, {
        1: fits(1), 15: fits(15), 16: fits(16), 17: dropped, 32: dropped, 4096: dropped,
      });
    });
  }
});

test('an argument that is not a Buffer throws a TypeError and changes nothing', () => {
  const calls = [
    'binding.registerVideoBuffer(PEER, "frame", h2)',
    'binding.registerVideoBuffer(PEER, f2, [0, 0, 0, 0])',
    'binding.registerVideoBuffer(PEER, new ArrayBuffer(16), h2)',
    'binding.registerVideoBuffer(PEER, f2)',
    'binding.registerVideoBuffer(Symbol("n"), f2, h2)',
    'binding.registerVideoPreviewBuffer({}, h2)',
    'binding.registerVideoPreviewBuffer(f2, null)',
    'binding.registerVideoPreviewBuffer(f2)',
    'binding.registerVideoPreviewBuffer()',
  ];
  const got = run(`
    const f = Buffer.alloc(4), hd = Buffer.alloc(16), pf = Buffer.alloc(4), ph = Buffer.alloc(16);
    const f2 = Buffer.alloc(4), h2 = Buffer.alloc(16);
    binding.registerVideoBuffer(PEER, f, hd);
    binding.registerVideoPreviewBuffer(pf, ph);
    const errors = [];
    for (const c of ${JSON.stringify(calls)}) {
      try { eval(c); errors.push('no throw'); } catch (e) { errors.push(e.constructor.name); }
    }
    put('named', [1]);
    put('preview', [2]);
    report({ errors, f: [...f], hd: words(hd), pf: [...pf], ph: words(ph), f2: [...f2], h2: words(h2) });`);
  assert.deepStrictEqual(got, {
    errors: calls.map(() => 'TypeError'),
    f: [1, 0, 0, 0], hd: [1, 1, 4, 2],
    pf: [2, 0, 0, 0], ph: [1, 1, 4, 2],
    f2: [0, 0, 0, 0], h2: [0, 0, 0, 0],
  });
});

test('a header Buffer must hold four aligned words', async (t) => {
  // [header expression, what registering it does]
  const cases = [
    ['Buffer.alloc(0)', 'RangeError'],
    ['Buffer.alloc(12)', 'RangeError'],
    ['Buffer.alloc(15)', 'RangeError'],
    ['Buffer.alloc(20).subarray(1, 17)', 'RangeError'],
    ['Buffer.alloc(20).subarray(2, 18)', 'RangeError'],
    ['Buffer.alloc(16)', 'accepted'],
    ['Buffer.alloc(24).subarray(4, 20)', 'accepted'],
    ['Buffer.alloc(64)', 'accepted'],
  ];
  for (const [header, expected] of cases) {
    await t.test(header, () => {
      const got = run(`
        const out = [];
        for (const target of ['named', 'preview']) {
          const f = Buffer.alloc(4), hd = ${header};
          try {
            targets[target].register(f, hd);
            put(target, [7]);
            out.push(f[0] === 7 && words(hd)[0] === 1 ? 'accepted' : 'no frame');
          } catch (e) { out.push(e.constructor.name); }
        }
        report(out);`);
      assert.deepStrictEqual(got, [expected, expected]);
    });
  }
});

test('after cleanupVideoBuffer frames are dropped until Buffers are registered again', () => {
  const got = run(`
    const old = { named: [Buffer.alloc(4), Buffer.alloc(16)], preview: [Buffer.alloc(4), Buffer.alloc(16)] };
    const next = { named: [Buffer.alloc(4), Buffer.alloc(16)], preview: [Buffer.alloc(4), Buffer.alloc(16)] };
    const out = {};
    for (const t of ['named', 'preview']) {
      targets[t].register(...old[t]);
      put(t, [1]);
      release(old[t][1]);
    }
    binding.cleanupVideoBuffer();
    for (const t of ['named', 'preview']) put(t, [2]);
    for (const t of ['named', 'preview']) targets[t].register(...next[t]);
    for (const t of ['named', 'preview']) put(t, [3]);
    for (const t of ['named', 'preview'])
      out[t] = { old: [old[t][0][0], words(old[t][1])[0]], next: [next[t][0][0], words(next[t][1])[0]] };
    report(out);`);
  const expected = { old: [1, 0], next: [3, 1] };
  assert.deepStrictEqual(got, { named: expected, preview: expected });
});

test('a window finds no Buffer until one is registered under its exact name', async (t) => {
  const cases = [
    { target: 'preview', first: null },
    { target: 'named', first: 'BOB@s.example' },
    { target: 'named', first: 'bob@s.example.' },
    { target: 'named', first: 'bob' },
  ];
  for (const c of cases) {
    await t.test(`${c.target}, first ${c.first}`, () => {
      const got = run(`
        const other = [Buffer.alloc(4), Buffer.alloc(16)], mine = [Buffer.alloc(4), Buffer.alloc(16)];
        const first = ${JSON.stringify(c.first)};
        if (first !== null) binding.registerVideoBuffer(first, ...other);
        const before = put('${c.target}', [1]);
        targets.${c.target}.register(...mine);
        put('${c.target}', [2]);
        report({ before, other: [other[0][0], words(other[1])[0]], mine: [mine[0][0], words(mine[1])[0]] });`);
      assert.deepStrictEqual(got, { before: 0, other: [0, 0], mine: [2, 1] });
    });
  }
});

test('event 53 makes a render window for every participant but the self user', async (t) => {
  // [self JID, the created port's JID, whether a window is made]
  const cases = [
    ['alice.0:1@s.example', 'alice.0:2@s.example', false],
    ['alice.0:1@s.example', 'alice.0:1@s.example', false],
    ['alice.0:1@s.example', 'alice@s.example', false],
    ['alice.0:1@s.example', 'alice', false],
    ['alice.0:1@s.example', 'bob@s.example', true],
    ['alice.0:1@s.example', 'bob.0:1@s.example', true],
    ['alice.0:1@s.example', 'alicex@s.example', true],
    ['alice.0:1@s.example', 'ali@s.example', true],
    ['alice@s.example', 'alice@s.example', false],
    ['alice@s.example', 'alice@s', false],
    ['alice@s.example', 'alice.0:1@s.example', true],
  ];
  for (const [self, jid, made] of cases) {
    await t.test(`self ${self}, port ${jid}`, () => {
      const r = run_child(`
        binding.init(${JSON.stringify(self)});
        binding.hooks.postCallEvent(53, ${JSON.stringify(jid)});
        binding.hooks.postCallEvent(53);
        report(binding.hooks.renderWindows());`, { hooks: true });
      assert.strictEqual(r.status, 0, r.stderr);
      assert.deepStrictEqual(r.results[0], made ? [jid] : []);
      const traced = r.lines.filter((l) => l.trim() === '>> Function [setup_video_render_window] entered');
      assert.strictEqual(traced.length, made ? 1 : 0);
    });
  }
});

test('offers and upgrade requests make preview windows', () => {
  // [event, value] and whether each makes a preview window.
  const events = [[1], [2], [51, 3], [52, 3], [51, 2], [52, 0], [51, 4], [3], [53]];
  const makes = [true, true, true, true, false, false, false, false, false];
  const r = run_child(`
    binding.init('alice.0:1@s.example');
    const made = [];
    for (const [e, v] of ${JSON.stringify(events)}) {
      const before = binding.hooks.renderWindows().length;
      binding.hooks.postCallEvent(e, v);
      const after = binding.hooks.renderWindows();
      made.push(after.length - before === 1 && after[after.length - 1] === null);
    }
    report(made);`, { hooks: true });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], makes);
  const traced = r.lines.filter((l) => l.trim() === '>> Function [setup_video_preview_render_window] entered');
  assert.strictEqual(traced.length, 4);
});

test('windows are made whether or not the event reaches JavaScript', () => {
  const r = run_child(`
    binding.init('alice.0:1@s.example');
    const got = [];
    binding.registerEventCallback((e) => got.push(e));
    binding.hooks.postCallEvent(53, 'bob@s.example');
    binding.hooks.postCallEvent(51, 3);
    setImmediate(() => setImmediate(() => report({ got, windows: binding.hooks.renderWindows() })));`,
  { hooks: true });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], { got: [53, 51], windows: ['bob@s.example', null] });
});

test('an offer the engine sends sets up the preview window', () => {
  const r = run_child(`
    binding.init('1111.0:0@user.ko.example', false, false);
    binding.registerSignalingXmppCallback(() => {});
    // Registering installs the engine's call-event callback.
    binding.registerEventCallback(() => {});
    binding.start('15550002222.0:0@user.ko.example', 'CALL1', false, () => {
      report(binding.hooks.renderWindows());
      binding.end(true, null, 0, () => process.exit(0));
    });`, { hooks: true });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results[0], [null]);
});
