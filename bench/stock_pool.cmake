# The stock pool, caching factory, malloc policy and buffer pool, built from
# the setup cache so that the pool benchmark runs them beside the engine's
# own in one program. They are compiled against the stock headers, with the
# engine's settings, and every symbol they define gets a ko_stock_ prefix so
# that the two implementations link side by side.

set(ko_stock_pool_inc "${CMAKE_CURRENT_BINARY_DIR}/stock_pool_include")
file(CONFIGURE OUTPUT "${ko_stock_pool_inc}/pj/config_site.h" CONTENT
"/* Generated: the engine's runtime settings, for the stock pool. */
#define PJ_LOG_MAX_LEVEL 4
#define PJ_POOL_DEBUG 0
#define PJ_HAS_POOL_ALT_API 0
#define PJ_FUNCTIONS_ARE_INLINED 0
")
foreach(h os_auto.h m_auto.h)
  configure_file("${CMAKE_SOURCE_DIR}/pjlib/include/pj/compat/${h}"
                 "${ko_stock_pool_inc}/pj/compat/${h}" COPYONLY)
endforeach()

set(ko_stock_pool_symbols
  PJ_NO_MEMORY_EXCEPTION pj_NO_MEMORY_EXCEPTION
  pj_pool_alloc pj_pool_alloc_from_block pj_pool_allocate_find pj_pool_calloc
  pj_pool_create pj_pool_create_int pj_pool_destroy_int pj_pool_get_capacity
  pj_pool_get_used_size pj_pool_getobjname pj_pool_init_int pj_pool_release
  pj_pool_reset pj_pool_safe_release pj_pool_secure_release
  pj_pool_create_on_buf pj_caching_pool_init pj_caching_pool_destroy
  pj_pool_factory_default_policy pj_pool_factory_get_default_policy
  # The factory's lock is made by the benchmark from one of the engine's
  # pools: the engine's lock code cannot carve it from a stock pool.
  pj_lock_create_simple_mutex)
set(ko_stock_pool_renames)
foreach(sym IN LISTS ko_stock_pool_symbols)
  list(APPEND ko_stock_pool_renames "${sym}=ko_stock_${sym}")
endforeach()

set(ko_stock_pool_sources)
foreach(f pool pool_caching pool_policy_malloc pool_buf)
  list(APPEND ko_stock_pool_sources "${KO_STOCK_DIR}/pjlib/src/pj/${f}.c")
endforeach()

add_library(ko_stock_pool OBJECT ${ko_stock_pool_sources})
target_include_directories(ko_stock_pool PRIVATE
  "${ko_stock_pool_inc}" "${KO_STOCK_DIR}/pjlib/include")
target_compile_definitions(ko_stock_pool PRIVATE PJ_AUTOCONF=1 ${ko_stock_pool_renames})
target_compile_options(ko_stock_pool PRIVATE -w)
