/* The test relay: one poll() thread over the UDP socket, the TCP listener,
 * its connections and a self-pipe. */
#include "ko_relay_server.h"

#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/transport/ko_tls_record.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <atomic>
#include <time.h>
#include <unistd.h>

namespace {

const char *const kSender = "ko_relay_server";

/* A UDP read larger than any accepted datagram, so oversize ones are seen
 * whole (their true length comes with MSG_TRUNC anyway). */
const pj_size_t kUdpReadLen = 4096;
/* One stream frame header (the longest: scrambler prefix and length) plus
 * the largest accepted body. */
const pj_size_t kStreamCap = KO_RELAY_MAX_DATAGRAM + 64;
const pj_size_t kOutCap = KO_RELAY_MAX_DATAGRAM + 64;
/* A datagram held for reordering goes out after this long at the latest,
 * so a held last packet is not lost. */
const pj_uint64_t kHoldFallbackMs = 200;
// Upper bound of one poll() wait, used as it is when nothing is queued or the relay has been
// killed.
const int kPollMaxMs = 1000;

// Who sent a packet or is to get one. A TCP peer is named by slot and generation, so a source kept
// in an allocation or in the queue stops matching once its connection is closed, even if the slot
// is taken again.
struct source
{
    int proto;          /* 0 UDP, 1 TCP */
    unsigned conn;      /* TCP: connection slot and its generation */
    unsigned gen;
    pj_sockaddr addr;   /* UDP: the peer; TCP: the connection's peer */
};

// One registered client. Clients whose tokens are equal byte for byte form a group, and what one
// of them sends is forwarded to the others. seq grows with each registration and picks the entry
// to give up when the table is full.
struct allocation
{
    int used;
    pj_uint64_t seq;
    pj_uint8_t token[STUN_RELAY_TOKEN_MAX];
    unsigned token_len;
    source src;
};

// State of one TCP connection between reads. rx holds the bytes not yet parsed, usually the start
// of a frame still arriving; discard and xor_len_known remember how far the parser got when the
// bytes ran out, so a frame may come in pieces of whatever size.
struct tcp_conn
{
    int used;
    int fd;             /* -1 for a detached server's connections */
    unsigned gen;
    pj_sockaddr peer;
    int mode;           /* KO_RELAY_TCP_*, 0 until the first byte decides */
    pj_uint8_t rx[kStreamCap];
    pj_size_t rx_len;
    pj_size_t discard;  /* bytes of an oversize frame still to skip */
    int xor_len_known;  /* scrambled length read, body awaited */
    pj_size_t xor_len;
    pj_uint32_t xor_x;  /* our own keystream for the frames we send */
    int hello_answered;
};

// A datagram kept back by the delay or reorder fault. seq is the order of queueing, due the time
// it may go out at the latest, and held marks the one waiting for another packet to overtake it.
struct pending
{
    int used;
    int held;
    pj_uint64_t seq;
    pj_uint64_t due;
    source dst;
    pj_size_t len;
    pj_uint8_t data[KO_RELAY_MAX_DATAGRAM];
};

/* What a request carries that the relay reads. */
struct req_view
{
    stun_msg_hdr_t hdr;
    int padded;
    int attr_count;
    const pj_uint8_t *token;
    unsigned token_len;
    const pj_uint8_t *refl;
    unsigned refl_len;
    int has_refl;
    int has_resp_size;
    pj_uint16_t resp_size;
    int integrity_last;
};

pj_uint16_t get16(const pj_uint8_t *p)
{
    return (pj_uint16_t)((p[0] << 8) | p[1]);
}

void put16(pj_uint8_t *p, pj_uint16_t v)
{
    p[0] = (pj_uint8_t)(v >> 8);
    p[1] = (pj_uint8_t)v;
}

pj_uint64_t clock_ms(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (pj_uint64_t)ts.tv_sec * 1000u + (pj_uint64_t)ts.tv_nsec / 1000000u;
}

pj_status_t os_error()
{
    // An errno of 0 becomes EIO, so a failed call cannot be reported as a success.
    return PJ_STATUS_FROM_OS(errno ? errno : EIO);
}

// The descriptor is set to -1 after closing, so closing the same field twice does nothing the
// second time.
void close_fd(int *fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

int set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

/* Padding after a value, as the writers of the message codec add it. */
pj_size_t attr_pad(pj_uint16_t type, pj_size_t len, int padded)
{
    // Bytes up to the next multiple of 4: a length of 5 gives (4 - 1) % 4 = 3, a length of 8 gives
    // (4 - 0) % 4 = 0.
    pj_size_t pad = (4 - len % 4) % 4;
    // Two types do not follow the message's padding style: the first is padded in both styles, the
    // second in neither.
    if (type == STUN_ATTR_REFLEXIVE_TIMESTAMP)
        return pad;
    if (type == STUN_ATTR_STREAM_SUB_V2)
        return 0;
    return padded ? pad : 0;
}

/* Walks the attributes of a message whose header length matches len; true
 * when they end exactly at its end. Every length is checked against the
 * bytes there. */
bool walk_attrs(const pj_uint8_t *p, pj_size_t len, int padded, req_view *v)
{
    // The header is carried over the clearing because read_request may walk the same message
    // twice, once for each padding style, and a failed first walk must leave nothing behind. The
    // pointers set below lead into the message itself, so the view is good only as long as that
    // buffer.
    stun_msg_hdr_t hdr = v->hdr;
    std::memset(v, 0, sizeof(*v));
    v->hdr = hdr;
    v->padded = padded;
    pj_size_t off = STUN_HDR_LEN;
    while (off < len) {
        if (len - off < STUN_ATTR_HDR_LEN)
            return false;
        pj_uint16_t type = get16(p + off);
        pj_uint16_t alen = get16(p + off + 2);
        pj_size_t val = off + STUN_ATTR_HDR_LEN;
        // The checks subtract from len instead of adding to an offset. Each one holds before the
        // next subtraction is made, so the unsigned differences cannot wrap.
        if (len - val < alen)
            return false;
        pj_size_t pad = attr_pad(type, alen, padded);
        if (len - val - alen < pad)
            return false;
        // Cleared for each attribute and set again only by the integrity one, so after the walk it
        // tells whether integrity was the last attribute.
        v->integrity_last = 0;
        switch (type) {
        case STUN_ATTR_RELAY_TOKEN:
            if (alen == 0 || alen > STUN_RELAY_TOKEN_MAX)
                return false;
            v->token = p + val;
            v->token_len = alen;
            break;
        case STUN_ATTR_REFLEXIVE_PAYLOAD:
            v->refl = p + val;
            v->refl_len = alen;
            v->has_refl = 1;
            break;
        case STUN_ATTR_RESPONSE_SIZE:
            if (alen != 2)
                return false;
            v->resp_size = get16(p + val);
            v->has_resp_size = 1;
            break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            v->integrity_last = alen == STUN_HMAC_LEN;
            break;
        default:
            break;
        }
        ++v->attr_count;
        off = val + alen + pad;
    }
    return off == len;
}

} // namespace

// The relay's whole state, in one of two forms. A running server has sockets and a thread that
// owns them; a detached one has neither, is fed by the caller, sends through out_cb and lives on a
// clock the caller moves. The code for parsing, allocations, faults and the queue is the same for
// both.
struct ko_relay_server
{
    ko_relay_server_cfg cfg;
    char ip[64];

    int detached;
    ko_relay_output_cb out_cb;
    void *out_user;
    // The detached server's time in milliseconds. It starts at 0 and moves only through
    // ko_relay_server_advance.
    pj_uint64_t detached_now;

    int udp_fd;
    int listen_fd;
    // Self-pipe: the thread polls the read end, wake() writes to the other.
    int wake[2];
    pj_sockaddr udp_addr, tcp_addr;
    int has_udp, has_tcp;

    std::thread thread;
    // Atomic because the thread tests it at the top of its loop without holding mu.
    std::atomic<int> quit;

    /* Leaf lock outside the engine's order: the server's own state, taken
     * by its thread around each round of input and by the API calls; no
     * other lock is taken while it is held. */
    std::mutex mu;
    std::condition_variable cv;
    // kill_req is the caller's request, killed the state reached. In a running server the thread
    // sets killed, since it is the one that may be sitting in poll() on the sockets.
    int kill_req;
    int killed;

    ko_relay_faults faults;
    pj_uint32_t rnd;
    ko_relay_server_stats stats;

    allocation allocs[KO_RELAY_MAX_ALLOCS];
    pj_uint64_t alloc_seq;
    tcp_conn conns[KO_RELAY_MAX_TCP_CONNS];
    // Counts up over the server's life and is not reset by a kill, so a new connection does not
    // repeat an earlier one's generation short of the counter wrapping.
    unsigned conn_gen;
    pending queue[KO_RELAY_MAX_PENDING];
    pj_uint64_t queue_seq;
};

namespace {

/* Also fills the server's randomness for the fault shares. */
pj_uint32_t next_rand(ko_relay_server *srv)
{
    // A xorshift generator stays at 0 once its state is 0, so a zero seed is replaced by a fixed
    // constant. The sequence depends on the seed alone.
    pj_uint32_t x = srv->rnd ? srv->rnd : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    srv->rnd = x;
    return x;
}

bool chance(ko_relay_server *srv, unsigned pct)
{
    // Shares of 0 and 100 draw no random number, so a fault that is switched off does not shift
    // the seeded sequence for the others. With 25, remainders 0 to 24 out of 0 to 99 count as a
    // hit.
    if (pct == 0)
        return false;
    if (pct >= 100)
        return true;
    return next_rand(srv) % 100u < pct;
}

pj_uint64_t now_ms(ko_relay_server *srv)
{
    return srv->detached ? srv->detached_now : clock_ms(CLOCK_MONOTONIC);
}

// TCP sources compare by slot and generation, not by address; UDP sources compare by address and
// port.
bool same_source(const source *a, const source *b)
{
    if (a->proto != b->proto)
        return false;
    if (a->proto == 1)
        return a->conn == b->conn && a->gen == b->gen;
    return pj_sockaddr_cmp(&a->addr, &b->addr) == 0;
}

allocation *find_alloc(ko_relay_server *srv, const source *src)
{
    for (auto &a : srv->allocs)
        if (a.used && same_source(&a.src, src))
            return &a;
    return nullptr;
}

// Registers src under the token. A source has one entry at most: registering again replaces its
// token and makes it the newest. The token has to fit STUN_RELAY_TOKEN_MAX, which walk_attrs has
// checked for tokens read from a message.
void record_alloc(ko_relay_server *srv, const source *src, const pj_uint8_t *token,
                  unsigned token_len)
{
    allocation *a = find_alloc(srv, src);
    if (!a) {
        for (auto &s : srv->allocs)
            if (!s.used) {
                a = &s;
                break;
            }
    }
    if (!a) {
        // Reached only when every entry is in use, so the smallest seq belongs to the registration
        // made or renewed longest ago.
        a = &srv->allocs[0];
        for (auto &s : srv->allocs)
            if (s.seq < a->seq)
                a = &s;
        PJ_LOG(4, (kSender, "allocation table full, oldest dropped"));
    }
    a->used = 1;
    a->seq = ++srv->alloc_seq;
    std::memcpy(a->token, token, token_len);
    a->token_len = token_len;
    a->src = *src;
}

void drop_allocs_of_conn(ko_relay_server *srv, unsigned conn, unsigned gen)
{
    for (auto &a : srv->allocs)
        if (a.used && a.src.proto == 1 && a.src.conn == conn && a.src.gen == gen)
            a.used = 0;
}

// Frees the slot together with the allocations made over it. The parser can still be running on
// this connection further up the stack, when a send from handle_input fails, so code that may have
// sent something must ask conn_alive before it touches the buffer again. A slot already free is
// left alone.
void conn_close(ko_relay_server *srv, unsigned idx)
{
    tcp_conn *c = &srv->conns[idx];
    if (!c->used)
        return;
    drop_allocs_of_conn(srv, idx, c->gen);
    close_fd(&c->fd);
    c->used = 0;
    c->rx_len = 0;
    c->discard = 0;
    c->xor_len_known = 0;
    c->mode = 0;
    c->hello_answered = 0;
}

bool conn_alive(ko_relay_server *srv, unsigned idx, unsigned gen)
{
    return idx < KO_RELAY_MAX_TCP_CONNS && srv->conns[idx].used && srv->conns[idx].gen == gen;
}

/* Raw bytes on a connection; a failed send closes it. */
void conn_send_raw(ko_relay_server *srv, unsigned idx, const pj_uint8_t *data, pj_size_t len)
{
    tcp_conn *c = &srv->conns[idx];
    // The callback runs with srv->mu held, so it must not call an API function that takes this
    // lock. It gets the framed bytes in one piece, and they are good only during the call as far
    // as this code goes: they lie on the caller's stack.
    if (srv->detached) {
        if (srv->out_cb)
            srv->out_cb(srv->out_user, 1, idx, &c->peer, data, len);
        return;
    }
    pj_size_t sent = 0;
    // A stream send may take part of the data, so it goes on from where the last one stopped.
    // After a failure part of a frame may be out and the peer could not find the next one, hence
    // the close.
    while (sent < len) {
        ssize_t n = ::send(c->fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            PJ_LOG(4, (kSender, "tcp send failed (errno %d), connection closed", errno));
            conn_close(srv, idx);
            return;
        }
        sent += (pj_size_t)n;
    }
}

/* One packet framed the way the connection speaks. */
void conn_send_packet(ko_relay_server *srv, unsigned idx, const pj_uint8_t *data,
                      pj_size_t len)
{
    tcp_conn *c = &srv->conns[idx];
    pj_uint8_t out[kOutCap + KO_XOR_PREFIX_MAX_LEN];
    pj_size_t head = 0;
    // The mode is settled by then: a connection becomes a destination only through a request that
    // was parsed from it.
    if (c->mode == KO_RELAY_TCP_TLS) {
        if (ko_tls_build_app_data_header(out, sizeof(out), len, &head) != PJ_SUCCESS)
            return;
    } else if (c->mode == KO_RELAY_TCP_XOR) {
        // Only the two length bytes are scrambled, behind a prefix that counts into head; the body
        // follows as it is, which is also how conn_parse reads it. xor_x advances with each frame
        // sent, so frames must be built in the order they go out.
        put16(out, (pj_uint16_t)len);
        if (ko_xor_scramble(&c->xor_x, out, sizeof(out), 2, &srv->cfg.xor_params, &head) !=
            PJ_SUCCESS)
            return;
    } else {
        put16(out, (pj_uint16_t)len);
        head = 2;
    }
    if (len > sizeof(out) - head)
        return;
    std::memcpy(out + head, data, len);
    conn_send_raw(srv, idx, out, head + len);
}

// Sends at once, past the delay and reorder faults, which emit applies beforehand. A datagram
// queued for a TCP connection that has closed since then is dropped here without a count.
void transmit(ko_relay_server *srv, const source *dst, const pj_uint8_t *data, pj_size_t len)
{
    if (srv->killed)
        return;
    if (dst->proto == 1) {
        if (conn_alive(srv, dst->conn, dst->gen))
            conn_send_packet(srv, dst->conn, data, len);
        return;
    }
    if (srv->detached) {
        if (srv->out_cb)
            srv->out_cb(srv->out_user, 0, 0, &dst->addr, data, len);
        return;
    }
    // The length has to match the address family. MSG_DONTWAIT loses the datagram when the socket
    // buffer is full instead of stopping the thread, which holds the lock.
    socklen_t alen = dst->addr.addr.sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                          : sizeof(sockaddr_in);
    if (::sendto(srv->udp_fd, data, len, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&dst->addr), alen) < 0)
        PJ_LOG(4, (kSender, "udp send failed (errno %d)", errno));
}

// Sends the held datagram, if there is one. emit holds no second one while one is waiting, so the
// first found is the only one.
void release_held(ko_relay_server *srv)
{
    for (auto &e : srv->queue)
        if (e.used && e.held) {
            e.used = 0;
            transmit(srv, &e.dst, e.data, e.len);
            return;
        }
}

bool any_held(const ko_relay_server *srv)
{
    for (const auto &e : srv->queue)
        if (e.used && e.held)
            return true;
    return false;
}

/* Every datagram the relay sends passes here for the delay and reorder
 * faults. */
void emit(ko_relay_server *srv, const source *dst, const pj_uint8_t *data, pj_size_t len)
{
    if (srv->killed || len > KO_RELAY_MAX_DATAGRAM)
        return;
    // The random number is drawn before the queue is searched, so it is used up whether or not a
    // datagram is already held. The held place is shared by all destinations, not kept per peer.
    bool hold = chance(srv, srv->faults.reorder_pct) && !any_held(srv);
    // Without delay, this is where two packets change places: A is held, then B comes, is not
    // held, goes out at once and pulls A out behind it.
    if (srv->faults.delay_ms == 0 && !hold) {
        transmit(srv, dst, data, len);
        release_held(srv);
        return;
    }
    pending *slot = nullptr;
    for (auto &e : srv->queue)
        if (!e.used) {
            slot = &e;
            break;
        }
    // A full queue loses the new datagram and counts it as dropped; those already waiting keep
    // their places.
    if (!slot) {
        ++srv->stats.dropped;
        return;
    }
    slot->used = 1;
    slot->held = hold;
    slot->seq = ++srv->queue_seq;
    // With a delay of 50 ms a normal datagram is due at now + 50, a held one at now + 250. A later
    // normal one usually goes out before that and releases it.
    slot->due = now_ms(srv) + srv->faults.delay_ms + (hold ? kHoldFallbackMs : 0);
    slot->dst = *dst;
    slot->len = len;
    std::memcpy(slot->data, data, len);
}

/* Sends what is due, oldest first. */
void run_due(ko_relay_server *srv, pj_uint64_t now)
{
    // The queue is searched afresh after each send, since a send can also take the held datagram
    // out. Among those due the smallest seq goes first, not the earliest due time, so datagrams
    // with the same due time leave in the order they came.
    for (;;) {
        pending *first = nullptr;
        for (auto &e : srv->queue)
            if (e.used && e.due <= now && (!first || e.seq < first->seq))
                first = &e;
        if (!first)
            return;
        first->used = 0;
        transmit(srv, &first->dst, first->data, first->len);
        // An overtaking packet has just gone, so the held one may follow even if its own time has
        // not come. One that went out by its own fallback time releases nothing.
        if (!first->held)
            release_held(srv);
    }
}

// Milliseconds until the next queued datagram is due, at most kPollMaxMs. One due in 120 ms gives
// 120, an overdue one 0, so that poll() returns at once.
int poll_timeout(ko_relay_server *srv)
{
    pj_uint64_t now = now_ms(srv);
    pj_uint64_t best = now + kPollMaxMs;
    for (const auto &e : srv->queue)
        if (e.used && e.due < best)
            best = e.due;
    return best <= now ? 0 : (int)(best - now);
}

pj_uint64_t wall_ms()
{
    return clock_ms(CLOCK_REALTIME);
}

void put64(pj_uint8_t *p, pj_uint64_t v)
{
    // Big-endian: the lowest byte goes to p[7], then v is shifted down for the next place to the
    // left.
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = (pj_uint8_t)v;
}

/* Header with the request's transaction id; hdr keeps the header's place. */
bool begin_reply(ko_bytebuf *msg, ko_bytebuf *hdr, pj_uint8_t *out, pj_size_t cap,
                 pj_uint16_t type, const stun_msg_hdr_t *req)
{
    pj_uint8_t tid[STUN_TID_LEN];
    // The client matches an answer to its request by the transaction id, so the reply takes over
    // the request's.
    std::memcpy(tid, req->tid, STUN_TID_LEN);
    if (ko_bytebuf_init(msg, out, cap) != PJ_SUCCESS)
        return false;
    *hdr = *msg;
    return write_stun_msg_hdr(msg, type, 0, STUN_MAGIC_SEL_COOKIE, tid, PJ_FALSE) ==
           PJ_SUCCESS;
}

bool add_server_ts(ko_bytebuf *msg, int padded)
{
    pj_uint8_t ts[8];
    put64(ts, wall_ms());
    return add_stun_attr_binary(msg, STUN_ATTR_SERVER_TIMESTAMP, ts, sizeof(ts),
                                padded ? PJ_TRUE : PJ_FALSE) == PJ_SUCCESS;
}

bool finish_reply(ko_relay_server *srv, ko_bytebuf *msg, const ko_bytebuf *hdr,
                  bool integrity)
{
    // Integrity needs both a kind of reply that carries it and a configured key; without a key the
    // reply goes out unsigned.
    bool with = integrity && srv->cfg.key_len > 0;
    return finish_stun_msg(msg, hdr, with ? PJ_TRUE : PJ_FALSE, nullptr, srv->cfg.key,
                           srv->cfg.key_len, PJ_TRUE) == PJ_SUCCESS;
}

// Tells the client the address it was seen at. Attributes follow the padding style in which the
// request was read, and a negative priority leaves that attribute out. The chain stops at the
// first step that fails, and then nothing is sent.
void reply_alloc_ok(ko_relay_server *srv, const source *src, const req_view *v)
{
    pj_uint8_t out[kOutCap] = {};
    ko_bytebuf msg, hdr;
    pj_bool_t padded = v->padded ? PJ_TRUE : PJ_FALSE;
    if (!begin_reply(&msg, &hdr, out, sizeof(out), STUN_MSG_ALLOCATE_RESPONSE, &v->hdr) ||
        add_stun_attr_xor_address(&msg, STUN_ATTR_XOR_MAPPED_ADDRESS, &src->addr,
                                  v->hdr.tid) != PJ_SUCCESS ||
        !add_server_ts(&msg, padded) ||
        (srv->cfg.priority >= 0 &&
         add_stun_attr_uint16(&msg, STUN_ATTR_RELAY_PRIORITY,
                              (pj_uint16_t)srv->cfg.priority, padded) != PJ_SUCCESS) ||
        !finish_reply(srv, &msg, &hdr, true)) {
        PJ_LOG(2, (kSender, "could not build an allocate response"));
        return;
    }
    emit(srv, src, out, msg.pos);
}

void reply_alloc_error(ko_relay_server *srv, const source *src, const req_view *v, int code)
{
    static const char kReason[] = "refused by relay";
    pj_uint8_t val[4 + sizeof(kReason) - 1];
    val[0] = 0;
    val[1] = 0;
    // The code is split into class and number: 437 gives 4 and 37. ko_relay_server_set_faults
    // admits 300 to 699, so the class is 3 to 6 and the mask does not change it.
    val[2] = (pj_uint8_t)((code / 100) & 7);
    val[3] = (pj_uint8_t)(code % 100);
    // sizeof counts the closing zero byte, which does not belong in the attribute, hence the - 1
    // here and in the array's size.
    std::memcpy(val + 4, kReason, sizeof(kReason) - 1);
    pj_uint8_t out[kOutCap] = {};
    ko_bytebuf msg, hdr;
    if (!begin_reply(&msg, &hdr, out, sizeof(out), STUN_MSG_ALLOCATE_ERROR, &v->hdr) ||
        add_stun_attr_binary(&msg, STUN_ATTR_ERROR_CODE, val, sizeof(val),
                             v->padded ? PJ_TRUE : PJ_FALSE) != PJ_SUCCESS ||
        !finish_reply(srv, &msg, &hdr, false)) {
        PJ_LOG(2, (kSender, "could not build an allocate error response"));
        return;
    }
    emit(srv, src, out, msg.pos);
}

void reply_ping(ko_relay_server *srv, const source *src, const req_view *v, bool payload)
{
    pj_uint8_t out[kOutCap] = {};
    ko_bytebuf msg, hdr;
    pj_bool_t padded = v->padded ? PJ_TRUE : PJ_FALSE;
    pj_uint16_t type = payload ? STUN_MSG_PING_PAYLOAD_RESPONSE : STUN_MSG_PING_RESPONSE;
    if (!begin_reply(&msg, &hdr, out, sizeof(out), type, &v->hdr))
        return;
    /* A bare ping gets a bare answer: the client reads length 0 as a plain
     * reply. */
    if (payload || v->attr_count > 0) {
        if (!add_server_ts(&msg, padded))
            return;
        if (v->has_refl && add_stun_attr_binary(&msg, STUN_ATTR_REFLEXIVE_PAYLOAD, v->refl,
                                                v->refl_len, padded) != PJ_SUCCESS)
            return;
    }
    if (payload && v->has_resp_size) {
        // The size the client asks for is capped at KO_RELAY_MAX_RESPONSE, so a request cannot
        // make the answer larger than the relay's own limit through padding.
        pj_size_t target = v->resp_size < KO_RELAY_MAX_RESPONSE ? v->resp_size
                                                                 : KO_RELAY_MAX_RESPONSE;
        pj_size_t integ = srv->cfg.key_len ? STUN_INTEGRITY_ATTR_LEN : 0;
        // What the message will take even with an empty padding attribute: the part written so
        // far, that attribute's header, and the integrity attribute still to come when there is a
        // key.
        pj_size_t have = msg.pos + STUN_ATTR_HDR_LEN + integ;
        if (have < target) {
            pj_size_t n = target - have;
            // In the padded style the value is cut to a multiple of 4, so no fill bytes push the
            // message past the target. With have 60 and target 101, n is 41 and becomes 40.
            if (padded)
                n -= n % 4;
            if (add_stun_attr_binary(&msg, STUN_ATTR_PADDING, nullptr, n, padded) !=
                PJ_SUCCESS)
                return;
        }
    }
    // Only the answer to a payload ping is signed, and only when there is a key; a plain ping is
    // answered without integrity.
    if (!finish_reply(srv, &msg, &hdr, payload)) {
        PJ_LOG(2, (kSender, "could not build a ping response"));
        return;
    }
    emit(srv, src, out, msg.pos);
}

// Reads the header, whose length field must account for exactly the bytes received, then the
// attributes. On success v points into data.
bool read_request(ko_relay_server *srv, const pj_uint8_t *data, pj_size_t len, req_view *v)
{
    ko_bytebuf buf;
    std::memset(v, 0, sizeof(*v));
    if (ko_bytebuf_init(&buf, data, len) != PJ_SUCCESS ||
        read_stun_msg_hdr(&buf, &v->hdr) != PJ_SUCCESS ||
        (pj_size_t)v->hdr.length + STUN_HDR_LEN != len)
        return false;
    // In the automatic mode the unpadded reading is tried first and the padded one only if that
    // does not end at the message's end. A message without attributes passes the first walk and
    // counts as unpadded.
    int mode = srv->cfg.attr_mode;
    if (mode != KO_RELAY_ATTRS_PADDED && walk_attrs(data, len, 0, v))
        return true;
    if (mode != KO_RELAY_ATTRS_UNPADDED && walk_attrs(data, len, 1, v))
        return true;
    return false;
}

bool integrity_ok(ko_relay_server *srv, const pj_uint8_t *data, pj_size_t len,
                  const req_view *v)
{
    // Without a key there is nothing to check against, and the request passes. With one, integrity
    // must be the last attribute as well as match.
    if (srv->cfg.key_len == 0)
        return true;
    return v->integrity_last &&
           verify_stun_msg_integrity(data, len, srv->cfg.key, srv->cfg.key_len, PJ_TRUE);
}

// Checks and counts a request, then answers it as the faults allow. The counters move before mute
// is looked at, so a muted relay still shows which requests reached it.
void handle_stun(ko_relay_server *srv, const source *src, const pj_uint8_t *data,
                 pj_size_t len)
{
    req_view v;
    if (!read_request(srv, data, len, &v)) {
        ++srv->stats.unknown;
        return;
    }
    const ko_relay_faults *f = &srv->faults;
    switch (v.hdr.type) {
    case STUN_MSG_ALLOCATE_REQUEST:
    case STUN_MSG_PROBE_ALLOCATE_REQUEST:
    case STUN_MSG_DEALLOCATE_REQUEST:
        if (!v.token) {
            ++srv->stats.unknown;
            return;
        }
        if (!integrity_ok(srv, data, len, &v)) {
            PJ_LOG(4, (kSender, "request %04x failed its integrity check, dropped",
                       v.hdr.type));
            ++srv->stats.bad_integrity;
            return;
        }
        if (v.hdr.type == STUN_MSG_DEALLOCATE_REQUEST) {
            ++srv->stats.deallocs;
            if (f->mute)
                return;
            // A deallocation gets no answer. It frees an entry only when it comes from the source
            // that registered it and names the same token.
            allocation *a = find_alloc(srv, src);
            if (a && a->token_len == v.token_len &&
                std::memcmp(a->token, v.token, v.token_len) == 0)
                a->used = 0;
            return;
        }
        if (v.hdr.type == STUN_MSG_ALLOCATE_REQUEST)
            ++srv->stats.allocs;
        else
            ++srv->stats.probe_allocs;
        if (f->mute)
            return;
        // The injected error takes the place of the whole registration: nothing is recorded,
        // though the request has been counted. An entry the source had from earlier stays.
        if (f->alloc_error) {
            reply_alloc_error(srv, src, &v, f->alloc_error);
            return;
        }
        // A probe gets the same answer but leaves no entry, so it does not make its sender part of
        // a group. Recording comes before the reply because a failed TCP send closes the
        // connection and drops its entries; one recorded after that would belong to a dead
        // connection.
        if (v.hdr.type == STUN_MSG_ALLOCATE_REQUEST)
            record_alloc(srv, src, v.token, v.token_len);
        reply_alloc_ok(srv, src, &v);
        return;
    case STUN_MSG_PING_REQUEST:
        ++srv->stats.pings;
        if (!f->mute)
            reply_ping(srv, src, &v, false);
        return;
    case STUN_MSG_PING_PAYLOAD_REQUEST:
        // Unlike the plain ping, this one is checked for integrity when a key is set, and a failed
        // check is counted in place of the ping.
        if (!integrity_ok(srv, data, len, &v)) {
            ++srv->stats.bad_integrity;
            return;
        }
        ++srv->stats.payload_pings;
        if (!f->mute)
            reply_ping(srv, src, &v, true);
        return;
    default:
        ++srv->stats.unknown;
        return;
    }
}

/* One datagram or stream frame from src. */
void handle_input(ko_relay_server *srv, const source *src, const pj_uint8_t *data,
                  pj_size_t len)
{
    // Everything received passes here, from sockets and from the detached feeds. The order
    // matters: drops first, then the legacy ping, then relay messages, and what is left is a
    // client's payload to forward.
    if (srv->killed)
        return;
    if (len == 0) {
        /* Nothing to answer or forward. */
        ++srv->stats.unknown;
        return;
    }
    // The size test also stands guard over the buffer: read_udp may pass a length greater than the
    // bytes it has. chance comes last, so a packet dropped for another reason uses up no random
    // number.
    if (len > KO_RELAY_MAX_DATAGRAM || (src->proto == 0 && srv->faults.drop_udp) ||
        chance(srv, srv->faults.drop_pct)) {
        ++srv->stats.dropped;
        return;
    }
    if (len == STUN_LEGACY_PING_LEN && std::memcmp(data, STUN_LEGACY_PING, len) == 0) {
        ++srv->stats.legacy_pings;
        if (!srv->faults.mute)
            emit(srv, src, reinterpret_cast<const pj_uint8_t *>("OK"), 2);
        return;
    }
    if (is_relay_stun_msg(data, len)) {
        handle_stun(srv, src, data, len);
        return;
    }
    // Payload is forwarded only for a source that has registered; from others it is counted as
    // unknown and goes no further.
    allocation *from = find_alloc(srv, src);
    if (!from) {
        ++srv->stats.unknown;
        return;
    }
    /* Copied: emit may close a connection and so free the sender's entry. */
    pj_uint8_t token[STUN_RELAY_TOKEN_MAX];
    unsigned token_len = from->token_len;
    std::memcpy(token, from->token, token_len);
    // Goes to each other entry with the same token, so a group may have more than two members, and
    // the sender does not get its own packet back. Counted per receiver, before delay or a full
    // queue can affect it.
    for (auto &a : srv->allocs) {
        if (!a.used || same_source(&a.src, src) || a.token_len != token_len ||
            std::memcmp(a.token, token, token_len) != 0)
            continue;
        source dst = a.src;
        ++srv->stats.forwarded;
        emit(srv, &dst, data, len);
    }
}

/* The handshake record a client waits for before it sends: the layout of
 * its own ClientHello with a server hello type, inner length + 5 equal to
 * the record length. */
void answer_hello(ko_relay_server *srv, unsigned idx)
{
    // 50 bytes in all: a record header of 5 and the 45 bytes its length field announces.
    pj_uint8_t rec[50] = {KO_TLS_TYPE_HANDSHAKE, 0x03, 0x03, 0x00, 45, 0x02, 0x00, 0x00, 40,
                          0x00, 0x03, 0x03};
    // The server random: 32 bytes, places 12 to 43. They come from the same generator as the
    // faults, so answering a hello moves the seeded sequence on by 32 numbers.
    for (int i = 12; i < 44; ++i)
        rec[i] = (pj_uint8_t)next_rand(srv);
    rec[44] = 0;        /* session id length */
    rec[45] = 0x13;     /* cipher suite */
    rec[46] = 0x01;
    /* compression 0, extensions length 0 */
    conn_send_raw(srv, idx, rec, sizeof(rec));
}

void consume(tcp_conn *c, pj_size_t n)
{
    if (n >= c->rx_len) {
        c->rx_len = 0;
        return;
    }
    // The rest moves to the front, so pointers into rx go stale. That is why a frame is consumed
    // after it has been handled, not before.
    std::memmove(c->rx, c->rx + n, c->rx_len - n);
    c->rx_len -= n;
}

/* Parses what the connection's buffer holds; false when the connection was
 * closed. */
bool conn_parse(ko_relay_server *srv, unsigned idx)
{
    tcp_conn *c = &srv->conns[idx];
    // Kept to tell later whether the slot still holds the connection that was being parsed.
    unsigned gen = c->gen;
    source src;
    std::memset(&src, 0, sizeof(src));
    src.proto = 1;
    src.conn = idx;
    src.gen = gen;
    src.addr = c->peer;
    for (;;) {
        // An oversize body may span many reads. With 5000 bytes to skip and 1000 in the buffer,
        // those go and 4000 stay owed; parsing resumes at the next frame once the count is 0.
        if (c->discard) {
            pj_size_t k = c->discard < c->rx_len ? c->discard : c->rx_len;
            consume(c, k);
            c->discard -= k;
            if (c->discard)
                return true;
            continue;
        }
        if (c->rx_len == 0)
            return true;
        if (c->mode == 0) {
            // The first byte settles the mode for the connection's life. The automatic choice is
            // between TLS records and plain frames; the scrambled mode has to be configured. A
            // plain frame starting with the handshake type, 22, would be at least 22 * 256 = 5632
            // bytes long, which is over the size limit.
            c->mode = srv->cfg.tcp_mode;
            if (c->mode == KO_RELAY_TCP_AUTO)
                c->mode = c->rx[0] == KO_TLS_TYPE_HANDSHAKE ? KO_RELAY_TCP_TLS
                                                            : KO_RELAY_TCP_PLAIN;
        }
        if (c->mode == KO_RELAY_TCP_TLS) {
            if (c->rx_len < KO_TLS_RECORD_HEADER_LEN)
                return true;
            // A record header is the type, two version bytes and the body's length in bytes 3 and
            // 4.
            pj_size_t body = get16(c->rx + 3);
            if (body > KO_RELAY_MAX_DATAGRAM) {
                ++srv->stats.dropped;
                consume(c, KO_TLS_RECORD_HEADER_LEN);
                c->discard = body;
                continue;
            }
            if (body && c->rx_len < KO_TLS_RECORD_HEADER_LEN + body)
                return true;
            ko_tls_record_view view;
            // The whole record is in the buffer by now, so a failure means it is malformed, not
            // short. The start of the next record cannot be relied on then, and the connection is
            // closed.
            if (ko_tls_record_read(c->rx, c->rx_len, &view) != PJ_SUCCESS) {
                PJ_LOG(4, (kSender, "bad record on tcp connection %u, closed", idx));
                ++srv->stats.unknown;
                conn_close(srv, idx);
                return false;
            }
            if (view.type == KO_TLS_TYPE_APP_DATA) {
                if (view.body_len)
                    handle_input(srv, &src, view.body, view.body_len);
            } else if (view.type == KO_TLS_TYPE_HANDSHAKE && !c->hello_answered) {
                // One server hello per connection; later handshake records are consumed without an
                // answer.
                c->hello_answered = 1;
                answer_hello(srv, idx);
            }
            // Handling the record may have sent something on this connection, and a failed send
            // closes it. Its buffer state is then already reset and must not be consumed from.
            if (!conn_alive(srv, idx, gen))
                return false;
            consume(c, view.record_len);
            continue;
        }
        if (c->mode == KO_RELAY_TCP_XOR) {
            if (!c->xor_len_known) {
                pj_size_t prefix = 0;
                pj_status_t st =
                    ko_xor_descramble(c->rx, c->rx_len, 2, &srv->cfg.xor_params, &prefix);
                // Not an error: the prefix and length have not fully arrived, and the next read
                // tries again from the same bytes.
                if (st == PJ_ETOOSMALL)
                    return true;
                if (st != PJ_SUCCESS) {
                    PJ_LOG(4, (kSender, "bad scrambled length on tcp connection %u, closed",
                               idx));
                    ++srv->stats.unknown;
                    conn_close(srv, idx);
                    return false;
                }
                c->xor_len = get16(c->rx + prefix);
                // The scrambled prefix and length leave the buffer before the body is complete.
                // Its length therefore has to be kept in xor_len, and the flag stops the next call
                // from descrambling body bytes as a length.
                consume(c, prefix + 2);
                if (c->xor_len > KO_RELAY_MAX_DATAGRAM) {
                    ++srv->stats.dropped;
                    c->discard = c->xor_len;
                    continue;
                }
                c->xor_len_known = 1;
            }
            if (c->rx_len < c->xor_len)
                return true;
            pj_size_t n = c->xor_len;
            c->xor_len_known = 0;
            // An empty frame is passed over without a count, as in the other two framings.
            if (n)
                handle_input(srv, &src, c->rx, n);
            if (!conn_alive(srv, idx, gen))
                return false;
            consume(c, n);
            continue;
        }
        /* Plain 2-byte length frames. */
        if (c->rx_len < 2)
            return true;
        // The two bytes are the body's length, high byte first: 0x01 0x2C announces 300 bytes, so
        // the frame takes 302.
        pj_size_t n = get16(c->rx);
        if (n > KO_RELAY_MAX_DATAGRAM) {
            ++srv->stats.dropped;
            consume(c, 2);
            c->discard = n;
            continue;
        }
        if (c->rx_len < 2 + n)
            return true;
        if (n)
            handle_input(srv, &src, c->rx + 2, n);
        if (!conn_alive(srv, idx, gen))
            return false;
        consume(c, 2 + n);
    }
}

/* Appends received bytes in chunks the buffer holds and parses them. */
void conn_input(ko_relay_server *srv, unsigned idx, const pj_uint8_t *data, pj_size_t len)
{
    // Parsing can close the connection halfway through the data; the generation makes the loop
    // stop then and drop the rest.
    unsigned gen = srv->conns[idx].gen;
    while (len > 0) {
        tcp_conn *c = &srv->conns[idx];
        if (!conn_alive(srv, idx, gen) || srv->killed)
            return;
        pj_size_t room = sizeof(c->rx) - c->rx_len;
        if (room == 0) {
            /* Cannot happen: every accepted frame fits, longer ones are
             * skipped; closing keeps a logic slip from spinning. */
            conn_close(srv, idx);
            return;
        }
        pj_size_t k = len < room ? len : room;
        std::memcpy(c->rx + c->rx_len, data, k);
        c->rx_len += k;
        data += k;
        len -= k;
        if (!conn_parse(srv, idx))
            return;
    }
}

void init_conn(ko_relay_server *srv, unsigned idx, int fd, const pj_sockaddr *peer)
{
    tcp_conn *c = &srv->conns[idx];
    c->used = 1;
    c->fd = fd;
    // The new generation is what cuts the slot's new user off from sources recorded for the
    // previous one.
    c->gen = ++srv->conn_gen;
    c->peer = *peer;
    c->mode = 0;
    c->rx_len = 0;
    c->discard = 0;
    c->xor_len_known = 0;
    c->hello_answered = 0;
    c->xor_x = next_rand(srv);
    ++srv->stats.tcp_conns;
}

// Takes the first free slot. With none free it returns -1 and the descriptor remains the caller's
// to close.
int conn_open(ko_relay_server *srv, int fd, const pj_sockaddr *peer)
{
    for (unsigned i = 0; i < KO_RELAY_MAX_TCP_CONNS; ++i) {
        if (srv->conns[i].used)
            continue;
        init_conn(srv, i, fd, peer);
        return (int)i;
    }
    return -1;
}

// Used by both a kill and the final release. The wake pipe stays open because a killed server's
// thread goes on polling it until it is told to quit.
void close_all(ko_relay_server *srv)
{
    for (unsigned i = 0; i < KO_RELAY_MAX_TCP_CONNS; ++i)
        conn_close(srv, i);
    close_fd(&srv->udp_fd);
    close_fd(&srv->listen_fd);
    for (auto &e : srv->queue)
        e.used = 0;
    for (auto &a : srv->allocs)
        a.used = 0;
}

void read_udp(ko_relay_server *srv)
{
    pj_uint8_t buf[kUdpReadLen];
    // At most 64 datagrams a round, so a busy UDP socket cannot keep the connections and the queue
    // waiting. What is left makes the next poll() return at once.
    for (int round = 0; round < 64; ++round) {
        source src;
        // Zeroing also sets proto to 0, which stands for UDP.
        std::memset(&src, 0, sizeof(src));
        socklen_t alen = sizeof(src.addr);
        ssize_t n = ::recvfrom(srv->udp_fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&src.addr), &alen);
        if (n < 0)
            return;
        /* A truncated read is oversize: only its length is looked at. */
        handle_input(srv, &src, buf, (pj_size_t)n);
    }
}

void accept_tcp(ko_relay_server *srv)
{
    pj_sockaddr peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t alen = sizeof(peer);
    int fd = ::accept(srv->listen_fd, reinterpret_cast<sockaddr *>(&peer), &alen);
    if (fd < 0)
        return;
    // Small frames go out at once instead of waiting to be joined with later ones.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    /* Sends block for a bounded time: a reader that stalls loses its
     * connection instead of stopping the relay. */
    struct timeval tv = {0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (conn_open(srv, fd, &peer) < 0) {
        PJ_LOG(3, (kSender, "all %u tcp connection slots in use, refused",
                   KO_RELAY_MAX_TCP_CONNS));
        ::close(fd);
    }
}

void read_conn(ko_relay_server *srv, unsigned idx)
{
    pj_uint8_t buf[4096];
    // The socket itself is blocking, for the sake of the bounded sends, so the read asks for
    // non-blocking behaviour by flag.
    ssize_t n = ::recv(srv->conns[idx].fd, buf, sizeof(buf), MSG_DONTWAIT);
    // 0 is the peer's orderly close. The three errors excepted mean there is nothing to read just
    // now, and the connection stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        conn_close(srv, idx);
        return;
    }
    if (n > 0)
        conn_input(srv, idx, buf, (pj_size_t)n);
}

// Each round lists the descriptors under the lock, waits without it so that API calls can get in,
// and handles the results under the lock again. conn_of says what an entry is: -1 the wake pipe,
// -2 the UDP socket, -3 the listener, otherwise a connection slot.
void server_loop(ko_relay_server *srv)
{
    while (!srv->quit.load()) {
        struct pollfd fds[3 + KO_RELAY_MAX_TCP_CONNS];
        int conn_of[3 + KO_RELAY_MAX_TCP_CONNS];
        nfds_t n = 0;
        int timeout;
        {
            std::lock_guard<std::mutex> lock(srv->mu);
            fds[n] = {srv->wake[0], POLLIN, 0};
            conn_of[n++] = -1;
            if (!srv->killed) {
                if (srv->udp_fd >= 0) {
                    fds[n] = {srv->udp_fd, POLLIN, 0};
                    conn_of[n++] = -2;
                }
                if (srv->listen_fd >= 0) {
                    fds[n] = {srv->listen_fd, POLLIN, 0};
                    conn_of[n++] = -3;
                }
                for (unsigned i = 0; i < KO_RELAY_MAX_TCP_CONNS; ++i)
                    if (srv->conns[i].used) {
                        fds[n] = {srv->conns[i].fd, POLLIN, 0};
                        conn_of[n++] = (int)i;
                    }
            }
            timeout = srv->killed ? kPollMaxMs : poll_timeout(srv);
        }
        int rc = ::poll(fds, n, timeout);
        if (rc < 0 && errno != EINTR) {
            PJ_LOG(2, (kSender, "poll failed (errno %d)", errno));
            break;
        }
        std::lock_guard<std::mutex> lock(srv->mu);
        if (fds[0].revents) {
            char drain[64];
            // Reads until the non-blocking pipe is empty, so several wake-ups cost one round and
            // the next poll() does not return for old bytes.
            while (::read(srv->wake[0], drain, sizeof(drain)) > 0) {
            }
        }
        // The sockets are closed here, on the thread that polls them, not in the caller's. The
        // loop then runs on with the wake pipe alone until quit is set.
        if (srv->kill_req && !srv->killed) {
            close_all(srv);
            srv->killed = 1;
            PJ_LOG(3, (kSender, "relay killed"));
            srv->cv.notify_all();
            continue;
        }
        if (srv->killed)
            continue;
        for (nfds_t i = 1; rc > 0 && i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (conn_of[i] == -2)
                read_udp(srv);
            else if (conn_of[i] == -3)
                accept_tcp(srv);
            else if (srv->conns[conn_of[i]].used && srv->conns[conn_of[i]].fd == fds[i].fd)
                read_conn(srv, (unsigned)conn_of[i]);
        }
        // Runs after a timeout too, which is how delayed datagrams leave when no input comes. The
        // waiters are then notified, since the counters may have changed.
        run_due(srv, now_ms(srv));
        srv->cv.notify_all();
    }
}

// Takes a numeric address, IPv4 tried before IPv6; host names are refused because inet_pton does
// not resolve them.
pj_status_t parse_ip(const char *ip, pj_uint16_t port, pj_sockaddr *out)
{
    std::memset(out, 0, sizeof(*out));
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return PJ_SUCCESS;
    }
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return PJ_SUCCESS;
    }
    return PJ_EINVAL;
}

socklen_t addr_len(const pj_sockaddr *a)
{
    return a->addr.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Opens, binds and, for a stream, listens. bound gets the address the system really assigned, so a
// configured port of 0 comes back as the port chosen. fd_out is written only on success.
pj_status_t open_socket(const pj_sockaddr *bind_addr, int type, int *fd_out,
                        pj_sockaddr *bound)
{
    int fd = ::socket(bind_addr->addr.sa_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error();
    int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t alen = sizeof(*bound);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(bind_addr), addr_len(bind_addr)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0) || set_nonblock(fd) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(bound), &alen) != 0) {
        // The error is taken before close, which may overwrite errno.
        pj_status_t st = os_error();
        ::close(fd);
        return st;
    }
    *fd_out = fd;
    return PJ_SUCCESS;
}

pj_status_t check_cfg(const ko_relay_server_cfg *cfg)
{
    // A negative priority passes on purpose: it means that no priority is sent. The address is not
    // looked at, since a detached server needs none.
    if (!cfg || cfg->key_len > KO_RELAY_KEY_MAX || cfg->tcp_mode < KO_RELAY_TCP_AUTO ||
        cfg->tcp_mode > KO_RELAY_TCP_XOR || cfg->attr_mode < KO_RELAY_ATTRS_AUTO ||
        cfg->attr_mode > KO_RELAY_ATTRS_PADDED || cfg->priority > 0xFFFF)
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

ko_relay_server *new_server(const ko_relay_server_cfg *cfg)
{
    // The parentheses zero the whole structure, which is what makes the tables start out unused
    // and the counters at 0.
    ko_relay_server *srv = new (std::nothrow) ko_relay_server();
    if (!srv)
        return nullptr;
    srv->cfg = *cfg;
    // 0 is a valid descriptor, so the zeroed fields have to become -1 before a clean-up could
    // close them.
    srv->udp_fd = -1;
    srv->listen_fd = -1;
    srv->wake[0] = srv->wake[1] = -1;
    for (auto &c : srv->conns)
        c.fd = -1;
    srv->rnd = 0x2545F491u;
    return srv;
}

void free_server(ko_relay_server *srv)
{
    // The thread must have ended or not been started: nothing is locked here, and the thread uses
    // this same state.
    close_all(srv);
    close_fd(&srv->wake[0]);
    close_fd(&srv->wake[1]);
    delete srv;
}

void wake(ko_relay_server *srv)
{
    if (srv->wake[1] >= 0) {
        char b = 1;
        // The result does not matter: the write fails on a full pipe, and then the thread has a
        // wake-up waiting already.
        ssize_t rc = ::write(srv->wake[1], &b, 1);
        (void)rc;
    }
}

} // namespace

PJ_DEF(void) ko_relay_server_cfg_default(ko_relay_server_cfg *cfg)
{
    if (!cfg)
        return;
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->ip = "127.0.0.1";
    // Negative, so allocate responses carry no priority unless one is configured. The key length
    // is left at 0, which turns integrity off.
    cfg->priority = -1;
    cfg->tcp_mode = KO_RELAY_TCP_AUTO;
    cfg->xor_params.p1 = VOIP_XOR_CIPHER_DEFAULT_P1;
    cfg->xor_params.p2 = VOIP_XOR_CIPHER_DEFAULT_P2;
    cfg->xor_params.enabled = 1;
    cfg->attr_mode = KO_RELAY_ATTRS_AUTO;
}

PJ_DEF(pj_status_t) ko_relay_server_create(const ko_relay_server_cfg *cfg,
                                           ko_relay_server **out)
{
    // check_cfg comes first because it also catches a null cfg, which the tests after it read. The
    // length test leaves room for the closing zero that strcpy adds below.
    if (!out || check_cfg(cfg) != PJ_SUCCESS || !cfg->ip ||
        std::strlen(cfg->ip) >= sizeof(ko_relay_server::ip)) {
        PJ_LOG(2, (kSender, "relay server: bad configuration"));
        return PJ_EINVAL;
    }
    *out = nullptr;
    pj_sockaddr udp_bind, tcp_bind;
    if (parse_ip(cfg->ip, cfg->udp_port, &udp_bind) != PJ_SUCCESS ||
        parse_ip(cfg->ip, cfg->tcp_port, &tcp_bind) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "relay server: bad address %s", cfg->ip));
        return PJ_EINVAL;
    }
    ko_relay_server *srv = new_server(cfg);
    if (!srv)
        return PJ_ENOMEM;
    std::strcpy(srv->ip, cfg->ip);
    // The configuration now points to the server's own copy, so the caller's string need not
    // outlive this call.
    srv->cfg.ip = srv->ip;
    pj_status_t st = open_socket(&udp_bind, SOCK_DGRAM, &srv->udp_fd, &srv->udp_addr);
    if (st == PJ_SUCCESS) {
        srv->has_udp = 1;
        if (!cfg->no_tcp) {
            st = open_socket(&tcp_bind, SOCK_STREAM, &srv->listen_fd, &srv->tcp_addr);
            srv->has_tcp = st == PJ_SUCCESS;
        }
    }
    if (st == PJ_SUCCESS && ::pipe2(srv->wake, O_NONBLOCK | O_CLOEXEC) != 0)
        st = os_error();
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "relay server: socket set-up failed: %d", st));
        // Also right for a half-finished set-up: descriptors not opened yet are still -1 and are
        // passed over.
        free_server(srv);
        return st;
    }
    try {
        // Started last, so the sockets, addresses and pipe are in place before the thread reads
        // them.
        srv->thread = std::thread(server_loop, srv);
    } catch (const std::system_error &) {
        free_server(srv);
        return PJ_ENOMEM;
    }
    *out = srv;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_create_detached(const ko_relay_server_cfg *cfg,
                                                    ko_relay_output_cb cb, void *user,
                                                    ko_relay_server **out)
{
    if (!out || check_cfg(cfg) != PJ_SUCCESS)
        return PJ_EINVAL;
    *out = nullptr;
    ko_relay_server *srv = new_server(cfg);
    if (!srv)
        return PJ_ENOMEM;
    // cfg->ip is not used here; the pointer is moved to the server's own empty string so that it
    // does not keep the caller's.
    srv->cfg.ip = srv->ip;
    srv->detached = 1;
    srv->out_cb = cb;
    srv->out_user = user;
    *out = srv;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_destroy(ko_relay_server *srv)
{
    if (!srv)
        return PJ_EINVAL;
    if (!srv->detached) {
        // Set before the wake-up: the other way round the thread could wake, find quit still 0 and
        // sleep for up to a second more. Datagrams still queued are not sent.
        srv->quit.store(1);
        wake(srv);
        if (srv->thread.joinable())
            srv->thread.join();
    }
    free_server(srv);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_get_addr(ko_relay_server *srv, int proto,
                                             pj_sockaddr *out)
{
    if (!srv || !out || (proto != 0 && proto != 1))
        return PJ_EINVAL;
    // The addresses are written before the thread starts and not changed later, so no lock is
    // taken. They can still be read after a kill. A detached server has neither, and one created
    // with no_tcp lacks the second.
    if (proto == 0 ? !srv->has_udp : !srv->has_tcp)
        return PJ_ENOTFOUND;
    *out = proto == 0 ? srv->udp_addr : srv->tcp_addr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_set_faults(ko_relay_server *srv, const ko_relay_faults *f)
{
    if (!srv || !f || f->drop_pct > 100 || f->reorder_pct > 100 ||
        (f->alloc_error != 0 && (f->alloc_error < 300 || f->alloc_error > 699)))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    srv->faults = *f;
    // Each call replaces the whole set and restarts the random sequence, so the same faults and
    // seed repeat the same choices for the same traffic. Datagrams already queued keep their due
    // time.
    srv->rnd = f->seed;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_kill(ko_relay_server *srv)
{
    if (!srv)
        return PJ_EINVAL;
    std::unique_lock<std::mutex> lock(srv->mu);
    // There is no thread to ask, so the state is cleared right here.
    if (srv->detached) {
        close_all(srv);
        srv->killed = 1;
        return PJ_SUCCESS;
    }
    srv->kill_req = 1;
    wake(srv);
    // The wait gives up the lock, which the thread needs to carry out the kill. A server already
    // killed satisfies the condition at once; after a timeout the request still stands.
    if (!srv->cv.wait_for(lock, std::chrono::seconds(5), [srv] { return srv->killed != 0; }))
        return PJ_ETIMEDOUT;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_get_stats(ko_relay_server *srv, ko_relay_server_stats *out)
{
    if (!srv || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    *out = srv->stats;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_clear_stats(ko_relay_server *srv)
{
    if (!srv)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    std::memset(&srv->stats, 0, sizeof(srv->stats));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_wait_stats(ko_relay_server *srv,
                                               int (*pred)(const ko_relay_server_stats *,
                                                           void *),
                                               void *user, unsigned timeout_ms)
{
    if (!srv || !pred)
        return PJ_EINVAL;
    std::unique_lock<std::mutex> lock(srv->mu);
    /* The predicate gets a copy: it may not keep the lock's data. */
    bool ok = srv->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        ko_relay_server_stats copy = srv->stats;
        return pred(&copy, user) != 0;
    });
    return ok ? PJ_SUCCESS : PJ_ETIMEDOUT;
}

PJ_DEF(pj_status_t) ko_relay_server_feed_datagram(ko_relay_server *srv, const pj_sockaddr *src,
                                                  const void *data, pj_size_t len)
{
    if (!srv || !src || (!data && len) || !srv->detached)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    source s;
    // Leaves proto at 0, so the sender counts as a UDP peer.
    std::memset(&s, 0, sizeof(s));
    s.addr = *src;
    handle_input(srv, &s, static_cast<const pj_uint8_t *>(data), len);
    srv->cv.notify_all();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_feed_stream(ko_relay_server *srv, unsigned conn,
                                                const pj_sockaddr *src, const void *data,
                                                pj_size_t len, int close)
{
    if (!srv || !src || (!data && len) || !srv->detached || conn >= KO_RELAY_MAX_TCP_CONNS)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    if (srv->killed)
        return PJ_EINVALIDOP;
    /* A detached connection takes the slot asked for. */
    if (!srv->conns[conn].used)
        init_conn(srv, conn, -1, src);
    conn_input(srv, conn, static_cast<const pj_uint8_t *>(data), len);
    // Closes after the data has been handled, as a peer that sends and hangs up would. If the data
    // already led to a close, this does nothing.
    if (close)
        conn_close(srv, conn);
    srv->cv.notify_all();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_relay_server_advance(ko_relay_server *srv, pj_uint64_t now)
{
    if (!srv || !srv->detached)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> lock(srv->mu);
    // Time does not run backwards: an earlier value leaves the clock as it is, and what is due by
    // then is still sent. Feeding input does not look at due times, so delayed datagrams wait for
    // this call.
    if (now > srv->detached_now)
        srv->detached_now = now;
    run_due(srv, srv->detached_now);
    srv->cv.notify_all();
    return PJ_SUCCESS;
}
