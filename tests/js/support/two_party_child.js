'use strict';
// One side of a two-party call: loads the module as the user of argv[3]
// (non-multi-device), hands its events, outgoing stanzas and log lines to
// the parent, and runs the parent's requests. Every message carries the
// call state as the module reads it now.
const binding = require(process.argv[2]);
const self_jid = process.argv[3];
const multi_device = process.argv[4] === 'md';

const state = () => {
  const info = binding.getCallInfo();
  return info && typeof info.call_state === 'number' ? info.call_state : 0;
};
const send = (m) => { if (process.connected) process.send({ ...m, state: state() }); };

binding.init(self_jid, multi_device, false);
binding.registerEventCallback((id, payload) => {
  send({ kind: 'event', id, name: binding.eventToStr(id), payload });
});
binding.registerSignalingXmppCallback((call_id, target, node) => {
  send({ kind: 'signal', call_id, target, node });
});
binding.registerLoggingCallback((level, text) => send({ kind: 'log', level, text }));

// Each request answers once: with the engine's status for the queued
// calls that report one, at once for the others.
const ops = {
  ready: (reply) => {
    // The message entry point answers a record without payload; a module
    // without its entry points answers PJ_ENOTSUP.
    binding.handleIncomingSignalingMsg({}, (s) => reply({ self_jid, probe: s }));
  },
  start: (reply, peer, call_id, video) => binding.start(peer, call_id, video, reply),
  // acceptCall takes exactly two arguments and reports no status.
  accept: (reply, video) => { binding.acceptCall(true, video); reply(null); },
  reject: (reply) => binding.rejectCall(reply),
  end: (reply, with_message, call_id) => binding.end(with_message, call_id, undefined, reply),
  offer: (reply, rec, not_in_contacts, wakeup) =>
    binding.handleIncomingSignalingOffer(rec, not_in_contacts, wakeup, reply),
  msg: (reply, rec) => binding.handleIncomingSignalingMsg(rec, reply),
  ack: (reply, rec) => binding.handleIncomingSignalingAck(rec, reply),
  receipt: (reply, rec) => binding.handleIncomingSignalingReceipt(rec, reply),
  state: (reply) => reply(state()),
  // The in-call functions: queued ones answer through their callback,
  // direct ones with what they return.
  mute: (reply, muted) => binding.mute(muted, reply),
  medium: (reply, medium, mtu) => binding.updateNetworkMedium(medium, mtu, reply),
  camera_on: (reply) => binding.videoTurnCameraOn(reply),
  pause: (reply) => reply(binding.videoStreamPause()),
  info: (reply) => reply(binding.getCallInfo()),
  stats: (reply) => reply(binding.debugGetStatisticString()),
  identity: (reply, jid, deleted) =>
    reply(binding.notifyDeviceIdentityChangedOrDeletedMD(jid, deleted) ?? 'undefined'),
  quit: (reply) => {
    binding.cleanup();
    reply(null);
    // Without the channel nothing keeps the process alive: it ends by itself.
    process.disconnect();
  },
};

process.on('message', ({ seq, op, args }) => {
  const reply = (value) => send({ kind: 'reply', seq, value });
  const f = ops[op];
  if (!f) reply({ error: `unknown request ${op}` });
  else f(reply, ...(args || []));
});
