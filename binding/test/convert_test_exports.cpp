/* Round-trip helpers over the value converters for the JavaScript tests:
 * JavaScript values into engine records and what the engine sees of them,
 * records filled here back into JavaScript, and the messages each
 * conversion wrote. */
#include <nan.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include "convert_fromjs.h"
#include "ko_fail_pool.h"
#include "convert_report.h"
#include "convert_tojs.h"

namespace {

// Each exported helper converts its JavaScript arguments or a record built here, then returns a
// plain object describing the outcome as text and numbers. Most helpers open a test_pool first,
// run a converter on that pool, render the result through dump, jid_or_null or hex, and leave
// through finish, which adds the collected messages. The converted records live in the pool, so
// everything is copied into JavaScript values before the helper returns. The caching pool, the
// ready flag and the message buffer are shared by the helpers, and init must have set them up
// before any helper runs.
pj_caching_pool g_cp;
bool g_ready = false;
// Grows with each text given to collect until a helper clears it. A helper that neither clears nor
// returns it, such as under_failing_pool, leaves its messages there for the next one to drop.
std::string g_messages;

// The text is taken by length, so it needs no terminator.
void collect(const char *text, pj_size_t len, void *)
{
    g_messages.append(text, len);
}

// A conversion pool for one helper call, released at its end.
struct test_pool
{
    pj_pool_t *pool;
    test_pool() : pool(pj_pool_create(&g_cp.factory, "convert_test", 512, 512, nullptr))
    {
        g_messages.clear();
    }
    ~test_pool()
    {
        if (pool)
            pj_pool_release(pool);
    }
};

// ToLocalChecked ends the process on an empty handle, so a string that V8 cannot create stops the
// test run instead of giving a wrong result.
v8::Local<v8::String> str(const std::string &s)
{
    return Nan::New(s).ToLocalChecked();
}

void set(v8::Local<v8::Object> o, const char *k, v8::Local<v8::Value> v)
{
    Nan::Set(o, Nan::New(k).ToLocalChecked(), v);
}

// Engine strings carry a length and need not be terminated, so slen decides where the copy ends. A
// null string, a null ptr and a zero length all give the same empty text.
std::string pj_text(const pj_str_t *s)
{
    return s && s->ptr ? std::string(s->ptr, (size_t)s->slen) : std::string();
}

// The cast to unsigned char keeps bytes above 7F at two digits: a signed char holding FF would be
// widened to FFFFFFFF and cut short by the three-byte buffer. The bytes 00 7F give "007F".
std::string hex(const void *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02X", ((const unsigned char *)p)[i]);
        out += b;
    }
    return out;
}

// What the engine holds, read through the tree's own accessors:
// tag{name=text,name=jid:text}#hex[child,child]; "#" alone is empty content.
void dump(const xmpp_element *el, std::string &out);

// Relies on dump having just written '{' before the first attribute: that brace is how the first
// one is told from the later ones, which get a comma. It also means out is not empty when back()
// is read.
int dump_attr(const char *name, const xmpp_attr_value *v, void *user)
{
    std::string &out = *(std::string *)user;
    if (out.back() != '{')
        out += ',';
    out += name;
    out += xmpp_attr_value_jid(v) ? "=jid:" : "=";
    out += pj_text(xmpp_attr_get_value(v));
    return 1;
}

// Calls back into dump, which is why dump is declared ahead of its definition. The index from the
// engine is zero for the first child, so only later ones get a comma.
int dump_child(pj_size_t index, xmpp_element *child, void *user)
{
    std::string &out = *(std::string *)user;
    if (index)
        out += ',';
    dump(child, out);
    return 1;
}

// The parts come in a fixed order: tag, attributes, content, children. A null data pointer leaves
// out the '#' altogether, while a non-null one of length zero still writes it, so absent and empty
// content stay apart. The tree that engine_tree builds for "children" would read
// offer{call-id=abc,__proto__=x}[audio{rate=16000},video[enc#FF]].
void dump(const xmpp_element *el, std::string &out)
{
    out += pj_text(xmpp_element_tag(el));
    if (xmpp_element_attr_count(el)) {
        out += '{';
        xmpp_element_for_each_attr(el, dump_attr, &out);
        out += '}';
    }
    if (xmpp_element_data(el))
        out += "#" + hex(xmpp_element_data(el), xmpp_element_data_len(el));
    if (xmpp_element_child_count(el)) {
        out += '[';
        xmpp_element_for_each_child(el, dump_child, &out);
        out += ']';
    }
}

// A missing element becomes JavaScript null, which a test can tell from an element that merely has
// little in it.
v8::Local<v8::Value> tree_or_null(const xmpp_element *el)
{
    if (!el)
        return Nan::Null();
    std::string s;
    dump(el, s);
    return str(s);
}

v8::Local<v8::Value> jid_or_null(const ko_call_jid *jid)
{
    if (!jid)
        return Nan::Null();
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    set(o, "kind", Nan::New(ko_call_jid_get_type(jid)));
    set(o, "text", str(pj_text(&jid->text)));
    set(o, "agent", Nan::New(ko_call_jid_get_agent(jid)));
    set(o, "device", Nan::New(ko_call_jid_get_device_id(jid)));
    return o;
}

v8::Local<v8::Object> result(pj_status_t status)
{
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    set(o, "status", Nan::New(status));
    return o;
}

// Must come after the last conversion of a helper, because the messages are copied at this moment
// and anything collected later is not in the result.
void finish(v8::Local<v8::Object> o, const Nan::FunctionCallbackInfo<v8::Value> &info)
{
    set(o, "messages", str(g_messages));
    info.GetReturnValue().Set(o);
}

// Only a literal true as the second argument turns the flag on, since IsTrue does not coerce. The
// element is converted back even when the first conversion failed and el is still null, so the
// messages can come from both directions.
NAN_METHOD(xmpp)
{
    test_pool tp;
    xmpp_element *el = nullptr;
    pj_status_t s = convert_xmpp_toc_with_pool(info[0], tp.pool, 0, &el);
    v8::Local<v8::Object> o = result(s);
    set(o, "tree", tree_or_null(el));
    set(o, "back", convert_tojs(el, info[1]->IsTrue()));
    finish(o, info);
}

// The status, the JID as the engine reads it and its conversion back are reported together. A
// conversion that sets no JID leaves the pointer null, which shows as null under "jid".
NAN_METHOD(raw_jid)
{
    test_pool tp;
    ko_call_jid *jid = nullptr;
    pj_status_t s = convert_raw_jid_toc_with_pool(info[0], tp.pool, &jid);
    v8::Local<v8::Object> o = result(s);
    set(o, "jid", jid_or_null(jid));
    set(o, "back", convert_jid_tojs(jid));
    finish(o, info);
}

NAN_METHOD(kop_jid)
{
    test_pool tp;
    ko_call_jid *jid = nullptr;
    pj_status_t s = convert_kop_jid_toc_with_pool(info[0], tp.pool, &jid);
    v8::Local<v8::Object> o = result(s);
    set(o, "jid", jid_or_null(jid));
    set(o, "back", convert_jid_tojs(jid));
    finish(o, info);
}

NAN_METHOD(offer_info)
{
    test_pool tp;
    ko_call_incoming_stanza_t rec;
    // Zeroed first so that a field the conversion does not write reads as zero or null instead of
    // stack contents.
    std::memset(&rec, 0, sizeof(rec));
    // The fixed arrays are shown below as hex over their full size, so bytes after a terminator
    // are visible too. The two 64-bit times go out as decimal text, because a JavaScript number
    // holds integers exactly only up to 2^53.
    pj_status_t s = convert_offer_info_toc_with_pool(info[0], &rec, tp.pool);
    v8::Local<v8::Object> o = result(s);
    set(o, "peer_jid_text", str(hex(rec.peer_jid_text, sizeof(rec.peer_jid_text))));
    set(o, "peer_jid", jid_or_null(rec.peer_jid));
    set(o, "payload", tree_or_null(rec.payload));
    set(o, "peer_platform", str(hex(rec.peer_platform, sizeof(rec.peer_platform))));
    set(o, "peer_app_version", str(hex(rec.peer_app_version, sizeof(rec.peer_app_version))));
    set(o, "epoch_msec", str(std::to_string((long long)rec.epoch_msec)));
    set(o, "elapsed_msec", str(std::to_string((long long)rec.elapsed_msec)));
    set(o, "is_offline", Nan::New(rec.is_offline));
    set(o, "size", Nan::New((uint32_t)sizeof(rec)));
    finish(o, info);
}

NAN_METHOD(ack_info)
{
    test_pool tp;
    ko_call_incoming_ack_t rec;
    std::memset(&rec, 0, sizeof(rec));
    pj_status_t s = convert_ack_toc_with_pool(info[0], &rec, tp.pool);
    v8::Local<v8::Object> o = result(s);
    set(o, "peer_jid", jid_or_null(rec.peer_jid));
    set(o, "type", str(hex(rec.type, sizeof(rec.type))));
    set(o, "error", Nan::New(rec.error));
    set(o, "ack", tree_or_null(rec.ack));
    set(o, "size", Nan::New((uint32_t)sizeof(rec)));
    finish(o, info);
}

NAN_METHOD(participant)
{
    test_pool tp;
    ko_call_participant_jid *p = nullptr;
    pj_status_t s = convert_participant_jid_toc_with_pool(tp.pool, info[0], info[1], &p);
    v8::Local<v8::Object> o = result(s);
    // Without a participant the result has no "user" or "devices" key at all, only the status and
    // messages.
    if (p) {
        set(o, "user", str(pj_text(&p->user->text)));
        v8::Local<v8::Array> devs = Nan::New<v8::Array>();
        for (pj_uint64_t i = 0; i < p->device_count; ++i)
            Nan::Set(devs, (uint32_t)i, str(pj_text(&p->devices[i]->text)));
        set(o, "devices", devs);
    }
    finish(o, info);
}

// Trees the engine builds, back to JavaScript.
NAN_METHOD(engine_tree)
{
    test_pool tp;
    std::string kind = *Nan::Utf8String(info[0]);
    bool md = info[1]->IsTrue();
    pj_pool_t *pool = tp.pool;
    xmpp_node_writer root(pool, "offer");
    static const pj_uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xFF};
    // A kind that matches no branch returns the bare "offer" element. The converted value is
    // returned directly, with no status or messages around it.
    if (kind == "bytes") {
        root.set_data_copy(bytes, sizeof(bytes));
    } else if (kind == "both") {
        // Gives one element both content and a child, so the returned value shows how the
        // converter treats the combination.
        root.set_data_copy(bytes, 2);
        root.add_child("lost");
    } else if (kind == "children") {
        root.add_attr("call-id", "abc");
        root.add_attr("__proto__", "x");
        root.add_child("audio").add_attr("rate", "16000");
        xmpp_node_writer v = root.add_child("video");
        // Points at the fourth byte, so the content of "enc" is the single byte FF.
        v.add_child("enc").set_data_copy(bytes + 3, 1);
    } else if (kind == "jids") {
        ko_call_jid *primary = nullptr, *dev = nullptr, *user = nullptr, *group = nullptr,
                    *call = nullptr;
        ko_call_jid_create_device(pool, &primary, "111", 0, 0);
        ko_call_jid_create_device(pool, &dev, "222", 1, 3);
        ko_call_jid_create_user(pool, &user, "333");
        ko_call_jid_create_group(pool, &group, "g-1");
        ko_call_jid_create_call(pool, &call, "C1");
        root.add_jid_attr("primary", primary);
        root.add_jid_attr("device", dev);
        root.add_jid_attr("user", user);
        root.add_jid_attr("group", group);
        root.add_jid_attr("call", call);
        root.add_attr("text", "plain");
    } else if (kind == "deep") {
        xmpp_node_writer w = root;
        // Starts at 1 because the root is already the first level. With a limit of 4 the loop
        // would run three times, giving offer, n, n, n, and the leaf attribute lands on the fourth
        // and deepest element.
        for (int i = 1; i < XMPP_ELEMENT_MAX_DEPTH; ++i)
            w = w.add_child("n");
        w.add_attr("leaf", "1");
    }
    info.GetReturnValue().Set(convert_tojs(root.element(), md));
}

ko_call_participant_jid *make_pjid(pj_pool_t *pool, const char *user_text)
{
    ko_call_jid *user = nullptr, *dev = nullptr;
    ko_call_jid_create_user(pool, &user, user_text);
    ko_call_jid_device_from_user(pool, &dev, user);
    ko_call_participant_jid *p = nullptr;
    // The address of the single dev pointer serves as a device array of length one, so the count
    // passed must stay 1.
    ko_call_participant_jid_create(pool, &p, user, 1, &dev);
    return p;
}

// Expects a zeroed record, since it sets only some of the fields. The byte counts are chosen past
// narrower types: 1 << 40 does not fit 32 bits, and the largest 64-bit value is beyond what a
// double holds exactly.
void fill_log(ko_call_log_info_t *log)
{
    log->tx_bytes = 1ull << 40;
    log->rx_bytes = 18446744073709551615ull;
    log->result = 5;
    log->group_call_log_count = 2;
    std::strcpy(log->group_call_logs[0].jid, "1@user.ko.example");
    log->group_call_logs[0].result = 1;
    std::strcpy(log->group_call_logs[1].jid, "2@user.ko.example");
    log->group_call_logs[1].result = 2;
    log->video_enabled = 1;
    log->call_duration = 4500;
    log->caller_status = 1;
    std::strcpy(log->initial_peer_raw_jid, "9@user.ko.example");
    log->initial_group_transaction_id = -3;
}

NAN_METHOD(call_info)
{
    test_pool tp;
    std::string kind = *Nan::Utf8String(info[0]);
    // Static, so it keeps the values of the previous call, including the false pointers of "gone".
    // The memset below has to run each time for one kind not to leak into the next.
    static ko_call_info_t ci;
    std::memset(&ci, 0, sizeof(ci));
    ci.call_state = 7;
    std::strcpy(ci.call_id, "CALL-1");
    std::strcpy(ci.peer_raw_jid, "555@user.ko.example");
    std::strcpy(ci.initial_peer_raw_jid, "556@user.ko.example");
    std::strcpy(ci.creator_raw_jid, "557@user.ko.example");
    ci.caller_status = 1;
    ci.call_active_time.sec = 1700000000;
    ci.call_active_time.msec = 250;
    ci.call_duration = 12000;
    ci.call_ending = 0;
    ci.call_ended_by_me = 1;
    // Above the signed 32-bit maximum of 2147483647: read as a signed value it would come out as
    // -1294967296.
    ci.call_result = 3000000000u;
    ci.call_setup_error_type = -1;
    ci.bytes_sent = 4000000000u;
    ci.bytes_received = 7;
    ci.video_enabled_at_call_start = 1;
    ci.video_enabled = 1;
    ci.video_capture_started = 1;
    ci.video_preview_started = 0;
    ci.self_camera_front_facing = 1;
    ci.video_codec = 2;
    ci.aec_mode = -2;
    ci.is_group_call = 1;
    ci.enable_group_call = 1;
    ci.is_group_call_created_on_server = 0;
    ci.initial_group_transaction_id = 42;
    ci.can_invite_new_participant = 1;
    ci.can_switch_audio_video = 0;
    // A field the object does not carry: a key for it would be a fault.
    ci.is_lobby_group_call = 1;
    if (kind != "empty") {
        ci.participant_count = kind == "overflow" ? 9 : 2;
        // Bounded by the array size and not by participant_count, so every entry is filled and
        // nothing is written past the end even when "overflow" sets the count to 9.
        for (unsigned i = 0; i < KO_CALL_INFO_MAX_PARTICIPANTS; ++i) {
            ko_call_participant_detail_info_t *p = &ci.participants[i];
            // The 0 after %u is a literal digit, so the entries read 10@, 20@, 30@ and so on. The
            // first matches the user "10" given to make_pjid below.
            std::snprintf(p->device_raw_jid, sizeof(p->device_raw_jid), "%u0@user.ko.example",
                          i + 1);
            p->state = (pj_int32_t)i + 1;
            p->order_id = 4000000000u + i;
            p->is_self = i == 0;
            p->video_state = 5;
            p->video_width = 640;
            p->video_height = 480;
            p->rx_audio_packet_count = 0xFFFFFFFFu;
        }
        ci.participants[0].jid = make_pjid(tp.pool, "10");
        ci.participants[1].jid = nullptr;
        if (kind == "gone") {
            // The JID objects of a call that has ended since the snapshot:
            // the pointers lead nowhere and must not be followed.
            std::strcpy(ci.participants[0].device_raw_jid, "10.0:1@user.ko.example");
            ci.participants[0].jid = reinterpret_cast<void *>(0x128);
            ci.participants[1].jid = reinterpret_cast<void *>(0x130);
            // The second participant now has neither a usable pointer nor a text, while the first
            // still has its text to be identified by.
            ci.participants[1].device_raw_jid[0] = '\0';
        }
    }
    ko_call_waiting_info_t *w = &ci.call_waiting_info;
    w->can_hold_and_resume_call = 1;
    w->type = 1;
    std::strcpy(w->call_id, "WAIT-1");
    w->peer_count = 2;
    std::strcpy(w->peer_raw_jids[0], "71@user.ko.example");
    std::strcpy(w->peer_raw_jids[1], "72@user.ko.example");
    w->video_enabled = 0;
    w->is_caller = 1;
    w->held_duration = -1;
    w->duration = 300;
    w->is_ended_by_self = 0;
    fill_log(&w->call_log_info);
    if (kind == "unterminated")
        std::memset(ci.call_id, 'A', sizeof(ci.call_id));
    // Drops whatever was written while the record was being built, for instance by make_pjid, so
    // the messages belong to the conversion alone.
    g_messages.clear();
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    set(o, "info", convert_call_info_tojs(&ci));
    finish(o, info);
}

NAN_METHOD(event_payloads)
{
    test_pool tp;
    v8::Local<v8::Object> o = Nan::New<v8::Object>();

    char call_id[8];
    std::memcpy(call_id, "ABCDEFGH", sizeof(call_id));  // no terminator in the field
    set(o, "state", convert_call_state_event_tojs(6, call_id, sizeof(call_id)));

    ko_call_log_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.tx_bytes = 1ull << 40;
    ev.group_call_log_count = 1;
    std::strcpy(ev.group_call_logs[0].jid, "1@user.ko.example");
    ev.user_rating_interval = -1;
    set(o, "log", convert_call_log_event_tojs(&ev));

    ko_call_decryption_failure_event_t df;
    std::memset(&df, 0, sizeof(df));
    std::strcpy(df.call_id, "D-1");
    std::strcpy(df.peer_jid_text, "44@user.ko.example");
    ko_call_jid_create_device(tp.pool, &df.peer_device_jid, "44", 0, 2);
    const pj_uint8_t reg[4] = {0x01, 0x80, 0xFF, 0x7F};
    std::memcpy(df.registration, reg, 4);
    df.retry_count = 0x80000000u;
    set(o, "decryption", convert_decryption_failure_tojs(&df));
    // The same record is converted a second time with only the device JID removed, so a difference
    // between the two results comes from that pointer.
    df.peer_device_jid = nullptr;
    set(o, "decryption_nojid", convert_decryption_failure_tojs(&df));

    ko_call_sync_devices_event_t sd;
    std::memset(&sd, 0, sizeof(sd));
    sd.count = 2;
    std::strcpy(sd.users[0].phash, "ph0");
    std::strcpy(sd.users[0].user_jid, "81@user.ko.example");
    std::memset(sd.users[1].phash, 'p', sizeof(sd.users[1].phash));  // full field
    std::strcpy(sd.users[1].user_jid, "82@user.ko.example");
    set(o, "sync", convert_sync_devices_tojs(&sd));
    // Only the count changes; the two filled entries and the zeroed rest stay as they were.
    sd.count = 99;
    set(o, "sync_overflow", convert_sync_devices_tojs(&sd));
    finish(o, info);
}

// JavaScript strings as wide texts, code point by code point.
std::wstring wide(v8::Local<v8::Value> v)
{
    std::wstring out;
    if (!v->IsString())
        return out;
    v8::Local<v8::String> s = v.As<v8::String>();
    std::u16string u(s->Length(), u'\0');
    // The length is passed explicitly and matches the buffer, so no room for a terminator is
    // needed from V8.
    s->Write(v8::Isolate::GetCurrent(), (uint16_t *)u.data(), 0, (int)u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (sizeof(wchar_t) == 4 && c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() &&
            u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        }
        out += (wchar_t)c;
    }
    return out;
}

// Takes an array of objects with name, uid, type, connected, def and sel. The first argument is
// cast without a check, so it must be an array; entries past the eighth are ignored.
NAN_METHOD(device_list)
{
    g_messages.clear();
    v8::Local<v8::Array> in = info[0].As<v8::Array>();
    uint32_t n = in->Length();
    // These own the characters that devs points to. They must stay unchanged and in scope until
    // convert_device_list_tojs has returned.
    std::wstring names[8], uids[8];
    binding_device_info devs[8];
    std::memset(devs, 0, sizeof(devs));
    for (uint32_t i = 0; i < n && i < 8; ++i) {
        v8::Local<v8::Object> d = Nan::Get(in, i).ToLocalChecked().As<v8::Object>();
        names[i] = wide(Nan::Get(d, str("name")).ToLocalChecked());
        uids[i] = wide(Nan::Get(d, str("uid")).ToLocalChecked());
        devs[i].name = names[i].c_str();
        devs[i].name_len = names[i].size();
        devs[i].uid = uids[i].c_str();
        devs[i].uid_len = uids[i].size();
        devs[i].device_type = Nan::To<int32_t>(Nan::Get(d, str("type")).ToLocalChecked()).FromJust();
        devs[i].connected = Nan::Get(d, str("connected")).ToLocalChecked()->IsTrue();
        // Narrowed to one byte, so 255 arrives intact while 256 becomes 0. The same holds for
        // is_selected.
        devs[i].is_default =
            (pj_uint8_t)Nan::To<uint32_t>(Nan::Get(d, str("def")).ToLocalChecked()).FromJust();
        devs[i].is_selected =
            (pj_uint8_t)Nan::To<uint32_t>(Nan::Get(d, str("sel")).ToLocalChecked()).FromJust();
    }
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    set(o, "devices", convert_device_list_tojs(devs, n < 8 ? n : 8));
    finish(o, info);
}

// Runs one conversion with its pool failing at allocation 1, 2, ... until
// a run gets all it asks for: every failing run must give a status (no
// half-built result), the last one the result of an unlimited pool.
NAN_METHOD(under_failing_pool)
{
    std::string kind = *Nan::Utf8String(info[0]);
    ko_fail_pool_factory f;
    ko_fail_pool_factory_create(&f, 0);
    // failed_runs counts runs in which the pool refused something, and silent counts those whose
    // outcome hid it. For a conversion that makes three allocations, the runs failing at 1, 2 and
    // 3 count as failed and the fourth gives the final result.
    unsigned failed_runs = 0, silent = 0;
    std::string last;
    pj_status_t last_status = PJ_EINVAL;
    do {
        pj_pool_t *pool = pj_pool_create(&f.base, "convert_fail", 512, 512, nullptr);
        std::string out;
        // Stays PJ_EINVAL when kind matches no branch, so a mistyped kind shows in the returned
        // status.
        pj_status_t s = PJ_EINVAL;
        if (kind == "xmpp") {
            xmpp_element *el = nullptr;
            s = convert_xmpp_toc_with_pool(info[1], pool, 0, &el);
            if (el)
                dump(el, out);
        } else if (kind == "kop") {
            ko_call_jid *jid = nullptr;
            s = convert_kop_jid_toc_with_pool(info[1], pool, &jid);
            if (jid)
                out = pj_text(&jid->text);
        } else if (kind == "participant") {
            ko_call_participant_jid *p = nullptr;
            s = convert_participant_jid_toc_with_pool(pool, info[1], info[2], &p);
            for (pj_uint64_t i = 0; p && i < p->device_count; ++i)
                out += pj_text(&p->devices[i]->text) + ";";
        } else if (kind == "offer") {
            ko_call_incoming_stanza_t rec;
            std::memset(&rec, 0, sizeof(rec));
            s = convert_offer_info_toc_with_pool(info[1], &rec, pool);
            // The texts of whichever fields were read are joined, so a partly filled record gives
            // a shorter text.
            if (rec.peer_jid)
                out += pj_text(&rec.peer_jid->text);
            if (rec.payload)
                dump(rec.payload, out);
            // The record reader goes on past a failed field: a run that
            // lost one must show it missing.
            if (f.refused && rec.peer_jid && rec.payload)
                s = PJ_EBUG;
        }
        // The two rules are opposite. Other kinds must return an error and no output once an
        // allocation was refused. An offer must return success with its JID or payload missing; if
        // both are present, the branch above has set PJ_EBUG, and that run is counted here as
        // silent.
        if (f.refused) {
            ++failed_runs;
            if (kind != "offer" && (s == PJ_SUCCESS || !out.empty()))
                ++silent;
            if (kind == "offer" && s != PJ_SUCCESS)
                ++silent;
        }
        // Copied before the pool is released. Each run overwrites these two, so after the loop
        // they hold the run in which nothing was refused.
        last = out;
        last_status = s;
        pj_pool_release(pool);
    } while (ko_fail_pool_next_run(&f));
    ko_fail_pool_factory_destroy(&f);
    v8::Local<v8::Object> o = result(last_status);
    set(o, "failed_runs", Nan::New(failed_runs));
    set(o, "silent", Nan::New(silent));
    set(o, "last", str(last));
    info.GetReturnValue().Set(o);
}

NAN_MODULE_INIT(init)
{
    // The pool factory and the sink belong to the process, not to one exports object. Setting up
    // g_cp again on a second call would discard the state of the pools it already manages, so only
    // the exports below are repeated.
    if (!g_ready) {
        // Set before pj_init, so the library's own start-up lines are already held to this level.
        pj_log_set_level(1);
        pj_init();
        // Needs pj_init to have run. With a capacity of 0 the factory keeps no released pools for
        // reuse, so each test_pool gives its memory back when it ends.
        pj_caching_pool_init(&g_cp, nullptr, 0);
        convert_report_set_sink(collect, nullptr);
        g_ready = true;
    }
    NAN_EXPORT(target, xmpp);
    Nan::Export(target, "rawJid", raw_jid);
    Nan::Export(target, "kopJid", kop_jid);
    Nan::Export(target, "offerInfo", offer_info);
    Nan::Export(target, "ackInfo", ack_info);
    NAN_EXPORT(target, participant);
    Nan::Export(target, "engineTree", engine_tree);
    Nan::Export(target, "callInfo", call_info);
    Nan::Export(target, "eventPayloads", event_payloads);
    Nan::Export(target, "deviceList", device_list);
    Nan::Export(target, "underFailingPool", under_failing_pool);
}

} // namespace

NODE_MODULE(binding_convert_test, init)
