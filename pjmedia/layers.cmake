# The media framework and the engine's modules, layer by layer, lowest
# first. A module is "<folder>/<name>" under src/pjmedia/ (framework
# modules have no folder); its source is src/pjmedia/<folder>/<name>.cpp
# when there is one, its header include/pjmedia/<folder>/<name>.h when
# other folders use it, else src/pjmedia/<folder>/<name>.h beside its
# source. A module may include only modules of its own layer or a lower
# one: cmake/check_layers.cmake enforces it, and configure refuses a file
# that no layer lists.
set(KO_LAYERS framework signaling_types params signaling_records transport ratecontrol codec
  video audio rtp bwe stream call callmedia call_signaling)

# The media framework: endpoint, events, clock, formats, ports, codecs,
# errors, fixed-block pool, byte buffer, platform helpers, and what every
# engine layer shares (thread registration, account mode, codec names,
# text-to-number functions). The estimators' clock, log and core count sit
# here too: the call utilities below the estimators read the core count. The call engine's error base and the status
# text table live in call/ but sit here: the framework's own error texts
# and thread registration use them.
set(KO_LAYER_framework
  clock codec endpoint errno event fixed_block_pool format frame port types
  ko_bytebuf ko_byte_order ko_event_wait win_helpers
  ko_call_mode ko_codec_names ko_thread ko_voip_param_utils
  tonegen tonegen_ringback
  call/ko_errno_base call/ko_errno_table
  pjmedia-audiodev/audiodev pjmedia-audiodev/errno
  pjmedia-audiodev/virtual_audio_dev
  pjmedia-videodev/canvas_stream pjmedia-videodev/errno
  pjmedia-audiodev/ko_platform pjmedia-audiodev/ko_platform_sim
  pjmedia-audiodev/ko_platform_sim_core pjmedia-audiodev/ko_platform_sim_devices
  pjmedia-audiodev/ko_platform_sim_endpoint pjmedia-audiodev/ko_platform_sim_wav
  pjmedia-audiodev/ko_wav_file
  pjmedia-audiodev/audio_parameters pjmedia-audiodev/audio_driver_manager
  pjmedia-audiodev/audio_driver pjmedia-audiodev/audio_render_driver
  pjmedia-audiodev/audio_capture_driver
  pjmedia-audiodev/device_manager pjmedia-audiodev/device_watcher
  pjmedia-audiodev/ko_platform_alsa pjmedia-audiodev/ko_platform_alsa_sync
  pjmedia-audiodev/ko_platform_alsa_pcm pjmedia-audiodev/ko_platform_alsa_devices
  pjmedia-audiodev/ko_platform_alsa_watch
  ratecontrol/ko_rtc_platform ratecontrol/ko_rtc_clock ratecontrol/ko_rtc_logging
  ratecontrol/ko_rtc_system_info)

# Signaling leaf types: call JIDs and the stanza element tree.
set(KO_LAYER_signaling_types
  signaling/ko_call_jid signaling/ko_call_xml_utils)

# The VoIP parameters: record, documents, fillers, registry, store, dump.
set(KO_LAYER_params
  params/ko_voip_params params/ko_voip_params_media params/ko_voip_params_vid_codec
  params/ko_voip_param_desc params/ko_voip_param_doc params/ko_voip_param_convert
  params/ko_voip_param_fillers params/ko_voip_param_rows
  params/ko_voip_params_audio params/ko_voip_params_bwe params/ko_voip_params_defaults
  params/ko_voip_params_dyn params/ko_voip_params_fill params/ko_voip_params_options
  params/ko_voip_params_print params/ko_voip_params_rate params/ko_voip_params_re
  params/ko_voip_params_registry params/ko_voip_params_store
  params/ko_voip_params_transport params/ko_voip_params_vid_rc)

# Signaling records and capabilities, the message buffer, and the call
# utilities (names, relay lists) the records use.
set(KO_LAYER_signaling_records
  signaling/ko_call_msg signaling/ko_call_msg_offer signaling/ko_capability_def
  signaling/ko_voip_capabilities signaling/ko_local_capabilities signaling/ko_capability_rules
  signaling/ko_message_buffer
  call/ko_call_utils)

# The media transport as far as the call engine reaches it: the SRTP
# transport's participant contexts and the relay/P2P transport's estimator
# slots, peer media and what signaling installs in it.
set(KO_LAYER_transport
  transport/ko_transport transport/ko_transport_srtp transport/ko_transport_p2p
  transport/ko_vorn_msg transport/ko_packet_cache transport/ko_stun_msg
  transport/ko_xor_scrambler transport/ko_tls_record
  transport/ko_transport_p2p_int ratecontrol/pj_initial_bwe ratecontrol/ko_one_side_bwe
  transport/ko_transport_p2p_ctl transport/ko_transport_relay transport/ko_transport_io
  transport/ko_transport_p2p_steer transport/ko_transport_p2p_query transport/ko_bwe_op
  transport/ko_tp_random transport/ko_transport_election
  transport/ko_transport_active_sock
  transport/ko_transport_send transport/ko_transport_recv
  transport/ko_transport_alt_network
  transport/ko_transport_p2p_check transport/ko_transport_cands
  transport/ko_traffic_shaper
  transport/transport_splitter
  transport/ko_srtp_lib)

# Rate control: the bandwidth estimators, and the frame dropper that keeps
# the encoder within their target.
set(KO_LAYER_ratecontrol
  ratecontrol/ko_bwe
  ratecontrol/ko_exp_filter ratecontrol/ko_frame_dropper ratecontrol/vid_frame_dropper)

# The audio codecs beside pjmedia/ (src/pjmedia-codec/): the Opus packet
# inspection the stream and the codec share, and the Opus codec on the
# engine's own Opus build.
set(KO_LAYER_codec
  pjmedia-codec/ko_opus_packet
  pjmedia-codec/ko_opus pjmedia-codec/ko_opus_factory pjmedia-codec/ko_opus_table
  pjmedia-codec/ko_opus_int
  pjmedia-codec/ko_opus_repack pjmedia-codec/ko_opus_complexity)

# The video codecs: the contracts codecs and streams share (format and
# codec-type helpers, the codec interface) over the parameters' vid_rc
# records, the frame-hash callbacks of the private VP8 build, the
# long-term-reference frame pool a VP8 codec keeps its reference copies
# in, the encode session controller that picks key, recovery and
# reference frames per codec type, and the codec manager that registers
# the factories and finds and allocates codecs.
set(KO_LAYER_video
  video/vid_util video/ko_monochrome video/vid_codec video/vid_codec_mgr video/vpx_hash
  video/ko_ltr_frame_pool video/vid_encode_session_controller
  video/vpx_codec_priv video/vpx_codec video/vpx_encode video/vpx_decode video/hybrid_codec)

# The audio path: resampling between device, port and bridge rates, the
# audio health meters of the sound port, the delay buffer with its time
# stretching (WSOLA), the echo canceller's front-end and its back-end over
# the system's audio-processing library; the conference bridge and the
# sound port.
set(KO_LAYER_audio
  audio/resample audio/resample_multi audio/resample_libsamplerate audio/audio_health
  audio/wsola audio/delaybuf
  audio/echo_webrtc_v2_aec audio/echo
  audio/conference audio/conference_int audio/conference_slot audio/conference_tick
  audio/conference_master audio/conference_dbuf
  audio/sound_port audio/sound_port_int audio/sound_port_cb audio/sound_port_ring
  audio/sound_port_ec)

# What the streams stand on: the RTP and RTCP sessions, header extensions,
# meters and loss tracking, the jitter buffer, the stream cache, ULPFEC and
# the speaker status detector.
set(KO_LAYER_rtp
  stream/ko_rtp_session
  stream/meter_clock stream/bitrate_meter stream/windowed_counters stream/pkt_loss_tracker
  stream/rtp_ext stream/rtp_extender
  stream/rtx_time_ring stream/ko_pk_loss_recovery_helper stream/pkt_reorder_estimator stream/ko_rx_packet_cache
  stream/ko_stream_cache stream/speaker_status_detector
  stream/ulpfec stream/ulpfec_int stream/rtp_fec
  stream/jbuf stream/jbuf_framelist stream/jbuf_level stream/jbuf_stat stream/jbuf_nack
  stream/jbuf_int
  rtcp/rtcp rtcp/rtcp_ema rtcp/rtcp_hdr rtcp/rtcp_rx rtcp/rtcp_tx rtcp/rtcp_stat
  rtcp/rtcp_report rtcp/rtcp_sdes_bye rtcp/rtcp_rx_rtcp
  rtcp/rtcp_fb rtcp/rtcp_fb_parse rtcp/rtcp_pkt_mask rtcp/rtcp_remb
  rtcp/rtcp_tf rtcp/transport_feedback_packet rtcp/transport_feedback_util
  rtcp/rtcp_registrar)

# Bandwidth estimation on the stream-layer records: the wrappers of the
# estimators' operation tables and the transport-feedback drain, the
# sender's probe clusters and the fast start ramp both ends grant each other.
set(KO_LAYER_bwe
  ratecontrol/bwe_ops ratecontrol/probing_controller ratecontrol/fast_ramp_controller)

# The audio and video streams as far as the call engine reads and steers
# them.
set(KO_LAYER_stream
  # The audio stream's helpers for sending and receiving (repacking cached
  # frames, the prefix of older frames), then the stream itself.
  stream/stream_cache_repack stream/opus_fec_prefix
  stream/stream stream/stream_record stream/stream_info stream/stream_ctl
  stream/stream_rtcp stream/stream_ext stream/stream_resend
  stream/stream_int
  stream/stream_rx stream/stream_rx_int stream/stream_get_frame stream/stream_nack
  stream/stream_rtcp_rx stream/stream_piggyback
  stream/stream_ctl_int stream/stream_stat stream/stream_event stream/stream_time_series
  stream/stream_send stream/stream_send_int
  stream/stream_flush
  stream/stream_rtcp_send
  # The video stream: records and creation, transport attachment and RTP
  # sessions, the send path with its FEC and encoder changes, the receive
  # path, decoding, RTCP and repair requests, the peer's feedback, the
  # control and statistics surface.
  stream/vid_stream_int stream/vid_stream stream/vid_stream_tp
  stream/vid_stream_send stream/vid_stream_send_fec stream/vid_stream_encode_param
  stream/vid_stream_rx stream/vid_stream_rx_fec
  stream/vid_stream_dec stream/vid_stream_frame_count stream/vid_stream_fps
  stream/vid_stream_rtcp stream/vid_stream_repair
  stream/vid_stream_fb stream/vid_stream_nack
  stream/vid_stream_ctl stream/vid_stream_stat)

# The call engine core around the call context.
set(KO_LAYER_call
  call/ko_call call/ko_call_ctx call/ko_call_errno call/ko_call_event call/ko_call_info
  call/ko_call_state call/ko_call_waiting call/ko_group_call call/ko_call_media_init
  call/ko_call_bitrate call/ko_video_codec call/ko_call_params_defaults
  call/ko_call_participant_keys call/ko_call_participants
  call/ko_call_media call/ko_call_media_hooks call/ko_call_pip call/ko_call_orientation
  call/ko_call_info_api
  call/ko_call_splitter_field_stats
  call/ko_call_stats_text call/ko_call_stream_log call/ko_call_debug_stats
  call/ko_call_field_stats call/ko_voip_client_storage call/ko_call_history
  call/ko_call_field_stats_build call/ko_call_field_stats_post call/ko_call_time_series
  call/ko_call_self_setup_stats call/ko_call_self_media_stats call/ko_call_self_field_stats)

# The call's media assembly over the call context: the transport chain,
# the audio stream settings, the pipeline rates with the bridge and sound
# port, the tones, and the media graph that builds, starts and tears down
# the streams. It reaches the call core's requests through the hooks it
# installs there.
set(KO_LAYER_callmedia
  callmedia/ko_tone_playback_manager callmedia/ko_call_stream_info
  callmedia/ko_call_transport_chain callmedia/ko_call_sound_setup
  callmedia/ko_call_audio_stream callmedia/ko_call_media_graph
  callmedia/ko_call_media_events)

# What needs the call context: the parameter switch, stanza conversion,
  # the senders and handlers, dispatch public call API. offer handling.
set(KO_LAYER_call_signaling
  params/ko_voip_params_switch
  signaling/ko_call_signaling_xml_in signaling/ko_call_signaling_xml_out
  signaling/ko_call_signaling_readers signaling/ko_call_signaling_ack
  signaling/ko_call_send signaling/ko_call_transport_msg
  signaling/ko_call_setup_send_util signaling/ko_call_setup_send
  signaling/ko_call_offer_send signaling/ko_call_accept_send signaling/ko_call_missed_event
  signaling/ko_call_dispatch call/ko_call_api call/ko_call_switch_hooks
  signaling/ko_call_context_init signaling/ko_call_end signaling/ko_call_end_info
  signaling/ko_call_end_identity signaling/ko_call_accept_handle
  signaling/ko_call_end_handlers signaling/ko_call_offer_handle
  signaling/ko_call_offer_during_call signaling/ko_call_accept_apply
  signaling/ko_call_preaccept_handle signaling/ko_call_offer_ack
  signaling/ko_call_incall_send signaling/ko_call_incall_handle
  call/ko_call_netwatch call/ko_call_controls signaling/ko_call_transport_events
  call/ko_call_audio_health signaling/ko_call_waiting_signal)

# The folders of a module: the device-layer and codec modules sit beside
# pjmedia/.
function(ko_module_paths root module out_src out_hdr)
  if(module MATCHES "^(pjmedia-[a-z]+)/(.*)$")
    set(src "${root}/src/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.cpp")
    set(pub "${root}/include/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.h")
    set(priv "${root}/src/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.h")
  else()
    set(src "${root}/src/pjmedia/${module}.cpp")
    set(pub "${root}/include/pjmedia/${module}.h")
    set(priv "${root}/src/pjmedia/${module}.h")
  endif()
  set(s "")
  set(h "")
  if(EXISTS "${src}")
    set(s "${src}")
  endif()
  if(EXISTS "${pub}")
    list(APPEND h "${pub}")
  endif()
  if(EXISTS "${priv}")
    list(APPEND h "${priv}")
  endif()
  set(${out_src} "${s}" PARENT_SCOPE)
  set(${out_hdr} "${h}" PARENT_SCOPE)
endfunction()
