'use strict';
// Field statistics to JavaScript: event 71's record becomes a dictionary
// on the posting thread and the event's payload on the loop thread, each
// statistic typed by its kind.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { run_child } = require('./support/run_child.js');

const T = { BOOL: 1, CODE: 2, INT: 3, DURATION: 4, BYTES: 5, REAL: 6, TEXT: 7 };

// NaN and the infinities travel to and from the child as texts.
const encode = (desc) => JSON.stringify(desc,
  (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? { $num: String(v) } : v));

// Posts one record and reports the payload of the event that arrives.
function post(desc, { callback = true } = {}) {
  const r = run_child(`
    binding.init('1111.0:0@user.ko.example', false, false);
    const got = [];
    ${callback ? "binding.registerEventCallback((id, payload) => { if (id === 71) got.push(payload); });" : ''}
    const desc = JSON.parse(${JSON.stringify(encode(desc))},
      (k, v) => (v && typeof v === 'object' && '$num' in v ? Number(v.$num) : v));
    const answer = binding.hooks.postFieldStats(desc);
    setImmediate(() => report({ answer, got: JSON.parse(JSON.stringify(got,
      (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v))) }));`,
  { hooks: true });
  assert.equal(r.status, 0, r.stderr);
  return r.results[0];
}

test('each statistic type arrives as its kind of value', async (t) => {
  // [type, value held, value that arrives (undefined: not at all)]
  const cases = [
    ['BOOL', 2.5, 1], ['BOOL', 0, 0], ['BOOL', NaN, undefined], ['BOOL', -1, 1],
    ['CODE', 7.9, 7], ['CODE', -2.5, -2],
    ['INT', 3.9, 3], ['INT', -3.9, -3], ['INT', 5e9, -2147483648], ['INT', -5e9, -2147483648],
    ['INT', 2147483647, 2147483647], ['INT', Infinity, -2147483648],
    ['DURATION', 1500.7, 1500],
    ['BYTES', 5e9, 5000000000], ['BYTES', 1.5, 1.5],
    ['REAL', 0.25, 0.25], ['REAL', NaN, undefined],
  ];
  for (const [type, held, want] of cases) {
    await t.test(`${type} holding ${held}`, () => {
      // The slot is any known one; the statistic's own name is "probe".
      const { got } = post({ stats: [['probe', T[type], held, 'active_relay_protocol']] });
      assert.equal(got.length, 1);
      const stats = got[0].call_ended_stats;
      if (want === undefined) assert.ok(!('probe' in stats), JSON.stringify(stats));
      else assert.equal(stats.probe, want);
    });
  }
});

test('the payload: keys, texts, the fixed fields and their precedence', () => {
  const { got } = post({
    data_type: 1, last: 1,
    stats: [['codec_text', T.TEXT, 'opus', 'active_relay_protocol'],
            ['gone_text', T.TEXT, null, 'alloc_error_bitmap'],
            ['call_t', T.INT, 12, 'audio_frame_loss_1x_ms'],
            ['twice', T.INT, 1, 'audio_frame_loss_2x_ms'],
            ['twice', T.INT, 2, 'audio_frame_loss_4x_ms']],
    fixed: { call_t: 30000, call_side: 1, call_random_id: 'abc' },
  });
  assert.equal(got.length, 1);
  const p = got[0];
  assert.deepEqual(Object.keys(p), ['data_type', 'is_last_field_stats_report', 'call_ended_stats']);
  assert.equal(p.data_type, 1);
  assert.equal(p.is_last_field_stats_report, 1);
  const s = p.call_ended_stats;
  assert.equal(s.codec_text, 'opus');
  assert.ok(!('gone_text' in s), 'a released text is left out');
  assert.equal(s.call_t, 30000, "the record's own call_t wins");
  assert.equal(s.twice, 2, 'the later of two same-named statistics');
  assert.equal(s.call_side, 1);
  assert.equal(s.call_random_id, 'abc');
  // Never set: NaN numbers and empty texts, still present.
  assert.equal(s.call_result, 'NaN');
  assert.equal(s.call_term_reason, 'NaN');
  assert.equal(s.abtest_bucket, '');
});

test('an empty record still carries the six fixed fields', () => {
  const { got } = post({});
  const s = got[0].call_ended_stats;
  assert.deepEqual(Object.keys(s).sort(),
                   ['abtest_bucket', 'call_random_id', 'call_result', 'call_side', 'call_t',
                    'call_term_reason']);
  for (const k of ['call_side', 'call_result', 'call_term_reason', 'call_t']) assert.equal(s[k], 'NaN');
  assert.equal(s.call_random_id, '');
});

test('without an event callback the record is not converted and nothing arrives', () => {
  const { got } = post({ stats: [['probe', T.INT, 1, 'active_relay_protocol']] }, { callback: false });
  assert.deepEqual(got, []);
});
