/* The bridge across threads: a removal waits for a tick inside the port's
 * put_frame, a port may remove itself from there, and ticks, captured
 * frames and slot changes run at once (the sanitizers judge). */
#include "conference_fixture.h"

#include "conference_int.h"

#include <pjmedia/ko_thread.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

void register_thread()
{
    ASSERT_EQ(register_external_thread(), PJ_SUCCESS);
}

pj_status_t tick_on(pjmedia_port *master, unsigned spf, pj_uint64_t ts)
{
    std::vector<pj_int16_t> buf(spf);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.buf = buf.data();
    f.capacity = buf.size() * sizeof(pj_int16_t);
    f.timestamp.u64 = ts;
    return pjmedia_port_get_frame(master, &f);
}

pj_status_t put_on(pjmedia_port *master, unsigned spf, pj_int16_t v)
{
    std::vector<pj_int16_t> buf(spf, v);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = buf.data();
    f.size = f.capacity = buf.size() * sizeof(pj_int16_t);
    return pjmedia_port_put_frame(master, &f);
}

/* The tick calls the sink's put_frame with the mutex released; removing
 * the sink meanwhile returns only after that call is over, so the port
 * can be freed at once. Ports of the bridge's format and of another
 * frame size (the transmit buffer's loop). */
TEST_F(ConfTest, RemovalWaitsForATickInsideThePort)
{
    for (unsigned sink_spf : {320u, 160u}) {
        SCOPED_TRACE(sink_spf);
        make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
        const pj_int16_t va = 100;
        unsigned a = 0, s = 0;
        source("a", &va, &a);
        auto *sink = new TestPort("sink", 16000, 1, sink_spf);
        ASSERT_EQ(pjmedia_conf_add_port(conf_, pool(), sink->port(), nullptr, &s), PJ_SUCCESS);
        connect(a, s);

        std::atomic<int> order{0}, put_done{0}, remove_done{0};
        std::atomic<bool> inside{false};
        std::promise<void> go;
        std::shared_future<void> go_f = go.get_future().share();
        sink->on_put = [&](const pjmedia_frame &) {
            if (inside.exchange(true))
                return;
            go_f.wait();
            put_done = ++order;
        };
        std::thread ticker([&] {
            register_thread();
            EXPECT_EQ(tick_on(master_, 320, 0), PJ_SUCCESS);
        });
        while (!inside)
            std::this_thread::yield();
        std::thread remover([&] {
            register_thread();
            EXPECT_EQ(pjmedia_conf_remove_port(conf_, s), PJ_SUCCESS);
            remove_done = ++order;
        });
        /* Either the removal says it waits, or it came back too early. */
        while (!log_.contains("Removing port 2 waits for its writers") && !remove_done)
            std::this_thread::yield();
        EXPECT_EQ(remove_done.load(), 0);
        go.set_value();
        remover.join();
        delete sink;
        ticker.join();
        EXPECT_LT(put_done.load(), remove_done.load());

        EXPECT_EQ(pjmedia_conf_destroy(conf_), PJ_SUCCESS);
        conf_ = nullptr;
        ports_.clear();
        log_.clear();
    }
}

/* A port that leaves the bridge from within its own put_frame does not
 * wait for itself. */
TEST_F(ConfTest, PortRemovesItselfFromItsPutFrame)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t va = 100;
    unsigned a = 0, s = 0;
    source("a", &va, &a);
    TestPort *sink = add("sink", 16000, 1, 160, &s);
    connect(a, s);
    int calls = 0;
    sink->on_put = [&](const pjmedia_frame &) {
        if (calls++ == 0) {
            EXPECT_EQ(pjmedia_conf_remove_port(conf_, s), PJ_SUCCESS);
        }
    };
    tick();
    /* Two port frames were due; the second is not sent once the slot went. */
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(conf_->ports[s], nullptr);
    tick();
    EXPECT_EQ(calls, 1);
}

/* Playback ticks, capture puts and a third thread that removes and adds
 * ports, reconnects them and finally removes slot 0, at once. */
TEST_F(ConfTest, TicksCapturesAndSlotChangesRunAtOnce)
{
    for (unsigned options : {0u, (unsigned)PJMEDIA_CONF_MASTER_PUSH}) {
        SCOPED_TRACE(options);
        make(16000, 1, 320, options);
        const pj_int16_t va = 100;
        unsigned a = 0, s = 0, o = 0;
        source("a", &va, &a);
        TestPort *sink = add("sink", 16000, 1, 320, &s);
        TestPort *odd = add("odd", 8000, 1, 160, &o);
        connect(a, 0);
        connect(0, s);
        connect(0, o);
        connect(a, o);

        const int kRounds = 300;
        std::atomic<int> gone{0};
        std::thread playback([&] {
            register_thread();
            for (int i = 0; i < kRounds; ++i)
                EXPECT_EQ(tick_on(master_, 320, (pj_uint64_t)i * 320), PJ_SUCCESS);
        });
        std::thread capture([&] {
            register_thread();
            for (int i = 0; i < kRounds; ++i) {
                pj_status_t st = put_on(master_, 320, (pj_int16_t)i);
                if (st == PJ_EGONE)
                    ++gone;
                else
                    EXPECT_EQ(st, PJ_SUCCESS);
            }
        });
        std::thread changes([&] {
            register_thread();
            for (int i = 0; i < kRounds / 3; ++i) {
                unsigned slot = 0;
                EXPECT_EQ(pjmedia_conf_remove_port(conf_, s), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), sink->port(), nullptr, &slot),
                          PJ_SUCCESS);
                s = slot;
                EXPECT_EQ(pjmedia_conf_connect_port(conf_, 0, s, 0), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_conf_disconnect_port(conf_, a, o), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_conf_connect_port(conf_, a, o, 0), PJ_SUCCESS);
            }
            EXPECT_EQ(pjmedia_conf_remove_port(conf_, 0), PJ_SUCCESS);
        });
        changes.join();
        playback.join();
        capture.join();
        EXPECT_EQ(put_on(master_, 320, 1), PJ_EGONE);
        EXPECT_FALSE(odd->got.empty());

        EXPECT_EQ(pjmedia_conf_destroy(conf_), PJ_SUCCESS);
        conf_ = nullptr;
        ports_.clear();
    }
}

} // namespace
