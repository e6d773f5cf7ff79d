/* The self statistics every call registers: set-up, the callee's offer,
 * picture-in-picture, network and signaling counters, API timings, the
 * transport, resources, audio processing, video and group-call
 * configuration. Neighbour records this build does not have yet leave
 * their statistics unset. */
#include "ko_call_self_setup_stats.h"
#include "ko_call_self_field_stats.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/event.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <new>

// Fills one call's statistics record in a fixed sequence of steps, each of which reads the call
// context and adds numbers or strings to run->rec. The exported function at the end checks the
// run, calls the steps in order and works out run->connected before the transport step. Several
// steps leave a statistic out when its source is missing or out of range, so an absent value stays
// distinct from a real zero. NUM needs a local named rec at the point of use and drops the result
// of the add, so a failed add does not stop the steps after it.
#define NUM(n, id, type, acc, seg, v) (void)KO_FS_ADD_NUMBER(rec, n, id, type, acc, seg, v)

namespace {

// The stored message is reached through its general header, and only the header's kind shows that
// it is an offer, so the cast comes after that check. No message and a message of another kind
// both give null, which leaves callers a single test.
const ko_call_offer_t *incoming_offer(const ko_call_ctx_t *ctx)
{
    if (!ctx->incoming_offer || ctx->incoming_offer->hdr.kind != kMessageTypeOffer)
        return nullptr;
    return reinterpret_cast<const ko_call_offer_t *>(ctx->incoming_offer);
}

pj_bool_t is_callee(const ko_call_ctx_t *ctx)
{
    // A nonzero call_side decides alone: 2 is the callee and any other value is not. Only when it
    // is 0 does is_caller count, so call_side 1 with is_caller 0 still gives false.
    if (ctx->call_side)
        return ctx->call_side == 2;
    return !ctx->is_caller;
}

pj_uint32_t clamp_ms(pj_uint64_t ms)
{
    // A plain cast would wrap, turning 4294967296 ms into 0; the clamp reports 4294967295 instead.
    return ms > 0xffffffffu ? 0xffffffffu : (pj_uint32_t)ms;
}

void by_call_result(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    // At most one of the two error codes is written, chosen by the result. With any other result
    // both stay unset, even if the context holds an old code.
    if (ctx->call_result == kCallResultSetupError || ctx->call_result == kCallResultPeerSetupError)
        NUM(call_setup_error_type, 71, 2, 1, 1, ctx->call_setup_error_type);
    else if (ctx->call_result == kCallResultServerNack)
        NUM(call_server_nack_error_code, 68, 3, 1, 1, ctx->offer_nack_error);
}

void callee_offer(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_offer_t *offer = incoming_offer(run->ctx);
    if (offer && is_callee(run->ctx)) {
        // The statistic has the opposite sense of the offer's flag: a set caller_not_in_contacts
        // is written as 0, a clear one as 1.
        NUM(caller_in_contact, 476, 1, 1, 1, offer->caller_not_in_contacts ? 0 : 1);
        NUM(call_wakeup_source, 156, 2, 1, 1, offer->wakeup_source);
        NUM(call_offer_elapsed_t, 102, 4, 1, 2, offer->offer_elapsed_ms);
    }
}

void peer_of_offer(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_offer_t *offer = incoming_offer(run->ctx);
    // Unlike callee_offer, this step does not ask which side the call is on, but it does need an
    // active call.
    if (!offer || !ko_call_ctx_is_call_active(run->ctx))
        return;
    const char *platform = platform_name((int)offer->peer_platform);
    if (platform)
        (void)KO_FS_ADD_STRING(rec, call_peer_platform, 5, platform);
    /* The offer's text is filled by the stanza reader; bound it anyway. */
    char version[KO_CALL_MSG_APP_VERSION_SIZE];
    // The search stays inside the source array, so a text without a terminator is not read past
    // its end. In that case the length is one less than the local buffer, which keeps the last
    // byte free for the null written below.
    const void *end = memchr(offer->peer_app_version, 0, sizeof(offer->peer_app_version));
    const size_t len = end ? (size_t)((const char *)end - offer->peer_app_version)
                           : sizeof(version) - 1;
    memcpy(version, offer->peer_app_version, len);
    version[len] = '\0';
    (void)KO_FS_ADD_STRING(rec, call_peer_app_version, 15, version);
}

void pip(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    if (!run->ctx->voip_params.get_pip_stats)
        return;
    // The record is copied under the mutex so that all its figures belong to one moment, and the
    // mutex is released before the adds, which work on the copy.
    ko_call_lock_call_info_mutex();
    const auto r = run->ctx->pip_record;
    ko_call_unlock_call_info_mutex();
    NUM(call_pip_mode_t, 627, 4, 1, 1, r.pip_total_ms);
    NUM(call_enter_pip_mode_count, 626, 3, 1, 1, r.pip_enter_count);
    // Durations and counts share their index: entry 0 feeds the 10s pair and entry 4 the 240s
    // pair, so both groups of lines must keep the same order.
    NUM(call_pip_mode_10s_t, 633, 4, 1, 1, r.pip_durations_ms[0]);
    NUM(call_pip_mode_30s_t, 634, 4, 1, 1, r.pip_durations_ms[1]);
    NUM(call_pip_mode_60s_t, 635, 4, 1, 1, r.pip_durations_ms[2]);
    NUM(call_pip_mode_120s_t, 636, 4, 1, 1, r.pip_durations_ms[3]);
    NUM(call_pip_mode_240s_t, 637, 4, 1, 1, r.pip_durations_ms[4]);
    NUM(call_pip_mode_10s_count, 628, 3, 1, 1, r.pip_counts[0]);
    NUM(call_pip_mode_30s_count, 629, 3, 1, 1, r.pip_counts[1]);
    NUM(call_pip_mode_60s_count, 630, 3, 1, 1, r.pip_counts[2]);
    NUM(call_pip_mode_120s_count, 631, 3, 1, 1, r.pip_counts[3]);
    NUM(call_pip_mode_240s_count, 632, 3, 1, 1, r.pip_counts[4]);
}

void counters(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    int medium = 0;
    unsigned mtu = 0;
    // The medium is written only if the transport reports success and a value within the known
    // range; otherwise call_network stays unset. The context's own medium, below, is written
    // without such a test.
    if (ctx->transport_p2p &&
        ko_transport_p2p_get_network_medium(ctx->transport_p2p, &medium, &mtu) == PJ_SUCCESS &&
        medium >= KO_CALL_NETWORK_CELLULAR && medium <= KO_CALL_NETWORK_NONE)
        NUM(call_network, 76, 2, 1, 1, medium);
    NUM(call_def_network, 405, 2, 1, 1, ctx->network_medium);
    NUM(call_reconnecting_state_count, 438, 3, 7, 2, ctx->reconnecting_count);
    NUM(call_messages_buffered_count, 422, 3, 1, 1, ctx->buffered_message_count);
    NUM(num_out_of_order_critical_group_update, 625, 3, 7, 2,
        ctx->num_out_of_order_critical_group_update);
    NUM(num_critical_group_update_dropped, 567, 3, 7, 2, ctx->num_critical_group_update_dropped);
    NUM(call_offer_fanout_count, 588, 3, 7, 2, ctx->call_offer_fanout_count);
}

void api_timings(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    // A zero elapsed time is taken as no measurement, so the statistic is left out instead of
    // claiming an instant return. The same holds for the four timings below.
    if (ctx->start_elapsed_ms)
        NUM(call_start_func_t, 129, 4, 2, 2, ctx->start_elapsed_ms);
    if (ctx->end_elapsed_ms)
        NUM(call_end_func_t, 130, 4, 1, 2, ctx->end_elapsed_ms);
    if (ctx->accept_elapsed_ms)
        NUM(call_accept_func_t, 132, 4, 2, 2, ctx->accept_elapsed_ms);
    if (ctx->reject_elapsed_ms)
        NUM(call_reject_func_t, 131, 4, 2, 2, ctx->reject_elapsed_ms);
    if (ctx->sound_port_elapsed_ms)
        NUM(call_sound_port_func_t, 133, 4, 2, 2, ctx->sound_port_elapsed_ms);
}

void ringing_and_receipt(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    NUM(call_ringing_t, 103, 4, 7, 2, get_call_ringing_duration());
    // One statistic serves both sides. For the caller it runs from the call's start to the offer's
    // receipt; a zero receipt stamp means there is nothing to measure, and a receipt stamp that is
    // not later than the start gives 0.
    if (!is_callee(ctx)) {
        if (ctx->offer_receipt_stamp)
            NUM(call_offer_receipt_delay, 134, 4, 1, 2,
                clamp_ms(ko_call_stamp_diff_ms(ctx->call_start_stamp, ctx->offer_receipt_stamp)));
    } else if (ctx->accept_receipt_stamp) {
        // For the callee the same statistic runs from the user's accept to the accept's receipt.
        // With a clock of 1000000 ticks a second, stamps 2000000 and 2350000 give 350.
        NUM(call_offer_receipt_delay, 134, 4, 1, 2,
            clamp_ms(ko_call_stamp_diff_ms(ctx->accept_by_user_stamp, ctx->accept_receipt_stamp)));
    }
}

/* The last public address among the host candidates. */
void self_ip(ko_field_stats_t *rec, pjmedia_transport *tp)
{
    ko_transport_cand_t cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n = 0;
    if (ko_transport_p2p_get_local_candidates(tp, cands, KO_TRANSPORT_P2P_MAX_CANDS, &n) !=
        PJ_SUCCESS)
        return;
    const pj_sockaddr *pub = nullptr;
    // The second bound keeps the reads inside the array should n come back larger than its size.
    // pub points into this local array, so the address has to be printed before the function
    // returns.
    for (unsigned i = 0; i < n && i < KO_TRANSPORT_P2P_MAX_CANDS; ++i)
        if (!is_private_address(&cands[i].addr))
            pub = &cands[i].addr;
    if (!pub)
        return;
    char text[46];
    // Flags 0 print the bare address, without a port.
    if (pj_sockaddr_print(pub, text, sizeof(text), 0) && text[0])
        (void)KO_FS_ADD_STRING(rec, call_self_ip_str, 9, text);
}

void transport(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    pjmedia_transport *tp = ctx->transport_p2p;
    // Without a transport everything in this step stays unset, the byte totals and the peer's
    // network included.
    if (!tp)
        return;
    self_ip(rec, tp);
    /* Relay connections (pings, pongs, bind marks) are not kept by this
     * transport: the ping counts stay unset and the bind status is 1. */
    NUM(tx_total_bytes, 142, 5, 7, 2, ko_transport_p2p_get_tx_total_bytes(tp));
    NUM(rx_total_bytes, 143, 5, 7, 2, ko_transport_p2p_get_rx_total_bytes(tp));

    /* Large for the stack; not from the call pool, which every snapshot
     * would grow. */
    auto *view = new (std::nothrow) ko_transport_p2p_relay_view_t;
    // A failed allocation or query only costs the relay statistics. The view is not initialised
    // here, so its fields may be read only after success; the delete below accepts null.
    if (view && ko_transport_p2p_get_relay_view(tp, view) == PJ_SUCCESS) {
        if (view->relay_elected) {
            char text[54];
            // Flags 3 add the port, and brackets around an IPv6 address.
            if (pj_sockaddr_print(&view->elected.addr, text, sizeof(text), 3) && text[0])
                (void)KO_FS_ADD_STRING(rec, call_relay_server, 17, text);
        }
        // Written whether or not a relay was elected. The value is 1 only for a call that is not a
        // group call now but has a transaction id of at least 1.
        NUM(created_from_group_call_downgrade, 519, 1, 1, 1,
            !ctx->is_group_call && view->transaction_id >= 1 ? 1 : 0);
    }
    delete view;

    /* The call's: a cellular or Wi-Fi peer outweighs the first one. */
    int peer_medium = ko_transport_p2p_get_peer_network_medium(tp, nullptr);
    // An out-of-range medium becomes "none" here, so peer_call_network is written whenever there
    // is a transport, whereas counters() leaves its own value out.
    if (peer_medium < KO_CALL_NETWORK_CELLULAR || peer_medium > KO_CALL_NETWORK_NONE)
        peer_medium = KO_CALL_NETWORK_NONE;
    NUM(peer_call_network, 264, 2, 1, 1, peer_medium);
}

void resources(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    pjmedia_event_mgr *mgr = ko_call_get_event_mgr();
    if (mgr) {
        // Reading is followed by clearing, so the next gathering reports the peak since this one,
        // not since the call began. The read must stay first.
        NUM(max_event_queue_depth, 558, 3, 5, 1, pjmedia_event_mgr_get_max_depth(mgr));
        (void)pjmedia_event_mgr_clear_max_depth(mgr);
    }
    pj_pool_factory *pf = ctx->pool_factory;
    // get_stats is an optional hook of the pool factory; without it both memory figures stay
    // unset.
    if (pf && pf->get_stats) {
        pj_size_t used = 0, padding = 0;
        pf->get_stats(pf, &used, &padding);
        NUM(pool_mem_usage, 510, 3, 5, 1, (pj_uint64_t)used);
        NUM(pool_mem_usage_padding, 511, 3, 5, 1, (pj_uint64_t)padding);
    }
    NUM(call_relay_bind_status, 16, 2, 1, 1, run->relay_bind_status);
    const int lock_error = ko_os_get_last_error();
    if (lock_error)
        NUM(call_test_event, 318, 3, 1, 1, lock_error);
}

/* 0 -> 1, 1 -> 2, 2 -> 3; others none (0). */
int level_code(int g)
{
    // Shifting by one frees 0 to mean "no code", which callers test before writing. A setting of 0
    // is thus still reported, as 1, while -1 and 3 are left out.
    return g >= 0 && g <= 2 ? g + 1 : 0;
}

void audio_processing(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const voip_params_t *p = &run->ctx->voip_params;
    const int m = p->aec.enable;
    /* The echo mode's code, as the call information gives it. */
    if (ko_call_info_aec_mode(m))
        NUM(call_aec_mode, 39, 2, 1, 1, ko_call_info_aec_mode(m));
    // The canceller's details are written for mode 1 alone. Echo types other than the two tested
    // below leave the software type unset.
    if (m == 1) {
        NUM(call_aec_offset, 42, 3, 1, 1, p->aec.offset);
        NUM(call_aec_tail_length, 43, 3, 1, 1, p->aec.tail_length);
        if (p->aec.ec_type == VOIP_EC_TYPE_NONE) {
            NUM(call_sw_aec_type, 40, 2, 1, 1, 1);
        } else if (p->aec.ec_type == VOIP_EC_TYPE_AECM) {
            NUM(call_sw_aec_type, 40, 2, 1, 1, 4);
            NUM(call_sw_aec_mode, 41, 3, 1, 1, (pj_uint8_t)p->aec.aecm_echo_mode);
        }
    }
    if (level_code(p->agc.mode))
        NUM(call_agc_mode, 52, 2, 1, 1, level_code(p->agc.mode));
    if (level_code(p->ns.policy))
        NUM(call_ns_mode, 53, 2, 1, 1, level_code(p->ns.policy));
}

void devices_and_video(ko_self_stats_run_t *run)
{
    ko_field_stats_t *rec = run->rec;
    const ko_call_ctx_t *ctx = run->ctx;
    NUM(is_ipv6_capable, 91, 1, 1, 1, ko_transport_has_local_addr(pj_AF_INET6()) ? 1 : 0);
    // The device rate counts only once a frame size is known; the bridge rate below is written in
    // any case.
    if (ctx->audio_device_samples_per_frame > 0)
        NUM(call_sampling_rate, 30, 3, 1, 1, ctx->audio_device_sampling_rate);
    NUM(conf_bridge_sampling_rate, 623, 3, 1, 1, ctx->conf_bridge_sampling_rate);
    const pj_uint32_t codec_rate = ctx->voip_params.encoder.sampling_rate;
    // A codec rate of 0 is reported as 16000, so this statistic has a value even when the
    // parameter is not set.
    NUM(codec_sampling_rate, 624, 3, 1, 1, codec_rate ? codec_rate : 16000);

    pj_bool_t video = ctx->video_enabled ? PJ_TRUE : PJ_FALSE;
    // Once the call is active the context's flag is not enough: with the flag set but no video
    // stream in the run, 0 is written. Before that the flag decides alone.
    if (ko_call_ctx_is_call_active(ctx) && !run->video)
        video = PJ_FALSE;
    NUM(video_enabled, 163, 1, 1, 1, video);
    NUM(video_enabled_at_call_start, 270, 1, 1, 1, ctx->video_enabled_at_call_start ? 1 : 0);

    if (ctx->participant_count_at_call_start)
        NUM(group_call_caller_participant_count_at_call_start, 439, 3, 1, 1,
            ctx->participant_count_at_call_start);
    const ko_call_group_t *group = ctx->group;
    // The nack count depends on the invite count: with 3 invites and no nacks a 0 is written, with
    // no invites neither appears.
    if (group && group->invite_count > 0) {
        NUM(group_call_invite_count_since_call_start, 360, 3, 1, 1, group->invite_count);
        NUM(group_call_nack_count_since_call_start, 361, 3, 1, 1, group->nack_count);
    }
}

} // namespace

// The caller must fill ctx, rec, video and relay_bind_status beforehand, since the steps read
// them; connected is set here. Success means the steps ran, not that every statistic found room.
PJ_DEF(pj_status_t) ko_call_self_setup_stats(ko_self_stats_run_t *run)
{
    if (!run || !run->ctx || !run->rec)
        return PJ_EINVAL;
    by_call_result(run);
    callee_offer(run);
    peer_of_offer(run);
    pip(run);
    counters(run);
    api_timings(run);
    ringing_and_receipt(run);
    // Reads the result back from the record, so the record's call_result must be filled before
    // this function is called. An active call counts as connected whatever that result says.
    run->connected = run->rec->call_result == (double)kCallResultConnected ||
                     ko_call_ctx_is_call_active(run->ctx);
    transport(run);
    resources(run);
    audio_processing(run);
    devices_and_video(run);
    return PJ_SUCCESS;
}
