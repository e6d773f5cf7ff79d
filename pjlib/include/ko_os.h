/* Lock-ordered mutexes, the first-anomaly code and counting semaphores.
 *
 * Nine lock levels exist, each held by at most one registered mutex. A
 * thread may take a registered mutex only while it holds none of a higher
 * level; a lock that would break the order is refused (the call returns
 * without locking), logged and recorded instead of risking a deadlock. */
#ifndef __KO_OS_H__
#define __KO_OS_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_MUTEX_LEVELS 9
#define KO_MUTEX_UNCHECKED (-1)

typedef enum ko_mutex_type
{
    KO_MUTEX_SIMPLE = 1,
    KO_MUTEX_RECURSIVE = 2
} ko_mutex_type;

/* The registered levels. */
enum ko_mutex_level
{
    KO_MUTEX_API = 0,           /* "api-mutex", recursive */
    KO_MUTEX_STREAM = 1,        /* "stream-mutex", recursive */
    KO_MUTEX_CONF = 2,          /* "conf-mutex", recursive */
    KO_MUTEX_TP_RRX = 3,        /* "tp_p2p-rrx-mutex", simple */
    KO_MUTEX_TP_LIST = 4,       /* "tp_p2p-list-mutex", simple */
    KO_MUTEX_TP_RAPI = 5,       /* "tp_p2p-rapi-mutex", simple */
    KO_MUTEX_TP_RC = 6,         /* "tp_p2p-rc-mutex", simple */
    KO_MUTEX_CALL_INFO = 7,     /* "call-info-mutex", recursive */
    KO_MUTEX_TP_ALTNET = 8      /* "tp_p2p-altnet-mutex", simple */
};

/* First-anomaly codes of this module. */
enum ko_os_error
{
    KO_OS_ERR_NONE = 0,
    KO_OS_ERR_IGNORED = 100,        /* counts as nothing recorded */
    KO_OS_ERR_REENTRY = 101,
    KO_OS_ERR_LOCK = 102,
    KO_OS_ERR_UNLOCK = 103,
    KO_OS_ERR_NOT_LOCKED = 105,
    KO_OS_ERR_DESTROYED = 106,
    KO_OS_ERR_DESTROY_MISMATCH = 107,
    KO_OS_ERR_CREATED = 108,
    KO_OS_ERR_CREATE = 109,
    KO_OS_ERR_DESTROY = 110,
    KO_OS_ERR_WRONG_MUTEX = 111,
    KO_OS_ERR_NOT_OWNER = 112,
    KO_OS_ERR_LOCK_ORDER = 113,
    KO_OS_ERR_UNLOCK_ORDER = 114,
    KO_OS_ERR_DESTROY_LOCKED = 115,
    KO_OS_ERR_UNLOCK_UNLOCKED = 116,
    KO_OS_ERR_STILL_HELD = 117,
    KO_OS_ERR_WAIT_TIMEOUT = 200
};

typedef struct ko_mutex_t
{
    pj_mutex_t *mutex;          /* re-enterable by its owner thread */
    pj_int32_t priority;        /* level 0..8, or KO_MUTEX_UNCHECKED */
    pj_int32_t recursive;
    pj_int32_t lock_count;
    pj_thread_t *owner;
    /* Re-entries of a simple mutex that were refused; their unlocks are
     * swallowed so the outer hold stays held. Unlock-all and
     * check-unlocked clear them, as they give up the hold itself. */
    pj_int32_t refused_reentries;
} ko_mutex_t;

PJ_DECL(pj_status_t) ko_mutex_create(pj_pool_t *pool, const char *name, int type,
                                     int priority, ko_mutex_t **mutex);
PJ_DECL(pj_status_t) ko_mutex_create_simple(pj_pool_t *pool, const char *name,
                                            int priority, ko_mutex_t **mutex);
PJ_DECL(pj_status_t) ko_mutex_create_recursive(pj_pool_t *pool, const char *name,
                                               int priority, ko_mutex_t **mutex);
PJ_DECL(pj_status_t) ko_mutex_destroy(ko_mutex_t *mutex);
PJ_DECL(pj_status_t) ko_mutex_lock(ko_mutex_t *mutex);
PJ_DECL(pj_status_t) ko_mutex_lock_n(ko_mutex_t *mutex, int n);
/* As ko_mutex_lock, but a mutex another thread holds answers its busy
 * status at once instead of waiting. */
PJ_DECL(pj_status_t) ko_mutex_trylock(ko_mutex_t *mutex);
PJ_DECL(pj_status_t) ko_mutex_unlock(ko_mutex_t *mutex);
PJ_DECL(pj_status_t) ko_mutex_unlock_all(ko_mutex_t *mutex, int *count);
PJ_DECL(pj_bool_t) ko_mutex_assert_locked(ko_mutex_t *const *mutexes, unsigned n);
PJ_DECL(pj_bool_t) ko_mutex_check_unlocked(ko_mutex_t *mutex);
/* Whether the calling thread holds a registered mutex of a level above
 * level: such a thread may not give up one of level or below. */
PJ_DECL(pj_bool_t) ko_mutex_holds_above(int level);

PJ_DECL(void) ko_os_dump_mutexes(void);
PJ_DECL(void) ko_os_set_last_error(int code);
/* Returns the recorded code and clears it. */
PJ_DECL(int) ko_os_get_last_error(void);

/* Polls every 16 ms until all counters are zero; 0, or the number still
 * not zero when the timeout ran out. */
PJ_DECL(unsigned) ko_os_wait_until_all_zero(volatile pj_int32_t *counters,
                                            unsigned n, unsigned timeout_ms);
/* The sleep used by that poll; tests put a counting stand-in here. NULL
 * restores the real sleep. */
typedef void ko_os_sleep_func(unsigned msec);
PJ_DECL(void) ko_os_set_sleep_func(ko_os_sleep_func *func);

/* Counting semaphores with a maximum count and a bounded wait. */
typedef struct ko_sem_t ko_sem_t;

PJ_DECL(pj_status_t) ko_sem_create(pj_pool_t *pool, unsigned initial,
                                   unsigned maximum, ko_sem_t **sem);
PJ_DECL(pj_status_t) ko_sem_destroy(ko_sem_t *sem);
/* PJ_ETOOMANY when the count is already at its maximum. */
PJ_DECL(pj_status_t) ko_sem_post(ko_sem_t *sem);
/* 0 with a unit taken, PJ_ETIMEDOUT, or an OS error. */
PJ_DECL(pj_status_t) ko_sem_wait_for(ko_sem_t *sem, unsigned timeout_ms);

PJ_END_DECL

#endif /* __KO_OS_H__ */
