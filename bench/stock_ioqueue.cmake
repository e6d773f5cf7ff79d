# The stock select() I/O queue from the setup cache, built beside ours for
# side-by-side timings in ioqueue_bench: every global it defines gets a
# stock_ prefix, so both link into one program.
set(ko_stock_ioqueue_syms
  pj_ioqueue_accept pj_ioqueue_clear_key pj_ioqueue_connect pj_ioqueue_create
  pj_ioqueue_destroy pj_ioqueue_get_user_data pj_ioqueue_is_pending
  pj_ioqueue_lock_key pj_ioqueue_name pj_ioqueue_op_key_init pj_ioqueue_poll
  pj_ioqueue_post_completion pj_ioqueue_recv pj_ioqueue_recvfrom
  pj_ioqueue_register_sock pj_ioqueue_register_sock2 pj_ioqueue_send
  pj_ioqueue_sendto pj_ioqueue_set_concurrency
  pj_ioqueue_set_default_concurrency pj_ioqueue_set_lock
  pj_ioqueue_set_user_data pj_ioqueue_trylock_key pj_ioqueue_unlock_key
  pj_ioqueue_unregister
  ioqueue_dispatch_read_event ioqueue_dispatch_write_event
  ioqueue_dispatch_exception_event)

set(ko_stock_ioqueue_defs)
foreach(sym IN LISTS ko_stock_ioqueue_syms)
  list(APPEND ko_stock_ioqueue_defs "${sym}=stock_${sym}")
endforeach()

add_library(stock_ioqueue OBJECT "${KO_STOCK_DIR}/pjlib/src/pj/ioqueue_select.c")
target_compile_definitions(stock_ioqueue PRIVATE ${ko_stock_ioqueue_defs})
target_compile_options(stock_ioqueue PRIVATE -w)
target_link_libraries(stock_ioqueue PUBLIC pjlib)
target_link_libraries(ioqueue_bench PRIVATE stock_ioqueue)
