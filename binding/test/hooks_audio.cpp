/* The simulated machine's microphone played straight into its speaker,
 * for the JavaScript tests of what the module leaves behind at exit (the
 * speaker's file and each endpoint's first-sample line) without a call:
 *   loopSimAudio(ms) -> status
 * Opens both default endpoints at 16 kHz mono, as the drivers open them,
 * and for ms of the platform's clock copies every captured packet into the
 * render buffer, on the calling thread. PJ_ENOTFOUND while no simulated
 * machine is current (the module installs it on its work queue). */
#include "hooks.h"

#include <pj/errno.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

class Activation : public ko_platform_activation_handler
{
public:
    void activate_completed(ko_hresult hr,
                            const std::shared_ptr<ko_platform_audio_client> &c) override
    {
        result = hr;
        client = c;
        if (done)
            done->set();
    }
    ko_hresult result = KO_E_FAIL;
    std::shared_ptr<ko_platform_audio_client> client;
    std::shared_ptr<ko_platform_event> done;
};

/* An endpoint's client, initialised and signalling ready. */
pj_status_t open_client(ko_platform &p, const std::u16string &id,
                        std::shared_ptr<ko_platform_audio_client> *client,
                        std::shared_ptr<ko_platform_event> *ready)
{
    const ko_wave_format fmt{KO_WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
    std::shared_ptr<Activation> act = std::make_shared<Activation>();
    if (KO_FAILED(p.create_event(false, false, &act->done)) ||
        KO_FAILED(p.create_event(false, false, ready)) ||
        KO_FAILED(p.activate_audio_client(id, act)))
        return PJ_EUNKNOWN;
    ko_platform_event *const waits[1] = {act->done.get()};
    if (p.wait_any(waits, 1, 2000) != 0 || KO_FAILED(act->result) || !act->client ||
        KO_FAILED(act->client->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, fmt)) ||
        KO_FAILED(act->client->set_event_handle(*ready)))
        return PJ_EUNKNOWN;
    *client = act->client;
    return PJ_SUCCESS;
}

pj_status_t loop_audio(unsigned ms)
{
    std::shared_ptr<ko_platform_sim> sim =
        std::dynamic_pointer_cast<ko_platform_sim>(ko_platform_get_current());
    if (!sim)
        return PJ_ENOTFOUND;
    std::shared_ptr<ko_platform_audio_client> mic, speaker;
    std::shared_ptr<ko_platform_event> mic_ready, speaker_ready;
    std::shared_ptr<ko_platform_capture_client> cap;
    std::shared_ptr<ko_platform_render_client> ren;
    pj_uint32_t room = 0;
    pj_status_t st = open_client(*sim, u"sim-mic", &mic, &mic_ready);
    if (st == PJ_SUCCESS)
        st = open_client(*sim, u"sim-speaker", &speaker, &speaker_ready);
    if (st == PJ_SUCCESS &&
        (KO_FAILED(mic->get_capture_client(&cap)) || !cap ||
         KO_FAILED(speaker->get_render_client(&ren)) || !ren ||
         KO_FAILED(speaker->get_buffer_size(&room)) || KO_FAILED(mic->start()) ||
         KO_FAILED(speaker->start())))
        st = PJ_EUNKNOWN;
    const pj_uint64_t end = sim->now_us() + (pj_uint64_t)ms * 1000;
    while (st == PJ_SUCCESS && sim->now_us() < end) {
        ko_platform_event *const waits[1] = {mic_ready.get()};
        if (sim->wait_any(waits, 1, 100) != 0)
            continue;
        for (;;) {
            pj_uint8_t *data = nullptr;
            pj_uint32_t frames = 0, flags = 0;
            if (KO_FAILED(cap->get_buffer(&data, &frames, &flags)) || frames == 0)
                break;
            pj_uint32_t queued = 0;
            pj_uint8_t *out = nullptr;
            if (KO_SUCCEEDED(speaker->get_current_padding(&queued))) {
                /* What does not fit is dropped, as a late driver would. */
                const pj_uint32_t n = std::min(frames, room - std::min(room, queued));
                if (n && KO_SUCCEEDED(ren->get_buffer(n, &out)) && out) {
                    std::memcpy(out, data, (size_t)n * 2);
                    ren->release_buffer(n, 0);
                }
            }
            cap->release_buffer(frames);
        }
    }
    if (mic)
        mic->stop();
    if (speaker)
        speaker->stop();
    return st;
}

NAN_METHOD(loop_sim_audio)
{
    const unsigned ms = info.Length() >= 1 && info[0]->IsUint32()
                            ? Nan::To<uint32_t>(info[0]).FromJust()
                            : 0;
    info.GetReturnValue().Set(Nan::New<v8::Int32>(loop_audio(std::min(ms, 10000u))));
}

} // namespace

void hooks_audio_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "loopSimAudio", loop_sim_audio);
}
