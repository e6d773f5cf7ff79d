/*
 * Tests the video codec manager and its helper functions against fake factories built from small
 * codec tables. A test registers factories with the manager, which copies their codecs into a
 * table sorted by priority; lookups then go through that table, while default parameters and codec
 * instances are requested from the factories themselves. The fixture creates one manager per test,
 * which is also the process-wide default, so it has to be destroyed before the next test starts.
 * The helper tests at the end cover names, ids, parameter copies, frame tags and statistics, and
 * need no manager.
 */
#include "ko_test.h"

#include <pjmedia/video/vid_codec_mgr.h>

#include <pj/errno.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr pjmedia_dir kEnc = PJMEDIA_DIR_ENCODING;
constexpr pjmedia_dir kDec = PJMEDIA_DIR_DECODING;
// These are separate bits, since the mask test combines them with OR. A codec's priority is 128
// plus this value, which the expected tables show as 129 for kSw, 130 for kHw and 132 for kPass.
constexpr pj_uint32_t kSw = VID_CODEC_IMPL_SW;
constexpr pj_uint32_t kHw = VID_CODEC_IMPL_HW;
constexpr pj_uint32_t kPass = VID_CODEC_IMPL_PT;

const pj_uint32_t kVp8 = PJMEDIA_FORMAT_VP8;
const pj_uint32_t kH264 = PJMEDIA_FORMAT_H264;

struct Codec
{
    const char *name;
    unsigned pt;
    pjmedia_dir dir;
    pj_uint32_t impl;
    // Rows may leave this out; it is then 0 and make_info picks the format from the name.
    pj_uint32_t fmt;
};

// Builds the info a factory would report. The encoding name is not copied: it points at the
// caller's text, so that text must outlive the info, which string literals do.
pjmedia_vid_codec_info make_info(const Codec &c)
{
    pjmedia_vid_codec_info i;
    std::memset(&i, 0, sizeof(i));
    // Without an explicit format, "H264" gives kH264 and every other name gives kVp8, including
    // the made-up names such as "A" or "X" in the order cases.
    i.fmt_id = c.fmt ? c.fmt : (std::strcmp(c.name, "H264") == 0 ? kH264 : kVp8);
    i.pt = c.pt;
    i.encoding_name = pj_str(const_cast<char *>(c.name));
    i.clock_rate = 90000;
    i.dir = c.dir;
    i.codec_impl = c.impl;
    return i;
}

/* A factory over a table of codecs: the knobs make each operation fail,
 * and every instance it hands out is counted back. */
struct FakeFactory
{
    pjmedia_vid_codec_factory base{};
    pjmedia_vid_codec_factory_op op{};
    std::vector<pjmedia_vid_codec_info> infos;
    pj_status_t enum_status = PJ_SUCCESS;
    // 0 means no override: enum_info then reports the number it really wrote.
    unsigned enum_count_override = 0;   /* claims more codecs than it wrote */
    pj_status_t alloc_status = PJ_SUCCESS;
    pj_status_t default_status = PJ_SUCCESS;
    bool alloc_null = false;            /* success without an instance */
    unsigned tag = 0;                   /* marks its default parameters */
    pjmedia_vid_codec codec{};
    pjmedia_vid_codec_op codec_op{};
    // Allocations are counted even when alloc_null withholds the instance, so a test can tell that
    // the factory was asked.
    int allocs = 0, deallocs = 0;
    /* When set, alloc_codec first allocates this info through the manager
     * (as the hybrid factory allocates its sub-codecs). */
    pjmedia_vid_codec_mgr *nested_mgr = nullptr;
    // Not owned: the info has to stay alive until the nested allocation has run.
    const pjmedia_vid_codec_info *nested_info = nullptr;
    pjmedia_vid_codec *nested_codec = nullptr;

    explicit FakeFactory(std::vector<Codec> codecs = {}, unsigned t = 0) : tag(t)
    {
        for (const Codec &c : codecs)
            infos.push_back(make_info(c));
        // The manager only sees base, so factory_data is the way back from a callback to this
        // object. The operation table belongs to the object as well, which lets a test clear a
        // single entry in one factory without touching the others.
        base.factory_data = this;
        base.op = &op;
        op.test_alloc = test_alloc;
        op.default_attr = default_attr;
        op.enum_info = enum_info;
        op.alloc_codec = alloc_codec;
        op.dealloc_codec = dealloc_codec;
        codec.op = &codec_op;
    }
    // base and codec hold pointers into this very object, so a copy would still lead to the
    // original's tables and counters.
    FakeFactory(const FakeFactory &) = delete;
    FakeFactory &operator=(const FakeFactory &) = delete;

    static FakeFactory *of(pjmedia_vid_codec_factory *f)
    {
        return static_cast<FakeFactory *>(f->factory_data);
    }
    // Accepts an info when format, direction and implementation all match one of its codecs; the
    // payload type and the name play no part. This decides which factories are candidates for
    // default parameters and for allocation.
    static pj_status_t test_alloc(pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *i)
    {
        for (const auto &mine : of(f)->infos)
            if (mine.fmt_id == i->fmt_id && mine.dir == i->dir && mine.codec_impl == i->codec_impl)
                return PJ_SUCCESS;
        return PJMEDIA_CODEC_EUNSUP;
    }
    static pj_status_t default_attr(pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *i,
                                    pjmedia_vid_codec_param *p)
    {
        FakeFactory *self = of(f);
        if (self->default_status != PJ_SUCCESS)
            return self->default_status;
        p->dir = i->dir;
        // The tag travels in the MTU field, so a test can read from the filled parameters which
        // factory answered.
        p->enc_mtu = self->tag;
        return PJ_SUCCESS;
    }
    static pj_status_t enum_info(pjmedia_vid_codec_factory *f, unsigned *count,
                                 pjmedia_vid_codec_info info[])
    {
        FakeFactory *self = of(f);
        if (self->enum_status != PJ_SUCCESS)
            return self->enum_status;
        unsigned n = 0;
        // On entry *count is the room in the caller's array. The loop stops at that limit, so even
        // a factory with an override never writes past the array; only the number it reports back
        // is false.
        for (; n < self->infos.size() && n < *count; ++n)
            info[n] = self->infos[n];
        *count = self->enum_count_override ? self->enum_count_override : n;
        return PJ_SUCCESS;
    }
    static pj_status_t alloc_codec(pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *,
                                   pjmedia_vid_codec **c)
    {
        FakeFactory *self = of(f);
        // The nested request comes before this factory's own status is looked at, so it runs while
        // the outer manager call is still in progress. If it fails, its status becomes the result
        // and nothing is counted.
        if (self->nested_mgr) {
            pj_status_t s = pjmedia_vid_codec_mgr_alloc_codec(self->nested_mgr,
                                                              self->nested_info,
                                                              &self->nested_codec);
            if (s != PJ_SUCCESS)
                return s;
        }
        if (self->alloc_status != PJ_SUCCESS)
            return self->alloc_status;
        // The instance is one member of the fake, so each allocation returns the same address. The
        // callback leaves codec.factory alone; the allocation test expects the manager to fill it
        // in.
        ++self->allocs;
        *c = self->alloc_null ? nullptr : &self->codec;
        return PJ_SUCCESS;
    }
    static pj_status_t dealloc_codec(pjmedia_vid_codec_factory *f, pjmedia_vid_codec *c)
    {
        FakeFactory *self = of(f);
        // An instance of another factory is refused and not counted, so a release sent to the
        // wrong factory shows up as an error.
        if (c != &self->codec)
            return PJ_EINVAL;
        ++self->deallocs;
        return PJ_SUCCESS;
    }
};

// Gives each test a fresh manager in mgr_. A test that destroys mgr_ itself must create a new one
// in its place, because TearDown destroys it once more and expects success.
class VidCodecMgrTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        ko_test::EngineTest::SetUp();
        // The first manager created becomes the default, so one left over from an earlier test
        // would quietly take the calls that pass NULL.
        ASSERT_EQ(pjmedia_vid_codec_mgr_instance(), nullptr) << "a manager outlived its test";
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool(), &mgr_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(pjmedia_vid_codec_mgr_destroy(mgr_), PJ_SUCCESS);
        ko_test::EngineTest::TearDown();
    }

    pj_status_t reg(FakeFactory &f)
    {
        return pjmedia_vid_codec_mgr_register_factory(mgr_, &f.base);
    }

    /* The table in order, as "id:prio". */
    std::vector<std::string> table() const
    {
        std::vector<std::string> out;
        for (unsigned i = 0; i < mgr_->codec_cnt; ++i) {
            // order holds indices into codec_desc. Sorting can therefore rearrange the indices
            // while the descriptors stay where they are, which is what keeps info pointers already
            // handed out valid.
            const pjmedia_vid_codec_desc &d = mgr_->codec_desc[mgr_->order[i]];
            out.push_back(std::string(d.id) + ":" + std::to_string(d.prio));
        }
        return out;
    }

    pjmedia_vid_codec_mgr *mgr_ = nullptr;
};

/* ------------------------------------------------------- registration */

struct OrderCase
{
    // The name becomes part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::vector<std::vector<Codec>> factories;   /* registered in this order */
    std::vector<std::string> table;
};

class VidCodecMgrOrder : public VidCodecMgrTest, public ::testing::WithParamInterface<OrderCase>
{
};

TEST_P(VidCodecMgrOrder, TableIsSortedByPriority)
{
    // The factories live on the heap because their address is what gets registered: growth of the
    // vector moves only the pointers. They also have to stay alive until the table has been read.
    std::vector<std::unique_ptr<FakeFactory>> fs;
    for (const auto &codecs : GetParam().factories) {
        fs.push_back(std::make_unique<FakeFactory>(codecs));
        ASSERT_EQ(reg(*fs.back()), PJ_SUCCESS);
    }
    EXPECT_EQ(table(), GetParam().table);
}

// Each expected entry reads name/payload type:priority. In the last case, no implementation bits
// give 128 + 0 = 128, just below the software codec's 129, although it was registered first. In
// the 255 case X is already down to 254 when Y arrives with 255, so Y goes in front and is then
// lowered to 254 itself.
const OrderCase kOrderCases[] = {
    {"hardware_over_software_in_one_factory",
     {{{"VP8", 102, kEnc, kSw}, {"VP8", 102, kEnc, kHw}}},
     {"VP8/102:130", "VP8/102:129"}},
    {"pass_through_over_hardware_across_factories",
     {{{"VP8", 102, kEnc, kHw}}, {{"H264", 97, kEnc, kPass}}},
     {"H264/97:132", "VP8/102:130"}},
    /* Three of one priority behind a higher one: a swapping sort would
     * put the last of them first. */
    {"equal_priorities_keep_registration_order",
     {{{"A", 96, kEnc, kSw}, {"B", 98, kEnc, kSw}, {"C", 99, kEnc, kSw}},
      {{"H264", 97, kDec, kHw}}},
     {"H264/97:130", "A/96:129", "B/98:129", "C/99:129"}},
    /* 128 + 127 is the highest priority: kept as 254, so the next one of
     * 255 still goes before it. */
    {"leading_255_becomes_254",
     {{{"X", 110, kEnc, 127}, {"VP8", 102, kEnc, kSw}}, {{"Y", 111, kEnc, 127}}},
     {"Y/111:254", "X/110:254", "VP8/102:129"}},
    {"no_implementation_bits_is_128",
     {{{"VP8", 102, kDec, 0}, {"VP8", 102, kDec, kSw}}},
     {"VP8/102:129", "VP8/102:128"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, VidCodecMgrOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &i) { return std::string(i.param.name); });

// A registration either adds all of a factory's codecs or leaves the table and the factory list as
// they were. The counts after each refusal check this: 30, then 32, then 2 for every row of the
// second part.
TEST_F(VidCodecMgrTest, RegistrationRefusalsAddNothing)
{
    std::vector<Codec> thirty(30, Codec{"VP8", 102, kEnc, kSw});
    FakeFactory big(thirty), five(std::vector<Codec>(5, Codec{"H264", 97, kDec, kHw}));
    FakeFactory two(std::vector<Codec>(2, Codec{"H264", 97, kDec, kHw}));
    FakeFactory one({{"VP8", 102, kDec, kSw}});
    ASSERT_EQ(reg(big), PJ_SUCCESS);

    /* 30 + 5 passes the 32 descriptors: none of the five is added and the
     * factory is not listed, so a later one still fits. */
    EXPECT_EQ(reg(five), PJ_ETOOMANY);
    EXPECT_EQ(mgr_->codec_cnt, 30u);
    EXPECT_EQ(pjmedia_vid_codec_mgr_unregister_factory(mgr_, &five.base), PJ_ENOTFOUND);
    // 30 + 2 fills the 32 descriptors exactly, so the limit itself is still allowed and the next
    // single codec is refused.
    ASSERT_EQ(reg(two), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 32u);
    EXPECT_EQ(table().front(), "H264/97:130");
    EXPECT_EQ(reg(one), PJ_ETOOMANY);
    // The table is full here, so PJ_EEXISTS rather than PJ_ETOOMANY also shows that a repeated
    // factory is detected before the room is checked.
    EXPECT_EQ(reg(two), PJ_EEXISTS) << "a second link would corrupt the factory list";

    struct
    {
        const char *name;
        pj_status_t enum_status;
        unsigned claimed;
        pj_uint32_t impl;
        pj_status_t want;
    } rows[] = {
        {"enum_fails", PJ_ENOMEM, 0, kSw, PJ_ENOMEM},
        {"claims_more_than_room", PJ_SUCCESS, 33, kSw, PJ_ETOOMANY},
        {"impl_past_a_priority", PJ_SUCCESS, 0, 128, PJ_EINVAL},
    };
    // Removing the large factory frees its 30 descriptors, so the refusals below cannot come from
    // a full table.
    ASSERT_EQ(pjmedia_vid_codec_mgr_unregister_factory(mgr_, &big.base), PJ_SUCCESS);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // This factory is gone at the end of each turn, so a refused registration must not keep a
        // pointer to it.
        FakeFactory f({{"VP8", 102, kEnc, r.impl}});
        f.enum_status = r.enum_status;
        f.enum_count_override = r.claimed;
        EXPECT_EQ(reg(f), r.want);
        EXPECT_EQ(mgr_->codec_cnt, 2u);
    }
    FakeFactory no_enum;
    no_enum.op.enum_info = nullptr;
    EXPECT_EQ(reg(no_enum), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_vid_codec_mgr_register_factory(mgr_, nullptr), PJ_EINVAL);
}

/* Held info pointers keep naming their codec however later registrations
 * re-sort the table. */
TEST_F(VidCodecMgrTest, HeldInfoKeepsItsCodecAfterAHigherRegistration)
{
    FakeFactory sw({{"VP8", 102, kEnc, kSw}, {"VP8", 102, kDec, kSw}});
    FakeFactory hw({{"H264", 97, kEnc, kHw}, {"H264", 97, kDec, kHw}});
    FakeFactory pass({{"VP9", 104, kEnc, kPass, PJMEDIA_FORMAT_VP9}});
    ASSERT_EQ(reg(sw), PJ_SUCCESS);
    const pjmedia_vid_codec_info *enc = nullptr, *dec = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, 102, kEnc, 0, &enc), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, 102, kDec, 0, &dec), PJ_SUCCESS);

    ASSERT_EQ(reg(hw), PJ_SUCCESS);
    ASSERT_EQ(reg(pass), PJ_SUCCESS);
    ASSERT_EQ(table().front(), "VP9/104:132");
    for (const pjmedia_vid_codec_info *held : {enc, dec}) {
        EXPECT_EQ(held->pt, 102u);
        EXPECT_EQ(held->fmt_id, kVp8);
        EXPECT_EQ(held->codec_impl, kSw);
    }
    EXPECT_EQ(enc->dir, kEnc);
    EXPECT_EQ(dec->dir, kDec);
    const pjmedia_vid_codec_info *again = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, 102, kEnc, 0, &again), PJ_SUCCESS);
    // The same address, not just equal contents: a lookup hands out the stored info itself.
    EXPECT_EQ(again, enc);

    /* Unregistering another factory leaves them too; a freed slot is
     * reused by the next registration. */
    ASSERT_EQ(pjmedia_vid_codec_mgr_unregister_factory(mgr_, &hw.base), PJ_SUCCESS);
    // The two VP8 entries are the encoder and the decoder; they look alike because the id text
    // does not contain the direction.
    EXPECT_EQ(table(), (std::vector<std::string>{"VP9/104:132", "VP8/102:129", "VP8/102:129"}));
    EXPECT_EQ(enc->pt, 102u);
    EXPECT_EQ(enc->dir, kEnc);
    FakeFactory late({{"H264", 97, kDec, kSw}});
    ASSERT_EQ(reg(late), PJ_SUCCESS);
    // 2 + 2 + 1 codecs, less the two of hw, plus the one of late.
    EXPECT_EQ(mgr_->codec_cnt, 4u);
    EXPECT_EQ(enc->pt, 102u);
    // The new factory offers only a decoder for 97, and the encoder went away with hw, so nothing
    // of it may be found in the reused slot.
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, 97, kEnc, 0, &again),
              PJMEDIA_CODEC_EUNSUP);
    EXPECT_EQ(pjmedia_vid_codec_mgr_unregister_factory(mgr_, &hw.base), PJ_ENOTFOUND);
}

/* ---------------------------------------------------------- selection */

TEST_F(VidCodecMgrTest, SelectionByPayloadTypeAndByFormat)
{
    /* Two software VP8 encoders from two factories: an exact request takes
     * the last in table order, a priority choice the first. */
    FakeFactory a({{"VP8", 102, kEnc, kSw}, {"VP8", 102, kEnc, kHw}, {"VP8", 102, kDec, kSw},
                   {"H264", 97, kDec, kSw}, {"H264", 97, kDec, kHw}},
                  1);
    // Its encoder has the same priority as the software encoder of the first factory and was
    // registered later, so it comes after that one in the table.
    FakeFactory b({{"VP8", 102, kEnc, kSw}}, 2);
    ASSERT_EQ(reg(a), PJ_SUCCESS);
    ASSERT_EQ(reg(b), PJ_SUCCESS);
    const pjmedia_vid_codec_desc *last_sw_enc = nullptr, *first_sw_enc = nullptr;
    // Finds both ends of the run of software VP8 encoders by walking the table in order. This
    // proves that the rows below really have two different candidates to choose between.
    for (unsigned i = 0; i < mgr_->codec_cnt; ++i) {
        const pjmedia_vid_codec_desc &d = mgr_->codec_desc[mgr_->order[i]];
        if (d.info.pt == 102 && d.info.dir == kEnc && d.info.codec_impl == kSw) {
            if (!first_sw_enc)
                first_sw_enc = &d;
            last_sw_enc = &d;
        }
    }
    ASSERT_NE(first_sw_enc, last_sw_enc);
    EXPECT_EQ(last_sw_enc->factory, &b.base);

    // An implementation of 0 asks for any and takes the first match in table order, here hardware
    // at 130 before software at 129. A given implementation is matched exactly; if no codec has
    // it, as with kPass, the choice falls back to the first match. Payload type or format, and
    // direction, must match in every case.
    struct
    {
        const char *name;
        bool by_fmt;
        unsigned pt;
        pjmedia_dir dir;
        pj_uint32_t impl;
        pj_status_t status;
        pj_uint32_t got_impl;
        const pjmedia_vid_codec_factory *factory;
    } rows[] = {
        {"any_impl_takes_hardware", false, 102, kEnc, 0, PJ_SUCCESS, kHw, &a.base},
        {"exact_software_takes_the_last", false, 102, kEnc, kSw, PJ_SUCCESS, kSw, &b.base},
        {"missing_impl_falls_back_to_priority", false, 102, kEnc, kPass, PJ_SUCCESS, kHw,
         &a.base},
        {"direction_matters", false, 102, kDec, 0, PJ_SUCCESS, kSw, &a.base},
        {"unknown_payload_type", false, 98, kEnc, 0, PJMEDIA_CODEC_EUNSUP, 0, nullptr},
        {"no_h264_encoder", false, 97, kEnc, kHw, PJMEDIA_CODEC_EUNSUP, 0, nullptr},
        {"format_any_impl", true, 97, kDec, 0, PJ_SUCCESS, kHw, &a.base},
        {"format_exact", true, 97, kDec, kSw, PJ_SUCCESS, kSw, &a.base},
        {"format_unknown", true, 0, kDec, 0, PJMEDIA_CODEC_EUNSUP, 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The pointer starts out as a non-null dummy, so the check for nullptr after a failed
        // lookup proves that the manager cleared it.
        const pjmedia_vid_codec_info *info = reinterpret_cast<pjmedia_vid_codec_info *>(0x1);
        // Rows that search by format still carry a payload type: 97 stands for H264, and any other
        // value asks for VP9, which neither factory offers.
        pj_status_t s =
            r.by_fmt ? pjmedia_vid_codec_mgr_get_codec_info2(
                           mgr_, r.pt == 97 ? kH264 : PJMEDIA_FORMAT_VP9, r.dir, r.impl, &info)
                     : pjmedia_vid_codec_mgr_get_codec_info(mgr_, r.pt, r.dir, r.impl, &info);
        ASSERT_EQ(s, r.status);
        if (s != PJ_SUCCESS) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        EXPECT_EQ(info->codec_impl, r.got_impl);
        EXPECT_EQ(info->dir, r.dir);
        // The info is the first member of its descriptor, so its address is also the descriptor's.
        // This cast depends on that layout and gives access to the factory behind the result.
        auto *d = reinterpret_cast<const pjmedia_vid_codec_desc *>(info);
        EXPECT_EQ(d->factory, r.factory);
    }

    // The mask joins the implementations of all codecs that match format and direction. A format
    // without a match is no error: the call succeeds with a mask of 0.
    struct
    {
        pj_uint32_t fmt;
        pjmedia_dir dir;
        pj_uint32_t mask;
    } masks[] = {{kVp8, kEnc, kSw | kHw}, {kVp8, kDec, kSw}, {kH264, kDec, kSw | kHw},
                 {kH264, kEnc, 0}, {PJMEDIA_FORMAT_VP9, kEnc, 0}};
    for (const auto &m : masks) {
        // A start value that no row expects, so a mask of 0 must have been written by the call.
        pj_uint32_t mask = 99;
        ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_mask2(mgr_, m.fmt, m.dir, &mask), PJ_SUCCESS);
        EXPECT_EQ(mask, m.mask) << m.fmt << "/" << m.dir;
    }
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_mask2(mgr_, kVp8, kEnc, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, 102, kEnc, 0, nullptr), PJ_EINVAL);
}

/* ----------------------------------------------- defaults, allocation */

TEST_F(VidCodecMgrTest, DefaultsComeFromTheFirstFactoryThatGivesThem)
{
    FakeFactory other({{"H264", 97, kEnc, kSw}}, 1);
    FakeFactory refuses({{"VP8", 102, kEnc, kSw}}, 2);
    refuses.default_status = PJ_ENOMEM;
    FakeFactory gives({{"VP8", 102, kEnc, kSw}}, 3);
    FakeFactory also({{"VP8", 102, kEnc, kSw}}, 4);
    for (FakeFactory *f : {&other, &refuses, &gives, &also})
        ASSERT_EQ(reg(*f), PJ_SUCCESS);

    pjmedia_vid_codec_param param;
    std::memset(&param, 0, sizeof(param));
    const pjmedia_vid_codec_info vp8 = make_info({"VP8", 102, kEnc, kSw});
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, &vp8, &param), PJ_SUCCESS);
    EXPECT_EQ(param.enc_mtu, 3u);
    EXPECT_EQ(param.dir, kEnc);

    /* Nobody offers it, or nothing can name it: param stays. */
    param.enc_mtu = 77;
    const pjmedia_vid_codec_info hw = make_info({"VP8", 102, kEnc, kHw});
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, &hw, &param), PJMEDIA_CODEC_EUNSUP);
    // 40 characters of name cannot fit the 32 bytes of a codec id, so the request is refused
    // before any factory could change the parameters.
    pjmedia_vid_codec_info nameless = vp8;
    nameless.encoding_name.slen = 40;
    nameless.encoding_name.ptr = const_cast<char *>("0123456789012345678901234567890123456789");
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, &nameless, &param), PJ_EINVAL);
    EXPECT_EQ(param.enc_mtu, 77u);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, nullptr, &param), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, &vp8, nullptr), PJ_EINVAL);
}

// Walks an allocation past a factory that fails and one that succeeds without an instance, to the
// one that delivers. The rest covers releases and the arguments that must be refused.
TEST_F(VidCodecMgrTest, AllocationAndRelease)
{
    FakeFactory fails({{"VP8", 102, kEnc, kSw}});
    fails.alloc_status = PJ_ENOMEM;
    FakeFactory empty({{"VP8", 102, kEnc, kSw}});
    empty.alloc_null = true;
    FakeFactory works({{"VP8", 102, kEnc, kSw}});
    const pjmedia_vid_codec_info vp8 = make_info({"VP8", 102, kEnc, kSw});

    /* Only a failing factory: nothing, and the out pointer cleared. */
    ASSERT_EQ(reg(fails), PJ_SUCCESS);
    // Starts as a valid pointer, so the nullptr afterwards shows that the manager reset it. The
    // factory's own PJ_ENOMEM is not passed on; once no factory is left to try, the caller gets
    // PJMEDIA_CODEC_EUNSUP.
    pjmedia_vid_codec *codec = &works.codec;
    EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &vp8, &codec), PJMEDIA_CODEC_EUNSUP);
    EXPECT_EQ(codec, nullptr);

    ASSERT_EQ(reg(empty), PJ_SUCCESS);
    ASSERT_EQ(reg(works), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &vp8, &codec), PJ_SUCCESS);
    EXPECT_EQ(codec, &works.codec);
    // The fake does not set this field, so the manager must have done it. It is needed for the
    // release, which has only the codec to find the factory by.
    EXPECT_EQ(codec->factory, &works.base);
    EXPECT_EQ(empty.allocs, 1) << "a success without an instance is passed over";
    ASSERT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, codec), PJ_SUCCESS);
    EXPECT_EQ(works.deallocs, 1);

    const pjmedia_vid_codec_info h264 = make_info({"H264", 97, kEnc, kSw});
    EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &h264, &codec), PJMEDIA_CODEC_EUNSUP);
    EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, nullptr, &codec), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &vp8, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, nullptr), PJ_EINVAL);
    // Value-initialised, so its factory is null and there is nobody to give it back to.
    pjmedia_vid_codec orphan{};
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, &orphan), PJ_EINVAL);
    works.op.dealloc_codec = nullptr;
    // Set by hand so that the factory is known and only the missing operation can be the reason
    // for PJ_ENOTSUP.
    works.codec.factory = &works.base;
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, &works.codec), PJ_ENOTSUP);
}

/* A factory that allocates through the manager inside its own alloc, as
 * the hybrid one does: the manager's mutex must let it back in. */
TEST_F(VidCodecMgrTest, AllocationMayCallBackIntoTheManager)
{
    FakeFactory sub({{"VP8", 102, kEnc, kSw}});
    FakeFactory hybrid({{"HYBR", 120, kEnc, kSw, PJMEDIA_FORMAT_HYBRID}});
    const pjmedia_vid_codec_info vp8 = make_info({"VP8", 102, kEnc, kSw});
    // The outer request has the hybrid format, which sub does not accept; the nested one asks for
    // VP8, which hybrid does not accept. Each factory is thus used once and the recursion ends
    // after one level.
    hybrid.nested_mgr = mgr_;
    hybrid.nested_info = &vp8;
    ASSERT_EQ(reg(sub), PJ_SUCCESS);
    ASSERT_EQ(reg(hybrid), PJ_SUCCESS);
    pjmedia_vid_codec *codec = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, &hybrid.infos[0], &codec), PJ_SUCCESS);
    EXPECT_EQ(codec, &hybrid.codec);
    EXPECT_EQ(hybrid.nested_codec, &sub.codec);
    // The fake hybrid factory does not release its nested codec, so both are given back here, each
    // to its own factory.
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, hybrid.nested_codec), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, codec), PJ_SUCCESS);
}

/* ---------------------------------------------------- default manager */

TEST_F(VidCodecMgrTest, FirstManagerIsTheDefaultForNullArguments)
{
    EXPECT_EQ(pjmedia_vid_codec_mgr_instance(), mgr_);
    pjmedia_vid_codec_mgr *second = nullptr;
    // A second manager can exist beside the first but does not replace it as the default.
    // Registering through NULL must therefore raise the first one's count and leave this one
    // empty.
    ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool(), &second), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_instance(), mgr_);

    FakeFactory f({{"VP8", 102, kEnc, kSw}});
    ASSERT_EQ(pjmedia_vid_codec_mgr_register_factory(nullptr, &f.base), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 1u);
    EXPECT_EQ(second->codec_cnt, 0u);
    const pjmedia_vid_codec_info *info = nullptr;
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(nullptr, 102, kEnc, 0, &info), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(second, 102, kEnc, 0, &info),
              PJMEDIA_CODEC_EUNSUP);

    /* Destroying another manager leaves the default; destroying the default
     * leaves none, and NULL then names no manager. */
    ASSERT_EQ(pjmedia_vid_codec_mgr_destroy(second), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_instance(), mgr_);
    ASSERT_EQ(pjmedia_vid_codec_mgr_destroy(mgr_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_instance(), nullptr);
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(nullptr, 102, kEnc, 0, &info), PJ_EINVAL);
    pjmedia_vid_codec_param param;
    EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(nullptr, info, &param), PJ_EINVAL);
    // With a factory set, the codec itself is complete, so the refusal below comes from having no
    // manager.
    f.codec.factory = &f.base;
    EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(nullptr, &f.codec), PJ_EINVAL);
    // TearDown needs a live manager in mgr_. With no default left, the new one also takes over
    // that role.
    ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool(), &mgr_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_codec_mgr_instance(), mgr_);

    EXPECT_EQ(pjmedia_vid_codec_mgr_create(nullptr, &second), PJ_EINVAL);
    // The pointer still held the address of the destroyed manager, so a failed creation must have
    // cleared it.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(pjmedia_vid_codec_mgr_create(pool(), nullptr), PJ_EINVAL);
}

/* TSan: two threads register and unregister while a third looks up a
 * codec that stays registered and reads the info it was handed. */
TEST_F(VidCodecMgrTest, RegistrationFromTwoThreadsWhileAThirdLooksUp)
{
    FakeFactory stays({{"VP8", 102, kDec, kSw}});
    ASSERT_EQ(reg(stays), PJ_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Each thread has its own two factories, so no factory is registered twice. At most 1 + 2 * 3
    // = 7 codecs are present at once, far below the limit of 32, so every registration has to
    // succeed.
    auto churn = [&](pj_uint32_t impl) {
        FakeFactory a({{"H264", 97, kEnc, impl}, {"H264", 97, kDec, impl}});
        FakeFactory b({{"VP8", 102, kEnc, impl}});
        // Both factories are registered before either is removed. The conditions run from left to
        // right and stop at the first failure, which is counted once for the turn.
        for (int i = 0; i < 300; ++i) {
            if (reg(a) != PJ_SUCCESS || reg(b) != PJ_SUCCESS ||
                pjmedia_vid_codec_mgr_unregister_factory(mgr_, &a.base) != PJ_SUCCESS ||
                pjmedia_vid_codec_mgr_unregister_factory(mgr_, &b.base) != PJ_SUCCESS)
                ++bad;
        }
    };
    std::thread reader([&] {
        while (!stop.load()) {
            const pjmedia_vid_codec_info *info = nullptr;
            // The decoder direction keeps the churned VP8 encoders with the same payload type out
            // of the result, so the answer must be the same on every turn. The fields are read
            // after the lookup has returned, while the other threads change the table.
            if (pjmedia_vid_codec_mgr_get_codec_info(mgr_, 102, kDec, 0, &info) != PJ_SUCCESS ||
                info->pt != 102 || info->dir != kDec || info->codec_impl != kSw)
                ++bad;
            pj_uint32_t mask = 0;
            // The result is not compared, since it depends on which factories happen to be
            // registered at that moment; the call is here to read the table during changes.
            pjmedia_vid_codec_mgr_get_codec_mask2(mgr_, kH264, kEnc, &mask);
        }
    });
    std::thread t1(churn, kHw), t2(churn, kPass);
    t1.join();
    t2.join();
    // Set only after both writers have finished, so the reader runs through all their changes, and
    // before its join, which would otherwise never return.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(table(), (std::vector<std::string>{"VP8/102:129"}));
}

/* ------------------------------------------------------------ helpers */

TEST(VidCodecMgrHelpers, PayloadTypeNames)
{
    struct
    {
        unsigned pt;
        const char *name;
    } rows[] = {
        {97, "RTP_PT_H264"},     {101, "RTP_PT_H265"}, {102, "RTP_PT_VP8"},
        {103, "RTP_PT_VID_FEC"}, {104, "RTP_PT_VP9"},  {98, "UNKNOWN VIDEO PAYLOAD TYPE"},
        {0, "UNKNOWN VIDEO PAYLOAD TYPE"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(pjmedia_vid_codec_pt_name(r.pt), r.name) << r.pt;
}

// The text is name, slash and payload type, and its closing zero has to fit as well. "VP8/102" has
// 7 characters and needs 8 bytes, so a length of 8 works and 7 is refused.
TEST(VidCodecMgrHelpers, IdTextIsUsedOnlyWhenItFits)
{
    struct
    {
        const char *name;
        unsigned pt;
        unsigned len;
        const char *want;   /* NULL: refused, buffer emptied */
    } rows[] = {
        {"VP8", 102, 32, "VP8/102"},
        {"VP8", 102, 8, "VP8/102"},
        {"VP8", 102, 7, nullptr},
        {"", 97, 32, "/97"},
        /* 31 characters fit the id's 32; 32 do not, whatever the buffer. */
        {"abcdefghijklmnopqrstuvwxyz0", 102, 32, "abcdefghijklmnopqrstuvwxyz0/102"},
        {"abcdefghijklmnopqrstuvwxyz01", 102, 64, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + "/" + std::to_string(r.len));
        pjmedia_vid_codec_info info = make_info({r.name, r.pt, kEnc, kSw});
        // Larger than the longest length in the table, 64, so that buf[r.len] is a valid byte in
        // each row. The '#' filling makes a write to that byte visible.
        char buf[72];
        std::memset(buf, '#', sizeof(buf));
        char *got = pjmedia_vid_codec_info_to_id(&info, buf, r.len);
        if (r.want) {
            EXPECT_EQ(got, buf);
            EXPECT_STREQ(buf, r.want);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(buf[0], '\0');
        }
        EXPECT_EQ(buf[r.len], '#') << "wrote past len";
    }
    pjmedia_vid_codec_info info = make_info({"VP8", 102, kEnc, kSw});
    char buf[8];
    EXPECT_EQ(pjmedia_vid_codec_info_to_id(nullptr, buf, 8), nullptr);
    EXPECT_EQ(pjmedia_vid_codec_info_to_id(&info, nullptr, 8), nullptr);
    EXPECT_EQ(pjmedia_vid_codec_info_to_id(&info, buf, 0), nullptr);
}

class VidCodecParamTest : public ko_test::EngineTest
{
};

// Clones parameters whose format texts sit in local arrays, then overwrites some of these arrays.
// A clone that had only taken over the pointers would show the x characters.
TEST_F(VidCodecParamTest, CloneOwnsItsFmtpTexts)
{
    pjmedia_vid_codec_param p;
    std::memset(&p, 0, sizeof(p));
    char name[] = "profile-level-id", val[] = "42e01f", dname[] = "max-fs", dval[] = "3600";
    p.dir = kEnc;
    p.enc_mtu = 1200;
    p.enc_fmtp.cnt = 1;
    p.enc_fmtp.param[0].name = pj_str(name);
    p.enc_fmtp.param[0].val = pj_str(val);
    p.dec_fmtp.cnt = 1;
    p.dec_fmtp.param[0].name = pj_str(dname);
    p.dec_fmtp.param[0].val = pj_str(dval);

    pjmedia_vid_codec_param *c = pjmedia_vid_codec_param_clone(pool(), &p);
    ASSERT_NE(c, nullptr);
    // One text from each side is overwritten, the encoder's name and the decoder's value. The
    // terminating zero is left in place.
    std::memset(name, 'x', sizeof(name) - 1);
    std::memset(dval, 'x', sizeof(dval) - 1);
    EXPECT_EQ(std::string(c->enc_fmtp.param[0].name.ptr, c->enc_fmtp.param[0].name.slen),
              "profile-level-id");
    EXPECT_EQ(std::string(c->enc_fmtp.param[0].val.ptr, c->enc_fmtp.param[0].val.slen), "42e01f");
    EXPECT_EQ(std::string(c->dec_fmtp.param[0].name.ptr, c->dec_fmtp.param[0].name.slen),
              "max-fs");
    EXPECT_EQ(std::string(c->dec_fmtp.param[0].val.ptr, c->dec_fmtp.param[0].val.slen), "3600");
    EXPECT_EQ(c->enc_mtu, 1200u);
    EXPECT_EQ(c->dir, kEnc);

    // A count past the array's size must be refused, since following it would read beyond the
    // stored parameters.
    p.dec_fmtp.cnt = PJMEDIA_CODEC_MAX_FMTP_CNT + 1;
    EXPECT_EQ(pjmedia_vid_codec_param_clone(pool(), &p), nullptr);
    EXPECT_EQ(pjmedia_vid_codec_param_clone(nullptr, &p), nullptr);
    EXPECT_EQ(pjmedia_vid_codec_param_clone(pool(), nullptr), nullptr);
}

TEST(VidCodecMgrHelpers, CopySettingsLeavesDirectionAndDecoderSide)
{
    pjmedia_vid_codec_param src, dst;
    // No source byte is zero and every target byte is, so each copied byte shows up as a change.
    // The direction is then set to a value the source does not hold.
    std::memset(&src, 0xA5, sizeof(src));
    std::memset(&dst, 0, sizeof(dst));
    dst.dir = kDec;
    ASSERT_EQ(pjmedia_vid_codec_param_copy_settings(&dst, &src), PJ_SUCCESS);
    EXPECT_EQ(dst.dir, kDec);
    /* Everything from packing up to the decoded format is taken, nothing
     * from there on. */
    const size_t to = offsetof(pjmedia_vid_codec_param, dec_fmt);
    const auto *d = reinterpret_cast<const unsigned char *>(&dst);
    const auto *s = reinterpret_cast<const unsigned char *>(&src);
    EXPECT_EQ(std::memcmp(d + offsetof(pjmedia_vid_codec_param, common_param),
                          s + offsetof(pjmedia_vid_codec_param, common_param),
                          sizeof(src.common_param)),
              0);
    EXPECT_EQ(dst.packing, src.packing);
    EXPECT_EQ(std::memcmp(&dst.enc_fmt, &src.enc_fmt, sizeof(src.enc_fmt)), 0);
    EXPECT_EQ(dst.enc_mtu, src.enc_mtu);
    EXPECT_EQ(dst.raw_fmt_id, src.raw_fmt_id);
    EXPECT_EQ(std::memcmp(&dst.encoder_param, &src.encoder_param, sizeof(src.encoder_param)), 0);
    // Compares raw bytes up to the end of the structure, so any member from dec_fmt onwards is
    // covered without being named here.
    for (size_t i = to; i < sizeof(dst); ++i)
        ASSERT_EQ(d[i], 0) << "decoder-side byte " << i << " changed";
    EXPECT_EQ(pjmedia_vid_codec_param_copy_settings(nullptr, &src), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_codec_param_copy_settings(&dst, nullptr), PJ_EINVAL);
}

// The flag decides whether a frame has a tag, not the tag's value: two frames flagged with tag 0
// agree, while an unflagged frame fails the test even if its value of 5 equals the other's. No
// frames at all means no shared tag.
TEST(VidCodecMgrHelpers, FramesShareATagOnlyWhenAllCarryTheFirstOne)
{
    struct
    {
        const char *name;
        std::vector<std::pair<pj_uint32_t, pj_uint8_t>> frames;   /* has, tag */
        pj_bool_t want;
    } rows[] = {
        {"one_tagged", {{1, 5}}, PJ_TRUE},
        {"all_same", {{1, 5}, {1, 5}, {1, 5}}, PJ_TRUE},
        {"tag_zero_counts", {{1, 0}, {1, 0}}, PJ_TRUE},
        {"last_differs", {{1, 5}, {1, 5}, {1, 6}}, PJ_FALSE},
        {"first_untagged", {{0, 5}, {1, 5}}, PJ_FALSE},
        {"later_untagged", {{1, 5}, {0, 5}}, PJ_FALSE},
        {"none", {}, PJ_FALSE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<pjmedia_frame> frames(r.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            std::memset(&frames[i], 0, sizeof(frames[i]));
            frames[i].has_ext_tag = r.frames[i].first;
            frames[i].ext_tag = r.frames[i].second;
        }
        EXPECT_EQ(pjmedia_vid_codec_frames_same_tag(frames.size(), frames.data()), r.want);
    }
    EXPECT_EQ(pjmedia_vid_codec_frames_same_tag(2, nullptr), PJ_FALSE);

    pjmedia_vid_codec_run_stat st;
    // Filled with a non-zero pattern so that the zero counts below must come from the reset. The
    // pattern also turns log_file into a meaningless pointer, which is why it is set to null
    // before the call.
    std::memset(&st, 0x5A, sizeof(st));
    for (pj_math_stat &s : st.stat)
        s.log_file = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_stat_reset(&st), PJ_SUCCESS);
    for (const pj_math_stat &s : st.stat)
        EXPECT_EQ(s.n, 0);
    EXPECT_EQ(pjmedia_vid_codec_stat_reset(nullptr), PJ_EINVAL);
}

} // namespace
