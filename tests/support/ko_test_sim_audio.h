/* The simulated audio machine for tests: a platform on its virtual clock
 * with the default microphone, speaker and camera, made current, and a
 * device manager over it, shared with the media devices. The installing
 * thread is attached to the clock, so time stands still while the test
 * works and passes only in run_for. Streams on the virtual audio device
 * must be gone before uninstall. */
#ifndef KO_TEST_SIM_AUDIO_H
#define KO_TEST_SIM_AUDIO_H

#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

#include <pj/errno.h>

#include <memory>
#include <string>
#include <vector>

namespace ko_test {

inline const std::u16string kSimMic = u"sim-mic";
inline const std::u16string kSimSpeaker = u"sim-speaker";
inline const std::u16string kSimCamera = u"sim-camera";

class SimAudio
{
public:
    SimAudio() = default;
    SimAudio(const SimAudio &) = delete;
    SimAudio &operator=(const SimAudio &) = delete;
    ~SimAudio() { uninstall(); }

    /* settings: WAV files of the default endpoints (none: memory). */
    pj_status_t install(const ko_platform_sim_settings *settings = nullptr)
    {
        std::shared_ptr<ko_platform_sim> sim;
        pj_status_t st = ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim);
        if (st == PJ_SUCCESS && settings)
            st = sim->set_settings(*settings);
        if (st == PJ_SUCCESS)
            st = ko_platform_sim_add_default_devices(sim.get());
        if (st == PJ_SUCCESS)
            st = sim->attach_thread();
        if (st != PJ_SUCCESS)
            return st;
        sim_ = sim;
        ko_platform_set_current(sim_);
        manager_ = create_device_manager(u"", u"", u"");
        if (!manager_)
            return PJ_ENOMEM;
        return set_shared_device_manager(manager_);
    }

    void uninstall()
    {
        set_shared_device_manager(nullptr);
        manager_.reset();
        if (!sim_)
            return;
        sim_->flush_files();
        ko_platform_set_current(nullptr);
        sim_->detach_thread();
        sim_.reset();
    }

    ko_platform_sim *sim() const { return sim_.get(); }
    device_manager *manager() const { return manager_.get(); }
    const std::shared_ptr<device_manager> &shared_manager() const { return manager_; }

    pj_status_t run_for(pj_uint32_t ms) { return sim_->run_for(ms); }

    /* What the default microphone plays next. */
    pj_status_t feed(const std::vector<pj_int16_t> &samples, bool loop = false,
                     const std::u16string &id = kSimMic)
    {
        return sim_->set_capture_samples(id, samples, loop);
    }
    /* What the speaker played since the last take. */
    std::vector<pj_int16_t> take(const std::u16string &id = kSimSpeaker)
    {
        std::vector<pj_int16_t> out;
        sim_->take_rendered_samples(id, &out);
        return out;
    }
    ko_platform_sim_endpoint_stat stat(const std::u16string &id) const
    {
        ko_platform_sim_endpoint_stat s{};
        sim_->get_endpoint_stat(id, &s);
        return s;
    }

private:
    std::shared_ptr<ko_platform_sim> sim_;
    std::shared_ptr<device_manager> manager_;
};

} // namespace ko_test

#endif
