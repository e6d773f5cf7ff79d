/* The call's active transport for tests that start streams without a
 * relay transport: a splitter over a member that takes every packet.
 * A start then finds the chain built and makes the streams on it. */
#ifndef KO_TEST_MEDIA_CHAIN_H
#define KO_TEST_MEDIA_CHAIN_H

#include "ko_call_audio_release.h"
#include "ko_test_stream.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/transport/transport_splitter.h>

#include <cstring>

namespace ko_test {

class TestMediaChain
{
public:
    pj_status_t open(ko_call_ctx_t *ctx)
    {
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        pj_status_t st = pjmedia_transport_splitter_create(ctx->endpt, "a/v splitter",
                                                           &member_.base, 0, nullptr, &cfg,
                                                           &ctx->splitter);
        if (st == PJ_SUCCESS)
            ctx->active_transport = ctx->splitter;
        return st;
    }
    /* The streams go before the splitter they are attached to, which
     * goes with its member (also a chain a start built over a relay
     * transport). */
    void close(ko_call_ctx_t *ctx)
    {
        release_audio_streams(ctx);
        if (ctx->splitter && ctx->splitter == ctx->active_transport) {
            (void)ctx->splitter->op->destroy(ctx->splitter);
            ctx->transport_srtp = nullptr;
        }
        ctx->splitter = nullptr;
        ctx->active_transport = nullptr;
    }
private:
    StubTransport member_;
};

} // namespace ko_test

#endif
