'use strict';
// The module's exports, in the order it must put them.
module.exports = [
  'init', 'updateAudioVideoSwitch', 'getCallInfo', 'setLogPath', 'cleanup', 'refresh',
  'registerEventCallback', 'registerSignalingXmppCallback', 'registerLoggingCallback',
  'handleIncomingSignalingReceipt', 'handleIncomingSignalingOffer',
  'handleIncomingSignalingMsg', 'handleIncomingSignalingAck', 'start', 'startMD',
  'startGroupCallMD', 'inviteToGroupCallMD', 'resendOfferOnDecryptionFailureMD', 'end',
  'acceptCall', 'rejectCall', 'rejectCallWithoutCallCtx', 'mute', 'videoTurnCameraOn',
  'videoTurnCameraOff', 'videoStreamPause', 'videoStreamResume', 'videoRequestUpgrade',
  'videoAcceptUpgrade', 'videoRejectUpgrade', 'videoCancelUpgrade',
  'notifyDeviceIdentityChangedOrDeletedMD', 'eventToStr', 'registerVideoPreviewBuffer',
  'registerVideoBuffer', 'cleanupVideoBuffer', 'updateNetworkMedium',
  'debugGetStatisticString', 'selectDevice', 'selectAudio', 'selectCamera', 'getAVDevices',
  'registerAVDeviceChangedCallback',
];
