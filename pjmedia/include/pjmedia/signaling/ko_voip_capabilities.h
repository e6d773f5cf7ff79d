/* Capability sets: which optional features an engine or a peer's device
 * implements, as numbered bits grouped by version, and their wire form.
 *
 * A capability id is version * 65536 + index; only the low 8 bits of the
 * id are the bit index (bits 8..15 are ignored) and version 0 is not a
 * valid version. A set remembers, for each version, the indexes added under
 * it, so that a peer of a lower version is sent a mask without them.
 *
 * Wire form, highest version first:
 *
 *   0        1        2 .. 2+n(V)-1     2+n(V)     ...
 *   +--------+--------+----------------+----------+---- down to version 1
 *   |   V    |  n(V)  | mask seen by V | n(V-1)   | ...
 *   +--------+--------+----------------+----------+----
 *
 * The lower versions are present only when all versions were written. */
#ifndef __KO_VOIP_CAPABILITIES_H__
#define __KO_VOIP_CAPABILITIES_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Bytes of a set's mask (512 capability bits). */
#define PJMEDIA_VOIP_CAPABILITIES_MASK_LEN 64

typedef struct pjmedia_voip_capabilities pjmedia_voip_capabilities;

/* The version and bit index of a capability id. */
#define PJMEDIA_VOIP_CAPABILITY_VERSION(id) ((int)(((pj_uint32_t)(id)) >> 16))
#define PJMEDIA_VOIP_CAPABILITY_INDEX(id)   ((int)(((pj_uint32_t)(id)) & 0xFFu))

/* A new set of max_version (-1 for an empty default set) with the mask
 * zeroed and then count bytes of mask copied in (mask may be NULL when count
 * is 0). PJ_EINVAL for a NULL out (which is cleared first when given), a
 * count above PJMEDIA_VOIP_CAPABILITIES_MASK_LEN (logged) or NULL mask bytes
 * with a count; PJ_ENOMEM when out of memory. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_create(int max_version, const pj_uint8_t *mask,
                                                      pj_size_t count,
                                                      pjmedia_voip_capabilities **out);

/* PJ_EINVAL for NULL; else frees the set. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_destroy(pjmedia_voip_capabilities *caps);

/* Sets the id's bit and records its index under its version. PJ_EINVAL for
 * a NULL set; -1 (logged) when the id's version is 0 or above the set's max
 * version. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_add(pjmedia_voip_capabilities *caps,
                                                   pj_uint32_t id);

/* True when the set has the id: its version is 1..max version and its bit
 * is set. False for NULL. */
PJ_DECL(pj_bool_t) pjmedia_voip_capabilities_has(const pjmedia_voip_capabilities *caps,
                                                 pj_uint32_t id);

/* The max version; -1 for NULL. */
PJ_DECL(int) pjmedia_voip_capabilities_get_version(const pjmedia_voip_capabilities *caps);

/* The mask as a peer of peer_version sees it: bytes 0 up to the last
 * non-zero one, with every index added under a higher version cleared.
 * *len gives the capacity and takes the bytes written. PJ_EINVAL (with *len
 * 0) for a NULL set, out or len, a capacity of 0, a peer version above the
 * set's, an all-zero mask or a capacity too small for the mask. */
PJ_DECL(pj_status_t) pjmedia_voip_capabilities_get_bytes(const pjmedia_voip_capabilities *caps,
                                                         int peer_version, pj_uint8_t *out,
                                                         pj_size_t *len);

/* Writes the wire form from version down to 1, or version alone when
 * all_versions is 0. *len gives the capacity and takes the bytes written.
 * 0, or -1 (or the mask's PJ_EINVAL) with *len 0. */
PJ_DECL(int) ko_call_serialize_capabilities(const pjmedia_voip_capabilities *caps, int version,
                                            pj_uint8_t *out, pj_size_t *len,
                                            pj_bool_t all_versions);

/* Reads the wire form and makes a set of the highest version present that
 * is at most local_max_version, skipping the higher ones. 0 with *out set;
 * -1 (or the creation's status) with *out NULL when nothing fits: a local
 * version below 1, no bytes, a length byte past the end, or no version the
 * receiver knows. Every byte read is within len. */
PJ_DECL(int) ko_call_parse_capabilities(int local_max_version, const pj_uint8_t *bytes,
                                        pj_size_t len, pjmedia_voip_capabilities **out);

/* Bit index lives in byte index / 8, least significant bit first. Reading
 * past len (or a NULL buffer, or a negative index) gives false; writing
 * past it gives -1. value 1 sets the bit, any other value clears it. */
PJ_DECL(pj_bool_t) pjmedia_voip_capabilities_test_bit(const pj_uint8_t *bytes, pj_size_t len,
                                                      int index);
PJ_DECL(int) pjmedia_voip_capabilities_set_bit(pj_uint8_t *bytes, pj_size_t len, int index,
                                               int value);

PJ_END_DECL

#endif /* __KO_VOIP_CAPABILITIES_H__ */
