/* The devices' side for the JavaScript tests: changes to the lists of the
 * manager the module holds (reported by its watcher thread, as system
 * devices would be), a selection switch that answers a given status, and
 * the ids in use. Texts cross as JavaScript's own UTF-16, so they test the
 * module's conversions rather than share them. */
#include "hooks.h"

#include "../binding_details.h"

#include <pj/errno.h>
#include <pjmedia-audiodev/device_manager.h>

#include <string>

namespace {

std::shared_ptr<memory_device_manager> memory_manager()
{
    return std::dynamic_pointer_cast<memory_device_manager>(binding_get_device_manager());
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

/* (type, id[, name, connected, isDefault]) as a device record. */
bool device_args(const Nan::FunctionCallbackInfo<v8::Value> &info, device_info *d)
{
    d->device_type = Nan::To<int32_t>(info[0]).FromMaybe(-1);
    if (!wide_arg(info, 1, &d->id))
        return false;
    if (info.Length() > 2 && !wide_arg(info, 2, &d->name))
        return false;
    d->connected = (info.Length() <= 3 || info[3]->BooleanValue(v8::Isolate::GetCurrent())) ? 1 : 0;
    d->is_default = (info.Length() > 4 && info[4]->BooleanValue(v8::Isolate::GetCurrent())) ? 1 : 0;
    d->is_selected = 0;
    return true;
}

/* Each change answers the manager's status; 70013 without a manager. */
enum change_kind
{
    kChangeAdd,
    kChangeRemove,
    kChangeUpdate,
};

template <change_kind kind>
NAN_METHOD(change_device)
{
    device_info d;
    if (!device_args(info, &d))
        return;
    std::shared_ptr<memory_device_manager> mgr = memory_manager();
    pj_status_t status = PJ_EINVALIDOP;
    if (mgr) {
        if (kind == kChangeAdd)
            status = mgr->add_device(d);
        else if (kind == kChangeRemove)
            status = mgr->remove_device(d.device_type, d.id);
        else
            status = mgr->update_device(d);
    }
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

/* (status): both selection switches answer it; undefined removes them. */
NAN_METHOD(set_selection_result)
{
    std::shared_ptr<memory_device_manager> mgr = memory_manager();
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
    pj_status_t status = mgr->set_video_selection_callback(
        [answer](const std::u16string &) { return answer; });
    if (status == PJ_SUCCESS)
        status = mgr->set_audio_selection_callback(
            [answer](const std::u16string &, const std::u16string &) { return answer; });
    info.GetReturnValue().Set(Nan::New<v8::Int32>(status));
}

/* {capture, playback, camera}: the ids in use, null where there is none;
 * null without a manager. */
NAN_METHOD(selected_ids)
{
    std::shared_ptr<memory_device_manager> mgr = memory_manager();
    if (!mgr) {
        info.GetReturnValue().SetNull();
        return;
    }
    static const char *const keys[DEVICE_TYPE_COUNT] = {"capture", "playback", "camera"};
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    for (pj_int32_t type = 0; type < DEVICE_TYPE_COUNT; ++type) {
        std::u16string id;
        v8::Local<v8::Value> v = Nan::Null();
        if (mgr->get_selected_device_id(type, &id) == PJ_SUCCESS)
            v = wide_value(id);
        Nan::Set(o, Nan::New(keys[type]).ToLocalChecked(), v);
    }
    info.GetReturnValue().Set(o);
}

} // namespace

void hooks_devices_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "addDevice", change_device<kChangeAdd>);
    Nan::SetMethod(target, "removeDevice", change_device<kChangeRemove>);
    Nan::SetMethod(target, "updateDevice", change_device<kChangeUpdate>);
    Nan::SetMethod(target, "setSelectionResult", set_selection_result);
    Nan::SetMethod(target, "selectedIds", selected_ids);
}
