/* The simulated platform's device lists: devices of three classes, the
 * default endpoints, watchers and default-change notices, all delivered
 * in order on the platform's delivery thread. */
#include "ko_platform_sim_core.h"

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <new>

namespace {

// Keeps the platform's device list and turns changes to it into callbacks on another thread. A
// control such as add_device takes the core's lock, edits the records and posts closures that
// carry handler tokens, not handlers. The delivery thread later looks each token up again, copies
// the handler under the lock and runs it unlocked, so a handler may call back into the platform.
// Removing a handler erases it first, then waits for a delivery of it that runs on another thread.
// List queries take their snapshot at the call and complete through a second queue, unordered
// against watcher events.
const char *const kSender = "ko_platform_sim";

bool is_class(int c)
{
    return c == KO_DEVICE_CLASS_AUDIO_CAPTURE || c == KO_DEVICE_CLASS_AUDIO_RENDER ||
           c == KO_DEVICE_CLASS_VIDEO_CAPTURE;
}

// Callers check this before they touch default_id, which is indexed by audio class; video capture
// has no endpoint and no tracked default.
bool is_audio(int c)
{
    return c == KO_DEVICE_CLASS_AUDIO_CAPTURE || c == KO_DEVICE_CLASS_AUDIO_RENDER;
}

} // namespace

namespace ko_sim {

/* --- delivery ------------------------------------------------------------- */

/* Wakes the removals that wait for token's delivery to end. */
static void delivery_ended_locked(core &c, pj_int64_t token)
{
    c.running_token = 0;
    for (waiter *w : c.waiters)
        if (!w->done && w->kind == waiter::DELIVERY && w->token == token)
            c.wake_locked(w, 0);
}

// Takes the lock anew for each token, so a stop, restart or destruction of the watcher, made by an
// earlier handler or by another thread, is seen before the next handler runs.
void core::deliver_watch(pj_int64_t watcher, unsigned gen, std::vector<pj_int64_t> tokens,
                         int kind, ko_hresult id_result, const std::u16string &id)
{
    for (pj_int64_t t : tokens) {
        ko_platform_watch_handler fn;
        std::unique_lock<std::mutex> lk(mu);
        auto w = watchers.find(watcher);
        // The generation tells a restart from the run the event was queued in: queued in
        // generation 1, then stop makes it 2 and start 3, so the event is dropped although the
        // watcher is started again. The remaining tokens belong to the same watcher, hence the
        // return.
        if (w == watchers.end() || !w->second.started || w->second.gen != gen)
            return;
        auto h = handlers.find(t);
        if (h == handlers.end())
            continue;
        try {
            // A copy, because a removal may erase the map's entry while the handler runs unlocked.
            fn = h->second.watch;
        } catch (const std::bad_alloc &) {
            PJ_LOG(1, (kSender, "A watcher event was lost: out of memory"));
            continue;
        }
        // Set in the same lock hold as the lookup: a removal either erased the entry before, and
        // nothing runs, or finds the token here and waits.
        running_token = t;
        running_thread = std::this_thread::get_id();
        lk.unlock();
        run_guarded([&]() { fn(kind, id_result, id); });
        /* Its captures may call the platform as they go: not under the lock. */
        fn = nullptr;
        // The delivery ends after the copy above is destroyed, so a removal that waited does not
        // return while this thread still holds the handler's captures.
        lk.lock();
        delivery_ended_locked(*this, t);
    }
}

// Same steps as deliver_watch without a watcher or generation to check: the notice goes to those
// handlers that are still registered when their turn comes.
void core::deliver_default(std::vector<pj_int64_t> tokens, ko_hresult id_result,
                           const std::u16string &id)
{
    for (pj_int64_t t : tokens) {
        ko_platform_default_changed fn;
        std::unique_lock<std::mutex> lk(mu);
        auto h = handlers.find(t);
        if (h == handlers.end())
            continue;
        try {
            fn = h->second.changed;
        } catch (const std::bad_alloc &) {
            PJ_LOG(1, (kSender, "A default-change notice was lost: out of memory"));
            continue;
        }
        running_token = t;
        running_thread = std::this_thread::get_id();
        lk.unlock();
        run_guarded([&]() { fn(id_result, id); });
        fn = nullptr;
        lk.lock();
        delivery_ended_locked(*this, t);
    }
}

// Entered with the lock held. On success it returns with the lock released, so callers must not
// touch guarded state afterwards; for an unknown token the lock is still held.
ko_hresult core::remove_handler_locked(std::unique_lock<std::mutex> &lk, pj_int64_t token)
{
    auto h = handlers.find(token);
    if (h == handlers.end())
        return KO_E_INVALIDARG;
    // Moved out so that the captures are destroyed on return, after the unlock: their destructors
    // may call the platform, which would lock mu again.
    handler_entry gone = std::move(h->second);
    handlers.erase(h);
    // The entry is already erased, so no new delivery can begin. A handler that removes itself
    // must not wait, since its own delivery cannot end before it returns.
    if (running_token == token && running_thread != std::this_thread::get_id()) {
        waiter w;
        w.kind = waiter::DELIVERY;
        w.token = token;
        block_locked(lk, w);
    }
    lk.unlock();
    return KO_S_OK;
}

// The receivers are fixed here, at queuing: a handler added later does not get this event, and one
// removed before its turn is skipped at delivery. Tokens come in map order, which is the order the
// handlers were added.
void core::post_watch_one_locked(pj_int64_t watcher, int kind, const std::u16string &id)
{
    auto w = watchers.find(watcher);
    if (w == watchers.end() || !w->second.started)
        return;
    std::vector<pj_int64_t> tokens;
    for (const auto &h : handlers)
        if (h.second.watcher == watcher && h.second.kind == kind)
            tokens.push_back(h.first);
    if (tokens.empty())
        return;
    std::shared_ptr<core> self = shared_from_this();
    unsigned gen = w->second.gen;
    ko_hresult id_result = KO_S_OK;
    post_locked(delivery, [self, watcher, gen, tokens, kind, id_result, id]() {
        self->deliver_watch(watcher, gen, tokens, kind, id_result, id);
    });
}

void core::post_watch_locked(int device_class, int kind, const std::u16string &id)
{
    for (const auto &w : watchers)
        if (w.second.device_class == device_class && w.second.started)
            post_watch_one_locked(w.first, kind, id);
}

// Setting the id that is already the default posts nothing. The class must be an audio one, as it
// indexes default_id.
void core::set_default_locked(int device_class, const std::u16string &id)
{
    if (default_id[device_class] == id)
        return;
    default_id[device_class] = id;
    std::vector<pj_int64_t> tokens;
    // Watcher 0 marks a default-change handler. Watcher ids come from next_token, which starts at
    // 1, so the two kinds cannot mix.
    for (const auto &h : handlers)
        if (h.second.watcher == 0 && h.second.device_class == device_class)
            tokens.push_back(h.first);
    if (tokens.empty())
        return;
    std::shared_ptr<core> self = shared_from_this();
    /* No default left: the notice has no id to read. */
    ko_hresult id_result = id.empty() ? KO_E_NOT_FOUND : KO_S_OK;
    post_locked(delivery, [self, tokens, id_result, id]() {
        self->deliver_default(tokens, id_result, id);
    });
}

void core::post_async_locked(std::function<void()> item)
{
    post_locked(async, std::move(item));
}

void core::park_never_locked(std::function<void()> dropped)
{
    never_done.push_back(std::move(dropped));
}

// Ids are unique across the classes, since add_device refuses a second one. The pointer aims into
// the devices vector: adding or erasing a device makes it invalid.
device *core::find_device_locked(const std::u16string &id)
{
    for (device &d : devices)
        if (d.rec.id == id)
            return &d;
    return nullptr;
}

// For audio the flag is worked out from default_id, which can change without the record being
// touched; for video the record's own flag counts.
ko_platform_device core::to_platform_locked(const device &d) const
{
    ko_platform_device out;
    out.id = d.rec.id;
    out.name = d.rec.name;
    out.is_enabled = d.rec.is_enabled;
    out.is_default = is_audio(d.rec.device_class) ? default_id[d.rec.device_class] == d.rec.id
                                                  : d.rec.is_default;
    return out;
}

/* --- watcher ---------------------------------------------------------------- */

namespace {

// A handle on state that lives in the core's maps under id_. Queued events carry that id and not a
// pointer to this object, so they may outlast it.
class sim_watcher : public ko_platform_device_watcher
{
public:
    sim_watcher(const std::shared_ptr<core> &c, pj_int64_t id) : c_(c), id_(id) {}
    /* Like remove_handler for each of its handlers: returns once none of
     * them runs, unless called from inside one. */
    ~sim_watcher() override
    {
        std::vector<handler_entry> gone;
        std::unique_lock<std::mutex> lk(c_->mu);
        pj_int64_t running = 0;
        for (auto it = c_->handlers.begin(); it != c_->handlers.end();) {
            if (it->second.watcher == id_) {
                // Deliveries run one at a time, so at most one of these handlers can be the
                // running one.
                if (c_->running_token == it->first)
                    running = it->first;
                try {
                    gone.push_back(std::move(it->second));
                } catch (const std::bad_alloc &) {
                }
                it = c_->handlers.erase(it);
            } else {
                ++it;
            }
        }
        // With the record gone, events still queued for this watcher end at the lookup in
        // deliver_watch.
        c_->watchers.erase(id_);
        if (running && c_->running_thread != std::this_thread::get_id()) {
            waiter w;
            w.kind = waiter::DELIVERY;
            w.token = running;
            c_->block_locked(lk, w);
        }
        lk.unlock();
    }

    // A handler gets events queued after it was added, so one that wants to hear of the devices
    // already present must be added before start.
    ko_hresult add_handler(int kind, ko_platform_watch_handler handler,
                           pj_int64_t *token) override
    {
        if (!token || !handler)
            return KO_E_POINTER;
        if (kind < KO_WATCHER_ADDED || kind > KO_WATCHER_ENUMERATION_COMPLETED)
            return KO_E_INVALIDARG;
        std::lock_guard<std::mutex> lk(c_->mu);
        try {
            handler_entry e;
            e.watcher = id_;
            e.kind = kind;
            e.watch = std::move(handler);
            pj_int64_t t = c_->next_token++;
            c_->handlers.emplace(t, std::move(e));
            *token = t;
        } catch (const std::bad_alloc &) {
            return KO_E_OUTOFMEMORY;
        }
        return KO_S_OK;
    }

    // The owner check keeps a watcher from removing another watcher's handler, or a default-change
    // handler, by its token.
    ko_hresult remove_handler(pj_int64_t token) override
    {
        std::unique_lock<std::mutex> lk(c_->mu);
        auto h = c_->handlers.find(token);
        if (h == c_->handlers.end() || h->second.watcher != id_)
            return KO_E_INVALIDARG;
        return c_->remove_handler_locked(lk, token);
    }

    ko_hresult start() override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        auto w = c_->watchers.find(id_);
        if (w == c_->watchers.end())
            return KO_E_FAIL;
        if (w->second.started)
            return KO_E_ILLEGAL_METHOD_CALL;
        // Both change before anything is queued: post_watch_one_locked ignores a stopped watcher
        // and stamps its events with the current generation.
        w->second.started = true;
        ++w->second.gen;
        try {
            /* The devices present now come as added ones, then the end of
             * the enumeration; later changes queue behind them. */
            for (const device &d : c_->devices)
                if (d.rec.device_class == w->second.device_class)
                    c_->post_watch_one_locked(id_, KO_WATCHER_ADDED, d.rec.id);
            c_->post_watch_one_locked(id_, KO_WATCHER_ENUMERATION_COMPLETED, u"");
        } catch (const std::bad_alloc &) {
            // Events queued before the failure are dropped at delivery: the watcher is stopped, or
            // has a newer generation if it was started again.
            w->second.started = false;
            return KO_E_OUTOFMEMORY;
        }
        return KO_S_OK;
    }

    // Does not wait for a handler that is running now; removing the handler does. Stopping a
    // stopped watcher succeeds.
    ko_hresult stop() override
    {
        std::lock_guard<std::mutex> lk(c_->mu);
        auto w = c_->watchers.find(id_);
        if (w == c_->watchers.end())
            return KO_E_FAIL;
        w->second.started = false;
        ++w->second.gen;
        return KO_S_OK;
    }

private:
    std::shared_ptr<core> c_;
    pj_int64_t id_;
};

} // namespace

/* --- the platform's list operations --------------------------------------------- */

ko_hresult platform::find_all_async(int device_class, ko_platform_find_all_done done)
{
    if (!done)
        return KO_E_POINTER;
    if (!is_class(device_class))
        return KO_E_INVALIDARG;
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        // The call reports success while done is kept and not run. This wins over a list fault.
        if (c_->list_never) {
            c_->park_never_locked([done]() { (void)done; });
            return KO_S_OK;
        }
        // A list fault reaches the caller through done, with an empty list, and not through the
        // return value.
        ko_hresult result = c_->list_fault;
        std::vector<ko_platform_device> found;
        if (KO_SUCCEEDED(result))
            for (const device &d : c_->devices)
                if (d.rec.device_class == device_class)
                    found.push_back(c_->to_platform_locked(d));
        // The list is a snapshot: a device added before done runs is not in it.
        c_->post_async_locked([done, result, found]() { done(result, found); });
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// Searches the classes together. An unknown id gives KO_E_NOT_FOUND to done, while the call itself
// returns KO_S_OK.
ko_hresult platform::create_from_id_async(const std::u16string &id, ko_platform_from_id_done done)
{
    if (!done)
        return KO_E_POINTER;
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        if (c_->list_never) {
            c_->park_never_locked([done]() { (void)done; });
            return KO_S_OK;
        }
        ko_hresult result = c_->list_fault;
        ko_platform_device found{};
        if (KO_SUCCEEDED(result)) {
            const device *d = c_->find_device_locked(id);
            if (d)
                found = c_->to_platform_locked(*d);
            else
                result = KO_E_NOT_FOUND;
        }
        c_->post_async_locked([done, result, found]() { done(result, found); });
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// Answers at once, so list_never has no effect here, though a list fault does.
ko_hresult platform::get_default_audio_id(int device_class, int role, std::u16string *id)
{
    (void)role;                         /* one default serves every role */
    if (!id)
        return KO_E_POINTER;
    if (!is_audio(device_class))
        return KO_E_INVALIDARG;
    std::lock_guard<std::mutex> lk(c_->mu);
    if (KO_FAILED(c_->list_fault))
        return c_->list_fault;
    if (c_->default_id[device_class].empty())
        return KO_E_NOT_FOUND;
    try {
        *id = c_->default_id[device_class];
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult platform::create_watcher(int device_class,
                                    std::shared_ptr<ko_platform_device_watcher> *out)
{
    if (!out)
        return KO_E_POINTER;
    if (!is_class(device_class))
        return KO_E_INVALIDARG;
    try {
        pj_int64_t wid;
        {
            // The lock ends with this block, before *out is assigned: the assignment could destroy
            // a watcher held there, whose destructor takes the same lock.
            std::lock_guard<std::mutex> lk(c_->mu);
            wid = c_->next_token++;
            watcher_rec rec;
            rec.device_class = device_class;
            c_->watchers.emplace(wid, rec);
        }
        *out = std::make_shared<sim_watcher>(c_, wid);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult platform::add_default_changed_handler(int device_class, int role,
                                                 ko_platform_default_changed handler,
                                                 pj_int64_t *token)
{
    (void)role;
    if (!handler || !token)
        return KO_E_POINTER;
    if (!is_audio(device_class))
        return KO_E_INVALIDARG;
    std::lock_guard<std::mutex> lk(c_->mu);
    try {
        // The entry's watcher stays 0, which is how set_default_locked finds it and how the
        // removal tells it from a watcher's handler.
        handler_entry e;
        e.device_class = device_class;
        e.changed = std::move(handler);
        pj_int64_t t = c_->next_token++;
        c_->handlers.emplace(t, std::move(e));
        *token = t;
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

ko_hresult platform::remove_default_changed_handler(pj_int64_t token)
{
    std::unique_lock<std::mutex> lk(c_->mu);
    auto h = c_->handlers.find(token);
    if (h == c_->handlers.end() || h->second.watcher != 0)
        return KO_E_INVALIDARG;
    return c_->remove_handler_locked(lk, token);
}

/* --- the tests' controls ---------------------------------------------------------- */

pj_status_t platform::add_device(const ko_platform_sim_device &dev)
{
    if (!is_class(dev.device_class) || dev.id.empty())
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lk(c_->mu);
    if (c_->find_device_locked(dev.id))
        return PJ_EEXISTS;
    try {
        device d;
        d.rec = dev;
        if (is_audio(dev.device_class)) {
            d.ep = std::make_shared<endpoint>();
            d.ep->is_capture = dev.device_class == KO_DEVICE_CLASS_AUDIO_CAPTURE;
        }
        c_->devices.push_back(std::move(d));
        c_->post_watch_locked(dev.device_class, KO_WATCHER_ADDED, dev.id);
        // Queued behind the added event, so a handler hears of the device first. With no default
        // in the class, a device becomes it even unasked: a first microphone with is_default false
        // is made default, a second such one is not.
        if (is_audio(dev.device_class) &&
            (dev.is_default || c_->default_id[dev.device_class].empty()))
            c_->set_default_locked(dev.device_class, dev.id);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// Clients hold their own reference to the endpoint; the removed flag makes their buffer calls fail
// with KO_AUDCLNT_E_DEVICE_INVALIDATED and ends their periods.
pj_status_t platform::remove_device(const std::u16string &id)
{
    std::shared_ptr<endpoint> ep;
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(id);
    if (!d)
        return PJ_ENOTFOUND;
    // Read before the erase, after which d points at another record or past the end.
    int cls = d->rec.device_class;
    ep = d->ep;
    if (ep)
        ep->removed = true;
    c_->devices.erase(c_->devices.begin() + (d - c_->devices.data()));
    try {
        c_->post_watch_locked(cls, KO_WATCHER_REMOVED, id);
        // The first remaining device of the class, in the order added, takes over. Of A (default),
        // B and C, removing A makes B the default; with none left the default becomes empty.
        if (is_audio(cls) && c_->default_id[cls] == id) {
            std::u16string next;
            for (const device &o : c_->devices)
                if (o.rec.device_class == cls) {
                    next = o.rec.id;
                    break;
                }
            c_->set_default_locked(cls, next);
        }
    } catch (const std::bad_alloc &) {
        PJ_LOG(1, (kSender, "remove_device: a notice was lost, out of memory"));
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// Takes over the name and the enabled and default flags. The class must match, and the buffer and
// period in dev are ignored.
pj_status_t platform::update_device(const ko_platform_sim_device &dev)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    device *d = c_->find_device_locked(dev.id);
    if (!d)
        return PJ_ENOTFOUND;
    if (d->rec.device_class != dev.device_class)
        return PJ_EINVAL;
    try {
        d->rec.name = dev.name;
        d->rec.is_enabled = dev.is_enabled;
        d->rec.is_default = dev.is_default;
        int cls = dev.device_class;
        c_->post_watch_locked(cls, KO_WATCHER_UPDATED, dev.id);
        // Unlike a removal, clearing the flag of the current default leaves the class without one;
        // no other device steps in.
        if (is_audio(cls)) {
            if (dev.is_default)
                c_->set_default_locked(cls, dev.id);
            else if (c_->default_id[cls] == dev.id)
                c_->set_default_locked(cls, u"");
        }
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// Leaves the records' is_default flags alone, since for audio the reported flag comes from
// default_id.
pj_status_t platform::set_default_audio(int device_class, const std::u16string &id)
{
    if (!is_audio(device_class))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lk(c_->mu);
    /* An empty id leaves the class without a default. */
    if (!id.empty()) {
        const device *d = c_->find_device_locked(id);
        if (!d || d->rec.device_class != device_class)
            return PJ_ENOTFOUND;
    }
    try {
        c_->set_default_locked(device_class, id);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

// Counts for calls made from now on; completions already queued or parked stay as they are.
// KO_S_OK with never false restores normal answers.
pj_status_t platform::set_list_fault(ko_hresult result, bool never)
{
    std::lock_guard<std::mutex> lk(c_->mu);
    c_->list_fault = result;
    c_->list_never = never;
    return PJ_SUCCESS;
}

} // namespace ko_sim

// Stops at the first failure and keeps the devices added so far. A second call gives PJ_EEXISTS
// while sim-mic is present.
pj_status_t ko_platform_sim_add_default_devices(ko_platform_sim *platform)
{
    PJ_ASSERT_RETURN(platform, PJ_EINVAL);
    // The closing zeros are buffer and period, for which sim_client takes its defaults of 20 and
    // 10 ms.
    const ko_platform_sim_device list[] = {
        {KO_DEVICE_CLASS_AUDIO_CAPTURE, u"sim-mic", u"Simulated microphone", true, true, 0, 0},
        {KO_DEVICE_CLASS_AUDIO_RENDER, u"sim-speaker", u"Simulated speaker", true, true, 0, 0},
        {KO_DEVICE_CLASS_VIDEO_CAPTURE, u"sim-camera", u"Simulated camera", true, true, 0, 0},
    };
    for (const ko_platform_sim_device &d : list) {
        pj_status_t status = platform->add_device(d);
        if (status != PJ_SUCCESS)
            return status;
    }
    return PJ_SUCCESS;
}
