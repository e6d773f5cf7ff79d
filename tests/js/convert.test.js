'use strict';
// The value converters between JavaScript and the engine, through the
// test add-on: what the engine receives for each JavaScript shape, what
// JavaScript receives for each engine record, and the messages written.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const conv = require(path.join(process.env.KO_BUILD_DIR || path.join(__dirname, '../../build'),
                               'binding/test/binding_convert_test.node'));

const US = 'user.ko.example';
const EINVAL = 70004;
const ETOOMANY = 70010;
const ETOOBIG = 70017;

const hexOf = (text, size) => {
  const b = Buffer.alloc(size);
  Buffer.from(text, 'utf8').copy(b);
  return b.toString('hex').toUpperCase();
};
const nest = (levels) => {
  let node = ['leaf', null, null];
  for (let i = 1; i < levels; i++) node = ['n', null, [node]];
  return node;
};
const attrsOf = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`a${i}`, 'v']));
const childrenOf = (n) => Array.from({ length: n }, () => ['c', null, null]);

describe('raw JID texts into engine JIDs and back', () => {
  const cases = [
    { name: 'device', in: `123.0:4@${US}`, kind: 5, agent: 0, device: 4,
      back: { type: 1, user: '123', device: 4, agent: 0 } },
    { name: 'user', in: `123@${US}`, kind: 0, back: { type: 0, user: '123', server: US } },
    { name: 'web user server reads as user', in: '123@web.ko.example', kind: 0,
      back: { type: 0, user: '123', server: US } },
    { name: 'call', in: 'C1@call', kind: 6, back: { type: 0, user: 'C1', server: 'call' } },
    { name: 'group has no JS form', in: 'g-1@group.ko.example', kind: 1, back: null },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = conv.rawJid(c.in);
      assert.equal(r.status, 0);
      assert.equal(r.jid.kind, c.kind);
      if (c.kind === 5) {
        assert.equal(r.jid.agent, c.agent);
        assert.equal(r.jid.device, c.device);
      }
      assert.deepEqual(r.back, c.back);
      if (r.back) assert.deepEqual(Object.keys(r.back), Object.keys(c.back));
      assert.equal(r.messages, '');
    });
  }

  const refused = [
    { name: 'text without @', in: 'nobody', status: EINVAL,
      msg: 'convert_raw_jid_toc_with_pool failed, cannot create jid from string, result=70004\n' },
    { name: 'not a string', in: 12, status: EINVAL,
      msg: 'convert_raw_jid_toc_with_pool failed, not string\n' },
    { name: 'text over the bound is not read', in: '1'.repeat(300) + `@${US}`, status: ETOOBIG,
      msg: 'convert_raw_jid_toc_with_pool failed, cannot create jid from string, result=70017\n' },
    { name: 'text holding a zero character', in: `12\u0000@${US}`, status: EINVAL,
      msg: 'convert_raw_jid_toc_with_pool failed, cannot create jid from string, result=70004\n' },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, () => {
      const r = conv.rawJid(c.in);
      assert.equal(r.status, c.status);
      assert.equal(r.jid, null);
      assert.equal(r.messages, c.msg);
    });
  }
});

describe('JID objects into engine JIDs', () => {
  const cases = [
    { name: 'flat, call server', in: { user: '12', server: 'call' }, text: '12@call', kind: 6 },
    { name: 'flat, other server', in: { user: '12', server: 'elsewhere' }, text: `12@${US}` },
    { name: 'flat, no server', in: { user: '12' }, text: `12@${US}`,
      msg: 'convert_to_std_string invalid object\n' },
    { name: 'flat without user', in: { server: 'call' }, status: EINVAL, msg: '' },
    { name: 'wrapped null', in: { jid: null }, status: EINVAL,
      msg: 'convert_kop_jid_toc_with_pool failed, KopJid is null' },
    { name: 'wrapped, type a string', in: { jid: { type: '1', user: '12' } }, status: EINVAL,
      msg: 'convert_kop_jid_toc_with_pool failed, type is invalid' },
    { name: 'wrapped, type 2', in: { jid: { type: 2, user: '12' } }, status: EINVAL, msg: '' },
    { name: 'wrapped device', in: { jid: { type: 1, user: '12', device: 3, agent: 0 } },
      text: `12.0:3@${US}`, kind: 5 },
    { name: 'wrapped device, numbers read with ToInt32',
      in: { jid: { type: 1, user: '12', device: '7', agent: 2.9 } }, text: `12.2:7@${US}`, kind: 5 },
    { name: 'wrapped device, negative device', in: { jid: { type: 1, user: '12', device: -1 } },
      status: EINVAL,
      msg: 'convert_kop_jid_toc_with_pool failed to create device jid, result=70004\n' },
    { name: 'wrapped type 0, call', in: { jid: { type: 0, user: 'C9', server: 'call' } },
      text: 'C9@call', kind: 6 },
    { name: 'wrapped type 0, user', in: { jid: { type: 0, user: '77', server: US } },
      text: `77@${US}`, kind: 0 },
    { name: 'flat, user number that reads as a device', in: { user: '1.2', server: US },
      status: EINVAL,
      msg: 'convert_kop_jid_toc_with_pool failed to create user jid, result=70004\n' },
    { name: 'not an object', in: 'str', status: EINVAL,
      msg: 'convert_kop_jid_toc_with_pool failed, not object\n' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = conv.kopJid(c.in);
      assert.equal(r.status, c.status ?? 0);
      if (c.text) {
        assert.equal(r.jid.text, c.text);
        assert.equal(r.jid.kind, c.kind ?? 0);
      } else {
        assert.equal(r.jid, null);
      }
      if (c.msg !== undefined) assert.equal(r.messages, c.msg);
    });
  }

  test('engine JID objects convert back to the same JID', () => {
    for (const text of [`5.1:2@${US}`, `5.0:0@${US}`, `5@${US}`, 'CALL-7@call']) {
      const js = conv.rawJid(text).back;
      const wrapped = conv.kopJid({ jid: js });
      const flat = js.type === 0 ? conv.kopJid(js) : wrapped;
      assert.equal(wrapped.jid.text, text);
      assert.equal(flat.jid.text, text);
    }
  });
});

describe('XMPP nodes into element trees', () => {
  const cases = [
    { name: 'tag only', in: ['offer', null, null], tree: 'offer' },
    { name: 'empty attributes and empty content', in: ['offer', {}, []], tree: 'offer#' },
    { name: 'missing attributes and content', in: ['offer'], tree: 'offer' },
    { name: 'number attributes by ToInt32',
      in: ['a', { n: -12, f: 3.9, big: 2 ** 32 + 5, s: 'x' }], tree: 'a{n=-12,f=3,big=5,s=x}' },
    { name: 'non-string attribute value is an empty text', in: ['a', { b: true }],
      tree: 'a{b=}', msg: 'convert_xmpp_toc_with_pool tag str a\nconvert_to_std_string invalid object\n' },
    { name: 'UTF-8 attribute text', in: ['a', { t: 'é€' }], tree: 'a{t=é€}' },
    { name: 'bytes cut to their low 8 bits', in: ['d', null, [255, -1, 256, 1]], tree: 'd#FFFF0001' },
    { name: 'non-numeric bytes read as 0', in: ['d', null, ['x', null, '7']], tree: 'd#000007' },
    { name: 'content that is no array', in: ['a', null, 'text'], tree: 'a' },
    { name: 'attributes that are no object', in: ['a', 'xy', null], tree: 'a' },
    { name: 'children in order', in: ['a', null, [['b', { x: '1' }, null], ['c', null, [9]]]],
      tree: 'a[b{x=1},c#09]' },
    { name: 'JID object attribute',
      in: ['a', { to: { jid: { type: 1, user: '5', device: 2, agent: 1 } } }],
      tree: `a{to=jid:5.1:2@${US}}` },
    { name: 'tag of 32 characters', in: ['t'.repeat(32)], tree: 't'.repeat(32) },
    { name: 'attribute text of 128 characters', in: ['a', { v: 'x'.repeat(128) }],
      tree: `a{v=${'x'.repeat(128)}}` },
    { name: '128 attributes', in: ['a', attrsOf(128)], count: 128 },
    { name: '128 children', in: ['a', null, childrenOf(128)], count: 128 },
    { name: '16,000 bytes', in: ['d', null, new Array(16000).fill(1)], bytes: 16000 },
    { name: 'eight levels', in: nest(8), depth: 8 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = conv.xmpp(c.in);
      assert.equal(r.status, 0, r.messages);
      if (c.tree !== undefined) assert.equal(r.tree, c.tree);
      if (c.count) assert.equal(r.tree.split(c.in[1] ? '=v' : 'c').length - 1, c.count);
      if (c.bytes) assert.equal(r.tree.length, 2 + 2 * c.bytes);
      if (c.depth) assert.equal(r.tree.split('[').length, c.depth);
      if (c.msg !== undefined) assert.equal(r.messages, c.msg);
    });
  }

  const cyclic = ['loop', null, []];
  cyclic[2].push(cyclic);
  const throwing = { get x() { throw new Error('boom'); } };
  const refused = [
    { name: 'nine levels', in: nest(9), status: ETOOMANY,
      msg: 'convert_xmpp_toc_with_pool failed, bad curr_depth8\n' },
    { name: 'a node holding itself', in: cyclic, status: ETOOMANY,
      msg: 'convert_xmpp_toc_with_pool failed, bad curr_depth8\n' },
    { name: '129 attributes', in: ['a', attrsOf(129)], status: ETOOMANY,
      msg: 'convert_xmpp_toc_with_pool failed, too many attributes, count is129\n' },
    { name: '129 children', in: ['a', null, childrenOf(129)], status: ETOOMANY,
      msg: 'convert_xmpp_toc_with_pool failed, too many children, count is129\n' },
    { name: '16,001 bytes are refused, not cut', in: ['d', null, new Array(16001).fill(1)],
      status: ETOOBIG, msg: 'convert_xmpp_toc_with_pool failed, too much data, length is16001\n' },
    { name: 'a huge sparse byte array is refused before allocation',
      in: ['d', null, new Array(2 ** 32 - 1)], status: ETOOBIG,
      msg: 'convert_xmpp_toc_with_pool failed, too much data, length is4294967295\n' },
    { name: 'tag of 33 characters', in: ['t'.repeat(33)], status: EINVAL,
      msg: 'convert_xmpp_toc_with_pool failed to create element, result 70004\n' },
    { name: 'attribute text of 129 characters', in: ['a', { v: 'x'.repeat(129) }],
      status: EINVAL, msg: 'failed to set attr, error = 70004\n' },
    { name: 'attribute name of 33 characters', in: ['a', { ['n'.repeat(33)]: 'v' }],
      status: EINVAL, msg: 'failed to set attr, error = 70004\n' },
    { name: 'attribute text holding a zero character', in: ['a', { v: 'x\u0000y' }],
      status: EINVAL, msg: 'failed to set attr, error = 70004\n' },
    { name: 'object attribute that is no JID', in: ['a', { to: {} }], status: EINVAL,
      msg: 'failed to set attr, error = 70004\n' },
    { name: 'a child that is no node', in: ['a', null, [['b'], 5]], status: EINVAL },
    { name: 'a child refused deep down', in: ['a', null, [['b', null, [['t'.repeat(40)]]]]],
      status: EINVAL, msg: 'result 70004\n' },
    { name: 'not an object', in: 'offer', status: EINVAL, msg: '' },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, () => {
      const r = conv.xmpp(c.in);
      assert.equal(r.status, c.status);
      assert.equal(r.tree, null);
      assert.equal(r.back, null);
      if (c.msg !== undefined) assert.ok(r.messages.endsWith(c.msg), r.messages);
    });
  }

  test('a throwing getter reads as undefined and does not reach JavaScript', () => {
    const r = conv.xmpp(['a', throwing]);
    assert.equal(r.status, 0);
    assert.equal(r.tree, 'a{x=}');
  });
});

describe('element trees into XMPP node arrays', () => {
  test('tag only: elements 1 and 2 undefined', () => {
    const n = conv.engineTree('bare', false);
    assert.equal(n.length, 3);
    assert.deepEqual(n, ['offer', undefined, undefined]);
  });

  test('bytes as signed 8-bit numbers', () => {
    assert.deepEqual(conv.engineTree('bytes', false)[2], [0, 127, -128, -1]);
  });

  test('bytes and children: the bytes win', () => {
    assert.deepEqual(conv.engineTree('both', false)[2], [0, 127]);
  });

  test('attributes as own properties in order, children in order', () => {
    const n = conv.engineTree('children', false);
    assert.deepEqual(Object.keys(n[1]), ['call-id', '__proto__']);
    assert.equal(Object.getOwnPropertyDescriptor(n[1], '__proto__').value, 'x');
    assert.equal(Object.getPrototypeOf(n[1]), Object.prototype);
    assert.deepEqual(n[2], [['audio', { rate: '16000' }, undefined],
                            ['video', undefined, [['enc', undefined, [-1]]]]]);
  });

  const jidCases = [
    { md: false, want: { primary: `111@${US}`, device: `222.1:3@${US}`, user: `333@${US}`,
                         group: 'g-1@group.ko.example', call: 'C1@call', text: 'plain' } },
    { md: true, want: { primary: { type: 1, user: '111', device: 0, agent: 0 },
                        device: { type: 1, user: '222', device: 3, agent: 1 },
                        user: { type: 0, user: '333', server: US },
                        group: null,
                        call: { type: 0, user: 'C1', server: 'call' },
                        text: 'plain' } },
  ];
  for (const c of jidCases) {
    test(`JID attributes, multi-device mode ${c.md}`, () => {
      const attrs = conv.engineTree('jids', c.md)[1];
      assert.deepEqual(attrs, c.want);
      if (c.md) assert.deepEqual(Object.keys(attrs.device), ['type', 'user', 'device', 'agent']);
    });
  }

  test('eight levels come back whole', () => {
    let n = conv.engineTree('deep', false);
    let levels = 1;
    while (Array.isArray(n[2])) { n = n[2][0]; levels++; }
    assert.equal(levels, 8);
    assert.deepEqual(n[1], { leaf: '1' });
  });

  test('JavaScript node, engine tree, JavaScript node', () => {
    const node = ['offer', { 'call-id': 'X1', count: 3 },
                  [['audio', { rate: '16000' }, null], ['enc', null, [1, 200, 255]],
                   ['empty', null, []]]];
    const r = conv.xmpp(node, false);
    assert.deepEqual(r.back, ['offer', { 'call-id': 'X1', count: '3' },
                              [['audio', { rate: '16000' }, undefined],
                               ['enc', undefined, [1, -56, -1]],
                               ['empty', undefined, undefined]]]);
    assert.deepEqual(conv.xmpp(r.back).back, r.back);
  });

  test('a JID attribute from JavaScript goes back as a JID object in multi-device mode', () => {
    const jid = { jid: { type: 1, user: '9', device: 1, agent: 0 } };
    assert.deepEqual(conv.xmpp(['a', { to: jid }], true).back[1].to, jid.jid);
    assert.equal(conv.xmpp(['a', { to: jid }], false).back[1].to, `9.0:1@${US}`);
  });
});

describe('incoming stanza records', () => {
  const full = {
    peer_platform: 'win', peer_app_version: '2.3.1', epoch_msec: '1700000000123',
    elapsed_msec: ' -5', is_offline: 1, peer_jid: `8.0:1@${US}`,
    payload: ['offer', { 'call-id': 'A' }, null],
  };

  test('every field of a full object', () => {
    const r = conv.offerInfo(full);
    assert.equal(r.status, 0);
    assert.equal(r.size, 176);
    assert.equal(r.peer_jid_text, hexOf('', 80));
    assert.equal(r.peer_platform, hexOf('win', 32));
    assert.equal(r.peer_app_version, hexOf('2.3.1', 20));
    assert.equal(r.epoch_msec, '1700000000123');
    assert.equal(r.elapsed_msec, '-5');
    assert.equal(r.is_offline, 1);
    assert.equal(r.peer_jid.text, `8.0:1@${US}`);
    assert.equal(r.payload, 'offer{call-id=A}');
  });

  const fields = [
    { name: 'platform of exactly 32 bytes fills the field without a terminator',
      in: { peer_platform: 'p'.repeat(32) }, key: 'peer_platform', want: hexOf('p'.repeat(32), 32) },
    { name: 'platform of 33 bytes is refused, not cut', in: { peer_platform: 'p'.repeat(33) },
      key: 'peer_platform', want: hexOf('', 32),
      msg: 'convert_offer_info_toc_with_pool failed, bad peer_platform, result=70017\n' },
    { name: 'app version of 21 bytes is refused', in: { peer_app_version: 'v'.repeat(21) },
      key: 'peer_app_version', want: hexOf('', 20) },
    { name: 'app version of multi-byte characters', in: { peer_app_version: 'é'.repeat(10) },
      key: 'peer_app_version', want: hexOf('é'.repeat(10), 20) },
    { name: 'epoch as a number is ignored', in: { epoch_msec: 1700000000123 }, key: 'epoch_msec', want: '0' },
    { name: 'epoch not beginning with a number', in: { epoch_msec: 'x12' }, key: 'epoch_msec', want: '0' },
    { name: 'epoch beyond 64 bits', in: { epoch_msec: '99999999999999999999' }, key: 'epoch_msec', want: '0' },
    { name: 'epoch with trailing text', in: { epoch_msec: '12abc' }, key: 'epoch_msec', want: '12' },
    { name: 'largest 64-bit epoch', in: { epoch_msec: '9223372036854775807' }, key: 'epoch_msec',
      want: '9223372036854775807' },
    { name: 'is_offline as a string is ignored', in: { is_offline: '1' }, key: 'is_offline', want: 0 },
    { name: 'is_offline fraction truncated', in: { is_offline: 2.7 }, key: 'is_offline', want: 2 },
    { name: 'bad peer JID', in: { peer_jid: 'nobody' }, key: 'peer_jid', want: null },
    { name: 'missing payload', in: {}, key: 'payload', want: null },
    { name: 'refused payload', in: { payload: ['t'.repeat(33)] }, key: 'payload', want: null },
  ];
  for (const c of fields) {
    test(c.name, () => {
      const r = conv.offerInfo(c.in);
      assert.equal(r.status, 0);
      assert.deepEqual(r[c.key], c.want);
      if (c.msg) assert.ok(r.messages.includes(c.msg), r.messages);
    });
  }

  test('a value that is no object leaves the record untouched', () => {
    const r = conv.offerInfo('offer');
    assert.equal(r.status, EINVAL);
    assert.equal(r.payload, null);
  });
});

describe('acknowledgement records', () => {
  test('every field', () => {
    const r = conv.ackInfo({ type: 'offer', error: -1, peer_jid: `3@${US}`,
                             ack: ['ack', { id: '1' }, null] });
    assert.equal(r.status, 0);
    assert.equal(r.size, 136);
    assert.equal(r.type, hexOf('offer', 32));
    assert.equal(r.error, 4294967295);
    assert.equal(r.peer_jid.text, `3@${US}`);
    assert.equal(r.ack, 'ack{id=1}');
  });

  test('wrong types leave the fields alone', () => {
    const r = conv.ackInfo({ type: 5, error: '7', peer_jid: 3, ack: 'ack' });
    assert.equal(r.status, 0);
    assert.equal(r.type, hexOf('', 32));
    assert.equal(r.error, 0);
    assert.equal(r.peer_jid, null);
    assert.equal(r.ack, null);
  });

  test('type over 32 bytes is refused', () => {
    assert.equal(conv.ackInfo({ type: 't'.repeat(33) }).type, hexOf('', 32));
    assert.equal(conv.ackInfo({ type: 't'.repeat(32) }).type, hexOf('t'.repeat(32), 32));
  });
});

describe('participants with their device JIDs', () => {
  const dev = (a, d) => `5.${a}:${d}@${US}`;
  const cases = [
    { name: 'one device', peer: `5@${US}`, devices: [dev(1, 2)], want: [dev(1, 2)] },
    { name: 'primary moved first', peer: `5@${US}`, devices: [dev(1, 2), dev(0, 0)],
      want: [dev(0, 0), dev(1, 2)] },
    { name: 'five devices', peer: `5@${US}`, devices: [1, 2, 3, 4, 5].map((d) => dev(1, d)),
      want: [1, 2, 3, 4, 5].map((d) => dev(1, d)) },
    { name: 'six devices', peer: `5@${US}`, devices: [1, 2, 3, 4, 5, 6].map((d) => dev(1, d)),
      status: ETOOMANY },
    { name: 'no devices', peer: `5@${US}`, devices: [], status: EINVAL },
    { name: 'a device text that does not parse', peer: `5@${US}`, devices: [dev(1, 2), 'x'],
      status: EINVAL },
    { name: 'a user text among the devices', peer: `5@${US}`, devices: [`5@${US}`], status: EINVAL },
    { name: 'peer that is a device', peer: dev(1, 2), devices: [dev(1, 2)], status: EINVAL },
    { name: 'devices that are no array', peer: `5@${US}`, devices: dev(1, 2), status: EINVAL },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = conv.participant(c.peer, c.devices);
      assert.equal(r.status, c.status ?? 0);
      if (c.want) {
        assert.equal(r.user, `5@${US}`);
        assert.deepEqual(r.devices, c.want);
      } else {
        assert.equal(r.devices, undefined);
      }
    });
  }
});

describe('call information object', () => {
  const infoKeys = ['call_state', 'call_id', 'peer_raw_jid', 'initial_peer_raw_jid',
    'creator_raw_jid', 'caller_status', 'call_active_time', 'call_duration', 'call_ending',
    'call_ended_by_me', 'call_result', 'call_setup_error_type', 'bytes_sent', 'bytes_received',
    'video_enabled_at_call_start', 'video_enabled', 'video_capture_started',
    'video_preview_started', 'self_camera_front_facing', 'video_codec', 'aec_mode',
    'is_group_call', 'enable_group_call', 'is_group_call_created_on_server',
    'initial_group_transaction_id', 'participant_count', 'participants',
    'can_invite_new_participant', 'can_switch_audio_video', 'call_waiting_info'];
  const participantKeys = ['device_raw_jid', 'jid', 'state', 'order_id', 'is_self', 'is_muted',
    'is_interrupted', 'is_backgrounded', 'video_render_started', 'video_decode_started',
    'video_decode_paused', 'video_width', 'video_state', 'video_height', 'video_orientation',
    'is_audio_video_switch_enabled', 'is_audio_video_switch_supported', 'is_invited_by_self',
    'is_call_offer_cancelled', 'rx_connecting', 'rx_timedout', 'rx_audio_packet_count'];
  const waitingKeys = ['can_hold_and_resume_call', 'type', 'call_id', 'peer_count',
    'peer_raw_jids', 'video_enabled', 'is_caller', 'held_duration', 'duration',
    'is_ended_by_self', 'call_log_info'];
  const logKeys = ['tx_bytes', 'rx_bytes', 'result', 'group_call_logs', 'group_call_log_count',
    'video_enabled', 'call_duration', 'caller_status', 'initial_peer_raw_jid',
    'initial_group_transaction_id'];

  test('keys in order, values with their types', () => {
    const { info } = conv.callInfo('full');
    assert.deepEqual(Object.keys(info), infoKeys);
    assert.equal(info.call_state, 7);
    assert.equal(info.call_id, 'CALL-1');
    assert.equal(info.creator_raw_jid, `557@${US}`);
    assert.deepEqual(info.call_active_time, { sec: 1700000000, msec: 250 });
    assert.equal(info.call_result, 3000000000);
    assert.equal(info.call_setup_error_type, 4294967295);
    assert.equal(info.bytes_sent, 4000000000);
    assert.equal(info.aec_mode, 4294967294);
    assert.equal(info.initial_group_transaction_id, 42);
    assert.equal(info.participant_count, 2);
    assert.equal(info.participants.length, 2);
  });

  test('participants', () => {
    const [self, other] = conv.callInfo('full').info.participants;
    assert.deepEqual(Object.keys(self), participantKeys);
    assert.equal(self.device_raw_jid, `10@${US}`);
    assert.deepEqual(self.jid, { user: '10', server: US });
    assert.equal(other.jid, null);
    assert.equal(self.is_self, 1);
    assert.equal(other.state, 2);
    assert.equal(self.order_id, 4000000000);
    assert.equal(self.video_width, 640);
    assert.equal(self.video_height, 480);
    assert.equal(self.video_state, 5);
    assert.equal(self.rx_audio_packet_count, 4294967295);
  });

  test('participant JIDs come from their texts, never from the ended call\'s objects', () => {
    const [self, other] = conv.callInfo('gone').info.participants;
    assert.deepEqual(self.jid, { user: '10', server: US });
    assert.equal(other.jid, null, 'no text, no JID');
  });

  test('call waiting with its call log', () => {
    const w = conv.callInfo('full').info.call_waiting_info;
    assert.deepEqual(Object.keys(w), waitingKeys);
    assert.deepEqual(w.peer_raw_jids, [`71@${US}`, `72@${US}`]);
    assert.equal(w.held_duration, 4294967295);
    assert.equal(w.duration, 300);
    const log = w.call_log_info;
    assert.deepEqual(Object.keys(log), logKeys);
    assert.equal(log.tx_bytes, '1099511627776');
    assert.equal(log.rx_bytes, '18446744073709551615');
    assert.deepEqual(log.group_call_logs, [{ raw_jid: `1@${US}`, result: 1 },
                                           { raw_jid: `2@${US}`, result: 2 }]);
    assert.equal(log.group_call_log_count, 2);
    assert.equal(log.initial_group_transaction_id, -3);
  });

  test('no participants gives an empty array', () => {
    const { info } = conv.callInfo('empty');
    assert.equal(info.participant_count, 0);
    assert.deepEqual(info.participants, []);
  });

  test('a count beyond the record is held to it and reported', () => {
    const r = conv.callInfo('overflow');
    assert.equal(r.info.participant_count, 4);
    assert.equal(r.info.participants.length, 4);
    assert.equal(r.messages, 'convert_tojs: bad participant_count 9\n');
  });

  test('a text filling its whole field is read within it', () => {
    assert.equal(conv.callInfo('unterminated').info.call_id, 'A'.repeat(64));
  });
});

describe('call event payloads', () => {
  const p = conv.eventPayloads();

  test('call state changed', () => {
    assert.deepEqual(p.state, { call_state: 6, call_id: 'ABCDEFGH' });
  });

  test('call is ending', () => {
    assert.deepEqual(Object.keys(p.log), ['call_log_info', 'user_rating_interval']);
    assert.equal(p.log.user_rating_interval, -1);
    assert.equal(p.log.call_log_info.tx_bytes, '1099511627776');
    assert.equal(p.log.call_log_info.rx_bytes, '0');
    assert.deepEqual(p.log.call_log_info.group_call_logs, [{ raw_jid: `1@${US}`, result: 0 }]);
  });

  test('decryption failure', () => {
    assert.deepEqual(p.decryption, {
      call_id: 'D-1', peer_raw_jid: `44@${US}`,
      peer_device_jid: { type: 1, user: '44', device: 2, agent: 0 },
      registration: [1, -128, -1, 127], retry_count: 2147483648,
    });
    assert.equal(p.decryption_nojid.peer_device_jid, null);
  });

  test('sync devices', () => {
    assert.deepEqual(p.sync, { users: [{ user_raw_jid: `81@${US}`, phash: 'ph0' },
                                       { user_raw_jid: `82@${US}`, phash: 'p'.repeat(11) }] });
    assert.equal(p.sync_overflow.users.length, 4);
    assert.ok(p.messages.includes('convert_tojs: bad sync devices count 99\n'));
  });
});

describe('device list', () => {
  const dev = (o) => ({ name: 'Mic', uid: 'id-1', type: 0, connected: true, def: 0, sel: 0, ...o });

  test('keys in order, default and selected as 0 and 1', () => {
    const { devices } = conv.deviceList([dev({}), dev({ name: 'Speaker', uid: 'id-2', type: 1,
                                                        connected: false, def: 7, sel: 1 })]);
    assert.deepEqual(devices[0], { name: 'Mic', uid: 'id-1', connected: true, deviceType: 0,
                                   isDefault: 0, isSelected: 0 });
    assert.deepEqual(Object.keys(devices[1]),
                     ['name', 'uid', 'connected', 'deviceType', 'isDefault', 'isSelected']);
    assert.equal(devices[1].isDefault, 1);
    assert.equal(devices[1].isSelected, 1);
    assert.equal(devices[1].connected, false);
  });

  const texts = [
    { name: 'name outside Latin-1 keeps every character', in: { name: 'Mic\u0151 €😀' }, key: 'name', want: 'Mic\u0151 €😀' },
    { name: 'a unit whose low byte is zero does not end the name', in: { name: 'ab\u0100cd' }, key: 'name', want: 'ab\u0100cd' },
    { name: 'identifier keeps every character', in: { uid: 'é€😀' }, key: 'uid', want: 'é€😀' },
    { name: 'name over the bound becomes null', in: { name: 'n'.repeat(1025) }, key: 'name', want: null },
    { name: 'name at the bound', in: { name: 'n'.repeat(1024) }, key: 'name', want: 'n'.repeat(1024) },
    { name: 'identifier over the bound becomes null', in: { uid: 'u'.repeat(1025) }, key: 'uid', want: null },
  ];
  for (const c of texts) {
    test(c.name, () => {
      assert.equal(conv.deviceList([dev(c.in)]).devices[0][c.key], c.want);
    });
  }

  test('an empty list', () => {
    assert.deepEqual(conv.deviceList([]).devices, []);
  });
});

describe('conversions whose pool runs out', () => {
  const jid = { jid: { type: 1, user: '5', device: 2, agent: 1 } };
  const cases = [
    { kind: 'xmpp', args: [['offer', { 'call-id': 'A', n: 3, to: jid },
                           [['audio', null, [1, 2, 3]], ['video', {}, []]]]],
      last: `offer{call-id=A,n=3,to=jid:5.1:2@${US}}[audio#010203,video#]` },
    { kind: 'kop', args: [jid], last: `5.1:2@${US}` },
    { kind: 'participant', args: [`5@${US}`, [`5.1:2@${US}`, `5.0:0@${US}`]],
      last: `5.0:0@${US};5.1:2@${US};` },
    { kind: 'offer', args: [{ peer_jid: `5@${US}`, peer_platform: 'win',
                              payload: ['accept', { id: '1' }, [['x', null, [7]]]] }],
      last: `5@${US}accept{id=1}[x#07]` },
  ];
  for (const c of cases) {
    test(c.kind, () => {
      const r = conv.underFailingPool(c.kind, ...c.args);
      assert.ok(r.failed_runs > 1, `only ${r.failed_runs} failing runs`);
      assert.equal(r.silent, 0);
      assert.equal(r.status, 0);
      assert.equal(r.last, c.last);
    });
  }
});
