/* The call transport's send path: payload-type classes and the packet
 * cache, the send flags, the relay path's refusals, vorn wrapping and XOR
 * scrambling byte for byte, the resend operation and its limits, and media
 * between two transports through the in-process relay. A plain UDP socket
 * on loopback stands in for the relay where the bytes on the wire are
 * checked; the transport runs on a scripted clock. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_p2p_int.h"
#include <pjmedia/transport/ko_traffic_shaper.h>
#include "ko_transport_test_sides.h"

#include <pjmedia/transport/ko_transport_recv.h>

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_send.h>
#include <pjmedia/transport/ko_vorn_msg.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/sock.h>
#include <pj/sock_select.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Owns its bytes, so a packet built by a helper can be compared, extended or kept after the call
// that made it.
typedef std::vector<pj_uint8_t> Bytes;

/* 0x0014_1234 ms: vorn message ids (ms since the call's start at 0, 16
 * bits) read 0x1234. */
const pj_uint64_t kStartMs = 0x141234;
// Time stands still until a test writes here. It outlives a single test, which is why SetUp puts
// it back to kStartMs.
std::atomic<pj_uint64_t> g_now{kStartMs};
pj_uint64_t now_ms(void *) { return g_now.load(); }

// Gives the same bytes on every call, A0 A1 A2 and so on, so whatever the transport draws from its
// random source repeats from run to run. Exact byte comparisons depend on that.
pj_status_t fixed_random(void *buf, pj_size_t len, void *)
{
    pj_uint8_t *p = static_cast<pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        p[i] = (pj_uint8_t)(0xA0 + i);
    return PJ_SUCCESS;
}

// Accepts every event and drops it. These tests judge the transport by its return values,
// counters, log and datagrams, not by its events.
pj_status_t no_event(int, const void *, void *) { return PJ_SUCCESS; }

/* An RTP packet: version 2, payload type pt, sequence seq, zero time stamp
 * and SSRC, then the payload bytes. */
Bytes rtp(int pt, pj_uint16_t seq, const Bytes &payload = {0xAB, 0xCD})
{
    // The sequence number goes in high byte first: 300 is 0x012C and becomes 01 2C. With the
    // default two-byte payload the packet is 14 bytes long, the size many expected counts below
    // build on.
    Bytes p = {0x80, (pj_uint8_t)pt, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq, 0, 0, 0, 0, 0, 0,
               0, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Takes the first operand by value and appends to that copy, so a table's expected header can be
// joined to a packet without changing the table.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs one transport against a bare UDP socket that plays the elected relay. No bind or election
// takes place: make_transport writes the state these would leave behind. Tests then send through
// the transport's own operations, read the raw datagram with receive() and look into counters,
// cache and log. Wrapping and scrambling start switched off, so unless a test enables them the
// datagram equals the packet.
class TransportSendTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        // The engine comes first because the pool used for the parameters below belongs to it.
        EngineTest::SetUp();
        g_now = kStartMs;
        endpt_ = std::make_unique<ko_test::TestEndpt>(1);
        ASSERT_NE(endpt_->get(), nullptr);
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
        params_ = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), params_.get(), &opus, nullptr),
                  PJ_SUCCESS);
        make_transport(0, 0);
    }

    void TearDown() override
    {
        drop_transport();
        if (relay_sock_ != PJ_INVALID_SOCKET)
            (void)pj_sock_close(relay_sock_);
        endpt_.reset();
        EngineTest::TearDown();
    }

    void drop_transport()
    {
        // Does nothing when there is no transport, so make_transport can call it on first use and
        // TearDown can call it after a failed set-up. Clearing both pointers keeps a second call
        // from destroying the same transport again.
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        tp_ = nullptr;
        t_ = nullptr;
    }

    /* A started transport whose media destination is a plain socket on
     * loopback standing in for the elected relay. */
    void make_transport(pj_uint8_t pt_map_flag, pj_uint32_t pt_map)
    {
        drop_transport();
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &no_event;
        ko_transport_p2p_env_t env{};
        env.get_random_bytes = &fixed_random;
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, nullptr, pt_map_flag,
                                          pt_map, nullptr, PJ_FALSE, 0, &env, &tp_),
                  PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
        // One function serves as both clocks, so the two can't drift apart and each test steps a
        // single value.
        ko_tp_clock_t c{&now_ms, &now_ms, nullptr};
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);
        voip_tp_params_t tpo = params_->tp;
        tpo.disable_p2p_transport = 1;
        voip_xor_cipher_params_t xc = params_->xor_cipher;
        // Scrambling is turned off here and vorn wrapping just below, on copies of the defaults.
        // Tests that need either one set it in t_->cfg afterwards.
        xc.enabled = 0;
        voip_sfu_params_t sfu = params_->sfu;
        sfu.enable_vorn_sfu = 0;
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &xc, &params_->re, &sfu, &call),
                  PJ_SUCCESS);

        // Created once per test and reused by later calls. Binding to port 0 lets the system
        // choose a free port, so relay_addr_ is usable as a destination only after getsockname has
        // filled in the real one.
        if (relay_sock_ == PJ_INVALID_SOCKET) {
            ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &relay_sock_),
                      PJ_SUCCESS);
            pj_str_t lo = pj_str(const_cast<char *>("127.0.0.1"));
            ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &relay_addr_, &lo, 0), PJ_SUCCESS);
            ASSERT_EQ(pj_sock_bind(relay_sock_, &relay_addr_, pj_sockaddr_get_len(&relay_addr_)),
                      PJ_SUCCESS);
            int len = (int)sizeof(relay_addr_);
            ASSERT_EQ(pj_sock_getsockname(relay_sock_, &relay_addr_, &len), PJ_SUCCESS);
        }
        pj_str_t lo = pj_str(const_cast<char *>("127.0.0.1"));
        ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &t_->ifaces[0].addr, &lo, 0), PJ_SUCCESS);
        ASSERT_EQ(ko_tp_create_sock(t_, 0), PJ_SUCCESS);
        // These fields are shared with the transport's own threads, so destination and active flag
        // change together under its locks. They replace what binding and electing a relay would
        // have set, and must be in place before media starts for the first packet to go out.
        ko_transport_lock_all(t_);
        t_->media_dest = relay_addr_;
        t_->relay_active = 1;
        ko_transport_unlock_all(t_);
        ASSERT_EQ(pjmedia_transport_media_start(tp_, nullptr, nullptr, nullptr, 0), PJ_SUCCESS);
    }

    pj_status_t send(const Bytes &p, pj_uint32_t flags = 0, int pt = -1)
    {
        // A negative pt means the type is read from the packet: the low seven bits of the second
        // byte, without the marker bit. A packet too short to have that byte counts as type 0.
        if (pt < 0)
            pt = p.size() > 1 ? (p[1] & 0x7F) : 0;
        return tp_->op->send_rtp3(tp_, p.data(), p.size(), flags, nullptr, pt);
    }

    /* The next datagram at the stand-in relay; empty after timeout_ms. */
    Bytes receive(unsigned timeout_ms = 3000)
    {
        pj_fd_set_t set;
        PJ_FD_ZERO(&set);
        PJ_FD_SET(relay_sock_, &set);
        pj_time_val tv = {(long)(timeout_ms / 1000), (long)(timeout_ms % 1000)};
        // Time-out and error both give an empty result, so a missing datagram shows up as a failed
        // comparison and not as a hang. The wait is in real time; the scripted clock has no part
        // in it.
        if (pj_sock_select((int)relay_sock_ + 1, &set, nullptr, nullptr, &tv) <= 0)
            return {};
        // Larger than a send slot, so no datagram the transport can build is cut short here and
        // mistaken for a different one.
        Bytes buf(5000);
        pj_ssize_t n = (pj_ssize_t)buf.size();
        if (pj_sock_recv(relay_sock_, buf.data(), &n, 0) != PJ_SUCCESS || n < 0)
            return {};
        buf.resize((size_t)n);
        return buf;
    }

    /* The kind of the cached entry of (seq, kind) and its flags; -1 when
     * not cached. */
    int cached_flags(pj_uint16_t seq, unsigned kind)
    {
        ko_packet_cache_entry *e = nullptr;
        // A successful lookup must be followed by a release, and a failed one must not. The flags
        // are therefore copied out first, and the entry isn't touched after the release.
        if (ko_packet_cache_lookup(t_->packet_cache, seq, kind, nullptr, &e) != PJ_SUCCESS)
            return -1;
        const int flags = e->flags;
        EXPECT_EQ(ko_packet_cache_release(t_->packet_cache), PJ_SUCCESS);
        return flags;
    }

    // Number of resends recorded in the cached entry, or -1 when there is none. It follows the
    // same lookup and release pairing as cached_flags, so 0 means cached but never resent.
    int resend_count(pj_uint16_t seq, unsigned kind)
    {
        ko_packet_cache_entry *e = nullptr;
        if (ko_packet_cache_lookup(t_->packet_cache, seq, kind, nullptr, &e) != PJ_SUCCESS)
            return -1;
        const int n = e->resend_count;
        EXPECT_EQ(ko_packet_cache_release(t_->packet_cache), PJ_SUCCESS);
        return n;
    }

    pj_status_t resend(unsigned kind, pj_uint16_t seq, unsigned threshold, pj_size_t *sent)
    {
        return tp_->op->resend_rtp(tp_, (int)kind, seq, threshold, sent);
    }

    // Switches the relay path on or off without touching the destination, so turning it back on is
    // enough for packets to flow again.
    void set_relay_active(int on)
    {
        ko_transport_lock_all(t_);
        t_->relay_active = on;
        ko_transport_unlock_all(t_);
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    std::unique_ptr<voip_params_t> params_;
    pjmedia_transport *tp_ = nullptr;
    transport_p2p *t_ = nullptr;
    pj_sock_t relay_sock_ = PJ_INVALID_SOCKET;
    pj_sockaddr relay_addr_;
};

TEST_F(TransportSendTest, PayloadTypesDecideCachingAndCounters)
{
    // The order matters: these values index the want array below, which has one place per counter.
    enum Counter { kAudio, kAudioFec, kVideo, kVideoFec, kRtcp, kUnknown };
    struct Case
    {
        const char *what;
        pj_uint8_t map_flag;
        int pt;
        unsigned kind;  /* cached with this kind, 0 not cached */
        Counter counter;
    } cases[] = {
        {"audio 16 kHz", 0, 120, KO_PACKET_CACHE_KIND_AUDIO, kAudio},
        {"audio 48 kHz", 0, 123, KO_PACKET_CACHE_KIND_AUDIO, kAudio},
        {"FEC-prefixed audio", 0, 125, KO_PACKET_CACHE_KIND_AUDIO, kAudio},
        {"audio FEC", 0, 124, 0, kAudioFec},
        {"lowest video", 0, 95, KO_PACKET_CACHE_KIND_VIDEO, kVideo},
        {"video 104", 0, 104, KO_PACKET_CACHE_KIND_VIDEO, kVideo},
        {"highest video", 0, 105, KO_PACKET_CACHE_KIND_VIDEO, kVideo},
        {"video FEC", 0, 103, 0, kVideoFec},
        {"RTCP sender report", 0, 72, 0, kRtcp},
        {"RTCP type 210", 0, 82, 0, kRtcp},
        {"below video", 0, 94, 0, kUnknown},
        {"between video and audio", 0, 110, 0, kUnknown},
        /* The map: audio 111, video 96, 97, 98. */
        {"mapped audio", 1, 111, KO_PACKET_CACHE_KIND_AUDIO, kAudio},
        {"mapped video", 1, 97, KO_PACKET_CACHE_KIND_VIDEO, kVideo},
        {"video range off the map", 1, 100, 0, kUnknown},
        {"audio range off the map", 1, 120, 0, kUnknown},
        {"video FEC with the map", 1, 103, 0, kVideoFec},
        {"audio FEC with the map", 1, 124, 0, kAudioFec},
    };
    // One payload type per byte, with audio in the lowest: 111, 96, 97 and 98 are 0x6F, 0x60, 0x61
    // and 0x62, giving 0x6261606F.
    const pj_uint32_t map = 111u | (96u << 8) | (97u << 16) | (98u << 24);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new transport for each case lets the counters be compared with plain 0 or 1, and lets
        // every case use sequence 4000 without finding an entry from the case before.
        make_transport(c.map_flag, c.map_flag ? map : 0);
        const pj_uint16_t seq = 4000;
        const Bytes p = rtp(c.pt, seq);
        ASSERT_EQ(send(p), PJ_SUCCESS);
        EXPECT_EQ(receive(), p);
        // Both kinds are looked up each time, so a packet filed under the wrong kind fails as well
        // as one not filed at all. A case with kind 0 matches neither, which requires both lookups
        // to miss.
        for (unsigned kind : {KO_PACKET_CACHE_KIND_AUDIO, KO_PACKET_CACHE_KIND_VIDEO})
            EXPECT_EQ(cached_flags(seq, kind) >= 0, kind == c.kind) << "kind " << kind;
        const ko_tp_stats_t &s = t_->stats;
        // Exactly one element is 1, so the checks below also prove that no second counter moved.
        const pj_uint64_t want[] = {
            c.counter == kAudio, c.counter == kAudioFec, c.counter == kVideo,
            c.counter == kVideoFec, c.counter == kRtcp, c.counter == kUnknown};
        EXPECT_EQ(s.tx_audio_pkts, want[kAudio]);
        EXPECT_EQ(s.tx_audio_fec_pkts, want[kAudioFec]);
        EXPECT_EQ(s.tx_video_pkts, want[kVideo]);
        EXPECT_EQ(s.tx_video_fec_pkts, want[kVideoFec]);
        EXPECT_EQ(s.tx_rtcp_pkts, want[kRtcp]);
        EXPECT_EQ(s.unknown_pkts, want[kUnknown]);
        /* Bytes with the 28 bytes of IPv4 and UDP header. */
        EXPECT_EQ(s.tx_bytes, p.size() + 28u);
        EXPECT_EQ(s.rtp_tx_relay, 1u);
        // The warning has to appear for unknown types and stay away for known ones. Clearing the
        // log after each case keeps one warning from answering for the next.
        EXPECT_EQ(log_.contains("update_send_rtp_stat: UNKNOWN payload type"),
                  c.counter == kUnknown);
        log_.clear();
    }
}

TEST_F(TransportSendTest, SendFlagsDecideCachingAndSending)
{
    // The two effects are independent: a packet that isn't transmitted can still be cached, and
    // one kept out of the cache can still be sent. In cached_flags, 0 means cached without flags,
    // which differs from -1.
    struct Case
    {
        const char *what;
        pj_uint32_t flags;
        int pt;
        int cached_flags;   /* -1 not cached */
        bool on_wire;
    } cases[] = {
        {"plain video", 0, 100, 0, true},
        {"key frame", KO_SEND_FLAG_KEY_FRAME, 100, 0, true},
        {"droppable layer", KO_SEND_FLAG_DROPPABLE, 100, KO_PACKET_CACHE_FLAG_NO_RESEND, true},
        {"no cache", KO_SEND_FLAG_NO_CACHE, 100, -1, true},
        {"dropped by the shaper", KO_SEND_FLAG_NOT_TRANSMITTED, 100, 0, false},
        {"dropped audio", KO_SEND_FLAG_NOT_TRANSMITTED, 120, 0, false},
        {"dropped, not cached", KO_SEND_FLAG_NOT_TRANSMITTED | KO_SEND_FLAG_NO_CACHE, 100, -1,
         false},
    };
    pj_uint16_t seq = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned kind =
            c.pt == 120 ? KO_PACKET_CACHE_KIND_AUDIO : KO_PACKET_CACHE_KIND_VIDEO;
        // Read again in every case because the marker sent at the end of the previous one raised
        // this counter too.
        const pj_uint64_t pkts = t_->stats.rtp_tx_relay;
        // Every case gets its own sequence number, starting at 11. With a repeated number, the
        // lookup for an uncached packet could find the entry of an earlier case.
        const Bytes p = rtp(c.pt, ++seq);
        EXPECT_EQ(send(p, c.flags), PJ_SUCCESS);
        EXPECT_EQ(cached_flags(seq, kind), c.cached_flags);
        EXPECT_EQ(t_->stats.rtp_tx_relay, pkts + (c.on_wire ? 1u : 0u));
        /* What the relay sees next is this packet, or the marker after it. */
        const Bytes marker = rtp(72, 0);
        // Sending a marker proves a drop without waiting for a time-out: if the packet had gone
        // out, it would be read in the marker's place.
        ASSERT_EQ(send(marker, KO_SEND_FLAG_NO_CACHE), PJ_SUCCESS);
        if (c.on_wire) {
            EXPECT_EQ(receive(), p);
        }
        EXPECT_EQ(receive(), marker);
    }
}

TEST_F(TransportSendTest, RelayPathRefusalsAndSilentDrops)
{
    const Bytes p = rtp(120, 1);

    /* Eight sends still pending hold every slot: the ninth is refused and
     * counted, and a completion frees a slot for the next. */
    pj_mutex_lock(t_->ioq_key_cache);
    // Marks the slots by hand, under the lock that guards them, to get a full table without
    // needing sends that really hang.
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i)
        t_->send_slots[i].in_use = 1;
    pj_mutex_unlock(t_->ioq_key_cache);
    EXPECT_EQ(send(p), PJ_EBUSY);
    EXPECT_EQ(t_->stats.send_slot_refusals, 1u);
    // The refusal comes before the packet is counted, so the audio counter stays at 0 although an
    // audio packet was offered.
    EXPECT_EQ(t_->stats.tx_audio_pkts, 0u);
    (void)ko_tp_on_data_sent(t_->ifaces[0].sock[0], &t_->send_slots[3].key, 14);
    // Slot 3, just released by the completion above, is the only one this send can take.
    EXPECT_EQ(send(p), PJ_SUCCESS);
    EXPECT_EQ(receive(), p);
    EXPECT_EQ(t_->stats.tx_audio_pkts, 1u);
    // Nothing will ever complete the marks set by hand, so they are taken back here. Otherwise the
    // remaining sends would have a single slot between them.
    pj_mutex_lock(t_->ioq_key_cache);
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i)
        t_->send_slots[i].in_use = 0;
    pj_mutex_unlock(t_->ioq_key_cache);

    /* No active relay yet: dropped without error, still counted. */
    set_relay_active(0);
    EXPECT_EQ(send(rtp(120, 2)), PJ_SUCCESS);
    // The packet sent earlier plus this dropped one make 2; the refused one was never counted.
    // Success and a rising counter therefore don't prove that a packet reached the wire.
    EXPECT_EQ(t_->stats.rtp_tx_relay, 2u);
    EXPECT_EQ(t_->stats.tx_audio_pkts, 2u);
    set_relay_active(1);

    /* Active but no interface. */
    const unsigned conns = t_->num_conns;
    // The count is saved and put back because the marker sent later needs the interface again.
    t_->num_conns = 0;
    EXPECT_EQ(send(rtp(120, 3)), PJ_EBUG);
    EXPECT_TRUE(log_.contains("num_conns == 0 while sending packets over relay"));
    t_->num_conns = conns;

    /* Too large for a send buffer: refused whole. */
    Bytes big = rtp(100, 4, Bytes(KO_TP_SEND_SLOT_SIZE, 0x11));
    // The 12-byte header comes on top of a payload that fills a whole slot: 4096 + 12 = 4108, the
    // size named in the log.
    EXPECT_EQ(send(big), PJ_ETOOBIG);
    EXPECT_TRUE(log_.contains("Warning: pkt size too large: 4108"));

    /* After the marker only the marker arrives: nothing of the above. */
    const Bytes marker = rtp(72, 0);
    ASSERT_EQ(send(marker), PJ_SUCCESS);
    // Packets 2, 3 and 4 were all offered before the marker. Reading the marker first shows that
    // none of them went out, including the one that returned success.
    EXPECT_EQ(receive(), marker);

    /* Not started. */
    ASSERT_EQ(tp_->op->media_stop(tp_), PJ_SUCCESS);
    EXPECT_EQ(send(p), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains(
        "transport_send_rtp3 try to send rtp packet when transport is not started"));
}

TEST_F(TransportSendTest, VornWrappingByte)
{
    // The second byte gives the length of what follows the id. In 09 02 12 34 01 00 01 00 it is
    // two units, or four bytes: flags 01, sequence 0001 and one byte of padding. In 09 01 12 34 00
    // 00 it is one unit: flags 00 and a byte of padding.
    struct Case
    {
        const char *what;
        int scheme;
        bool seq_all;
        int pt;
        Bytes head;     /* the vorn header and attribute area before the packet */
    } cases[] = {
        /* 09, area in 2-byte units, id 0x1234, flags, attributes, padding. */
        {"scheme 0 audio", 0, false, 120, {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 0 video", 0, false, 100, {0x09, 0x01, 0x12, 0x34, 0x00, 0x00}},
        {"scheme 0 video, all numbered", 0, true, 100,
         {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 1 audio", 1, false, 120, {0x09, 0x01, 0x12, 0x34, 0x00, 0x00}},
        {"scheme 1 video", 1, false, 100, {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 1 video FEC", 1, false, 103, {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 1 audio FEC", 1, false, 124, {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 2 audio", 2, false, 120, {0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
        {"scheme 3 numbers nothing", 3, true, 120, {0x09, 0x01, 0x12, 0x34, 0x00, 0x00}},
        {"RTCP in scheme 2", 2, true, 72, {0x09, 0x01, 0x12, 0x34, 0x00, 0x00}},
        {"RTCP in scheme 0", 0, true, 73, {0x09, 0x01, 0x12, 0x34, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t_->cfg.sfu.enable_vorn_sfu = 1;
        t_->cfg.sfu.vorn_seq_num_scheme = c.scheme;
        // The counter is raised before it is written, so starting from 0 every numbered case
        // carries 00 01, whatever ran before it.
        t_->vorn_seq = 0;
        ASSERT_EQ(ko_transport_p2p_set_vorn_seq_all(tp_, c.seq_all), PJ_SUCCESS);
        const Bytes p = rtp(c.pt, 77);
        ASSERT_EQ(send(p), PJ_SUCCESS);
        // The packet must follow the header unchanged, so wrapping adds bytes in front and alters
        // nothing behind them.
        EXPECT_EQ(receive(), cat(c.head, p));
        /* The byte counters count the packet, not the wrapping. */
        EXPECT_EQ(t_->stats.tx_bytes, (p.size() + 28u) * (&c - cases + 1));
    }
    // Six of the cases carry a sequence number and take 8 bytes, the other five take 6: 48 + 30 =
    // 78. Only the wrapping is counted here, not the packets inside it.
    EXPECT_EQ(t_->tx_vorn_bytes, 8u * 6 + 6u * 5);

    /* A packet the wrapping would push past its send buffer is dropped
     * and not counted; its slot is free again. */
    const pj_uint64_t bytes = t_->stats.tx_bytes;
    // This packet is 12 + 4082 = 4094 bytes and would fit a slot of 4096 by itself. RTCP gets no
    // sequence number, so its wrapping is the short one of 6 bytes, and 4100 is too much.
    const Bytes big = rtp(72, 1, Bytes(KO_TP_SEND_SLOT_SIZE - 14, 0x33));
    // The caller sees success although the packet is dropped. Only the log line and the unchanged
    // byte counter tell the two outcomes apart.
    EXPECT_EQ(send(big), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("failed to build vorn msg with rtp packet. status:"));
    EXPECT_EQ(t_->stats.tx_bytes, bytes);
    const Bytes marker = rtp(72, 0);
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i)
        ASSERT_EQ(send(marker), PJ_SUCCESS);
    EXPECT_EQ(receive(), cat({0x09, 0x01, 0x12, 0x34, 0x00, 0x00}, marker));
    EXPECT_EQ(t_->stats.send_slot_refusals, 0u);
}

TEST_F(TransportSendTest, VornSequenceCountsOnAndBandwidthFollowsADestinationChange)
{
    t_->cfg.sfu.enable_vorn_sfu = 1;
    t_->cfg.sfu.vorn_seq_num_scheme = 2;
    t_->cfg.sfu.bsr_redundancy_interval_ms = 1000;
    // Two steps short of the wrap, so the three sends carry FFFF, 0000 and 0001.
    t_->vorn_seq = 0xFFFE;
    ko_transport_lock_all(t_);
    t_->media_dest_changed_ms = kStartMs;
    // 0x0320 is 800, and its two bytes differ, so a swapped byte order would show in the expected
    // header.
    t_->dest_change_uplink_kbps = 0x0320;
    ko_transport_unlock_all(t_);
    const Bytes p = rtp(120, 5);
    struct Step
    {
        pj_uint64_t at;     /* ms after the change */
        Bytes head;
    } steps[] = {
        /* Sequence 0xFFFF and 800 kbps: area 1 + 2 + 2 padded to 6. */
        {0, {0x09, 0x03, 0x12, 0x34, 0x03, 0xFF, 0xFF, 0x03, 0x20, 0x00}},
        /* At the end of the interval; the sequence wraps to 0. */
        {1000, {0x09, 0x03, 0x16, 0x1C, 0x03, 0x00, 0x00, 0x03, 0x20, 0x00}},
        /* Past it: the sequence only. */
        {1001, {0x09, 0x02, 0x16, 0x1D, 0x01, 0x00, 0x01, 0x00}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        // Time is set from the start and not added up, so each at value is the full distance from
        // the destination change. The message id moves with it: 0x1234 + 1000 = 0x161C.
        g_now = kStartMs + s.at;
        ASSERT_EQ(send(p), PJ_SUCCESS);
        EXPECT_EQ(receive(), cat(s.head, p));
    }
}

TEST_F(TransportSendTest, ScrambledDatagramsContinueOneKeystream)
{
    t_->cfg.xor_cipher.enabled = 1;
    // Multiplier and increment of the keystream, where each word is the last one times p1 plus p2,
    // modulo 2^32. From 0xA0A1A2A3 this gives 0xAD5C27A6, the second word of the prefix expected
    // below.
    t_->cfg.xor_cipher.p1 = 1664525u;
    t_->cfg.xor_cipher.p2 = 1013904223u;
    const pj_uint8_t seed[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    // Set directly so that the stream has a known start. The first byte is the highest of the
    // word.
    std::memcpy(t_->scrambler_seed, seed, sizeof(seed));
    /* x = 0xA0A1A2A3: a 24-byte prefix of six keystream words, then the 14
     * bytes XORed with the next four values (the last 2 bytes with the top
     * of the fourth). */
    const Bytes first = {0xA0, 0xA1, 0xA2, 0xA3, 0xAD, 0x5C, 0x27, 0xA6, 0xA1, 0x1F,
                         0x1A, 0xCD, 0x6D, 0xB5, 0xFD, 0xC8, 0x1A, 0x52, 0x86, 0x87,
                         0x97, 0x68, 0x92, 0x3A, 0x5E, 0xD3, 0x7C, 0x56, 0x02, 0x95,
                         0x89, 0x7C, 0x5F, 0xEA, 0x56, 0xAB, 0x5B, 0x5D};
    /* The next datagram starts where the first ended: a 16-byte prefix. */
    const Bytes second = {0x22, 0x90, 0xD4, 0x15, 0x68, 0x57, 0x16, 0x70, 0x6C, 0xBB, 0xB7,
                          0x0F, 0x6D, 0x5E, 0x39, 0x22, 0x69, 0x35, 0x66, 0x11, 0xE4, 0x7C,
                          0x18, 0xA4, 0xB0, 0x91, 0x8B, 0xB3, 0xD4, 0xF5, 0x5E};
    ASSERT_EQ(send(rtp(120, 7)), PJ_SUCCESS);
    EXPECT_EQ(receive(), first);
    // A three-byte payload makes this packet 15 bytes long. With its 16-byte prefix the datagram
    // is 31 bytes, a length that tells its log line from the first one's.
    ASSERT_EQ(send(rtp(120, 8, {0x01, 0x02, 0x03})), PJ_SUCCESS);
    EXPECT_EQ(receive(), second);
    // Counting the seed as the first word, the first datagram used 6 + 4 words and the second 4 +
    // 4, where a partly used last word counts as spent. The seed now holds the nineteenth.
    const pj_uint8_t next[4] = {0xC9, 0xC1, 0xB6, 0x5D};
    EXPECT_EQ(std::memcmp(t_->scrambler_seed, next, 4), 0);
    EXPECT_TRUE(log_.contains("encrypted outgoing packet with xor cipher sendlen=38"));
    /* One line per 128 scrambled packets. */
    EXPECT_FALSE(log_.contains("sendlen=31"));
    /* The counters count the packets as given. */
    EXPECT_EQ(t_->stats.tx_bytes, 14u + 28u + 15u + 28u);

    /* A packet whose prefix would not fit the buffer is refused whole. */
    Bytes big = rtp(100, 9, Bytes(KO_TP_SEND_SLOT_SIZE - 12 - 10, 0x22));
    // The packet is 4086 bytes, which leaves 10 free in the slot, less than either prefix seen
    // above. The seed must stay where it was, since the next datagram has to continue the stream
    // from there.
    EXPECT_NE(send(big), PJ_SUCCESS);
    EXPECT_EQ(std::memcmp(t_->scrambler_seed, next, 4), 0);
}

TEST_F(TransportSendTest, ResendsFollowTheCacheAndTheirLimits)
{
    /* Defaults: audio resent at most once, video twice. */
    ASSERT_EQ(t_->cfg.tp.max_rtp_audio_packet_resends, 1u);
    // The table below is built on these limits, so a changed default fails here first and not as a
    // puzzling step later on.
    ASSERT_EQ(t_->cfg.tp.max_rtp_video_packet_resends, 2u);
    const Bytes video = rtp(100, 300, {1, 2, 3, 4});
    const Bytes audio = rtp(121, 301, {5, 6});
    const Bytes layer = rtp(100, 302, {7});
    ASSERT_EQ(send(video), PJ_SUCCESS);
    ASSERT_EQ(send(audio), PJ_SUCCESS);
    ASSERT_EQ(send(layer, KO_SEND_FLAG_DROPPABLE), PJ_SUCCESS);
    // Empties the socket of the three originals, so that whatever is read from here on was put
    // there by a resend.
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(receive().empty());

    // The steps build on each other: time adds up and each entry keeps its count, so their order
    // can't be changed. The threshold runs from the last resend, not from the first send, which is
    // why the first step succeeds with no time gone by.
    struct Step
    {
        const char *what;
        pj_uint64_t advance_ms;
        unsigned kind;
        pj_uint16_t seq;
        pj_status_t status;
        int count_after;    /* resend count of the entry, -1 not cached */
        const Bytes *wire;  /* what the relay gets, or nothing */
        const char *log;
    } steps[] = {
        {"first resend of video", 0, 2, 300, PJ_SUCCESS, 1, &video,
         "transport_resend_rtp: resending pt 2 seq 300 (44 b)"},
        {"inside the age threshold", 100, 2, 300, PJ_EIGNORED, 1, nullptr, nullptr},
        {"at the threshold", 100, 2, 300, PJ_EIGNORED, 1, nullptr, nullptr},
        {"past the threshold", 1, 2, 300, PJ_SUCCESS, 2, &video, "elapsed 201 ms > threshold"},
        {"video limit reached", 500, 2, 300, PJ_ETOOMANY, 2, nullptr,
         "transport_resend_rtp: seq pt 2 300 too many retries (2)"},
        {"audio once", 0, 1, 301, PJ_SUCCESS, 1, &audio, nullptr},
        {"audio limit", 500, 1, 301, PJ_ETOOMANY, 1, nullptr, nullptr},
        {"droppable layer", 0, 2, 302, PJ_EIGNORED, 0, nullptr,
         "transport_resend_rtp: ignored pt 2 seq 302"},
        {"wrong kind", 0, 1, 300, PJ_ENOTFOUND, -1, nullptr,
         "transport_resend_rtp: can not find pt 1 seq 300, oldest seq 301"},
        {"never sent", 0, 2, 999, PJ_ENOTFOUND, -1, nullptr, nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        log_.clear();
        // An ignored try doesn't restart the wait. After two steps of 100 ms the age is exactly
        // 200 and still refused; one more millisecond makes it 201 and the packet goes out.
        g_now += s.advance_ms;
        // A value no resend here can produce, so a refused call has to write the 0 itself for the
        // check below to hold.
        pj_size_t sent = 12345;
        EXPECT_EQ(resend(s.kind, s.seq, 200, &sent), s.status);
        EXPECT_EQ(resend_count(s.seq, s.kind), s.count_after);
        EXPECT_EQ(sent, s.status == PJ_SUCCESS ? s.wire->size() + 28u : 0u);
        if (s.wire) {
            EXPECT_EQ(receive(), *s.wire);
        }
        if (s.log) {
            EXPECT_TRUE(log_.contains(s.log)) << s.log;
        }
    }
    // Two resends of the video packet and one of the audio packet. In bytes that is 2 * (16 + 28)
    // + (14 + 28) = 130.
    EXPECT_EQ(t_->stats.resent_pkts, 3u);
    EXPECT_EQ(t_->stats.resent_bytes, 2 * (video.size() + 28u) + audio.size() + 28u);
    /* Resends count as sent packets of their class. */
    EXPECT_EQ(t_->stats.tx_video_pkts, 2u + 2u);
    EXPECT_EQ(t_->stats.tx_audio_pkts, 1u + 1u);
    /* Nothing else reached the relay. */
    const Bytes marker = rtp(72, 0);
    ASSERT_EQ(send(marker), PJ_SUCCESS);
    EXPECT_EQ(receive(), marker);
}

/* A resend goes out past the shaper: its budget pays for the bytes. */
TEST_F(TransportSendTest, AResendIsChargedToTheShaper)
{
    voip_traffic_shaper_params_t cfg{};
    ko_traffic_shaper_t *shaper = nullptr;
    ASSERT_EQ(ko_traffic_shaper_create(0, &cfg, pool(), &shaper), PJ_SUCCESS);
    ASSERT_EQ(ko_traffic_shaper_set_video_bitrate(shaper, 800000), PJ_SUCCESS);
    // Sent and read before the shaper is attached, so this first transmission can't touch the
    // budget measured below.
    const Bytes video = rtp(100, 300, {1, 2, 3, 4});
    ASSERT_EQ(send(video), PJ_SUCCESS);
    ASSERT_FALSE(receive().empty());
    ASSERT_EQ(ko_transport_p2p_set_traffic_shaper(tp_, shaper), PJ_SUCCESS);
    pj_int32_t before = 0, after = 0, cap = 0;
    ASSERT_EQ(ko_traffic_shaper_get_budget(shaper, &before, &cap), PJ_SUCCESS);
    pj_size_t sent = 0;
    ASSERT_EQ(resend(2, 300, 0, &sent), PJ_SUCCESS);
    ASSERT_EQ(ko_traffic_shaper_get_budget(shaper, &after, &cap), PJ_SUCCESS);
    // The charge is in bits and covers the packet alone: 16 bytes make 128, without the 28 bytes
    // of header that the sent count includes.
    EXPECT_EQ(before - after, (pj_int32_t)(video.size() * 8));
    // Detached before it is destroyed, because the transport lives on until TearDown and must not
    // keep a pointer to it.
    ASSERT_EQ(ko_transport_p2p_set_traffic_shaper(tp_, nullptr), PJ_SUCCESS);
    EXPECT_EQ(ko_traffic_shaper_destroy(shaper), PJ_SUCCESS);
}

TEST_F(TransportSendTest, ResendWithoutAPathOrPacketOrSlot)
{
    ASSERT_EQ(send(rtp(100, 1)), PJ_SUCCESS);
    ASSERT_EQ(send(rtp(100, 2)), PJ_SUCCESS);
    ASSERT_EQ(send(rtp(100, 3)), PJ_SUCCESS);
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(receive().empty());
    pj_size_t sent = 0;

    /* No relay path: 70008, though the try counts. */
    set_relay_active(0);
    // The resend is recorded in the entry before the path is checked, so a failed try still uses
    // up one of the packet's allowed resends.
    EXPECT_EQ(resend(2, 1, 0, &sent), PJ_EBUG);
    EXPECT_EQ(resend_count(1, 2), 1);
    set_relay_active(1);

    /* No free slot: given up without error, the refusal counted. */
    pj_mutex_lock(t_->ioq_key_cache);
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i)
        t_->send_slots[i].in_use = 1;
    pj_mutex_unlock(t_->ioq_key_cache);
    // This differs from a first send, which reports PJ_EBUSY when the slots are full. Here the
    // caller can tell only by the zero in sent.
    EXPECT_EQ(resend(2, 2, 0, &sent), PJ_SUCCESS);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(t_->stats.send_slot_refusals, 1u);
    pj_mutex_lock(t_->ioq_key_cache);
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i)
        t_->send_slots[i].in_use = 0;
    pj_mutex_unlock(t_->ioq_key_cache);

    /* An entry without packet bytes: only its time is set. */
    ASSERT_EQ(ko_packet_cache_put(t_->packet_cache, nullptr, 0, 2, 50, 0), PJ_SUCCESS);
    EXPECT_EQ(resend(2, 50, 0, &sent), PJ_SUCCESS);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(log_.contains("transport_resend_rtp: empty pt 2 seq 50"));
    // The clock hasn't moved since the empty try just before, so the time that try left in the
    // entry is 0 ms old, below the threshold of 10.
    EXPECT_EQ(resend(2, 50, 10, &sent), PJ_EIGNORED);

    /* A kind the cache does not keep. */
    EXPECT_EQ(resend(3, 1, 0, &sent), PJ_EINVAL);
    // Nothing above reached the wire, and the tries that returned success without sending aren't
    // counted as resends either.
    EXPECT_EQ(t_->stats.resent_pkts, 0u);
    const Bytes marker = rtp(72, 0);
    ASSERT_EQ(send(marker), PJ_SUCCESS);
    EXPECT_EQ(receive(), marker);
}

TEST_F(TransportSendTest, ResendIsWrappedAndNumberedOnlyWhenAsked)
{
    t_->cfg.sfu.enable_vorn_sfu = 1;
    t_->cfg.sfu.vorn_seq_num_scheme = 2;
    const Bytes p = rtp(100, 40);
    // The original takes sequence 1, which the numbers expected for the resends continue from.
    ASSERT_EQ(send(p), PJ_SUCCESS);
    EXPECT_EQ(receive(), cat({0x09, 0x02, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00}, p));
    // The id follows the clock, 10 ms further for each case: 0x1234, 0x123E, 0x1248. The numbered
    // resend carries 2 and not 3, so the unnumbered one before it left the counter alone.
    struct Case
    {
        int retransmit_sn;
        Bytes head;
    } cases[] = {
        {0, {0x09, 0x01, 0x12, 0x3E, 0x00, 0x00}},
        {1, {0x09, 0x02, 0x12, 0x48, 0x01, 0x00, 0x02, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.retransmit_sn);
        t_->cfg.sfu.enable_vorn_retransmit_sn = c.retransmit_sn;
        g_now += 10;
        pj_size_t sent = 0;
        // The threshold of 5 ms lies below the 10 ms step, so neither resend is held back. Two
        // cases also use up the default limit for video; a third would need another packet.
        ASSERT_EQ(resend(2, 40, 5, &sent), PJ_SUCCESS);
        /* The IP/UDP overhead is added to the packet, not the message. */
        EXPECT_EQ(sent, p.size() + 28u);
        EXPECT_EQ(receive(), cat(c.head, p));
    }
}

TEST_F(TransportSendTest, PerPacketLogsAreThrottled)
{
    /* One "Data Tx" line per 5,000 ms on the transport's clock. */
    struct Step
    {
        pj_uint64_t advance_ms;
        size_t lines;
    } steps[] = {{0, 1}, {4999, 1}, {1, 2}, {100, 2}, {5000, 3}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.advance_ms);
        g_now += s.advance_ms;
        const Bytes p = rtp(120, 1);
        ASSERT_EQ(send(p), PJ_SUCCESS);
        EXPECT_EQ(receive(), p);
        EXPECT_EQ(log_.count("Data Tx to UDP relay: 127.0.0.1:"), s.lines);
    }
    // The destination was written by hand and no relay was elected or heard from, hence the relay
    // index -1 and the dash.
    EXPECT_TRUE(log_.contains("(relay -1), packet size 14, last Rx from - (relay -1), size 14"));

    /* Socket errors are returned every time, logged once per 512. */
    ko_transport_active_sock *sock = t_->ifaces[0].sock[0];
    // Taking the socket away makes every send fail at the last stage, after a slot has been
    // claimed. The pointer is kept so that it can go back for the sends that follow and for the
    // transport's own clean-up.
    ko_transport_lock_all(t_);
    t_->ifaces[0].sock[0] = nullptr;
    ko_transport_unlock_all(t_);
    for (int i = 0; i < 513; ++i)
        ASSERT_EQ(send(rtp(120, 2)), PJ_ENOTFOUND);
    // The 1st and the 513th failure are logged, which is why the loop runs one past 512.
    EXPECT_EQ(log_.count("send_rtp: sendto returns:"), 2u);
    ko_transport_lock_all(t_);
    t_->ifaces[0].sock[0] = sock;
    ko_transport_unlock_all(t_);
    /* None of the failed sends kept a slot. */
    const Bytes marker = rtp(72, 0);
    // With a slot lost on each failure, the table would have been full after eight of the 513, and
    // these sends would be refused.
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS + 1; ++i)
        ASSERT_EQ(send(marker), PJ_SUCCESS);
    EXPECT_EQ(t_->stats.send_slot_refusals, 0u);
}

TEST_F(TransportSendTest, IpUdpOverheadFollowsTheRelayFamily)
{
    // The UDP header is 8 bytes in both families; IPv4 adds 20 and IPv6 40. With no family known
    // yet the answer is 0, not a guess.
    struct Case
    {
        int af;
        unsigned overhead;
    } cases[] = {{pj_AF_INET(), 28}, {pj_AF_INET6(), 48}, {pj_AF_UNSPEC(), 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.af);
        t_->relay_af = c.af;
        // Starts at a value no case expects, so the 0 for the unspecified family must really have
        // been written.
        unsigned out = 99;
        ASSERT_EQ(ko_transport_get_ip_udp_overhead(tp_, &out), PJ_SUCCESS);
        EXPECT_EQ(out, c.overhead);
    }
    unsigned out = 0;
    EXPECT_EQ(ko_transport_get_ip_udp_overhead(nullptr, &out), PJ_EINVAL);
    EXPECT_EQ(ko_transport_get_ip_udp_overhead(tp_, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_set_vorn_seq_all(nullptr, PJ_TRUE), PJ_EINVAL);
}

/* ------------------------------------------- through the in-process relay */

class TransportSendRelayTest : public TwoSidesTest
{
};

TEST_F(TransportSendRelayTest, MediaAndResendsArriveThroughTheRelay)
{
    Side *caller = nullptr, *callee = nullptr;
    start_call({start_relay()}, VOIP_TP_POLICY_UDP, &caller, &callee);
    // A fatal assertion inside a helper only leaves that helper, so the test has to check for it
    // before it uses the two sides.
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Bytes> sent;
    for (pj_uint16_t seq = 0; seq < 4; ++seq) {
        // Odd numbers are video and even ones audio. Sizes run from 72 to 75 bytes, so a mixed-up
        // or truncated packet can't pass for its neighbour.
        sent.push_back(rtp(seq % 2 ? 100 : 120, seq, Bytes(60 + seq, (pj_uint8_t)seq)));
        ASSERT_EQ(caller->tp->op->send_rtp(caller->tp, sent.back().data(), sent.back().size(),
                                           nullptr),
                  PJ_SUCCESS);
    }
    // All four originals have to be in before the resend is asked for. Only then is the fifth
    // arrival certain to be the resent copy.
    ASSERT_TRUE(pump_until([&] { return callee->received() == 4; }));
    pj_size_t bytes = 0;
    // Sequence 3 was sent as video, so it is looked up under kind 2. At 75 bytes it is reported as
    // 103 with the header overhead.
    ASSERT_EQ(caller->tp->op->resend_rtp(caller->tp, 2, 3, 100, &bytes), PJ_SUCCESS);
    EXPECT_EQ(bytes, sent[3].size() + 28u);
    ASSERT_TRUE(pump_until([&] { return callee->received() == 5; }));
    std::lock_guard<std::mutex> g(callee->mu);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(callee->media[i], sent[i]) << i;
    EXPECT_EQ(callee->media[4], sent[3]);
    EXPECT_EQ(caller->t->stats.tx_audio_pkts, 2u);
    // Packets 1 and 3 plus the resent copy of 3. The audio count stays at the two originals.
    EXPECT_EQ(caller->t->stats.tx_video_pkts, 3u);
    EXPECT_EQ(caller->t->stats.resent_pkts, 1u);
}

} // namespace
