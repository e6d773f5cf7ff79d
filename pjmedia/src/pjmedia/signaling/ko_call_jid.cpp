/* Call JIDs: creating, parsing, cloning, reading and the short log form. */
#include <pjmedia/signaling/ko_call_jid.h>

#include <pjmedia/ko_voip_param_utils.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

const char *const kSender = "ko_call_jid";

/* Separators of the text forms. */
constexpr char kAt = '@';
constexpr char kAgentSep = '.';
constexpr char kDeviceSep = ':';

/* The log form keeps this many characters of a user number or group id. */
constexpr pj_ssize_t kLogTail = 4;

struct server_setting
{
    // The extra byte holds the terminator, so a server text of exactly KO_CALL_JID_MAX_SERVER_LEN
    // characters fits.
    char text[KO_CALL_JID_MAX_SERVER_LEN + 1];
};

/* One setting of the three servers. A snapshot is never changed once
 * published, and never freed: readers on other threads may still hold
 * it, and ko_call_jid_domain_to_str() hands out its texts. Settings are
 * made a few times at start-up, so keeping them costs little. */
struct servers
{
    server_setting user;
    server_setting group;
    server_setting web_user;
    servers *older;             /* the snapshot made before this one */
};

// The defaults have static storage and are not linked into g_made, so that list holds just the
// snapshots made by ko_call_jid_set_servers().
const servers kDefaults = {{KO_CALL_JID_DEFAULT_USER_SERVER},
                           {KO_CALL_JID_DEFAULT_GROUP_SERVER},
                           {KO_CALL_JID_DEFAULT_WEB_USER_SERVER},
                           nullptr};

// Readers load this pointer once per operation and work on that snapshot. Loading it twice within
// one operation could mix two settings.
std::atomic<const servers *> g_servers{&kDefaults};
/* Every snapshot made, newest first, so all stay reachable. */
std::atomic<servers *> g_made{nullptr};

const servers *current_servers()
{
    // Acquire pairs with the release of the store that published the snapshot, so its texts are
    // complete when seen from another thread.
    return g_servers.load(std::memory_order_acquire);
}

void set_text(server_setting &s, const char *text)
{
    // Text past the limit would be cut here, but servers_ok() has already refused such a text, so
    // a stored server is the whole one.
    std::size_t n = strnlen(text, KO_CALL_JID_MAX_SERVER_LEN);
    std::memcpy(s.text, text, n);
    s.text[n] = '\0';
}

// The web user server has no domain of its own and so no case here: JIDs read from it are written
// with the user server. A domain outside the three gives null, which jid_init() turns into
// PJ_EINVAL.
const char *server_text(const servers *sv, pj_int32_t domain)
{
    switch (domain) {
    case KO_CALL_JID_DOMAIN_USER:
        return sv->user.text;
    case KO_CALL_JID_DOMAIN_GROUP:
        return sv->group.text;
    case KO_CALL_JID_DOMAIN_CALL:
        return KO_CALL_JID_CALL_SERVER;
    default:
        return nullptr;
    }
}

std::string_view view(const pj_str_t &s)
{
    // A missing pointer or a length of zero or less reads as an empty view, so later comparisons
    // need no separate null check.
    if (!s.ptr || s.slen <= 0)
        return {};
    return {s.ptr, (std::size_t)s.slen};
}

/* A zero-terminated pool copy of the pieces, one after another. */
pj_status_t pool_concat(pj_pool_t *pool, pj_str_t *out, std::initializer_list<std::string_view> parts)
{
    // The first pass adds up the lengths and the second copies, so one block is allocated. The
    // pieces "12", "@" and "srv" need 6 bytes plus the terminator, and slen becomes 6.
    std::size_t len = 0;
    for (auto p : parts)
        len += p.size();
    char *buf = (char *)pj_pool_alloc(pool, len + 1);
    if (!buf)
        return PJ_ENOMEM;
    char *w = buf;
    for (auto p : parts) {
        // An empty view may hold a null pointer, which must not be handed to memcpy() even with a
        // length of zero.
        if (!p.empty())
            std::memcpy(w, p.data(), p.size());
        w += p.size();
    }
    *w = '\0';
    out->ptr = buf;
    out->slen = (pj_ssize_t)len;
    return PJ_SUCCESS;
}

/* Kind, text and local part of a new JID; the local part is the text's
 * own prefix, so the JID holds one copy. */
pj_status_t jid_init(pj_pool_t *pool, const servers *sv, ko_call_jid *jid, pj_int32_t type,
                     std::string_view local, pj_int32_t domain)
{
    const char *server = server_text(sv, domain);
    if (!server)
        return PJ_EINVAL;
    // The text is local part, "@" and server. It is a fresh pool copy, so local may point at a
    // caller's buffer that goes away afterwards.
    pj_status_t s = pool_concat(pool, &jid->text, {local, std::string_view(&kAt, 1), server});
    if (s != PJ_SUCCESS)
        return s;
    jid->type = type;
    jid->local_part.ptr = jid->text.ptr;
    jid->local_part.slen = (pj_ssize_t)local.size();
    jid->domain = domain;
    return PJ_SUCCESS;
}

/* A local part the text forms can carry so that the text reads back as the
 * same JID: never empty, no "@", and a user number also without the agent
 * and device separators ("1:2@..." would read back as device 2 of "1"). */
bool local_part_ok(std::string_view local, pj_int32_t type)
{
    // Group and call ids pass with just these two checks, so they may contain "." or ":"; the
    // parser does not split their local parts.
    if (local.empty() || local.find(kAt) != std::string_view::npos)
        return false;
    if (type == kJidTypeUser || type == kJidTypeDevice)
        return local.find(kAgentSep) == std::string_view::npos &&
               local.find(kDeviceSep) == std::string_view::npos;
    return true;
}

/* Each JID is made from one snapshot of the servers, so its texts agree
 * even while another thread sets them. */
pj_status_t make_simple(pj_pool_t *pool, const servers *sv, ko_call_jid **out, pj_int32_t type,
                        std::string_view local, pj_int32_t domain)
{
    // The local part is checked before anything is taken from the pool. On any error *out is left
    // untouched.
    if (!local_part_ok(local, type))
        return PJ_EINVAL;
    ko_call_jid *jid = PJ_POOL_ZALLOC_T(pool, ko_call_jid);
    if (!jid)
        return PJ_ENOMEM;
    pj_status_t s = jid_init(pool, sv, jid, type, local, domain);
    if (s != PJ_SUCCESS)
        return s;
    *out = jid;
    return PJ_SUCCESS;
}

// Builds the full form user.agent:device@server, so user "123", agent 0 and device 2 give
// "123.0:2@" and the user server. For agent 0 and device 0 the short form is stored as well, and
// ko_call_jid_device_str() prefers it.
pj_status_t make_device(pj_pool_t *pool, const servers *sv, ko_call_jid **out,
                        std::string_view user, pj_int32_t agent, pj_int32_t device)
{
    if (!local_part_ok(user, kJidTypeDevice) || agent < 0 || device < 0)
        return PJ_EINVAL;
    // Two separators, two numbers of at most 11 characters (ten digits and a sign) and the
    // terminator make 25 bytes.
    char nums[2 + 2 * 11 + 1];
    int n = pj_ansi_snprintf(nums, sizeof(nums), "%c%d%c%d", kAgentSep, agent, kDeviceSep, device);
    if (n <= 0 || (std::size_t)n >= sizeof(nums))
        return PJ_EINVAL;

    ko_call_jid *jid = PJ_POOL_ZALLOC_T(pool, ko_call_jid);
    if (!jid)
        return PJ_ENOMEM;
    // This joined local part is just an input to jid_init(), which copies it into the JID's text.
    // The JID's parts point into that text and not into this copy.
    pj_str_t local;
    pj_status_t s = pool_concat(pool, &local, {user, std::string_view(nums, (std::size_t)n)});
    if (s != PJ_SUCCESS)
        return s;
    s = jid_init(pool, sv, jid, kJidTypeDevice, view(local), KO_CALL_JID_DOMAIN_USER);
    if (s != PJ_SUCCESS)
        return s;
    // The user is the front of the text, so it needs no copy of its own: for "123.0:2@..." the
    // user part is the first 3 characters and the local part the first 7.
    jid->user_part.ptr = jid->text.ptr;
    jid->user_part.slen = (pj_ssize_t)user.size();
    jid->agent = agent;
    jid->device = device;
    // The primary device can be written as its plain user. Both forms are kept because text keeps
    // the numbers, which equality compares, while primary_text equals the text of the user's JID.
    if (agent == 0 && device == 0) {
        s = pool_concat(pool, &jid->primary_text,
                        {user, std::string_view(&kAt, 1), sv->user.text});
        if (s != PJ_SUCCESS)
            return s;
    }
    *out = jid;
    return PJ_SUCCESS;
}

/* Which server a text names. */
enum class server_kind { none, user, group, call };

// The match is exact and case-sensitive. The user and web user servers give the same kind, and the
// order of the tests does not matter for configured servers because servers_ok() refuses a text
// used twice or equal to the call server.
server_kind classify_server(const servers *sv, std::string_view server)
{
    if (server == KO_CALL_JID_CALL_SERVER)
        return server_kind::call;
    if (server == sv->user.text || server == sv->web_user.text)
        return server_kind::user;
    if (server == sv->group.text)
        return server_kind::group;
    return server_kind::none;
}

/* Local part before the first "@", server after it. */
pj_status_t split(std::string_view text, std::string_view *local, std::string_view *server)
{
    // Any further "@" stays in the server part, where the exact match of classify_server() has to
    // accept the whole of it.
    std::size_t at = text.find(kAt);
    if (at == std::string_view::npos)
        return PJ_EINVAL;
    *local = text.substr(0, at);
    *server = text.substr(at + 1);
    return PJ_SUCCESS;
}

/* One agent or device number. The number reader wants a terminated text,
 * and it must end with the local part: a server ending in "b" would turn
 * it into a binary reading. */
pj_status_t read_number(std::string_view t, pj_int32_t *value, bool *present)
{
    // Nothing after a separator is not an error: "123.@..." leaves the number at 0 and its flag
    // unset, so it reads as a plain user when any kind is wanted.
    if (t.empty())
        return PJ_SUCCESS;
    char buf[64];
    /* No agent or device number is this long; the bound keeps the copy
     * on the stack. */
    if (t.size() >= sizeof(buf))
        return PJ_EINVAL;
    // The view is a slice of a longer text with no terminator of its own; the copy supplies one.
    // The bound above leaves room for it at 63 characters.
    std::memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    // A negative number becomes 0, as make_device() refuses negative ones. The flag is still set,
    // so the text counts as a device.
    pj_int32_t v = 0;
    if (!ko_utils_str_to_int32(&v, buf))
        return PJ_EINVAL;
    *value = v < 0 ? 0 : v;
    *present = true;
    return PJ_SUCCESS;
}

// The flags record whether a number was really written, which the value 0 cannot show. With them
// "123.0@..." reads as a device and "123@..." as a user when the caller accepts any kind.
struct local_parts
{
    std::string_view user;
    pj_int32_t agent = 0;
    pj_int32_t device = 0;
    bool has_agent = false;
    bool has_device = false;
};

pj_status_t parse_local_part(std::string_view local, local_parts *lp)
{
    if (local.empty())
        return PJ_EINVAL;
    // The user ends at the first "." if there is one, else at the last ":". For "123.1:2" that
    // gives user "123", with the dot at 3 and the colon at 5; "123:2" has no agent and gives user
    // "123" and device 2.
    std::size_t dot = local.find(kAgentSep);
    std::size_t colon = local.rfind(kDeviceSep);
    if (dot != std::string_view::npos)
        lp->user = local.substr(0, dot);
    else if (colon != std::string_view::npos)
        lp->user = local.substr(0, colon);
    else
        lp->user = local;
    /* ".1:2@..." names a device of nobody; "1:2.3@..." a user the text
     * forms cannot carry. */
    if (!local_part_ok(lp->user, kJidTypeDevice))
        return PJ_EINVAL;

    pj_status_t s;
    // The agent text runs to the end of the local part, so for "123.1:2" the reader is given
    // "1:2", while the device text is just "2".
    if (dot != std::string_view::npos &&
        (s = read_number(local.substr(dot + 1), &lp->agent, &lp->has_agent)) != PJ_SUCCESS)
        return s;
    if (colon != std::string_view::npos &&
        (s = read_number(local.substr(colon + 1), &lp->device, &lp->has_device)) != PJ_SUCCESS)
        return s;
    return PJ_SUCCESS;
}

// The kind the caller will accept. It can also convert: user drops the numbers of a device text,
// and device turns a plain user into its primary device.
enum class want { any, user, device, group };

// The common path of the parsers: split at "@", classify the server, then build a fresh JID from
// the pieces. The result is therefore in normal form, and "123:2@..." comes back as "123.0:2@..."
// on the user server.
pj_status_t parse_view(pj_pool_t *pool, ko_call_jid **out, std::string_view text, want w)
{
    // A counted string may hold a zero byte, which would cut the stored text short for anyone
    // reading it as a C string.
    if (text.find('\0') != std::string_view::npos)
        return PJ_EINVAL;
    std::string_view local, server;
    pj_status_t s = split(text, &local, &server);
    if (s != PJ_SUCCESS)
        return s;

    // One snapshot serves both the classification and the building, so a concurrent change of
    // servers cannot make the new JID disagree with the one that was matched.
    const servers *sv = current_servers();
    switch (classify_server(sv, server)) {
    case server_kind::call:
        // Asking for a user or device and finding a call gives PJ_EIGNORED, so a caller can tell a
        // call JID from text that is malformed or names another kind.
        if (w == want::user || w == want::device)
            return PJ_EIGNORED;
        if (w == want::group)
            return PJ_EINVAL;
        return make_simple(pool, sv, out, kJidTypeCall, local, KO_CALL_JID_DOMAIN_CALL);
    case server_kind::group:
        if (w != want::any && w != want::group)
            return PJ_EINVAL;
        return make_simple(pool, sv, out, kJidTypeGroup, local, KO_CALL_JID_DOMAIN_GROUP);
    case server_kind::user: {
        if (w == want::group)
            return PJ_EINVAL;
        local_parts lp;
        s = parse_local_part(local, &lp);
        if (s != PJ_SUCCESS)
            return s;
        // When any kind is accepted, a single written number is enough to make a device, the other
        // one defaulting to 0. When a device is wanted, "123@..." becomes agent 0, device 0.
        bool device = w == want::device || (w == want::any && (lp.has_agent || lp.has_device));
        if (device)
            return make_device(pool, sv, out, lp.user, lp.agent, lp.device);
        // Only the user goes into the result, so with a user wanted "123.0:2@..." gives "123@...".
        // A web user text likewise comes back with the user server.
        return make_simple(pool, sv, out, kJidTypeUser, lp.user, KO_CALL_JID_DOMAIN_USER);
    }
    case server_kind::none:
        break;
    }
    return PJ_EINVAL;
}

pj_status_t parse_cstr(pj_pool_t *pool, ko_call_jid **out, const char *text, want w)
{
    if (!pool || !out || !text)
        return PJ_EINVAL;
    return parse_view(pool, out, std::string_view(text), w);
}

pj_status_t parse_pjstr(pj_pool_t *pool, ko_call_jid **out, const pj_str_t *text, want w)
{
    // A length of zero passes this check whatever the pointer is, and is then refused by split()
    // for lack of an "@".
    if (!pool || !out || !text || text->slen < 0 || (text->slen > 0 && !text->ptr))
        return PJ_EINVAL;
    return parse_view(pool, out, view(*text), w);
}

pj_status_t dup_str(pj_pool_t *pool, pj_str_t *dst, const pj_str_t &src)
{
    return pool_concat(pool, dst, {view(src)});
}

/* A slice of dst's text at the same offset src's slice had in src's text;
 * keeps the local and user parts pointing into the JID's one copy. */
pj_str_t same_slice(const pj_str_t &dst_text, const pj_str_t &src_text, const pj_str_t &src_slice)
{
    pj_str_t r{nullptr, 0};
    if (!src_slice.ptr || src_slice.slen <= 0 || !src_text.ptr)
        return r;
    // A slice outside the source text cannot be carried over, so it becomes an empty part instead
    // of a pointer beyond the copy. In "123.0:2@..." the user part has offset 0 and length 3, and
    // keeps both.
    pj_ssize_t off = src_slice.ptr - src_text.ptr;
    if (off < 0 || off + src_slice.slen > src_text.slen)
        return r;
    r.ptr = dst_text.ptr + off;
    r.slen = src_slice.slen;
    return r;
}

/* Copies of the common fields (and the device ones when device is set). */
pj_status_t clone_fields(pj_pool_t *pool, ko_call_jid **out, const ko_call_jid *src, bool device)
{
    // The clone copies its texts into the given pool and so does not depend on the source's pool.
    // *out is set at the end, so a failure part-way shows the caller nothing.
    ko_call_jid *jid = PJ_POOL_ZALLOC_T(pool, ko_call_jid);
    if (!jid)
        return PJ_ENOMEM;
    pj_status_t s = dup_str(pool, &jid->text, src->text);
    if (s != PJ_SUCCESS)
        return s;
    jid->type = src->type;
    jid->domain = src->domain;
    // Must follow the copy of text, since the slice is placed relative to the new text's pointer.
    jid->local_part = same_slice(jid->text, src->text, src->local_part);
    if (device) {
        jid->user_part = same_slice(jid->text, src->text, src->user_part);
        jid->agent = src->agent;
        jid->device = src->device;
        // Only a primary device has this second text; for others the zeroed allocation already
        // leaves it empty.
        if (src->primary_text.slen > 0 &&
            (s = dup_str(pool, &jid->primary_text, src->primary_text)) != PJ_SUCCESS)
            return s;
    }
    *out = jid;
    return PJ_SUCCESS;
}

bool is_kind(const ko_call_jid *jid, pj_int32_t type)
{
    return jid && jid->type == type;
}

} // namespace

/* ----------------------------------------------------------------- servers */

namespace {

/* The three texts with NULL read as "as in cur"; false when they break a
 * rule of ko_call_jid_set_servers(). */
bool servers_ok(const servers *cur, const char *user_server, const char *group_server,
                const char *web_user_server, const char *next[3])
{
    // Pointers taken from cur stay valid even if another thread replaces that setting, because
    // published snapshots are not freed.
    next[0] = user_server ? user_server : cur->user.text;
    next[1] = group_server ? group_server : cur->group.text;
    next[2] = web_user_server ? web_user_server : cur->web_user.text;
    for (int i = 0; i < 3; ++i) {
        // Scanning one character past the limit tells a text of exactly the longest length, which
        // is fine, from one that is too long.
        std::size_t n = strnlen(next[i], KO_CALL_JID_MAX_SERVER_LEN + 1);
        if (n == 0 || n > KO_CALL_JID_MAX_SERVER_LEN || std::memchr(next[i], kAt, n) ||
            std::strcmp(next[i], KO_CALL_JID_CALL_SERVER) == 0)
            return false;
        // The texts must differ pairwise, or classify_server() could not tell a group from a user.
        // The check runs on the merged result, so a new group server equal to a kept user server
        // is refused.
        for (int j = 0; j < i; ++j)
            if (std::strcmp(next[i], next[j]) == 0)
                return false;
    }
    return true;
}

} // namespace

// Changes the servers by building a complete new snapshot and swapping the pointer. A null
// argument keeps the present text, and a refused combination leaves the setting as it was.
PJ_DEF(pj_status_t) ko_call_jid_set_servers(const char *user_server, const char *group_server,
                                            const char *web_user_server)
{
    const servers *cur = current_servers();
    const char *next[3];
    if (!servers_ok(cur, user_server, group_server, web_user_server, next))
        return PJ_EINVAL;
    // Taken from the heap rather than a pool because a published snapshot must outlive any one
    // pool.
    servers *s = (servers *)std::malloc(sizeof(servers));
    if (!s) {
        PJ_LOG(1, (kSender, "ko_call_jid_set_servers: no memory for the setting"));
        return PJ_ENOMEM;
    }
    /* A setter that raced this one changed what NULL keeps: build again
     * from the setting it published. */
    for (;;) {
        set_text(s->user, next[0]);
        set_text(s->group, next[1]);
        set_text(s->web_user, next[2]);
        // On failure the exchange reloads cur with the setting now in force, so the check below
        // merges against that one. The weak form may also fail with cur unchanged, which just
        // repeats the same work.
        if (g_servers.compare_exchange_weak(cur, s, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            break;
        if (!servers_ok(cur, user_server, group_server, web_user_server, next)) {
            // This snapshot was not published, so no reader can hold it and it may be freed here.
            std::free(s);
            return PJ_EINVAL;
        }
    }
    // Filling the link after publishing does not disturb readers, as they use the three texts and
    // do not follow older. A failed exchange writes the new head into s->older, which is why the
    // loop has no body.
    s->older = g_made.load(std::memory_order_relaxed);
    while (!g_made.compare_exchange_weak(s->older, s, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
    return PJ_SUCCESS;
}

PJ_DEF(void) ko_call_jid_reset_servers(void)
{
    // Snapshots made earlier stay linked in g_made, so texts already handed out remain readable.
    // JIDs created before keep the server text they were built with.
    g_servers.store(&kDefaults, std::memory_order_release);
}

PJ_DEF(const char *) ko_call_jid_web_user_server(void)
{
    return current_servers()->web_user.text;
}

// The text belongs to the library and must not be freed. It stays valid after a later change of
// servers, but then shows the older setting; an unknown domain gives null.
PJ_DEF(const char *) ko_call_jid_domain_to_str(pj_int32_t domain)
{
    return server_text(current_servers(), domain);
}

/* ---------------------------------------------------------------- creating */

PJ_DEF(pj_status_t) ko_call_jid_create_user(pj_pool_t *pool, ko_call_jid **out, const char *user)
{
    if (!pool || !out || !user)
        return PJ_EINVAL;
    // The user is the bare number without a server: an "@", "." or ":" in it gives PJ_EINVAL. The
    // parse functions are the ones that take a full text.
    return make_simple(pool, current_servers(), out, kJidTypeUser, user, KO_CALL_JID_DOMAIN_USER);
}

PJ_DEF(pj_status_t) ko_call_jid_create_group(pj_pool_t *pool, ko_call_jid **out,
                                             const char *group_id)
{
    if (!pool || !out || !group_id)
        return PJ_EINVAL;
    return make_simple(pool, current_servers(), out, kJidTypeGroup, group_id,
                       KO_CALL_JID_DOMAIN_GROUP);
}

PJ_DEF(pj_status_t) ko_call_jid_create_call(pj_pool_t *pool, ko_call_jid **out,
                                            const char *call_id)
{
    if (!pool || !out || !call_id)
        return PJ_EINVAL;
    return make_simple(pool, current_servers(), out, kJidTypeCall, call_id,
                       KO_CALL_JID_DOMAIN_CALL);
}

PJ_DEF(pj_status_t) ko_call_jid_create_device(pj_pool_t *pool, ko_call_jid **out,
                                              const char *user, pj_int32_t agent,
                                              pj_int32_t device)
{
    if (!pool || !out || !user)
        return PJ_EINVAL;
    return make_device(pool, current_servers(), out, user, agent, device);
}

PJ_DEF(pj_status_t) ko_call_jid_device_from_user(pj_pool_t *pool, ko_call_jid **out,
                                                 const ko_call_jid *user_jid)
{
    if (!pool || !out || !is_kind(user_jid, kJidTypeUser))
        return PJ_EINVAL;
    // Gives the primary device of the user: "123@..." becomes "123.0:0@...", with "123@..." kept
    // as its short form. The server comes from the current setting, not from user_jid.
    return make_device(pool, current_servers(), out, view(user_jid->local_part), 0, 0);
}

PJ_DEF(pj_status_t) ko_call_jid_user_from_device(pj_pool_t *pool, ko_call_jid **out,
                                                 const ko_call_jid *device_jid)
{
    if (!pool || !out || !is_kind(device_jid, kJidTypeDevice))
        return PJ_EINVAL;
    // Agent and device number are dropped, so the devices of one user give equal user JIDs as long
    // as the servers do not change in between.
    return make_simple(pool, current_servers(), out, kJidTypeUser, view(device_jid->user_part),
                       KO_CALL_JID_DOMAIN_USER);
}

PJ_DEF(pj_status_t) ko_call_participant_jid_create(pj_pool_t *pool, ko_call_participant_jid **out,
                                                   ko_call_jid *user_jid, pj_size_t device_count,
                                                   ko_call_jid *const *devices)
{
    if (!pool || !out || !is_kind(user_jid, kJidTypeUser) || !devices || device_count == 0 ||
        device_count > KO_CALL_PARTICIPANT_MAX_DEVICES)
        return PJ_EINVAL;
    // The kinds are checked before allocating, which also catches null entries, since is_kind() is
    // false for null.
    for (pj_size_t i = 0; i < device_count; ++i)
        if (!is_kind(devices[i], kJidTypeDevice))
            return PJ_EINVAL;

    ko_call_participant_jid *p = PJ_POOL_ZALLOC_T(pool, ko_call_participant_jid);
    if (!p)
        return PJ_ENOMEM;
    // The user and devices are kept as pointers, not copied, so they must live as long as this
    // record. ko_call_participant_jid_clone() makes an independent copy.
    p->user = user_jid;
    p->device_count = device_count;
    // Zero stands for both "already first" and "no primary among them", as neither needs a swap.
    // If several are primary, the last one is taken.
    pj_size_t primary = 0;
    for (pj_size_t i = 0; i < device_count; ++i) {
        p->devices[i] = devices[i];
        if (ko_call_jid_is_primary_device(devices[i]))
            primary = i;
    }
    // The primary device is exchanged with the first instead of shifting the rest: A, B, P becomes
    // P, B, A. The other devices therefore do not keep their order.
    if (primary != 0) {
        ko_call_jid *first = p->devices[0];
        p->devices[0] = p->devices[primary];
        p->devices[primary] = first;
    }
    *out = p;
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------------- parsing */

PJ_DEF(pj_status_t) ko_call_jid_parse(pj_pool_t *pool, ko_call_jid **out, const char *text)
{
    return parse_cstr(pool, out, text, want::any);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_user(pj_pool_t *pool, ko_call_jid **out, const char *text)
{
    // A device text is accepted as well and gives its user; a call text gives PJ_EIGNORED and a
    // group text PJ_EINVAL.
    return parse_cstr(pool, out, text, want::user);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_device(pj_pool_t *pool, ko_call_jid **out,
                                             const char *text)
{
    return parse_cstr(pool, out, text, want::device);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_group(pj_pool_t *pool, ko_call_jid **out, const char *text)
{
    return parse_cstr(pool, out, text, want::group);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_str(pj_pool_t *pool, ko_call_jid **out,
                                          const pj_str_t *text)
{
    return parse_pjstr(pool, out, text, want::any);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_user_str(pj_pool_t *pool, ko_call_jid **out,
                                               const pj_str_t *text)
{
    return parse_pjstr(pool, out, text, want::user);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_device_str(pj_pool_t *pool, ko_call_jid **out,
                                                 const pj_str_t *text)
{
    // A plain user text is accepted and gives its primary device, so a caller need not add the
    // numbers itself.
    return parse_pjstr(pool, out, text, want::device);
}

PJ_DEF(pj_status_t) ko_call_jid_parse_group_str(pj_pool_t *pool, ko_call_jid **out,
                                                const pj_str_t *text)
{
    return parse_pjstr(pool, out, text, want::group);
}

/* ----------------------------------------------------------------- cloning */

PJ_DEF(pj_status_t) ko_call_jid_clone(pj_pool_t *pool, ko_call_jid **out, const ko_call_jid *src)
{
    if (!pool || !out || !src)
        return PJ_EINVAL;
    /* A device copied without its device fields would name nobody. */
    if (src->type != kJidTypeUser && src->type != kJidTypeGroup && src->type != kJidTypeCall)
        return PJ_EINVAL;
    // No device fields are asked for, so user_part, agent and device keep the zeros of the new
    // allocation.
    return clone_fields(pool, out, src, false);
}

PJ_DEF(pj_status_t) ko_call_jid_clone_device(pj_pool_t *pool, ko_call_jid **out,
                                             const ko_call_jid *src)
{
    if (!pool || !out || !is_kind(src, kJidTypeDevice))
        return PJ_EINVAL;
    return clone_fields(pool, out, src, true);
}

PJ_DEF(pj_status_t) ko_call_jid_clone_any(pj_pool_t *pool, ko_call_jid **out,
                                          const ko_call_jid *src)
{
    if (!pool || !out || !src)
        return PJ_EINVAL;
    switch (src->type) {
    case kJidTypeUser:
    case kJidTypeCall:
        return ko_call_jid_clone(pool, out, src);
    case kJidTypeDevice:
        return ko_call_jid_clone_device(pool, out, src);
    default:
        return PJ_EINVAL;
    }
}

PJ_DEF(pj_status_t) ko_call_participant_jid_clone(pj_pool_t *pool, ko_call_participant_jid **out,
                                                  const ko_call_participant_jid *src)
{
    if (!pool || !out || !src || !src->user || src->device_count == 0 ||
        src->device_count > KO_CALL_PARTICIPANT_MAX_DEVICES)
        return PJ_EINVAL;
    ko_call_participant_jid *p = PJ_POOL_ZALLOC_T(pool, ko_call_participant_jid);
    if (!p)
        return PJ_ENOMEM;
    pj_status_t s = ko_call_jid_clone(pool, &p->user, src->user);
    if (s != PJ_SUCCESS)
        return s;
    // The devices are copied in their present order, so a primary one in front stays there. A null
    // or non-device entry fails the whole clone; what was already allocated stays with the pool
    // and *out is not set.
    for (pj_uint64_t i = 0; i < src->device_count; ++i)
        if ((s = ko_call_jid_clone_device(pool, &p->devices[i], src->devices[i])) != PJ_SUCCESS)
            return s;
    p->device_count = src->device_count;
    *out = p;
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------------- reading */

PJ_DEF(pj_int32_t) ko_call_jid_get_type(const ko_call_jid *jid)
{
    return jid ? jid->type : KO_CALL_JID_TYPE_NONE;
}

PJ_DEF(ko_call_jid *) ko_call_jid_as_user(const ko_call_jid *jid)
{
    // This is a checked view of the same object, not a conversion: a device JID gives null here,
    // and ko_call_jid_user_from_device() builds its user. The const is cast away, so the caller
    // must not write through a JID it holds as const.
    return is_kind(jid, kJidTypeUser) ? const_cast<ko_call_jid *>(jid) : nullptr;
}

PJ_DEF(ko_call_jid *) ko_call_jid_as_device(const ko_call_jid *jid)
{
    return is_kind(jid, kJidTypeDevice) ? const_cast<ko_call_jid *>(jid) : nullptr;
}

PJ_DEF(ko_call_jid *) ko_call_jid_as_call(const ko_call_jid *jid)
{
    return is_kind(jid, kJidTypeCall) ? const_cast<ko_call_jid *>(jid) : nullptr;
}

PJ_DEF(const pj_str_t *) ko_call_jid_get_str(const ko_call_jid *jid)
{
    if (!jid)
        return nullptr;
    // Devices are routed through the short form, so device 0 of agent 0 reads exactly like its
    // user while "123.0:2@..." stays in full. The result points into the JID and lives as long as
    // it does.
    if (jid->type == kJidTypeDevice)
        return ko_call_jid_device_str(jid);
    return &jid->text;
}

PJ_DEF(const pj_str_t *) ko_call_jid_device_str(const ko_call_jid *device_jid)
{
    if (!device_jid)
        return nullptr;
    // The length test falls back to the full text for a primary device that has no short form
    // stored.
    if (ko_call_jid_is_primary_device(device_jid) && device_jid->primary_text.slen > 0)
        return &device_jid->primary_text;
    return &device_jid->text;
}

PJ_DEF(const pj_str_t *) ko_call_jid_local_part(const ko_call_jid *jid)
{
    // For a device this includes the numbers, as in "123.0:2"; ko_call_jid_device_user_part()
    // gives "123" alone. The slice is followed by "@" in memory, so it must be read by its length.
    return jid ? &jid->local_part : nullptr;
}

PJ_DEF(const pj_str_t *) ko_call_jid_device_user_part(const ko_call_jid *device_jid)
{
    return is_kind(device_jid, kJidTypeDevice) ? &device_jid->user_part : nullptr;
}

PJ_DEF(pj_int32_t) ko_call_jid_get_agent(const ko_call_jid *device_jid)
{
    // Zero is also a real agent number, so it does not show whether the JID was a device; the type
    // tells that.
    return is_kind(device_jid, kJidTypeDevice) ? device_jid->agent : 0;
}

PJ_DEF(pj_int32_t) ko_call_jid_get_device_id(const ko_call_jid *device_jid)
{
    return is_kind(device_jid, kJidTypeDevice) ? device_jid->device : 0;
}

PJ_DEF(pj_bool_t) ko_call_jid_is_primary_device(const ko_call_jid *device_jid)
{
    return is_kind(device_jid, kJidTypeDevice) && device_jid->agent == 0 &&
           device_jid->device == 0;
}

PJ_DEF(pj_bool_t) ko_call_jid_equals(const ko_call_jid *a, const ko_call_jid *b)
{
    if (a == b)
        return PJ_TRUE;
    if (!a || !b)
        return PJ_FALSE;
    // Full texts are compared, not the short forms, so the primary device "123.0:0@..." does not
    // equal the user "123@...", although ko_call_jid_get_str() prints both alike. Null equals just
    // null.
    return view(a->text) == view(b->text);
}

PJ_DEF(pj_bool_t) ko_call_jid_equals_same_type(const ko_call_jid *a, const ko_call_jid *b)
{
    if (a == b)
        return PJ_TRUE;
    // Like ko_call_jid_equals(), but JIDs of different types are unequal before their texts are
    // looked at.
    if (!a || !b || a->type != b->type)
        return PJ_FALSE;
    return view(a->text) == view(b->text);
}

PJ_DEF(const char *) ko_call_jid_str_ptr(const pj_str_t *str)
{
    return str ? str->ptr : nullptr;
}

PJ_DEF(pj_ssize_t) ko_call_jid_str_len(const pj_str_t *str)
{
    return str ? str->slen : 0;
}

// Returns the end of the JID's text so that a log shows the last four characters of the number and
// not the whole of it. Nothing is copied: the result points into the JID, and a null or textless
// JID gives length 0 with a non-null pointer.
PJ_DEF(pj_str_t) ko_call_jid_get_log_str(const ko_call_jid *jid)
{
    pj_str_t r{const_cast<char *>(""), 0};
    if (!jid || !jid->text.ptr || jid->text.slen <= 0)
        return r;
    const pj_ssize_t len = jid->text.slen;
    pj_ssize_t start = 0;
    switch (jid->type) {
    case kJidTypeUser:
        // User "12345678" has 8 characters, so the start is 4 and the log shows "5678@" and the
        // server. The offset counts from the start of text because the local part is its prefix.
        start = jid->local_part.slen - kLogTail;
        break;
    case kJidTypeDevice:
        // Counted from the user part, so the numbers stay visible: "12345678.0:2@..." logs as
        // "5678.0:2@...".
        start = jid->user_part.slen - kLogTail;
        break;
    case kJidTypeGroup: {
        /* The "-" of the group id, not one the server text may hold. */
        std::string_view local = view(jid->local_part);
        std::size_t dash = local.find('-');
        // With a dash, four characters before it are kept along with all that follows, so
        // "12345678-99@..." logs as "5678-99@...". Without one, just the last four characters of
        // the whole text remain, which belong to its server end.
        start = dash == std::string_view::npos ? len - kLogTail
                                               : (pj_ssize_t)dash - kLogTail;
        break;
    }
    default:
        break;
    }
    // Parts shorter than four characters give a negative start and are shown whole. The upper
    // bound guards against a part longer than the text it belongs to.
    if (start < 0)
        start = 0;
    if (start > len)
        start = len;
    r.ptr = jid->text.ptr + start;
    r.slen = len - start;
    return r;
}

PJ_DEF(const char *) ko_call_jid_log_ptr(const ko_call_jid *jid)
{
    // The slice runs to the end of the text, which pool_concat() terminates, so for JIDs made here
    // the pointer also reads as a C string.
    return ko_call_jid_get_log_str(jid).ptr;
}

PJ_DEF(int) ko_call_jid_log_len(const ko_call_jid *jid)
{
    return (int)ko_call_jid_get_log_str(jid).slen;
}

PJ_DEF(ko_call_jid *) ko_call_participant_jid_user(const ko_call_participant_jid *pjid)
{
    return pjid ? pjid->user : nullptr;
}

PJ_DEF(pj_uint64_t) ko_call_participant_jid_device_count(const ko_call_participant_jid *pjid)
{
    return pjid ? pjid->device_count : 0;
}

PJ_DEF(ko_call_jid *) ko_call_participant_jid_get_device(const ko_call_participant_jid *pjid,
                                                         pj_uint64_t index)
{
    // The index is tested against the array size as well as the count, so a record with a count
    // beyond its array is not read past the end.
    if (!pjid || index >= pjid->device_count || index >= KO_CALL_PARTICIPANT_MAX_DEVICES)
        return nullptr;
    return pjid->devices[index];
}

/* ---------------------------------------------------------- record copies */

PJ_DEF(pj_status_t) ko_call_jid_copy_str_to_cstr(char *dst, pj_size_t dst_size,
                                                 const pj_str_t *text, const char *file,
                                                 unsigned line)
{
    // On any error dst is left as it was, without even a terminator, so the caller must not read
    // it unless the result is PJ_SUCCESS.
    if (!dst || !text || text->slen < 0 || (text->slen > 0 && !text->ptr))
        return PJ_EINVAL;
    pj_size_t len = (pj_size_t)text->slen;
    // The terminator needs room too: a text of 5 characters fits in 6 bytes and is refused for 5,
    // and a dst_size of 0 is refused for any text. The text is not truncated; file and line name
    // the caller in the log.
    if (len + 1 > dst_size) {
        if (1 <= pj_log_get_level())
            pj_log_1(kSender, "COPY_KO_STR_TO_CSTR bad length %zu at %s:%u", (size_t)len,
                     file ? file : "", line);
        return PJ_ETOOSMALL;
    }
    // An empty text may come with a null pointer, so the copy is skipped and dst becomes an empty
    // string.
    if (len)
        std::memcpy(dst, text->ptr, len);
    dst[len] = '\0';
    return PJ_SUCCESS;
}
