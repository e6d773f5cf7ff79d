/* Device listing, selection and watching. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "binding_utf16.h"
#include "convert_tojs.h"
#include "work_queue.h"

#include <new>
#include <vector>

#include <pj/errno.h>

NAN_METHOD(binding_js_update_audio_video_switch)
{
    /* Only a boolean true switches it on: 1 is not true. */
    binding_state.av_switch_enabled = binding_arg_is_true(info, 0) ? 1 : 0;
}

NAN_METHOD(binding_js_select_device)
{
    binding_trace trace("binding_select_device_callback");
}

/* Argument pos as a device id: ToString, then UTF-8 to UTF-16, so ids
 * outside ASCII reach the manager as it lists them. False when a
 * JavaScript exception is pending. */
static bool device_id_arg(const binding_call_info &info, int pos, std::u16string *id)
{
    std::string utf8;
    if (!binding_arg_text(info, pos, &utf8))
        return false;
    if (binding_utf8_to_utf16(utf8.data(), utf8.size(), id) != PJ_SUCCESS)
        return binding_arg_no_memory();
    return true;
}

NAN_METHOD(binding_js_select_audio)
{
    binding_trace trace("binding_select_audio_callback");
    if (info.Length() != 3)
        return;
    std::u16string capture, playback;
    if (!device_id_arg(info, 0, &capture) || !device_id_arg(info, 1, &playback))
        return;
    binding_queue_call(info, 2, [capture, playback]() -> int32_t {
        std::shared_ptr<device_manager> mgr = binding_device_manager_ref();
        if (!mgr)
            return 0;
        return mgr->select_audio_devices(capture, playback) == 0 ? 1 : 0;
    });
}

NAN_METHOD(binding_js_select_camera)
{
    binding_trace trace("binding_select_camera_callback");
    if (info.Length() != 2)
        return;
    std::u16string camera;
    if (!device_id_arg(info, 0, &camera))
        return;
    binding_queue_call(info, 1, [camera]() -> int32_t {
        std::shared_ptr<device_manager> mgr = binding_device_manager_ref();
        if (!mgr)
            return 0;
        return mgr->select_video_device(camera) == 0 ? 1 : 0;
    });
}

/* The devices of the given types, type by type in the manager's order. */
static pj_status_t binding_list_devices(const std::vector<pj_int32_t> &types,
                                        std::vector<device_info> *devices)
{
    devices->clear();
    std::shared_ptr<device_manager> mgr = binding_device_manager_ref();
    if (!mgr) {
        fprintf(stdout, " device_manager_handle is NULL\n");
        fflush(stdout);
        return PJ_SUCCESS;
    }
    pj_status_t status = PJ_SUCCESS;
    try {
        for (pj_int32_t type : types) {
            std::vector<device_info> of_type = mgr->get_devices(type);
            devices->insert(devices->end(), of_type.begin(), of_type.end());
        }
    } catch (const std::bad_alloc &) {
        status = PJ_ENOMEM;
    }
    fprintf(stdout, " Found %zu devices\n", devices->size());
    fflush(stdout);
    return status;
}

namespace {

/* The getAVDevices worker: a binding_worker whose result is the device
 * list. It takes its fifo_lock ticket when queued, as the work queue's
 * workers do, so the listing runs in its place among the queued calls.
 * Its completion is not held back behind theirs: a callback that must
 * follow another call's callback is chained from it. */
class binding_device_list_worker : public Nan::AsyncWorker
{
public:
    explicit binding_device_list_worker(Nan::Callback *callback)
        : Nan::AsyncWorker(callback, "nan:AsyncWorker")
    {
    }

    uint64_t ticket = 0;

    void Execute() override
    {
        fifo_lock_acquire_ticket(fifo_lock, ticket);
        try {
            const std::vector<pj_int32_t> types = {kDeviceAudioCapture, kDeviceAudioPlayback,
                                                   kDeviceVideoCapture};
            (void)binding_list_devices(types, &devices_);
        } catch (const std::bad_alloc &) {
            devices_.clear();
        }
        fifo_lock_release(fifo_lock);
    }

    /* binding_worker_get_devices. */
    void HandleOKCallback() override
    {
        if (!callback) {
            fprintf(stdout, " binding_worker_get_devices: HandleOkCallback, callback is NULL\n");
            fflush(stdout);
            return;
        }
        if (devices_.empty()) {
            fprintf(stdout, "Warning: No Devices stored in result_\n");
            fflush(stdout);
            return;
        }
        Nan::HandleScope scope;
        v8::Local<v8::Value> argv[1] = {convert_device_list_tojs(devices_)};
        callback->Call(1, argv, async_resource);
    }

private:
    std::vector<device_info> devices_;
};

} // namespace

NAN_METHOD(binding_js_get_av_devices)
{
    binding_trace trace("binding_get_devices_list_callback");
    Nan::Callback *callback = nullptr;
    binding_device_list_worker *worker = nullptr;
    try {
        if (info.Length() >= 1 && info[0]->IsFunction())
            callback = new Nan::Callback(info[0].As<v8::Function>());
        worker = new binding_device_list_worker(callback);
    } catch (const std::bad_alloc &) {
        delete callback;
        Nan::ThrowError("the device listing could not be queued");
        return;
    }
    /* The ticket right before the request is queued: libuv starts queued
     * work in order, so no earlier ticket waits behind this one. */
    worker->ticket = fifo_lock_take_ticket(fifo_lock);
    int rc = uv_queue_work(node::GetCurrentEventLoop(v8::Isolate::GetCurrent()),
                           &worker->request, Nan::AsyncExecute, Nan::AsyncExecuteComplete);
    if (rc != 0) {
        fifo_lock_abandon(fifo_lock, worker->ticket);
        delete worker;
        Nan::ThrowError("the device listing could not be queued");
    }
}

NAN_METHOD(binding_js_register_av_device_changed_callback)
{
    binding_trace trace("binding_start_device_watching");
    if (info.Length() != 1) {
        fprintf(stdout, "Invalid number of args = %d\n", info.Length());
        fflush(stdout);
        return;
    }
    binding_state.device_callback.Reset(info[0]);
}
