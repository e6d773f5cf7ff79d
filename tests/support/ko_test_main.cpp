/* The runtime is initialised once per test program, as the engine does
 * once per process. */
#include <gtest/gtest.h>

#include <pj/log.h>
#include <pj/os.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (pj_init() != PJ_SUCCESS)
        return 2;
    pj_log_set_level(4);
    int rc = RUN_ALL_TESTS();
    pj_shutdown();
    return rc;
}
