/* The group record of the call: creation and teardown. */
#include <pjmedia/call/ko_group_call.h>

#include <pj/errno.h>
#include <pj/string.h>

PJ_DEF(pj_status_t) ko_call_group_create(pj_pool_t *pool, ko_call_group_t **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    ko_call_group_t *group = PJ_POOL_ZALLOC_T(pool, ko_call_group_t);
    if (!group)
        return PJ_ENOMEM;
    pj_list_init(&group->call_log_list);
    *out = group;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_group_destroy(ko_call_group_t *group)
{
    if (!group)
        return PJ_EINVAL;
    pj_bzero(group, sizeof(*group));
    pj_list_init(&group->call_log_list);
    return PJ_SUCCESS;
}
