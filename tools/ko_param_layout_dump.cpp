/* Writes to stdout the parameter dump of a record whose every byte is zero,
 * over the descriptor tables of the defaults: the layout of the dump
 * (sections, names, titles, cutting) without any default value. The
 * params tests compare it with their snapshot. */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <pjmedia/params/ko_voip_param_desc.h>
#include <pjmedia/params/ko_voip_params_defaults.h>
#include "ko_voip_params_print.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

/* The params tests' title, so the snapshot matches their dump. */
const char *const kTitle = "Configured voip params";

void write_line(int level, const char *data, int len)
{
    std::fwrite(data, 1, (size_t)len, stdout);
    std::fputc('\n', stdout);
}

pj_status_t dump_layout(pj_pool_factory *factory)
{
    pj_pool_t *pool = pj_pool_create(factory, "layout", 4000, 4000, nullptr);
    if (!pool)
        return PJ_ENOMEM;
    auto params = std::make_unique<voip_params_t>();
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    /* The values are cleared below: any Opus record builds the tables. */
    const ko_voip_opus_defaults_t opus{};
    pj_status_t st = ko_voip_params_fill_defaults(pool, params.get(), &opus, tables.get());
    if (st == PJ_SUCCESS) {
        std::memset(params.get(), 0, sizeof(*params));
        pj_log_set_level(4);
        print_voip_params(kTitle, params.get(), tables.get());
        pj_log_set_level(0);
    }
    pj_pool_release(pool);
    return st;
}

} // namespace

int main()
{
    /* Only the dump reaches stdout: the runtime's own lines are held
     * back outside it. */
    pj_log_set_log_func(&write_line);
    pj_log_set_decor(0);
    pj_log_set_level(0);

    pj_status_t st = pj_init();
    if (st != PJ_SUCCESS) {
        std::fprintf(stderr, "pj_init failed: %d\n", st);
        return 1;
    }
    pj_caching_pool cp;
    st = pj_caching_pool_init(&cp, nullptr, 0);
    if (st == PJ_SUCCESS) {
        st = dump_layout(&cp.factory);
        pj_caching_pool_destroy(&cp);
    }
    pj_shutdown();
    if (st != PJ_SUCCESS) {
        std::fprintf(stderr, "layout dump failed: %d\n", st);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
