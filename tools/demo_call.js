'use strict';
// Runs one-to-one calls between two node processes that each load the
// module as their own user, with this process relaying the stanzas as the
// messaging server, and prints each side's events as they happen.
//
//   node tools/demo_call.js [path/to/binding.node] [audio|answered|answered_single_device|
//                           rejected|missed ...] [audio options]
//
// "audio" (the default) is one answered call that carries audio: each side
// runs the simulated machine in real time, its microphone playing a file
// (generated: tones for the caller, a sweep for the callee; or the user's,
// 16-bit mono at 16 kHz) and its speaker recording, over a relay of our own
// on loopback. Besides the events it prints a line a second per side and,
// at the end, per direction, the mouth-to-ear delay and the segmental SNR
// against their thresholds; a failed check exits 1. Audio options:
//   --seconds N             how long the call stays up once answered (10)
//   --caller-wav F, --callee-wav F   the microphones' files
//   --caller-kind K, --callee-kind K tones|sweep|noise when generated
//   --drop P, --delay MS, --reorder P, --seed N   the relay's faults
//   --out DIR               where the files go (a fresh temporary folder)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tp = require('../tests/js/support/two_party.js');
const ac = require('../tests/js/support/audio_call.js');

const AUDIO_OPTIONS = ['--seconds', '--caller-wav', '--callee-wav', '--caller-kind',
                       '--callee-kind', '--drop', '--delay', '--reorder', '--seed', '--out'];
const args = process.argv.slice(2);
const options = {};
const positional = [];
for (let i = 0; i < args.length; ++i) {
  if (AUDIO_OPTIONS.includes(args[i]) && i + 1 < args.length) options[args[i].slice(2)] = args[++i];
  else positional.push(args[i]);
}
const module_arg = positional.find((a) => a.endsWith('.node'));
const binding_path = path.resolve(module_arg || process.env.KO_BINDING ||
                                  path.join(__dirname, '../build/binding/binding.node'));
const build_dir = process.env.KO_BUILD_DIR || path.dirname(path.dirname(binding_path));
const chosen = positional.filter((a) => a !== module_arg);
const flows = chosen.length ? chosen : ['audio'];
const TITLES = {
  audio: 'an answered call that carries audio both ways, then the caller hangs up',
  answered: 'the callee (multi-device) answers, then the caller hangs up',
  answered_single_device: 'a single-device callee accepts without a preaccept; the accept answers the call',
  rejected: 'the callee rejects the call',
  missed: 'the caller gives up before the callee answers',
};
const ENOTSUP = 70012;

let t0 = Date.now();
const stamp = () => `${String(Date.now() - t0).padStart(6)} ms`;
const line = (side, what, state) =>
  console.log(`${stamp()}  ${side.padEnd(6)}  ${what.padEnd(44)}  ${state ?? ''}`);

const hooks = {
  on_event: (party, e) => {
    let what = e.name.replace(/^EVENT: /, '');
    if (e.id === tp.EV.CALL_STATE_CHANGED && e.payload)
      what += ` -> ${tp.state_name(e.payload.call_state)}`;
    line(party.side, what, tp.state_name(e.state));
  },
  on_pass: (s) => line('server', `${s.tag} stanza, ${s.from} -> ${s.to}`),
};

// The thresholds the audio call is held to. Mouth-to-ear: the device
// buffers, a frame of capture, the packet's 20 ms, the jitter buffer and the
// bridge's tick on both sides stay well under 150 ms on loopback; the
// relay's delay adds to it. What the receiver's jitter buffer grew beyond
// its usual frame in this call (after a loss or a stall) is shown and left
// out (ac.path_delay_ms). Quality: the same file through bare libopus at
// the call's settings (and the relay's loss rate), 3 dB of slack on a clean
// relay, 6 dB with faults (concealment, and late packets the jitter buffer
// must stretch over, differ from the reference's ideal repair).
function audio_checks(d, faults, reference_db) {
  const max_delay = 150 + (Number(faults.delay) || 0);
  const slack = Object.keys(faults).some((k) => k !== 'seed' && Number(faults[k]) > 0) ? 6 : 3;
  const path_ms = ac.path_delay_ms(d);
  return [
    { what: 'mouth-to-ear', value: d.mouth_to_ear_ms, unit: 'ms', limit: max_delay,
      note: `jitter buffer grew ${ac.grown_jb_ms(d).toFixed(0)} ms`,
      ok: d.mouth_to_ear_ms !== undefined && path_ms < max_delay, rel: 'path under' },
    { what: 'segmental SNR', value: d.segsnr_db, unit: 'dB', limit: reference_db - slack,
      ok: d.segsnr_db !== undefined && d.segsnr_db >= reference_db - slack, rel: 'at least' },
  ];
}

async function run_audio() {
  console.log(`\n== audio: ${TITLES.audio}`);
  const seconds = Number(options.seconds || 10);
  if (!(seconds >= 6 && seconds <= 600)) throw new Error('--seconds wants 6..600');
  const faults = {};
  for (const k of ['drop', 'delay', 'reorder', 'seed'])
    if (options[k] !== undefined) faults[k] = Number(options[k]);
  const t = ac.tools(build_dir);
  const dir = options.out ? path.resolve(options.out)
                          : fs.mkdtempSync(path.join(os.tmpdir(), 'ko_demo_audio_'));
  fs.mkdirSync(dir, { recursive: true });
  // Judged: what the microphones played before the last 1.5 s of the call,
  // which may still be on its way when the caller hangs up.
  const timing = { seconds: seconds + 4, judge_s: seconds - 1.5 };
  const source = (side, kind) => (options[`${side}-wav`] ? { file: options[`${side}-wav`] }
                                                       : { kind: options[`${side}-kind`] || kind });
  const sent = {
    caller: ac.prepare_sent(t, dir, 'caller', source('caller', 'tones'), { ...timing, seed: 1 }),
    callee: ac.prepare_sent(t, dir, 'callee', source('callee', 'sweep'), { ...timing, seed: 2 }),
  };
  console.log(`files in ${dir}; relay faults ${JSON.stringify(faults)}`);
  console.log(`${'time'.padStart(9)}  ${'side'.padEnd(6)}  ${'event'.padEnd(44)}  state`);
  t0 = Date.now();
  const call = await ac.run_audio_call({
    binding_path, build_dir, dir, seconds, faults, hooks,
    caller_wav: sent.caller.file, callee_wav: sent.callee.file,
    on_line: (kind, text) =>
      console.log(`${stamp()}  ${kind === 'step' ? `demo    -- ${text}` : text}`),
  });
  console.log(`   caller ${tp.state_name(call.ended[0])}, callee ${tp.state_name(call.ended[1])}`);
  let ok = call.ended.every((s) => s === 0);
  const loss = Number(faults.drop) || 0;
  for (const d of ac.measure_call(t, call, sent, ac.JUDGE_WINDOWS)) {
    const from = d.name.split(' ')[0];
    const ref = ac.compare_windows(t, sent[from].judged, ac.opus_reference(
      t, sent[from].file, path.join(dir, `${from}_reference.wav`), { ...ac.CALL_AUDIO, loss }),
                                   ac.JUDGE_WINDOWS);
    if (d.status !== 0 && d.status !== 1) {
      console.log(`   ${d.name}: not measured: ${d.why}`);
      ok = false;
      continue;
    }
    const checks = audio_checks(d, faults, ref.segsnr_db);
    const text = checks.map((c) => `${c.what} ${c.value.toFixed(1)} ${c.unit} ` +
                                    `(${c.note ? `${c.note}; ` : ''}` +
                                    `${c.rel} ${c.limit.toFixed(1)}: ${c.ok ? 'ok' : 'FAILED'})`);
    console.log(`   ${d.name}: ${text.join(', ')}; reference ${ref.segsnr_db.toFixed(1)} dB`);
    ok = ok && checks.every((c) => c.ok);
  }
  return ok;
}

async function run(flow) {
  if (flow === 'audio') return run_audio();
  if (!tp.FLOWS[flow]) {
    throw new Error(`no call flow "${flow}" (audio, ${Object.keys(tp.FLOWS).join(', ')})`);
  }
  console.log(`\n== ${flow}: ${TITLES[flow]}`);
  console.log(`${'time'.padStart(9)}  ${'side'.padEnd(6)}  ${'event'.padEnd(44)}  state`);
  const parties = await tp.start_parties(binding_path, hooks, tp.MODES[flow]);
  const { caller, callee, ready } = parties;
  try {
    if (ready.some((r) => r.probe === ENOTSUP))
      throw new Error('this build of the module does not reach the engine with incoming stanzas yet');
    t0 = Date.now();
    const mode = (p) => (p.multi_device ? 'multi-device' : 'single-device');
    line('demo', `${tp.CALLER} (${mode(caller)}) calls ${tp.CALLEE} (${mode(callee)})`);
    const out = await tp.FLOWS[flow](parties, `5A7E0000000000000000000000DE40${flows.indexOf(flow)}0`,
                                     (step) => line('demo', `-- ${step}`));
    const ok = out.ended.every((s) => s === 0);
    console.log(`   caller ${tp.state_name(out.ended[0])}, callee ${tp.state_name(out.ended[1])}` +
                ` (${caller.events.length} and ${callee.events.length} events)`);
    return ok;
  } finally {
    await Promise.all([caller.quit(), callee.quit()]);
  }
}

(async () => {
  let ok = true;
  for (const f of flows) ok = (await run(f)) && ok;
  process.exitCode = ok ? 0 : 1;
})().catch((e) => {
  console.error(`demo failed: ${e.message}`);
  process.exitCode = 1;
});
