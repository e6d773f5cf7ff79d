/*
 * Checks the pjmedia audio device layer against scripted drivers instead of real sound hardware. A
 * test fills entries of g_drv and starts the layer over their creator functions; it then compares
 * the ids, device names, statuses and log lines that come back with the script. The fake factories
 * and streams hold little of their own: they read their answers from g_drv and count calls there,
 * so the counts can still be read after a factory is destroyed. The script has to be in place
 * before the layer is initialised or refreshed, because that is when the layer reads the devices.
 * The layer is one global object, so the fixture demands that it is down at the start of a test
 * and takes it down again at the end.
 */
#include "ko_test.h"

#include <pjmedia-audiodev/audiodev.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

/* --- scripted drivers -------------------------------------------------------- */

struct FakeDev
{
    std::string name;
    unsigned in;
    unsigned out;
};

/* What one scripted driver offers and what was asked of it. */
struct FakeDriver
{
    std::string driver = "fake";
    std::vector<FakeDev> devs;
    bool fail_create = false;
    pj_status_t init_status = PJ_SUCCESS;
    pj_status_t refresh_status = PJ_SUCCESS;
    // Compared as a signed int, so the default of -1 matches no device index.
    int info_fail_at = -1;              /* get_dev_info fails at this index */
    bool need_refresh = false;
    // Read once, when the factory is created, to choose its operation table; changing it while the
    // layer is up does not affect a factory already made.
    bool has_refresh = true;
    /* Calls seen. */
    unsigned creates = 0;
    unsigned destroys = 0;
    unsigned refreshes = 0;
    unsigned default_params = 0;
    unsigned info_calls = 0;
    // Copy of the parameters as they arrived in create_stream, so a test can see the ids after the
    // layer has turned global ones into the driver's own.
    pjmedia_aud_param last_create{};
};

// Has to match the number of entries in kFakeCreators; a creator left out of that table would
// become a null pointer.
constexpr unsigned kFakes = 4;
FakeDriver g_drv[kFakes];

struct FakeFactory
{
    // Stays the first member: the layer only knows a pointer to base, and the operations cast that
    // pointer back to the whole FakeFactory.
    pjmedia_aud_dev_factory base;
    FakeDriver *drv;
};

struct FakeStream
{
    // First member for the same reason as in FakeFactory: the stream operations cast the layer's
    // pointer back to FakeStream.
    pjmedia_aud_stream base;
    pjmedia_aud_param param;
};

// Valid only for factories made by create_fake, since the cast relies on base being at the start
// of a FakeFactory.
FakeDriver *drv_of(pjmedia_aud_dev_factory *f)
{
    return reinterpret_cast<FakeFactory *>(f)->drv;
}

// Hands back the ids exactly as the driver received them, counted within that driver. Any shift to
// global ids seen by a test is therefore the layer's work.
pj_status_t fake_get_param(pjmedia_aud_stream *s, pjmedia_aud_param *p)
{
    *p = reinterpret_cast<FakeStream *>(s)->param;
    return PJ_SUCCESS;
}

// Releases the FakeStream allocated in create_stream, so the pointer is dead once this returns.
pj_status_t fake_stream_destroy(pjmedia_aud_stream *s)
{
    delete reinterpret_cast<FakeStream *>(s);
    return PJ_SUCCESS;
}

/* start and the capability operations are left empty on purpose. */
pjmedia_aud_stream_op fake_stream_op = {
    .get_param = &fake_get_param,
    .get_cap = nullptr,
    .set_cap = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .destroy = &fake_stream_destroy,
};

// Builds an operation table from lambdas that capture nothing, as only those convert to plain
// function pointers; their state comes from the factory argument through drv_of. The table starts
// zeroed, so an operation that is not assigned stays null. The casts on the returned statuses give
// each lambda a single return type, which deduction needs where there are several returns.
pjmedia_aud_dev_factory_op make_fake_op(bool with_refresh)
{
    pjmedia_aud_dev_factory_op op{};
    op.init = [](pjmedia_aud_dev_factory *f) { return drv_of(f)->init_status; };
    op.destroy = [](pjmedia_aud_dev_factory *f) {
        // Counted before the delete, because drv_of reads the factory. The counter itself is in
        // g_drv and outlives it.
        ++drv_of(f)->destroys;
        delete reinterpret_cast<FakeFactory *>(f);
        return (pj_status_t)PJ_SUCCESS;
    };
    op.get_dev_count = [](pjmedia_aud_dev_factory *f) {
        return (unsigned)drv_of(f)->devs.size();
    };
    op.get_dev_info = [](pjmedia_aud_dev_factory *f, unsigned i, pjmedia_aud_dev_info *info) {
        FakeDriver *s = drv_of(f);
        ++s->info_calls;
        // The scripted failure comes before the range check and after the count, so a refused call
        // still shows in info_calls.
        if ((int)i == s->info_fail_at)
            return (pj_status_t)PJMEDIA_EAUD_SYSERR;
        if (i >= s->devs.size())
            return (pj_status_t)PJ_EINVAL;
        pj_bzero(info, sizeof(*info));
        std::snprintf(info->name, sizeof(info->name), "%s", s->devs[i].name.c_str());
        /* The whole field, unterminated when the name is that long. */
        std::memcpy(info->driver, s->driver.c_str(),
                    std::min(s->driver.size(), sizeof(info->driver)));
        info->input_count = s->devs[i].in;
        info->output_count = s->devs[i].out;
        info->default_samples_per_sec = 16000;
        return (pj_status_t)PJ_SUCCESS;
    };
    op.default_param = [](pjmedia_aud_dev_factory *f, unsigned i, pjmedia_aud_param *p) {
        FakeDriver *s = drv_of(f);
        ++s->default_params;
        pj_bzero(p, sizeof(*p));
        p->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        // Ids here are indices within this driver, and a direction the device lacks is marked
        // invalid. The index must be below devs.size(), as it is used unchecked.
        p->rec_id = s->devs[i].in ? (pjmedia_aud_dev_index)i : PJMEDIA_AUD_INVALID_DEV;
        p->play_id = s->devs[i].out ? (pjmedia_aud_dev_index)i : PJMEDIA_AUD_INVALID_DEV;
        p->clock_rate = 16000;
        return (pj_status_t)PJ_SUCCESS;
    };
    op.create_stream = [](pjmedia_aud_dev_factory *f, const pjmedia_aud_param *p,
                          pjmedia_aud_rec_cb, pjmedia_aud_play_cb, void *,
                          pjmedia_aud_stream **out) {
        // Saved before the stream is made, so the test sees what the layer passed on, not what the
        // caller asked for.
        drv_of(f)->last_create = *p;
        // Zeroed on creation and given only its operation table and parameters. The drv_idx that
        // the tests read is filled in by the layer.
        FakeStream *s = new FakeStream{};
        s->base.op = &fake_stream_op;
        s->param = *p;
        *out = &s->base;
        return (pj_status_t)PJ_SUCCESS;
    };
    // Without the flag the entry stays null, which is how a driver that does not offer a refresh
    // looks to the layer.
    if (with_refresh)
        op.refresh = [](pjmedia_aud_dev_factory *f) {
            ++drv_of(f)->refreshes;
            return drv_of(f)->refresh_status;
        };
    op.need_refresh = [](pjmedia_aud_dev_factory *f) {
        return (pj_bool_t)drv_of(f)->need_refresh;
    };
    return op;
}

// Both tables are globals because a factory keeps only a pointer to its table and must find it
// there for as long as it lives.
pjmedia_aud_dev_factory_op g_op_refresh = make_fake_op(true);
pjmedia_aud_dev_factory_op g_op_plain = make_fake_op(false);

// A creator receives nothing but the pool factory, so it has no argument that could tell it which
// script to use. The index is a template argument instead, giving each entry of g_drv a function
// of its own.
template <unsigned N>
pjmedia_aud_dev_factory *create_fake(pj_pool_factory *)
{
    FakeDriver &s = g_drv[N];
    // Counted before the scripted failure, so a creator that returns null is still seen as called.
    ++s.creates;
    if (s.fail_create)
        return nullptr;
    FakeFactory *f = new FakeFactory{};
    f->base.op = s.has_refresh ? &g_op_refresh : &g_op_plain;
    f->drv = &s;
    return &f->base;
}

const pjmedia_aud_dev_factory_create_func kFakeCreators[kFakes] = {
    &create_fake<0>, &create_fake<1>, &create_fake<2>, &create_fake<3>};

// Makes n devices with the same channel counts, named by prefix and index: devs("a", 2, 1, 1)
// gives a0 and a1, each with one input and one output.
std::vector<FakeDev> devs(const char *prefix, unsigned n, unsigned in, unsigned out)
{
    std::vector<FakeDev> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back({std::string(prefix) + std::to_string(i), in, out});
    return v;
}

/* --- fixture --------------------------------------------------------------------- */

class AudDevTest : public ko_test::EngineTest
{
protected:
    // The pool factory is null exactly when the layer is down, so it serves as the test for a
    // leftover initialisation. Resetting the scripts also clears the call counters, which would
    // otherwise carry over between tests.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr)
            << "the layer was left initialised";
        for (FakeDriver &s : g_drv)
            s = FakeDriver{};
    }
    void TearDown() override
    {
        // Initialisation is counted, so a test that stopped early may have left more than one
        // level open; shutting down repeats until the pool factory is gone.
        while (pjmedia_aud_subsys_get_pool_factory())
            pjmedia_aud_subsys_shutdown();
        // Restores the built-in driver table for the next test. It has to follow the shutdown,
        // because the table is refused while the layer is up, and the base fixture goes last
        // because the layer refers to cp_.factory until then.
        EXPECT_EQ(pjmedia_aud_subsys_set_drivers(nullptr, 0), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    /* The layer over the first n scripted drivers. */
    pj_status_t init_fakes(unsigned n)
    {
        // The table is set before the initialisation that reads it. The layer must be down at this
        // point, otherwise this call fails and its status is returned without initialising.
        pj_status_t st = pjmedia_aud_subsys_set_drivers(kFakeCreators, n);
        if (st != PJ_SUCCESS)
            return st;
        return pjmedia_aud_subsys_init(&cp_.factory);
    }

    // Turns a failure into the text "status N", so one string comparison can check either a device
    // name or the exact error.
    static std::string name_of(pjmedia_aud_dev_index id)
    {
        pjmedia_aud_dev_info info;
        pj_status_t st = pjmedia_aud_dev_get_info(id, &info);
        if (st != PJ_SUCCESS)
            return "status " + std::to_string(st);
        return info.name;
    }
};

TEST_F(AudDevTest, VirtualDriverGivesOneDeviceThatIsBothDefaults)
{
    // No scripted table is set here, so the built-in one is used. This depends on TearDown having
    // restored it after earlier tests.
    ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_count(), 1u);
    for (pjmedia_aud_dev_index id : {0, -1, -2}) {
        SCOPED_TRACE(id);
        pjmedia_aud_dev_info info;
        ASSERT_EQ(pjmedia_aud_dev_get_info(id, &info), PJ_SUCCESS);
        EXPECT_STREQ(info.name, "default");
        EXPECT_STREQ(info.driver, "virtual");
        EXPECT_EQ(info.input_count, 1u);
        EXPECT_EQ(info.output_count, 1u);
        EXPECT_EQ(info.default_samples_per_sec, 8000u);
        EXPECT_EQ(info.caps, (unsigned)PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
        EXPECT_EQ(info.routes, 0u);
        EXPECT_EQ(info.ext_fmt_cnt, 0u);
    }
    /* The error texts are registered with the runtime. */
    char buf[96];
    pj_str_t s = pj_strerror(PJMEDIA_EAUD_NODEFDEV, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen),
              "Unable to find default audio device (PJMEDIA_EAUD_NODEFDEV)");
}

TEST_F(AudDevTest, InitialisationIsCounted)
{
    g_drv[0].devs = devs("a", 2, 1, 1);
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), &cp_.factory);

    /* A second user changes nothing; the first shutdown leaves it up. */
    pj_pool_factory other = cp_.factory;
    // The second caller's factory is accepted but not adopted: the pointer from the first call
    // stays in use until the last shutdown.
    ASSERT_EQ(pjmedia_aud_subsys_init(&other), PJ_SUCCESS);
    EXPECT_EQ(g_drv[0].creates, 1u);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), &cp_.factory);
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    EXPECT_EQ(g_drv[0].destroys, 0u);
    EXPECT_EQ(pjmedia_aud_dev_count(), 2u);
    EXPECT_EQ(name_of(1), "a1");

    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    EXPECT_EQ(g_drv[0].destroys, 1u);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr);
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
    EXPECT_EQ(name_of(0), "status " + std::to_string(PJMEDIA_EAUD_INIT));

    /* Unbalanced calls. */
    EXPECT_EQ(pjmedia_aud_subsys_shutdown(), PJ_SUCCESS);
    EXPECT_EQ(g_drv[0].destroys, 1u);
    EXPECT_EQ(pjmedia_aud_subsys_init(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr) << "a refused init counts nothing";

    /* The table is fixed while the layer is up. */
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_subsys_set_drivers(kFakeCreators, 2), PJ_EINVALIDOP);
    // The answer is PJ_EINVAL rather than PJ_EINVALIDOP although the layer is up, so the size is
    // judged first. The array has only four entries, so the call must be refused before it reads
    // them.
    EXPECT_EQ(pjmedia_aud_subsys_set_drivers(kFakeCreators, 17), PJ_EINVAL);
}

/* Three drivers: an output-only device, an input-only one and a full
 * duplex one in the first; nothing with input in the second; one full
 * duplex device in the third. */
struct ResolveCase
{
    const char *name;
    pjmedia_aud_dev_index id;
    pj_status_t status;
    // Null in the rows that expect an error; the name is then not compared.
    const char *device;
};

// Found by GoogleTest through argument lookup, so a failing case is reported by its name instead
// of a dump of its bytes.
void PrintTo(const ResolveCase &c, std::ostream *os)
{
    *os << c.name;
}

const ResolveCase kResolveCases[] = {
    {"default_capture_first_input", -1, PJ_SUCCESS, "a1"},
    {"default_playback_first_output", -2, PJ_SUCCESS, "a0"},
    {"invalid_is_an_argument_error", -3, PJ_EINVAL, nullptr},
    {"other_negative", -4, PJMEDIA_EAUD_INVDEV, nullptr},
    {"global_0", 0, PJ_SUCCESS, "a0"},
    {"global_2", 2, PJ_SUCCESS, "a2"},
    {"second_driver_first", 3, PJ_SUCCESS, "b0"},
    {"third_driver", 5, PJ_SUCCESS, "c0"},
    {"at_the_count", 6, PJMEDIA_EAUD_INVDEV, nullptr},
    {"at_64", 64, PJMEDIA_EAUD_INVDEV, nullptr},
    {"far_out", 0x10000, PJMEDIA_EAUD_INVDEV, nullptr},
};

class AudDevResolve : public AudDevTest, public ::testing::WithParamInterface<ResolveCase>
{
};

TEST_P(AudDevResolve, IdNamesTheDevice)
{
    // Ids run through the drivers in order: a0 to a2 are 0 to 2, b0 and b1 are 3 and 4, c0 is 5,
    // and 6 is the first id outside. a0 has no input, so the capture default moves on to a1, while
    // the playback default is a0 itself.
    g_drv[0].devs = {{"a0", 0, 2}, {"a1", 1, 0}, {"a2", 1, 1}};
    g_drv[1].devs = devs("b", 2, 0, 1);
    g_drv[2].devs = devs("c", 1, 1, 1);
    ASSERT_EQ(init_fakes(3), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_dev_count(), 6u);

    const ResolveCase &c = GetParam();
    pjmedia_aud_dev_info info;
    ASSERT_EQ(pjmedia_aud_dev_get_info(c.id, &info), c.status);
    if (c.device) {
        EXPECT_STREQ(info.name, c.device);
    }

    /* default_param resolves the same way and hands back global ids. */
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(c.id, &p), c.status);
    if (c.status == PJ_SUCCESS) {
        // A default id has to come back as the real id of the device it stands for: -1 becomes 1
        // for a1 and -2 becomes 0 for a0.
        pjmedia_aud_dev_index global = c.id;
        if (c.id == -1)
            global = 1;
        if (c.id == -2)
            global = 0;
        // The driver answers with its own index, so the layer must add the devices before it: for
        // id 5 the driver says 0 and the caller must see 5. A missing direction must stay invalid
        // and not be shifted.
        EXPECT_EQ(p.rec_id, info.input_count ? global : PJMEDIA_AUD_INVALID_DEV);
        EXPECT_EQ(p.play_id, info.output_count ? global : PJMEDIA_AUD_INVALID_DEV);
    }
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, AudDevResolve, ::testing::ValuesIn(kResolveCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(AudDevTest, DefaultsComeFromTheFirstDriverThatHasOne)
{
    /* No input in the first driver: the capture default is the second
     * driver's device, as a global id past the first driver's. */
    g_drv[0].devs = devs("a", 3, 0, 1);
    g_drv[1].devs = {{"b0", 0, 1}, {"b1", 2, 0}};
    ASSERT_EQ(init_fakes(2), PJ_SUCCESS);
    EXPECT_EQ(name_of(-1), "b1");
    EXPECT_EQ(name_of(-2), "a0");
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(-1, &p), PJ_SUCCESS);
    // b1 is index 1 in its driver and three devices come before it, so its global id is 3 + 1 = 4.
    EXPECT_EQ(p.rec_id, 4);
    EXPECT_EQ(p.play_id, PJMEDIA_AUD_INVALID_DEV);

    // The layer has to go down first, or init_fakes could not replace the driver table.
    pjmedia_aud_subsys_shutdown();
    g_drv[0] = FakeDriver{};
    g_drv[0].devs = devs("a", 2, 0, 1);
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    EXPECT_EQ(name_of(-1), "status " + std::to_string(PJMEDIA_EAUD_NODEFDEV));
}

TEST_F(AudDevTest, CallsBeforeInitialisation)
{
    pjmedia_aud_dev_info info;
    pjmedia_aud_param p{};
    EXPECT_EQ(pjmedia_aud_dev_get_info(0, &info), PJMEDIA_EAUD_INIT);
    EXPECT_EQ(pjmedia_aud_dev_default_param(-1, &p), PJMEDIA_EAUD_INIT);
    // The argument checks come before the check for a running layer, so a bad id or a null result
    // pointer gives PJ_EINVAL even here.
    EXPECT_EQ(pjmedia_aud_dev_get_info(-3, &info), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_dev_get_info(0, nullptr), PJ_EINVAL);
    // With a valid direction the parameters pass, which leaves the missing initialisation as the
    // reason for the error.
    p.dir = PJMEDIA_DIR_CAPTURE;
    pjmedia_aud_stream *s = nullptr;
    EXPECT_EQ(pjmedia_aud_stream_create(&p, nullptr, nullptr, nullptr, &s), PJMEDIA_EAUD_INIT);
    EXPECT_EQ(pjmedia_aud_dev_need_refresh(), PJ_FALSE);
    EXPECT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
}

TEST_F(AudDevTest, InvalidIdReachesNoDriver)
{
    g_drv[0].devs = devs("a", 1, 1, 1);
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    pjmedia_aud_param p;
    EXPECT_EQ(pjmedia_aud_dev_default_param(-3, &p), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_dev_default_param(0, nullptr), PJ_EINVAL);
    // The status alone would not show who refused the call; the zero count shows that the driver
    // was not asked.
    EXPECT_EQ(g_drv[0].default_params, 0u);
}

/* The global list holds 64 devices; what does not fit is left out with a
 * line saying how many. */
struct CutCase
{
    const char *name;
    std::vector<unsigned> counts;       /* devices per driver */
    unsigned registered;
    std::vector<unsigned> left_out;     /* per line logged, in order */
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

const CutCase kCutCases[] = {
    {"exactly_64", {64}, 64, {}},
    {"one_over", {65}, 64, {1}},
    {"ten_then_seventy", {10, 70}, 64, {16}},
    {"full_then_more", {10, 70, 5}, 64, {16, 5}},
};

class AudDevCut : public AudDevTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(AudDevCut, ListStopsAt64)
{
    const CutCase &c = GetParam();
    // Driver i gets the letter 'a' + i as its prefix, so a device name tells which driver it came
    // from. A row may list at most kFakes drivers.
    for (size_t i = 0; i < c.counts.size(); ++i)
        g_drv[i].devs = devs(std::string(1, (char)('a' + i)).c_str(), c.counts[i], 1, 1);
    ASSERT_EQ(init_fakes((unsigned)c.counts.size()), PJ_SUCCESS);
    // With 10 and 70 devices, 54 of the second driver's fit and 16 are left out. A third driver
    // with 5 then finds the list full and loses all of them, in a log line of its own.
    EXPECT_EQ(pjmedia_aud_dev_count(), c.registered);

    std::vector<unsigned> logged;
    for (const auto &l : log_.lines()) {
        unsigned n;
        const char *at = std::strstr(l.text.c_str(), " device(s) cannot be registered");
        if (!at)
            continue;
        // The number stands just before the matched text, so the scan walks back over its digits,
        // stopping at the start of the line. Whatever the log puts in front does not matter.
        const char *start = at;
        while (start > l.text.c_str() && start[-1] >= '0' && start[-1] <= '9')
            --start;
        ASSERT_EQ(std::sscanf(start, "%u device(s) cannot be registered because there are "
                                     "too many devices", &n), 1);
        EXPECT_EQ(l.level, 4);
        logged.push_back(n);
    }
    EXPECT_EQ(logged, c.left_out);

    /* The last entry names the last device that fitted; 64 is outside. */
    unsigned before = 0;
    size_t drv = 0;
    // Finds the driver that owns id 63 by skipping those that end before it. For 10, 70 and 5
    // devices it skips the first ten and stops at the second driver, whose index 63 - 10 = 53
    // gives the name b53.
    while (drv + 1 < c.counts.size() && before + c.counts[drv] < 64)
        before += c.counts[drv++];
    std::string last = std::string(1, (char)('a' + drv)) + std::to_string(63 - before);
    EXPECT_EQ(name_of(63), last);
    EXPECT_EQ(name_of(64), "status " + std::to_string(PJMEDIA_EAUD_INVDEV));
}

INSTANTIATE_TEST_SUITE_P(Table, AudDevCut, ::testing::ValuesIn(kCutCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(AudDevTest, RefreshRebuildsTheListWithTheSameFactories)
{
    g_drv[0].driver = "first";
    g_drv[0].devs = devs("a", 2, 1, 1);
    g_drv[1].driver = "second";
    g_drv[1].devs = devs("b", 1, 1, 1);
    ASSERT_EQ(init_fakes(2), PJ_SUCCESS);
    EXPECT_EQ(name_of(2), "b0");
    // Only the increase is compared, so the test does not depend on where the counter stands.
    const unsigned count_before = pjmedia_aud_dev_refresh_count();

    /* The first driver gains a device: the second one's moves up. */
    g_drv[0].devs = devs("a", 3, 1, 1);
    // The fake refresh only counts calls, so the new list comes from the layer asking again for
    // device counts and descriptions.
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_refresh_count(), count_before + 1);
    EXPECT_EQ(pjmedia_aud_dev_count(), 4u);
    EXPECT_EQ(name_of(2), "a2");
    EXPECT_EQ(name_of(3), "b0");
    EXPECT_EQ(g_drv[0].refreshes, 1u);
    EXPECT_EQ(g_drv[1].refreshes, 1u);
    EXPECT_EQ(g_drv[0].creates + g_drv[1].creates, 2u) << "no factory is made again";

    /* A failing refresh is logged and the loop goes on; the driver's
     * devices are still registered. */
    g_drv[0].refresh_status = PJMEDIA_EAUD_SYSERR;
    g_drv[1].devs = devs("b", 2, 1, 1);
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Unable to refresh device list for first"));
    EXPECT_TRUE(log_.contains("Unknown error from audio driver"));
    // Three devices of the first driver, despite its failed refresh, and two of the second make
    // five, so b1 is at id 4.
    EXPECT_EQ(pjmedia_aud_dev_count(), 5u);
    EXPECT_EQ(name_of(4), "b1");

    /* A device that cannot be described at refresh takes its driver out
     * of the list (its factory is destroyed, never reached again). */
    g_drv[0].refresh_status = PJ_SUCCESS;
    g_drv[0].devs = devs("a", 3, 0, 1);    /* the walk goes past the first */
    g_drv[0].info_fail_at = 1;
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(g_drv[0].destroys, 1u);
    // The first driver's other devices go too, even a0, which could be described. The second
    // driver's two close the gap and start at id 0.
    EXPECT_EQ(pjmedia_aud_dev_count(), 2u);
    EXPECT_EQ(name_of(0), "b0");
    EXPECT_EQ(name_of(-1), "b0");
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    // Four refreshes have run by now. The third one removed the driver, so the fourth must not add
    // to the count.
    EXPECT_EQ(g_drv[0].refreshes, 3u) << "a cleared driver is not asked again";
}

TEST_F(AudDevTest, NeedRefreshAsksEveryDriverInOrder)
{
    g_drv[0].driver = "first";
    g_drv[0].devs = devs("a", 1, 1, 1);
    g_drv[1].driver = "second";
    g_drv[1].devs = devs("b", 1, 1, 1);
    g_drv[2].driver = "third";
    g_drv[2].devs = devs("c", 1, 1, 1);
    ASSERT_EQ(init_fakes(3), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_need_refresh(), PJ_FALSE);

    g_drv[1].need_refresh = true;
    g_drv[2].need_refresh = true;
    EXPECT_EQ(pjmedia_aud_dev_need_refresh(), PJ_TRUE);
    EXPECT_EQ(log_.count("pjmedia_aud_dev_need_refresh: driver second(index 1) needs to refresh "
                         "device list."), 1u);
    // The third driver wants a refresh as well, but only the first one found in table order is
    // named in the log.
    EXPECT_FALSE(log_.contains("third(index 2)"));

    /* The virtual driver has no such operation. */
    pjmedia_aud_subsys_shutdown();
    ASSERT_EQ(pjmedia_aud_subsys_set_drivers(nullptr, 0), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_need_refresh(), PJ_FALSE);
}

TEST_F(AudDevTest, RefreshWithoutTheOperationStillRegisters)
{
    // Set before init_fakes, because the operation table is chosen when the factory is created.
    g_drv[0].has_refresh = false;
    g_drv[0].devs = devs("a", 1, 1, 1);
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    g_drv[0].devs = devs("a", 2, 1, 1);
    ASSERT_EQ(pjmedia_aud_dev_refresh(), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_count(), 2u);
}

TEST_F(AudDevTest, FailingDriversAreClearedAndTheRestServe)
{
    g_drv[0].fail_create = true;
    g_drv[1].init_status = PJMEDIA_EAUD_NOTREADY;
    g_drv[1].devs = devs("b", 1, 1, 1);
    // The first device of this driver can be described and the second cannot, which is enough to
    // drop the whole driver.
    g_drv[2].info_fail_at = 1;
    g_drv[2].devs = devs("c", 2, 0, 1);
    g_drv[3].devs = devs("d", 1, 1, 1);
    ASSERT_EQ(init_fakes(4), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_count(), 1u);
    // Dropped drivers leave no holes in the numbering: the fourth driver's device gets id 0 and is
    // the capture default too.
    EXPECT_EQ(name_of(0), "d0");
    EXPECT_EQ(name_of(-1), "d0");
    /* Made and then destroyed by the layer: the failing init and the
     * device that could not be described. */
    EXPECT_EQ(g_drv[1].destroys, 1u);
    EXPECT_EQ(g_drv[2].destroys, 1u);
    pjmedia_aud_subsys_shutdown();
    EXPECT_EQ(g_drv[1].destroys, 1u) << "a cleared driver is not destroyed twice";
    EXPECT_EQ(g_drv[3].destroys, 1u);
}

TEST_F(AudDevTest, NoDeviceAtAllLeavesTheLayerDown)
{
    struct Case
    {
        const char *name;
        bool fail_create;
        pj_status_t init_status;
        pj_status_t expect;
    } cases[] = {
        {"no_factory", true, PJ_SUCCESS, PJ_EUNKNOWN},
        {"init_fails", false, PJMEDIA_EAUD_NOTREADY, PJMEDIA_EAUD_NOTREADY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a fresh script. It also needs the failed initialisation before it
        // to have left the layer down, since init_fakes sets the table again.
        g_drv[0] = FakeDriver{};
        g_drv[0].fail_create = c.fail_create;
        g_drv[0].init_status = c.init_status;
        g_drv[0].devs = devs("a", 1, 1, 1);
        EXPECT_EQ(init_fakes(1), c.expect);
        EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr);
        pjmedia_aud_dev_info info;
        EXPECT_EQ(pjmedia_aud_dev_get_info(0, &info), PJMEDIA_EAUD_INIT);
    }
}

TEST_F(AudDevTest, DriverNameIsCutAtByte31)
{
    // Forty characters overfill the driver field, so the fake leaves it without a terminator and
    // the layer has to end the name itself. The text searched for has fixed words on both sides of
    // the name, so it matches exactly 31 characters, no more and no fewer.
    g_drv[0].driver = std::string(40, 'x');
    g_drv[0].devs = devs("a", 1, 1, 1);
    g_drv[0].need_refresh = true;
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_aud_dev_need_refresh(), PJ_TRUE);
    EXPECT_TRUE(log_.contains("driver " + std::string(31, 'x') + "(index 0)"));
}

/* --- streams ---------------------------------------------------------------------- */

struct CreateCase
{
    const char *name;
    pj_uint32_t dir;
    pjmedia_aud_dev_index rec_id;
    pjmedia_aud_dev_index play_id;
    pj_status_t status;
    // In rows that expect an error this and the two ids below are not looked at; the test returns
    // before it uses them.
    unsigned driver;                    /* that got the stream */
    pjmedia_aud_dev_index local_rec;    /* as the driver saw them */
    pjmedia_aud_dev_index local_play;
};

void PrintTo(const CreateCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Driver 0: a0 capture only, a1 both; driver 1: b0, b1 both. */
const CreateCase kCreateCases[] = {
    {"capture_default", PJMEDIA_DIR_CAPTURE, -1, 7, PJ_SUCCESS, 0, 0, 7},
    {"any_negative_is_the_default", PJMEDIA_DIR_CAPTURE, -3, -3, PJ_SUCCESS, 0, 0, -3},
    {"playback_default", PJMEDIA_DIR_PLAYBACK, 9, -5, PJ_SUCCESS, 0, 9, 1},
    {"both_on_second_driver", PJMEDIA_DIR_CAPTURE_PLAYBACK, 3, 2, PJ_SUCCESS, 1, 1, 0},
    {"both_across_drivers", PJMEDIA_DIR_CAPTURE_PLAYBACK, 1, 2, PJMEDIA_EAUD_INVDEV, 0, 0, 0},
    {"unknown_device", PJMEDIA_DIR_PLAYBACK, 0, 4, PJMEDIA_EAUD_INVDEV, 0, 0, 0},
    {"no_direction", PJMEDIA_DIR_NONE, 0, 0, PJ_EINVAL, 0, 0, 0},
    {"direction_4", 4, 0, 0, PJ_EINVAL, 0, 0, 0},
};

class AudStreamCreate : public AudDevTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(AudStreamCreate, ResolvesToOneDriver)
{
    // Global ids are 0 and 1 for a0 and a1, 2 and 3 for b0 and b1. Playback by default therefore
    // lands on a1, as a0 has no output, and ids 3 and 2 reach the second driver as 1 and 0. An id
    // for a direction that is not asked for, such as play id 7 in a capture, passes through
    // unchanged.
    g_drv[0].devs = {{"a0", 1, 0}, {"a1", 1, 1}};
    g_drv[1].devs = devs("b", 2, 1, 1);
    ASSERT_EQ(init_fakes(2), PJ_SUCCESS);

    const CreateCase &c = GetParam();
    pjmedia_aud_param p{};
    p.dir = c.dir;
    p.rec_id = c.rec_id;
    p.play_id = c.play_id;
    p.clock_rate = 16000;
    pjmedia_aud_stream *s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, nullptr, nullptr, &s), c.status);
    if (c.status != PJ_SUCCESS) {
        // A failed create must leave the caller's pointer as it was, so it is still null.
        EXPECT_EQ(s, nullptr);
        return;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->drv_idx, c.driver);
    const pjmedia_aud_param &seen = g_drv[c.driver].last_create;
    EXPECT_EQ(seen.rec_id, c.local_rec);
    EXPECT_EQ(seen.play_id, c.local_play);
    EXPECT_EQ(seen.clock_rate, 16000u);

    /* get_param gives global ids back; negative ones stay. */
    pjmedia_aud_param back;
    ASSERT_EQ(pjmedia_aud_stream_get_param(s, &back), PJ_SUCCESS);
    // Mirrors the layer's conversion: two devices come before the second driver, so its index 1
    // becomes 3. Negative ids name no device and are not shifted.
    auto global = [&](pjmedia_aud_dev_index local) {
        return local < 0 ? local : local + (c.driver == 1 ? 2 : 0);
    };
    EXPECT_EQ(back.rec_id, global(c.local_rec));
    EXPECT_EQ(back.play_id, global(c.local_play));
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Table, AudStreamCreate, ::testing::ValuesIn(kCreateCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(AudDevTest, StreamWrappersGuardTheirTable)
{
    g_drv[0].devs = devs("a", 1, 1, 1);
    ASSERT_EQ(init_fakes(1), PJ_SUCCESS);
    pjmedia_aud_param p{};
    // The ids stay at zero, which names the only device, and it can do both directions.
    p.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
    pjmedia_aud_stream *s = nullptr;
    EXPECT_EQ(pjmedia_aud_stream_create(nullptr, nullptr, nullptr, nullptr, &s), PJ_EINVAL);
    EXPECT_EQ(pjmedia_aud_stream_create(&p, nullptr, nullptr, nullptr, nullptr), PJ_EINVAL);
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, nullptr, nullptr, &s), PJ_SUCCESS);

    /* Empty entries are not supported; a missing stream or table is a
     * missing object. */
    unsigned v = 0;
    // These entries are null in fake_stream_op, so the layer must check each one before calling
    // it.
    EXPECT_EQ(pjmedia_aud_stream_start(s), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_aud_stream_stop(s), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_EC, &v), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_EC, &v), PJ_ENOTSUP);
    // A stream with no operation table at all, as opposed to one whose table has empty entries.
    pjmedia_aud_stream bare{};
    pjmedia_aud_param back;
    EXPECT_EQ(pjmedia_aud_stream_get_param(&bare, &back), PJ_EBUG);
    // Here a null stream counts as a bad argument, unlike in the calls below, which answer PJ_EBUG
    // for a null stream and for a missing table alike.
    EXPECT_EQ(pjmedia_aud_stream_get_param(nullptr, &back), PJ_EINVAL);
    // The cast gives both list elements the same type, which the loop's initialiser list needs.
    // Destroying bare has to fail without freeing it, as it is on the stack.
    for (pjmedia_aud_stream *x : {&bare, (pjmedia_aud_stream *)nullptr}) {
        EXPECT_EQ(pjmedia_aud_stream_start(x), PJ_EBUG);
        EXPECT_EQ(pjmedia_aud_stream_stop(x), PJ_EBUG);
        EXPECT_EQ(pjmedia_aud_stream_destroy(x), PJ_EBUG);
        EXPECT_EQ(pjmedia_aud_stream_get_cap(x, PJMEDIA_AUD_DEV_CAP_EC, &v), PJ_EBUG);
        EXPECT_EQ(pjmedia_aud_stream_set_cap(x, PJMEDIA_AUD_DEV_CAP_EC, &v), PJ_EBUG);
    }
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

} // namespace
