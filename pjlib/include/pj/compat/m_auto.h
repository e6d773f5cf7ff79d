/* Machine description for x86-64, kept by hand (see os_auto.h). */
#ifndef __PJ_COMPAT_M_AUTO_H__
#define __PJ_COMPAT_M_AUTO_H__

#define PJ_M_NAME "x86_64"
#define PJ_IS_LITTLE_ENDIAN 1
#define PJ_IS_BIG_ENDIAN 0
#define PJ_HAS_FLOATING_POINT 1
#define PJ_HAS_PENTIUM 0

#endif /* __PJ_COMPAT_M_AUTO_H__ */
