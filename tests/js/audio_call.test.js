'use strict';
// The first audio call: two node processes on the simulated machine in real
// time, a relay of our own between them, a file played into each microphone
// and what each speaker played measured against it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const ac = require('./support/audio_call.js');
const { run_child } = require('./support/run_child.js');

const build_dir = process.env.KO_BUILD_DIR;
const binding_path = process.env.KO_BINDING;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ko_audio_call_'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A second of tones, the other file shifted so that the mouth-to-ear delay
// is known: the measurement must undo the speakers' later (or earlier)
// start and find the delay itself, whichever side started first.
test('a recording is put on the talker\'s time line before its delay is found', () => {
  const t = ac.tools(build_dir);
  const sent = ac.prepare_sent(t, dir, 'align', { kind: 'tones' },
                               { lead_s: 0.5, judge_s: 3, seconds: 4 });
  const played = ac.read_wav(sent.file);
  const rate = played.rate;
  for (const [offset_ms, m2e_ms] of [[300, 80], [-150, 80], [40, 120]]) {
    // The listener's sample j is the talker's sample j + offset - m2e.
    const heard = path.join(dir, `heard_${offset_ms}.wav`);
    ac.write_wav(heard, rate, ac.shift_samples(played.samples, rate, m2e_ms - offset_ms));
    const first = (us) => ({ 'sim-mic': { first_us: us, frames: 1 },
                             'sim-speaker': { first_us: us, frames: 1 } });
    const call = { received: { callee: heard, caller: path.join(dir, 'none.wav') },
                   first: { caller: first(5e6), callee: first(5e6 + offset_ms * 1000) } };
    const [to_callee, to_caller] = ac.measure_call(t, call, { caller: sent, callee: sent });
    assert.equal(to_callee.status, 0, to_callee.why);
    assert.ok(Math.abs(to_callee.mouth_to_ear_ms - m2e_ms) < 1,
              `offset ${offset_ms}: ${to_callee.mouth_to_ear_ms} ms`);
    assert.ok(to_callee.segsnr_db > 60, `${to_callee.segsnr_db} dB`);
    assert.match(to_caller.why, /nothing heard by the caller/);
  }
});

// The jitter buffer grows by two frames half-way: each window is aligned
// on its own, so only the window the step falls in loses, where one
// alignment over the whole file would lose half of it; a silent recording
// is no measurement at all.
test('a delay that moves during the call costs only the window it moves in', () => {
  const t = ac.tools(build_dir);
  const sent = ac.prepare_sent(t, dir, 'drift', { kind: 'tones' },
                               { lead_s: 0.5, judge_s: 8.5, seconds: 9 });
  const { rate, samples } = ac.read_wav(sent.judged);
  const half = 4.3 * rate;
  const early = ac.shift_samples(samples.subarray(0, half), rate, 80);
  const late = ac.shift_samples(samples.subarray(half), rate, 120 - 80);
  const heard = new Int16Array(early.length + late.length);
  heard.set(early);
  heard.set(late, early.length);
  const file = ac.write_wav(path.join(dir, 'drift_heard.wav'), rate, heard);
  const whole = ac.compare(t, sent.judged, file);
  const windowed = ac.compare_windows(t, sent.judged, file);
  assert.equal(windowed.status, 0, windowed.why);
  assert.ok(windowed.segsnr_db > whole.segsnr_db + 20,
            `${windowed.segsnr_db} vs ${whole.segsnr_db}`);
  assert.ok([80, 120].some((d) => Math.abs(windowed.delay_ms - d) < 1), `${windowed.delay_ms}`);
  const silent = ac.write_wav(path.join(dir, 'silent.wav'), rate, new Int16Array(heard.length));
  const none = ac.compare_windows(t, sent.judged, silent);
  assert.equal(none.status, 4);
  assert.match(none.why, /received signal is silent/);
});

test('what each side shows is read from the module\'s output and log', () => {
  const first = ac.parse_first_samples(
    ' device manager creation success\n' +
    'sim endpoint sim-mic: first sample at 1200300 us, 160000 frames\n' +
    'sim endpoint sim-speaker: first sample at 1200450 us, 158400 frames\n' +
    'sim endpoint sim-mic: first sample at x us, 1 frames\n');
  assert.deepEqual(first, { 'sim-mic': { first_us: 1200300, frames: 160000 },
                            'sim-speaker': { first_us: 1200450, frames: 158400 } });
  // The newest of each figure wins; RTT comes from its own line.
  const logs = [
    '    RX pkt loss=9 (9.0%), dup=0 (0.0%), reorder=0 (0.0%)\n' +
    '    RX jitter     :   1.000   7.500  20.000   2.000   1.000',
    ' RTT delay(ms)     : min:  1.000 mean:  4.600 max:  9.000 last:  3.000 stddev:  1.000',
    '    RX pkt loss=2 (1.5%), dup=0 (0.0%), reorder=1 (0.5%)\n' +
    '    RX jitter     :   0.500   3.400   9.000   1.000   0.500',
  ];
  assert.deepEqual(ac.parse_stream_log(logs), { loss_pct: 1.5, jitter_ms: 3.4, rtt_ms: 4.6 });
  // The jitter buffer's summary: the newest one, its uniform delay's mean;
  // the path's delay is the mouth-to-ear delay without what the buffer held
  // beyond one frame on that mean.
  const jb = (avg) => `L3: 12:00:00.000 aud_str_1  JB summary (PJMedia):\n` +
    '  Config: prefetch (init/min/max)=0/1/80 max_frames=100 frame_size=20 ms\n' +
    '  size=2/eff=2 prefetch=0 level=1\n  delay (min/max/avg/dev)=20/40/22/5 ms\n' +
    `  delay_uniform (min/max/avg/dev)=0/160/${avg}/21 ms\n`;
  assert.deepEqual(ac.parse_jb_summary(['x\n', jb(137), 'y\n', jb(24)]), { uniform_avg_ms: 24 });
  assert.equal(ac.parse_jb_summary(logs), undefined);
  assert.equal(ac.path_delay_ms({ mouth_to_ear_ms: 230, jb: { uniform_avg_ms: 120 } }), 130);
  assert.equal(ac.path_delay_ms({ mouth_to_ear_ms: 120 }), 120);
  // Packets count the peers only, not the self record.
  const info = (sent, received, pkts) => ({
    bytes_sent: sent, bytes_received: received,
    participants: [{ is_self: 1, rx_audio_packet_count: 999 },
                   { is_self: 0, rx_audio_packet_count: pkts }] });
  const line = ac.stats_line('caller', info(6000, 4000, 150), info(3000, 1000, 100), logs, 1000);
  assert.equal(line, 'caller  stats: send  24.0 kbps  recv  24.0 kbps   50 pkt/s  loss  1.5 %  ' +
                     'jitter   3.4 ms  rtt   4.6 ms');
  assert.match(ac.stats_line('callee', null, null, [], 1000),
               /send {5}- kbps {2}recv {5}- kbps {4}- pkt\/s .* rtt {5}- ms$/);
  assert.deepEqual(ac.relay_flags({ drop: 5, delay: 100, reorder: 10, seed: 3 }),
                   ['--drop-percent', '5', '--delay-ms', '100', '--reorder-percent', '10',
                    '--seed', '3']);
  assert.throws(() => ac.relay_flags({ jitter: 5 }), /no relay fault "jitter"/);
});

// Without a call: the module's simulated microphone looped into its
// speaker by the test add-on. At exit the module must have closed the
// speaker's file (its header holding the length written) and printed each
// endpoint's first sample, so that the recording, put on the microphone's
// time line, gives the loop's own small delay and every sample back.
test('at exit the module leaves the speaker\'s file whole and each first sample', () => {
  const t = ac.tools(build_dir);
  const sent = ac.prepare_sent(t, dir, 'loop', { kind: 'tones' },
                               { lead_s: 0.2, judge_s: 1.2, seconds: 2 });
  const heard = path.join(dir, 'loop_heard.wav');
  const r = run_child(`
    binding.init('15550001111.0:0@user.ko.example', false, false);
    const loop = () => {
      const st = binding.hooks.loopSimAudio(1500);
      if (st === 70006) setTimeout(loop, 20);   // the machine is not installed yet
      else report({ st });
    };
    loop();`, { hooks: true, env: { KO_SIM_CAPTURE_WAV: sent.file, KO_SIM_RENDER_WAV: heard } });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.results, [{ st: 0 }], r.stdout);
  const first = ac.parse_first_samples(r.stdout);
  assert.ok(first['sim-mic'] && first['sim-speaker'], r.stdout);
  // About 1.5 s at 16 kHz each; the speaker a period or two behind.
  for (const ep of Object.values(first)) assert.ok(ep.frames > 20000, JSON.stringify(first));
  const b = fs.readFileSync(heard);
  assert.equal(b.readUInt32LE(40), b.length - 44, 'data length in the header');
  assert.equal(b.readUInt32LE(40) / 2, first['sim-speaker'].frames);
  const call = { received: { callee: heard, caller: path.join(dir, 'none.wav') },
                 first: { caller: first, callee: first } };
  const [d] = ac.measure_call(t, call, { caller: sent, callee: sent });
  assert.equal(d.status, 0, d.why);
  assert.ok(d.mouth_to_ear_ms > 0 && d.mouth_to_ear_ms < 60, `${d.mouth_to_ear_ms} ms`);
  assert.ok(d.segsnr_db > 60, `${d.segsnr_db} dB`);
});

const WINDOWS = ac.JUDGE_WINDOWS;

// The reference's figure for a sent file: bare libopus at the call's
// settings, with loss_pct of its packets lost; the lowest over four loss
// patterns, since the relay's losses fall elsewhere than any one pattern
// (over eight seeds, 5 % loss spreads a 6 s file's figure over about 4 dB).
function reference_db(t, sent, loss_pct) {
  const seeds = loss_pct ? [1, 2, 3, 4] : [1];
  return Math.min(...seeds.map((seed) => {
    const out = path.join(dir, `ref_${path.basename(sent.file)}_${loss_pct}_${seed}`);
    ac.opus_reference(t, sent.file, out, { ...ac.CALL_AUDIO, loss: loss_pct, seed });
    const r = ac.compare_windows(t, sent.judged, out, WINDOWS);
    assert.equal(r.status, 0, r.why);
    return r.segsnr_db;
  }));
}

test('an audio call is heard both ways through a clean, lossy, slow and reordering relay',
     async (t) => {
  const tools = ac.tools(build_dir);
  // Judged: the microphone's first 8.5 s, past 3 s of silence while the
  // media starts; the last 1.5 s may still be on its way (100 ms on the
  // relay, the jitter buffer) when the caller hangs up.
  const seconds = 10;
  const timing = { seconds: seconds + 4, judge_s: seconds - 1.5 };
  const sent = {
    caller: ac.prepare_sent(tools, dir, 'caller', { kind: 'tones' }, { ...timing, seed: 1 }),
    callee: ac.prepare_sent(tools, dir, 'callee', { kind: 'sweep' }, { ...timing, seed: 2 }),
  };
  const ref = {};
  for (const side of ['caller', 'callee']) {
    ref[side] = { clean: reference_db(tools, sent[side], 0),
                  loss5: reference_db(tools, sent[side], 5),
                  loss10: reference_db(tools, sent[side], 10) };
  }
  // [name, relay faults, segmental SNR floor (dB) of a direction from side]
  const rows = [
    // Echo cancellation, gain control and noise suppression are off and
    // every rate is 16 kHz: what the call adds to bare Opus is the jitter
    // buffer, the bridge and the devices, which change no sample on a clean
    // path; the 3 dB is the slack for the start-up and the
    // encoder's complexity following its encode time.
    ['clean', {}, (side) => ref[side].clean - 3],
    // The relay drops 5 %: at best the receiver repairs as the reference
    // with the same loss does; 2 dB below the worst of its four patterns
    // for RTCP and the jitter buffer's own concealment around a gap.
    ['5 % loss', { drop: 5, seed: 11 }, (side) => ref[side].loss5 - 2],
    // A delay alone changes no sample: held to the clean floor.
    ['100 ms delay', { delay: 100 }, (side) => ref[side].clean - 3],
    // A reordered packet comes one packet late; until the jitter buffer has
    // grown for it, it is concealed like a lost one. Never worse than
    // losing every reordered packet: 10 % loss's floor.
    ['10 % reorder', { reorder: 10, seed: 12 }, (side) => ref[side].loss10 - 2],
  ];
  // Every row's media goes through the relay, the clean one included, so
  // that the delay row is compared with a call on the same path. The delay
  // figures are the path's: without what the receiver's jitter buffer grew
  // in that call (ac.path_delay_ms; the files here are voiced throughout, so
  // it never sheds).
  const measured = {};
  const run_row = async (faults) => {
    const call_dir = fs.mkdtempSync(path.join(dir, 'call_'));
    const call = await ac.run_audio_call({ binding_path, build_dir, dir: call_dir, seconds,
                                          faults, relay_only: true,
                                          caller_wav: sent.caller.file,
                                          callee_wav: sent.callee.file });
    return { call, dirs: ac.measure_call(tools, call, sent, WINDOWS) };
  };
  for (const [name, faults, floor] of rows) {
    await t.test(name, async (st) => {
      const { call, dirs } = await run_row(faults);
      assert.deepEqual(call.ended, [0, 0], 'both sides end in None');
      // On a failure, each side's relay election and its last errors,
      // warnings and state lines.
      const election = /latenc|elect|relay active|relay info|not found|Peer id/i;
      const tail = (side) => [
        ...call.logs[side].filter((l) => /^L[1-4]:/.test(l) && election.test(l)).slice(0, 40),
        ...call.logs[side].filter((l) => /^L[123]:/.test(l)).slice(-25),
      ].map((l) => `${side}: ${l.trim().slice(0, 200)}`);
      st.after(() => {
        if (!measured[name])
          for (const side of ['caller', 'callee']) tail(side).forEach((l) => st.diagnostic(l));
      });
      for (const d of dirs) {
        const from = d.name.split(' ')[0];
        assert.equal(d.status, 0, `${d.name}: ${d.why}`);
        assert.ok(d.jb, `${d.name}: the receiver's jitter buffer summary`);
        st.diagnostic(`${d.name}: mouth-to-ear ${d.mouth_to_ear_ms.toFixed(1)} ms (jitter ` +
                      `buffer ${d.jb.uniform_avg_ms} ms on average), segmental SNR ` +
                      `${d.segsnr_db.toFixed(1)} dB (floor ${floor(from).toFixed(1)})`);
        assert.ok(d.segsnr_db >= floor(from),
                  `${d.name}: ${d.segsnr_db} dB below ${floor(from)} dB`);
        // Device buffers, a capture frame, the 20 ms packet, the jitter
        // buffer's usual frame or two and the bridge's tick on each side
        // stay well under 150 ms on loopback, plus what the relay holds a
        // packet; a buffer that waited for late packets holds its elastic
        // minimum (100 ms) and what came during the wait, 200 ms at most.
        const limit = 150 + (faults.delay || 0) + 200;
        assert.ok(d.mouth_to_ear_ms > 0 && d.mouth_to_ear_ms < limit,
                  `${d.name}: mouth-to-ear ${d.mouth_to_ear_ms} ms, not under ${limit}`);
      }
      measured[name] = dirs.map((d) => ac.path_delay_ms(d));
    });
  }
  // The relay holds every datagram 100 ms: each direction's delay grows by
  // that. 30 ms allows a frame or so of settling on either side.
  // A buffer that grew part-way through a call holds more in the judged
  // windows than its mean over the call says: when the pair misses, it is
  // measured once more (a fault of the path misses both times).
  await t.test('100 ms delay: each direction 100 ms later than the clean call', async (st) => {
    assert.ok(measured.clean && measured['100 ms delay'], 'both calls ran');
    const misses = (m) => [0, 1].filter((k) => Math.abs(m.delayed[k] - m.clean[k] - 100) > 30);
    let m = { clean: measured.clean, delayed: measured['100 ms delay'] };
    if (misses(m).length) {
      st.diagnostic(`moved by ${[0, 1].map((k) => m.delayed[k] - m.clean[k]).join(', ')} ms; ` +
                    'measuring the pair again');
      const path = async (faults) => (await run_row(faults)).dirs.map((d) => {
        assert.equal(d.status, 0, `${d.name}: ${d.why}`);
        return ac.path_delay_ms(d);
      });
      m = { clean: await path({}), delayed: await path({ delay: 100 }) };
    }
    for (const k of misses(m)) {
      assert.fail(`direction ${k}: delay moved by ${m.delayed[k] - m.clean[k]} ms`);
    }
  });
});

test('the demo prints a line a second per side and a verdict per direction', () => {
  const demo = path.join(__dirname, '../../tools/demo_call.js');
  const out = path.join(dir, 'demo');
  const r = spawnSync(process.execPath, [demo, binding_path, 'audio', '--seconds', '6',
                                         '--out', out],
                      { encoding: 'utf8', timeout: 120000, env: { ...process.env } });
  const lines = r.stdout.split('\n');
  for (const side of ['caller', 'callee']) {
    const stats = lines.filter((l) => new RegExp(`^ *\\d+ ms {2}${side} {2}stats: send `).test(l));
    assert.equal(stats.length, 6, `${side}: ${r.stdout}`);
  }
  const times = lines.map((l) => l.match(/^ *(\d+) ms /)).filter(Boolean).map((m) => Number(m[1]));
  assert.deepEqual(times, [...times].sort((a, b) => a - b), 'time order');
  const verdicts = lines.filter((l) => /^ {3}(caller -> callee|callee -> caller): /.test(l));
  assert.equal(verdicts.length, 2, r.stdout);
  const heard = verdicts.every((l) => /mouth-to-ear .* segmental SNR/.test(l));
  assert.ok(heard, verdicts.join('\n'));
  // The call table above holds the thresholds; a demo call whose jitter
  // buffer grew part-way (a stall, under a sanitizer) may miss its delay
  // check, and its exit must then say so.
  const failed = verdicts.some((l) => /FAILED/.test(l));
  assert.equal(r.status, failed ? 1 : 0, r.stdout + r.stderr);
});
