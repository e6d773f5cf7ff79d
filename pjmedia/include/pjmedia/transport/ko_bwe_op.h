/* What the transport needs of the streams' bandwidth estimators: their
 * operation table, which every estimator record begins with. The
 * transport resets them when media changes path. */
#ifndef __KO_BWE_OP_H__
#define __KO_BWE_OP_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_bwe_t ko_bwe_t;

/* An estimator's operations; the first destroys it. */
typedef struct ko_bwe_op
{
    pj_status_t (*destroy)(ko_bwe_t *bwe);
    pj_status_t (*reset)(ko_bwe_t *bwe);
} ko_bwe_op;

/* The first member of every estimator record. */
typedef struct ko_bwe_head
{
    const ko_bwe_op *op;
} ko_bwe_head;

PJ_END_DECL

#endif /* __KO_BWE_OP_H__ */
