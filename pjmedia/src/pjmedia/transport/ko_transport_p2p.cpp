/* The relay/peer-to-peer transport's estimator slots and peer media. */
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char *const kSender = "ko_transport_p2p";

typedef struct p2p_peer_t
{
    char jid[KO_TRANSPORT_P2P_JID_TEXT];
    pj_int32_t net_medium;
} p2p_peer_t;

typedef struct transport_p2p_t
{
    pjmedia_transport base;     /* first: the record is reached through it */
    /* Leaf lock outside the engine order (the list lock of this form):
     * never held while another lock is taken or across a callback. */
    std::mutex *lock;
    void *stream_bwes[KO_TRANSPORT_P2P_MAX_STREAM_BWES];
    unsigned stream_bwe_count;
    p2p_peer_t peers[KO_TRANSPORT_P2P_MAX_PEERS];
    unsigned peer_count;
} transport_p2p_t;

transport_p2p_t *as_p2p(pjmedia_transport *tp)
{
    if (!tp || tp->type != KO_TRANSPORT_TYPE_P2P)
        return nullptr;
    return reinterpret_cast<transport_p2p_t *>(tp);
}

}  // namespace

PJ_DEF(pj_status_t) ko_transport_p2p_create(pj_pool_t *pool, pjmedia_transport **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    transport_p2p_t *t = PJ_POOL_ZALLOC_T(pool, transport_p2p_t);
    if (!t) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->lock = new (std::nothrow) std::mutex();
    if (!t->lock) {
        PJ_LOG(1, (kSender, "ko_transport_p2p_create: out of memory"));
        return PJ_ENOMEM;
    }
    t->base.type = KO_TRANSPORT_TYPE_P2P;
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", "tp_p2p");
    *out = &t->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_destroy(pjmedia_transport *tp)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t)
        return PJ_EINVAL;
    delete t->lock;
    t->lock = nullptr;
    t->base.type = KO_TRANSPORT_TYPE_NONE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_set_stream_bwes(pjmedia_transport *tp, void *const *bwes,
                                                     unsigned count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || (!bwes && count))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    const unsigned n = count < KO_TRANSPORT_P2P_MAX_STREAM_BWES ? count
                                                               : KO_TRANSPORT_P2P_MAX_STREAM_BWES;
    for (unsigned i = 0; i < KO_TRANSPORT_P2P_MAX_STREAM_BWES; ++i)
        t->stream_bwes[i] = i < n ? bwes[i] : nullptr;
    t->stream_bwe_count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_stream_bwes(pjmedia_transport *tp, void **out,
                                                     unsigned *count)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !out || !count)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    unsigned n = t->stream_bwe_count < *count ? t->stream_bwe_count : *count;
    for (unsigned i = 0; i < n; ++i)
        out[i] = t->stream_bwes[i];
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_on_peer_network_medium(pjmedia_transport *tp,
                                                            const char *peer_jid,
                                                            int net_medium, int from_peer)
{
    (void)from_peer;
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !peer_jid || std::strlen(peer_jid) >= KO_TRANSPORT_P2P_JID_TEXT)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    for (unsigned i = 0; i < t->peer_count; ++i) {
        if (std::strcmp(t->peers[i].jid, peer_jid) == 0) {
            t->peers[i].net_medium = net_medium;
            return PJ_SUCCESS;
        }
    }
    if (t->peer_count >= KO_TRANSPORT_P2P_MAX_PEERS)
        return PJ_ETOOMANY;
    p2p_peer_t *p = &t->peers[t->peer_count++];
    std::snprintf(p->jid, sizeof(p->jid), "%s", peer_jid);
    p->net_medium = net_medium;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_get_peer_network_medium(pjmedia_transport *tp, unsigned i,
                                                             int *net_medium)
{
    transport_p2p_t *t = as_p2p(tp);
    if (!t || !net_medium || i >= KO_TRANSPORT_P2P_MAX_PEERS)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> guard(*t->lock);
    *net_medium = i < t->peer_count ? t->peers[i].net_medium : 0;
    return PJ_SUCCESS;
}
