/* The virtual audio device: its factory, and streams that play and record
 * through the audio drivers on the endpoints the device manager selects. */
#include <pjmedia-audiodev/virtual_audio_dev.h>

#include <pjmedia-audiodev/audio_driver_manager.h>
#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// Offers the device layer a single device named "default" and builds streams on it. Creating a
// stream installs a selection callback with the shared device manager, picks the endpoint ids and
// opens the render and capture drivers. Once started, the drivers' workers call on_render and
// on_capture, which wrap the driver's buffer in a frame for the user's callback. Device switches
// come in through on_selection, and the stream mutex keeps them apart from opening, starting,
// stopping and teardown. The factory reports no device until it is initialised, and a stream keeps
// its drivers and pool until it is destroyed.
const char *const kSender = "virtual_audio_dev.cc";

constexpr unsigned kDefaultRate = 8000;
constexpr unsigned kFrameMsec = 20;
constexpr unsigned kInputLatencyMs = 100;
constexpr unsigned kOutputLatencyMs = 140;

/* Bounds on what a stream's parameters may ask, as they size the drivers'
 * buffers: rates and channel counts of real devices, a frame of at most
 * one second. */
constexpr unsigned kMaxRate = 192000;
constexpr unsigned kMaxChannels = 8;

// Two pools, because factory_refresh replaces the device list's pool while this record must live
// on in the other.
struct virtual_audio_factory
{
    // Has to stay the first member: the factory functions cast the base pointer back to the whole
    // record.
    pjmedia_aud_dev_factory base;
    pj_pool_t *base_pool;               /* "virtual audio base": this record */
    pj_pool_t *pool;                    /* "virtual_audio": the device list */
    pj_pool_factory *pf;
    // 0 until the first successful refresh and again after a failed one; the index checks rest on
    // it.
    unsigned dev_count;
    pjmedia_aud_dev_info dev_info;
};

struct virtual_audio_stream
{
    // Must stay first as well, since as_virtual casts a pointer to it back to the stream.
    pjmedia_aud_stream base;
    // Not changed after creation, which is why the drivers' workers may read it without the mutex.
    pjmedia_aud_param param;
    pj_pool_t *pool;                    /* "virtual-audio-dev" */
    void *user_data;
    pjmedia_aud_rec_cb rec_cb;
    pjmedia_aud_play_cb play_cb;
    /* Each written only on its driver's worker (and at creation). */
    pj_uint64_t rec_ts;
    pj_uint64_t play_ts;
    unsigned running;                   /* bit 1 capture, bit 2 playback; under mutex */
    // The same format in the drivers' units: samples_per_frame is per channel here, whereas param
    // counts the samples of all channels together.
    brindlex::audio_parameters driver_param;
    std::unique_ptr<audio_driver_manager_interface> drivers;
    std::shared_ptr<device_manager> devices;
    /* Outside the engine's lock order, with the audio path's locks: taken
     * by the device manager's selection callback under its audio lock, and
     * around every call into the driver manager (which has no lock of its
     * own), whose drivers take their own lock inside. Never taken on the
     * drivers' workers, so a stop that joins a worker under it cannot
     * wait on it. */
    std::recursive_mutex mutex;
    /* The latest selection that reached the callback, for drivers opened
     * after it; under mutex. */
    bool selection_seen;
    std::u16string selected_capture;
    std::u16string selected_render;
};

pj_status_t factory_init(pjmedia_aud_dev_factory *f);
pj_status_t factory_destroy(pjmedia_aud_dev_factory *f);
unsigned factory_get_dev_count(pjmedia_aud_dev_factory *f);
pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory *f, unsigned index,
                                 pjmedia_aud_dev_info *info);
pj_status_t factory_default_param(pjmedia_aud_dev_factory *f, unsigned index,
                                  pjmedia_aud_param *param);
pj_status_t factory_create_stream(pjmedia_aud_dev_factory *f, const pjmedia_aud_param *param,
                                  pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                  void *user_data, pjmedia_aud_stream **p_strm);
pj_status_t factory_refresh(pjmedia_aud_dev_factory *f);

pj_status_t stream_get_param(pjmedia_aud_stream *s, pjmedia_aud_param *param);
pj_status_t stream_get_cap(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, void *value);
pj_status_t stream_set_cap(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, const void *value);
pj_status_t stream_start(pjmedia_aud_stream *s);
pj_status_t stream_stop(pjmedia_aud_stream *s);
pj_status_t stream_destroy(pjmedia_aud_stream *s);

// C++ requires designated initialisers in declaration order, so the entries follow the order of
// the struct's members.
pjmedia_aud_dev_factory_op factory_op = {
    .init = &factory_init,
    .destroy = &factory_destroy,
    .get_dev_count = &factory_get_dev_count,
    .get_dev_info = &factory_get_dev_info,
    .default_param = &factory_default_param,
    .create_stream = &factory_create_stream,
    .refresh = &factory_refresh,
    .need_refresh = nullptr,
};

// The address of this table is also the mark by which as_virtual recognises a stream made here, so
// a stream must point to this very object and not to a copy.
pjmedia_aud_stream_op stream_op = {
    .get_param = &stream_get_param,
    .get_cap = &stream_get_cap,
    .set_cap = &stream_set_cap,
    .start = &stream_start,
    .stop = &stream_stop,
    .destroy = &stream_destroy,
};

/* --- factory --------------------------------------------------------------- */

pj_status_t factory_init(pjmedia_aud_dev_factory *f)
{
    // Building the device list is all the set-up there is; if it fails, dev_count is 0 and the
    // factory has no device to offer.
    pj_status_t st = factory_refresh(f);
    if (st != PJ_SUCCESS)
        return st;
    PJ_LOG(4, (kSender, "Virtual audio factory initialized"));
    return PJ_SUCCESS;
}

pj_status_t factory_destroy(pjmedia_aud_dev_factory *f)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    // This pool goes first, since its pointer sits in the record that the base pool holds. A
    // factory that was never initialised has none to release.
    if (vf->pool) {
        PJ_LOG(4, (kSender, "virtual_audio_factory_destroy()"));
        pj_pool_release(vf->pool);
        vf->pool = nullptr;
    }
    /* The record lives in the base pool: every create has its destroy. */
    pj_pool_release(vf->base_pool);
    return PJ_SUCCESS;
}

unsigned factory_get_dev_count(pjmedia_aud_dev_factory *f)
{
    return reinterpret_cast<virtual_audio_factory *>(f)->dev_count;
}

pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory *f, unsigned index,
                                 pjmedia_aud_dev_info *info)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    // dev_count is 0 or 1, so index 0 is the only one that can pass, and after a failed refresh
    // not even that.
    if (!info || index >= vf->dev_count)
        return PJ_EINVAL;
    *info = vf->dev_info;
    return PJ_SUCCESS;
}

pj_status_t factory_default_param(pjmedia_aud_dev_factory *f, unsigned index,
                                  pjmedia_aud_param *param)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (!param || index >= vf->dev_count)
        return PJ_EINVAL;
    const pjmedia_aud_dev_info &di = vf->dev_info;

    pj_bzero(param, sizeof(*param));
    // A direction the device has gets its index, a direction it lacks gets
    // PJMEDIA_AUD_INVALID_DEV. With the one input and one output that factory_refresh sets, this
    // first branch is taken.
    if (di.input_count && di.output_count) {
        param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param->rec_id = (pjmedia_aud_dev_index)index;
        param->play_id = (pjmedia_aud_dev_index)index;
    } else if (di.input_count) {
        param->dir = PJMEDIA_DIR_CAPTURE;
        param->rec_id = (pjmedia_aud_dev_index)index;
        param->play_id = PJMEDIA_AUD_INVALID_DEV;
    } else if (di.output_count) {
        param->dir = PJMEDIA_DIR_PLAYBACK;
        param->play_id = (pjmedia_aud_dev_index)index;
        param->rec_id = PJMEDIA_AUD_INVALID_DEV;
    } else {
        return PJMEDIA_EAUD_INVDEV;
    }
    param->clock_rate = di.default_samples_per_sec;
    param->channel_count = 1;
    // One frame of 20 ms on one channel: 8000 * 20 / 1000 = 160 samples. Multiplying first
    // matters, as 20 / 1000 alone is 0 in integers.
    param->samples_per_frame = di.default_samples_per_sec * kFrameMsec / 1000;
    param->bits_per_sample = 16;
    param->flags = di.caps;
    param->input_latency_ms = kInputLatencyMs;
    param->output_latency_ms = kOutputLatencyMs;
    PJ_LOG(4, (kSender, "virtual_audio_factory_default_param clock = %d flags = %d spf = %d",
               (int)param->clock_rate, (int)param->flags, (int)param->samples_per_frame));
    return PJ_SUCCESS;
}

pj_status_t factory_refresh(pjmedia_aud_dev_factory *f)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    PJ_LOG(4, (kSender, "virtual_audio_factory_refresh()"));
    if (vf->pool) {
        pj_pool_release(vf->pool);
        vf->pool = nullptr;
    }
    vf->pool = pj_pool_create(vf->pf, "virtual_audio", 256, 256);
    if (!vf->pool) {
        PJ_LOG(1, (kSender, "virtual_audio_factory_refresh: out of memory"));
        // With the count at 0 the index checks refuse each request, so the dev_info left from an
        // earlier refresh is out of reach.
        vf->dev_count = 0;
        return PJ_ENOMEM;
    }
    vf->dev_count = 1;
    pjmedia_aud_dev_info &di = vf->dev_info;
    pj_bzero(&di, sizeof(di));
    pj_ansi_strcpy(di.name, "default");
    pj_ansi_strcpy(di.driver, "virtual");
    di.input_count = 1;
    di.output_count = 1;
    di.default_samples_per_sec = kDefaultRate;
    di.caps = PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
    PJ_LOG(4, (kSender, "Added sound device %s", di.name));
    return PJ_SUCCESS;
}

/* --- stream ------------------------------------------------------------------ */

virtual_audio_stream *as_virtual(pjmedia_aud_stream *s)
{
    // Comparing the table guards the cast below: a stream with another table yields null, which
    // the callers turn into PJ_EINVAL.
    if (!s || s->op != &stream_op)
        return nullptr;
    return reinterpret_cast<virtual_audio_stream *>(s);
}

/* An id for a log line: UTF-8, cut to the buffer. */
const char *id_text(const std::u16string &id, char *buf, size_t size)
{
    // Counts the bytes written and stays below size, so there is always room for the terminator.
    // size must be at least 1.
    size_t n = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        pj_uint32_t c = id[i];
        // A high surrogate followed by a low one is a single code point and uses up two units.
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < id.size() && id[i + 1] >= 0xDC00 &&
            id[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (id[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so the replacement
            // character takes its place.
            c = 0xFFFD;
        }
        unsigned char out[4];
        size_t len;
        if (c < 0x80) {
            out[0] = (unsigned char)c;
            len = 1;
        } else if (c < 0x800) {
            // Five bits go in the first byte and six in the second: 0xE9 becomes C3 A9.
            out[0] = (unsigned char)(0xC0 | (c >> 6));
            out[1] = (unsigned char)(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            out[0] = (unsigned char)(0xE0 | (c >> 12));
            out[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            out[2] = (unsigned char)(0x80 | (c & 0x3F));
            len = 3;
        } else {
            // Three bits, then three times six: 0x1F600 becomes F0 9F 98 80.
            out[0] = (unsigned char)(0xF0 | (c >> 18));
            out[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            out[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            out[3] = (unsigned char)(0x80 | (c & 0x3F));
            len = 4;
        }
        // Stops before a character that does not fit whole together with the terminator, so the
        // text is not cut inside a sequence. A 256-byte buffer takes 255 ASCII characters.
        if (n + len >= size)
            break;
        pj_memcpy(buf + n, out, len);
        n += len;
    }
    buf[n] = '\0';
    return buf;
}

/* One frame on the driver's buffer, as the device layer's callbacks take
 * it; the timestamp counts sample frames. */
int deliver(virtual_audio_stream *s, unsigned char *data,
            const brindlex::audio_parameters &p, pj_uint64_t *ts,
            pj_status_t (*cb)(void *, pjmedia_frame *))
{
    // The frame points at the driver's own buffer and nothing is copied, so the user's callback
    // reads or fills that buffer in place.
    pjmedia_frame frame{};
    frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame.buf = data;
    // The driver counts samples per channel, hence the factor for channels: 16 bits, 160 samples
    // and 2 channels give 2 * 160 * 2 = 640 bytes.
    frame.size = frame.capacity =
        (pj_size_t)(p.bits_per_sample / 8) * (pj_size_t)p.samples_per_frame * (pj_size_t)p.channels;
    // Taken before the advance below, so it marks the start of the frame: with 160 samples per
    // channel the frames carry 0, 160, 320 and so on.
    frame.timestamp.u64 = *ts;
    // A stream without a callback for this direction answers 0, and its timestamp still moves on.
    const int result = cb ? (int)cb(s->user_data, &frame) : 0;
    *ts += s->param.samples_per_frame / s->param.channel_count;
    return result;
}

// Each direction passes its own counter, so the capture and render workers can run at the same
// time without sharing a timestamp.
int on_capture(virtual_audio_stream *s, unsigned char *data, const brindlex::audio_parameters &p)
{
    return deliver(s, data, p, &s->rec_ts, s->rec_cb);
}

int on_render(virtual_audio_stream *s, unsigned char *data, const brindlex::audio_parameters &p)
{
    return deliver(s, data, p, &s->play_ts, s->play_cb);
}

/* A device switch from the device manager, on the selecting thread under
 * its audio lock. */
int on_selection(virtual_audio_stream *s, const std::u16string &capture_id,
                 const std::u16string &render_id)
{
    // Waits here while setup_drivers is opening the drivers. A switch therefore lands either
    // before they open, through the stored ids, or afterwards, through set_devices.
    std::lock_guard<std::recursive_mutex> g(s->mutex);
    try {
        // Both ids are stored before the flag goes up, so a first selection whose copy runs out of
        // memory is not taken for a complete one.
        s->selected_capture = capture_id;
        s->selected_render = render_id;
        s->selection_seen = true;
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (kSender, "Error switching devices: out of memory"));
        return KO_E_OUTOFMEMORY;
    }
    // The driver manager exists by now, because setup_drivers installs this callback only after
    // creating it. The call is made even when no driver has been opened yet; the ids stored above
    // cover that case.
    return s->drivers->set_devices(capture_id, render_id);
}

/* Opens the drivers for the stream's direction, playback first; 0 or the
 * first failing driver's result. */
ko_hresult open_drivers(virtual_audio_stream *s, const std::u16string &capture_id,
                        const std::u16string &render_id)
{
    char idbuf[256];
    // The caller holds the stream mutex. If capture fails after playback was opened, the playback
    // driver stays with the driver manager until free_stream disposes of it.
    ko_hresult hr = KO_S_OK;
    const unsigned dir = s->param.dir;
    if (dir & PJMEDIA_DIR_PLAYBACK) {
        // The lambda keeps a bare stream pointer. That holds good because free_stream destroys the
        // drivers before it destroys the stream; the capture callback relies on the same order.
        hr = s->drivers->init_render_driver(
            render_id, s->driver_param,
            [s](unsigned char *data, const brindlex::audio_parameters &p) {
                return on_render(s, data, p);
            });
        if (KO_FAILED(hr)) {
            PJ_LOG(4, (kSender,
                       "Error: failed to initialize playback driver with device_id: %s, "
                       "error code: %d",
                       id_text(render_id, idbuf, sizeof(idbuf)), (int)hr));
            return hr;
        }
        PJ_LOG(4, (kSender, "Successfully initialize playback driver with device_id %s",
                   id_text(render_id, idbuf, sizeof(idbuf))));
    }
    if (dir & PJMEDIA_DIR_CAPTURE) {
        hr = s->drivers->init_capture_driver(
            capture_id, s->driver_param,
            [s](unsigned char *data, const brindlex::audio_parameters &p) {
                return on_capture(s, data, p);
            });
        if (KO_FAILED(hr)) {
            PJ_LOG(4, (kSender,
                       "Error: failed to initialize capture driver with device_id: %s, "
                       "error code: %d",
                       id_text(capture_id, idbuf, sizeof(idbuf)), (int)hr));
            return hr;
        }
        PJ_LOG(4, (kSender, "Successfully initialize capture driver with device_id %s",
                   id_text(capture_id, idbuf, sizeof(idbuf))));
    }
    // Reported for the log only; no choice in the set-up depends on the answer.
    PJ_LOG(4, (kSender, "Builtin AEC capability: %d",
               s->drivers->has_builtin_effect(AUDIO_EFFECT_KIND_AEC) ? 1 : 0));
    return KO_S_OK;
}

/* Steps 1-4 of the set-up; the stream keeps what was made for destroy. */
ko_hresult setup_drivers(virtual_audio_stream *s)
{
    // The shared reference is held until free_stream has cleared the callback, so the manager
    // outlives the callback that points into this stream.
    s->devices = get_shared_device_manager();
    if (!s->devices) {
        PJ_LOG(4, (kSender, "Error: no device manager to select the devices"));
        return KO_E_INVALID_STATE;
    }
    s->drivers = create_audio_driver_manager();
    if (!s->drivers)
        return KO_E_OUTOFMEMORY;
    // Installed after the driver manager exists, as on_selection calls into it, and before the
    // current ids are read, so that no switch can slip by between reading and listening.
    s->devices->set_audio_selection_callback(
        [s](const std::u16string &capture_id, const std::u16string &render_id) {
            return on_selection(s, capture_id, render_id);
        });
    // The bounds checked by param_fits, and the fixed 16 bits per sample, keep these values well
    // inside the signed range.
    s->driver_param.channels = (pj_int32_t)s->param.channel_count;
    s->driver_param.bits_per_sample = (pj_int32_t)s->param.bits_per_sample;
    s->driver_param.sample_rate = (pj_int32_t)s->param.clock_rate;
    /* Drivers count sample frames, the device layer samples of all
     * channels. */
    s->driver_param.samples_per_frame =
        (pj_int32_t)(s->param.samples_per_frame / s->param.channel_count);

    /* Read before the mutex: the device manager's lock comes first. A
     * selection made since the callback went in is the newer one. */
    std::u16string render_id, capture_id;
    // An id is fetched only for a direction in use; the other stays empty and open_drivers does
    // not look at it.
    if (s->param.dir & PJMEDIA_DIR_PLAYBACK)
        render_id = s->devices->get_selected_device_id(kDeviceAudioPlayback);
    if (s->param.dir & PJMEDIA_DIR_CAPTURE)
        capture_id = s->devices->get_selected_device_id(kDeviceAudioCapture);
    // Held until the drivers are open. A switch that arrives meanwhile waits in on_selection and
    // is then applied to the open drivers.
    std::lock_guard<std::recursive_mutex> g(s->mutex);
    if (s->selection_seen) {
        capture_id = s->selected_capture;
        render_id = s->selected_render;
    }
    return open_drivers(s, capture_id, render_id);
}

/* Also the undoing of a half-made stream. */
void free_stream(virtual_audio_stream *s)
{
    /* A running selection callback has returned once this does, and no
     * later one comes. */
    if (s->devices) {
        // Has to run without the stream mutex: this call waits for a running on_selection, which
        // may itself be waiting for that mutex, so holding it here would deadlock.
        s->devices->clear_audio_selection_callback();
        s->devices.reset();
    }
    {
        // The inner scope releases the mutex before the destructor below destroys it.
        std::lock_guard<std::recursive_mutex> g(s->mutex);
        /* Stops a running driver before destroying it. */
        s->drivers.reset();
    }
    // Copied out first, since the stream may not be read once its destructor has run. The memory
    // belongs to the pool, hence the explicit destructor call and no delete.
    pj_pool_t *pool = s->pool;
    s->~virtual_audio_stream();
    pj_pool_release(pool);
}

bool param_fits(const pjmedia_aud_param *p)
{
    // Zero channels are refused before the divisions below. At 44100 Hz stereo, 1764 samples pass,
    // as 1764 / 2 = 882 is within one second; at 8000 Hz mono, 8001 samples are too many.
    if (!p->clock_rate || p->clock_rate > kMaxRate || !p->channel_count ||
        p->channel_count > kMaxChannels || !p->samples_per_frame)
        return false;
    /* Whole frames per channel of at most one second. */
    return p->samples_per_frame % p->channel_count == 0 &&
           p->samples_per_frame / p->channel_count <= p->clock_rate;
}

// Builds the stream in a pool of its own and opens its drivers without starting them; p_strm is
// written only on success. The device ids in param are not consulted, as the endpoints come from
// the device manager.
pj_status_t factory_create_stream(pjmedia_aud_dev_factory *f, const pjmedia_aud_param *param,
                                  pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                  void *user_data, pjmedia_aud_stream **p_strm)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (!param || !p_strm)
        return PJ_EINVAL;
    if (param->bits_per_sample != 16) {
        PJ_LOG(1, (kSender, "Error creating devices : %d (%u bits per sample)",
                   PJMEDIA_EAUD_SAMPFORMAT, param->bits_per_sample));
        return PJMEDIA_EAUD_SAMPFORMAT;
    }
    if (!param_fits(param)) {
        PJ_LOG(1, (kSender, "Error creating devices : %d (rate %u, %u channels, %u samples)",
                   PJ_EINVAL, param->clock_rate, param->channel_count,
                   param->samples_per_frame));
        return PJ_EINVAL;
    }

    pj_pool_t *pool = pj_pool_create(vf->pf, "virtual-audio-dev", 1024, 1024);
    if (!pool)
        return PJ_ENOMEM;
    void *mem = pj_pool_calloc(pool, 1, sizeof(virtual_audio_stream));
    if (!mem) {
        PJ_LOG(1, (kSender, "Error creating devices : %d", PJ_ENOMEM));
        // No stream object exists yet, so the pool is released directly; once the stream is
        // constructed, free_stream does the cleaning up.
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // Zeroed memory alone will not do: the mutex, the strings and the smart pointers need their
    // constructors run. free_stream makes the matching destructor call.
    virtual_audio_stream *s = new (mem) virtual_audio_stream();
    s->base.op = &stream_op;
    s->param = *param;
    // Must be set before setup_drivers runs, because free_stream takes the pool from here even for
    // a half-made stream.
    s->pool = pool;
    s->user_data = user_data;
    s->rec_cb = rec_cb;
    s->play_cb = play_cb;

    ko_hresult hr;
    try {
        hr = setup_drivers(s);
    } catch (const std::bad_alloc &) {
        // Turning the exception into a result sends it down the same path as a driver failure, so
        // the half-made stream is freed.
        hr = KO_E_OUTOFMEMORY;
    }
    if (KO_FAILED(hr)) {
        free_stream(s);
        PJ_LOG(1, (kSender, "Error creating devices : %d", (int)hr));
        // The driver's own result appears only in the log; the caller gets one general error for
        // any failed set-up.
        return PJMEDIA_EAUD_SYSERR;
    }
    *p_strm = &s->base;
    return PJ_SUCCESS;
}

pj_status_t stream_get_param(pjmedia_aud_stream *strm, pjmedia_aud_param *param)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s || !param)
        return PJ_EINVAL;
    *param = s->param;
    return PJ_SUCCESS;
}

pj_status_t stream_get_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap cap, void *value)
{
    if (!strm || !value)
        return PJ_EINVAL;
    if (cap != PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING)
        return PJMEDIA_EAUD_INVCAP;
    *static_cast<unsigned *>(value) = 0;
    return PJ_SUCCESS;
}

pj_status_t stream_set_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap, const void *value)
{
    if (!strm || !value)
        return PJ_EINVAL;
    return PJMEDIA_EAUD_INVCAP;
}

/* Under the stream mutex. */
pj_status_t stop_drivers(virtual_audio_stream *s, unsigned dir)
{
    ko_hresult last = KO_S_OK;
    // Both directions asked for are tried, even when stopping playback fails, so one bad driver
    // does not keep the other going.
    if (dir & PJMEDIA_DIR_PLAYBACK) {
        last = s->drivers->stop_render();
        if (KO_SUCCEEDED(last))
            PJ_LOG(4, (kSender, "[pb] Stopped virtual audio playback stream"));
        else
            PJ_LOG(4, (kSender, "[pb] Error stopping virtual audio playback stream:0x%x",
                       (unsigned)last));
        s->running &= ~(unsigned)PJMEDIA_DIR_PLAYBACK;
    }
    if (dir & PJMEDIA_DIR_CAPTURE) {
        last = s->drivers->stop_capture();
        if (KO_SUCCEEDED(last))
            PJ_LOG(4, (kSender, "[cap ] Stopped virtual audio capture stream"));
        else
            PJ_LOG(4, (kSender, "[cap ] Error stopping virtual audio capture stream:0x%x",
                       (unsigned)last));
        s->running &= ~(unsigned)PJMEDIA_DIR_CAPTURE;
    }
    return KO_FAILED(last) ? PJMEDIA_EAUD_START_FAILED : PJ_SUCCESS;
}

/* Under the stream mutex. */
pj_status_t start_drivers(virtual_audio_stream *s, unsigned dir)
{
    // Playback goes first. If capture then fails, the function returns with playback still
    // started, and stream_start does the undoing.
    if (dir & PJMEDIA_DIR_PLAYBACK) {
        ko_hresult hr = s->drivers->start_render();
        if (KO_FAILED(hr)) {
            PJ_LOG(4, (kSender, "[pb] Error starting virtual audio playback stream:0x%x",
                       (unsigned)hr));
            return PJMEDIA_EAUD_START_FAILED;
        }
        PJ_LOG(4, (kSender, "[pb] Started virtual audio playback stream"));
        s->running |= PJMEDIA_DIR_PLAYBACK;
    }
    if (dir & PJMEDIA_DIR_CAPTURE) {
        ko_hresult hr = s->drivers->start_capture();
        if (KO_FAILED(hr)) {
            PJ_LOG(4, (kSender, "[cap ] Error starting virtual audio capture stream:0x%x",
                       (unsigned)hr));
            return PJMEDIA_EAUD_START_FAILED;
        }
        PJ_LOG(4, (kSender, "[cap ] Started virtual audio capture stream"));
        s->running |= PJMEDIA_DIR_CAPTURE;
    }
    return PJ_SUCCESS;
}

pj_status_t stream_start(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    // Reduced to the two direction bits. A stream with neither of them opened no driver, so
    // starting it does nothing and succeeds.
    const unsigned dir = s->param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK;
    std::lock_guard<std::recursive_mutex> g(s->mutex);
    pj_status_t st = start_drivers(s, dir);
    if (st != PJ_SUCCESS) {
        /* Neither direction is left half running. */
        stop_drivers(s, dir);
        // The error from starting is the one returned, whatever the stop above gave.
        return st;
    }
    return PJ_SUCCESS;
}

pj_status_t stream_stop(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    // Taken before stopping, so a device switch cannot reach the drivers halfway through. The
    // drivers and the selection callback stay in place until stream_destroy.
    std::lock_guard<std::recursive_mutex> g(s->mutex);
    return stop_drivers(s, s->param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK);
}

pj_status_t stream_destroy(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    // The stream's memory goes back with its pool, so the caller's pointer is dead from here on
    // and must not be passed in again.
    free_stream(s);
    return PJ_SUCCESS;
}

} // namespace

// Makes only the factory record, in a pool that factory_destroy releases. The device list is not
// built until factory_init runs.
PJ_DEF(pjmedia_aud_dev_factory *) pjmedia_virtual_aud_factory(pj_pool_factory *pf)
{
    if (!pf)
        return nullptr;
    pj_pool_t *pool = pj_pool_create(pf, "virtual audio base", 256, 256);
    if (!pool)
        return nullptr;
    // Zeroing is all this plain record needs: a null pool and a count of 0 are the state that
    // factory_refresh and factory_destroy can handle before any device list exists.
    virtual_audio_factory *vf = PJ_POOL_ZALLOC_T(pool, virtual_audio_factory);
    if (!vf) {
        PJ_LOG(1, (kSender, "virtual audio factory: out of memory"));
        pj_pool_release(pool);
        return nullptr;
    }
    vf->base_pool = pool;
    vf->pf = pf;
    vf->base.op = &factory_op;
    return &vf->base;
}
