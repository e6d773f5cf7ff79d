/* The stock active socket over the engine's I/O queue, and its send
 * statistics (127.0.0.1 only). */
#include "ko_test.h"

#include <pj/activesock_stat.h>
#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/sock.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// User data of one active socket; the callbacks append to it in the order in which completions
// arrive.
struct Traffic
{
    std::vector<std::string> received;
    std::vector<pj_ssize_t> sent;
};

pj_bool_t on_recvfrom(pj_activesock_t *asock, void *data, pj_size_t size, const pj_sockaddr_t *,
                      int, pj_status_t status)
{
    auto *t = static_cast<Traffic *>(pj_activesock_get_user_data(asock));
    // A failed receive leaves no entry, so the size of `received` counts good datagrams only.
    if (status == PJ_SUCCESS)
        t->received.emplace_back(static_cast<const char *>(data), size);
    return PJ_TRUE;
}

pj_bool_t on_sent(pj_activesock_t *asock, pj_ioqueue_op_key_t *, pj_ssize_t sent)
{
    static_cast<Traffic *>(pj_activesock_get_user_data(asock))->sent.push_back(sent);
    return PJ_TRUE;
}

class ActivesockStatTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        p_ = pool("asock", 4000, 4000);
        ASSERT_EQ(pj_ioqueue_create(p_, 4, &ioq_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The sockets are registered with the queue, so they are closed before it is destroyed.
        for (pj_activesock_t *a : socks_)
            pj_activesock_close(a);
        pj_ioqueue_destroy(ioq_);
        EngineTest::TearDown();
    }
    pj_activesock_t *udp(Traffic *t, pj_sockaddr *bound)
    {
        pj_sockaddr addr;
        memset(&addr, 0, sizeof(addr));
        addr.ipv4.sin_family = pj_AF_INET();
        // The port stays 0 from the memset, so the system picks a free one and `bound` reports
        // which.
        addr.ipv4.sin_addr.s_addr = pj_htonl(0x7f000001);
        pj_activesock_cb cb;
        memset(&cb, 0, sizeof(cb));
        cb.on_data_recvfrom = &on_recvfrom;
        cb.on_data_sent = &on_sent;
        pj_activesock_t *a = nullptr;
        EXPECT_EQ(pj_activesock_create_udp(p_, &addr, nullptr, ioq_, &cb, t, &a, bound),
                  PJ_SUCCESS);
        if (a)
            socks_.push_back(a);
        return a;
    }
    pj_pool_t *p_ = nullptr;
    pj_ioqueue_t *ioq_ = nullptr;
    std::vector<pj_activesock_t *> socks_;
};

TEST_F(ActivesockStatTest, QueuedSendtoShowsInTheSocketsStatistics)
{
    Traffic tx, rx;
    pj_sockaddr tx_addr, rx_addr;
    pj_activesock_t *a = udp(&tx, &tx_addr);
    pj_activesock_t *b = udp(&rx, &rx_addr);
    ASSERT_TRUE(a && b);
    // The receiver is armed before the send, so the datagram finds a pending read.
    ASSERT_EQ(pj_activesock_start_recvfrom(b, p_, 1500, 0), PJ_SUCCESS);

    pj_ioqueue_op_key_t op;
    pj_ioqueue_op_key_init(&op, sizeof(op));
    pj_ssize_t len = 5;
    // The flag skips the immediate send. Without it the datagram could leave at once, and the
    // queue counters below would have nothing to show. The operation key and the payload must stay
    // alive until the completion callback.
    ASSERT_EQ(pj_activesock_sendto(a, &op, "media", &len, PJ_IOQUEUE_ALWAYS_ASYNC, &rx_addr,
                                   pj_sockaddr_get_len(&rx_addr)),
              PJ_EPENDING);
    pj_ioqueue_send_stat st;
    ASSERT_EQ(pj_activesock_get_send_stat(a, &st), PJ_SUCCESS);
    // No poll has run yet: one write is queued, it started the list, and none has been dispatched.
    EXPECT_EQ(st.num_async_write_queued, 1u);
    EXPECT_EQ(st.num_write_list_started, 1u);
    EXPECT_EQ(st.num_async_write_dispatched, 0u);

    const pj_time_val tick = {0, 100};
    // The send and the receive may complete in different polls, so the loop runs until both were
    // seen, for at most 50 polls of 100 ms, about 5 s.
    for (int i = 0; i < 50 && (rx.received.empty() || tx.sent.empty()); ++i)
        pj_ioqueue_poll(ioq_, &tick);
    ASSERT_EQ(rx.received.size(), 1u);
    EXPECT_EQ(rx.received[0], "media");
    ASSERT_EQ(tx.sent.size(), 1u);
    EXPECT_EQ(tx.sent[0], 5);

    ASSERT_EQ(pj_activesock_get_send_stat(a, &st), PJ_SUCCESS);
    EXPECT_EQ(st.num_async_write_dispatched, 1u);
    EXPECT_EQ(st.num_write_list_flushed, 1u);
    // The list is empty again, so there is no oldest write whose waiting time could be reported.
    EXPECT_EQ(st.cur_time_in_msec_async_write_waiting_in_queue, 0u);

    // Counters belong to one socket: the traffic that reached b must not show up as writes of b.
    ASSERT_EQ(pj_activesock_get_send_stat(b, &st), PJ_SUCCESS);
    EXPECT_EQ(st.num_async_write_queued, 0u) << "the receiver sent nothing";
}

TEST_F(ActivesockStatTest, ClosedOrMissingSocketHasNoStatistics)
{
    Traffic t;
    pj_sockaddr bound;
    pj_activesock_t *a = udp(&t, &bound);
    ASSERT_NE(a, nullptr);
    pj_ioqueue_send_stat st;
    EXPECT_EQ(pj_activesock_get_send_stat(nullptr, &st), PJ_EINVAL);
    EXPECT_EQ(pj_activesock_get_send_stat(a, nullptr), PJ_EINVAL);
    ASSERT_EQ(pj_activesock_close(a), PJ_SUCCESS);
    // The pointer is still non-null here, so the refusal comes from the closed state and not from
    // a plain null check.
    EXPECT_EQ(pj_activesock_get_send_stat(a, &st), PJ_EINVAL);
}

} // namespace
