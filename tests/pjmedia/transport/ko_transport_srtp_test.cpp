#include "ko_test.h"
#include "ko_test_endpt.h"

#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/errno.h>

#include <cstring>
#include <string>

namespace {

class KoTransportTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_transport_srtp_create(pool(), &srtp_), PJ_SUCCESS);
        ASSERT_EQ(ko_test::make_p2p_transport(&p2p_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(ko_transport_srtp_destroy(srtp_), PJ_SUCCESS);
        EXPECT_EQ(ko_transport_p2p_destroy(p2p_), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    ko_srtp_participant_crypto_t request(const char *jid, pj_uint8_t key_byte,
                                         pj_uint32_t first_ssrc)
    {
        std::memset(key_, key_byte, sizeof(key_));
        ko_srtp_participant_crypto_t c{};
        c.direction = KO_SRTP_DIRECTION_PEER;
        c.key = key_;
        c.key_len = KO_SRTP_KEY_LEN;
        c.crypto_suite = "AES_CM_128_HMAC_SHA1_32";
        c.jid = jid;
        c.jid_len = std::strlen(jid);
        for (unsigned i = 0; i < KO_SRTP_SSRC_COUNT; ++i)
            c.ssrcs[i] = first_ssrc + i;
        c.ssrc_count = KO_SRTP_SSRC_COUNT;
        return c;
    }

    pjmedia_transport *srtp_ = nullptr;
    pjmedia_transport *p2p_ = nullptr;
    pj_uint8_t key_[KO_SRTP_KEY_LEN];
};

TEST_F(KoTransportTest, SameCryptoUpdatesTheSsrcsAndChangedCryptoRecreates)
{
    ko_test::LogCapture log;
    ko_srtp_participant_crypto_t c = request("1.0:1@u", 0x11, 100);
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    ko_transport_srtp_context_info_t first{};
    ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &first), PJ_SUCCESS);

    c = request("1.0:1@u", 0x11, 200);
    c.crypto_suite = "aes_cm_128_hmac_sha1_32";     /* suite names compare without case */
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    ko_transport_srtp_context_info_t updated{};
    ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &updated), PJ_SUCCESS);
    EXPECT_EQ(updated.generation, first.generation);
    EXPECT_EQ(updated.ssrcs[8], 208u);
    EXPECT_TRUE(log.contains("no change in the crypto settings, updating the ssrcs: [0xC8, "));

    c = request("1.0:1@u", 0x22, 300);
    ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    ko_transport_srtp_context_info_t recreated{};
    ASSERT_EQ(ko_transport_srtp_get_context(srtp_, "1.0:1@u", &recreated), PJ_SUCCESS);
    EXPECT_NE(recreated.generation, first.generation);
    EXPECT_TRUE(log.contains("crypto changed, recreating."));
    unsigned n = 0;
    ASSERT_EQ(ko_transport_srtp_get_context_count(srtp_, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 1u);
    /* no key byte (0x22 repeated) reaches the log */
    for (const auto &l : log.lines())
        EXPECT_EQ(l.text.find("2222"), std::string::npos) << l.text;
}

TEST_F(KoTransportTest, SevenContextsAtMostAndBadRequestsAreRefused)
{
    for (int i = 0; i < KO_SRTP_MAX_CONTEXTS; ++i) {
        std::string jid = std::to_string(i) + "@u";
        ko_srtp_participant_crypto_t c = request(jid.c_str(), 1, 0);
        ASSERT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);
    }
    ko_srtp_participant_crypto_t c = request("8@u", 1, 0);
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_ETOOMANY);
    EXPECT_EQ(pjmedia_transport_srtp_remove(srtp_, "3@u"), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &c), PJ_SUCCESS);

    struct
    {
        const char *what;
        void (*spoil)(ko_srtp_participant_crypto_t *);
    } const bad[] = {
        {"no key", [](ko_srtp_participant_crypto_t *r) { r->key = nullptr; }},
        {"short key", [](ko_srtp_participant_crypto_t *r) { r->key_len = 16; }},
        {"no jid", [](ko_srtp_participant_crypto_t *r) { r->jid_len = 0; }},
        {"long jid", [](ko_srtp_participant_crypto_t *r) { r->jid_len = KO_SRTP_JID_TEXT; }},
        {"ten ssrcs", [](ko_srtp_participant_crypto_t *r) { r->ssrc_count = 10; }},
        {"no suite", [](ko_srtp_participant_crypto_t *r) { r->crypto_suite = nullptr; }},
    };
    for (const auto &b : bad) {
        ko_srtp_participant_crypto_t r = request("3@u", 1, 0);
        b.spoil(&r);
        EXPECT_EQ(pjmedia_transport_srtp_add(srtp_, &r), PJ_EINVAL) << b.what;
    }
    EXPECT_EQ(pjmedia_transport_srtp_add(p2p_, &c), PJ_EINVAL);   /* another kind */
}

TEST_F(KoTransportTest, P2pKeepsFiveEstimators)
{
    int objs[7];
    void *bwes[7];
    for (int i = 0; i < 7; ++i)
        bwes[i] = &objs[i];
    ASSERT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, bwes, 7), PJ_SUCCESS);
    void *out[7] = {};
    unsigned n = 7;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(p2p_, out, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(out[4], bwes[4]);
    ASSERT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, bwes, 1), PJ_SUCCESS);
    n = 7;
    ASSERT_EQ(ko_transport_p2p_get_stream_bwes(p2p_, out, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ko_transport_p2p_set_stream_bwes(p2p_, nullptr, 2), PJ_EINVAL);
    EXPECT_EQ(ko_transport_p2p_set_stream_bwes(nullptr, bwes, 2), PJ_EINVAL);
}

}  // namespace
