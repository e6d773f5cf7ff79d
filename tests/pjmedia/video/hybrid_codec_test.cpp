/*
 * Drives the hybrid video codec through the pjmedia codec manager and checks which sub-codec it
 * creates, opens, modifies and feeds, and in what order. Most tests register a fake factory whose
 * codecs write their calls to a shared journal and play back scripted results, so a test empties
 * the journal, makes one call on the hybrid and compares what was noted. Events arrive on another
 * thread, so a log collects them, and a marker event posted last shows when earlier ones have been
 * delivered. The fixtures set up the event manager, codec manager, sub-codec factory and hybrid
 * factory in that order, and give the hybrids back before taking these down. The last fixture puts
 * the VPX codec in place of the fakes and sends pictures from an encoder hybrid to a decoder
 * hybrid.
 */
#include "ko_test.h"
#include "ko_test_video.h"

#include <pjmedia/event.h>
#include <pjmedia/format.h>
#include <pjmedia/video/hybrid_codec.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

constexpr pjmedia_dir kEnc = PJMEDIA_DIR_ENCODING;
constexpr pjmedia_dir kDec = PJMEDIA_DIR_DECODING;
const pj_uint32_t kVp8 = PJMEDIA_FORMAT_VP8;
const pj_uint32_t kH264 = PJMEDIA_FORMAT_H264;
// The two bits are OR-ed into the supported and lazy masks of the hybrid's codec info, while the
// format ids above go into parameters and packets.
const pj_uint8_t kBitH264 = VID_CODEC_TYPE_H264;
const pj_uint8_t kBitVp8 = VID_CODEC_TYPE_VP8;

/* The format-changed event's data as the decoder side reads it. */
struct FmtChangedData
{
    pjmedia_dir dir;
    pjmedia_format new_fmt;
};

/* One sub-codec the fake factory offers (in both directions). */
struct FakeKind
{
    const char *name;       /* journal prefix: "VP8", "VP8hw", "H264" */
    pj_uint32_t fmt;
    unsigned pt;
    // Together with fmt this is the key that kind_of looks up, so two kinds in one factory must
    // differ in at least one of them.
    pj_uint32_t impl;
    // The answer the fake gives to need_reopen. Deactivation is expected to close only sub-codecs
    // that say true.
    bool need_reopen;
};

const FakeKind kFakeVp8{"VP8", PJMEDIA_FORMAT_VP8, RTP_PT_VP8, VID_CODEC_IMPL_SW, false};
// Shares format and payload type with the software kind and differs in impl alone, which lets the
// hash mode tests ask for either.
const FakeKind kFakeVp8Hw{"VP8hw", PJMEDIA_FORMAT_VP8, RTP_PT_VP8, VID_CODEC_IMPL_HW, false};
const FakeKind kFakeH264{"H264", PJMEDIA_FORMAT_H264, RTP_PT_H264, VID_CODEC_IMPL_SW, false};
const FakeKind kFakeH264Hw{"H264hw", PJMEDIA_FORMAT_H264, RTP_PT_H264, VID_CODEC_IMPL_HW, false};

struct FakeFactory;

/* A sub-codec that journals its calls and plays scripted results. */
struct FakeCodec
{
    // The manager and the hybrid see only this member. Its codec_data points back to the enclosing
    // FakeCodec, so the object must not move once allocated.
    pjmedia_vid_codec base{};
    // Null once the codec has been deallocated. find skips such codecs, and TearDown takes a
    // non-null owner as a codec that was never given back.
    FakeFactory *owner = nullptr;
    FakeKind kind{};
    pjmedia_dir dir = PJMEDIA_DIR_NONE;
    // The parameter of the last open or modify, guarded by the owner's mutex because modify can
    // run on another thread than encode.
    pjmedia_vid_codec_param param{};
    std::vector<bool> forced_keyframes;       /* force_keyframe of each encode_begin */
    std::deque<pj_status_t> encode_results;   /* then PJ_SUCCESS */
    // One entry is used up per decode call, and an empty queue means success.
    std::deque<pj_status_t> decode_results;
    // Must be at least 1: encode_begin subtracts 1 from it as an unsigned value, so 0 would wrap
    // to a huge packet count.
    unsigned packets_per_frame = 1;
    // Packets of the current frame still to be fetched with encode_more. A test reads it to see
    // whether a dropped frame was drained.
    unsigned more_left = 0;
    pj_timestamp frame_ts{};
    // The packet count of each decode call, failed ones included. A flush shows up as 0.
    std::vector<pj_size_t> decode_counts;
};

std::string journal_name(const FakeCodec *c)
{
    return c->kind.name;
}

struct FakeFactory
{
    pjmedia_vid_codec_factory base{};
    pjmedia_vid_codec_factory_op op{};
    std::vector<FakeKind> kinds;
    std::vector<pjmedia_vid_codec_info> infos;
    // Entries stay here after dealloc, so pointers from find remain valid and TearDown can still
    // read each owner.
    std::vector<std::unique_ptr<FakeCodec>> codecs;   /* every one allocated */
    // Entries read "<kind name> <call>", for example "VP8 open". take_journal empties it between
    // the steps of a test.
    std::vector<std::string> journal;
    /* Sub-codecs serialise their own state; the fakes do it with this. */
    std::mutex m;

    // Builds one info per kind and direction, so two kinds give four infos. The encoding names
    // point at the kinds' string literals and need no storage of their own.
    explicit FakeFactory(std::vector<FakeKind> s) : kinds(std::move(s))
    {
        for (const FakeKind &k : kinds)
            for (pjmedia_dir d : {kEnc, kDec}) {
                pjmedia_vid_codec_info i;
                std::memset(&i, 0, sizeof(i));
                i.fmt_id = k.fmt;
                i.pt = k.pt;
                i.encoding_name = pj_str(const_cast<char *>(k.name));
                i.clock_rate = 90000;
                i.dir = d;
                i.codec_impl = k.impl;
                infos.push_back(i);
            }
        base.factory_data = this;
        base.op = &op;
        op.test_alloc = test_alloc;
        op.default_attr = default_attr;
        op.enum_info = enum_info;
        op.alloc_codec = alloc_codec;
        op.dealloc_codec = dealloc_codec;
    }
    // base holds the addresses of this object and of its op table, so a copy would still direct
    // calls to the original.
    FakeFactory(const FakeFactory &) = delete;
    FakeFactory &operator=(const FakeFactory &) = delete;

    /* The live instance of a kind name (the last allocated). */
    FakeCodec *find(const std::string &name)
    {
        // Searches from the newest, because a test that opens several hybrids gets a fake of the
        // same name for each and means the latest.
        for (auto it = codecs.rbegin(); it != codecs.rend(); ++it)
            if ((*it)->owner && journal_name(it->get()) == name)
                return it->get();
        return nullptr;
    }
    void note(const FakeCodec *c, const std::string &what)
    {
        // Encoding and modifying can journal from two threads at once. The mutex is not recursive,
        // so callers must not hold it when they call note.
        std::lock_guard<std::mutex> g(m);
        journal.push_back(journal_name(c) + " " + what);
    }

    static FakeFactory *of(pjmedia_vid_codec_factory *f)
    {
        return static_cast<FakeFactory *>(f->factory_data);
    }
    // Needs an exact match of format and implementation. The direction is not compared, since
    // every kind is offered for both.
    static const FakeKind *kind_of(FakeFactory *self, const pjmedia_vid_codec_info *i)
    {
        for (const FakeKind &s : self->kinds)
            if (s.fmt == i->fmt_id && s.impl == i->codec_impl)
                return &s;
        return nullptr;
    }
    static pj_status_t test_alloc(pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *i)
    {
        return kind_of(of(f), i) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
    }
    static pj_status_t default_attr(pjmedia_vid_codec_factory *, const pjmedia_vid_codec_info *i,
                                    pjmedia_vid_codec_param *p)
    {
        p->dir = i->dir;
        p->enc_fmt.id = i->fmt_id;
        p->raw_fmt_id = PJMEDIA_FORMAT_I420;
        p->dec_fmt.id = PJMEDIA_FORMAT_I420;
        // param_for uses 1200 instead, so a sub-codec whose parameter shows 1200 was opened with
        // the caller's values and not with these.
        p->enc_mtu = 1000;      /* marks a default */
        return PJ_SUCCESS;
    }
    // count holds the room in info on entry and the number written on return. With four infos and
    // room for three, the first three are written.
    static pj_status_t enum_info(pjmedia_vid_codec_factory *f, unsigned *count,
                                 pjmedia_vid_codec_info info[])
    {
        FakeFactory *self = of(f);
        unsigned n = 0;
        for (; n < self->infos.size() && n < *count; ++n)
            info[n] = self->infos[n];
        *count = n;
        return PJ_SUCCESS;
    }
    static pj_status_t alloc_codec(pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *i,
                                   pjmedia_vid_codec **c);
    // Only marks the codec as given back. The memory is kept until the factory is destroyed, so
    // tests can still inspect it.
    static pj_status_t dealloc_codec(pjmedia_vid_codec_factory *f, pjmedia_vid_codec *c)
    {
        auto *fc = static_cast<FakeCodec *>(c->codec_data);
        of(f)->note(fc, "dealloc");
        fc->owner = nullptr;
        return PJ_SUCCESS;
    }
};

FakeCodec *fake_of(pjmedia_vid_codec *c)
{
    return static_cast<FakeCodec *>(c->codec_data);
}

pj_status_t fake_init(pjmedia_vid_codec *c, pj_pool_t *)
{
    fake_of(c)->owner->note(fake_of(c), "init");
    return PJ_SUCCESS;
}

/* Writes back what it uses, as the VPX codec does: it opens at its
 * largest size. */
pj_status_t fake_open(pjmedia_vid_codec *c, pjmedia_vid_codec_param *p)
{
    // Set before the copy below, so both the caller's parameter and the one get_param reports
    // carry the largest size after an open.
    p->enc_fmt.det.vid.size = {1280, 960};
    {
        // The lock has its own scope because note takes the same mutex, and calling it with the
        // lock held would deadlock.
        std::lock_guard<std::mutex> g(fake_of(c)->owner->m);
        fake_of(c)->param = *p;
    }
    fake_of(c)->owner->note(fake_of(c), "open");
    return PJ_SUCCESS;
}

pj_status_t fake_close(pjmedia_vid_codec *c)
{
    fake_of(c)->owner->note(fake_of(c), "close");
    return PJ_SUCCESS;
}

pj_status_t fake_modify(pjmedia_vid_codec *c, const pjmedia_vid_codec_param *p)
{
    {
        // Released before note for the same reason as in fake_open. The parameter is stored as
        // given, without the size being raised.
        std::lock_guard<std::mutex> g(fake_of(c)->owner->m);
        fake_of(c)->param = *p;
    }
    fake_of(c)->owner->note(fake_of(c), "modify");
    return PJ_SUCCESS;
}

pj_status_t fake_get_param(pjmedia_vid_codec *c, pjmedia_vid_codec_param *p)
{
    std::lock_guard<std::mutex> g(fake_of(c)->owner->m);
    *p = fake_of(c)->param;
    return PJ_SUCCESS;
}

// Takes the next scripted result from the front. With a queue of one ENOFRAME, the first call gets
// ENOFRAME and every later one PJ_SUCCESS.
pj_status_t pop_result(std::deque<pj_status_t> &q)
{
    if (q.empty())
        return PJ_SUCCESS;
    pj_status_t s = q.front();
    q.pop_front();
    return s;
}

/* Each frame comes out as packets_per_frame packets of 100 bytes; as the
 * VPX codec, it stamps only the first with the input's timestamp. */
pj_status_t fake_encode_begin(pjmedia_vid_codec *c, const pjmedia_vid_encode_opt *opt,
                              const pjmedia_frame *input, unsigned, pjmedia_frame *output,
                              pj_bool_t *has_more)
{
    FakeCodec *fc = fake_of(c);
    fc->owner->note(fc, "encode");
    // Recorded before the scripted result is looked at, so a call that yields no frame still shows
    // whether a key frame was asked for. A null opt counts as no request.
    fc->forced_keyframes.push_back(opt && opt->force_keyframe);
    // On a scripted failure the output and more_left are left as they were.
    pj_status_t s = pop_result(fc->encode_results);
    if (s != PJ_SUCCESS)
        return s;
    fc->frame_ts = input->timestamp;
    // With packets_per_frame at 3 this becomes 2: has_more is true here and after the first
    // encode_more, then false after the second.
    fc->more_left = fc->packets_per_frame - 1;
    output->type = PJMEDIA_FRAME_TYPE_VIDEO;
    output->size = 100;
    output->timestamp = fc->frame_ts;
    *has_more = fc->more_left > 0;
    return PJ_SUCCESS;
}

// Leaves output->timestamp alone, so a caller passing a fresh frame gets a usable timestamp only
// if the hybrid fills it in. With no packet left it reports ENOFRAME.
pj_status_t fake_encode_more(pjmedia_vid_codec *c, unsigned, pjmedia_frame *output,
                             pj_bool_t *has_more)
{
    FakeCodec *fc = fake_of(c);
    fc->owner->note(fc, "encode_more");
    if (fc->more_left == 0) {
        *has_more = PJ_FALSE;
        return PJMEDIA_CODEC_ENOFRAME;
    }
    --fc->more_left;
    output->type = PJMEDIA_FRAME_TYPE_VIDEO;
    output->size = 100;
    *has_more = fc->more_left > 0;
    return PJ_SUCCESS;
}

/* A decoded frame carries the first packet's timestamp; a flush gives
 * nothing. */
pj_status_t fake_decode(pjmedia_vid_codec *c, pj_size_t count, pjmedia_frame packets[],
                        unsigned, pjmedia_frame *output)
{
    FakeCodec *fc = fake_of(c);
    fc->owner->note(fc, "decode");
    fc->decode_counts.push_back(count);
    pj_status_t s = pop_result(fc->decode_results);
    if (s != PJ_SUCCESS)
        return s;
    // A count of 0 is a flush: it succeeds, but with frame type none and size 0. Otherwise the
    // picture size is 300, which sets it apart from the 100 of an encoded packet.
    output->type = count ? PJMEDIA_FRAME_TYPE_VIDEO : PJMEDIA_FRAME_TYPE_NONE;
    output->size = count ? 300 : 0;
    output->timestamp = packets[0].timestamp;
    return PJ_SUCCESS;
}

// Fills only the half that belongs to dir, and its codec_name tells the test which fake answered.
// Any direction other than encoding selects the decoder half.
pj_status_t fake_get_stat(pjmedia_vid_codec *c, unsigned dir, pjmedia_vid_codec_stat *stat)
{
    (dir == kEnc ? stat->enc : stat->dec).frame_cnt = 7;
    std::strcpy((dir == kEnc ? stat->enc : stat->dec).codec_name, fake_of(c)->kind.name);
    return PJ_SUCCESS;
}

pj_status_t fake_get_frame_info(pjmedia_vid_codec *c, unsigned, const pj_uint8_t *, pj_size_t,
                                pjmedia_vid_frame_info *info)
{
    fake_of(c)->owner->note(fake_of(c), "frame_info");
    // An arbitrary mark by which the test sees that the query reached the fake.
    info->picture_id = 77;
    return PJ_SUCCESS;
}

pj_bool_t fake_need_reopen(pjmedia_vid_codec *c)
{
    return fake_of(c)->kind.need_reopen;
}

// One table serves all fakes, as each function finds its own codec through codec_data. Entries not
// assigned here stay null.
pjmedia_vid_codec_op g_fake_op = [] {
    pjmedia_vid_codec_op op{};
    op.init = fake_init;
    op.open = fake_open;
    op.close = fake_close;
    op.modify = fake_modify;
    op.get_param = fake_get_param;
    op.encode_begin = fake_encode_begin;
    op.encode_more = fake_encode_more;
    op.decode = fake_decode;
    op.get_stat = fake_get_stat;
    op.get_frame_info = fake_get_frame_info;
    op.need_reopen = fake_need_reopen;
    return op;
}();

// Defined after the operation table because it hands out that table's address.
pj_status_t FakeFactory::alloc_codec(pjmedia_vid_codec_factory *f,
                                     const pjmedia_vid_codec_info *i, pjmedia_vid_codec **c)
{
    FakeFactory *self = of(f);
    const FakeKind *kind = kind_of(self, i);
    if (!kind)
        return PJMEDIA_CODEC_EUNSUP;
    auto fc = std::make_unique<FakeCodec>();
    fc->owner = self;
    fc->kind = *kind;
    fc->dir = i->dir;
    fc->base.codec_data = fc.get();
    fc->base.op = &g_fake_op;
    self->note(fc.get(), "alloc");
    *c = &fc->base;
    // Moving the unique_ptr does not move the codec it owns, so the address already stored in *c
    // and in codec_data stays valid even when the vector grows.
    self->codecs.push_back(std::move(fc));
    return PJ_SUCCESS;
}

/* Every event of the global manager, as (type, publisher, data). */
struct EventLog
{
    struct Entry
    {
        pjmedia_event_type type;
        const void *epub;
        // Copied from the event whatever its type, so it has meaning only in entries of type
        // PJMEDIA_EVENT_FMT_CHANGED.
        FmtChangedData fmt;
    };
    std::mutex m;
    std::condition_variable cv;
    // Grows through the whole test and is never cleared, so expected event counts are totals since
    // SetUp and not counts since the last check.
    std::vector<Entry> entries;

    // Entered from the thread that delivers the events, hence the lock around entries and the
    // wake-up of a waiting test.
    static pj_status_t cb(pjmedia_event *ev, void *user)
    {
        auto *self = static_cast<EventLog *>(user);
        Entry e{ev->type, ev->epub, {}};
        std::memcpy(&e.fmt, ev->data.buf, sizeof(e.fmt));
        std::lock_guard<std::mutex> g(self->m);
        self->entries.push_back(e);
        self->cv.notify_all();
        return PJ_SUCCESS;
    }
    /* Waits for n events of type from epub (a bounded wait for the event
     * thread, not a timer). */
    std::vector<Entry> wait_for(pjmedia_event_type type, const void *epub, size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        std::vector<Entry> got;
        cv.wait_for(g, std::chrono::seconds(5), [&] {
            // The predicate runs again after each wake-up and scans the whole log, so the matches
            // of the previous run have to go first.
            got.clear();
            for (const Entry &e : entries)
                if (e.type == type && e.epub == epub)
                    got.push_back(e);
            return got.size() >= n;
        });
        return got;
    }
};

/* A marker event posted after the ones under test: once it arrives, every
 * event posted before it has been delivered. */
const pjmedia_event_type kMarker = PJMEDIA_EVENT_NPSR;

class HybridCodecTest : public ko_test::EngineTest
{
protected:
    void SetUp() override { SetUpWith({kFakeVp8, kFakeH264}); }

    // Derived fixtures call this with their own kinds instead of the base SetUp. A failed step
    // returns early and leaves the later members null, which TearDown allows for.
    void SetUpWith(std::vector<FakeKind> kinds)
    {
        ko_test::EngineTest::SetUp();
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &evt_), PJ_SUCCESS);
        // No single publisher is named here, so events of the hybrids, of the sub-codecs and the
        // marker all end up in the log.
        ASSERT_EQ(pjmedia_event_subscribe(evt_, &EventLog::cb, &events_, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        fakes_ = std::make_unique<FakeFactory>(std::move(kinds));
        // The manager is given the address of a member of fakes_, so fakes_ has to outlive mgr_.
        // It does: mgr_ is destroyed in TearDown, fakes_ only with the fixture object.
        ASSERT_EQ(pjmedia_vid_codec_mgr_register_factory(mgr_, &fakes_->base), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_hybrid_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }

    void TearDown() override
    {
        // The hybrids go first, since giving them back is what makes them return their sub-codecs,
        // which the check below relies on.
        for (pjmedia_vid_codec *c : hybrids_) {
            // The result is not checked because some tests leave a hybrid that was never opened or
            // whose open failed.
            pjmedia_vid_codec_close(c);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        }
        if (fakes_) {
            // An owner still set means that the hybrid kept a sub-codec after it was itself
            // deallocated.
            for (const auto &fc : fakes_->codecs)
                EXPECT_EQ(fc->owner, nullptr) << fc->kind.name << " was not given back";
        }
        EXPECT_EQ(pjmedia_codec_hybrid_deinit(), PJ_SUCCESS);
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (evt_)
            pjmedia_event_mgr_destroy(evt_);
        ko_test::EngineTest::TearDown();
    }

    // Allocates and initialises a hybrid but does not open it. supported lists the formats it may
    // use, lazy those to create on first use, and hash_mask the directions that use keyed slots.
    // The hybrid is remembered for TearDown, so a test must not deallocate it.
    pjmedia_vid_codec *make_hybrid(pjmedia_dir dir, pj_uint8_t supported, pj_uint8_t lazy,
                                   pj_uint32_t hash_mask = 0)
    {
        pjmedia_vid_codec_info info;
        std::memset(&info, 0, sizeof(info));
        info.fmt_id = PJMEDIA_FORMAT_HYBRID;
        info.dir = dir;
        info.supported_mask = supported;
        info.lazy_create_mask = lazy;
        info.hash_mode_mask = hash_mask;
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &info, &c), PJ_SUCCESS);
        if (!c)
            return nullptr;
        hybrids_.push_back(c);
        EXPECT_EQ(pjmedia_vid_codec_init(c, pool()), PJ_SUCCESS);
        return c;
    }

    static pjmedia_vid_codec_param param_for(pj_uint32_t fmt, pjmedia_dir dir,
                                             pj_uint32_t impl = 0)
    {
        pjmedia_vid_codec_param p;
        std::memset(&p, 0, sizeof(p));
        p.dir = dir;
        p.enc_fmt.id = fmt;
        p.enc_fmt.det.vid.size = {320, 240};
        p.enc_fmt.det.vid.fps = {30, 1};
        p.enc_fmt.det.vid.codec_impl = impl;
        p.enc_mtu = 1200;
        p.raw_fmt_id = PJMEDIA_FORMAT_I420;
        p.dec_fmt.id = PJMEDIA_FORMAT_I420;
        // Different from the encoding size of 320 x 240 on purpose, so a test can tell which half
        // of the parameter a reported size came from.
        p.dec_fmt.det.vid.size = {640, 360};
        return p;
    }

    /* An encoder hybrid opened on fmt. */
    pjmedia_vid_codec *open_encoder(pj_uint32_t fmt, pj_uint8_t supported = kBitVp8 | kBitH264,
                                    pj_uint8_t lazy = 0)
    {
        pjmedia_vid_codec *c = make_hybrid(kEnc, supported, lazy);
        pjmedia_vid_codec_param p = param_for(fmt, kEnc);
        EXPECT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
        return c;
    }

    // The input frame has no picture data, since the fakes look only at its timestamp. The
    // has_more result is dropped, so a test that wants the later packets calls encode_more itself.
    pj_status_t encode(pjmedia_vid_codec *c, pj_uint32_t ts, pjmedia_frame *out = nullptr,
                       pj_uint32_t fmt = PJMEDIA_FORMAT_I420)
    {
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_VIDEO;
        in.fmt_id = fmt;
        in.timestamp.u64 = ts;
        pjmedia_frame local{};
        pjmedia_frame *o = out ? out : &local;
        pj_bool_t more = PJ_FALSE;
        // Left at zero, so the caller never asks for a key frame: every true in forced_keyframes
        // was put there by the hybrid.
        pjmedia_vid_encode_opt opt{};
        return pjmedia_vid_codec_encode_begin(c, &opt, &in, 2000, o, &more);
    }

    // The packet's fmt_id decides which sub-codec should get it. A count of 0 still passes the
    // packet, which makes a flush that carries a format.
    pj_status_t decode(pjmedia_vid_codec *c, pj_uint32_t fmt, pj_uint32_t ts,
                       pjmedia_frame *out = nullptr, pj_size_t count = 1)
    {
        pj_uint8_t payload[8] = {0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0};
        pjmedia_frame pkt{};
        pkt.type = PJMEDIA_FRAME_TYPE_VIDEO;
        pkt.fmt_id = fmt;
        pkt.buf = payload;
        pkt.size = sizeof(payload);
        pkt.timestamp.u64 = ts;
        pjmedia_frame local{};
        return pjmedia_vid_codec_decode(c, count, &pkt, 4000, out ? out : &local);
    }

    /* Posts the marker from the test and waits for it: events posted
     * before have all been delivered then. */
    void drain_events()
    {
        pjmedia_event ev;
        pjmedia_event_init(&ev, kMarker, nullptr, &marker_);
        ASSERT_EQ(pjmedia_event_publish(evt_, &marker_, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        // The log keeps the older markers, so the third drain has to wait for three of them.
        // Waiting for one would return at once and prove nothing.
        ++markers_;
        ASSERT_EQ(events_.wait_for(kMarker, &marker_, markers_).size(), markers_);
    }

    // The drain makes the count final, so a test can also assert that no event was posted. The
    // wait for 0 then only collects.
    size_t fmt_events_from(const void *epub)
    {
        drain_events();
        return events_.wait_for(PJMEDIA_EVENT_FMT_CHANGED, epub, 0).size();
    }

    // Swaps without taking the fakes' mutex, so call it only while no other thread is using a
    // codec.
    std::vector<std::string> take_journal()
    {
        std::vector<std::string> j;
        j.swap(fakes_->journal);
        return j;
    }

    pjmedia_event_mgr *evt_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    std::unique_ptr<FakeFactory> fakes_;
    std::vector<pjmedia_vid_codec *> hybrids_;
    EventLog events_;
    // Only its address matters: it is the publisher that tells this fixture's markers from other
    // events.
    int marker_ = 0;
    size_t markers_ = 0;
};

using Journal = std::vector<std::string>;

/* ------------------------------------------------------------- factory */

TEST_F(HybridCodecTest, FactoryOffersOnlyItsOwnFormatAndNoDefaults)
{
    pjmedia_vid_codec *c = make_hybrid(kEnc, kBitVp8, 0);
    ASSERT_NE(c, nullptr);
    // Calling the factory's operations directly shows its own answers, without the manager's
    // lookup in between.
    pjmedia_vid_codec_factory *f = c->factory;
    struct Case
    {
        pj_uint32_t fmt;
        unsigned dir;
        pj_status_t want;
    };
    // A hybrid works in one direction only, so 3, which is encoding and decoding together, is
    // refused as an invalid argument, while a foreign format is merely unsupported.
    const Case cases[] = {
        {PJMEDIA_FORMAT_HYBRID, kEnc, PJ_SUCCESS},
        {PJMEDIA_FORMAT_HYBRID, kDec, PJ_SUCCESS},
        {PJMEDIA_FORMAT_HYBRID, 3, PJ_EINVAL},
        {kVp8, kEnc, PJMEDIA_CODEC_EUNSUP},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fmt);
        SCOPED_TRACE(k.dir);
        pjmedia_vid_codec_info info{};
        info.fmt_id = k.fmt;
        info.dir = (pjmedia_dir)k.dir;
        EXPECT_EQ(f->op->test_alloc(f, &info), k.want);
    }
    pjmedia_vid_codec_info info{};
    info.fmt_id = PJMEDIA_FORMAT_HYBRID;
    info.dir = kEnc;
    pjmedia_vid_codec_param p{};
    // The factory has no defaults to give. The direct call reports PJ_EBUG, whereas the same query
    // through the manager ends as an unsupported codec.
    EXPECT_EQ(f->op->default_attr(f, &info, &p), PJ_EBUG);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, &info, &p), PJMEDIA_CODEC_EUNSUP);
    pjmedia_vid_codec_info listed[4];
    unsigned count = 4;
    // count goes in as room for 4 and comes back as 0: the hybrid lists no codec, so callers have
    // to ask for its format id themselves.
    EXPECT_EQ(f->op->enum_info(f, &count, listed), PJ_SUCCESS);
    EXPECT_EQ(count, 0u);
    // The info is still the valid one from above, so the refusal can only come from the factory
    // pointer being a different one.
    pjmedia_vid_codec_factory other{};
    EXPECT_EQ(f->op->test_alloc(&other, &info), PJ_EINVAL);

    // Must succeed without disturbing the hybrid that already exists. TearDown still calls deinit
    // just once.
    EXPECT_EQ(pjmedia_codec_hybrid_init(mgr_, &cp_.factory), PJ_SUCCESS) << "a second init";
    EXPECT_EQ(pjmedia_vid_codec_need_reopen(c), PJ_TRUE);
}

/* ------------------------------------------------------- lazy creation */

struct LazyCase
{
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    pj_uint8_t lazy;
    Journal after_alloc;    /* after alloc and init */
    Journal after_open;     /* open on VP8 */
};

class HybridLazy : public HybridCodecTest, public ::testing::WithParamInterface<LazyCase>
{
};

// Empties the journal twice, which separates what allocation and init created from what the open
// on VP8 added.
TEST_P(HybridLazy, SubCodecsAreMadeAtAllocOrOnFirstUse)
{
    pjmedia_vid_codec *c = make_hybrid(kEnc, kBitVp8 | kBitH264, GetParam().lazy);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(take_journal(), GetParam().after_alloc);
    pjmedia_vid_codec_param p = param_for(kVp8, kEnc);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), GetParam().after_open);
    EXPECT_EQ(fakes_->find("VP8")->param.enc_mtu, 1200u) << "opened with the caller's param";
}

// In the first row both codecs are created up front and the open adds only "VP8 open". In the last
// row H.264 never appears, because nothing uses it.
const LazyCase kLazyCases[] = {
    /* Fixed slot order: H.264 before VP8. */
    {"none_lazy", 0, {"H264 alloc", "VP8 alloc", "H264 init", "VP8 init"}, {"VP8 open"}},
    {"vp8_lazy", kBitVp8, {"H264 alloc", "H264 init"}, {"VP8 alloc", "VP8 init", "VP8 open"}},
    {"all_lazy", kBitVp8 | kBitH264, {}, {"VP8 alloc", "VP8 init", "VP8 open"}},
};
INSTANTIATE_TEST_SUITE_P(Masks, HybridLazy, ::testing::ValuesIn(kLazyCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------ encoder switch */

TEST_F(HybridCodecTest, FirstFrameAfterModifySwitchesFormatIsAKeyFrame)
{
    /* H.264 lazy: modify creates it from the parameter cached at open. */
    pjmedia_vid_codec *c = open_encoder(kVp8, kBitVp8 | kBitH264, kBitH264);
    // VP8's first frame, not forced by the hybrid. It is the leading false in the VP8 list checked
    // further down.
    ASSERT_EQ(encode(c, 3000), PJ_SUCCESS);
    take_journal();

    pjmedia_vid_codec_param h264 = param_for(kH264, kEnc);
    // A value that the parameter cached at open does not have, so finding it in the sub-codec
    // proves that the modified parameter was used for the open.
    h264.enc_fmt.det.vid.avg_bps = 500000;
    ASSERT_EQ(pjmedia_vid_codec_modify(c, &h264), PJ_SUCCESS);
    // There is no "H264 modify": a sub-codec that is not open yet is opened with the new parameter
    // instead.
    EXPECT_EQ(take_journal(), (Journal{"H264 alloc", "H264 init", "H264 open"}));
    FakeCodec *h = fakes_->find("H264");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->param.enc_fmt.det.vid.avg_bps, 500000u);

    for (pj_uint32_t ts : {6000u, 9000u})
        ASSERT_EQ(encode(c, ts), PJ_SUCCESS);
    // The key frame request belongs to one frame only: the frame at 6000 takes it and the one at
    // 9000 is ordinary.
    EXPECT_EQ(h->forced_keyframes, (std::vector<bool>{true, false}));

    /* Back to VP8, which is open: modified in place, key frame again. */
    pjmedia_vid_codec_param vp8 = param_for(kVp8, kEnc);
    ASSERT_EQ(pjmedia_vid_codec_modify(c, &vp8), PJ_SUCCESS);
    ASSERT_EQ(encode(c, 12000), PJ_SUCCESS);
    ASSERT_EQ(encode(c, 15000), PJ_SUCCESS);
    // One entry per VP8 frame: 3000 before the switch, 12000 right after the switch back, then
    // 15000.
    EXPECT_EQ(fakes_->find("VP8")->forced_keyframes, (std::vector<bool>{false, true, false}));

    /* A modify that keeps the format is no switch. */
    ASSERT_EQ(pjmedia_vid_codec_modify(c, &vp8), PJ_SUCCESS);
    ASSERT_EQ(encode(c, 18000), PJ_SUCCESS);
    EXPECT_FALSE(fakes_->find("VP8")->forced_keyframes.back());
}

// After a switch, the first H.264 encode yields no frame. Without the fix the key frame request is
// used up by that attempt, giving {true, false}; with it the request is held until a frame comes
// out, giving {true, true}.
TEST_F(HybridCodecTest, KeyFrameSwitchFixKeepsTheRequestOverADroppedFrame)
{
    for (bool fix : {false, true}) {
        SCOPED_TRACE(fix);
        pjmedia_vid_codec *c = open_encoder(kVp8);
        pjmedia_vid_codec_param h264 = param_for(kH264, kEnc);
        h264.encoder_param.enable_kf_switch_fix = fix;
        ASSERT_EQ(pjmedia_vid_codec_modify(c, &h264), PJ_SUCCESS);
        FakeCodec *h = fakes_->find("H264");
        h->forced_keyframes.clear();
        h->encode_results = {PJMEDIA_CODEC_ENOFRAME};
        EXPECT_EQ(encode(c, 3000), PJMEDIA_CODEC_ENOFRAME);
        EXPECT_EQ(encode(c, 6000), PJ_SUCCESS);
        EXPECT_EQ(h->forced_keyframes, (std::vector<bool>{true, fix}));
    }
}

/* Rate control modifies from its own thread while frames are encoded:
 * the switch state is shared without the codec lock. */
TEST_F(HybridCodecTest, ModifyWhileEncodingFromAnotherThread)
{
    pjmedia_vid_codec *c = open_encoder(kVp8);
    ASSERT_EQ(encode(c, 0), PJ_SUCCESS);
    // Even steps select H.264 and odd ones VP8, so each modify, starting from the open on VP8,
    // changes the format.
    const pjmedia_vid_codec_param params[] = {param_for(kH264, kEnc), param_for(kVp8, kEnc)};
    // Atomic because the other thread writes it. It is read after the join.
    std::atomic<bool> modified_ok{true};
    std::thread rc([&] {
        for (int i = 0; i < 200; ++i)
            if (pjmedia_vid_codec_modify(c, &params[i % 2]) != PJ_SUCCESS)
                modified_ok = false;
    });
    int failed = 0;
    // Makes 200 frames to go with the 200 modifies. The timestamps only rise, so none may be
    // dropped as old and a failure can come only from the switching.
    for (pj_uint32_t ts = 3000; ts <= 600000; ts += 3000)
        failed += encode(c, ts) != PJ_SUCCESS;
    rc.join();
    EXPECT_TRUE(modified_ok.load());
    EXPECT_EQ(failed, 0);
}

TEST_F(HybridCodecTest, InputInAnotherRawFormatIsIgnored)
{
    pjmedia_vid_codec *c = open_encoder(kVp8);
    take_journal();
    EXPECT_EQ(encode(c, 3000, nullptr, PJMEDIA_FORMAT_NV12), PJ_EIGNORED);
    EXPECT_TRUE(take_journal().empty()) << "the sub-codec saw the frame";
    // The ids are the four format characters with the first in the lowest byte: 4E 56 31 32 is
    // NV12, and the expected one is I420 from raw_fmt_id.
    EXPECT_TRUE(log_.contains("input format id 0x3231564E not match expected id 0x30323449"));
}

// Age is judged on the encoder's output, so the late frame is still encoded. All its packets must
// then be fetched, or they would stay behind in the sub-codec; with three packets that is one
// encode and two encode_more calls.
TEST_F(HybridCodecTest, OldEncodedFrameIsDrainedAndEmptied)
{
    pjmedia_vid_codec *c = open_encoder(kVp8);
    FakeCodec *v = fakes_->find("VP8");
    ASSERT_EQ(encode(c, 9000), PJ_SUCCESS);
    v->packets_per_frame = 3;
    take_journal();
    pjmedia_frame out{};
    EXPECT_EQ(encode(c, 6000, &out), PJMEDIA_CODEC_ENOFRAME);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(take_journal(), (Journal{"VP8 encode", "VP8 encode_more", "VP8 encode_more"}));
    EXPECT_EQ(v->more_left, 0u);
}

TEST_F(HybridCodecTest, LaterPacketsOfAFrameInAFreshOutputAreNotOld)
{
    pjmedia_vid_codec *c = open_encoder(kVp8);
    fakes_->find("VP8")->packets_per_frame = 3;
    /* 0 is older than this one by serial difference. */
    const pj_uint32_t ts = 0x10000000u;
    pjmedia_frame first{};
    ASSERT_EQ(encode(c, ts, &first), PJ_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Starts with timestamp 0, which the fake leaves as it is. Taken at face value, 0 -
        // 0x10000000 is negative and the packet would be dropped as old.
        pjmedia_frame fresh{};
        pj_bool_t more = PJ_FALSE;
        EXPECT_EQ(pjmedia_vid_codec_encode_more(c, 2000, &fresh, &more), PJ_SUCCESS);
        EXPECT_EQ(fresh.size, 100u);
        // The hybrid has to carry the first packet's timestamp over to the later ones.
        EXPECT_EQ(fresh.timestamp.u32.lo, ts);
    }
}

/* ------------------------------------------------------- timestamps */

struct TsCase
{
    const char *name;
    // The RTP timestamps of two frames in the order they are fed in, the first setting the highest
    // seen so far.
    pj_uint32_t first, second;
    bool second_is_old;
};

class HybridTimestamps : public HybridCodecTest, public ::testing::WithParamInterface<TsCase>
{
};

/* RTP timestamps start at random and wrap: compared by serial difference. */
TEST_P(HybridTimestamps, OlderThanTheHighestIsDropped)
{
    const TsCase &k = GetParam();
    const pj_status_t want = k.second_is_old ? PJMEDIA_CODEC_ENOFRAME : PJ_SUCCESS;

    pjmedia_vid_codec *enc = open_encoder(kVp8);
    ASSERT_EQ(encode(enc, k.first), PJ_SUCCESS);
    pjmedia_frame out{};
    EXPECT_EQ(encode(enc, k.second, &out), want) << "encoding";
    EXPECT_EQ(out.size, k.second_is_old ? 0u : 100u);

    // The same pair goes through a separate decoder hybrid, as both directions must apply the same
    // rule. A dropped picture has size 0.
    pjmedia_vid_codec *dec = make_hybrid(kDec, kBitVp8, 0);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(dec, &p), PJ_SUCCESS);
    ASSERT_EQ(decode(dec, kVp8, k.first), PJ_SUCCESS);
    pjmedia_frame pic{};
    EXPECT_EQ(decode(dec, kVp8, k.second, &pic), want) << "decoding";
    EXPECT_EQ(pic.size, k.second_is_old ? 0u : 300u);
}

// The difference second - first is read as a signed 32-bit value, and only a negative one is old.
// Across the wrap, 0x800 - 0xFFFFF000 gives 0x1800, so the frame is newer; the reverse gives
// -0x1800. The last row gives 0x7FFFFFFF, the largest step that still counts as ahead.
const TsCase kTsCases[] = {
    {"later", 1000, 4000, false},
    {"earlier", 4000, 1000, true},
    {"same", 4000, 4000, false},
    {"across_the_wrap", 0xFFFFF000u, 0x00000800u, false},
    {"back_across_the_wrap", 0x00000800u, 0xFFFFF000u, true},
    {"half_range_ahead", 0x10000000u, 0x8FFFFFFFu, false},
};
INSTANTIATE_TEST_SUITE_P(Serial, HybridTimestamps, ::testing::ValuesIn(kTsCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------------ decoding */

TEST_F(HybridCodecTest, DecoderSwitchPostsFormatChangeAndMapsKeyFrameWait)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, 0);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    ASSERT_EQ(decode(c, kVp8, 1000), PJ_SUCCESS);
    // The open and the first VP8 frame together give one event, so later totals start from 1.
    ASSERT_EQ(events_.wait_for(PJMEDIA_EVENT_FMT_CHANGED, c, 1).size(), 1u);

    FakeCodec *h = fakes_->find("H264");
    // One result for each of the four H.264 packets below. The last repeats the error after a
    // success, to show that it is then passed on unchanged.
    h->decode_results = {PJMEDIA_CODEC_EDECNEEDKEYFRAME, PJMEDIA_CODEC_EDECNEEDKEYFRAME,
                         PJ_SUCCESS, PJMEDIA_CODEC_EDECNEEDKEYFRAME};
    take_journal();
    EXPECT_EQ(decode(c, kH264, 2000), PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME);
    // The H.264 decoder has existed since allocation but is opened only when its first packet
    // arrives.
    EXPECT_EQ(take_journal(), (Journal{"H264 open", "H264 decode"}));
    auto ev = events_.wait_for(PJMEDIA_EVENT_FMT_CHANGED, c, 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].fmt.dir, kDec);
    EXPECT_EQ(ev[1].fmt.new_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
    EXPECT_EQ(ev[1].fmt.new_fmt.det.vid.size.w, 640u) << "the open parameter's decoding parts";
    EXPECT_TRUE(log_.contains("ko_hybrid_codec_decode switching to H264 codec"));

    // The switch lasts until a packet decodes, so a second failure still gets the switch variant
    // of the error.
    EXPECT_EQ(decode(c, kH264, 3000), PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME) << "still switched";
    EXPECT_EQ(decode(c, kH264, 4000), PJ_SUCCESS);
    EXPECT_EQ(decode(c, kH264, 5000), PJMEDIA_CODEC_EDECNEEDKEYFRAME) << "switch is over";
    // Four H.264 packets added just one event, the one for the switch itself.
    EXPECT_EQ(fmt_events_from(c), 2u) << "no event without a switch";

    /* Back to VP8: the VP8 decoder was never closed. */
    take_journal();
    EXPECT_EQ(decode(c, kVp8, 6000), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8 decode"}));
    EXPECT_EQ(fmt_events_from(c), 3u);
}

TEST_F(HybridCodecTest, NoFormatChangeEventWhenTheDecoderIsToldNotTo)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, 0);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    p.no_fmt_changed_event = 1;
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    ASSERT_EQ(decode(c, kVp8, 1000), PJ_SUCCESS);
    ASSERT_EQ(decode(c, kH264, 2000), PJ_SUCCESS);
    // Two formats were decoded, and the drain inside the helper makes a count of zero conclusive.
    EXPECT_EQ(fmt_events_from(c), 0u);
}

TEST_F(HybridCodecTest, FlushReachesOnlyTheVpxDecoders)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, 0);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    take_journal();
    // An H.264 flush has nothing to return and must not reach the sub-codec, as the empty journal
    // below confirms.
    EXPECT_EQ(decode(c, kH264, 1000, nullptr, 0), PJMEDIA_CODEC_ENOFRAME);
    pjmedia_frame out{};
    // Without any packet there is no format to choose a decoder by, so the answer is also "no
    // frame".
    EXPECT_EQ(pjmedia_vid_codec_decode(c, 0, nullptr, 100, &out), PJMEDIA_CODEC_ENOFRAME);
    EXPECT_TRUE(take_journal().empty());
    // For VP8 the flush is passed on with its count of 0, and the fake answers with success and an
    // empty picture.
    EXPECT_EQ(decode(c, kVp8, 1000, &out, 0), PJ_SUCCESS);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(fakes_->find("VP8")->decode_counts, (std::vector<pj_size_t>{0}));
}

TEST_F(HybridCodecTest, PacketOfAnUnknownFormatIsRefused)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8, 0);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    take_journal();
    // I420 is a raw format that no sub-codec decodes. The error differs from the one for a
    // supported format whose sub-codec could not be opened.
    EXPECT_EQ(decode(c, PJMEDIA_FORMAT_I420, 1000), PJ_EBUG);
    EXPECT_TRUE(log_.contains("ko_hybrid_codec_decode no decoder for format I420"));
    EXPECT_TRUE(take_journal().empty());
}

TEST_F(HybridCodecTest, FrameInfoByPayloadType)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, kBitVp8);
    pjmedia_vid_codec_param p = param_for(kH264, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    const pj_uint8_t data[4] = {0x90, 0x80, 0x01, 0x02};

    pjmedia_vid_frame_info info, untouched;
    // A pattern instead of zeros, so that even a zero written into the structure would show in the
    // comparison.
    std::memset(&info, 0xAB, sizeof(info));
    untouched = info;
    // A payload type that matches no sub-codec is not an error: the call succeeds and leaves info
    // alone.
    EXPECT_EQ(pjmedia_vid_codec_get_frame_info(c, 96, data, sizeof(data), &info), PJ_SUCCESS);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof(info)), 0);

    take_journal();
    EXPECT_EQ(pjmedia_vid_codec_get_frame_info(c, RTP_PT_VP8, data, sizeof(data), &info),
              PJ_SUCCESS);
    EXPECT_EQ(info.picture_id, 77u);
    // VP8 is lazy here and the decoder was opened on H.264, so asking for frame info alone is
    // enough to create and open the VP8 sub-codec.
    EXPECT_EQ(take_journal(), (Journal{"VP8 alloc", "VP8 init", "VP8 open", "VP8 frame_info"}));

    pjmedia_vid_codec *enc = open_encoder(kVp8);
    // Frame info describes received packets, so an encoder hybrid refuses the query.
    EXPECT_EQ(pjmedia_vid_codec_get_frame_info(enc, RTP_PT_VP8, data, sizeof(data), &info),
              PJ_EBUG);
}

/* ---------------------------------------------- sub-codec without factory */

struct MissingCase
{
    const char *name;
    pj_uint8_t lazy;
    pj_uint32_t hash_mask;
};

class HybridMissingH264 : public HybridCodecTest, public ::testing::WithParamInterface<MissingCase>
{
protected:
    // Leaves H.264 without a factory, although the tests still list it as supported.
    void SetUp() override { SetUpWith({kFakeVp8}); }
};

TEST_P(HybridMissingH264, PeerSendingH264GetsOpenFailedAndVp8GoesOn)
{
    const MissingCase &k = GetParam();
    // Allocation and init must succeed although one of the supported formats cannot be created.
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, k.lazy, k.hash_mask);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    ASSERT_EQ(decode(c, kVp8, 1000), PJ_SUCCESS);
    // Two packets, to show that the failure is repeated and does not leave a half-made H.264 slot
    // behind after the first.
    for (pj_uint32_t ts : {2000u, 3000u})
        EXPECT_EQ(decode(c, kH264, ts), PJMEDIA_CODEC_EOPENFAILED);
    const pj_uint8_t data[4] = {};
    pjmedia_vid_frame_info info{};
    EXPECT_NE(pjmedia_vid_codec_get_frame_info(c, RTP_PT_H264, data, sizeof(data), &info),
              PJ_SUCCESS);
    take_journal();
    EXPECT_EQ(decode(c, kVp8, 4000), PJ_SUCCESS);
    // VP8 goes on without being reopened, so the refused packets did not disturb the current
    // decoder.
    EXPECT_EQ(take_journal(), (Journal{"VP8 decode"}));
    EXPECT_EQ(fmt_events_from(c), 1u) << "a refused frame is no decoder switch";

    pjmedia_vid_codec *enc = make_hybrid(kEnc, kBitVp8 | kBitH264, k.lazy, k.hash_mask);
    pjmedia_vid_codec_param h264 = param_for(kH264, kEnc, VID_CODEC_IMPL_SW);
    EXPECT_NE(pjmedia_vid_codec_open(enc, &h264), PJ_SUCCESS);
    take_journal();
    // The encoder's only requested format failed to open. Encoding must then fail as well, not
    // fall back to the VP8 sub-codec.
    EXPECT_NE(encode(enc, 1000), PJ_SUCCESS);
    EXPECT_TRUE(take_journal().empty()) << "a frame reached a sub-codec";
}

// The three ways a slot comes about: created at allocation, created on first use, or looked up by
// key.
const MissingCase kMissingCases[] = {
    {"fixed_slot", 0, 0},
    {"fixed_lazy_slot", kBitH264, 0},
    {"keyed_slot", 0, PJMEDIA_VID_CODEC_HASH_ENCODING | PJMEDIA_VID_CODEC_HASH_DECODING},
};
INSTANTIATE_TEST_SUITE_P(Slots, HybridMissingH264, ::testing::ValuesIn(kMissingCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* ------------------------------------------------------------ hash mode */

class HybridKeyed : public HybridCodecTest
{
protected:
    void SetUp() override { SetUpWith({kFakeVp8, kFakeVp8Hw}); }
};

TEST_F(HybridKeyed, EachImplementationHasItsOwnSlot)
{
    // The supported and lazy masks are 0 because keyed slots are made from the format and
    // implementation in each parameter.
    pjmedia_vid_codec *c = make_hybrid(kEnc, 0, 0, PJMEDIA_VID_CODEC_HASH_ENCODING);
    EXPECT_TRUE(take_journal().empty()) << "hash mode makes slots on demand";
    pjmedia_vid_codec_param hw = param_for(kVp8, kEnc, VID_CODEC_IMPL_HW);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &hw), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8hw alloc", "VP8hw init", "VP8hw open"}));
    ASSERT_EQ(encode(c, 1000), PJ_SUCCESS);
    take_journal();

    pjmedia_vid_codec_param sw = param_for(kVp8, kEnc, VID_CODEC_IMPL_SW);
    ASSERT_EQ(pjmedia_vid_codec_modify(c, &sw), PJ_SUCCESS);
    // The format is still VP8, but another implementation means another slot, so a second
    // sub-codec is created next to the first.
    EXPECT_EQ(take_journal(), (Journal{"VP8 alloc", "VP8 init", "VP8 open"}));
    ASSERT_EQ(encode(c, 2000), PJ_SUCCESS);
    // Changing the implementation counts as a switch too, so the new encoder starts with a key
    // frame.
    EXPECT_EQ(fakes_->find("VP8")->forced_keyframes, (std::vector<bool>{true}));
    take_journal();

    ASSERT_EQ(pjmedia_vid_codec_modify(c, &hw), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8hw modify"})) << "the keyed slot was found again";

    pjmedia_vid_codec_stat st{};
    // This query names format and implementation and so reaches a sub-codec that is not current.
    // get_stat below reports the current one, hardware again after the last modify.
    EXPECT_EQ(pjmedia_vid_codec_get_codec_stat(c, kEnc, kVp8, VID_CODEC_IMPL_SW, &st),
              PJ_SUCCESS);
    EXPECT_STREQ(st.enc.codec_name, "VP8");
    EXPECT_EQ(pjmedia_vid_codec_get_stat(c, kEnc, &st), PJ_SUCCESS);
    EXPECT_STREQ(st.enc.codec_name, "VP8hw");
    // An encoder hybrid has no decoder half to report on.
    EXPECT_EQ(pjmedia_vid_codec_get_stat(c, kDec, &st), PJ_EBUG);
}

/* Keyed H.264 decoders: the implementations the parameter disables are
 * passed over, the highest one left is taken. */
class HybridKeyedH264 : public HybridCodecTest
{
protected:
    void SetUp() override { SetUpWith({kFakeVp8, kFakeH264, kFakeH264Hw}); }
};

TEST_F(HybridKeyedH264, DisabledDecoderImplementationsArePassedOver)
{
    struct Case
    {
        pj_uint32_t disabled;
        const char *chosen;
    };
    // Masking the PT implementation changes nothing, because the factory does not offer it.
    const Case cases[] = {
        {0, "H264hw"},
        {VID_CODEC_IMPL_HW, "H264"},
        {VID_CODEC_IMPL_PT, "H264hw"},
        /* None left: chosen as if nothing were disabled. */
        {VID_CODEC_IMPL_HW | VID_CODEC_IMPL_SW, "H264hw"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.disabled);
        pjmedia_vid_codec *c = make_hybrid(kDec, 0, 0, PJMEDIA_VID_CODEC_HASH_DECODING);
        // Opened on VP8, so that the H.264 implementation is chosen only when the first H.264
        // packet arrives.
        pjmedia_vid_codec_param p = param_for(kVp8, kDec);
        p.decoder_param.disable_h264_dec_impl_mask = k.disabled;
        ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
        take_journal();
        EXPECT_EQ(decode(c, kH264, 1000), PJ_SUCCESS);
        EXPECT_EQ(take_journal(), (Journal{std::string(k.chosen) + " alloc",
                                           std::string(k.chosen) + " init",
                                           std::string(k.chosen) + " open",
                                           std::string(k.chosen) + " decode"}));
    }
}

/* --------------------------------------------- reopen and event forwarding */

class HybridReopen : public HybridCodecTest
{
protected:
    void SetUp() override
    {
        // A copy, since the shared constant has to keep need_reopen at false for the other
        // fixtures.
        FakeKind vp8 = kFakeVp8;
        vp8.need_reopen = true;
        SetUpWith({vp8, kFakeH264});
    }
};

TEST_F(HybridReopen, DeactivateClosesWhatPrepareReopens)
{
    pjmedia_vid_codec *c = make_hybrid(kEnc, kBitVp8 | kBitH264, 0);
    pjmedia_vid_codec_param h264 = param_for(kH264, kEnc);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &h264), PJ_SUCCESS);
    pjmedia_vid_codec_param vp8 = param_for(kVp8, kEnc);
    // After the open on H.264 this leaves both sub-codecs open, so deactivation has one it may
    // close and one it may not.
    ASSERT_EQ(pjmedia_vid_codec_modify(c, &vp8), PJ_SUCCESS);
    take_journal();

    ASSERT_EQ(pjmedia_vid_codec_deactivate_all(c), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8 close"})) << "H.264 does not allow it";

    // The decoding direction does not apply to an encoder hybrid: the call succeeds and touches no
    // sub-codec.
    EXPECT_EQ(pjmedia_vid_codec_prepare_encoder(c, kDec, &vp8), PJ_SUCCESS);
    EXPECT_TRUE(take_journal().empty());
    EXPECT_EQ(pjmedia_vid_codec_prepare_encoder(c, kEnc, &h264), PJ_SUCCESS);
    EXPECT_TRUE(take_journal().empty()) << "H.264 is not reopened";
    // Only VP8 was closed by the deactivation, so only here is there something to open again.
    EXPECT_EQ(pjmedia_vid_codec_prepare_encoder(c, kEnc, &vp8), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8 open"}));
    ASSERT_EQ(encode(c, 1000), PJ_SUCCESS);
    EXPECT_EQ(take_journal(), (Journal{"VP8 encode"}));
    EXPECT_EQ(pjmedia_vid_codec_prepare_encoder(c, 3, &vp8), PJ_EINVAL);
}

TEST_F(HybridCodecTest, SubCodecEventsArePostedWithTheHybridAsPublisher)
{
    pjmedia_vid_codec *c = make_hybrid(kDec, kBitVp8 | kBitH264, kBitH264);
    pjmedia_vid_codec_param p = param_for(kVp8, kDec);
    ASSERT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
    // H.264 is created by this packet, so its events are forwarded only if the hybrid also
    // subscribes to sub-codecs made later.
    ASSERT_EQ(decode(c, kH264, 1000), PJ_SUCCESS);   /* the lazy one too */
    for (const char *name : {"VP8", "H264"}) {
        pjmedia_vid_codec *sub = &fakes_->find(name)->base;
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_KEYFRAME_FOUND, nullptr, sub);
        ASSERT_EQ(pjmedia_event_publish(evt_, sub, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
    }
    // The log holds the sub-codecs' own events as well, but the filter on the hybrid as publisher
    // counts only the two forwarded ones.
    EXPECT_EQ(events_.wait_for(PJMEDIA_EVENT_KEYFRAME_FOUND, c, 2).size(), 2u);
}

/* ------------------------------------------------------------ real VP8 */

class HybridRealVp8 : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The format manager is a process-wide instance. It is saved and cleared so that this
        // fixture can use one of its own, and TearDown puts the old one back last.
        prev_fmt_ = pjmedia_video_format_mgr_instance();
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 32, 0, &fmt_mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &evt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        // The hybrid gets its sub-codecs from factories registered with the same manager, here the
        // VPX one. TearDown shuts them down in the reverse order.
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_hybrid_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        for (pjmedia_vid_codec *c : hybrids_) {
            pjmedia_vid_codec_close(c);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        }
        EXPECT_EQ(pjmedia_codec_hybrid_deinit(), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (evt_)
            pjmedia_event_mgr_destroy(evt_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        pjmedia_video_format_mgr_set_instance(prev_fmt_);
        EngineTest::TearDown();
    }

    /* VP8's defaults at 320 x 240, 30 fps, 1 Mbit/s, packets of 1200. */
    pjmedia_vid_codec_param vp8_param(pjmedia_dir dir)
    {
        pjmedia_vid_codec_param p;
        // Keeps the parameter defined even if the lookup of the VP8 info below fails.
        std::memset(&p, 0, sizeof(p));
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, dir, 0, &info),
                  PJ_SUCCESS);
        if (info) {
            EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
        }
        pjmedia_video_format_detail &v = p.enc_fmt.det.vid;
        v.size = {kW, kH};
        v.fps = {30, 1};
        v.avg_bps = v.max_bps = 1000000;
        v.keyframe_interval = 60;
        p.dec_fmt.det.vid.size = v.size;
        p.enc_mtu = 1200;
        p.cpu_cores = 1;
        vid_encoder_params_t &e = p.encoder_param;
        e.vpx_cpu = -6;
        e.vpx_min_qp = -1;
        e.vpx_max_qp = -1;
        // Larger than the 320 x 240 of the stream, which lets the encoder open at this limit and
        // be modified down to the real size.
        e.vpx_max_width = 1280;
        e.vpx_max_height = 720;
        e.vpx_roi_delta_lf = e.vpx_bg_delta_lf = NAN;
        e.vpx_roi_delta_qp = e.vpx_bg_delta_qp = NAN;
        p.decoder_param.vpx_max_width = 1280;
        p.decoder_param.vpx_max_height = 720;
        return p;
    }

    pjmedia_vid_codec *open_hybrid(pjmedia_dir dir, pj_uint8_t supported)
    {
        pjmedia_vid_codec_info info;
        std::memset(&info, 0, sizeof(info));
        info.fmt_id = PJMEDIA_FORMAT_HYBRID;
        info.dir = dir;
        info.supported_mask = supported;
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &info, &c), PJ_SUCCESS);
        if (!c)
            return nullptr;
        hybrids_.push_back(c);
        EXPECT_EQ(pjmedia_vid_codec_init(c, pool("codec")), PJ_SUCCESS);
        pjmedia_vid_codec_param p = vp8_param(dir);
        EXPECT_EQ(pjmedia_vid_codec_open(c, &p), PJ_SUCCESS);
        /* The encoder opens at its largest size; the stream then sets the
         * real one. */
        pjmedia_vid_codec_param m = vp8_param(dir);
        // m is built afresh because open may have written its largest size into p. A decoder takes
        // its size from the stream and needs no modify.
        if (dir == kEnc) {
            EXPECT_EQ(pjmedia_vid_codec_modify(c, &m), PJ_SUCCESS);
        }
        return c;
    }

    static constexpr unsigned kW = 320, kH = 240;
    pjmedia_video_format_mgr *prev_fmt_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_event_mgr *evt_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    std::vector<pjmedia_vid_codec *> hybrids_;
};

TEST_F(HybridRealVp8, PicturesGoThroughTheHybridAndBack)
{
    /* H.264 is asked for on both sides but has no factory here. */
    pjmedia_vid_codec *enc = open_hybrid(kEnc, kBitVp8 | kBitH264);
    pjmedia_vid_codec *dec = open_hybrid(kDec, kBitVp8 | kBitH264);
    ASSERT_TRUE(enc && dec);

    // The packet buffer has room for more than the 1200-byte packets. The picture needs 320 * 240
    // * 3 / 2 = 115200 bytes.
    std::vector<pj_uint8_t> buf(1400), picture(kW * kH * 3 / 2 + 64);
    /* Starts just below the wrap: the frames after it are not old. */
    pj_uint32_t ts = 0xFFFFFFFFu - 2 * 3000;
    // From the start value, frame 2 carries 0xFFFFFFFF and frame 3 wraps to 2999, so eight frames
    // cover both sides. The step of 3000 is 90000 / 30.
    const int kFrames = 8;
    double psnr_sum = 0;
    for (int t = 0; t < kFrames; ++t, ts += 3000) {
        SCOPED_TRACE(t);
        const ko_test::I420 pic = ko_test::moving_pattern(kW, kH, t);
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_VIDEO;
        in.fmt_id = PJMEDIA_FORMAT_I420;
        // The frame structure wants a non-const pointer. The picture is needed unchanged later for
        // the comparison.
        in.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
        in.size = in.capacity = pic.bytes.size();
        in.timestamp.u64 = ts;
        pjmedia_vid_encode_opt opt{};
        std::vector<std::vector<pj_uint8_t>> packets;
        pjmedia_frame out{};
        out.buf = buf.data();
        out.capacity = buf.size();
        pj_bool_t more = PJ_FALSE;
        pj_status_t s = pjmedia_vid_codec_encode_begin(enc, &opt, &in, (unsigned)buf.size(),
                                                       &out, &more);
        if (t == 0) {
            EXPECT_TRUE(out.bit_info & PJMEDIA_VID_FRM_KEYFRAME);
        }
        // Each packet is copied out because the next call reuses buf. The guard ends the loop
        // after 100 packets should has_more never turn false.
        for (int guard = 0; s == PJ_SUCCESS && guard < 100; ++guard) {
            if (out.size > 0)
                packets.emplace_back(buf.data(), buf.data() + out.size);
            if (!more)
                break;
            out.buf = buf.data();
            out.capacity = buf.size();
            s = pjmedia_vid_codec_encode_more(enc, (unsigned)buf.size(), &out, &more);
        }
        // Holds the result of the last encode call, so it covers encode_begin as well as every
        // encode_more.
        ASSERT_EQ(s, PJ_SUCCESS);
        ASSERT_FALSE(packets.empty());

        std::vector<pjmedia_frame> pk(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            pjmedia_vid_frame_info fi{};
            ASSERT_EQ(pjmedia_vid_codec_get_frame_info(dec, RTP_PT_VP8, packets[i].data(),
                                                       packets[i].size(), &fi),
                      PJ_SUCCESS);
            // The frames point into the packets vector and do not own the bytes, so it must stay
            // unchanged until the decode below.
            pjmedia_frame &p = pk[i];
            p.type = PJMEDIA_FRAME_TYPE_VIDEO;
            p.fmt_id = PJMEDIA_FORMAT_VP8;
            p.buf = packets[i].data();
            p.size = p.capacity = packets[i].size();
            // Tells the decoder how many bytes of payload descriptor to skip before the VP8 data,
            // as parsed by the decoder hybrid itself.
            p.payload_offset = fi.desc_len;
            p.timestamp.u64 = ts;
            // Consecutive within a frame and unique over the run, because the guard above limits a
            // frame to 100 packets: frame 2 starts at 200.
            p.rtp_seq = (pj_uint16_t)(100 * t + i);
            // The flag marks the first packet of a key frame only.
            p.bit_info = fi.key_frame && i == 0 ? PJMEDIA_VID_FRM_KEYFRAME : 0;
        }
        pjmedia_frame got{};
        got.buf = picture.data();
        got.capacity = picture.size();
        ASSERT_EQ(pjmedia_vid_codec_decode(dec, pk.size(), pk.data(), (unsigned)picture.size(),
                                           &got),
                  PJ_SUCCESS);
        ASSERT_EQ(got.width, kW);
        ASSERT_EQ(got.height, kH);
        // Also protects the copy below, which takes got.size bytes into a picture of the same
        // dimensions.
        ASSERT_EQ(got.size, pic.bytes.size());
        ko_test::I420 back(kW, kH);
        std::memcpy(back.bytes.data(), got.buf, got.size);
        psnr_sum += ko_test::psnr(back, pic);
    }
    // The mean over the eight frames is tested, so a single weaker picture does not fail the test.
    // VP8 is lossy and an exact match cannot be expected.
    EXPECT_GT(psnr_sum / kFrames, 30.0);
}

} // namespace
