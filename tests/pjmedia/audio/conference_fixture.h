/* The bridge tests' ports and fixture: a port that plays samples from a
 * generator and keeps what it is given, and a bridge with helpers that run
 * a tick or put a captured frame through the master port. */
#ifndef KO_TEST_CONFERENCE_FIXTURE_H
#define KO_TEST_CONFERENCE_FIXTURE_H

#include "ko_test.h"

#include <pjmedia/audio/conference.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace conf_test {

/* A media port: get_frame gives gen(n) for its n-th sample (all channels
 * counted), put_frame keeps the audio samples, types and timestamps. */
class TestPort
{
public:
    TestPort(const char *name, unsigned rate, unsigned channels, unsigned spf)
        : name_(name), spf_(spf)
    {
        std::memset(&base_, 0, sizeof(base_));
        // pj_str only wraps the characters, so they are taken from name_, which lives as long as
        // the port.
        pj_str_t n = pj_str(const_cast<char *>(name_.c_str()));
        pjmedia_port_info_init(&base_.info, &n, PJMEDIA_FOURCC('T', 'E', 'S', 'T'), rate,
                               channels, 16, spf);
        base_.port_data.pdata = this;
        base_.get_frame = &get_frame_cb;
        base_.put_frame = &put_frame_cb;
    }
    // base_ holds this in pdata, so the callbacks of a copy would reach the original.
    TestPort(const TestPort &) = delete;
    TestPort &operator=(const TestPort &) = delete;

    pjmedia_port *port() { return &base_; }
    unsigned spf() const { return spf_; }

    // n runs on across frames, so a generator gives one unbroken signal over many ticks.
    std::function<pj_int16_t(unsigned long n)> gen = [](unsigned long) { return 0; };
    // Any other value makes get_frame return it at once: gets still rises but produced doesn't, so
    // the signal later resumes where it stopped.
    pj_status_t get_status = PJ_SUCCESS;
    pjmedia_frame_type get_type = PJMEDIA_FRAME_TYPE_AUDIO;
    /* Runs inside put_frame, before the frame is kept. */
    std::function<void(const pjmedia_frame &)> on_put;

    unsigned long produced = 0;
    unsigned gets = 0;
    std::vector<pj_int16_t> got;
    std::vector<pjmedia_frame_type> types;
    std::vector<pj_uint64_t> stamps;
    // Held while got, types and stamps are appended to; gets and produced are changed without it.
    std::mutex record_mx;

private:
    static TestPort *of(pjmedia_port *p) { return static_cast<TestPort *>(p->port_data.pdata); }

    static pj_status_t get_frame_cb(pjmedia_port *p, pjmedia_frame *f)
    {
        TestPort *t = of(p);
        ++t->gets;
        if (t->get_status != PJ_SUCCESS)
            return t->get_status;
        const unsigned n = t->spf();
        // Checked before generating, so a refused frame uses up no samples; an spf of 320 needs
        // 640 bytes.
        if (f->capacity < n * sizeof(pj_int16_t))
            return PJ_ETOOSMALL;
        pj_int16_t *s = static_cast<pj_int16_t *>(f->buf);
        for (unsigned i = 0; i < n; ++i)
            s[i] = t->gen(t->produced++);
        f->size = n * sizeof(pj_int16_t);
        f->type = t->get_type;
        return PJ_SUCCESS;
    }

    static pj_status_t put_frame_cb(pjmedia_port *p, pjmedia_frame *f)
    {
        TestPort *t = of(p);
        // Runs before the lock is taken, so a hook that waits doesn't hold up another put's
        // recording.
        if (t->on_put)
            t->on_put(*f);
        /* Ticks and captured frames may write a port at once. */
        std::lock_guard<std::mutex> g(t->record_mx);
        // A frame that isn't audio leaves a type and a stamp but no samples, so the length of got
        // doesn't tell how many frames came.
        t->types.push_back(f->type);
        t->stamps.push_back(f->timestamp.u64);
        if (f->type == PJMEDIA_FRAME_TYPE_AUDIO) {
            const pj_int16_t *s = static_cast<const pj_int16_t *>(f->buf);
            t->got.insert(t->got.end(), s, s + f->size / sizeof(pj_int16_t));
        }
        return PJ_SUCCESS;
    }

    std::string name_;
    unsigned spf_;
    pjmedia_port base_;
};

struct Tick
{
    pj_status_t status;
    pjmedia_frame_type type;
    std::vector<pj_int16_t> samples;
};

// A test calls make() first, since the other helpers use the conf_, master_, rate_ and spf_ it
// sets. tick() then pulls one frame from the master port and put() pushes one into it.
class ConfTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        if (conf_) {
            EXPECT_EQ(pjmedia_conf_destroy(conf_), PJ_SUCCESS);
        }
        conf_ = nullptr;
        // Freed only after the bridge is destroyed, since the bridge was given the address of each
        // port's base_.
        ports_.clear();
        EngineTest::TearDown();
    }

    void make(unsigned rate, unsigned channels, unsigned spf, unsigned options,
              const pj_uint32_t *reset = nullptr, unsigned slots = 8)
    {
        rate_ = rate;
        spf_ = spf;
        // The no-device option is added whatever the test passes, so the bridge is driven by the
        // test's own calls to the master port.
        ASSERT_EQ(pjmedia_conf_create(pool(), slots, rate, channels, spf, 16,
                                      options | PJMEDIA_CONF_NO_DEVICE, reset, &conf_),
                  PJ_SUCCESS);
        master_ = pjmedia_conf_get_master_port(conf_);
        ASSERT_NE(master_, nullptr);
    }

    /* A port the fixture keeps, in a slot of the bridge. */
    TestPort *add(const char *name, unsigned rate, unsigned channels, unsigned spf,
                  unsigned *slot)
    {
        // Held by pointer so that a growing vector doesn't move a TestPort whose address the
        // bridge has.
        ports_.push_back(std::make_unique<TestPort>(name, rate, channels, spf));
        TestPort *t = ports_.back().get();
        EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), t->port(), nullptr, slot), PJ_SUCCESS);
        return t;
    }
    /* A constant source of the bridge's format. */
    TestPort *source(const char *name, const pj_int16_t *value, unsigned *slot)
    {
        TestPort *t = add(name, rate_, PJMEDIA_PIA_CCNT(&master_->info), spf_, slot);
        // Reads through the pointer for each sample, so a test can change the value between ticks;
        // the variable must last as long as the port is pulled.
        t->gen = [value](unsigned long) { return *value; };
        return t;
    }

    void connect(unsigned src, unsigned sink)
    {
        ASSERT_EQ(pjmedia_conf_connect_port(conf_, src, sink, 0), PJ_SUCCESS);
    }

    Tick tick()
    {
        Tick t;
        // A non-zero fill, so samples the bridge leaves unwritten don't pass for silence.
        std::vector<pj_int16_t> buf(spf_, 0x5555);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = buf.size() * sizeof(pj_int16_t);
        f.timestamp.u64 = now_;
        // spf_ counts all channels while the timestamp counts per channel: 320 samples in stereo
        // advance now_ by 160.
        now_ += spf_ / PJMEDIA_PIA_CCNT(&master_->info);
        t.status = pjmedia_port_get_frame(master_, &f);
        t.type = f.type;
        EXPECT_EQ(f.size, buf.size() * sizeof(pj_int16_t));
        t.samples = buf;
        return t;
    }

    // Takes its own copy, since the frame needs a writable buffer and the caller's samples should
    // stay as they were.
    pj_status_t put(std::vector<pj_int16_t> samples, pj_uint64_t timestamp = 0)
    {
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = samples.data();
        f.size = samples.size() * sizeof(pj_int16_t);
        f.capacity = f.size;
        f.timestamp.u64 = timestamp;
        return pjmedia_port_put_frame(master_, &f);
    }

    pjmedia_conf *conf_ = nullptr;
    pjmedia_port *master_ = nullptr;
    unsigned rate_ = 0;
    unsigned spf_ = 0;
    pj_uint64_t now_ = 0;
    std::vector<std::unique_ptr<TestPort>> ports_;
};

} // namespace conf_test

#endif
