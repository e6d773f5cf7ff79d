/* The simulated platform's audio endpoints: activation, the shared-mode
 * client with its render and capture halves, and the periods that move
 * data on the platform's clock.
 *
 * A running period touches no heap: the client's buffers are sized when it
 * is initialised, the memory sink keeps seconds of room ahead. */
#include "ko_platform_sim_core.h"

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Simulates shared-mode audio streams whose data moves one period at a time as the platform's
// clock advances. activate_audio_client posts a new client to the caller's handler; the client is
// then initialised, may be given an event, hands out the service for its direction, and on start
// joins the core's running list. run_periods_locked picks the due clients from that list, moves a
// period between their buffers and the endpoint's file or memory, and signals their events. Driver
// calls and periods share the buffer fields under the core's lock. Faults and counters belong to
// the endpoint, so its clients share them.
const char *const kSender = "ko_platform_sim";

// This and the period below apply where the device record gives 0. At 48000 Hz they make a buffer
// of 960 frames, moved 480 at a time.
const unsigned kDefaultBufferMs = 20;
const unsigned kDefaultPeriodMs = 10;
/* Room the memory sink keeps ahead of what it holds. */
const unsigned kSinkReserveMs = 4000;

} // namespace

namespace ko_sim {

class sim_client;

/* --- the client ------------------------------------------------------------ */

/* One packet in the capture buffer; the packets' data lie back to back. */
struct packet
{
    pj_uint32_t frames;
    pj_uint32_t flags;
};

// Both directions use data_ as a flat array, not a ring, so that a driver can be given one
// contiguous pointer. Render keeps its queue from head_ on and compacts it when a claim would not
// fit; capture keeps its packets from index 0 and moves the rest down on a drop. The object must
// be owned by a shared_ptr, since hand_out uses shared_from_this.
class sim_client : public ko_platform_audio_client,
                   public std::enable_shared_from_this<sim_client>
{
public:
    sim_client(const std::shared_ptr<core> &c, const std::u16string &id,
               const std::shared_ptr<endpoint> &ep, unsigned buffer_ms, unsigned period_ms)
        : c_(c), id_(id), ep_(ep), buffer_ms_(buffer_ms ? buffer_ms : kDefaultBufferMs),
          period_ms_(period_ms ? period_ms : kDefaultPeriodMs)
    {
        // A buffer shorter than one period could not hold a single capture packet, so it is
        // raised: buffer 5 with period 10 becomes 10.
        buffer_ms_ = std::max(buffer_ms_, period_ms_);
    }
    ~sim_client() override
    {
        /* The last owner is alone with it: a client never started needs
         * no lock (it may go while the platform's lock is held). */
        if (!started_)
            return;
        // The running list holds a raw pointer to this client, which has to be taken out before
        // the object goes.
        std::lock_guard<std::mutex> lk(c_->mu);
        stop_locked();
    }

    ko_hresult set_client_properties(pj_uint32_t category) override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        if (initialized_)
            return KO_AUDCLNT_E_ALREADY_INITIALIZED;
        category_ = category;
        return KO_S_OK;
    }

    // A fixed offer, so no lock is needed: 2 channels of 2 bytes make a block of 4. initialize
    // accepts other 16-bit PCM layouts as well.
    ko_hresult get_mix_format(ko_wave_format *format) override
    {
        if (!format)
            return KO_E_POINTER;
        format->format_tag = KO_WAVE_FORMAT_PCM;
        format->channels = 2;
        format->samples_per_sec = 48000;
        format->bits_per_sample = 16;
        format->block_align = 4;
        format->avg_bytes_per_sec = 48000 * 4;
        format->extra_size = 0;
        return KO_S_OK;
    }

    ko_hresult initialize(pj_uint32_t stream_flags, pj_int64_t buffer_duration,
                          pj_int64_t periodicity, const ko_wave_format &f) override
    {
        /* The device record sets buffer and period, not the request. */
        (void)buffer_duration;
        (void)periodicity;
        std::lock_guard<std::mutex> lk(c_->mu);
        if (initialized_)
            return KO_AUDCLNT_E_ALREADY_INITIALIZED;
        ko_hresult hr;
        // Tested before removal and format, so a test gets its chosen error even for a request
        // that would fail anyway.
        if (fault_locked(KO_SIM_FAULT_INITIALIZE_FAILS, &hr))
            return hr;
        if (ep_->removed)
            return KO_AUDCLNT_E_DEVICE_INVALIDATED;
        // The derived fields must agree with the basic ones, because render_release takes sizes
        // from block_align where other code multiplies by channels. Stereo at 44100 Hz needs a
        // block of 4 and 176400 bytes per second.
        if (f.format_tag != KO_WAVE_FORMAT_PCM || f.bits_per_sample != 16 || f.channels == 0 ||
            f.channels > 8 || f.samples_per_sec < 1000 || f.samples_per_sec > 384000 ||
            f.block_align != f.channels * 2 ||
            f.avg_bytes_per_sec != f.samples_per_sec * f.block_align) {
            PJ_LOG(4, (kSender, "initialize: not 16-bit PCM (tag %u, %u bits, %u channels)",
                       f.format_tag, f.bits_per_sample, f.channels));
            return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // Widened to 64 bits, as 384000 Hz times a period above 11184 ms would overflow 32. The
        // division rounds down: 11025 Hz and 10 ms give 110 frames.
        period_frames_ = (pj_uint32_t)((pj_uint64_t)f.samples_per_sec * period_ms_ / 1000);
        buffer_frames_ = (pj_uint32_t)((pj_uint64_t)f.samples_per_sec * buffer_ms_ / 1000);
        if (period_frames_ == 0)
            return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
        hr = open_files_locked(*c_, id_, *ep_, f);
        if (KO_FAILED(hr))
            return hr;
        try {
            data_.assign((std::size_t)buffer_frames_ * f.channels, 0);
            if (ep_->is_capture) {
                // The whole periods that fit, plus a spare: 960 / 480 + 1 gives 3 slots for at
                // most 2 packets, so run_period_locked can store a packet without growing the
                // vector.
                packets_.assign(buffer_frames_ / period_frames_ + 1, packet{0, 0});
            } else {
                // Counted in samples, not frames: 48000 Hz stereo gives 384000, on top of what the
                // sink already holds.
                std::size_t room = (std::size_t)f.samples_per_sec * f.channels *
                                   kSinkReserveMs / 1000;
                ep_->rendered.reserve(ep_->rendered.size() + room);
            }
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        }
        format_ = f;
        flags_ = stream_flags;
        // Set last, so a failed attempt leaves the client uninitialised and it can be tried again,
        // for example with another format.
        initialized_ = true;
        return KO_S_OK;
    }

    ko_hresult set_event_handle(const std::shared_ptr<ko_platform_event> &event) override
    {
        // A null event, one of another type and one of another core are refused alike: the periods
        // signal it under this core's lock, which must be the one that guards it.
        sim_event *ev = dynamic_cast<sim_event *>(event.get());
        if (!ev || ev->owner_ != c_)
            return KO_E_INVALIDARG;
        std::lock_guard<std::mutex> lk(c_->mu);
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        // The shared pointer keeps the event alive; sim_event_ is the same object already cast,
        // for the periods to signal.
        event_ = event;
        sim_event_ = ev;
        return KO_S_OK;
    }

    // The size is fixed by initialize, so unlike the other buffer calls this one still answers
    // after the device is removed.
    ko_hresult get_buffer_size(pj_uint32_t *frames) override
    {
        if (!frames)
            return KO_E_POINTER;
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr;
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        if (fault_locked(KO_SIM_FAULT_GET_BUFFER_SIZE_FAILS, &hr))
            return hr;
        *frames = buffer_frames_;
        return KO_S_OK;
    }

    // For render, the frames released and not yet played; an open claim does not count. For
    // capture, the sum of the packets held.
    ko_hresult get_current_padding(pj_uint32_t *frames) override
    {
        if (!frames)
            return KO_E_POINTER;
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_PADDING_FAILS);
        if (KO_FAILED(hr))
            return hr;
        *frames = queued_;
        return KO_S_OK;
    }

    ko_hresult start() override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_START_FAILS);
        if (KO_FAILED(hr))
            return hr;
        if (started_)
            return KO_AUDCLNT_E_NOT_STOPPED;
        try {
            // Done first because it can fail: if it throws, nothing else has changed.
            c_->running.push_back(this);
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        }
        started_ = true;
        // The first period falls a full period after the start: started at 1000000 with 10 ms, it
        // runs at 1010000. Frames queued before the start are kept and played then.
        next_us_ = c_->now_locked() + period_ms_ * 1000ull;
        ++ep_->stat.clients_started;
        ep_->stat.started = true;
        /* The real-time clock thread takes the new deadline. */
        c_->cv.notify_all();
        return KO_S_OK;
    }

    // Works on a removed endpoint too, so a driver can shut down after it lost its device. Queued
    // data stays in the buffer for a later start, unless reset discards it.
    ko_hresult stop() override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        ko_hresult hr;
        if (fault_locked(KO_SIM_FAULT_STOP_FAILS, &hr))
            return hr;
        if (!started_)
            return KO_S_FALSE;
        stop_locked();
        return KO_S_OK;
    }

    // Also cancels an open claim, so a pointer from an earlier get_buffer must not be used after
    // it.
    ko_hresult reset() override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        if (started_)
            return KO_AUDCLNT_E_NOT_STOPPED;
        queued_ = 0;
        head_ = 0;
        claimed_ = 0;
        claim_ = false;
        count_ = 0;
        return KO_S_OK;
    }

    ko_hresult get_render_client(std::shared_ptr<ko_platform_render_client> *out) override;
    ko_hresult get_capture_client(std::shared_ptr<ko_platform_capture_client> *out) override;
    ko_hresult get_simple_volume(std::shared_ptr<ko_platform_simple_volume> *out) override;

    /* Which endpoint kind a service needs. */
    enum service_kind
    {
        kAnyEndpoint,
        kRenderEndpoint,
        kCaptureEndpoint,
    };
    /* Hands out service S of an initialised client (KO_E_NOINTERFACE for
     * the other endpoint kind's half). */
    template <class S, class I>
    ko_hresult hand_out(service_kind kind, std::shared_ptr<I> *out);

    /* Render half. */
    ko_hresult render_get(pj_uint32_t frames, pj_uint8_t **data)
    {
        if (!data)
            return KO_E_POINTER;
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_GET_BUFFER_FAILS);
        if (KO_FAILED(hr))
            return hr;
        if (claim_)
            return KO_AUDCLNT_E_BUFFER_ERROR;
        // queued_ stays at or below buffer_frames_, so the subtraction cannot wrap.
        if (frames > buffer_frames_ - queued_)
            return KO_AUDCLNT_E_BUFFER_TOO_LARGE;
        const unsigned ch = format_.channels;
        // The free room may be split between front and end. With a buffer of 960, head_ 480,
        // queued_ 480 and 480 asked for, 1440 lies past the end: the queued frames move to 0 and
        // the claim starts at 480. Moving them is possible here because no claim is open whose
        // pointer would go stale.
        if (head_ + queued_ + frames > buffer_frames_) {
            std::memmove(data_.data(), data_.data() + (std::size_t)head_ * ch,
                         (std::size_t)queued_ * ch * sizeof(pj_int16_t));
            head_ = 0;
        }
        claim_ = true;
        claimed_ = frames;
        *data = reinterpret_cast<pj_uint8_t *>(data_.data() + (std::size_t)(head_ + queued_) * ch);
        return KO_S_OK;
    }

    // Fewer frames than claimed may be released, and 0 gives the claim up whole. Too many fail and
    // leave the claim open, so the caller can release again.
    ko_hresult render_release(pj_uint32_t frames, pj_uint32_t flags)
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_RELEASE_BUFFER_FAILS);
        if (KO_FAILED(hr))
            return hr;
        if (!claim_)
            return frames ? KO_AUDCLNT_E_BUFFER_ERROR : KO_S_OK;
        if (frames > claimed_)
            return KO_AUDCLNT_E_INVALID_SIZE;
        // head_ + queued_ still marks the start of the claim even if periods ran since get_buffer,
        // because a period adds to head_ what it takes from queued_: 0 + 480 becomes 480 + 0.
        if (flags & KO_AUDCLNT_BUFFERFLAGS_SILENT)
            std::memset(data_.data() + (std::size_t)(head_ + queued_) * format_.channels, 0,
                        (std::size_t)frames * format_.block_align);
        queued_ += frames;
        claim_ = false;
        claimed_ = 0;
        return KO_S_OK;
    }

    /* Capture half. */
    ko_hresult capture_get(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags)
    {
        if (!data || !frames || !flags)
            return KO_E_POINTER;
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_GET_BUFFER_FAILS);
        if (KO_FAILED(hr))
            return hr;
        if (claim_)
            return KO_AUDCLNT_E_BUFFER_ERROR;
        // An empty buffer is reported by a success code, with null data. No claim is made, so no
        // release is due.
        if (count_ == 0) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return KO_AUDCLNT_S_BUFFER_EMPTY;
        }
        // The oldest packet lies at the start of data_ and stays there until it is released: while
        // the claim is open, run_period_locked drops later packets instead.
        claim_ = true;
        *data = reinterpret_cast<pj_uint8_t *>(data_.data());
        *frames = packets_[0].frames;
        *flags = packets_[0].flags;
        return KO_S_OK;
    }

    ko_hresult capture_release(pj_uint32_t frames)
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        ko_hresult hr = usable_locked(KO_SIM_FAULT_RELEASE_BUFFER_FAILS);
        if (KO_FAILED(hr))
            return hr;
        if (!claim_)
            return frames ? KO_AUDCLNT_E_BUFFER_ERROR : KO_S_OK;
        claim_ = false;
        /* Nothing released keeps the packet for the next get_buffer. */
        if (frames == 0)
            return KO_S_OK;
        // Packets cannot be split: the count must be the one that capture_get reported.
        if (frames != packets_[0].frames)
            return KO_AUDCLNT_E_INVALID_SIZE;
        drop_packet_locked(0);
        return KO_S_OK;
    }

    /* One period: render plays a period out of the buffer, capture puts
     * one packet into it; then the client's event. */
    void run_period_locked()
    {
        endpoint &ep = *ep_;
        ++ep.stat.periods;
        const unsigned ch = format_.channels;
        if (!ep.is_capture) {
            // A short queue plays what it has and the rest counts as underrun: 300 queued with a
            // period of 480 gives 300 rendered and 180 underrun frames.
            pj_uint32_t n = std::min(queued_, period_frames_);
            std::size_t samples = (std::size_t)n * ch;
            const pj_int16_t *played = data_.data() + (std::size_t)head_ * ch;
            // When the endpoint has a file, the samples go there instead of the memory sink, so
            // take_rendered_samples does not return them.
            if (n && !wav_write_locked(ep, played, samples)) {
                /* Within the reserve no allocation happens; beyond it the
                 * sink grows rather than lose what was played. */
                try {
                    ep.rendered.insert(ep.rendered.end(), played, played + samples);
                } catch (const std::bad_alloc &) {
                    PJ_LOG(1, (kSender, "Rendered samples lost: out of memory"));
                }
            }
            // 0 stands for not yet set. The stamp is the time of the first period that played
            // data, which can be later than the first one after start.
            if (n && ep.stat.first_render_us == 0)
                ep.stat.first_render_us = c_->now_locked();
            /* A claim in progress is being written: nothing moves under it
             * (the next get_buffer compacts). */
            head_ += n;
            queued_ -= n;
            // With a claim open head_ must stay, or render_release would compute another place
            // than the one the driver was given.
            if (queued_ == 0 && !claim_)
                head_ = 0;
            ep.stat.frames_rendered += n;
            ep.stat.render_underrun_frames += period_frames_ - n;
        } else {
            pj_uint32_t n = period_frames_;
            /* Full: the oldest packet not being read makes room. */
            while (queued_ + n > buffer_frames_) {
                // Packet 0 is being read during a claim, so the one behind it goes instead. With a
                // buffer of 960 and two packets of 480, the older is dropped when unclaimed and
                // the second when claimed. If the claimed packet is the only one and fills the
                // buffer, the new period itself is lost.
                unsigned victim = claim_ ? 1 : 0;
                if (victim >= count_) {
                    ep.stat.capture_lost_frames += n;
                    n = 0;
                    break;
                }
                ep.stat.capture_lost_frames += packets_[victim].frames;
                drop_packet_locked(victim);
            }
            if (n) {
                pj_int16_t *dst = data_.data() + (std::size_t)queued_ * ch;
                fill_capture_locked(dst, (std::size_t)n * ch);
                pj_uint32_t flags = 0;
                // The samples are still read from the source; the fault only lays the flag over
                // them.
                if (take_count_locked(KO_SIM_FAULT_SILENT_PACKETS))
                    flags |= KO_AUDCLNT_BUFFERFLAGS_SILENT;
                if (take_count_locked(KO_SIM_FAULT_DISCONTINUITY))
                    flags |= KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
                packets_[count_++] = packet{n, flags};
                queued_ += n;
                ep.stat.frames_captured += n;
                if (ep.stat.first_capture_us == 0)
                    ep.stat.first_capture_us = c_->now_locked();
            }
        }
        // Signalled after the data has moved, so a woken driver finds the new room or packet. It
        // is raised even if nothing moved, as on an empty render queue, so an event-driven loop
        // keeps its pace.
        if (sim_event_)
            c_->signal_locked(sim_event_);
    }

    // The presence of the fault counts, not its value. A stalled client stays started but gets no
    // periods.
    bool stalled_locked() const { return ep_->faults.count(KO_SIM_FAULT_STALL) != 0; }
    bool removed_locked() const { return ep_->removed; }

    void stop_locked()
    {
        if (!started_)
            return;
        started_ = false;
        auto &r = c_->running;
        r.erase(std::remove(r.begin(), r.end(), this), r.end());
        // Other clients may still run on the same endpoint, so its flag is worked out from those
        // left in the list rather than just cleared.
        bool any = false;
        for (const sim_client *o : r)
            any = any || o->ep_ == ep_;
        ep_->stat.started = any;
    }

    std::shared_ptr<core> c_;
    std::u16string id_;
    std::shared_ptr<endpoint> ep_;
    unsigned buffer_ms_;
    unsigned period_ms_;
    // Due time of the next period on the core's clock, in microseconds; set by start and moved on
    // by run_periods_locked.
    pj_uint64_t next_us_ = kNever;
    sim_event *sim_event_ = nullptr;

private:
    /* A fault's result: its value when that is a failure, else E_FAIL. */
    bool fault_locked(ko_platform_sim_fault fault, ko_hresult *hr) const
    {
        // *hr is written on a hit alone, so callers may read it just when this returns true.
        auto it = ep_->faults.find(fault);
        if (it == ep_->faults.end())
            return false;
        *hr = KO_FAILED(it->second) ? it->second : KO_E_FAIL;
        return true;
    }

    // The common gate of start and the buffer calls. Its order decides which error shows: an
    // uninitialised client is told so even if its device is gone, and removal wins over an
    // injected fault.
    ko_hresult usable_locked(ko_platform_sim_fault fault) const
    {
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        if (ep_->removed)
            return KO_AUDCLNT_E_DEVICE_INVALIDATED;
        ko_hresult hr;
        if (fault_locked(fault, &hr))
            return hr;
        return KO_S_OK;
    }

    /* A counted packet fault: true while it has packets left. */
    bool take_count_locked(ko_platform_sim_fault fault)
    {
        auto it = ep_->faults.find(fault);
        if (it == ep_->faults.end() || it->second <= 0)
            return false;
        // The value is the number of packets left to mark: 3 marks the next three, then the entry
        // is erased. It is kept on the endpoint, so clients of one endpoint draw on the same
        // count.
        if (--it->second == 0)
            ep_->faults.erase(it);
        return true;
    }

    // Fills dst to its end, from the file if there is one, else from the memory source with
    // silence for what is missing. The read position belongs to the endpoint, so two clients
    // capturing from memory split the samples between them. Counts are samples, not frames.
    void fill_capture_locked(pj_int16_t *dst, std::size_t samples)
    {
        endpoint &ep = *ep_;
        if (wav_read_locked(ep, dst, samples))
            return;
        std::size_t done = 0;
        while (done < samples) {
            if (ep.capture_pos >= ep.capture_src.size()) {
                // An empty source has to end here even when looping, or the loop would copy
                // nothing without end.
                if (!ep.capture_loop || ep.capture_src.empty())
                    break;
                ep.capture_pos = 0;
            }
            // Copies at most up to the end of the source, then the loop wraps: 480 wanted with 200
            // left of a looping source of 300 gives 200, then 280 from its start.
            std::size_t n = std::min(samples - done, ep.capture_src.size() - ep.capture_pos);
            std::memcpy(dst + done, ep.capture_src.data() + ep.capture_pos,
                        n * sizeof(pj_int16_t));
            ep.capture_pos += n;
            done += n;
        }
        // Without looping, the same request copies 200 samples and zeroes the other 280.
        std::memset(dst + done, 0, (samples - done) * sizeof(pj_int16_t));
    }

    // Closes the gap in both arrays, as packet offsets are not stored but summed from the sizes
    // before them. With three packets of 480, dropping number 1 gives at 480, len 480 and after
    // 480: the last packet's frames move from 960 to 480. i must be below count_.
    void drop_packet_locked(unsigned i)
    {
        const unsigned ch = format_.channels;
        std::size_t at = 0;
        for (unsigned k = 0; k < i; ++k)
            at += packets_[k].frames;
        std::size_t len = packets_[i].frames;
        std::size_t after = queued_ - at - len;
        std::memmove(data_.data() + at * ch, data_.data() + (at + len) * ch,
                     after * ch * sizeof(pj_int16_t));
        for (unsigned k = i; k + 1 < count_; ++k)
            packets_[k] = packets_[k + 1];
        --count_;
        queued_ -= (pj_uint32_t)len;
    }

    pj_uint32_t category_ = 0;
    pj_uint32_t flags_ = 0;
    bool initialized_ = false;
    bool started_ = false;
    ko_wave_format format_{};
    pj_uint32_t buffer_frames_ = 0;
    pj_uint32_t period_frames_ = 0;
    std::shared_ptr<ko_platform_event> event_;
    std::vector<pj_int16_t> data_;      /* render: queued then claimed; capture: packets */
    pj_uint32_t queued_ = 0;            /* frames in data_ */
    pj_uint32_t head_ = 0;              /* render: the first queued frame */
    bool claim_ = false;                /* a get_buffer not yet released */
    // Render: the frames granted by the open claim, the upper limit for the release. The capture
    // half does not use it.
    pj_uint32_t claimed_ = 0;
    // Sized by initialize; entries from count_ on are stale.
    std::vector<packet> packets_;
    unsigned count_ = 0;                /* packets in data_ */
};

/* The halves keep the client alive while a driver holds them. */
class sim_render : public ko_platform_render_client
{
public:
    explicit sim_render(const std::shared_ptr<sim_client> &c) : c_(c) {}
    ko_hresult get_buffer(pj_uint32_t frames, pj_uint8_t **data) override
    {
        return c_->render_get(frames, data);
    }
    ko_hresult release_buffer(pj_uint32_t frames, pj_uint32_t flags) override
    {
        return c_->render_release(frames, flags);
    }

private:
    std::shared_ptr<sim_client> c_;
};

class sim_capture : public ko_platform_capture_client
{
public:
    explicit sim_capture(const std::shared_ptr<sim_client> &c) : c_(c) {}
    ko_hresult get_buffer(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags) override
    {
        return c_->capture_get(data, frames, flags);
    }
    ko_hresult release_buffer(pj_uint32_t frames) override { return c_->capture_release(frames); }

private:
    std::shared_ptr<sim_client> c_;
};

// The level is fixed at full volume and plays no part in what the periods render.
class sim_volume : public ko_platform_simple_volume
{
public:
    explicit sim_volume(const std::shared_ptr<sim_client> &c) : c_(c) {}
    ko_hresult get_master_volume(float *level) override
    {
        if (!level)
            return KO_E_POINTER;
        *level = 1.0f;
        return KO_S_OK;
    }

private:
    std::shared_ptr<sim_client> c_;
};

template <class S, class I>
ko_hresult sim_client::hand_out(service_kind kind, std::shared_ptr<I> *out)
{
    if (!out)
        return KO_E_POINTER;
    {
        // The scope ends before *out is assigned. The assignment may drop a service held there,
        // and with it the last reference to a started client, whose destructor takes this same
        // lock.
        std::lock_guard<std::mutex> lk(c_->mu);
        if (!initialized_)
            return KO_AUDCLNT_E_NOT_INITIALIZED;
        if ((kind == kRenderEndpoint && ep_->is_capture) ||
            (kind == kCaptureEndpoint && !ep_->is_capture))
            return KO_E_NOINTERFACE;
    }
    try {
        *out = std::make_shared<S>(shared_from_this());
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult sim_client::get_render_client(std::shared_ptr<ko_platform_render_client> *out)
{
    return hand_out<sim_render>(kRenderEndpoint, out);
}

ko_hresult sim_client::get_capture_client(std::shared_ptr<ko_platform_capture_client> *out)
{
    return hand_out<sim_capture>(kCaptureEndpoint, out);
}

ko_hresult sim_client::get_simple_volume(std::shared_ptr<ko_platform_simple_volume> *out)
{
    return hand_out<sim_volume>(kAnyEndpoint, out);
}

/* --- periods on the clock ------------------------------------------------------ */

static bool can_run(const sim_client *cl)
{
    // Clients that fail this test keep their place in the running list, so clearing a stall needs
    // no restart.
    return !cl->stalled_locked() && !cl->removed_locked();
}

void core::run_periods_locked()
{
    pj_uint64_t t = now_locked();
    /* Clients run in start order at each instant; a period neither
     * starts nor stops one. */
    for (;;) {
        // Takes the earliest due client each time round, so a clock that jumped over several
        // periods replays them in time order. With A every 10 ms, B every 20, both started at 0 in
        // that order and t at 20 ms, the order is A at 10, A at 20, B at 20. The strict comparison
        // settles ties by start order.
        sim_client *due = nullptr;
        for (sim_client *cl : running)
            if (can_run(cl) && cl->next_us_ <= t && (!due || cl->next_us_ < due->next_us_))
                due = cl;
        if (!due)
            return;
        due->run_period_locked();
        // Counted from the due time and not from now, so late service adds no drift. period_ms_ is
        // at least 1, so next_us_ passes t in the end and the loop finishes.
        due->next_us_ += due->period_ms_ * 1000ull;
    }
}

pj_uint64_t core::next_period_locked() const
{
    pj_uint64_t next = kNever;
    for (const sim_client *cl : running)
        if (can_run(cl))
            next = std::min(next, cl->next_us_);
    return next;
}

bool core::periods_can_wake_locked() const
{
    for (const sim_client *cl : running) {
        if (!can_run(cl) || !cl->sim_event_)
            continue;
        for (const waiter *w : waiters) {
            // A record already done has its result and no longer waits for a period.
            if (w->done || w->kind != waiter::EVENTS)
                continue;
            for (unsigned i = 0; i < w->count; ++i)
                if (w->events[i] == cl->sim_event_)
                    return true;
        }
    }
    return false;
}

/* --- the platform's endpoint operations -------------------------------------------- */

ko_hresult platform::activate_audio_client(
    const std::u16string &device_id,
    const std::shared_ptr<ko_platform_activation_handler> &handler)
{
    if (!handler)
        return KO_E_POINTER;
    std::shared_ptr<ko_platform_audio_client> client;   /* released after the lock */
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        device *d = c_->find_device_locked(device_id);
        // A video device has no endpoint and counts as not found. The caller learns of it through
        // the handler, while this call returns KO_S_OK.
        if (!d || !d->ep) {
            PJ_LOG(4, (kSender, "activate_audio_client: no such audio endpoint"));
            std::shared_ptr<ko_platform_activation_handler> h = handler;
            c_->post_async_locked(
                [h]() { h->activate_completed(KO_E_NOT_FOUND, nullptr); });
            return KO_S_OK;
        }
        endpoint &ep = *d->ep;
        ++ep.stat.activations;
        // Still counted as an activation above. It is tested before KO_SIM_FAULT_ACTIVATE_FAILS
        // and so wins when both are set.
        if (ep.faults.count(KO_SIM_FAULT_ACTIVATE_NEVER)) {
            /* Kept, never told: dropped with the platform. */
            std::shared_ptr<ko_platform_activation_handler> h = handler;
            c_->park_never_locked([h]() { (void)h; });
            return KO_S_OK;
        }
        auto f = ep.faults.find(KO_SIM_FAULT_ACTIVATE_FAILS);
        ko_hresult result = KO_S_OK;
        if (f != ep.faults.end())
            result = KO_FAILED(f->second) ? f->second : KO_E_FAIL;
        else
            client = std::make_shared<sim_client>(c_, device_id, d->ep, d->rec.buffer_ms,
                                                  d->rec.period_ms);
        std::shared_ptr<ko_platform_activation_handler> h = handler;
        // The closure holds the client until the handler has been told. Without a reference of the
        // caller's own, the client goes when the closure does.
        c_->post_async_locked([h, result, client]() { h->activate_completed(result, client); });
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult platform::get_audio_effects(const std::u16string &device_id, bool capture,
                                       pj_uint32_t category,
                                       std::vector<pj_int32_t> *effect_types)
{
    if (!effect_types)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(device_id);
    if (!d || !d->ep)
        return KO_E_NOT_FOUND;
    if (d->ep->is_capture != capture)
        return KO_E_INVALIDARG;
    // Capture and render name the communications category by different constants, so the direction
    // picks the one to compare with.
    pj_uint32_t comms = capture ? KO_MEDIA_CATEGORY_COMMUNICATIONS
                                : KO_AUDIO_CATEGORY_COMMUNICATIONS;
    try {
        /* The endpoint's effects apply to communications streams only. */
        if (category == comms)
            *effect_types = d->ep->effects;
        else
            effect_types->clear();
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

pj_status_t platform::set_settings(const ko_platform_sim_settings &settings)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        c_->settings = settings;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t platform::set_capture_samples(const std::u16string &id,
                                          const std::vector<pj_int16_t> &samples, bool loop)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep || !d->ep->is_capture)
        return PJ_EINVAL;
    endpoint &ep = *d->ep;
    try {
        // The part already read is dropped and the new samples follow the unread rest: 1000 held
        // with 400 read, then 500 added, leaves 1100 from position 0. A loop then repeats those
        // 1100, without the 400.
        ep.capture_src.erase(ep.capture_src.begin(),
                             ep.capture_src.begin() + (std::ptrdiff_t)ep.capture_pos);
        ep.capture_pos = 0;
        ep.capture_src.insert(ep.capture_src.end(), samples.begin(), samples.end());
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    ep.capture_loop = loop;
    return PJ_SUCCESS;
}

pj_status_t platform::take_rendered_samples(const std::u16string &id,
                                            std::vector<pj_int16_t> *samples)
{
    PJ_ASSERT_RETURN(samples, PJ_EINVAL);
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep || d->ep->is_capture)
        return PJ_EINVAL;
    try {
        // A failed copy leaves the sink untouched, so the samples can be taken again.
        samples->assign(d->ep->rendered.begin(), d->ep->rendered.end());
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    /* clear keeps the room, so the periods go on without allocating. */
    d->ep->rendered.clear();
    return PJ_SUCCESS;
}

pj_status_t platform::flush_files()
{
    std::lock_guard<std::mutex> lk(c_->mu);
    close_files_locked(*c_);
    return PJ_SUCCESS;
}

// Sets or replaces one fault, which acts on the endpoint's present and later clients. What value
// means depends on the fault: an error code for failing calls, a packet count for the silent and
// discontinuity faults, nothing for a stall.
pj_status_t platform::set_fault(const std::u16string &id, ko_platform_sim_fault fault,
                                ko_hresult value)
{
    if (fault < KO_SIM_FAULT_NONE || fault > KO_SIM_FAULT_DISCONTINUITY)
        return PJ_EINVAL;
    // Handed over before the lock is taken, since clear_faults locks the same non-recursive mutex.
    if (fault == KO_SIM_FAULT_NONE)
        return clear_faults(id);
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep)
        return PJ_EINVAL;
    try {
        d->ep->faults[fault] = value;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t platform::clear_faults(const std::u16string &id)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep)
        return PJ_EINVAL;
    // Read before the faults are cleared, as it decides whether the deadlines need a new start.
    bool was_stalled = d->ep->faults.count(KO_SIM_FAULT_STALL) != 0;
    d->ep->faults.clear();
    /* A stall ends with a fresh period, not a burst of the missed ones. */
    if (was_stalled) {
        // next_us_ stood still during the stall. After 500 ms with a 10 ms period, a client would
        // have some 50 periods due at once; instead its next one comes 10 ms from now.
        for (sim_client *cl : c_->running)
            if (cl->ep_ == d->ep)
                cl->next_us_ = c_->now_locked() + cl->period_ms_ * 1000ull;
        c_->cv.notify_all();
    }
    return PJ_SUCCESS;
}

pj_status_t platform::set_effects(const std::u16string &id,
                                  const std::vector<pj_int32_t> &effect_types)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep)
        return PJ_EINVAL;
    try {
        d->ep->effects = effect_types;
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// The counters add up over the clients the endpoint has had, so the share of one run is the
// difference between two calls.
pj_status_t platform::get_endpoint_stat(const std::u16string &id,
                                        ko_platform_sim_endpoint_stat *stat)
{
    PJ_ASSERT_RETURN(stat, PJ_EINVAL);
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    if (!d->ep)
        return PJ_EINVAL;
    *stat = d->ep->stat;
    return PJ_SUCCESS;
}

} // namespace ko_sim
