/* The message buffer for early signaling messages: creation and clean-up. */
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pj/errno.h>
#include <pj/log.h>

namespace {
const char *const kSender = "ko_message_buffer";
}

PJ_DEF(pj_status_t) message_buffer_create(pj_pool_factory *factory, MessageBuffer **out)
{
    if (!factory || !out)
        return PJ_EINVAL;
    pj_pool_t *pool = pj_pool_create(factory, "message_buffer", 256, 256);
    if (!pool)
        return PJ_ENOMEM;
    MessageBuffer *buffer = PJ_POOL_ZALLOC_T(pool, MessageBuffer);
    if (!buffer) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    buffer->pool = pool;
    buffer->internal_pool = pj_pool_create(factory, "message_buffer internal", 2000, 1000);
    if (!buffer->internal_pool) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    pj_list_init(&buffer->kept);
    *out = buffer;
    return PJ_SUCCESS;
}

PJ_DEF(void) message_buffer_cleanup(MessageBuffer *buffer)
{
    if (!buffer)
        return;
    if (4 <= pj_log_get_level())
        pj_log_4(kSender, "MessageBuffer clean up");
    if (buffer->internal_pool) {
        pj_pool_release(buffer->internal_pool);
        buffer->internal_pool = nullptr;
    }
    pj_pool_release(buffer->pool);      /* the record lives in it */
}
