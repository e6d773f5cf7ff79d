/* The log dump of a VoIP parameter record: the title line for now. */
#include <pjmedia/ko_voip_params_print.h>

#include <pj/log.h>

namespace {
const char *const kSender = "ko_voip_params_internal";
} // namespace

PJ_DEF(void) print_voip_params(const char *title, const voip_params_t *params,
                               const voip_param_desc_tables_t *tables)
{
    if (4 <= pj_log_get_level())
        pj_log_4(kSender, "%s", title ? title : "");
}
