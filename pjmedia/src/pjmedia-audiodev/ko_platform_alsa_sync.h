/* Events, waits, threads and the clock of the ALSA platform.
 *
 * An event is an eventfd. An event handed to an audio client is also bound
 * to the client's PCM: a wait on it returns as well when the PCM's poll
 * descriptors say a buffer is ready, so the drivers' buffer event is the
 * PCM itself beside the event's own descriptor. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_SYNC_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_SYNC_H__

#include <pjmedia-audiodev/ko_platform.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>

/* Descriptors one bound source may add to a wait. */
#define KO_ALSA_MAX_SOURCE_FDS 8

/* What a bound event polls besides its own descriptor. */
class ko_alsa_poll_source
{
public:
    virtual ~ko_alsa_poll_source();
    /* Fills at most max descriptors; 0 when there is nothing to wait for
     * (the stream is not running or is gone). */
    virtual unsigned poll_fds(struct pollfd *fds, unsigned max) = 0;
    /* Whether the returned events of those descriptors mean ready. */
    virtual bool poll_ready(struct pollfd *fds, unsigned count) = 0;
};

class ko_alsa_event : public ko_platform_event
{
public:
    static ko_hresult create(bool manual_reset, bool signalled,
                             std::shared_ptr<ko_platform_event> *out);
    ~ko_alsa_event() override;
    ko_hresult set() override;
    ko_hresult reset() override;

    int fd() const { return fd_; }
    bool manual_reset() const { return manual_; }
    /* Takes an auto-reset event's signal; false when another waiter took
     * it first. */
    bool consume();
    /* What the setter wrote before set() is seen by a waiter that calls
     * this once it found the event signalled. */
    void acquire() const { (void)sets_.load(std::memory_order_acquire); }
    /* Binds the event to a source (null unbinds). */
    void bind(const std::shared_ptr<ko_alsa_poll_source> &source);
    std::shared_ptr<ko_alsa_poll_source> bound() const;

private:
    ko_alsa_event(int fd, bool manual) : fd_(fd), manual_(manual) {}
    int fd_;
    bool manual_;
    /* The descriptor carries the signal; this orders the memory around it
     * for the language's model (and the thread checker). */
    std::atomic<pj_uint32_t> sets_{0};
    /* Read by waiting threads while a client binds it: replaced whole. */
    std::shared_ptr<ko_alsa_poll_source> source_;
};

/* ko_platform::wait_any over ko_alsa_event objects; any other event makes
 * it fail. */
int ko_alsa_wait_any(ko_platform_event *const *events, unsigned count, pj_uint32_t timeout_ms);

/* A thread whose set_time_critical_priority raises it to SCHED_FIFO when
 * real_time, else leaves it as it is (KO_S_FALSE). */
ko_hresult ko_alsa_create_thread(std::function<void()> routine,
                                 std::unique_ptr<ko_platform_thread> *out,
                                 bool real_time = false);

/* CLOCK_MONOTONIC in microseconds. */
pj_uint64_t ko_alsa_now_us();

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_ALSA_SYNC_H__ */
