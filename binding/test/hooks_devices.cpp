/* The devices' side for the JavaScript tests: changes to the simulated
 * machine under the module's device manager (reported by the platform's
 * watchers, as system devices would be), default changes, a selection
 * switch that answers a given status, and the ids in use. Texts cross as
 * JavaScript's own UTF-16, so they test the module's conversions rather
 * than share them. */
#include "hooks.h"

#include "../binding_details.h"

#include <pj/errno.h>
#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

#include <string>

namespace {

std::shared_ptr<ko_platform_sim> sim_platform()
{
    return std::dynamic_pointer_cast<ko_platform_sim>(ko_platform_get_current());
}

/* A device type as the platform's class; -1 (refused) for any other. */
int class_of(int32_t type)
{
    switch (type) {
    case kDeviceAudioCapture: return KO_DEVICE_CLASS_AUDIO_CAPTURE;
    case kDeviceAudioPlayback: return KO_DEVICE_CLASS_AUDIO_RENDER;
    case kDeviceVideoCapture: return KO_DEVICE_CLASS_VIDEO_CAPTURE;
    default: return -1;
    }
}

bool wide_arg(const Nan::FunctionCallbackInfo<v8::Value> &info, int pos, std::u16string *out)
{
    v8::Local<v8::String> s;
    if (!Nan::To<v8::String>(info[pos]).ToLocal(&s))
        return false;
    out->assign(static_cast<size_t>(s->Length()), u'\0');
    s->Write(v8::Isolate::GetCurrent(), reinterpret_cast<uint16_t *>(&(*out)[0]), 0,
             s->Length(), v8::String::NO_NULL_TERMINATION);
    return true;
}

v8::Local<v8::Value> wide_value(const std::u16string &text)
{
    return Nan::New<v8::String>(reinterpret_cast<const uint16_t *>(text.data()),
                                static_cast<int>(text.size()))
        .ToLocalChecked();
}

/* (type, id[, name, connected, isDefault]) as a simulated device. */
bool device_args(const Nan::FunctionCallbackInfo<v8::Value> &info, ko_platform_sim_device *d)
{
    v8::Isolate *isolate = v8::Isolate::GetCurrent();
    d->device_class = class_of(Nan::To<int32_t>(info[0]).FromMaybe(-1));
    if (!wide_arg(info, 1, &d->id))
        return false;
    if (info.Length() > 2 && !wide_arg(info, 2, &d->name))
        return false;
    d->is_enabled = info.Length() <= 3 || info[3]->BooleanValue(isolate);
    d->is_default = info.Length() > 4 && info[4]->BooleanValue(isolate);
    d->buffer_ms = 0;
    d->period_ms = 0;
    return true;
}

/* Each change answers the platform's status; 70013 without the simulated
 * platform. */
enum change_kind
{
    kChangeAdd,
    kChangeUpdate,
};

template <change_kind kind>
NAN_METHOD(change_device)
{
    ko_platform_sim_device d;
    if (!device_args(info, &d))
        return;
    std::shared_ptr<ko_platform_sim> sim = sim_platform();
    pj_status_t status = PJ_EINVALIDOP;
    if (sim)
        status = kind == kChangeAdd ? sim->add_device(d) : sim->update_device(d);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

/* (id). */
NAN_METHOD(remove_device)
{
    std::u16string id;
    if (!wide_arg(info, 0, &id))
        return;
    std::shared_ptr<ko_platform_sim> sim = sim_platform();
    pj_status_t status = sim ? sim->remove_device(id) : PJ_EINVALIDOP;
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

/* (type, id): the new default endpoint of an audio type. */
NAN_METHOD(set_default_device)
{
    int device_class = class_of(Nan::To<int32_t>(info[0]).FromMaybe(-1));
    std::u16string id;
    if (!wide_arg(info, 1, &id))
        return;
    std::shared_ptr<ko_platform_sim> sim = sim_platform();
    pj_status_t status = sim ? sim->set_default_audio(device_class, id) : PJ_EINVALIDOP;
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

/* (status): both selection switches answer it; undefined removes them.
 * 70013 without a manager. */
NAN_METHOD(set_selection_result)
{
    std::shared_ptr<device_manager> mgr = binding_get_device_manager();
    if (!mgr) {
        info.GetReturnValue().Set(Nan::New<v8::Int32>(PJ_EINVALIDOP));
        return;
    }
    if (info.Length() < 1 || info[0]->IsUndefined()) {
        mgr->clear_video_selection_callback();
        mgr->clear_audio_selection_callback();
        info.GetReturnValue().Set(Nan::New<v8::Int32>(PJ_SUCCESS));
        return;
    }
    int answer = Nan::To<int32_t>(info[0]).FromMaybe(0);
    mgr->set_video_selection_callback([answer](const std::u16string &) { return answer; });
    mgr->set_audio_selection_callback(
        [answer](const std::u16string &, const std::u16string &) { return answer; });
    info.GetReturnValue().Set(Nan::New<v8::Int32>(PJ_SUCCESS));
}

/* {capture, playback, camera}: the selected ids; null without a manager.
 * Read through the shared reference, as the media devices read it. */
NAN_METHOD(selected_ids)
{
    std::shared_ptr<device_manager> mgr = get_shared_device_manager();
    if (!mgr) {
        info.GetReturnValue().SetNull();
        return;
    }
    static const char *const keys[DEVICE_TYPE_COUNT] = {"capture", "playback", "camera"};
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    for (int type = 0; type < DEVICE_TYPE_COUNT; ++type)
        Nan::Set(o, Nan::New(keys[type]).ToLocalChecked(),
                 wide_value(mgr->get_selected_device_id(type)));
    info.GetReturnValue().Set(o);
}

} // namespace

void hooks_devices_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "addDevice", change_device<kChangeAdd>);
    Nan::SetMethod(target, "removeDevice", remove_device);
    Nan::SetMethod(target, "setDefaultDevice", set_default_device);
    Nan::SetMethod(target, "updateDevice", change_device<kChangeUpdate>);
    Nan::SetMethod(target, "setSelectionResult", set_selection_result);
    Nan::SetMethod(target, "selectedIds", selected_ids);
}
