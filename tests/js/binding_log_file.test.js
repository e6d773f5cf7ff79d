'use strict';
// The log file: opened by the first line, emptied by end, moved by
// setLogPath only when it is next opened.
const test = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');
const { run_child } = require('./support/run_child.js');

function temp_dir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ko-log-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('engine lines reach the file and the logging callback; end empties the file', (t) => {
  const dir = temp_dir(t);
  const log = path.join(dir, 'voip.log');
  const body = `const fs = require('fs'), log = ${JSON.stringify(log)};
    const seen = [];
    binding.setLogPath(log);
    binding.registerLoggingCallback((level, text) => seen.push([typeof level, typeof text, text]));
    binding.init('a@s', false);
    binding.mute(true, () => {
      const before_end = fs.readFileSync(log, 'utf8');
      binding.end(false, null, undefined, (s) => {
        const after_end = fs.readFileSync(log, 'utf8');
        binding.mute(false, () => {
          setImmediate(() => report({ before_end, after_end, status: typeof s,
                                      again: fs.readFileSync(log, 'utf8'), seen }));
        });
      });
    });`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  const { before_end, after_end, again, seen, status } = r.results[0];
  assert.strictEqual(status, 'number');
  // Level-prefixed lines, each written with one more line end.
  const mute_line = before_end.split('\n').find((l) => l.includes('ko_call_mute'));
  assert.match(mute_line, /^L[0-6]:/);
  assert.ok(before_end.includes(mute_line + '\n\n'));
  assert.strictEqual(after_end, '');
  assert.ok(again.includes('ko_call_mute'));
  assert.ok(!again.includes('binding_init'));
  // The callback saw the same lines, as numbers and texts.
  assert.ok(seen.some(([lt, tt, text]) => lt === 'number' && tt === 'string' &&
                      text.includes('ko_call_mute')));
  const opens = r.lines.filter((l) => l === 'Open voip log file ').length;
  assert.strictEqual(opens, 2);
  assert.ok(r.lines.includes('Clean up voip log file '));
});

test('no logging callback, no file; a new path is taken at the next opening', (t) => {
  const dir = temp_dir(t);
  const first = path.join(dir, 'first.log');
  const second = path.join(dir, 'second.log');
  const body = `const fs = require('fs');
    const read = (p) => fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : null;
    binding.setLogPath(${JSON.stringify(first)});
    binding.init('a@s', false);
    binding.mute(true, () => {
      const unregistered = read(${JSON.stringify(first)});
      binding.registerLoggingCallback(() => {});
      binding.mute(true, () => {
        binding.setLogPath(${JSON.stringify(second)});
        binding.mute(false, () => {
          const second_before_end = read(${JSON.stringify(second)});
          binding.end(false, undefined, 0, () => {
            const first_after = read(${JSON.stringify(first)});
            binding.mute(true, () => report({ unregistered, second_before_end, first_after,
                                              second_after: read(${JSON.stringify(second)}) }));
          });
        });
      });
    });`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  const v = r.results[0];
  assert.strictEqual(v.unregistered, null);
  assert.strictEqual(v.second_before_end, null);
  // end empties the file at the path in force then; the old file keeps
  // what was written while it was open.
  assert.ok(v.first_after.includes('ko_call_mute'));
  assert.ok(v.second_after.includes('ko_call_mute'));
});

test('an unusable path drops file lines but keeps trying', (t) => {
  const dir = temp_dir(t);
  const body = `binding.setLogPath(${JSON.stringify(path.join(dir, 'missing', 'voip.log'))});
    binding.registerLoggingCallback(() => {});
    binding.init('a@s', false);
    binding.mute(true, () => binding.mute(false, () => report('done')));`;
  const r = run_child(body);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.results, ['done']);
  assert.ok(r.lines.filter((l) => l === 'Open voip log file ').length >= 2);
});

test('a line is read by its length, cut at a zero byte and never past its end', (t) => {
  // [bytes of the Buffer, length handed over, the line both the file and the
  // callback show]. Each Buffer is its own allocation of exactly its size,
  // so a read past it is caught under ASan.
  const cases = [
    { name: 'bytes after the length', bytes: 'Q1:abcXYZ', len: 6, want: 'Q1:abc' },
    { name: 'no zero byte anywhere', bytes: 'Q2:whole-line', len: 13, want: 'Q2:whole-line' },
    { name: 'a zero byte inside the length', bytes: 'Q3:a\u0000b', len: 6, want: 'Q3:a' },
  ];
  const dir = temp_dir(t);
  const log = path.join(dir, 'voip.log');
  const body = `const seen = [];
    binding.setLogPath(${JSON.stringify(log)});
    binding.registerLoggingCallback((level, text) => {
      if (/^Q\\d:/.test(text)) seen.push([level, text]);
    });
    binding.init('a@s', false);
    const cases = ${JSON.stringify(cases)};
    for (const [i, c] of cases.entries()) {
      const buf = Buffer.allocUnsafeSlow(Buffer.byteLength(c.bytes));
      buf.write(c.bytes);
      binding.hooks.logLine(i, buf, c.len);
    }
    (function wait() {
      if (seen.length < cases.length) return setImmediate(wait);
      report({ seen, file: require('fs').readFileSync(${JSON.stringify(log)}, 'latin1') });
    })();`;
  const r = run_child(body, { hooks: true });
  assert.strictEqual(r.status, 0, r.stderr);
  const { seen, file } = r.results[0];
  assert.deepStrictEqual(seen, cases.map((c, i) => [i, c.want]));
  const written = file.split('\n').filter((l) => /^Q\d:/.test(l));
  assert.deepStrictEqual(written, cases.map((c) => c.want));
});
