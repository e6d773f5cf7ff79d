'use strict';
// The reference program the call's audio is judged against: bare libopus at
// the call's settings, its output lined up with its input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const ac = require('./support/audio_call.js');

const t = ac.tools(process.env.KO_BUILD_DIR);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ko_opus_ref_'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const ref = (...args) => spawnSync(t.opus_ref, args, { encoding: 'utf8', env: ac.tool_env() });

test('the reference lines up with its input, and loss lowers its figure', () => {
  const sent = ac.gen_wav(t, path.join(dir, 'tones.wav'), 'tones', 4, 3);
  const run = (name, extra) => {
    const out = path.join(dir, `${name}.wav`);
    const r = ref(sent, out, '--bitrate', '24000', '--frame-ms', '20', '--complexity', '5',
                  ...extra);
    assert.equal(r.status, 0, r.stderr);
    // Same rate and length: the look-ahead is taken off, the tail flushed.
    const a = ac.read_wav(sent), b = ac.read_wav(out);
    assert.equal(b.rate, a.rate);
    assert.equal(b.samples.length, a.samples.length);
    return ac.compare(t, sent, out);
  };
  const clean = run('clean', []);
  // Sample-exact alignment; tones through 24 kbps wideband Opus keep well
  // above 15 dB (about 21 dB here), far from a misaligned copy's few dB.
  assert.equal(clean.status, 0, clean.why);
  assert.ok(Math.abs(clean.delay_ms) < 0.5, `delay ${clean.delay_ms} ms`);
  assert.ok(clean.segsnr_db > 15, `clean ${clean.segsnr_db} dB`);
  // One packet in ten lost: concealment costs several dB, the same seed the
  // same figure.
  const lossy = run('lossy', ['--loss-percent', '10', '--seed', '4']);
  const again = run('again', ['--loss-percent', '10', '--seed', '4']);
  assert.ok(lossy.segsnr_db < clean.segsnr_db - 3, `${lossy.segsnr_db} vs ${clean.segsnr_db}`);
  assert.equal(again.segsnr_db, lossy.segsnr_db);
});

test('bad settings and unusable files are refused with their exit codes', () => {
  const good = ac.gen_wav(t, path.join(dir, 'g.wav'), 'sweep', 1);
  const odd_rate = ac.gen_wav(t, path.join(dir, 'odd.wav'), 'sweep', 1, 1, 44100);
  const out = path.join(dir, 'out.wav');
  const base = ['--bitrate', '24000', '--frame-ms', '20'];
  const cases = [
    // [arguments, exit code, stderr]
    [[good, out, '--bitrate', '24000'], 2, /--frame-ms wanted/],
    [[good, out, '--bitrate', '24000', '--frame-ms', '30'], 2, /--frame-ms 30 refused/],
    [[good, out, '--bitrate', '2000', '--frame-ms', '20'], 2, /--bitrate 2000 refused/],
    [[good, out, ...base, '--fec', '2'], 2, /--fec 2 refused/],
    [[good, out, ...base, '--seed'], 2, /without its value/],
    [[path.join(dir, 'missing.wav'), out, ...base], 3, /cannot read/],
    [[odd_rate, out, ...base], 3, /44100 Hz is not an Opus rate/],
    [[out + '.none', out, ...base], 3, /cannot read/],
  ];
  for (const [args, status, why] of cases) {
    const r = ref(...args);
    assert.equal(r.status, status, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, why);
  }
  fs.writeFileSync(path.join(dir, 'text.wav'), 'RIFF....WAVEnot a chunk');
  const r = ref(path.join(dir, 'text.wav'), out, ...base);
  assert.equal(r.status, 3);
  assert.match(r.stderr, /no data chunk|short format/);
});
