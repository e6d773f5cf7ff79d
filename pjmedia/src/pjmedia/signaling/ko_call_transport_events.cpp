/* The call's handling of its transport's events and initial bitrates. */
#include <pjmedia/signaling/ko_call_transport_events.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_netwatch.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_call_accept_handle.h>
#include <pjmedia/signaling/ko_call_incall_send.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_send.h>
#include <pjmedia/signaling/ko_call_setup_send.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>

// Runs the call's reaction to the numbered events that its P2P transport raises. transport_p2p_cb
// takes the API mutex, drops events of a call that is ending, and hands the code with its data
// record to run_code, which picks a handler. The handlers change the shared call context, start
// streams, move tones and conference links, send signaling messages and post events to the
// application. Under the API mutex they take the stream mutex and then, where needed, the
// conference mutex, in that order. The periodic tick and the signaling timer drive the timed work:
// connecting sound, resent offers and transport feedback.
#define TPEV_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// TPEV_LOG expands to this name, so it must be visible wherever the macro is used.
const char *const kSender = "ko_call_tp_events";

/* The callback's answer for codes it does not run. */
constexpr pj_status_t kRefused = -1;

/* Forward stream creation waits this long after the call started. */
constexpr pj_uint64_t kForwardCreateStreamMs = 2000;

/* Size of the data of event "Relay binds failed". */
constexpr size_t kRelayBindsFailedData = 32;

// Handed to ko_transport_alt_set_test_state after results 0 and 1 of code 14; on_alt_test_done
// leaves the test state alone for results 2 and 3.
constexpr int kAltTestState = 3;

/* Alternative-network test results of code 14. */
enum alt_test_result
{
    // These values are compared with the raw 32-bit word in the event's data, so they are part of
    // the contract with the transport and must not be renumbered here alone.
    kAltTestFalsePositive = 0,
    kAltTestSwitch = 1,
    kAltTestBackToWifi = 2,
    kAltTestGoodDefault = 3
};

/* Reasons of an alternative-network switch attempt. */
enum alt_switch_reason
{
    // on_alt_test_done tests for the range from kAltReasonBadQuality to
    // kAltReasonRelayBindFailure, so the reasons 2 to 4 have to stay contiguous.
    kAltReasonPeriodicCheck = 1,
    kAltReasonBadQuality = 2,
    kAltReasonTestAfterGood = 3,
    kAltReasonRelayBindFailure = 4
};

// Taken inside the API mutex that transport_p2p_cb holds, and before the conference mutex wherever
// both are needed. Taking them in another order could deadlock against the handlers below.
void lock_stream()
{
    (void)ko_mutex_lock(ko_call_stream_mutex());
}
void unlock_stream()
{
    (void)ko_mutex_unlock(ko_call_stream_mutex());
}
// The inner lock of the pair: callers here already hold the stream mutex and release this one
// first.
void lock_conf()
{
    (void)ko_mutex_lock(ko_call_conf_mutex());
}
void unlock_conf()
{
    (void)ko_mutex_unlock(ko_call_conf_mutex());
}

bool in_call_active(const ko_call_ctx_t *ctx)
{
    return ctx->call_state == kCallStateCallActive;
}

/* Code 1: a reflexive candidate goes to the peer once the answer side
 * allows it. */
pj_status_t on_reflexive_candidate(ko_call_ctx_t *ctx, const ko_tp_event_cand_t *ev)
{
    // The text needs room beyond the bare address: two brackets, a colon and up to five port
    // digits make eight more characters, which fit in the ten added. Flag value 3 asks
    // pj_sockaddr_print for both the port and the brackets.
    char addr[PJ_INET6_ADDRSTRLEN + 10] = {};
    (void)pj_sockaddr_print(&ev->addr, addr, sizeof(addr), 3);
    TPEV_LOG(4, "transport_p2p_cb: Gathered a reflexive candidate address: %s%s", addr,
             ev->port_predicting ? ", port predicting enabled" : "");
    // A caller configured to delay P2P holds its candidates back until it is known which callee
    // device answers. The flag matters to the caller's half of the test below, not to the
    // callee's.
    const bool delayed = ctx->voip_params.tp.md_params.caller_delay_p2p_until_streaming_start &&
                         !ctx->callee_device_determined;
    // A callee sends once accept_started is set. A caller sends at once unless delayed. A
    // candidate that arrives too early is dropped here with PJ_SUCCESS, not queued: for example, a
    // callee that is still ringing returns without sending.
    if (!ctx->accept_started && !(ctx->is_caller && !delayed))
        return PJ_SUCCESS;
    TPEV_LOG(4, "Sending candidate address to peer");
    /* The event carries the whole candidate; its interface stays here. */
    ko_transport_cand_t cand = *ev;
    // The event is const and belongs to the transport, so the pointer is cleared in the local
    // copy.
    cand.iface = nullptr;
    pj_status_t st = send_transport_update(ctx, &cand, nullptr);
    if (st != PJ_SUCCESS)
        TPEV_LOG(1, "Error sending candidate to peer, status: %d", st);
    return st;
}

/* Codes 3 and 4 start the streams; the call becomes active once they
 * run. The stream mutex is held. */
pj_status_t start_stream_and_mark_active(ko_call_ctx_t *ctx)
{
    // The call is marked active after a successful start and not before, so a failed start leaves
    // the call state as it was for a later event to try again. Both callers take the stream mutex
    // around this.
    pj_status_t st = start_stream(ctx);
    if (st == PJ_SUCCESS)
        mark_call_active(ctx);
    return st;
}

pj_status_t on_p2p_succeeded(ko_call_ctx_t *ctx)
{
    TPEV_LOG(4, "transport_p2p_cb: P2P negotiation succeeded");
    // Stamped before the log line below, which subtracts media_start_stamp from it: a difference
    // of 1530 ms is printed as 1.530 secs.
    ko_call_stamp_under_info_mutex(&ctx->p2p_negotiated_stamp, PJ_FALSE);
    TPEV_LOG(4, "P2P negotiation time: %.3f secs",
             (double)ko_call_stamp_diff_ms(ctx->media_start_stamp, ctx->p2p_negotiated_stamp) /
                 1000.0);
    (void)post_app_event(ctx, KO_CALL_EVENT_P2P_NEGOTIATION_SUCCESS);
    // Streams start when this side's half of the answer is in place: the accept received for a
    // caller, the accept started for a callee. Otherwise the event posted above is all that
    // happens. A failed start is not reported to the transport, since the negotiation itself did
    // succeed.
    if ((ctx->is_caller && ctx->accept_received) || (!ctx->is_caller && ctx->accept_started)) {
        lock_stream();
        (void)start_stream_and_mark_active(ctx);
        unlock_stream();
    }
    return PJ_SUCCESS;
}

/* The peer's packets show another address family than the call's: with
 * ip_config preferring the peer's family, switch. */
void check_ip_config(ko_call_ctx_t *ctx)
{
    // The check is skipped for group calls created on the server and when automatic switchover is
    // off.
    if (ctx->is_group_call_created_on_server || !ctx->voip_params.ip_auto_switchover)
        return;
    // An unspecified family means there is nothing to compare yet, so the call keeps its own
    // family, as it does when both already agree.
    const int peer_af = ko_transport_p2p_get_peer_af(ctx->transport_p2p, ctx->peer_jid_text);
    if (peer_af == pj_AF_UNSPEC() || peer_af == (int)ctx->relay_af)
        return;
    TPEV_LOG(4, "IP config mismatch detected");
    // Setting 2 acts on a call that uses IPv6, setting 1 on a call that uses IPv4; other values
    // leave a mismatch alone. With setting 2, relay_af IPv6 and an IPv4 peer, switch_ip_version
    // moves the call to the other family. A repeat of the check then finds both families equal and
    // stops.
    const int cfg = ctx->voip_params.ip_config;
    if ((cfg == 2 && ctx->relay_af == pj_AF_INET6()) ||
        (cfg == 1 && ctx->relay_af == pj_AF_INET()))
        (void)switch_ip_version(ctx, PJ_TRUE);
}

// Tells whether signaling has gone far enough for media to start on a fresh relay connection. The
// caller needs the accept. A callee normally needs its own accept under way, but in non-MD mode a
// one-to-one callee waits for the receipt of that accept.
bool media_ready_to_start(const ko_call_ctx_t *ctx)
{
    if (ctx->is_caller)
        return ctx->accept_received;
    if (ko_call_is_non_md_mode())
        return ctx->is_group_call ? ctx->accept_started != 0
                                  : ctx->accept_receipt_received != 0;
    return ctx->accept_started != 0;
}

pj_status_t on_relay_connected(ko_call_ctx_t *ctx)
{
    TPEV_LOG(4, "transport_p2p_cb: relay connection created");
    // Comes first because a mismatch changes relay_af and pushes the relay information to the
    // transport again, before the connection is stamped and announced.
    check_ip_config(ctx);
    ko_call_stamp_under_info_mutex(&ctx->relay_connected_stamp, PJ_TRUE);
    // on_traffic_before_accept refuses to start media until this is set.
    ctx->relay_connection_ready = 1;
    (void)post_app_event(ctx, KO_CALL_EVENT_RELAY_CREATE_SUCCESS);
    // Stays false both when signaling is not ready and when starting the streams fails, so either
    // case leads to the bandwidth probe below.
    bool started = false;
    if (media_ready_to_start(ctx)) {
        lock_stream();
        started = start_stream_and_mark_active(ctx) == PJ_SUCCESS;
        unlock_stream();
    }
    /* Until media runs, probe the path's bandwidth. */
    if (!started)
        (void)ko_transport_p2p_start_initial_bwe(ctx->transport_p2p);
    return PJ_SUCCESS;
}

pj_status_t on_audio_rtcp(ko_call_ctx_t *ctx, const ko_tp_event_rtcp_t *ev)
{
    // Both stay zero when there is no audio stream or the event has no BYE flag, and the test
    // after the unlock then returns early.
    int terminated = 0;
    int reason = 0;
    lock_stream();
    // The stream is looked up and used under one hold of the stream mutex, so that the pointer
    // stays valid for as long as it is used.
    pjmedia_stream *stream = get_self_audio_stream(ctx);
    if (stream) {
        (void)process_rtcp_event(ctx, ev->flags, ev->id, PJ_FALSE);
        if (ev->flags & KO_TP_RTCP_EVENT_BYE)
            terminated = rtcp_bye_ko_call_terminated(stream, &reason);
    }
    unlock_stream();
    // The BYE is reported once per call, through rtcp_bye_reported, and not for a group call
    // created on the server, where one stream's BYE does not end the call.
    if (ctx->call_ending || !terminated || ctx->is_group_call_created_on_server ||
        ctx->rtcp_bye_reported)
        return PJ_SUCCESS;
    // The result and error type are stored before the event is posted, so a receiver of the event
    // can already read why the call failed.
    if (reason == 1) {
        (void)set_call_result(ctx, kCallResultPeerSetupError);
        ctx->call_setup_error_type = KO_CALL_SETUP_ERR_PEER_SETUP;
        TPEV_LOG(4, "transport_p2p_cb: peer setup failed");
    }
    (void)post_app_event(ctx, KO_CALL_EVENT_RTCP_BYE_RECEIVED);
    ctx->rtcp_bye_reported = 1;
    return PJ_SUCCESS;
}

pj_status_t on_relay_latency(ko_call_ctx_t *ctx, const ko_tp_event_relay_latency_t *ev)
{
    TPEV_LOG(4, "transport_p2p_cb: to send RelayLatencyInfo");
    // Flow control goes out ahead of the latency message and both are sent under one hold of the
    // stream mutex. Their results are dropped, so the transport sees PJ_SUCCESS even when a send
    // fails.
    lock_stream();
    (void)send_flow_control_msg(ctx);
    (void)send_relay_latency_msg(ctx, (pj_int32_t)ev->transaction_id, &ev->relay);
    unlock_stream();
    return PJ_SUCCESS;
}

pj_status_t on_relay_elected(ko_call_ctx_t *ctx, const ko_transport_relay_election_t *ev)
{
    TPEV_LOG(4, "transport_p2p_cb: to send relay election info");
    // The callee announces the elected relay and the caller receives it through
    // handle_relay_election_msg. An election raised by the caller's own transport is therefore
    // logged as an error and not sent.
    if (ctx->is_caller)
        TPEV_LOG(1, "Error: relay election msg from transport p2p (caller)");
    else
        (void)send_relay_election_msg(ctx, ev);
    return PJ_SUCCESS;
}

pj_status_t on_rx_traffic_stopped(ko_call_ctx_t *ctx)
{
    TPEV_LOG(4, "transport_p2p_cb: kRxTrafficStopped");
    lock_stream();
    lock_conf();
    // Without a conference bridge there are no ports to unlink, so the event is refused before any
    // count, tone or application event. Both mutexes must be released on this path too.
    if (!ctx->conf_bridge) {
        unlock_conf();
        unlock_stream();
        return kRefused;
    }
    /* Comfort noise takes over while the peers are silent. */
    if (in_call_active(ctx) && ctx->voip_params.enable_cng)
        (void)disconnect_participant_ports_from_conf_port(ctx, KO_CALL_CONF_LINK_PEERS, 0);
    // Goes up once for each stop that gets past the bridge check, whether or not the call is
    // active. on_rx_traffic_started stops the reconnecting tone but does not lower the count.
    ++ctx->reconnecting_count;
    (void)tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_RECONNECTING);
    // Both locks are released before the application event is posted, so the post does not run
    // under them.
    unlock_conf();
    unlock_stream();
    (void)post_app_event(ctx, KO_CALL_EVENT_RX_TRAFFIC_STOPPED);
    return PJ_SUCCESS;
}

/* The caller hears the callee before any accept came: the first media
 * names the answering device. The stream mutex is held. */
void on_traffic_before_accept(ko_call_ctx_t *ctx)
{
    // Once the device is known, early RTP must not choose another one.
    if (ctx->callee_device_determined) {
        TPEV_LOG(2, "Ignoring first RTP traffic because callee has been determined");
        return;
    }
    // Early media counts when the relay is connected and the callee's preaccept has arrived. After
    // a real accept this path is closed, because the accept already names the device.
    if (!ctx->relay_connection_ready || !ctx->preaccept_received || ctx->accept_received)
        return;
    TPEV_LOG(4, "Incoming traffic before accept (preaccept received)");
    // Early media stands in for the answer here, so this stamp is what
    // play_connecting_sound_if_due later measures a caller's delay from, once accept_received is
    // set.
    ko_call_stamp_under_info_mutex(&ctx->first_accept_stamp, PJ_TRUE);
    // In a one-to-one call the SSRC of the first received packet identifies the answering device.
    // A group call has no single answering device, so the step is left out there.
    if (!ctx->is_group_call) {
        TPEV_LOG(4, "Determine callee device from first RTP");
        (void)caller_determine_accepted_callee_id_by_ssrc(
            ctx, ko_transport_p2p_get_first_rx_ssrc(ctx->transport_p2p));
    }
    // Runs after the device is determined, so the media is set up for the device that was picked.
    // A failure is logged and the event still completes.
    if (start_transport_media_and_stream(ctx) != PJ_SUCCESS)
        TPEV_LOG(3, "transport_p2p_cb: failed to start_transport_media_and_stream on "
                    "kRxTrafficStarted");
}

pj_status_t on_rx_traffic_started(ko_call_ctx_t *ctx)
{
    TPEV_LOG(4, "transport_p2p_cb: kRxTrafficStarted");
    lock_stream();
    lock_conf();
    // The counterpart of the check in on_rx_traffic_stopped: no bridge means no tone change, no
    // flag and no event.
    if (!ctx->conf_bridge) {
        unlock_conf();
        unlock_stream();
        return kRefused;
    }
    (void)tone_playback_manager_stop_tone(ctx->tone_manager,
                                          KO_TONE_RINGBACK | KO_TONE_CONNECTING |
                                              KO_TONE_RECONNECTING);
    // Undoes the unlinking done when traffic stopped, under the same two conditions, so the peers
    // are heard again in place of comfort noise.
    if (in_call_active(ctx) && ctx->voip_params.enable_cng)
        (void)connect_participant_ports_to_conf_port(ctx, KO_CALL_CONF_LINK_PEERS, 0, 0);
    // The conference mutex is released before the early-media step, which needs just the stream
    // mutex and may start streams.
    unlock_conf();
    if (ctx->is_caller && !in_call_active(ctx))
        on_traffic_before_accept(ctx);
    // From here on the periodic tick no longer considers the connecting sound. It is set under the
    // stream mutex, after the tones were stopped.
    ctx->rx_traffic_started = 1;
    unlock_stream();
    (void)post_app_event(ctx, KO_CALL_EVENT_RX_TRAFFIC_STARTED);
    return PJ_SUCCESS;
}

/* Step 2 of the tick, in CallActive under the stream mutex. */
pj_status_t active_call_tick(ko_call_ctx_t *ctx)
{
    // Expired tones are cleared and outgoing RTCP is configured on each active tick, before the
    // optional steps that depend on call parameters.
    tone_playback_manager_stop_expired_tone(ctx->tone_manager);
    (void)configure_outgoing_rtcp(ctx);
    const bool vid_rr = ctx->voip_params.enable_periodical_vid_rr_processing != 0;
    for (int id = 0; id < 2 && vid_rr; ++id)
        if (get_self_video_stream_by_id(ctx, id))
            TPEV_LOG(5, "periodic video update of stream %d: no video rate control", id);
    if (ctx->voip_params.enable_periodical_aud_rr_processing)
        TPEV_LOG(5, "periodic audio receiver reports: no audio rate control");
    // Offers can stay unanswered in a server-created group call, or in a call whose group record
    // lists participants. Other calls have nothing to check.
    if (ctx->is_group_call_created_on_server ||
        (ctx->group && ko_call_group_get_participant_count(ctx->group) > 0))
        (void)call_check_for_unanswered_group_call_offers(ctx);
    const voip_sfu_params_t &sfu = ctx->voip_params.sfu;
    if (sfu.enable_vorn_sfu && sfu.enable_vorn_sfu_bwe) {
        // A status other than PJ_SUCCESS is passed up, and on_periodic_tick then returns it
        // without running its later steps.
        pj_status_t st = process_periodic_event_for_sfu(ctx);
        if (st != PJ_SUCCESS) {
            TPEV_LOG(1, "process_periodic_event_for_sfu error: %d", st);
            return st;
        }
        /* process_periodic_event_for_sfu succeeds only with a session;
         * the encode bitrates follow with the forwarding-server
         * controller. */
    }
    return PJ_SUCCESS;
}

/* Code 10. */
pj_status_t on_periodic_tick(ko_call_ctx_t *ctx)
{
    ko_call_stream_stats_t stats;
    // A failure is logged and the tick goes on, because the steps below do not use the statistics.
    pj_status_t st = ko_call_get_stream_statistics(&stats);
    if (st != PJ_SUCCESS)
        TPEV_LOG(4, "transport_p2p_cb: failed to get stream statistics: %d", st);

    if (in_call_active(ctx)) {
        lock_stream();
        st = active_call_tick(ctx);
        unlock_stream();
        if (st != PJ_SUCCESS)
            return st;
    }

    // Lets a callee that is still ringing create its streams ahead of the answer. The stream-state
    // test keeps later ticks from starting them twice. The limit is inclusive: at 1999 ms nothing
    // happens, at 2000 ms the streams are started, and a failed start is tried again on a later
    // tick if there are still no streams.
    if (ctx->call_state == kCallStateReceivedCall && !ctx->is_caller &&
        ctx->voip_params.forward_create_stream &&
        call_get_streams_state(ctx, PJ_FALSE) == KO_CALL_STREAMS_NONE &&
        ko_call_stamp_diff_ms(ctx->call_start_stamp, ko_call_clock_stamp()) >=
            kForwardCreateStreamMs) {
        TPEV_LOG(4, "transport_p2p_cb: forward_create_stream");
        lock_stream();
        (void)start_stream(ctx);
        unlock_stream();
    }

    // A zero delay switches the connecting sound off, and the first received traffic ends its use
    // for the call.
    if (ctx->voip_params.initial_connecting_sound_delay && !ctx->rx_traffic_started)
        (void)play_connecting_sound_if_due(ctx);
    return PJ_SUCCESS;
}

/* Room for one feedback payload built for statistics only. */
constexpr pj_size_t kTfPayloadRoom = 1200;

/* Code 13 after the offers: the receive store's feedback goes out on
 * self's audio stream (video streams come later), or only feeds its loss
 * figure, at most once per interval. */
void send_transport_feedback(ko_call_ctx_t *ctx)
{
    const voip_params_t &vp = ctx->voip_params;
    // Without a receive store there is no arrival record to report, whatever the parameters say.
    if (!vp.enable_transport_feedback || !ctx->tfb_rx_store)
        return;
    // Read once, so the interval test and the stamp stored at the end use the same moment.
    const pj_uint64_t now = ko_call_clock_stamp();
    // A zero stamp means nothing has been sent yet, so the first call passes. Afterwards the time
    // elapsed must exceed both intervals: with 100 ms and 250 ms, a call after 200 ms returns and
    // one after 251 ms goes on.
    if (ctx->tf_last_feedback_stamp) {
        const pj_uint64_t since = ko_call_stamp_diff_ms(ctx->tf_last_feedback_stamp, now);
        if (since <= vp.send_transport_feedback_interval_ms ||
            since <= ctx->tf_report_interval_ms)
            return;
    }
    lock_stream();
    pjmedia_stream *stream = get_self_audio_stream(ctx);
    pj_status_t st = PJ_SUCCESS;
    // In this mode the payload is built and thrown away; just the loss fraction it yields is kept,
    // and that needs a stream to be stored in. Nothing goes out on the network.
    if (vp.use_transport_feedback_for_stats_only) {
        pj_uint8_t buf[kTfPayloadRoom];
        pj_size_t len = 0;
        float loss = 0.0f;
        const pj_uint32_t trailer[3] = {0, 0, 0};
        st = tfb_store_build_feedback(ctx->tfb_rx_store, sizeof(buf), trailer, buf, &len, &loss);
        if (st == PJ_SUCCESS && stream)
            (void)pjmedia_stream_set_tf_fraction_lost(stream, loss);
    } else if (stream) {
        st = pjmedia_stream_send_rtcp_tf(stream);
    }
    // PJ_EIGNORED is treated as nothing to send and is not logged.
    if (st != PJ_SUCCESS && st != PJ_EIGNORED)
        TPEV_LOG(2, "Failed to send an rtcp TF message.");
    // The stamp moves even after a failure or when there is no stream, so a failing send is
    // retried at the normal interval and not on each timer event.
    ctx->tf_last_feedback_stamp = now;
    unlock_stream();
}

/* Code 14. */
pj_status_t on_alt_test_done(ko_call_ctx_t *ctx, pj_uint32_t result)
{
    pjmedia_transport *tp = ctx->transport_p2p;
    // An unknown result falls through to PJ_SUCCESS with no change, since the word comes straight
    // from the event.
    switch (result) {
    case kAltTestFalsePositive:
        ++ctx->weak_wifi_switch_to_non_def_net_false_positive;
        (void)ko_transport_alt_set_test_state(tp, kAltTestState);
        break;
    // The use-alternative flag is settled before the network restarts: it is cleared first, then
    // set again for the reasons that select the alternative network below. The restart has to come
    // after that choice.
    case kAltTestSwitch: {
        (void)ko_transport_alt_set_use_alt(tp, PJ_FALSE);
        // on_relay_binds_failed stores kAltReasonRelayBindFailure in this field before it asks the
        // transport to switch; the reason read here decides which counter goes up.
        const pj_uint32_t reason = ctx->alt_net.last_switch_reason;
        switch (reason) {
        case kAltReasonPeriodicCheck:
            ++ctx->weak_wifi_switch_to_def_net_success_by_periodical_check;
            break;
        case kAltReasonBadQuality:
            ++ctx->weak_wifi_switch_to_non_def_net_success;
            break;
        case kAltReasonTestAfterGood:
            ++ctx->weak_wifi_switch_to_def_net_success;
            (void)ko_transport_alt_set_use_alt(tp, PJ_TRUE);
            break;
        case kAltReasonRelayBindFailure:
            (void)ko_transport_alt_set_use_alt(tp, PJ_TRUE);
            break;
        default:
            break;
        }
        // Worked out before the restart, while the medium being left can still be read: a reason
        // from 2 to 4 on Wi-Fi counts as a move to cellular. Afterwards the medium may already be
        // the new one.
        const bool to_cellular = reason >= kAltReasonBadQuality &&
                                 reason <= kAltReasonRelayBindFailure &&
                                 get_current_network_medium() == KO_CALL_NETWORK_WIFI;
        // The application hears of a move to cellular only after the restart has succeeded. The
        // test state below is set in both cases.
        pj_status_t st = restart_network_internal(PJ_TRUE);
        if (st != PJ_SUCCESS) {
            TPEV_LOG(4, "transport_p2p_cb: failed to switch network, status=%d", st);
        } else if (to_cellular) {
            TPEV_LOG(4, "transport_p2p_cb: switched to non-default cellular");
            (void)post_app_event(ctx, KO_CALL_EVENT_WEAK_WIFI_TO_CELLULAR);
        } else {
            TPEV_LOG(4, "transport_p2p_cb: switched to default or wifi");
        }
        (void)ko_transport_alt_set_test_state(tp, kAltTestState);
        break;
    }
    case kAltTestBackToWifi: {
        // This result restarts the network without touching the use-alternative flag, the counters
        // or the test state.
        pj_status_t st = restart_network_internal(PJ_TRUE);
        if (st == PJ_SUCCESS)
            TPEV_LOG(4, "transport_p2p_cb: switched back to wifi due to non-default cellular "
                        "data limit");
        else
            TPEV_LOG(4, "transport_p2p_cb: failed to switch back to wifi, status=%d", st);
        break;
    }
    case kAltTestGoodDefault:
        ++ctx->switch_to_def_triggered_by_good_def_net;
        break;
    default:
        break;
    }
    return PJ_SUCCESS;
}

/* Code 18: the one-side estimator takes the peer's initial bandwidth. */
pj_status_t on_peer_initial_bw(ko_call_ctx_t *ctx, const ko_tp_event_initial_bw_t *ev)
{
    // Stays PJ_SUCCESS when the one-side mode is off, the call is a group call or no participant's
    // device has the SSRC; a match turns it into PJ_EIGNORED.
    pj_status_t st = PJ_SUCCESS;
    lock_stream();
    if (ctx->transport_p2p && ctx->voip_params.init_bwe.enable_one_side_mode &&
        !ctx->is_group_call && ctx->group) {
        const unsigned n = ko_call_group_get_allocated_count(ctx->group);
        for (unsigned i = 0; i < n; ++i) {
            // A slot may be empty, so participant_slot_in_use is asked first and guards the device
            // lookup after it. The search ends at the first match, because one SSRC names one
            // sender.
            ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
            if (!participant_slot_in_use(p) ||
                !check_device_has_ssrc(ko_call_participant_get_active_device(p), ev->ssrc))
                continue;
            TPEV_LOG(4, "peer initial bandwidth up %u down %u: no one-side estimator",
                     (unsigned)ev->uplink, (unsigned)ev->downlink);
            st = PJ_EIGNORED;
            break;
        }
    }
    unlock_stream();
    return st;
}

/* Code 20: the forwarding server's uplink estimate. */
pj_status_t on_sfu_uplink(ko_call_ctx_t *ctx, const pj_uint8_t *flags)
{
    const voip_sfu_params_t &sfu = ctx->voip_params.sfu;
    // The feature test comes before the data test, so a call without the forwarding server accepts
    // the event even if it has no data.
    if (!sfu.enable_vorn_sfu || !sfu.enable_vorn_sfu_bwe)
        return PJ_SUCCESS;
    // carries_data leaves this code out, so the null check has to be made here.
    if (!flags) {
        TPEV_LOG(2, "transport_p2p_cb: no data for code %d", KO_TP_EVENT_SFU_UPLINK);
        return PJ_EINVAL;
    }
    lock_stream();
    // Starts as null and is tested after the query as well, because a successful query may still
    // yield no session.
    void *mcs = nullptr;
    if ((*flags & (KO_TP_SFU_UL_REMOTE_ESTIMATE | KO_TP_SFU_UL_SENDER_UPDATE)) &&
        ko_transport_p2p_get_vorn_mcs(ctx->transport_p2p, &mcs) == PJ_SUCCESS && mcs)
        TPEV_LOG(4, "SFU uplink update: no uplink sender estimator");
    unlock_stream();
    return PJ_SUCCESS;
}

/* Codes that carry a data record. */
bool carries_data(int code)
{
    // transport_p2p_cb rejects these codes when their data is null, which lets run_code cast and
    // read without checking. A new code whose handler reads its data belongs in this list, or
    // needs its own check as on_sfu_uplink has.
    switch (code) {
    case KO_TP_EVENT_REFLEXIVE_CAND:
    case KO_TP_EVENT_AUDIO_RTCP:
    case KO_TP_EVENT_RELAY_LATENCY:
    case KO_TP_EVENT_RELAY_ELECTED:
    case KO_TP_EVENT_VIDEO_RTCP:
    case KO_TP_EVENT_ALT_NET_TEST_DONE:
    case KO_TP_EVENT_NETWORK_CONDITION:
    case KO_TP_EVENT_SENDER_BITRATE_CAP:
    case KO_TP_EVENT_PEER_INITIAL_BW:
        return true;
    default:
        return false;
    }
}

// Copies the first four bytes, so the event data needs no particular alignment or declared type.
// The caller must know that four bytes are there.
pj_uint32_t word(const void *data)
{
    pj_uint32_t v;
    std::memcpy(&v, data, sizeof(v));
    return v;
}

// Picks the handler for one event. It relies on transport_p2p_cb for a non-null context, the held
// API mutex and non-null data for the codes in carries_data. Several cases drop the handler's
// status and answer PJ_SUCCESS; a code with no case answers kRefused.
pj_status_t run_code(ko_call_ctx_t *ctx, int code, const void *data)
{
    switch (code) {
    case KO_TP_EVENT_REFLEXIVE_CAND:
        return on_reflexive_candidate(ctx, static_cast<const ko_tp_event_cand_t *>(data));
    case KO_TP_EVENT_P2P_FAILED:
        TPEV_LOG(4, "transport_p2p_cb: P2P negotiation failed");
        (void)post_app_event(ctx, KO_CALL_EVENT_P2P_NEGOTIATION_FAILED);
        return PJ_SUCCESS;
    case KO_TP_EVENT_P2P_SUCCEEDED:
        return on_p2p_succeeded(ctx);
    case KO_TP_EVENT_RELAY_CONNECTED:
        return on_relay_connected(ctx);
    case KO_TP_EVENT_AUDIO_RTCP:
        return on_audio_rtcp(ctx, static_cast<const ko_tp_event_rtcp_t *>(data));
    case KO_TP_EVENT_RELAY_LATENCY:
        return on_relay_latency(ctx, static_cast<const ko_tp_event_relay_latency_t *>(data));
    case KO_TP_EVENT_RELAY_ELECTED:
        return on_relay_elected(ctx, static_cast<const ko_transport_relay_election_t *>(data));
    case KO_TP_EVENT_RX_TRAFFIC_STOPPED:
        return on_rx_traffic_stopped(ctx);
    case KO_TP_EVENT_RX_TRAFFIC_STARTED:
        return on_rx_traffic_started(ctx);
    case KO_TP_EVENT_PERIODIC_TICK:
        return on_periodic_tick(ctx);
    case KO_TP_EVENT_RELAY_BINDS_FAILED:
        (void)on_relay_binds_failed(ctx);
        return PJ_SUCCESS;
    case KO_TP_EVENT_VIDEO_RTCP: {
        const auto *ev = static_cast<const ko_tp_event_rtcp_t *>(data);
        // Unlike audio RTCP, a BYE on video is not examined for the end of the call; the event is
        // just processed under the stream mutex.
        lock_stream();
        (void)process_rtcp_event(ctx, ev->flags, ev->id, PJ_TRUE);
        unlock_stream();
        return PJ_SUCCESS;
    }
    case KO_TP_EVENT_SIGNALING_TIMER:
        (void)resend_offers_past_deadline(ctx, ko_call_clock_stamp());
        // Runs after the offers have been looked at, and also when that step fails, for instance
        // in a call with no group record.
        send_transport_feedback(ctx);
        return PJ_SUCCESS;
    case KO_TP_EVENT_ALT_NET_TEST_DONE:
        return on_alt_test_done(ctx, word(data));
    case KO_TP_EVENT_NETWORK_CONDITION:
        ko_call_check_network_condition((int)word(data));
        return PJ_SUCCESS;
    case KO_TP_EVENT_VIDEO_RATE_UPDATE:
        TPEV_LOG(5, "transport_p2p_cb: video rate update: no video rate control");
        return PJ_SUCCESS;
    case KO_TP_EVENT_SENDER_BITRATE_CAP:
        TPEV_LOG(5, "transport_p2p_cb: sender bitrate cap %u: no sender estimator",
                 (unsigned)word(data));
        return PJ_SUCCESS;
    case KO_TP_EVENT_PEER_INITIAL_BW:
        return on_peer_initial_bw(ctx, static_cast<const ko_tp_event_initial_bw_t *>(data));
    case KO_TP_EVENT_FD_LEAK:
        TPEV_LOG(4, "transport_p2p_cb: File descriptor leak detected");
        (void)post_app_event(ctx, KO_CALL_EVENT_FD_LEAK);
        return PJ_SUCCESS;
    case KO_TP_EVENT_SFU_UPLINK:
        return on_sfu_uplink(ctx, static_cast<const pj_uint8_t *>(data));
    default:
        TPEV_LOG(2, "transport_p2p_cb: Unknown code %d", code);
        return kRefused;
    }
}

} // namespace

// Entry point for the transport's events, registered by create_p2p_transport with the call context
// as user data. A null context or missing data is PJ_EINVAL, while an event for an ending call is
// quietly accepted. Otherwise the handler runs under the API mutex and its status goes back to the
// transport.
PJ_DEF(pj_status_t) transport_p2p_cb(int code, const void *data, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (!ctx)
        return PJ_EINVAL;
    if (ctx->call_ending)
        return PJ_SUCCESS;
    // Checked before the mutex is awaited, so a malformed event costs no waiting.
    if (carries_data(code) && !data) {
        TPEV_LOG(2, "transport_p2p_cb: no data for code %d", code);
        return PJ_EINVAL;
    }
    /* The end of the call and a transport restart stop this thread while
     * they hold the API mutex: waiting for the mutex then would hold the
     * stop up for ever, so the wait gives up once either is under way. */
    while (ko_call_trylock_api_mutex() != PJ_SUCCESS) {
        if (ctx->call_ending || ko_transport_p2p_worker_stopping())
            return PJ_SUCCESS;
        // Pauses for one millisecond between attempts, so the wait does not spin and notices the
        // end of the call or a stopping worker quickly.
        pj_thread_sleep(1);
    }
    /* The call may have started ending while this thread waited. */
    if (ctx->call_ending) {
        // The mutex was just obtained, so this early exit has to give it back.
        ko_call_unlock_api_mutex();
        return PJ_SUCCESS;
    }
    pj_status_t st = run_code(ctx, code, data);
    ko_call_unlock_api_mutex();
    return st;
}

PJ_DEF(pj_status_t) play_connecting_sound_if_due(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    lock_stream();
    // If the tone is already playing there is nothing to do; otherwise each tick would unlink the
    // ports and start it again.
    if (!tone_playback_manager_query_tone(ctx->tone_manager, KO_TONE_CONNECTING)) {
        /* Counted from the answer; nothing before one. */
        pj_uint64_t since = 0;
        if (ctx->is_caller && ctx->accept_received)
            since = ctx->first_accept_stamp;
        else if (!ctx->is_caller && ctx->accept_started)
            since = ctx->accept_by_user_stamp;
        // The delay has to be exceeded, not just reached: with a delay of 1000 ms, 1000 ms after
        // the answer is silent and 1001 ms starts the sound. Zero in since means there is no
        // answer yet.
        if (since && ko_call_stamp_diff_ms(since, ko_call_clock_stamp()) >
                         ctx->voip_params.initial_connecting_sound_delay) {
            // The conference mutex nests inside the stream mutex, as in the traffic handlers. The
            // peers are unlinked before the tone starts; on_rx_traffic_started stops this tone
            // when media arrives.
            lock_conf();
            (void)disconnect_participant_ports_from_conf_port(ctx, KO_CALL_CONF_LINK_PEERS, 0);
            (void)tone_playback_manager_start_tone(ctx->tone_manager, KO_TONE_CONNECTING);
            unlock_conf();
            TPEV_LOG(4, "play connecting sound at call start");
        }
    }
    unlock_stream();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) resend_offers_past_deadline(ko_call_ctx_t *ctx, pj_uint64_t now_stamp)
{
    if (!ctx || !ctx->group)
        return PJ_EINVAL;
    // Keeps the status of the last offer that failed. One failure does not stop the loop, so the
    // other participants still get their offers, and PJ_SUCCESS means that no send failed.
    pj_status_t result = PJ_SUCCESS;
    lock_stream();
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        if (!p || !participant_has_unanswered_offer(p))
            continue;
        const pj_uint64_t *deadline = ko_call_participant_get_offer_deadline(p);
        // A missing or zero deadline means none is running. Otherwise the offer is due from the
        // deadline on: with 5000 stored, 4999 skips the participant and 5000 sends.
        if (!deadline || !*deadline || *deadline > now_stamp)
            continue;
        const ko_call_msg *offer = ko_call_participant_get_saved_offer(p);
        // The length sent is that of a complete ko_call_offer_t, so the saved message must be
        // backed by a whole offer record and not just by its header.
        pj_status_t st = send_outgoing_message(ctx, offer, sizeof(ko_call_offer_t));
        if (st == PJ_SUCCESS)
            on_offer_sent(ctx, reinterpret_cast<const ko_call_offer_t *>(offer), p);
        else
            result = st;
    }
    unlock_stream();
    return result;
}

PJ_DEF(pj_status_t) on_relay_binds_failed(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    pjmedia_transport *tp = ctx->transport_p2p;
    // With an active call and a working P2P pair the relay is not needed, so neither the network
    // nor the IP version is changed and the application is not told.
    if (in_call_active(ctx) && ko_transport_p2p_has_best_cand_pair(tp)) {
        TPEV_LOG(4, "transport_p2p_cb: Relay binds failed (no response), but p2p works...");
        return PJ_SUCCESS;
    }
    if (ctx->voip_params.tp.use_alt_interface_on_relay_bind_failure && tp) {
        // If the view cannot be read it is zeroed, so the active flag below reads as false and not
        // as leftover stack data.
        ko_transport_alt_view_t alt;
        if (ko_transport_alt_get_view(tp, &alt) != PJ_SUCCESS)
            pj_bzero(&alt, sizeof(alt));
        // The alternative network is already in use or under way, so this failure is accepted
        // without a further step.
        if (alt.active)
            return PJ_SUCCESS;
        if (!ctx->alt_network_tried) {
            TPEV_LOG(3, "try switching to alternative network");
            // Set before the attempt, so a failed switch is not tried again on the next bind
            // failure. That next failure goes on to the IP version instead.
            ctx->alt_network_tried = 1;
            if (ko_transport_alt_has_alternative(tp)) {
                // Stored before the switch starts, because on_alt_test_done reads it when the test
                // result comes back.
                ctx->alt_net.last_switch_reason = kAltReasonRelayBindFailure;
                if (ko_transport_alt_switch_on_bind_failure(tp) == PJ_SUCCESS)
                    return PJ_SUCCESS;
            }
        }
    }
    if (!ctx->ip_version_switch_tried) {
        TPEV_LOG(3, "try switching ip version on bind failures");
        // The second fallback follows the same one-attempt rule. When the switch succeeds no
        // failure is posted; the new address family gets its chance first.
        ctx->ip_version_switch_tried = 1;
        if (switch_ip_version(ctx, PJ_TRUE) == PJ_SUCCESS)
            return PJ_SUCCESS;
    }
    TPEV_LOG(1, "transport_p2p_cb: Relay binds failed (no response)");
    // The event's data has a fixed size of 32 bytes. The configured value takes the first four, in
    // host byte order, and the rest stays zero.
    pj_uint8_t data[kRelayBindsFailedData] = {};
    const pj_int32_t value = ctx->voip_params.re.relay_binds_failed_event_value;
    std::memcpy(data, &value, sizeof(value));
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_RELAY_BINDS_FAILED, data);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) process_periodic_event_for_sfu(ko_call_ctx_t *ctx)
{
    // No transport, a failed query and a null session all give the same PJ_EIGNORED, so the caller
    // cannot tell them apart.
    if (!ctx || !ctx->transport_p2p)
        return PJ_EIGNORED;
    void *mcs = nullptr;
    if (ko_transport_p2p_get_vorn_mcs(ctx->transport_p2p, &mcs) != PJ_SUCCESS || !mcs)
        return PJ_EIGNORED;
    /* A session exists only with the forwarding server's estimators,
     * which come with it. */
    TPEV_LOG(4, "process_periodic_event_for_sfu: no downlink or uplink sender estimator");
    return PJ_EIGNORED;
}

PJ_DEF(void) init_bwe_cb(void *initial_bwe, int bitrate, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    // Zero or a negative bitrate means no estimate. This callback does not take the API mutex, so
    // it does no more than read the context.
    if (bitrate <= 0 || !ctx || ctx->call_ending)
        return;
    /* The sender estimators of this build keep no estimate to clamp, and
     * the initial estimator has nothing to stop: the bitrate is only
     * logged. */
    (void)initial_bwe;
    TPEV_LOG(4, "init_bwe_cb: initial bitrate %d, no sender estimator to clamp (scheme %d)",
             bitrate, ctx->voip_params.init_bwe.bwe_clamp_scheme_after_call_start);
}

PJ_DEF(void) ko_one_side_init_bwe_cb2(void *one_side_bwe, int bitrate, void *user_data)
{
    ko_call_ctx_t *ctx = static_cast<ko_call_ctx_t *>(user_data);
    if (bitrate <= 0 || !ctx)
        return;
    // Logged before the early return, so a callback that arrives while the call is ending still
    // leaves a trace.
    TPEV_LOG(1, "ko_one_side_init_bwe_cb2 call_ending:%d", (int)ctx->call_ending);
    if (ctx->call_ending)
        return;
    (void)one_side_bwe;
    TPEV_LOG(4, "ko_one_side_init_bwe_cb2: initial bitrate %d, no sender estimator to clamp",
             bitrate);
}
