/* Call JIDs: the engine's one representation of an XMPP address of a call
 * party (a user, one device of a user, a group, or the call itself), and
 * participant JIDs (a user with one to five of its devices).
 *
 * Text forms (the servers are settings, see ko_call_jid_set_servers()):
 *   user    <user>@<user server>
 *   group   <group id>@<group server>
 *   device  <user>.<agent>:<device>@<user server>
 *   call    <call id>@call
 * Texts of the web user server are accepted when parsing and read as the
 * user server; they are never produced.
 *
 * A device with agent 0 and device 0 is the user's primary device: its
 * full text still carries ".0:0", its primary text is the plain user form,
 * and ko_call_jid_get_str() hands out the primary text for it.
 *
 * Ownership: every JID, its texts and every participant JID are allocated
 * zeroed from the pool given to the creating, parsing or cloning function
 * and go with that pool. Texts are always copied; a JID never points into
 * caller memory. A participant JID references (does not copy) its user and
 * device JIDs; its clone copies them.
 *
 * Statuses: PJ_SUCCESS, PJ_EINVAL (NULL argument, bad text, unknown server,
 * wrong kind), PJ_ENOMEM (pool exhausted), PJ_EIGNORED (a call address given
 * to the user or device parser: callers treat it as "no user address").
 * Out-params are written only on success.
 *
 * No locking: the functions work on the pool and records given to them;
 * the server setting is read as one immutable snapshot per call. */
#ifndef __KO_CALL_JID_H__
#define __KO_CALL_JID_H__

#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

/* ---------------------------------------------------------------- kinds */

/* JID kinds (32-bit on the wire and in records); no others are created. */
enum
{
    kJidTypeUser = 0,
    kJidTypeGroup = 1,
    kJidTypeDevice = 5,
    kJidTypeCall = 6
};

/* Domain numbers; only these have a server text. */
enum
{
    KO_CALL_JID_DOMAIN_USER = 0,
    KO_CALL_JID_DOMAIN_GROUP = 1,
    KO_CALL_JID_DOMAIN_CALL = 3
};

/* ko_call_jid_get_type() of a NULL JID. */
#define KO_CALL_JID_TYPE_NONE (-1)

/* A participant names at most this many devices of its user. */
#define KO_CALL_PARTICIPANT_MAX_DEVICES 5

/* Fixed JID text fields of the records hold this much, terminator included. */
#define KO_CALL_JID_CSTR_SIZE 80

/* ----------------------------------------------------------- the records */

/* User, group and call JIDs use type, text, local_part and domain; device
 * JIDs use every field. All texts are zero-terminated pool copies. */
typedef struct ko_call_jid_t
{
    pj_int32_t type;            /* kJidType* */
    pj_str_t text;              /* full text: local part, "@", server */
    pj_str_t local_part;        /* the text before "@" (a prefix of text) */
    pj_int32_t domain;          /* KO_CALL_JID_DOMAIN_* */
    pj_str_t user_part;         /* device: the user number alone */
    pj_int32_t agent;           /* device */
    pj_int32_t device;          /* device */
    pj_str_t primary_text;      /* device: plain user form when primary, else empty */
} ko_call_jid;

typedef struct ko_call_participant_jid_t
{
    ko_call_jid *user;                                      /* a user JID */
    pj_uint64_t device_count;                               /* 1..5 */
    ko_call_jid *devices[KO_CALL_PARTICIPANT_MAX_DEVICES];  /* primary first */
} ko_call_participant_jid;

/* -------------------------------------------------------------- servers */

/* Defaults of the server texts, used until ko_call_jid_set_servers(). */
#define KO_CALL_JID_DEFAULT_USER_SERVER "user.ko.example"
#define KO_CALL_JID_DEFAULT_GROUP_SERVER "group.ko.example"
#define KO_CALL_JID_DEFAULT_WEB_USER_SERVER "web.ko.example"
/* The call server is fixed. */
#define KO_CALL_JID_CALL_SERVER "call"
/* Longest server text a setting may have. */
#define KO_CALL_JID_MAX_SERVER_LEN 63

/* Sets the user, group and web user server texts of the deployment; NULL
 * keeps a text as it is. Each must be 1..KO_CALL_JID_MAX_SERVER_LEN
 * characters without "@", and the four servers (with "call") must all
 * differ, else PJ_EINVAL and nothing changes; PJ_ENOMEM when the setting
 * cannot be stored. JIDs already made keep their texts. Other threads may
 * make, parse and print JIDs meanwhile: each sees the old setting or the
 * new one whole, and a server text handed out stays valid for the
 * process. */
PJ_DECL(pj_status_t) ko_call_jid_set_servers(const char *user_server,
                                             const char *group_server,
                                             const char *web_user_server);
/* Back to the defaults above. */
PJ_DECL(void) ko_call_jid_reset_servers(void);
/* The current web user server text (never NULL). */
PJ_DECL(const char *) ko_call_jid_web_user_server(void);

/* The server text of a domain number; NULL for numbers without one. */
PJ_DECL(const char *) ko_call_jid_domain_to_str(pj_int32_t domain);

/* ------------------------------------------------------------- creating */

/* Texts are zero-terminated and must not be empty or hold "@"; a user
 * number must not hold "." or ":" either, since its text would read back
 * as another JID. PJ_EINVAL otherwise. */
PJ_DECL(pj_status_t) ko_call_jid_create_user(pj_pool_t *pool, ko_call_jid **out,
                                             const char *user);
PJ_DECL(pj_status_t) ko_call_jid_create_group(pj_pool_t *pool, ko_call_jid **out,
                                              const char *group_id);
PJ_DECL(pj_status_t) ko_call_jid_create_call(pj_pool_t *pool, ko_call_jid **out,
                                             const char *call_id);
/* agent and device must not be negative: parsing reads a negative number
 * as 0, so such a text would not name this device again. */
PJ_DECL(pj_status_t) ko_call_jid_create_device(pj_pool_t *pool, ko_call_jid **out,
                                               const char *user, pj_int32_t agent,
                                               pj_int32_t device);
/* The primary device (0, 0) of a user JID; PJ_EINVAL for another kind. */
PJ_DECL(pj_status_t) ko_call_jid_device_from_user(pj_pool_t *pool, ko_call_jid **out,
                                                  const ko_call_jid *user_jid);
/* The user JID of a device JID; PJ_EINVAL for another kind. */
PJ_DECL(pj_status_t) ko_call_jid_user_from_device(pj_pool_t *pool, ko_call_jid **out,
                                                  const ko_call_jid *device_jid);

/* A participant of user_jid with the first count entries of devices
 * (referenced, not copied). PJ_EINVAL for a count of 0 or above 5, a NULL
 * device, a user JID that is not of the user kind or a device that is not
 * of the device kind; PJ_ENOMEM when the record cannot be allocated. When
 * a device is primary it is swapped into the first slot (the last primary
 * one, when there are several). */
PJ_DECL(pj_status_t) ko_call_participant_jid_create(pj_pool_t *pool,
                                                    ko_call_participant_jid **out,
                                                    ko_call_jid *user_jid,
                                                    pj_size_t device_count,
                                                    ko_call_jid *const *devices);

/* -------------------------------------------------------------- parsing */

/* Local parts of user and device texts:
 *   user number: before the first "."; without ".", before the last ":";
 *                with neither, the whole local part (never empty, and
 *                holding no ":" itself);
 *   agent:       the number at the start of the rest of the local part
 *                after the first ".";
 *   device:      the number at the start of the local part after the last
 *                ":".
 * Numbers follow ko_utils_str_to_int32() (reading stops at the first
 * character that is not part of the number, so ".1:2" has agent 1); a
 * non-empty agent or device text that is not a number is PJ_EINVAL; an
 * empty or negative one counts as 0. Server texts compare exactly. */

/* Any kind: "call" server gives a call JID, the group server a group JID,
 * the user or web user server a user JID when the local part carries
 * neither an agent nor a device number, else a device JID; any other
 * server PJ_EINVAL. */
PJ_DECL(pj_status_t) ko_call_jid_parse(pj_pool_t *pool, ko_call_jid **out, const char *text);
/* User or device texts of the user or web user server, as the user JID
 * (agent and device are checked, then dropped); "call" server PJ_EIGNORED;
 * others PJ_EINVAL. */
PJ_DECL(pj_status_t) ko_call_jid_parse_user(pj_pool_t *pool, ko_call_jid **out,
                                            const char *text);
/* User or device texts of the user or web user server, as a device JID (a
 * plain user text gives its primary device); "call" server PJ_EIGNORED;
 * others, the group server included, PJ_EINVAL. */
PJ_DECL(pj_status_t) ko_call_jid_parse_device(pj_pool_t *pool, ko_call_jid **out,
                                              const char *text);
/* Group texts only; any other server PJ_EINVAL. */
PJ_DECL(pj_status_t) ko_call_jid_parse_group(pj_pool_t *pool, ko_call_jid **out,
                                             const char *text);

/* The same four over a bounded text (a stanza attribute value): only
 * text->slen bytes are read. A text holding a zero byte is PJ_EINVAL, as
 * every C-string user of the JID would see it cut. */
PJ_DECL(pj_status_t) ko_call_jid_parse_str(pj_pool_t *pool, ko_call_jid **out,
                                           const pj_str_t *text);
PJ_DECL(pj_status_t) ko_call_jid_parse_user_str(pj_pool_t *pool, ko_call_jid **out,
                                                const pj_str_t *text);
PJ_DECL(pj_status_t) ko_call_jid_parse_device_str(pj_pool_t *pool, ko_call_jid **out,
                                                  const pj_str_t *text);
PJ_DECL(pj_status_t) ko_call_jid_parse_group_str(pj_pool_t *pool, ko_call_jid **out,
                                                 const pj_str_t *text);

/* -------------------------------------------------------------- cloning */

/* Deep copy of a user, group or call JID; PJ_EINVAL for a device JID (use
 * ko_call_jid_clone_device()); PJ_ENOMEM when out of memory. */
PJ_DECL(pj_status_t) ko_call_jid_clone(pj_pool_t *pool, ko_call_jid **out,
                                       const ko_call_jid *src);
/* Deep copy of a device JID; PJ_EINVAL for another kind. */
PJ_DECL(pj_status_t) ko_call_jid_clone_device(pj_pool_t *pool, ko_call_jid **out,
                                              const ko_call_jid *src);
/* User and call JIDs as ko_call_jid_clone(), device JIDs as
 * ko_call_jid_clone_device(); PJ_EINVAL for any other kind, group included. */
PJ_DECL(pj_status_t) ko_call_jid_clone_any(pj_pool_t *pool, ko_call_jid **out,
                                           const ko_call_jid *src);
/* Deep copy of the participant, its user JID and every device JID;
 * PJ_ENOMEM when out of memory, else the first failing copy's status. */
PJ_DECL(pj_status_t) ko_call_participant_jid_clone(pj_pool_t *pool,
                                                   ko_call_participant_jid **out,
                                                   const ko_call_participant_jid *src);

/* -------------------------------------------------------------- reading */

/* The kind; KO_CALL_JID_TYPE_NONE for NULL. */
PJ_DECL(pj_int32_t) ko_call_jid_get_type(const ko_call_jid *jid);
/* The JID itself when its kind matches, else NULL. */
PJ_DECL(ko_call_jid *) ko_call_jid_as_user(const ko_call_jid *jid);
PJ_DECL(ko_call_jid *) ko_call_jid_as_device(const ko_call_jid *jid);
PJ_DECL(ko_call_jid *) ko_call_jid_as_call(const ko_call_jid *jid);

/* The text to use for the JID: ko_call_jid_device_str() for a device, the
 * full text for the others; NULL for NULL. */
PJ_DECL(const pj_str_t *) ko_call_jid_get_str(const ko_call_jid *jid);
/* Primary text of a primary device, else the full text; NULL for NULL. */
PJ_DECL(const pj_str_t *) ko_call_jid_device_str(const ko_call_jid *device_jid);
/* NULL for NULL; the user part also NULL for a JID that is not a device. */
PJ_DECL(const pj_str_t *) ko_call_jid_local_part(const ko_call_jid *jid);
PJ_DECL(const pj_str_t *) ko_call_jid_device_user_part(const ko_call_jid *device_jid);
/* 0 for NULL and for JIDs that are not devices. */
PJ_DECL(pj_int32_t) ko_call_jid_get_agent(const ko_call_jid *device_jid);
PJ_DECL(pj_int32_t) ko_call_jid_get_device_id(const ko_call_jid *device_jid);
/* A device JID with agent and device both 0. */
PJ_DECL(pj_bool_t) ko_call_jid_is_primary_device(const ko_call_jid *device_jid);

/* Same pointer, or both non-NULL with equal full texts. */
PJ_DECL(pj_bool_t) ko_call_jid_equals(const ko_call_jid *a, const ko_call_jid *b);
/* As ko_call_jid_equals(), and the kinds must be equal too. */
PJ_DECL(pj_bool_t) ko_call_jid_equals_same_type(const ko_call_jid *a, const ko_call_jid *b);

/* Pointer (NULL for NULL) and length (0 for NULL) of a text. */
PJ_DECL(const char *) ko_call_jid_str_ptr(const pj_str_t *str);
PJ_DECL(pj_ssize_t) ko_call_jid_str_len(const pj_str_t *str);

/* Short log form, so logs do not carry whole phone-number-like ids:
 *   user    the last four characters of the user number, "@", the server
 *           (the whole text when the number has four or fewer);
 *   device  the same, followed by the agent, device and server parts;
 *   group   from four characters before the "-" of the group id (from the
 *           start when the "-" is within the first four), else the last
 *           four characters of the text;
 *   call    the whole text.
 * A slice of the JID's own text (not zero-terminated), for "%.*s":
 *   PJ_LOG(4, (s, "to %.*s", ko_call_jid_log_len(j), ko_call_jid_log_ptr(j)));
 * NULL gives "" and 0. */
PJ_DECL(pj_str_t) ko_call_jid_get_log_str(const ko_call_jid *jid);
PJ_DECL(const char *) ko_call_jid_log_ptr(const ko_call_jid *jid);
PJ_DECL(int) ko_call_jid_log_len(const ko_call_jid *jid);

/* The user JID (NULL for NULL), the device count (0 for NULL), the device
 * at index (NULL when index is not below the count). */
PJ_DECL(ko_call_jid *) ko_call_participant_jid_user(const ko_call_participant_jid *pjid);
PJ_DECL(pj_uint64_t) ko_call_participant_jid_device_count(const ko_call_participant_jid *pjid);
PJ_DECL(ko_call_jid *) ko_call_participant_jid_get_device(const ko_call_participant_jid *pjid,
                                                          pj_uint64_t index);

/* ---------------------------------------------- copies into record fields */

/* Copies text with its terminator into dst (dst_size bytes) when its length
 * plus one fits; a longer text is not copied, dst is left as it was, and
 * "COPY_KO_STR_TO_CSTR bad length %zu at %s:%u" is logged at error level
 * with the caller's file and line. PJ_SUCCESS, PJ_ETOOSMALL for a text
 * that does not fit, PJ_EINVAL for a NULL argument (nothing logged). */
PJ_DECL(pj_status_t) ko_call_jid_copy_str_to_cstr(char *dst, pj_size_t dst_size,
                                                  const pj_str_t *text, const char *file,
                                                  unsigned line);

/* For the fixed 80-byte JID fields of the message records; dst must be an
 * array (its size is taken with sizeof):
 *   COPY_KO_STR_TO_CSTR(msg->to, ko_call_jid_get_str(jid));  */
#define COPY_KO_STR_TO_CSTR(dst, str)                                                    \
    ko_call_jid_copy_str_to_cstr((dst), sizeof(dst), (str), __FILE__, __LINE__)

PJ_END_DECL

#endif /* __KO_CALL_JID_H__ */
