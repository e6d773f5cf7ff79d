/* The work queue's lock: holders follow ticket order whatever order the
 * threads arrive in, an abandoned ticket holds nobody up. */
#include "ko_test.h"

#include "fifo_lock.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct LockFixture : ::testing::Test
{
    fifo_lock_t *lock = nullptr;
    std::mutex order_mutex;
    std::vector<int> order;

    void SetUp() override { ASSERT_EQ(0, fifo_lock_create(&lock)); }
    void TearDown() override { fifo_lock_destroy(lock); }

    /* Holds the lock for ticket, records who held it, releases. */
    void hold(uint64_t ticket, int who)
    {
        fifo_lock_acquire_ticket(lock, ticket);
        {
            std::lock_guard<std::mutex> guard(order_mutex);
            order.push_back(who);
        }
        fifo_lock_release(lock);
    }
};

TEST_F(LockFixture, HoldersFollowTicketOrderNotArrivalOrder)
{
    const int n = 64;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < n; ++i)
        tickets.push_back(fifo_lock_take_ticket(lock));
    /* The latest tickets' threads start first. */
    std::vector<std::thread> threads;
    for (int i = n - 1; i >= 0; --i)
        threads.emplace_back([this, &tickets, i] { hold(tickets[i], i); });
    for (std::thread &t : threads)
        t.join();
    std::vector<int> expected;
    for (int i = 0; i < n; ++i)
        expected.push_back(i);
    EXPECT_EQ(expected, order);
}

TEST_F(LockFixture, AbandonedTicketsAreSkippedWhereverTheyFall)
{
    /* Abandoned: the first, one in the middle while others wait, the last. */
    const int n = 8;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < n; ++i)
        tickets.push_back(fifo_lock_take_ticket(lock));
    fifo_lock_abandon(lock, tickets[0]);
    std::vector<std::thread> threads;
    for (int i = n - 2; i >= 1; --i) {
        if (i == 4)
            continue;
        threads.emplace_back([this, &tickets, i] { hold(tickets[i], i); });
    }
    fifo_lock_abandon(lock, tickets[4]);
    fifo_lock_abandon(lock, tickets[n - 1]);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6}), order);
    /* The lock is free again for the next comer. */
    fifo_lock_acquire(lock);
    fifo_lock_release(lock);
}

TEST_F(LockFixture, OneHolderAtATimeUnderContention)
{
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                fifo_lock_acquire(lock);
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                inside.fetch_sub(1);
                fifo_lock_release(lock);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, overlaps.load());
}

} // namespace
