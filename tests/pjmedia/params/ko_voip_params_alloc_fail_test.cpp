/* The parameter path as the signaling runs it (inflate, parse, fill) with
 * one of its pools running out at each allocation in turn. Inflating
 * writes into the caller's buffer and takes no pool; the document's pool
 * (the parsed tree) and the fill's pool (the network-condition texts) are
 * the two that can run out. */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <pj/errno.h>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

const char kDoc[] =
    "{\"rc\":{\"init_bitrate\":\"41000\",\"min_bitrate\":\"8000\"},"
    "\"options\":{\"cng\":\"0\",\"mtu_size\":\"1200\","
    "\"tx_net_cond_params_in_json\":\"{\\\"loss\\\":[1,2,3]}\","
    "\"rx_net_cond_params_in_json\":\"{\\\"jitter\\\":40}\"},"
    "\"bwe\":{\"use_bwe\":\"1\"},\"list\":[{\"a\":\"1\"},{\"a\":\"2\"},{\"a\":\"3\"}]}";

std::vector<unsigned char> zlib_blob(const char *text)
{
    uLongf n = compressBound((uLong)std::strlen(text));
    std::vector<unsigned char> out(n);
    EXPECT_EQ(compress2(out.data(), &n, (const Bytef *)text, (uLong)std::strlen(text), 9), Z_OK);
    out.resize(n);
    return out;
}

class VoipParamsAllocFail : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        defaults_.reset(new voip_params_t);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), defaults_.get(), nullptr), PJ_SUCCESS);
        blob_ = zlib_blob(kDoc);

        whole_.reset(new voip_params_t(*defaults_));
        ASSERT_TRUE(run(&cp_.factory, whole_.get()));
        ASSERT_NE(whole_->tx_net_cond_params_in_json, nullptr);

        /* What a refused document fills: the fillers' defaults alone. */
        empty_.reset(new voip_params_t(*defaults_));
        voip_param_deserializer none;
        ASSERT_EQ(voip_param_deserializer_init_empty(&none), PJ_SUCCESS);
        fill_in_voip_params(pool(), &none, empty_.get(), nullptr);
    }

    /* Inflate, parse and fill p with pools from factory; whether the
     * document parsed. The fill's pool is made after the document's. */
    bool run(pj_pool_factory *factory, voip_params_t *p)
    {
        char text[VOIP_PARAMS_INFLATE_BUF_SIZE];
        EXPECT_EQ(inflate_voip_params(blob_.data(), blob_.size(), text, sizeof(text)),
                  PJ_SUCCESS);
        voip_param_deserializer doc;
        pj_status_t st = voip_param_deserializer_create(factory, text,
                                                        VOIP_PARAM_DOC_RESERVE, &doc);
        EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_ENOMEM) << st;
        bool parsed = voip_param_deserializer_parse(&doc) != PJ_FALSE;
        if (st != PJ_SUCCESS) {
            EXPECT_FALSE(parsed);
        }
        pj_pool_t *fill_pool = pj_pool_create(factory, "fill", 512, 512);
        EXPECT_NE(fill_pool, nullptr);
        fill_in_voip_params(fill_pool, &doc, p, nullptr);
        /* The record's texts are compared before their pool goes. */
        last_ = *p;
        if (last_.tx_net_cond_params_in_json)
            tx_ = last_.tx_net_cond_params_in_json;
        if (last_.rx_net_cond_params_in_json)
            rx_ = last_.rx_net_cond_params_in_json;
        voip_param_deserializer_destroy(&doc);
        if (fill_pool)
            pj_pool_release(fill_pool);
        return parsed;
    }

    std::unique_ptr<voip_params_t> defaults_, whole_, empty_;
    std::vector<unsigned char> blob_;
    voip_params_t last_;
    std::string tx_, rx_;
};

/* The document's pool running out: the document parses whole and fills
 * the whole record, or is refused and fills the defaults alone. */
TEST_F(VoipParamsAllocFail, DocumentPoolRunningOutRefusesTheDocumentOrParsesItWhole)
{
    /* The texts of the whole run, kept past its pool. */
    const std::string tx = tx_, rx = rx_;
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        auto p = std::make_unique<voip_params_t>(*defaults_);
        tx_.clear();
        rx_.clear();
        bool parsed = run(&f.base, p.get());
        EXPECT_EQ(f.live, 0u);
        if (!parsed) {
            EXPECT_TRUE(f.refused);
            auto e = std::make_unique<voip_params_t>(*empty_);
            p->tx_net_cond_params_in_json = p->rx_net_cond_params_in_json = nullptr;
            EXPECT_EQ(std::memcmp(p.get(), e.get(), sizeof(voip_params_t)), 0);
            continue;
        }
        EXPECT_EQ(tx_, tx);
        EXPECT_EQ(rx_, rx);
        auto w = std::make_unique<voip_params_t>(*whole_);
        p->tx_net_cond_params_in_json = w->tx_net_cond_params_in_json;
        p->rx_net_cond_params_in_json = w->rx_net_cond_params_in_json;
        EXPECT_EQ(std::memcmp(p.get(), w.get(), sizeof(voip_params_t)), 0);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_GT(f.runs, 1u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* The fill's pool running out: every number is filled all the same, and a
 * network-condition text is whole or absent (NULL), never cut. The fill
 * reports nothing, so an absent text is all the caller sees of it. */
TEST_F(VoipParamsAllocFail, FillPoolRunningOutLeavesATextWholeOrAbsent)
{
    const std::string tx = tx_, rx = rx_;
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 1), PJ_SUCCESS);
    do {
        SCOPED_TRACE("allocation " + std::to_string(f.runs));
        auto p = std::make_unique<voip_params_t>(*defaults_);
        tx_.clear();
        rx_.clear();
        ASSERT_TRUE(run(&f.base, p.get()));
        EXPECT_EQ(f.live, 0u);
        EXPECT_TRUE(p->tx_net_cond_params_in_json == nullptr || tx_ == tx);
        EXPECT_TRUE(p->rx_net_cond_params_in_json == nullptr || rx_ == rx);
        if (!f.refused) {
            EXPECT_EQ(tx_, tx);
            EXPECT_EQ(rx_, rx);
        }
        auto w = std::make_unique<voip_params_t>(*whole_);
        p->tx_net_cond_params_in_json = w->tx_net_cond_params_in_json;
        p->rx_net_cond_params_in_json = w->rx_net_cond_params_in_json;
        EXPECT_EQ(std::memcmp(p.get(), w.get(), sizeof(voip_params_t)), 0);
    } while (ko_fail_pool_next_run(&f));
    EXPECT_GT(f.runs, 1u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

} // namespace
