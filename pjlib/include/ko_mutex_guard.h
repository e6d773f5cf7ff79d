/* Holds a pjlib mutex for one scope: the codec managers take theirs around
 * each operation. Without a mutex (a manager not set up) nothing is taken
 * and status() answers PJ_EINVALIDOP. */
#ifndef __KO_MUTEX_GUARD_H__
#define __KO_MUTEX_GUARD_H__

#include <pj/errno.h>
#include <pj/os.h>

class ko_mutex_guard
{
public:
    explicit ko_mutex_guard(pj_mutex_t *mutex) : mutex_(mutex)
    {
        status_ = mutex_ ? pj_mutex_lock(mutex_) : PJ_EINVALIDOP;
    }
    ~ko_mutex_guard()
    {
        if (status_ == PJ_SUCCESS)
            pj_mutex_unlock(mutex_);
    }
    ko_mutex_guard(const ko_mutex_guard &) = delete;
    ko_mutex_guard &operator=(const ko_mutex_guard &) = delete;
    pj_status_t status() const { return status_; }

private:
    pj_mutex_t *mutex_;
    pj_status_t status_;
};

#endif
