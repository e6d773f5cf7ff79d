/* The PCM side of the ALSA platform: configuration, opening, audio client. */
#include "ko_platform_alsa_pcm.h"

#include "ko_platform_alsa_sync.h"

#include <pjmedia-audiodev/errno.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>

// Opens PCMs and runs them behind an audio client that follows the WASAPI calling pattern. A
// configuration, either loaded text or the machine's own, decides how a name is opened; the PCM
// then passes to a stream object shared by the client and its render or capture service.
// Initialize has to succeed before the event, the services, start or transfers are accepted. Audio
// moves through one staging buffer in get and release pairs, with overruns and underruns recovered
// along the way. One mutex guards the stream's state, and destroying the client closes the PCM
// even while services still hold the stream.
#define THIS_FILE "ko_platform_alsa_pcm.cpp"

/* GetService of the other direction's half. */
#define KO_ALSA_E_WRONG_ENDPOINT_TYPE KO_HR(0x88890003)

/* What initialize accepts and makes. */
#define KO_ALSA_MIN_RATE 8000u
#define KO_ALSA_MAX_RATE 384000u
#define KO_ALSA_MAX_CHANNELS 8u
/* Larger device buffers than this (a second at the highest rate) are
 * refused rather than allocated. */
#define KO_ALSA_MAX_BUFFER_FRAMES 384000u
/* Default period 10 ms, buffer four periods. */
#define KO_ALSA_PERIODS_PER_SEC 100u
#define KO_ALSA_DEFAULT_PERIODS 4u

/* The plug wrapper the machine's configuration has; a loaded one gets the
 * same definition when it has none. */
static const char plug_definition[] =
    "pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }\n";

/* --- configuration --------------------------------------------------------- */

static pj_status_t load_text(snd_config_t *top, const char *text, size_t len)
{
    snd_input_t *in = nullptr;
    int err = snd_input_buffer_open(&in, text, (ssize_t)len);
    if (err < 0)
        return PJ_ENOMEM;
    // The result is kept across the close, so the input is released whether or not the text
    // parses. Loading adds to what top already holds, which is how the plug definition can follow
    // the caller's text.
    err = snd_config_load(top, in);
    snd_input_close(in);
    if (err < 0) {
        PJ_LOG(2, (THIS_FILE, "ALSA configuration refused: %s", snd_strerror(err)));
        return PJMEDIA_EAUD_SYSERR;
    }
    return PJ_SUCCESS;
}

pj_status_t ko_alsa_config::load(const std::string &text, std::shared_ptr<ko_alsa_config> *out)
{
    if (!out)
        return PJ_EINVAL;
    if (text.size() > KO_ALSA_MAX_CONFIG_TEXT) {
        PJ_LOG(2, (THIS_FILE, "ALSA configuration of %u bytes refused",
                   (unsigned)text.size()));
        return PJ_ETOOBIG;
    }
    // Owned by this function until a ko_alsa_config takes it over; each failure before that point
    // has to delete it.
    snd_config_t *top = nullptr;
    if (snd_config_top(&top) < 0)
        return PJ_ENOMEM;
    pj_status_t st = load_text(top, text.data(), text.size());
    snd_config_t *plug = nullptr;
    // The caller's text goes in first and its own pcm.plug wins. The built-in definition is added
    // only when the search finds none, as ko_alsa_open_pcm relies on that wrapper.
    if (st == PJ_SUCCESS && snd_config_search(top, "pcm.plug", &plug) < 0)
        st = load_text(top, plug_definition, sizeof(plug_definition) - 1);
    if (st != PJ_SUCCESS) {
        snd_config_delete(top);
        return st;
    }
    ko_alsa_config *c = new (std::nothrow) ko_alsa_config(top);
    if (!c) {
        snd_config_delete(top);
        return PJ_ENOMEM;
    }
    try {
        out->reset(c);
    } catch (const std::bad_alloc &) {
        /* The shared pointer deleted it. */
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// A null tree stands for the machine's configuration: opening then goes through snd_pcm_open, and
// listing through the name hints.
pj_status_t ko_alsa_config::machine(std::shared_ptr<ko_alsa_config> *out)
{
    if (!out)
        return PJ_EINVAL;
    ko_alsa_config *c = new (std::nothrow) ko_alsa_config(nullptr);
    if (!c)
        return PJ_ENOMEM;
    try {
        out->reset(c);
    } catch (const std::bad_alloc &) {
        /* The shared pointer deleted it. */
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

ko_alsa_config::~ko_alsa_config()
{
    if (tree_)
        snd_config_delete(tree_);
}

// Takes ALSA's convention of negative errno values; zero and positive results, which may be
// counts, are success.
ko_hresult ko_alsa_hresult(int err)
{
    if (err >= 0)
        return KO_S_OK;
    switch (-err) {
    case ENOENT:
        return KO_E_NOT_FOUND;
    case ENODEV:
    case EBADFD:
    case ENXIO:
        return KO_AUDCLNT_E_DEVICE_INVALIDATED;
    case ENOMEM:
        return KO_E_OUTOFMEMORY;
    case EINVAL:
        return KO_E_INVALIDARG;
    default:
        // Other errors keep their number in the low 16 bits: -EBUSY, 16 on Linux, becomes
        // 0x80070010 before KO_HR.
        return KO_HR(0x80070000u | ((pj_uint32_t)-err & 0xFFFFu));
    }
}

// Returns a negative errno on failure, with *out null if the open itself failed. On success the
// caller owns the PCM. It is opened non-blocking, so a busy device fails at once and later
// transfers report -EAGAIN instead of waiting.
int ko_alsa_open_pcm(const ko_alsa_config &config, const std::string &name, bool capture,
                     snd_pcm_t **out)
{
    if (!out || name.empty() || name.size() > KO_ALSA_MAX_PCM_NAME)
        return -EINVAL;
    if (name.find('\0') != std::string::npos)
        return -EINVAL;
    /* Quoted as the plug wrapper's argument; a name that would need
     * escaping is opened as it is. */
    char full[KO_ALSA_MAX_PCM_NAME + 16];
    // The quotes keep a comma inside the name from being read as an argument separator: "hw:0,0"
    // becomes "plug:'hw:0,0'". The wrapper adds seven characters and a terminator, which the 16
    // spare bytes hold.
    if (name.find_first_of("'\"\\") == std::string::npos)
        snprintf(full, sizeof(full), "plug:'%s'", name.c_str());
    else
        snprintf(full, sizeof(full), "%s", name.c_str());
    snd_pcm_stream_t dir = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int err = config.tree() ? snd_pcm_open_lconf(out, full, dir, SND_PCM_NONBLOCK, config.tree())
                            : snd_pcm_open(out, full, dir, SND_PCM_NONBLOCK);
    if (err < 0)
        *out = nullptr;
    return err;
}

/* --- the stream under a client ----------------------------------------------- */

namespace {

// The state of one PCM and the source its event polls. It must be owned by a shared_ptr, because
// set_event hands the event a reference through shared_from_this. The audio client and the
// services share it, so it can outlive the client, but by then it is closed and calls report the
// device as invalidated.
class alsa_stream : public ko_alsa_poll_source,
                    public std::enable_shared_from_this<alsa_stream>
{
public:
    alsa_stream(snd_pcm_t *pcm, bool capture, bool unpaced)
        : pcm_(pcm), capture_(capture), unpaced_(unpaced)
    {
    }
    ~alsa_stream() override { close(); }

    void close();
    bool capture() const { return capture_; }

    unsigned poll_fds(struct pollfd *fds, unsigned max) override;
    bool poll_ready(struct pollfd *fds, unsigned count) override;

    ko_hresult get_mix_format(ko_wave_format *format);
    ko_hresult initialize(pj_int64_t buffer_duration, pj_int64_t periodicity,
                          const ko_wave_format &format);
    ko_hresult set_event(const std::shared_ptr<ko_platform_event> &event);
    ko_hresult get_buffer_size(pj_uint32_t *frames);
    ko_hresult get_padding(pj_uint32_t *frames);
    ko_hresult start();
    ko_hresult stop();
    ko_hresult reset();
    ko_hresult check_initialized();

    ko_hresult render_get(pj_uint32_t frames, pj_uint8_t **data);
    ko_hresult render_release(pj_uint32_t frames, pj_uint32_t flags);
    ko_hresult capture_get(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags);
    ko_hresult capture_release(pj_uint32_t frames);

private:
    // These three expect lock_ to be held already. They must not take it themselves, since the
    // mutex is not recursive.
    ko_hresult avail_locked(pj_uint32_t *avail);
    ko_hresult recover_locked(int err);
    ko_hresult usable_locked() const;

    /* Leaf lock: the worker's transfers, the owner's start and stop and a
     * waiting thread's poll of the PCM; nothing is called under it but
     * ALSA. */
    std::mutex lock_;
    // Null once closed. Calls test it under the lock before touching ALSA.
    snd_pcm_t *pcm_;
    const bool capture_;
    /* The PCM does not pace itself: each ready wait hands out what it had
     * then (credit_), so a transfer loop comes back to its wait. */
    const bool unpaced_;
    // Frames the current wait still allows. poll_ready sets it, reads and writes use it up, and
    // start clears it; it limits transfers only when unpaced_ is set.
    pj_uint32_t credit_ = 0;
    bool initialized_ = false;
    // What the client asked for, not what ALSA is doing: a render stream can be started here while
    // its PCM is still only prepared, waiting for a first write.
    bool started_ = false;
    // Sizes in frames as ALSA granted them, which may differ from those requested. The period is
    // also the most one capture packet holds.
    pj_uint32_t buffer_ = 0;
    pj_uint32_t period_ = 0;
    // Bytes per frame, 4 for 16-bit stereo.
    unsigned block_ = 0;
    // Holds buffer_ frames. Callers get a pointer into it, so its contents are theirs between a
    // get and its release.
    std::unique_ptr<pj_uint8_t[]> staging_;
    std::shared_ptr<ko_platform_event> event_;
    // Set by a recovery and reported with the next captured packet, then cleared.
    bool discontinuity_ = false;
    /* Render: frames claimed by get_buffer. */
    bool claimed_ = false;
    pj_uint32_t claim_frames_ = 0;
    /* Capture: the packet handed out, or kept by a release of 0 frames. */
    bool packet_out_ = false;
    // At most one of packet_out_ and packet_kept_ is true. While either is, staging_ holds a
    // packet already taken from ALSA, and its size and flags below are valid.
    bool packet_kept_ = false;
    pj_uint32_t packet_frames_ = 0;
    pj_uint32_t packet_flags_ = 0;
};

// Can be called repeatedly: the client's destructor calls it and the stream's own does so again
// later. Dropping before closing discards queued frames instead of waiting for them to play.
void alsa_stream::close()
{
    std::shared_ptr<ko_platform_event> event;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        started_ = false;
        event.swap(event_);
    }
    /* The event held the stream and the stream the event: unbind outside
     * the lock, a wait may be reading the binding. */
    ko_alsa_event *ev = dynamic_cast<ko_alsa_event *>(event.get());
    // The event may have been bound to another stream since, and that binding must be left alone.
    if (ev && ev->bound().get() == this)
        ev->bind(nullptr);
}

// Gives no descriptors before start or after close, so an idle PCM does not make a wait ready.
unsigned alsa_stream::poll_fds(struct pollfd *fds, unsigned max)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !started_)
        return 0;
    int n = snd_pcm_poll_descriptors(pcm_, fds, max);
    return n > 0 ? (unsigned)n : 0;
}

bool alsa_stream::poll_ready(struct pollfd *fds, unsigned count)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_ || !started_)
        return false;
    // ALSA has to translate the raw results: a plugin's descriptor may signal readable although
    // the stream is for playback.
    unsigned short revents = 0;
    /* An error is for the transfer step to meet (and recover from). */
    if (snd_pcm_poll_descriptors_revents(pcm_, fds, count, &revents) < 0)
        return true;
    bool ready = (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0;
    // The allowance is renewed only by a ready wait and capped at the buffer size: with a buffer
    // of 1920 and 5000 frames reported, credit_ becomes 1920.
    if (ready && unpaced_) {
        snd_pcm_sframes_t a = snd_pcm_avail_update(pcm_);
        if (a >= 0)
            credit_ = (snd_pcm_uframes_t)a > buffer_ ? buffer_ : (pj_uint32_t)a;
    }
    return ready;
}

// The closed test comes first, so an initialized stream that was closed reports an invalidated
// device.
ko_hresult alsa_stream::usable_locked() const
{
    if (!pcm_)
        return KO_AUDCLNT_E_DEVICE_INVALIDATED;
    if (!initialized_)
        return KO_AUDCLNT_E_NOT_INITIALIZED;
    return KO_S_OK;
}

ko_hresult alsa_stream::check_initialized()
{
    std::lock_guard<std::mutex> g(lock_);
    return usable_locked();
}

// Works before initialize. It looks for the channel count and rate nearest to stereo at 48000 Hz
// but does not apply the parameters, so the PCM is left unconfigured by the question.
ko_hresult alsa_stream::get_mix_format(ko_wave_format *format)
{
    if (!format)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_)
        return KO_AUDCLNT_E_DEVICE_INVALIDATED;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm_, hw);
    unsigned channels = 2, rate = 48000;
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr);
    if (err < 0)
        return ko_alsa_hresult(err);
    if (channels == 0 || channels > KO_ALSA_MAX_CHANNELS || rate < KO_ALSA_MIN_RATE ||
        rate > KO_ALSA_MAX_RATE)
        return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
    format->format_tag = KO_WAVE_FORMAT_PCM;
    format->channels = (pj_uint16_t)channels;
    format->samples_per_sec = rate;
    format->bits_per_sample = 16;
    // Two bytes per sample: stereo gives a block of 4, and at 48000 Hz 192000 bytes per second.
    // The limits checked above keep the sums within their fields.
    format->block_align = (pj_uint16_t)(channels * 2);
    format->avg_bytes_per_sec = rate * channels * 2;
    format->extra_size = 0;
    return KO_S_OK;
}

// Succeeds once per stream. The PCM is configured first and the fields are set at the very end, so
// a failure leaves initialized_ false and the other calls keep refusing.
ko_hresult alsa_stream::initialize(pj_int64_t buffer_duration, pj_int64_t periodicity,
                                   const ko_wave_format &f)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!pcm_)
        return KO_AUDCLNT_E_DEVICE_INVALIDATED;
    if (initialized_)
        return KO_AUDCLNT_E_ALREADY_INITIALIZED;
    if (buffer_duration < 0 || periodicity < 0)
        return KO_E_INVALIDARG;
    if (f.format_tag != KO_WAVE_FORMAT_PCM || f.bits_per_sample != 16 || f.channels == 0 ||
        f.channels > KO_ALSA_MAX_CHANNELS || f.samples_per_sec < KO_ALSA_MIN_RATE ||
        f.samples_per_sec > KO_ALSA_MAX_RATE || f.block_align != f.channels * 2u)
        return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;

    /* Durations are in 100 ns units; capped before they size anything. */
    const pj_int64_t max_units = 10000000;
    // 64 bits are needed for the products below: 384000 times 10000000 does not fit in 32.
    pj_uint64_t rate = f.samples_per_sec;
    snd_pcm_uframes_t period = rate / KO_ALSA_PERIODS_PER_SEC;
    // At 48000 Hz the default is 480 frames, and a requested 200000 units, 20 ms, gives 960.
    if (periodicity > 0)
        period = (snd_pcm_uframes_t)(rate * (pj_uint64_t)std::min(periodicity, max_units) /
                                     10000000u);
    // A very short request rounds down to nothing: one unit at 8000 Hz is far less than a frame.
    if (period == 0)
        period = 1;
    snd_pcm_uframes_t buffer = period * KO_ALSA_DEFAULT_PERIODS;
    if (buffer_duration > 0) {
        // Raised to at least two periods, so that one can be transferred while the other is in
        // use. With a period of 480, a request of 100000 units at 48000 Hz gives 480 and is lifted
        // to 960.
        buffer = (snd_pcm_uframes_t)(rate * (pj_uint64_t)std::min(buffer_duration, max_units) /
                                     10000000u);
        if (buffer < 2 * period)
            buffer = 2 * period;
    }

    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    // Starts from all the PCM can do and narrows step by step. Each step runs only if the previous
    // one succeeded, so err keeps the first failure for the log.
    int err = snd_pcm_hw_params_any(pcm_, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm_, hw, f.channels);
    // Lets the plug layer convert the rate. The next step demands the exact rate, because the
    // caller's data is already in that format.
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(pcm_, hw, f.samples_per_sec, 0);
    if (err < 0) {
        PJ_LOG(3, (THIS_FILE, "PCM %s refuses %u Hz x %u: %s", snd_pcm_name(pcm_),
                   f.samples_per_sec, f.channels, snd_strerror(err)));
        return KO_AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // ALSA may pick other sizes than asked. The period goes first and the buffer is fitted to it;
    // both are read back after they are applied, as the later code depends on the real values.
    err = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    if (err >= 0)
        err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    if (err >= 0)
        err = snd_pcm_hw_params(pcm_, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    if (err >= 0)
        err = snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (err < 0) {
        PJ_LOG(3, (THIS_FILE, "PCM %s set-up failed: %s", snd_pcm_name(pcm_),
                   snd_strerror(err)));
        return ko_alsa_hresult(err);
    }
    // The granted sizes are checked before they size anything. The largest accepted buffer, 384000
    // frames of eight channels, needs 6144000 bytes of staging.
    if (period == 0 || buffer < period || buffer > KO_ALSA_MAX_BUFFER_FRAMES)
        return KO_AUDCLNT_E_BUFFER_TOO_LARGE;

    /* Started only by start (capture) or the first write after it (render):
     * never by a write or read on its own. */
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    // The boundary is where ALSA's ring positions wrap, far beyond any fill level. As a start
    // threshold it is not reached by queued frames, which leaves starting to explicit calls.
    snd_pcm_uframes_t boundary = 0;
    err = snd_pcm_sw_params_current(pcm_, sw);
    if (err >= 0)
        err = snd_pcm_sw_params_get_boundary(sw, &boundary);
    // Wakes a poll once a whole period can move, the same amount capture_get requires.
    if (err >= 0)
        err = snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary);
    // A stream whose whole buffer is available has run dry or overflowed; ALSA then stops it and
    // reports an xrun.
    if (err >= 0)
        err = snd_pcm_sw_params_set_stop_threshold(pcm_, sw, buffer);
    if (err >= 0)
        err = snd_pcm_sw_params(pcm_, sw);
    if (err < 0)
        return ko_alsa_hresult(err);

    pj_uint8_t *staging = new (std::nothrow) pj_uint8_t[(size_t)buffer * f.block_align];
    if (!staging)
        return KO_E_OUTOFMEMORY;
    staging_.reset(staging);
    buffer_ = (pj_uint32_t)buffer;
    period_ = (pj_uint32_t)period;
    block_ = f.block_align;
    initialized_ = true;
    return KO_S_OK;
}

ko_hresult alsa_stream::set_event(const std::shared_ptr<ko_platform_event> &event)
{
    // The cast also turns a null event into a null pointer, so both a missing event and one of
    // another type are refused.
    auto *ev = dynamic_cast<ko_alsa_event *>(event.get());
    if (!ev)
        return KO_E_INVALIDARG;
    std::shared_ptr<ko_platform_event> old;
    {
        std::lock_guard<std::mutex> g(lock_);
        ko_hresult hr = usable_locked();
        if (KO_FAILED(hr))
            return hr;
        // The old event is only remembered here. Binding calls are made after the lock is
        // released, since lock_ must not be held while calling anything but ALSA.
        old = event_;
        event_ = event;
    }
    auto *old_ev = dynamic_cast<ko_alsa_event *>(old.get());
    // If the same event is set again, its binding is not cleared first; the bind below simply
    // renews it.
    if (old_ev && old_ev != ev && old_ev->bound().get() == this)
        old_ev->bind(nullptr);
    ev->bind(shared_from_this());
    return KO_S_OK;
}

ko_hresult alsa_stream::get_buffer_size(pj_uint32_t *frames)
{
    if (!frames)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    *frames = buffer_;
    return KO_S_OK;
}

// Only an xrun or a suspend is recovered; any other error is translated and returned. KO_S_OK
// means the PCM is prepared again and the caller may retry, but frames in the device buffer are
// gone.
ko_hresult alsa_stream::recover_locked(int err)
{
    if (err != -EPIPE && err != -ESTRPIPE)
        return ko_alsa_hresult(err);
    int r = snd_pcm_recover(pcm_, err, 1);
    if (r < 0)
        return ko_alsa_hresult(r);
    PJ_LOG(4, (THIS_FILE, "PCM %s recovered from an xrun", snd_pcm_name(pcm_)));
    discontinuity_ = true;
    /* A prepared capture stream stays still until started again; a render
     * one starts again with its next write. */
    if (started_ && capture_) {
        r = snd_pcm_start(pcm_);
        if (r < 0)
            return ko_alsa_hresult(r);
    }
    return KO_S_OK;
}

// Frames that can be written or read now. An error gets one recovery and one more try. The count
// is capped at the buffer size, because get_padding subtracts it from buffer_ and a larger value
// would wrap.
ko_hresult alsa_stream::avail_locked(pj_uint32_t *avail)
{
    snd_pcm_sframes_t a = snd_pcm_avail_update(pcm_);
    if (a < 0) {
        ko_hresult hr = recover_locked((int)a);
        if (KO_FAILED(hr))
            return hr;
        a = snd_pcm_avail_update(pcm_);
        if (a < 0)
            return ko_alsa_hresult((int)a);
    }
    *avail = (snd_pcm_uframes_t)a > buffer_ ? buffer_ : (pj_uint32_t)a;
    // Once the allowance is used up this reports 0, which sends the transfer loop back to its
    // wait.
    if (unpaced_ && *avail > credit_)
        *avail = credit_;
    return KO_S_OK;
}

ko_hresult alsa_stream::get_padding(pj_uint32_t *frames)
{
    if (!frames)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    // This packet has already left ALSA's buffer, so asking ALSA would miss it.
    if (capture_ && (packet_out_ || packet_kept_)) {
        *frames = packet_frames_;
        return KO_S_OK;
    }
    if (capture_ && !started_) {
        *frames = 0;
        return KO_S_OK;
    }
    // With a render buffer of 1920 and 480 frames free, 1440 are still queued. With a capture
    // period of 480, 700 available frames report 480 and 479 report 0.
    pj_uint32_t avail = 0;
    hr = avail_locked(&avail);
    if (KO_FAILED(hr))
        return hr;
    /* Render: what is still queued; capture: the next packet. */
    if (capture_)
        *frames = avail >= period_ ? period_ : 0;
    else
        *frames = buffer_ - avail;
    return KO_S_OK;
}

ko_hresult alsa_stream::start()
{
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (started_)
        return KO_AUDCLNT_E_NOT_STOPPED;
    snd_pcm_state_t state = snd_pcm_state(pcm_);
    int err = 0;
    // Stop leaves the PCM in the set-up state, so a restart has to prepare it. The state is read
    // again below because this call changes it.
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN)
        err = snd_pcm_prepare(pcm_);
    if (err >= 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        /* An empty playback stream would run dry at once: it starts with
         * its first write instead. */
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        // Fewer free frames than the buffer holds means that something was queued before start, so
        // playback can begin at once. Otherwise render_release starts it.
        if (capture_ || (avail >= 0 && (snd_pcm_uframes_t)avail < buffer_))
            err = snd_pcm_start(pcm_);
    }
    if (err < 0) {
        PJ_LOG(3, (THIS_FILE, "PCM %s does not start: %s", snd_pcm_name(pcm_),
                   snd_strerror(err)));
        return ko_alsa_hresult(err);
    }
    started_ = true;
    // An allowance left from an earlier run does not carry over; an unpaced stream waits for a
    // ready poll first.
    credit_ = 0;
    return KO_S_OK;
}

// Queued frames are discarded, not played out. Stopping a stopped stream answers KO_S_FALSE, which
// is not a failure.
ko_hresult alsa_stream::stop()
{
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (!started_)
        return KO_S_FALSE;
    // Cleared before the drop, so the stream counts as stopped even if ALSA reports an error.
    started_ = false;
    int err = snd_pcm_drop(pcm_);
    return err < 0 ? ko_alsa_hresult(err) : KO_S_OK;
}

// Allowed only while stopped. It empties the PCM and forgets an open claim or packet, so a release
// that was still due is refused afterwards.
ko_hresult alsa_stream::reset()
{
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (started_)
        return KO_AUDCLNT_E_NOT_STOPPED;
    snd_pcm_drop(pcm_);
    int err = snd_pcm_prepare(pcm_);
    claimed_ = false;
    packet_out_ = packet_kept_ = false;
    discontinuity_ = false;
    return err < 0 ? ko_alsa_hresult(err) : KO_S_OK;
}

// Hands out the start of the staging buffer for exactly the frames asked for. It does not require
// a started stream, which lets audio be queued ahead of start.
ko_hresult alsa_stream::render_get(pj_uint32_t frames, pj_uint8_t **data)
{
    if (!data)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    // There is one staging buffer, so a second claim would overwrite the first.
    if (claimed_)
        return KO_AUDCLNT_E_BUFFER_ERROR;
    if (frames > buffer_)
        return KO_AUDCLNT_E_BUFFER_TOO_LARGE;
    pj_uint32_t avail = 0;
    hr = avail_locked(&avail);
    if (KO_FAILED(hr))
        return hr;
    // All or nothing: a request for 480 frames with 400 free is refused, not shortened.
    if (frames > avail)
        return KO_AUDCLNT_E_BUFFER_TOO_LARGE;
    claimed_ = true;
    claim_frames_ = frames;
    *data = staging_.get();
    return KO_S_OK;
}

// Writes the claimed frames to ALSA. Fewer than claimed may be released, and the rest is then not
// written.
ko_hresult alsa_stream::render_release(pj_uint32_t frames, pj_uint32_t flags)
{
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (!claimed_)
        return KO_AUDCLNT_E_BUFFER_ERROR;
    // Refused before the claim is ended, so the caller can release again with a valid count.
    if (frames > claim_frames_)
        return KO_AUDCLNT_E_INVALID_SIZE;
    claimed_ = false;
    // The caller need not have written anything in this case. Zero bytes are silence in the signed
    // 16-bit format initialize demands.
    if (flags & KO_AUDCLNT_BUFFERFLAGS_SILENT)
        memset(staging_.get(), 0, (size_t)frames * block_);
    const pj_uint8_t *p = staging_.get();
    pj_uint32_t left = frames;
    /* frames fit the space get_buffer saw; an xrun in between empties the
     * buffer, so one recovery is all a write can need. */
    for (int tries = 0; left > 0 && tries < 3; ++tries) {
        // A write may take only part of the frames; the loop then goes on from where it stopped.
        // After a recovery p and left are unchanged, so the same frames are tried again.
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
        if (n == -EAGAIN)
            break;
        if (n < 0) {
            hr = recover_locked((int)n);
            if (KO_FAILED(hr))
                return hr;
            continue;
        }
        left -= (pj_uint32_t)n;
        // Taking the smaller value keeps the unsigned allowance from wrapping on streams that do
        // not use it.
        credit_ -= std::min(credit_, (pj_uint32_t)n);
        p += (size_t)n * block_;
    }
    /* Nothing written leaves an empty stream unstarted: it would run dry. */
    if (frames > left && started_ && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        // Reached by the first write after start and by the first one after a recovery, as both
        // leave the PCM prepared. Frames written before start stay queued.
        int err = snd_pcm_start(pcm_);
        if (err < 0)
            return ko_alsa_hresult(err);
    }
    // Frames left over after the tries are reported as an error, although some may have been
    // written.
    return left == 0 ? KO_S_OK : KO_AUDCLNT_E_BUFFER_ERROR;
}

// Hands out one packet at a time and keeps it in staging_ until it is released. With nothing ready
// it answers KO_AUDCLNT_S_BUFFER_EMPTY, a success code, with zero frames.
ko_hresult alsa_stream::capture_get(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags)
{
    if (!data || !frames || !flags)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *frames = 0;
    *flags = 0;
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (packet_out_)
        return KO_AUDCLNT_E_BUFFER_ERROR;
    // A kept packet is handed out again without a read, even if the stream has been stopped
    // meanwhile.
    if (!packet_kept_) {
        if (!started_)
            return KO_AUDCLNT_S_BUFFER_EMPTY;
        pj_uint32_t avail = 0;
        hr = avail_locked(&avail);
        if (KO_FAILED(hr))
            return hr;
        // Waits for a full period: with a period of 480, 479 available frames still count as
        // empty.
        if (avail < period_)
            return KO_AUDCLNT_S_BUFFER_EMPTY;
        /* Some PCMs (null) hand back bytes they never wrote: what a read
         * does not fill stays silence. */
        memset(staging_.get(), 0, (size_t)period_ * block_);
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_, staging_.get(), period_);
        if (n == -EAGAIN || n == 0)
            return KO_AUDCLNT_S_BUFFER_EMPTY;
        if (n < 0) {
            // A recovered overrun looks like an empty buffer for this call; the next packet
            // carries the discontinuity flag.
            hr = recover_locked((int)n);
            return KO_FAILED(hr) ? hr : KO_AUDCLNT_S_BUFFER_EMPTY;
        }
        // A short read makes a shorter packet, and its release must name this same count.
        packet_frames_ = (pj_uint32_t)n;
        credit_ -= std::min(credit_, packet_frames_);
        packet_flags_ = discontinuity_ ? KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
        discontinuity_ = false;
    }
    packet_kept_ = false;
    packet_out_ = true;
    *data = staging_.get();
    *frames = packet_frames_;
    *flags = packet_flags_;
    return KO_S_OK;
}

ko_hresult alsa_stream::capture_release(pj_uint32_t frames)
{
    std::lock_guard<std::mutex> g(lock_);
    ko_hresult hr = usable_locked();
    if (KO_FAILED(hr))
        return hr;
    if (!packet_out_)
        return KO_AUDCLNT_E_BUFFER_ERROR;
    /* Nothing released: the same packet comes again. */
    if (frames == 0) {
        packet_out_ = false;
        packet_kept_ = true;
        return KO_S_OK;
    }
    // A packet is released whole or not at all: for 480 frames only 480 or 0 is accepted, and
    // after a refusal it is still out.
    if (frames != packet_frames_)
        return KO_AUDCLNT_E_INVALID_SIZE;
    packet_out_ = false;
    return KO_S_OK;
}

/* --- the client and its services ---------------------------------------------- */

class alsa_render_client : public ko_platform_render_client
{
public:
    // Shares ownership of the stream, so the pointer stays valid after the audio client is gone;
    // calls then fail because the PCM is closed.
    explicit alsa_render_client(std::shared_ptr<alsa_stream> s) : s_(std::move(s)) {}
    ko_hresult get_buffer(pj_uint32_t frames, pj_uint8_t **data) override
    {
        return s_->render_get(frames, data);
    }
    ko_hresult release_buffer(pj_uint32_t frames, pj_uint32_t flags) override
    {
        return s_->render_release(frames, flags);
    }

private:
    std::shared_ptr<alsa_stream> s_;
};

class alsa_capture_client : public ko_platform_capture_client
{
public:
    // Holds the stream the same way as the render side. The pairing of get and release is tracked
    // in the stream, so two capture services on it share a single packet.
    explicit alsa_capture_client(std::shared_ptr<alsa_stream> s) : s_(std::move(s)) {}
    ko_hresult get_buffer(pj_uint8_t **data, pj_uint32_t *frames, pj_uint32_t *flags) override
    {
        return s_->capture_get(data, frames, flags);
    }
    ko_hresult release_buffer(pj_uint32_t frames) override
    {
        return s_->capture_release(frames);
    }

private:
    std::shared_ptr<alsa_stream> s_;
};

/* ALSA has no per-stream volume here: full level. */
class alsa_volume : public ko_platform_simple_volume
{
public:
    ko_hresult get_master_volume(float *level) override
    {
        if (!level)
            return KO_E_POINTER;
        *level = 1.0f;
        return KO_S_OK;
    }
};

// Turns a failed allocation into an error code, so no exception leaves the client's methods. On
// failure *out is unchanged.
template <class T, class... A>
ko_hresult make_service(std::shared_ptr<T> *out, A &&...args)
{
    try {
        *out = std::make_shared<T>(std::forward<A>(args)...);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// The object callers hold. It adds the choice of services to the stream's methods and decides how
// long the PCM stays open.
class alsa_audio_client : public ko_platform_audio_client
{
public:
    explicit alsa_audio_client(std::shared_ptr<alsa_stream> s) : s_(std::move(s)) {}
    /* The PCM closes with its client; service objects left over fail. */
    ~alsa_audio_client() override { s_->close(); }

    ko_hresult set_client_properties(pj_uint32_t) override { return KO_S_OK; }
    ko_hresult get_mix_format(ko_wave_format *format) override
    {
        return s_->get_mix_format(format);
    }
    // The first argument is ignored; the format and both durations are checked by the stream.
    ko_hresult initialize(pj_uint32_t, pj_int64_t buffer_duration, pj_int64_t periodicity,
                          const ko_wave_format &format) override
    {
        return s_->initialize(buffer_duration, periodicity, format);
    }
    ko_hresult set_event_handle(const std::shared_ptr<ko_platform_event> &event) override
    {
        return s_->set_event(event);
    }
    ko_hresult get_buffer_size(pj_uint32_t *frames) override
    {
        return s_->get_buffer_size(frames);
    }
    ko_hresult get_current_padding(pj_uint32_t *frames) override
    {
        return s_->get_padding(frames);
    }
    ko_hresult start() override { return s_->start(); }
    ko_hresult stop() override { return s_->stop(); }
    ko_hresult reset() override { return s_->reset(); }

    ko_hresult get_render_client(std::shared_ptr<ko_platform_render_client> *out) override
    {
        if (!out)
            return KO_E_POINTER;
        // The initialized test comes before the direction test, so a wrong-direction request on a
        // fresh client reports that it is not initialized.
        ko_hresult hr = s_->check_initialized();
        if (KO_FAILED(hr))
            return hr;
        if (s_->capture())
            return KO_ALSA_E_WRONG_ENDPOINT_TYPE;
        std::shared_ptr<alsa_render_client> c;
        hr = make_service(&c, s_);
        if (KO_SUCCEEDED(hr))
            *out = std::move(c);
        return hr;
    }
    ko_hresult get_capture_client(std::shared_ptr<ko_platform_capture_client> *out) override
    {
        if (!out)
            return KO_E_POINTER;
        ko_hresult hr = s_->check_initialized();
        if (KO_FAILED(hr))
            return hr;
        // The mirror of the render case: only a stream opened for capture gives this service.
        if (!s_->capture())
            return KO_ALSA_E_WRONG_ENDPOINT_TYPE;
        std::shared_ptr<alsa_capture_client> c;
        hr = make_service(&c, s_);
        if (KO_SUCCEEDED(hr))
            *out = std::move(c);
        return hr;
    }
    ko_hresult get_simple_volume(std::shared_ptr<ko_platform_simple_volume> *out) override
    {
        if (!out)
            return KO_E_POINTER;
        ko_hresult hr = s_->check_initialized();
        if (KO_FAILED(hr))
            return hr;
        // Needs no stream and no direction, but still follows the rule that services exist only
        // after initialize.
        std::shared_ptr<alsa_volume> v;
        hr = make_service(&v);
        if (KO_SUCCEEDED(hr))
            *out = std::move(v);
        return hr;
    }

private:
    std::shared_ptr<alsa_stream> s_;
};

} // namespace

// Takes over the PCM whatever the result: every failure with a non-null pcm closes it, so the
// caller must not close it as well.
ko_hresult ko_alsa_client_over(snd_pcm_t *pcm, bool capture,
                               std::shared_ptr<ko_platform_audio_client> *out, bool unpaced)
{
    if (!pcm)
        return KO_E_POINTER;
    if (!out) {
        snd_pcm_close(pcm);
        return KO_E_POINTER;
    }
    try {
        // If this allocation throws, pcm is still set and the handler closes it. If the client's
        // allocation throws later, the stream's destructor does, and the cleared pointer prevents
        // a second close.
        auto stream = std::make_shared<alsa_stream>(pcm, capture, unpaced);
        pcm = nullptr;      /* the stream closes it from here on */
        *out = std::make_shared<alsa_audio_client>(std::move(stream));
    } catch (const std::bad_alloc &) {
        if (pcm)
            snd_pcm_close(pcm);
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult ko_alsa_create_client(const ko_alsa_config &config, const std::string &name,
                                 bool capture, std::shared_ptr<ko_platform_audio_client> *out,
                                 bool unpaced)
{
    // Checked before opening, so a device is not opened when there is nowhere to put the client.
    if (!out)
        return KO_E_POINTER;
    snd_pcm_t *pcm = nullptr;
    int err = ko_alsa_open_pcm(config, name, capture, &pcm);
    if (err < 0) {
        PJ_LOG(3, (THIS_FILE, "cannot open %s PCM %.64s: %s", capture ? "capture" : "playback",
                   name.c_str(), snd_strerror(err)));
        return ko_alsa_hresult(err);
    }
    // Ownership passes on here, so there is nothing left to close if this call fails.
    return ko_alsa_client_over(pcm, capture, out, unpaced);
}
