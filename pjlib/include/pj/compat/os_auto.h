/* Build configuration of the portable runtime for x86-64 Linux with glibc.
 * Kept by hand: the runtime is built from its two source folders only, so
 * its configure step cannot run here. */
#ifndef __PJ_COMPAT_OS_AUTO_H__
#define __PJ_COMPAT_OS_AUTO_H__

#define PJ_OS_NAME "x86_64-unknown-linux-gnu"
#define PJ_LINUX 1

/* Each 1 here promises that the header exists on the target; claiming one that glibc or the kernel
   headers lack stops the build at its include. */
#define PJ_HAS_ARPA_INET_H 1
#define PJ_HAS_ASSERT_H 1
#define PJ_HAS_CTYPE_H 1
#define PJ_HAS_ERRNO_H 1
#define PJ_HAS_FCNTL_H 1
#define PJ_HAS_LIMITS_H 1
#define PJ_HAS_LINUX_SOCKET_H 1
#define PJ_HAS_MALLOC_H 1
#define PJ_HAS_NETDB_H 1
#define PJ_HAS_NETINET_IN_SYSTM_H 1
#define PJ_HAS_NETINET_IN_H 1
#define PJ_HAS_NETINET_IP_H 1
#define PJ_HAS_NETINET_TCP_H 1
#define PJ_HAS_NET_IF_H 1
#define PJ_HAS_IFADDRS_H 1
#define PJ_HAS_SEMAPHORE_H 1
#define PJ_HAS_SETJMP_H 1
#define PJ_HAS_STDARG_H 1
#define PJ_HAS_STDDEF_H 1
#define PJ_HAS_STDIO_H 1
#define PJ_HAS_STDINT_H 1
#define PJ_HAS_STDLIB_H 1
#define PJ_HAS_STRING_H 1
#define PJ_HAS_SYS_IOCTL_H 1
#define PJ_HAS_SYS_SELECT_H 1
#define PJ_HAS_SYS_SOCKET_H 1
#define PJ_HAS_SYS_TIME_H 1
#define PJ_HAS_SYS_TIMEB_H 1
#define PJ_HAS_SYS_TYPES_H 1
#define PJ_HAS_SYS_UTSNAME_H 1
#define PJ_HAS_TIME_H 1
#define PJ_HAS_UNISTD_H 1

#define PJ_SOCK_HAS_IPV6_V6ONLY 1
#define PJ_SOCK_HAS_INET_ATON 1
#define PJ_SOCK_HAS_INET_PTON 1
#define PJ_SOCK_HAS_INET_NTOP 1
#define PJ_SOCK_HAS_GETADDRINFO 1

#define PJ_HAS_SEMAPHORE 1

#define PJ_HAS_SOCKLEN_T 1
#define PJ_SELECT_NEEDS_NFDS 0
#define PJ_HAS_ERRNO_VAR 1
#define PJ_HAS_SO_ERROR 1
/* On Linux EWOULDBLOCK has the same value as EAGAIN, so one comparison covers both. */
#define PJ_BLOCKING_ERROR_VAL EAGAIN
/* A non-blocking connect under way reports EINPROGRESS rather than EAGAIN, hence a separate value. */
#define PJ_BLOCKING_CONNECT_ERROR_VAL EINPROGRESS

#ifndef PJ_HAS_THREADS
/* Set only when the compiler command line or an earlier header has not chosen already. */
#  define PJ_HAS_THREADS 1
#endif
#define PJ_HAS_HIGH_RES_TIMER 1
#define PJ_HAS_MALLOC 1
#ifndef PJ_OS_HAS_CHECK_STACK
#  define PJ_OS_HAS_CHECK_STACK 0
#endif
/* localtime_r fills the caller's struct, so threads do not share localtime's static result. */
#define PJ_HAS_LOCALTIME_R 1
#define PJ_NATIVE_STRING_IS_UNICODE 0
/* Must stay a power of two, since pj_pool_alloc_fast rounds with a mask: 13 bytes become (13 + 7)
   & ~7 = 16. */
#define PJ_POOL_ALIGNMENT 8
/* 64 bits wide on x86-64 Linux. */
#define PJ_ATOMIC_VALUE_TYPE long

#define PJ_EMULATE_RWMUTEX 0
#define PJ_THREAD_SET_STACK_SIZE 0
#define PJ_THREAD_ALLOCATE_STACK 0

#endif /* __PJ_COMPAT_OS_AUTO_H__ */
