/*
 * Checks pjmedia's video format registry: the plane layout and frame size that rows give, how rows
 * are looked up, added and replaced, and how pjmedia_format records are filled and read. The
 * fixture installs a fresh manager as the global instance, so a lookup with a null manager and one
 * with mgr_ reach the same rows. The parameterized suites take their expectations from tables, and
 * kLayouts also serves as the list of built-ins for the registry tests. Custom rows use
 * apply_nothing, whose odd result shows that a size query really went through the registered row.
 */
#include "ko_test.h"

#include <pjmedia/format.h>
#include <pj/errno.h>

#include <string>
#include <vector>

namespace {

/* A registry of its own as the global one for each test; whatever was
 * global before comes back afterwards. */
class FormatTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the manager below is allocated from its pool().
        EngineTest::SetUp();
        prev_ = pjmedia_video_format_mgr_instance();
        // The global slot has to be empty here: a newly created manager takes it only when no
        // other holds it. With an earlier manager still set, the instance check below would fail.
        pjmedia_video_format_mgr_set_instance(nullptr);
        ASSERT_EQ(pjmedia_video_format_mgr_create(pool(), 32, 0, &mgr_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_video_format_mgr_instance(), mgr_);
    }
    void TearDown() override
    {
        // Destroying the global manager leaves the slot null, so prev_ is put back after that and
        // not before.
        pjmedia_video_format_mgr_destroy(mgr_);
        pjmedia_video_format_mgr_set_instance(prev_);
        EngineTest::TearDown();
    }

    pjmedia_video_format_mgr *prev_ = nullptr;
    pjmedia_video_format_mgr *mgr_ = nullptr;
};

// Spells an id as four characters, lowest byte first, so PJMEDIA_FOURCC('N', 'V', '1', '3')
// becomes "NV13". It serves for test names and failure messages.
std::string fourcc(pj_uint32_t id)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += (char)((id >> (8 * i)) & 0xff);
    return s;
}

/* --- layouts of the built-in formats ------------------------------------ */

struct LayoutCase
{
    pj_uint32_t id;
    const char *name;
    pjmedia_color_model model;
    // bpp is a nominal average and does not give the frame size at odd dimensions. I420 at 12 bits
    // would need 5 x 3 x 12 / 8 = 22.5 bytes, while its rounded-up planes take 27.
    unsigned bpp, planes;
    /* At 5 x 3, odd in both directions. */
    pj_size_t framebytes;
    // One entry per plane in use. The length of this list tells the test where the used planes end
    // and the zeroed slots begin.
    std::vector<pj_int32_t> strides;
    // Counted from the start of the buffer and indexed by plane, so they need not ascend: YV12 has
    // its second plane at 21 and its third at 15.
    std::vector<pj_size_t> offsets;
    // These need not add up to framebytes: I422 has 15 + 7 + 7 = 29 bytes in planes and a frame of
    // 30.
    std::vector<pj_size_t> plane_bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

// One row per built-in format; a new built-in needs a row here, or the count check in
// RegistryHoldsTheBuiltinsSortedById fails. Worked example for I420 at 5 x 3: luma is 5 x 3 = 15
// bytes, each chroma plane is 3 x 2 = 6, so the planes start at 0, 15 and 21 and the frame ends at
// 27.
const LayoutCase kLayouts[] = {
    {PJMEDIA_FORMAT_RGB24, "RGB24", PJMEDIA_COLOR_MODEL_RGB, 24, 1, 45, {15}, {0}, {45}},
    {PJMEDIA_FORMAT_RGBA, "RGBA", PJMEDIA_COLOR_MODEL_RGB, 32, 1, 60, {20}, {0}, {60}},
    {PJMEDIA_FORMAT_BGRA, "BGRA", PJMEDIA_COLOR_MODEL_RGB, 32, 1, 60, {20}, {0}, {60}},
    {PJMEDIA_FORMAT_DIB, "DIB ", PJMEDIA_COLOR_MODEL_RGB, 24, 1, 45, {15}, {0}, {45}},
    {PJMEDIA_FORMAT_GBRP, "GBRP", PJMEDIA_COLOR_MODEL_RGB, 24, 3, 45,
     {5, 5, 5}, {0, 15, 30}, {15, 15, 15}},
    {PJMEDIA_FORMAT_AYUV, "AYUV", PJMEDIA_COLOR_MODEL_YUV, 32, 1, 60, {20}, {0}, {60}},
    {PJMEDIA_FORMAT_YUY2, "YUY2", PJMEDIA_COLOR_MODEL_YUV, 16, 1, 30, {10}, {0}, {30}},
    {PJMEDIA_FORMAT_UYVY, "UYVY", PJMEDIA_COLOR_MODEL_YUV, 16, 1, 30, {10}, {0}, {30}},
    {PJMEDIA_FORMAT_YVYU, "YVYU", PJMEDIA_COLOR_MODEL_YUV, 16, 1, 30, {10}, {0}, {30}},
    /* Chroma 3 x 2: odd sizes round up. */
    {PJMEDIA_FORMAT_I420, "I420", PJMEDIA_COLOR_MODEL_YUV, 12, 3, 27,
     {5, 3, 3}, {0, 15, 21}, {15, 6, 6}},
    {PJMEDIA_FORMAT_YV12, "YV12", PJMEDIA_COLOR_MODEL_YUV, 12, 3, 27,
     {5, 3, 3}, {0, 21, 15}, {15, 6, 6}},
    /* Interleaved chroma: stride rounded up to even, 2 rows. */
    {PJMEDIA_FORMAT_NV21, "NV21", PJMEDIA_COLOR_MODEL_YUV, 12, 2, 27, {5, 6}, {0, 15}, {15, 12}},
    {PJMEDIA_FORMAT_NV12, "NV12", PJMEDIA_COLOR_MODEL_YUV, 12, 2, 27, {5, 6}, {0, 15}, {15, 12}},
    /* Chroma halves of the luma size, rounded down; the frame is 2Y. */
    {PJMEDIA_FORMAT_I422, "I422", PJMEDIA_COLOR_MODEL_YUV, 16, 3, 30,
     {5, 2, 2}, {0, 15, 22}, {15, 7, 7}},
    {PJMEDIA_FORMAT_I420JPEG, "I420JPG", PJMEDIA_COLOR_MODEL_YUV, 12, 3, 27,
     {5, 3, 3}, {0, 15, 21}, {15, 6, 6}},
    {PJMEDIA_FORMAT_I422JPEG, "I422JPG", PJMEDIA_COLOR_MODEL_YUV, 16, 3, 30,
     {5, 2, 2}, {0, 15, 22}, {15, 7, 7}},
    /* Encoded formats are sized as packed 24-bit frames. */
    {PJMEDIA_FORMAT_H264, "H264", PJMEDIA_COLOR_MODEL_NONE, 24, 1, 45, {15}, {0}, {45}},
    {PJMEDIA_FORMAT_H265, "H265", PJMEDIA_COLOR_MODEL_NONE, 24, 1, 45, {15}, {0}, {45}},
    {PJMEDIA_FORMAT_VP8, "VP8", PJMEDIA_COLOR_MODEL_NONE, 24, 1, 45, {15}, {0}, {45}},
    {PJMEDIA_FORMAT_VP9, "VP9", PJMEDIA_COLOR_MODEL_NONE, 24, 1, 45, {15}, {0}, {45}},
};

// The parameter comes in through WithParamInterface, as the fixture already derives from a
// GoogleTest class; TestWithParam would add a second test base. Each row thus gets a registry of
// its own.
class FormatLayout : public FormatTest, public ::testing::WithParamInterface<LayoutCase>
{
};

// Asks for the same layout in three ways: apply_fmt with a buffer, apply_fmt without one, and the
// frame size query on a pjmedia_format. The three must agree on framebytes.
TEST_P(FormatLayout, RegisteredRowLaysOutAnOddSizedFrame)
{
    const LayoutCase &c = GetParam();
    const pjmedia_video_format_info *vfi = pjmedia_get_video_format_info(nullptr, c.id);
    ASSERT_NE(vfi, nullptr);
    // The null manager stands for the global one, which SetUp made mgr_, so both lookups must
    // return the very same row.
    EXPECT_EQ(vfi, pjmedia_get_video_format_info(mgr_, c.id));
    EXPECT_STREQ(vfi->name, c.name);
    EXPECT_EQ(vfi->color_model, (pj_uint32_t)c.model);
    EXPECT_EQ(vfi->bpp, c.bpp);
    EXPECT_EQ(vfi->plane_cnt, c.planes);

    // Exactly as long as the expected frame; the plane pointers are checked below as offsets into
    // it.
    std::vector<pj_uint8_t> buf(c.framebytes);
    pjmedia_video_apply_fmt_param p = {};
    p.size = {5, 3};
    p.buffer = buf.data();
    ASSERT_EQ(vfi->apply_fmt(vfi, &p), PJ_SUCCESS);
    EXPECT_EQ(p.framebytes, c.framebytes);
    for (unsigned i = 0; i < PJMEDIA_MAX_VIDEO_PLANES; ++i) {
        SCOPED_TRACE(i);
        if (i < c.strides.size()) {
            EXPECT_EQ(p.strides[i], c.strides[i]);
            EXPECT_EQ(p.planes[i], buf.data() + c.offsets[i]);
            EXPECT_EQ(p.plane_bytes[i], c.plane_bytes[i]);
        } else {
            // The parameter block started zeroed, so these checks hold whether apply_fmt clears
            // the unused slots or leaves them alone.
            EXPECT_EQ(p.strides[i], 0);
            EXPECT_EQ(p.planes[i], nullptr);
            EXPECT_EQ(p.plane_bytes[i], 0u);
        }
    }

    /* Without a buffer: the same sizes, no made-up pointers. */
    pjmedia_video_apply_fmt_param q = {};
    q.size = {5, 3};
    ASSERT_EQ(vfi->apply_fmt(vfi, &q), PJ_SUCCESS);
    EXPECT_EQ(q.framebytes, c.framebytes);
    for (unsigned i = 0; i < PJMEDIA_MAX_VIDEO_PLANES; ++i)
        EXPECT_EQ(q.planes[i], nullptr);

    pjmedia_format fmt;
    // This path finds the row through the id stored in fmt and the global registry, not through
    // the vfi pointer used above.
    ASSERT_EQ(pjmedia_format_init_video(&fmt, c.id, 5, 3, 30, 1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), c.framebytes);
}

INSTANTIATE_TEST_SUITE_P(Builtin, FormatLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto &i) {
                             // GoogleTest accepts letters, digits and underscores in a parameter
                             // name, so the blank that pads "DIB " has to go. Names must also be
                             // unique within the suite, which the ids provide.
                             std::string n;
                             for (char ch : fourcc(i.param.id))
                                 if (ch != ' ')
                                     n += ch;
                             return n;
                         });

TEST_F(FormatTest, RegistryHoldsTheBuiltinsSortedById)
{
    ASSERT_EQ(mgr_->info_cnt, (unsigned)PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT);
    // With equal counts the table covers the whole registry, as FormatLayout looks up each of its
    // rows and their ids differ.
    ASSERT_EQ(std::size(kLayouts), (size_t)PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT);
    // Strictly less, so a duplicate id would fail here as well as a wrong order.
    for (unsigned i = 1; i < mgr_->info_cnt; ++i)
        EXPECT_LT(mgr_->infos[i - 1]->id, mgr_->infos[i]->id) << i;
}

struct SizeCase
{
    const char *name;
    // The result is 32 bits wide, and its highest value, 0xFFFFFFFF, is the failure mark.
    pj_uint32_t id, w, h, bytes;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// I420 at 641 x 481 has a luma plane of 308321 bytes and two chroma planes of 321 x 241 = 77361
// each, both dimensions rounded up, for 463043 in total.
const SizeCase kSizes[] = {
    {"i420_vga", PJMEDIA_FORMAT_I420, 640, 480, 460800},
    {"i420_odd", PJMEDIA_FORMAT_I420, 641, 481, 308321 + 2 * 321 * 241},
    {"nv12_5x3", PJMEDIA_FORMAT_NV12, 5, 3, 27},
    {"rgb24_3x2", PJMEDIA_FORMAT_RGB24, 3, 2, 18},
    /* No width or height: an empty frame, not a failure. */
    {"rgb24_no_width", PJMEDIA_FORMAT_RGB24, 0, 480, 0},
    {"i420_no_height", PJMEDIA_FORMAT_I420, 640, 0, 0},
    /* 65536^2 x 4 = 2^34 bytes: past the 32-bit result. */
    {"rgba_past_32_bits", PJMEDIA_FORMAT_RGBA, 65536, 65536, 0xFFFFFFFFu},
};

class FormatFrameSize : public FormatTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(FormatFrameSize, FromTheGlobalRegistry)
{
    const SizeCase &c = GetParam();
    pjmedia_format fmt;
    pjmedia_format_init_video(&fmt, c.id, c.w, c.h, 30, 1);
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatFrameSize, ::testing::ValuesIn(kSizes),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FormatTest, UnknownIdHasNoRowAndNoFrameSize)
{
    const pj_uint32_t unknown = PJMEDIA_FOURCC('X', 'Y', 'Z', '1');
    EXPECT_EQ(pjmedia_get_video_format_info(nullptr, unknown), nullptr);
    // 0 lies below and 0xFFFFFFFF above the registered ids, so these two probe the lookup at both
    // ends of the sorted table.
    EXPECT_EQ(pjmedia_get_video_format_info(mgr_, 0), nullptr);
    EXPECT_EQ(pjmedia_get_video_format_info(mgr_, 0xFFFFFFFFu), nullptr);

    pjmedia_format fmt;
    // Filling in the record needs no registered row. What is missing shows up as a zero bitrate
    // here and as a failed size query below.
    ASSERT_EQ(pjmedia_format_init_video(&fmt, unknown, 640, 480, 30, 1), PJ_SUCCESS);
    EXPECT_EQ(fmt.det.vid.avg_bps, 0u) << "no nominal bitrate for an unsized format";
    // Failure cannot be reported as 0, because 0 is the valid size of a frame without width or
    // height.
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), 0xFFFFFFFFu);
    // The id appears in the log as a signed decimal, hence the cast to int before it is turned
    // into text.
    EXPECT_TRUE(log_.contains(
        "pjmedia_format_get_video_frame_size  failed to get video format info for " +
        std::to_string((int)unknown)));
}

TEST_F(FormatTest, SizeThatCannotBeLaidOutIsLoggedAndFails)
{
    pjmedia_format fmt;
    /* A stride of 2^31 x 4 bytes does not fit the 32-bit stride. */
    EXPECT_EQ(pjmedia_format_init_video(&fmt, PJMEDIA_FORMAT_RGBA, 0x80000000u, 1, 30, 1),
              PJ_EINVAL);
    EXPECT_EQ(fmt.det.vid.avg_bps, 0u);
    // The record keeps its id although the init call failed: the query still finds the RGBA row,
    // fails on the layout, and names that id in the log.
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), 0xFFFFFFFFu);
    EXPECT_TRUE(log_.contains("pjmedia_format_get_video_frame_size  failed to apply_fmt for " +
                              std::to_string((int)PJMEDIA_FORMAT_RGBA)));

    /* Planar sizes whose byte count overflows the machine word. */
    const pjmedia_video_format_info *i420 =
        pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
    pjmedia_video_apply_fmt_param p = {};
    // The width is the largest stride a signed 32-bit value can hold, so the stride passes and the
    // byte count decides. For I420 that is about 2^63 of luma plus 2 x 2^61 of chroma, which still
    // fits an unsigned 64-bit size but not a 32-bit one.
    p.size = {0x7FFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(i420->apply_fmt(i420, &p), sizeof(pj_size_t) < 8 ? PJ_EINVAL : PJ_SUCCESS);
    const pjmedia_video_format_info *gbrp =
        pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_GBRP);
    p.size = {0x7FFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(gbrp->apply_fmt(gbrp, &p), PJ_EINVAL) << "3 x 2^63 wraps";
}

/* --- registration ------------------------------------------------------- */

pj_status_t apply_nothing(const pjmedia_video_format_info *, pjmedia_video_apply_fmt_param *p)
{
    // No real layout gives this at 640 x 480, where I420 takes 460800 bytes, so a 7 from the size
    // query proves that the custom row was called.
    p->framebytes = 7;
    return PJ_SUCCESS;
}

TEST_F(FormatTest, RegisteringAnExistingIdReplacesTheRow)
{
    // Static because the registry stores the pointer and not a copy, as the lookup below shows;
    // the row has to outlive its registration.
    static const pjmedia_video_format_info mine = {
        PJMEDIA_FORMAT_I420, "MINE", PJMEDIA_COLOR_MODEL_YUV, 12, 3, &apply_nothing};
    ASSERT_EQ(pjmedia_register_video_format_info(nullptr, &mine), PJ_SUCCESS);
    // The count stays the same: the old row's slot is reused and no second row with this id
    // appears.
    EXPECT_EQ(mgr_->info_cnt, (unsigned)PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT);
    EXPECT_EQ(pjmedia_get_video_format_info(mgr_, PJMEDIA_FORMAT_I420), &mine);
    pjmedia_format fmt;
    pjmedia_format_init_video(&fmt, PJMEDIA_FORMAT_I420, 640, 480, 30, 1);
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), 7u);
}

TEST_F(FormatTest, NewIdsAreInsertedInOrder)
{
    // The id of "HIGH" has its top bit set. Compared as signed it would be negative and sort ahead
    // of 1.
    static const pjmedia_video_format_info lowest = {1, "LOW", 0, 8, 1, &apply_nothing},
                                           highest = {0xFFFFFFF0u, "HIGH", 0, 8, 1,
                                                      &apply_nothing},
                                           middle = {PJMEDIA_FOURCC('N', 'V', '1', '3'),
                                                     "MID", 0, 8, 1, &apply_nothing};
    // Registered out of order, so that appending alone could not pass. The three fit beside the 20
    // built-ins in the 32 slots of mgr_.
    for (const auto *vfi : {&highest, &lowest, &middle})
        ASSERT_EQ(pjmedia_register_video_format_info(mgr_, vfi), PJ_SUCCESS);
    EXPECT_EQ(mgr_->info_cnt, (unsigned)PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT + 3);
    EXPECT_EQ(mgr_->infos[0], &lowest);
    EXPECT_EQ(mgr_->infos[mgr_->info_cnt - 1], &highest) << "ordered as unsigned";
    for (unsigned i = 1; i < mgr_->info_cnt; ++i)
        EXPECT_LT(mgr_->infos[i - 1]->id, mgr_->infos[i]->id) << i;
    // Inserting shifts the rows behind the new one; each built-in must still be found afterwards.
    for (const LayoutCase &c : kLayouts)
        EXPECT_NE(pjmedia_get_video_format_info(mgr_, c.id), nullptr) << fourcc(c.id);
    EXPECT_EQ(pjmedia_get_video_format_info(mgr_, middle.id), &middle);
}

TEST_F(FormatTest, FullRegistryRefusesEvenAReplacement)
{
    pjmedia_video_format_mgr *full = nullptr;
    // A capacity equal to the number of built-ins leaves no free slot from the start.
    ASSERT_EQ(pjmedia_video_format_mgr_create(pool(), PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT, 0, &full),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_video_format_mgr_instance(), mgr_) << "not the first registry";
    static const pjmedia_video_format_info again = {
        PJMEDIA_FORMAT_I420, "I420", PJMEDIA_COLOR_MODEL_YUV, 12, 3, &apply_nothing};
    // Refused although a replacement would take no extra slot. A caller who means to replace rows
    // must therefore create the manager with at least one slot to spare.
    EXPECT_EQ(pjmedia_register_video_format_info(full, &again), PJ_ETOOMANY);
    EXPECT_NE(pjmedia_get_video_format_info(full, PJMEDIA_FORMAT_I420), &again);
    EXPECT_EQ(pjmedia_video_format_mgr_destroy(full), PJ_SUCCESS);
}

TEST_F(FormatTest, CreationArguments)
{
    pjmedia_video_format_mgr *m = nullptr;
    EXPECT_EQ(pjmedia_video_format_mgr_create(nullptr, 32, 0, &m), PJ_EINVAL);
    // A non-zero third argument is refused.
    EXPECT_EQ(pjmedia_video_format_mgr_create(pool(), 32, 1, &m), PJ_EINVAL);
    // One slot short of the built-ins, so creation itself fails; the out pointer stays null
    // through all three refusals.
    EXPECT_EQ(pjmedia_video_format_mgr_create(pool(), PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT - 1, 0, &m),
              PJ_ETOOMANY);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(pjmedia_video_format_mgr_create(pool(), 32, 0, nullptr), PJ_SUCCESS)
        << "the out pointer is optional";
    // The last field is the layout function. A row without one is refused at registration, before
    // a size query could try to call it.
    static const pjmedia_video_format_info no_layout = {5, "X", 0, 8, 1, nullptr};
    EXPECT_EQ(pjmedia_register_video_format_info(mgr_, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_register_video_format_info(mgr_, &no_layout), PJ_EINVAL);
}

TEST_F(FormatTest, WithoutAGlobalRegistry)
{
    // This only empties the global slot; mgr_ itself lives on until TearDown destroys it.
    pjmedia_video_format_mgr_set_instance(nullptr);
    static const pjmedia_video_format_info row = {5, "X", 0, 8, 1, &apply_nothing};
    // The row is valid but there is no registry to put it in, hence a status other than the
    // PJ_EINVAL given for bad arguments.
    EXPECT_EQ(pjmedia_register_video_format_info(nullptr, &row), PJ_EINVALIDOP);
    EXPECT_EQ(pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420), nullptr);
    pjmedia_format fmt;
    EXPECT_EQ(pjmedia_format_init_video(&fmt, PJMEDIA_FORMAT_I420, 640, 480, 30, 1), PJ_SUCCESS);
    EXPECT_EQ(fmt.det.vid.avg_bps, 0u);
    EXPECT_EQ(pjmedia_format_get_video_frame_size(&fmt), 0xFFFFFFFFu);

    /* The next registry created becomes the global one. */
    pjmedia_video_format_mgr *m = nullptr;
    ASSERT_EQ(pjmedia_video_format_mgr_create(pool(), 32, 0, &m), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_video_format_mgr_instance(), m);
    EXPECT_EQ(pjmedia_video_format_mgr_destroy(m), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_video_format_mgr_instance(), nullptr) << "no dangling global";
}

/* --- format records ----------------------------------------------------- */

TEST_F(FormatTest, DetailAccessorsFollowTheDetailType)
{
    // The zeroed record has neither detail type, so both accessors should treat it as a mismatch.
    pjmedia_format v, a, none = {};
    pjmedia_format_init_video(&v, PJMEDIA_FORMAT_VP8, 640, 360, 30, 1);
    // The bitrate follows from the other arguments: 48000 samples x 2 channels x 16 bits = 1536000
    // bits per second.
    pjmedia_format_init_audio(&a, PJMEDIA_FORMAT_L16, 48000, 2, 16, 20000, 1536000, 1536000);
    EXPECT_EQ(pjmedia_format_get_video_format_detail(&v, PJ_TRUE), &v.det.vid);
    // A mismatch must give null for either value of the second argument; PJ_TRUE is tried here and
    // PJ_FALSE on the audio record below.
    EXPECT_EQ(pjmedia_format_get_audio_format_detail(&v, PJ_TRUE), nullptr);
    EXPECT_EQ(pjmedia_format_get_audio_format_detail(&a, PJ_TRUE), &a.det.aud);
    EXPECT_EQ(pjmedia_format_get_video_format_detail(&a, PJ_FALSE), nullptr);
    EXPECT_EQ(pjmedia_format_get_video_format_detail(&none, PJ_FALSE), nullptr);
    EXPECT_EQ(pjmedia_format_get_audio_format_detail(nullptr, PJ_FALSE), nullptr);
    EXPECT_EQ(a.type, (pj_uint32_t)PJMEDIA_TYPE_AUDIO);
    EXPECT_EQ(v.type, (pj_uint32_t)PJMEDIA_TYPE_VIDEO);

    pjmedia_format copy;
    ASSERT_EQ(pjmedia_format_copy(&copy, &v), PJ_SUCCESS);
    // Compares the whole struct, padding and the unused part of the detail union included, so the
    // copy has to be bytewise.
    EXPECT_EQ(0, memcmp(&copy, &v, sizeof(v)));
    EXPECT_EQ(pjmedia_format_copy(nullptr, &v), PJ_EINVAL);
}

} // namespace
