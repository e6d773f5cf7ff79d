#include <pjmedia/transport/ko_tls_record.h>

#include <pjmedia/ko_bytebuf.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

static_assert(KO_TLS_RECORD_MAX_BODY_LEN <= 0xFFFFu, "a record length is 16 bits");
static_assert(KO_TLS_RANDOM_NAME_LABEL_MOD > KO_TLS_RANDOM_NAME_LABEL_MIN &&
                  KO_TLS_RANDOM_NAME_LABEL_MOD - 1u + 8u <= KO_TLS_SERVER_NAME_MAX_LEN,
              "a random name fits the server name limit");

namespace {

const char *const kSender = "ko_tls_record";

constexpr pj_size_t kRandomLen = 32;
constexpr pj_size_t kSessionIdLen = 32;
/* Version, random, session id length, cipher suites, compression methods,
 * extensions length: the body without session id and extensions. */
constexpr pj_size_t kBodyFixedLen = 2 + kRandomLen + 1 + 4 + 2 + 2;
/* Supported groups, signature algorithms, supported versions. */
constexpr pj_uint8_t kFixedExtensions[] = {
    0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17,
    0x00, 0x0d, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01,
    0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04,
};
constexpr pj_size_t kSniOverhead = 9;

/* Random bytes drawn in blocks of 32, as the callback is asked elsewhere. */
struct random_stream
{
    const ko_tls_random *rnd;
    pj_uint8_t block[kRandomLen];
    pj_size_t used = kRandomLen;

    pj_status_t byte(pj_uint8_t *out)
    {
        if (used == sizeof(block)) {
            pj_status_t s = rnd->get_random_bytes(block, sizeof(block), rnd->user_data);
            if (s != PJ_SUCCESS)
                return s;
            used = 0;
        }
        *out = block[used++];
        return PJ_SUCCESS;
    }
};

pj_status_t random_name(random_stream *rs, char *name, pj_size_t size, pj_size_t *len)
{
    pj_uint8_t r;
    pj_status_t s = rs->byte(&r);
    if (s != PJ_SUCCESS)
        return s;
    pj_size_t label = r % KO_TLS_RANDOM_NAME_LABEL_MOD;
    if (label < KO_TLS_RANDOM_NAME_LABEL_MIN)
        label = KO_TLS_RANDOM_NAME_LABEL_MIN;
    pj_size_t n = 0;
    std::memcpy(name, "www.", 4);
    n = 4;
    for (pj_size_t i = 0; i < label && n < size; ++i) {
        if ((s = rs->byte(&r)) != PJ_SUCCESS)
            return s;
        name[n++] = (char)('a' + r % 26);
    }
    if (n + 4 > size)
        return PJ_ETOOBIG;
    std::memcpy(name + n, ".com", 4);
    *len = n + 4;
    return PJ_SUCCESS;
}

pj_status_t put_u8(ko_bytebuf *b, unsigned v)
{
    pj_uint8_t x = (pj_uint8_t)v;
    return ko_bytebuf_write(b, &x, 1);
}

pj_status_t put_u16(ko_bytebuf *b, pj_size_t v)
{
    pj_uint8_t x[2] = {(pj_uint8_t)(v >> 8), (pj_uint8_t)v};
    return ko_bytebuf_write(b, x, 2);
}

pj_status_t put_u24(ko_bytebuf *b, pj_size_t v)
{
    pj_uint8_t x[3] = {(pj_uint8_t)(v >> 16), (pj_uint8_t)(v >> 8), (pj_uint8_t)v};
    return ko_bytebuf_write(b, x, 3);
}

}  // namespace

PJ_DEF(pj_status_t) ko_tls_build_app_data_header(pj_uint8_t *buf, pj_size_t capacity,
                                                 pj_size_t packet_len, pj_size_t *written)
{
    if (written)
        *written = 0;
    if (!buf || !written)
        return PJ_EINVAL;
    if (capacity < KO_TLS_RECORD_HEADER_LEN || packet_len > KO_TLS_RECORD_MAX_BODY_LEN) {
        PJ_LOG(2, (kSender, "app data header: capacity %u, packet %u refused",
                   (unsigned)capacity, (unsigned)packet_len));
        return PJ_ETOOBIG;
    }
    buf[0] = KO_TLS_TYPE_APP_DATA;
    buf[1] = 0x03;
    buf[2] = 0x03;
    buf[3] = (pj_uint8_t)(packet_len >> 8);
    buf[4] = (pj_uint8_t)packet_len;
    *written = KO_TLS_RECORD_HEADER_LEN;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_tls_build_change_cipher_spec(pj_uint8_t *buf, pj_size_t capacity,
                                                    pj_size_t *written)
{
    static const pj_uint8_t kCcs[KO_TLS_CHANGE_CIPHER_SPEC_LEN] = {
        KO_TLS_TYPE_CHANGE_CIPHER_SPEC, 0x03, 0x03, 0x00, 0x01, 0x01};
    if (written)
        *written = 0;
    if (!buf || !written)
        return PJ_EINVAL;
    if (capacity < sizeof(kCcs)) {
        PJ_LOG(2, (kSender, "ChangeCipherSpec record: capacity %u refused", (unsigned)capacity));
        return PJ_ETOOBIG;
    }
    std::memcpy(buf, kCcs, sizeof(kCcs));
    *written = sizeof(kCcs);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_tls_build_client_hello(pj_uint8_t *buf, pj_size_t capacity,
                                              const voip_tls_config_t *cfg,
                                              const ko_tls_random *rnd, pj_size_t *written)
{
    if (written)
        *written = 0;
    if (!buf || !cfg || !rnd || !rnd->get_random_bytes || !written) {
        PJ_LOG(2, (kSender, "client hello: missing argument"));
        return PJ_EINVAL;
    }

    /* Every random field is drawn before anything is written, so a failing
     * source leaves the buffer as it was. */
    random_stream rs{rnd, {}, kRandomLen};
    pj_uint8_t random[kRandomLen];
    pj_uint8_t session_id[kSessionIdLen];
    for (pj_size_t i = 0; i < kRandomLen; ++i) {
        pj_status_t s = rs.byte(&random[i]);
        if (s != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "client hello: no random bytes, status %d", s));
            return s;
        }
    }
    const bool compat = cfg->enable_tls12_compatibility_mode != 0;
    if (compat) {
        random_stream sid{rnd, {}, kRandomLen};
        for (pj_size_t i = 0; i < kSessionIdLen; ++i) {
            pj_status_t s = sid.byte(&session_id[i]);
            if (s != PJ_SUCCESS) {
                PJ_LOG(2, (kSender, "client hello: no session id, status %d", s));
                return s;
            }
        }
    }

    const bool sni = cfg->enable_server_name_ext != 0;
    char name[KO_TLS_SERVER_NAME_MAX_LEN];
    pj_size_t name_len = 0;
    if (sni && cfg->randomize_server_name_ext) {
        random_stream ns{rnd, {}, kRandomLen};
        pj_status_t s = random_name(&ns, name, sizeof(name), &name_len);
        if (s != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "client hello: no random server name, status %d", s));
            return s;
        }
    } else if (sni) {
        /* The configured text need not be terminated inside its buffer. */
        const void *end = std::memchr(cfg->tls_server_name, '\0', KO_TLS_SERVER_NAME_MAX_LEN);
        name_len = end ? (pj_size_t)((const char *)end - cfg->tls_server_name)
                       : KO_TLS_SERVER_NAME_MAX_LEN;
        std::memcpy(name, cfg->tls_server_name, name_len);
    }

    const pj_size_t ext_len = sizeof(kFixedExtensions) + (sni ? name_len + kSniOverhead : 0);
    const pj_size_t body_len = kBodyFixedLen + (compat ? kSessionIdLen : 0) + ext_len;
    const pj_size_t record_len = body_len + 10;
    if (capacity < record_len) {
        PJ_LOG(2, (kSender, "client hello: %u bytes do not fit in %u", (unsigned)record_len,
                   (unsigned)capacity));
        return PJ_ETOOBIG;
    }

    ko_bytebuf b;
    pj_status_t s = ko_bytebuf_init(&b, buf, record_len);
    s = s ? s : put_u8(&b, KO_TLS_TYPE_HANDSHAKE);
    s = s ? s : put_u16(&b, 0x0301);
    s = s ? s : put_u16(&b, body_len + 5);
    s = s ? s : put_u8(&b, 1);                  /* ClientHello */
    s = s ? s : put_u24(&b, body_len);
    s = s ? s : put_u8(&b, 0);
    s = s ? s : put_u16(&b, 0x0303);
    s = s ? s : ko_bytebuf_write(&b, random, sizeof(random));
    s = s ? s : put_u8(&b, compat ? kSessionIdLen : 0);
    if (compat)
        s = s ? s : ko_bytebuf_write(&b, session_id, sizeof(session_id));
    s = s ? s : put_u16(&b, 2);
    s = s ? s : put_u16(&b, 0x1301);
    s = s ? s : put_u8(&b, 1);
    s = s ? s : put_u8(&b, 0);
    s = s ? s : put_u16(&b, ext_len);
    if (sni) {
        s = s ? s : put_u16(&b, 0x0000);
        s = s ? s : put_u16(&b, name_len + 5);
        s = s ? s : put_u16(&b, name_len + 3);
        s = s ? s : put_u8(&b, 0);
        s = s ? s : put_u16(&b, name_len);
        if (name_len > 0)
            s = s ? s : ko_bytebuf_write(&b, name, name_len);
    }
    s = s ? s : ko_bytebuf_write(&b, kFixedExtensions, sizeof(kFixedExtensions));
    if (s != PJ_SUCCESS || ko_bytebuf_remaining(&b) != 0) {
        /* The size was worked out above; a mismatch is a bug here. */
        PJ_LOG(1, (kSender, "client hello: layout mismatch, status %d", s));
        return s ? s : PJ_EBUG;
    }
    *written = record_len;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_tls_record_read(const pj_uint8_t *data, pj_size_t len,
                                       ko_tls_record_view *out)
{
    if (!out || (!data && len))
        return PJ_EINVAL;
    std::memset(out, 0, sizeof(*out));
    if (len < KO_TLS_RECORD_HEADER_LEN)
        return PJ_ETOOSMALL;
    const pj_size_t body_len = ((pj_size_t)data[3] << 8) | data[4];
    if (body_len == 0) {
        PJ_LOG(4, (kSender, "record of type %u with zero length", data[0]));
        return PJ_EINVAL;
    }
    if (body_len > KO_TLS_RECORD_MAX_BODY_LEN) {
        PJ_LOG(4, (kSender, "record of type %u claims %u bytes", data[0], (unsigned)body_len));
        return PJ_ETOOBIG;
    }
    if (len - KO_TLS_RECORD_HEADER_LEN < body_len)
        return PJ_ETOOSMALL;
    const pj_uint8_t *body = data + KO_TLS_RECORD_HEADER_LEN;
    if (data[0] == KO_TLS_TYPE_HANDSHAKE) {
        /* Handshake type, 24-bit length and the zero byte: the length read
         * must lie inside this record. */
        if (body_len < 4) {
            PJ_LOG(4, (kSender, "handshake record of %u bytes", (unsigned)body_len));
            return PJ_EINVAL;
        }
        const pj_size_t inner = ((pj_size_t)body[1] << 16) | ((pj_size_t)body[2] << 8) | body[3];
        if (inner + 5 != body_len) {
            PJ_LOG(4, (kSender, "handshake length %u does not match record length %u",
                       (unsigned)inner, (unsigned)body_len));
            return PJ_EINVAL;
        }
    }
    out->type = data[0];
    out->body = body;
    out->body_len = body_len;
    out->record_len = KO_TLS_RECORD_HEADER_LEN + body_len;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_tls_segment_len(pj_size_t remaining, pj_uint32_t min_size,
                                       pj_uint32_t max_size, pj_uint32_t random, pj_size_t *out)
{
    if (!out)
        return PJ_EINVAL;
    pj_size_t len = min_size;
    /* The span is the divisor: equal sizes must not divide by zero. */
    if (max_size > min_size)
        len = (pj_size_t)min_size + 1u + random % (max_size - min_size);
    if (len == 0)
        len = 1;
    *out = len < remaining ? len : remaining;
    return PJ_SUCCESS;
}
