'use strict';
// One audio call between two node processes, each loading the module as its
// own user on the simulated machine in real time: the caller's microphone
// plays one WAV file and the callee's another, each speaker writes what it
// heard, the relay between them (ko_relay on loopback) drops, delays or
// reorders packets as told. Afterwards each direction's recording is
// measured against what was sent (ko_audio_compare: delay by
// cross-correlation, segmental SNR after a least-squares gain). Shared by
// the demo and the JavaScript tests.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tp = require('./two_party.js');

// The call's audio settings. Device, bridge and codec all run at 16 kHz
// (the module reports one device rate, 16000, and the default negotiated
// mask is 8 and 16 kHz), so no resampler sits in the path; echo
// cancellation, gain control and noise suppression are off so what is
// heard is the codec's and the network's doing alone. The reference
// program runs Opus at the same rate, bitrate, frame length, complexity
// and FEC.
const CALL_AUDIO = { rate: 16000, bitrate: 24000, frame_ms: 20, complexity: 5, fec: 1 };
// relay_only: media goes through the relay, never peer to peer (on
// loopback the two sides find each other directly, and the relay's faults
// would then touch only the set-up); the callee elects the relay from the
// caller's latencies, the default election.
const call_settings = (a = CALL_AUDIO, relay_only = false) => JSON.stringify({
  aec: { enable: '0' }, agc: { enable: '0' }, ns: { enable: '0' },
  ...(relay_only ? { options: { disable_p2p: '1' } } : {}),
  encode: { bitrate: String(a.bitrate), frame_ms: String(a.frame_ms),
            sampling_rate: String(a.rate), complexity: String(a.complexity),
            fec: a.fec ? '1' : '0' },
});

// The tools' environment: a sanitizer runtime preloaded for node (the
// module's) would clash with the one each tool links itself.
function tool_env() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

function tools(build_dir) {
  const t = {
    relay: path.join(build_dir, 'tools/relay/ko_relay'),
    gen: path.join(build_dir, 'tools/audio_compare/ko_audio_gen'),
    compare: path.join(build_dir, 'tools/audio_compare/ko_audio_compare'),
    opus_ref: path.join(build_dir, 'tools/opus_ref/ko_opus_ref'),
  };
  for (const [name, file] of Object.entries(t))
    if (!fs.existsSync(file)) throw new Error(`${name} not built: ${file}`);
  return t;
}

// ------------------------------------------------------------- the relay

// The relay's fault flags from a row such as { drop: 5, delay: 100 }.
function relay_flags(faults = {}) {
  const names = { drop: '--drop-percent', delay: '--delay-ms', reorder: '--reorder-percent',
                  seed: '--seed' };
  const flags = [];
  for (const [k, v] of Object.entries(faults)) {
    if (!names[k]) throw new Error(`no relay fault "${k}"`);
    flags.push(names[k], String(v));
  }
  return flags;
}

// Starts ko_relay on loopback; resolves with its UDP port and a stop().
function start_relay(relay_path, faults = {}) {
  const child = spawn(relay_path, ['--ip', '127.0.0.1', '--udp-port', '0', '--tcp-port', '0',
                                   ...relay_flags(faults)],
                      { stdio: ['ignore', 'pipe', 'pipe'], env: tool_env() });
  let out = '';
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  // A parent that ends without stopping it takes it along.
  const on_exit = () => child.kill('SIGTERM');
  process.on('exit', on_exit);
  exited.then(() => process.off('exit', on_exit));
  return new Promise((resolve, reject) => {
    const guard = setTimeout(() => {
      stop();
      reject(new Error(`the relay did not start: ${out}`));
    }, 5000);
    const on_data = (d) => {
      out += d;
      const m = out.match(/^relay listening udp=(\d+) /m);
      if (m) {
        clearTimeout(guard);
        resolve({ port: Number(m[1]), stop, output: () => out });
      }
    };
    child.stdout.on('data', on_data);
    child.stderr.on('data', (d) => { out += d; });
    exited.then((e) => {
      clearTimeout(guard);
      reject(new Error(`the relay exited (${e.code}): ${out}`));
    });
  });
}

// ------------------------------------------------------- files and figures

// 16-bit mono PCM WAV, whole: { rate, samples (Int16Array) }. A data chunk
// longer than the file is cut to what is there.
function read_wav(file) {
  const b = fs.readFileSync(file);
  if (b.length < 12 || b.toString('latin1', 0, 4) !== 'RIFF' ||
      b.toString('latin1', 8, 12) !== 'WAVE')
    throw new Error(`${file}: not a WAV file`);
  let rate = 0;
  for (let pos = 12; pos + 8 <= b.length;) {
    const id = b.toString('latin1', pos, pos + 4);
    const size = b.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ') {
      if (b.readUInt16LE(body) !== 1 || b.readUInt16LE(body + 2) !== 1 ||
          b.readUInt16LE(body + 14) !== 16)
        throw new Error(`${file}: not 16-bit mono PCM`);
      rate = b.readUInt32LE(body + 4);
    } else if (id === 'data') {
      const n = Math.floor(Math.min(size, b.length - body) / 2);
      const samples = new Int16Array(n);
      for (let i = 0; i < n; ++i) samples[i] = b.readInt16LE(body + 2 * i);
      return { rate, samples };
    }
    pos = body + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

function write_wav(file, rate, samples) {
  const b = Buffer.alloc(44 + samples.length * 2);
  b.write('RIFF', 0, 'latin1');
  b.writeUInt32LE(36 + samples.length * 2, 4);
  b.write('WAVEfmt ', 8, 'latin1');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'latin1');
  b.writeUInt32LE(samples.length * 2, 40);
  for (let i = 0; i < samples.length; ++i) b.writeInt16LE(samples[i], 44 + 2 * i);
  fs.writeFileSync(file, b);
  return file;
}

// shift_ms of silence put in front (positive) or cut off (negative).
function shift_samples(samples, rate, shift_ms) {
  const n = Math.round(Math.abs(shift_ms) * rate / 1000);
  if (shift_ms < 0) return samples.subarray(Math.min(n, samples.length));
  const out = new Int16Array(samples.length + n);
  out.set(samples, n);
  return out;
}

// What a side's microphone plays: lead_s of silence, while the call sets
// up its media (relay binding, retried when the relay drops), then the
// signal (a generated kind, or the user's file at
// the call's rate); and the part of it that is judged: what the
// microphone played before judge_s, by when the call still runs, so
// neither the start-up nor the hang-up counts against the call.
function prepare_sent(t, dir, name, source, { lead_s = 3, judge_s, seconds, seed = 1 }) {
  const raw = path.join(dir, `${name}_signal.wav`);
  const signal = source.file
    ? read_wav(source.file)
    : read_wav(gen_wav(t, raw, source.kind, seconds - lead_s, seed));
  if (signal.rate !== CALL_AUDIO.rate)
    throw new Error(`${source.file}: ${signal.rate} Hz; the call runs at ${CALL_AUDIO.rate} Hz`);
  const played = shift_samples(signal.samples, signal.rate, lead_s * 1000);
  const file = write_wav(path.join(dir, `${name}_sent.wav`), signal.rate, played);
  const judged = write_wav(path.join(dir, `${name}_judged.wav`), signal.rate,
                           played.subarray(0, Math.min(played.length, judge_s * signal.rate)));
  return { file, judged };
}

function gen_wav(t, file, kind, seconds, seed = 1, rate = CALL_AUDIO.rate) {
  const r = spawnSync(t.gen, [file, '--kind', kind, '--rate', String(rate),
                              '--seconds', String(seconds), '--seed', String(seed)],
                      { encoding: 'utf8', env: tool_env() });
  if (r.status !== 0) throw new Error(`ko_audio_gen ${kind}: ${r.stderr}`);
  return file;
}

// The reference: the sent file through bare libopus at the call's
// settings; a.loss (percent) loses packets at random, a.seed picks which.
function opus_reference(t, sent, out, a = CALL_AUDIO) {
  const loss = a.loss ? ['--loss-percent', String(a.loss), '--seed', String(a.seed || 1)] : [];
  const r = spawnSync(t.opus_ref, [sent, out, '--bitrate', String(a.bitrate),
                                   '--frame-ms', String(a.frame_ms),
                                   '--complexity', String(a.complexity), '--fec', String(a.fec),
                                   ...loss],
                      { encoding: 'utf8', env: tool_env() });
  if (r.status !== 0) throw new Error(`ko_opus_ref: ${r.stderr}`);
  return out;
}

// ko_audio_compare's figures, and why nothing could be measured (exit 4:
// silence, no peak), or the failed check's text.
function parse_compare(status, stdout, stderr) {
  const figures = {};
  for (const m of stdout.matchAll(/^(\w+)=(-?[\d.]+)$/gm)) figures[m[1]] = Number(m[2]);
  return { status, ...figures, why: stderr.replace(/^ko_audio_compare: /gm, '').trim() };
}

function compare(t, sent, received, opts = {}) {
  const args = [sent, received];
  if (opts.max_delay_ms !== undefined) args.push('--max-delay-ms', String(opts.max_delay_ms));
  if (opts.threshold_db !== undefined) args.push('--threshold-db', String(opts.threshold_db));
  const r = spawnSync(t.compare, args, { encoding: 'utf8', env: tool_env() });
  return parse_compare(r.status, r.stdout || '', r.stderr || '');
}

// ------------------------------------------------------- what a side shows

// The module's line at exit for each default endpoint of the simulated
// machine: its first sample on the machine's monotonic clock.
function parse_first_samples(output) {
  const out = {};
  for (const m of output.matchAll(/^sim endpoint (\S+): first sample at (\d+) us, (\d+) frames$/gm))
    out[m[1]] = { first_us: Number(m[2]), frames: Number(m[3]) };
  return out;
}

// The latest figures of the engine's stream statistics log (written on
// RTCP reports every few seconds): receive loss, jitter, RTT in ms.
function parse_stream_log(logs) {
  const found = {};
  for (let i = logs.length - 1; i >= 0; --i) {
    const text = logs[i];
    let m;
    if (found.loss_pct === undefined && (m = text.match(/RX pkt loss=\d+ \(\s*([\d.]+)%\)/)))
      found.loss_pct = Number(m[1]);
    if (found.jitter_ms === undefined &&
        (m = text.match(/RX jitter\s*:\s*[-\d.]+\s+([-\d.]+)/)))
      found.jitter_ms = Number(m[1]);
    if (found.rtt_ms === undefined && (m = text.match(/RTT delay\(ms\)\s*:.*?mean:\s*([-\d.]+)/)))
      found.rtt_ms = Number(m[1]);
    if (Object.keys(found).length === 3) break;
  }
  return found;
}

const fixed = (v, digits, width) =>
  (v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits)).padStart(width);

// The audio packets a side has had from its peers, by the call information.
const rx_packets = (info) => (info && Array.isArray(info.participants)
  ? info.participants.reduce((a, p) => a + (p.is_self ? 0 : p.rx_audio_packet_count || 0), 0)
  : undefined);

// One line of a side's second: kbps and received packets a second from the
// call information's counters since the last line, the rest from the
// stream statistics log.
function stats_line(side, info, prev, logs, ms) {
  const rate = (now, was, unit) => (info && prev ? (now - was) * unit / ms : undefined);
  const send = rate(info && info.bytes_sent, prev && prev.bytes_sent, 8);
  const recv = rate(info && info.bytes_received, prev && prev.bytes_received, 8);
  const pkts = rate(rx_packets(info), rx_packets(prev), 1000);
  const s = parse_stream_log(logs);
  return `${side.padEnd(6)}  stats: send ${fixed(send, 1, 5)} kbps  ` +
         `recv ${fixed(recv, 1, 5)} kbps ${fixed(pkts, 0, 4)} pkt/s  ` +
         `loss ${fixed(s.loss_pct, 1, 4)} %  ` +
         `jitter ${fixed(s.jitter_ms, 1, 5)} ms  rtt ${fixed(s.rtt_ms, 1, 5)} ms`;
}

// ------------------------------------------------------------- the call

// Runs one answered call that stays up for opts.seconds once both sides
// have answered, and gives each side's files and first-sample times.
//   opts: binding_path, build_dir, dir (scratch folder), seconds,
//         caller_wav, callee_wav (sent), faults (relay row), relay_only,
//         on_line(kind, text): 'step' (the flow's steps) and 'stats' (a
//         side's line, each second); hooks (two_party hooks)
async function run_audio_call(opts) {
  const t = tools(opts.build_dir);
  const relay = await start_relay(t.relay, opts.faults);
  const say = opts.on_line || (() => {});
  const received = {
    caller: path.join(opts.dir, 'caller_heard.wav'),
    callee: path.join(opts.dir, 'callee_heard.wav'),
  };
  for (const f of Object.values(received)) fs.rmSync(f, { force: true });
  const env = {
    caller: { KO_SIM_CAPTURE_WAV: opts.caller_wav, KO_SIM_RENDER_WAV: received.caller },
    callee: { KO_SIM_CAPTURE_WAV: opts.callee_wav, KO_SIM_RENDER_WAV: received.callee },
  };
  // A relay with faults must carry the media for them to count; a caller
  // may also ask for the relay path without any.
  const relay_only = opts.relay_only ||
    Object.entries(opts.faults || {}).some(([k, v]) => k !== 'seed' && v > 0);
  const media = { relay_port: relay.port, settings: call_settings(CALL_AUDIO, relay_only), env };
  let parties;
  try {
    parties = await tp.start_parties(opts.binding_path, opts.hooks || {}, tp.MODES.answered, media);
    const { caller, callee } = parties;
    const hold = async () => {
      const sides = [caller, callee];
      const prev = [null, null];
      const started = Date.now();
      for (let second = 1; second <= opts.seconds; ++second) {
        await new Promise((r) => setTimeout(r, started + second * 1000 - Date.now()));
        const infos = await Promise.all(sides.map((p) => p.request('info')));
        for (const [k, p] of sides.entries()) {
          say('stats', stats_line(p.side, infos[k], prev[k], p.logs, 1000));
          prev[k] = infos[k];
        }
      }
    };
    const out = await tp.FLOWS.answered(parties, opts.call_id || '5A7E00000000000000000000A0D10000',
                                        async (step) => {
                                          say('step', step);
                                          if (step === 'accepted') await hold();
                                        });
    const active = (p) => p.events.some((e) => e.id === tp.EV.CALL_STATE_CHANGED && e.payload &&
                                               e.payload.call_state === 6);
    const result = { ended: out.ended, active: [active(caller), active(callee)], received };
    await Promise.all([caller.quit(), callee.quit()]);
    const outputs = await Promise.all([caller.closed, callee.closed]);
    result.first = { caller: parse_first_samples(outputs[0]),
                     callee: parse_first_samples(outputs[1]) };
    result.logs = { caller: caller.logs, callee: callee.logs };
    parties = null;
    return result;
  } finally {
    if (parties) await Promise.allSettled([parties.caller.quit(), parties.callee.quit()]);
    await relay.stop();
  }
}

// The comparison window by window: a jitter buffer that grows or shrinks
// during the call moves the delay by a frame or more, which one alignment
// over the whole call would count as lost signal. Each window of the sent
// file (window_s long) is aligned on its own within search_ms after its
// place in the received one (both on the talker's time line); the figure
// is the mean over every tonal segment, a window that cannot be measured
// (received silent, no peak) counting at the comparator's floor, and the
// delay the windows' median. Windows without a tonal segment are left out.
const SNR_FLOOR_DB = -10;
function compare_windows(t, sent_file, heard_file, { window_s = 2, search_ms = 600 } = {}) {
  const sent = read_wav(sent_file), heard = read_wav(heard_file);
  const rate = sent.rate, win = Math.round(window_s * rate), extra = search_ms * rate / 1000;
  const dir = path.dirname(heard_file);
  const windows = [];
  for (let at = 0; at + win / 2 <= sent.samples.length; at += win) {
    const s_file = write_wav(path.join(dir, 'window_sent.wav'), rate,
                             sent.samples.subarray(at, at + win));
    const h_file = write_wav(path.join(dir, 'window_heard.wav'), rate,
                             heard.samples.subarray(Math.min(at, heard.samples.length),
                                                    at + win + extra));
    const r = compare(t, s_file, h_file, { max_delay_ms: search_ms });
    if (r.status === 4 && /sent signal is silent/.test(r.why)) continue;
    windows.push({ at_s: at / rate, ...r });
  }
  const measured = windows.filter((w) => w.status === 0);
  if (!measured.length) {
    const why = windows.length ? windows[0].why : 'no tonal window';
    return { status: 4, why, windows };
  }
  const per = measured.reduce((a, w) => a + w.segments, 0) / measured.length;
  let sum = 0, count = 0;
  for (const w of windows) {
    const n = w.status === 0 ? w.segments : per;
    sum += n * (w.status === 0 ? w.segsnr_db : SNR_FLOOR_DB);
    count += n;
  }
  const delays = measured.map((w) => w.delay_ms).sort((a, b) => a - b);
  return { status: 0, segsnr_db: sum / count, delay_ms: delays[Math.floor(delays.length / 2)],
           segments: Math.round(count), windows };
}

// How much later the listener's speaker began than the talker's
// microphone (ms, on the machine's clock); undefined when either never ran.
function start_offset_ms(talker_first, listener_first) {
  const mic = talker_first && talker_first['sim-mic'];
  const speaker = listener_first && listener_first['sim-speaker'];
  return mic && speaker ? (speaker.first_us - mic.first_us) / 1000 : undefined;
}

// The receiver's jitter buffer as its summary at the end of the call tells
// it: the mean of its delay sampled once per playout tick (ms). The newest
// summary wins; undefined without one.
function parse_jb_summary(logs) {
  const text = (logs || []).join('');
  let found;
  const re = /JB summary \(PJMedia\):[\s\S]*?delay_uniform \(min\/max\/avg\/dev\)=(-?\d+)\/(-?\d+)\/(-?\d+)\/(-?\d+) ms/g;
  for (let m = re.exec(text); m; m = re.exec(text)) found = { uniform_avg_ms: Number(m[3]) };
  return found;
}

// The receiver's jitter buffer sizes itself on each call: it grows when
// packets come late (a stall of a loaded machine, or a loss while it runs
// nearly empty, makes it wait for its elastic minimum of 100 ms) and sheds
// only frames without voice activity. What it held beyond its usual frame,
// on the call's mean, is that call's own choice, not the path's.
function grown_jb_ms(d) {
  return d.jb ? Math.max(0, d.jb.uniform_avg_ms - 20) : 0;
}

// The path's delay: the mouth-to-ear delay without what the buffer grew.
function path_delay_ms(d) {
  return d.mouth_to_ear_ms - grown_jb_ms(d);
}

// Calls and references are measured in half-second windows, each aligned
// on its own: the jitter buffer moves the delay now and then (it waits for
// a late packet, or drops a frame without voice to shrink), and the window
// such a move falls in is misaligned for the rest of it. Short windows keep
// that cost to a small part of the call.
const JUDGE_WINDOWS = { window_s: 0.5 };

// Both directions of a finished call. Each recording is first put on the
// talker's microphone's time line (the start offset), so the delay found
// by cross-correlation is the mouth-to-ear delay itself.
//   sent: { caller, callee } from prepare_sent
function measure_call(t, call, sent, opts = {}) {
  const dirs = [
    { name: 'caller -> callee', from: 'caller', to: 'callee' },
    { name: 'callee -> caller', from: 'callee', to: 'caller' },
  ];
  return dirs.map(({ name, from, to }) => {
    const heard = call.received[to];
    const offset = start_offset_ms(call.first[from], call.first[to]);
    if (!fs.existsSync(heard) || offset === undefined)
      return { name, status: 3, why: `nothing heard by the ${to}` };
    const w = read_wav(heard);
    const aligned = write_wav(heard.replace(/\.wav$/, '_aligned.wav'), w.rate,
                              shift_samples(w.samples, w.rate, offset));
    const fig = compare_windows(t, sent[from].judged, aligned, opts);
    const jb = call.logs ? parse_jb_summary(call.logs[to]) : undefined;
    return { name, offset_ms: offset, ...fig, mouth_to_ear_ms: fig.delay_ms, jb };
  });
}

module.exports = {
  CALL_AUDIO, call_settings, tool_env, tools, relay_flags, start_relay, gen_wav, opus_reference,
  parse_compare, compare, compare_windows, parse_first_samples, parse_stream_log, stats_line,
  parse_jb_summary, grown_jb_ms, path_delay_ms, JUDGE_WINDOWS, run_audio_call,
  read_wav, write_wav, shift_samples, prepare_sent, start_offset_ms, measure_call,
};
