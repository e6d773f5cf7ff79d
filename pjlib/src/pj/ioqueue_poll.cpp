/* The engine's I/O queue, built on poll(2). */
#include <pj/ioqueue.h>

PJ_DEF(const char *) pj_ioqueue_name(void)
{
    return "poll";
}
