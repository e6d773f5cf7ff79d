/* Where the call engine's own status codes start, for the layers beneath
 * the call engine that report one of them. */
#ifndef __KO_ERRNO_BASE_H__
#define __KO_ERRNO_BASE_H__

/* The call engine's own status codes start here. */
#ifndef KO_CALL_ERRNO_START
#  define KO_CALL_ERRNO_START 670000
#endif

/* The calling thread could not be registered with the runtime. */
#ifndef KO_CALL_ETHREADREG
#  define KO_CALL_ETHREADREG (KO_CALL_ERRNO_START + 5)
#endif

#endif /* __KO_ERRNO_BASE_H__ */
