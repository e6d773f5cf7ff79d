/* The simulated platform: endpoints and device lists in memory, on a clock
 * of its own.
 *
 * Clock. In virtual mode time stands still while any thread the platform
 * knows runs; when all of them wait (in wait_any, a thread join or
 * run_for), time jumps to the earliest deadline: a wait's time-out or an
 * endpoint's next period. Known threads are those made by create_thread and
 * those attached with attach_thread. A test thread attaches, then lets
 * time pass with run_for, so a driver's 500, 1000 and 2000 ms bounds and
 * ten seconds of audio run in as little real time as the work takes, the
 * same way every run. In real-time mode (the demo) the clock follows the
 * machine's monotonic clock and run_for sleeps.
 *
 * Endpoints. A capture endpoint plays its source (memory samples or a WAV
 * file; silence when it runs out), a render endpoint records what the
 * driver wrote (memory or a WAV file). Each has a device buffer and a
 * period: once a started client is running, every period the endpoint
 * moves one period of sample frames (render: out of the buffer, silence
 * for what is missing; capture: one packet into the buffer, the oldest
 * packet lost when it is full) and signals the client's event. Data runs in
 * the format the client was initialised with (16-bit PCM); a WAV file must
 * have that format. Files are named by ko_platform_sim_settings only.
 *
 * Device lists. Devices of the three classes with id, name, enabled and
 * default flags; every audio device is also an endpoint of its class.
 * Adding, removing and updating a device and changing a default reach the
 * started watchers and default-change handlers on the platform's delivery
 * thread, in order.
 *
 * Faults on command, per endpoint id: activation failing or never
 * completing, a failing client call, a stall (no more periods), packets
 * flagged silent or discontinuous, effects. */
#ifndef __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_H__
#define __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_H__

#include <pjmedia-audiodev/ko_platform.h>

#include <memory>
#include <string>
#include <vector>

enum ko_platform_sim_clock
{
    KO_PLATFORM_SIM_VIRTUAL = 0,
    KO_PLATFORM_SIM_REAL_TIME = 1,
};

/* One simulated device. */
struct ko_platform_sim_device
{
    int device_class;                   /* KO_DEVICE_CLASS_* */
    std::u16string id;
    std::u16string name;
    bool is_enabled;
    bool is_default;                    /* cameras: the platform's flag */
    /* Audio endpoints: device buffer and period in sample frames at the
     * client's rate, given in ms (0: 20 ms buffer, 10 ms period). */
    unsigned buffer_ms;
    unsigned period_ms;
};

/* Files of the default endpoints: the default microphone plays
 * capture_wav, the default speaker writes render_wav (empty: memory). */
struct ko_platform_sim_settings
{
    std::string capture_wav;
    std::string render_wav;
};

/* The faults an endpoint can be told to show. */
enum ko_platform_sim_fault
{
    KO_SIM_FAULT_NONE = 0,
    KO_SIM_FAULT_ACTIVATE_FAILS,        /* value: the result */
    KO_SIM_FAULT_ACTIVATE_NEVER,        /* activation never completes */
    KO_SIM_FAULT_INITIALIZE_FAILS,      /* value: the result */
    KO_SIM_FAULT_GET_BUFFER_SIZE_FAILS,
    KO_SIM_FAULT_START_FAILS,
    KO_SIM_FAULT_STOP_FAILS,
    KO_SIM_FAULT_GET_BUFFER_FAILS,      /* render or capture get_buffer */
    KO_SIM_FAULT_RELEASE_BUFFER_FAILS,
    KO_SIM_FAULT_PADDING_FAILS,
    KO_SIM_FAULT_STALL,                 /* no more periods, no event */
    KO_SIM_FAULT_SILENT_PACKETS,        /* value: how many, flagged silent */
    KO_SIM_FAULT_DISCONTINUITY,         /* value: how many packets flagged */
};

/* What an endpoint did, counted since it was added. */
struct ko_platform_sim_endpoint_stat
{
    pj_uint64_t periods;                /* periods run while started */
    pj_uint64_t frames_captured;        /* sample frames put into the buffer */
    pj_uint64_t frames_rendered;        /* sample frames taken out of the buffer */
    pj_uint64_t render_underrun_frames; /* silence played for want of data */
    pj_uint64_t capture_lost_frames;    /* dropped because the buffer was full */
    pj_uint64_t first_capture_us;       /* clock time of the first captured sample, 0 none */
    pj_uint64_t first_render_us;        /* of the first sample the driver wrote */
    unsigned activations;
    unsigned clients_started;
    bool started;
};

class ko_platform_sim : public ko_platform
{
public:
    /* The clock starts at 1 s. */
    static pj_status_t create(ko_platform_sim_clock clock, std::shared_ptr<ko_platform_sim> *out);

    /* Clock. run_for lets ms of clock time pass for the calling thread
     * (attached or not); in virtual mode the caller's thread should be
     * attached so that time stands while it works. */
    virtual pj_status_t attach_thread() = 0;
    virtual pj_status_t detach_thread() = 0;
    virtual pj_status_t run_for(pj_uint32_t ms) = 0;

    /* Devices. The first device of an audio class becomes its default
     * unless is_default says otherwise. PJ_EEXISTS for a known id,
     * PJ_EINVAL for a bad class or an empty id, PJ_ENOTFOUND for an
     * unknown one. */
    virtual pj_status_t add_device(const ko_platform_sim_device &device) = 0;
    virtual pj_status_t remove_device(const std::u16string &id) = 0;
    /* Name, enabled and default flags of a known device (an audio
     * default that clears its flag leaves its class without one). */
    virtual pj_status_t update_device(const ko_platform_sim_device &device) = 0;
    /* An empty id leaves the class without a default. */
    virtual pj_status_t set_default_audio(int device_class, const std::u16string &id) = 0;
    /* Device list operations (find_all, lookup by id, the defaults)
     * fail with result, or never complete when never is set. */
    virtual pj_status_t set_list_fault(ko_hresult result, bool never) = 0;

    /* Endpoint data. */
    virtual pj_status_t set_settings(const ko_platform_sim_settings &settings) = 0;
    /* Interleaved samples the capture endpoint plays, after what it still
     * has (loop: replayed from the start when they run out). */
    virtual pj_status_t set_capture_samples(const std::u16string &id,
                                            const std::vector<pj_int16_t> &samples,
                                            bool loop) = 0;
    /* Takes what the render endpoint played so far, oldest first. */
    virtual pj_status_t take_rendered_samples(const std::u16string &id,
                                              std::vector<pj_int16_t> *samples) = 0;
    /* Closes the render files (their headers then hold the lengths); what
     * the speaker plays after that goes to memory. */
    virtual pj_status_t flush_files() = 0;
    virtual pj_status_t set_fault(const std::u16string &id, ko_platform_sim_fault fault,
                                  ko_hresult value) = 0;
    virtual pj_status_t clear_faults(const std::u16string &id) = 0;
    virtual pj_status_t set_effects(const std::u16string &id,
                                    const std::vector<pj_int32_t> &effect_types) = 0;
    virtual pj_status_t get_endpoint_stat(const std::u16string &id,
                                          ko_platform_sim_endpoint_stat *stat) = 0;
};

/* The settings from the environment: KO_SIM_CAPTURE_WAV and
 * KO_SIM_RENDER_WAV. */
pj_status_t ko_platform_sim_settings_from_env(ko_platform_sim_settings *settings);

/* A platform with the default list: microphone u"sim-mic", speaker
 * u"sim-speaker", camera u"sim-camera", each the default of its class. */
pj_status_t ko_platform_sim_add_default_devices(ko_platform_sim *platform);

#endif /* __PJMEDIA_AUDIODEV_KO_PLATFORM_SIM_H__ */
