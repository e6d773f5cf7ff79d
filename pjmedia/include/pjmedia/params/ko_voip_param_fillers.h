/* Section fillers of the VoIP parameter record.
 *
 * A section filler registers each member of its section into the options
 * descriptor table, writes the member's filler default into the record and
 * then reads the member's key from the section's node of the document.
 * The record may be NULL (only descriptors are registered), the tables may
 * be NULL (nothing is registered). A fill never fails as a whole. */
#ifndef __KO_VOIP_PARAM_FILLERS_H__
#define __KO_VOIP_PARAM_FILLERS_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* The whole record in section order, then the rate-control blocks and the
 * rule arrays. pool receives the record's network-condition texts. */
PJ_DECL(void) fill_in_voip_params(pj_pool_t *pool, voip_param_deserializer *doc,
                                  voip_params_t *p,
                                  voip_param_desc_tables_t *tables);

/* fill_in_voip_params over an empty document: the filler defaults and,
 * with tables, the descriptor tables. */
PJ_DECL(void) describe_voip_params(pj_pool_t *pool, voip_params_t *p,
                                   voip_param_desc_tables_t *tables);

/* Whole-record sections, in fill order. */
PJ_DECL(void) fill_in_test(voip_param_deserializer *doc, voip_params_t *p,
                           voip_param_desc_tables_t *tables);
/* The only section filler that allocates: the two network-condition texts
 * come from pool. */
PJ_DECL(void) fill_in_options(pj_pool_t *pool, voip_param_deserializer *doc,
                              voip_params_t *p, voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_traffic_shaper(voip_param_deserializer *doc, voip_params_t *p,
                                     voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_transport_splitter(voip_param_deserializer *doc,
                                         voip_params_t *p,
                                         voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_init_bwe(voip_param_deserializer *doc, voip_params_t *p,
                               voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_history_based_bwe(voip_param_deserializer *doc,
                                        voip_params_t *p,
                                        voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_history_storage(voip_param_deserializer *doc, voip_params_t *p,
                                      voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_encode(voip_param_deserializer *doc, voip_params_t *p,
                             voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_decode(voip_param_deserializer *doc, voip_params_t *p,
                             voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_re(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_xor_cipher(voip_param_deserializer *doc, voip_params_t *p,
                                 voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_bwe(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_sfu(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_aec(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_agc(voip_param_deserializer *doc, voip_params_t *p,
                          voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_ns(voip_param_deserializer *doc, voip_params_t *p,
                         voip_param_desc_tables_t *tables);
PJ_DECL(void) fill_in_vid_driver(voip_param_deserializer *doc, voip_params_t *p,
                                 voip_param_desc_tables_t *tables);

/* Rate-control blocks. mode 0: fill block from node (the "rc" / "vid_rc"
 * object) and register into tables->rc / tables->vid_rc; entry is NULL.
 * Any other mode: node is one rule element; rebuild entry's overrides
 * from it, looking descriptors up in tables; block is NULL. */
PJ_DECL(void) fill_in_rc(int mode, const voip_param_node *node,
                         voip_rc_params_t *block, voip_param_desc_tables_t *tables,
                         voip_rc_dyn_entry_t *entry);
PJ_DECL(void) fill_in_vid_rc(int mode, const voip_param_node *node,
                             vid_rc_params_t *block, voip_param_desc_tables_t *tables,
                             vid_rc_dyn_entry_t *entry);

/* Rule conditions. With tables and no entry: register the conditions
 * (offsets from the start of an entry) into rc_dyn / vid_rc_dyn and read
 * nothing. With an entry and no tables: read node into entry->conds. */
PJ_DECL(void) fill_in_rc_dyn_conds(const voip_param_node *node,
                                   voip_param_desc_tables_t *tables,
                                   voip_rc_dyn_entry_t *entry);
PJ_DECL(void) fill_in_vid_rc_dyn_conds(const voip_param_node *node,
                                       voip_param_desc_tables_t *tables,
                                       vid_rc_dyn_entry_t *entry);

PJ_END_DECL

#endif /* __KO_VOIP_PARAM_FILLERS_H__ */
