/* The engine's own settings of the portable runtime. */
#ifndef __PJ_CONFIG_SITE_H__
#define __PJ_CONFIG_SITE_H__

/* Debug (4) is the most detailed level compiled in; trace levels 5 and 6
 * are compiled out of every log statement. */
#define PJ_LOG_MAX_LEVEL 4

/* The engine's pools are the plain cursor pools; no debug or alternate
 * allocator. */
#define PJ_POOL_DEBUG 0
#define PJ_HAS_POOL_ALT_API 0

/* Functions of the runtime's own files are out of line. */
#define PJ_FUNCTIONS_ARE_INLINED 0

#endif /* __PJ_CONFIG_SITE_H__ */
