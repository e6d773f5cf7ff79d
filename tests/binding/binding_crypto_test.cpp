/* The module's crypto callbacks against RFC 5869 and against HKDF built
 * here from OpenSSL's one-shot HMAC, independent of the code under test. */
#include "binding_crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <pj/errno.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Reads two digits per byte, so "8da4" gives 0x8d and 0xa4. A single digit left at the end is
// dropped.
bytes from_hex(const char *hex)
{
    bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back((unsigned char)std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

// The end is not included: range(0xf0, 0xfa) gives the ten bytes 0xf0 to 0xf9. The bounds are ints
// so that an end of 0x100 can take in 0xff.
bytes range(int first, int end)
{
    bytes out;
    for (int b = first; b < end; ++b)
        out.push_back((unsigned char)b);
    return out;
}

// Takes the characters without a terminating zero, as a zero byte would change the derived keys.
bytes text_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes hmac(const bytes &key, const bytes &data)
{
    /* One-shot HMAC wants a key pointer even when the key is empty. */
    static const unsigned char zero = 0;
    // Sized for the largest digest OpenSSL has; len comes back as 32 for SHA-256 and sets how much
    // is returned.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.empty() ? &zero : key.data(), (int)key.size(),
         data.empty() ? &zero : data.data(), data.size(), md, &len);
    return bytes(md, md + len);
}

/* RFC 5869, written out step by step. */
bytes reference_hkdf(const bytes &ikm, const bytes &salt, const bytes &info, size_t len)
{
    // The extract step: the salt is the HMAC key and the key material is the message, not the
    // other way round.
    const bytes prk = hmac(salt, ikm);
    bytes okm, t;
    // The expand step: each block hashes the block before it, the info and a counter that starts
    // at 1, with t still empty in the first round. For 46 bytes two rounds give 64, and the resize
    // below cuts off the last 18. The counter is a single byte, which limits the output to 255
    // blocks of 32 bytes, 8160 in all.
    for (unsigned i = 1; okm.size() < len; ++i) {
        bytes block = t;
        block.insert(block.end(), info.begin(), info.end());
        block.push_back((unsigned char)i);
        t = hmac(prk, block);
        okm.insert(okm.end(), t.begin(), t.end());
    }
    okm.resize(len);
    return okm;
}

// Rebuilds an SSRC by the rule the tests expect: the input is the key material, the kind is a
// four-byte salt with its low byte first, and the first four output bytes are read back low byte
// first. Kind 0x01020304 gives the salt 04 03 02 01. The shifts make the result independent of the
// host's byte order.
pj_uint32_t reference_ssrc(const std::string &input, const std::string &info, int kind)
{
    const pj_uint32_t k = (pj_uint32_t)kind;
    const bytes salt = {(unsigned char)k, (unsigned char)(k >> 8), (unsigned char)(k >> 16),
                        (unsigned char)(k >> 24)};
    const bytes w = reference_hkdf(text_bytes(input), salt, text_bytes(info), 4);
    return (pj_uint32_t)w[0] | ((pj_uint32_t)w[1] << 8) | ((pj_uint32_t)w[2] << 16) |
           ((pj_uint32_t)w[3] << 24);
}

// Puts the arguments in the tested function's order, where info comes before salt. An empty salt
// goes in as a null pointer with length 0, and the size of out is the length asked for.
pj_status_t hkdf(const bytes &ikm, const bytes &salt, const bytes &info, bytes &out)
{
    return binding_hkdf_sha256(ikm.data(), ikm.size(), info.data(), info.size(),
                               salt.empty() ? nullptr : salt.data(), salt.size(), out.data(),
                               out.size());
}

// Read by self_jid_ok at the time it is called, so a test must set it before deriving keys that
// fall back to the self JID.
std::string g_self_jid;
pj_status_t self_jid_ok(char *buf, pj_size_t size)
{
    // The extra byte is the terminator, which is copied along with the text.
    if (g_self_jid.size() + 1 > size)
        return PJ_ETOOSMALL;
    std::memcpy(buf, g_self_jid.c_str(), g_self_jid.size() + 1);
    return PJ_SUCCESS;
}
pj_status_t self_jid_fails(char *, pj_size_t)
{
    return PJ_ETOOSMALL;
}

// Registers the module's callbacks and reads the table back from the engine, so a test calls
// through the pointers the engine itself holds. The self JID reader stays registered for later
// direct calls too, which is why tests that depend on it register their own. EXPECT is used
// because ASSERT cannot return from a function with a result.
voip_crypto_callbacks_t registered(binding_self_jid_cb_t *self_jid)
{
    EXPECT_EQ(binding_register_crypto_callbacks(self_jid), PJ_SUCCESS);
    voip_crypto_callbacks_t cbs;
    ko_call_get_crypto_callbacks(&cbs);
    return cbs;
}

/* 22 bytes of 0x0b: the key material of RFC 5869 cases 1 and 3. */
const bytes kIkm(22, 0x0b);
// Shared by the empty-salt and zero-salt rows and by the participant key test, which use the same
// key material.
const char *kCase3Okm =
    "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";

/* ---- HKDF ------------------------------------------------------------ */

TEST(BindingHkdf, Rfc5869Sha256Cases)
{
    struct
    {
        const char *name;
        bytes ikm, salt, info;
        const char *okm;
    } cases[] = {
        {"case 1", kIkm, range(0x00, 0x0d), range(0xf0, 0xfa),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
         "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3", kIkm, {}, {}, kCase3Okm},
        /* An empty salt is HMAC's key of 32 zero bytes. */
        {"case 3, zero salt", kIkm, bytes(32, 0), {}, kCase3Okm},
    };
    for (const auto &c : cases) {
        const bytes want = from_hex(c.okm);
        // The buffer is filled with 0xee so that bytes left unwritten show up in the comparison;
        // its size, taken from the expected text, sets the length asked for.
        bytes out(want.size(), 0xee);
        ASSERT_EQ(hkdf(c.ikm, c.salt, c.info, out), PJ_SUCCESS) << c.name;
        EXPECT_EQ(out, want) << c.name;
    }
}

TEST(BindingHkdf, OutputLengthBounds)
{
    const bytes salt = range(0, 13);
    const bytes info = range(0xf0, 0xfa);

    /* 255 full blocks: the counter byte reaches its last value. */
    bytes out(BINDING_HKDF_MAX_OUT);
    ASSERT_EQ(hkdf(kIkm, salt, info, out), PJ_SUCCESS);
    EXPECT_EQ(out, reference_hkdf(kIkm, salt, info, BINDING_HKDF_MAX_OUT));

    /* One byte more is refused before anything is written. */
    bytes over(BINDING_HKDF_MAX_OUT + 1, 0xa5);
    EXPECT_EQ(hkdf(kIkm, salt, info, over), PJ_EINVAL);
    // The size is compared along with the bytes, so this proves that none of the 0xa5 filling was
    // replaced.
    EXPECT_EQ(over, bytes(BINDING_HKDF_MAX_OUT + 1, 0xa5));

    /* A length that ends inside a block. */
    bytes odd(33);
    ASSERT_EQ(hkdf(kIkm, salt, info, odd), PJ_SUCCESS);
    EXPECT_EQ(odd, reference_hkdf(kIkm, salt, info, 33));

    // A length of zero succeeds and writes nothing. Info and salt are null here as well, which is
    // allowed because their lengths are zero.
    unsigned char canary = 0x5a;
    EXPECT_EQ(binding_hkdf_sha256(kIkm.data(), kIkm.size(), nullptr, 0, nullptr, 0, &canary, 0),
              PJ_SUCCESS);
    EXPECT_EQ(canary, 0x5a);
}

TEST(BindingHkdf, MissingBuffersWithLengths)
{
    unsigned char out[4];
    const unsigned char b[4] = {1, 2, 3, 4};
    // The four calls take away one buffer at a time while its length stays 4, so each refusal can
    // only come from that one pointer.
    EXPECT_EQ(binding_hkdf_sha256(b, 4, b, 4, b, 4, nullptr, 4), PJ_EINVAL);
    EXPECT_EQ(binding_hkdf_sha256(nullptr, 4, b, 4, b, 4, out, 4), PJ_EINVAL);
    EXPECT_EQ(binding_hkdf_sha256(b, 4, nullptr, 4, b, 4, out, 4), PJ_EINVAL);
    EXPECT_EQ(binding_hkdf_sha256(b, 4, b, 4, nullptr, 4, out, 4), PJ_EINVAL);
}

/* ---- Participant keys ------------------------------------------------- */

TEST(BindingE2eKeys, SplitThroughTheEngineTable)
{
    const voip_crypto_callbacks_t cbs = registered(nullptr);
    // Must stop the test here, because the next step calls through this pointer.
    ASSERT_NE(cbs.get_e2e_keys_from_random_bytes_v2, nullptr);

    /* RFC case 3 has no salt and no info, as the participant keys: the 46
     * bytes begin with its 42. */
    voip_e2e_keys_t keys;
    // The known filling lets the checks at the end show which bytes of the structure were written.
    std::memset(&keys, 0xa5, sizeof(keys));
    ASSERT_EQ(cbs.get_e2e_keys_from_random_bytes_v2(kIkm.data(), kIkm.size(), &keys,
                                                    cbs.user_data, ""),
              PJ_SUCCESS);
    const bytes okm = from_hex(kCase3Okm);
    EXPECT_EQ(bytes(keys.key, keys.key + 30), bytes(okm.begin(), okm.begin() + 30));
    // The RFC text has 42 bytes: 30 go to key and the 12 left over cover only the start of key2.
    // The last four bytes of key2 are checked against the reference in InfoTextOrSelfJid.
    EXPECT_EQ(bytes(keys.key2, keys.key2 + 12), bytes(okm.begin() + 30, okm.end()));
    EXPECT_EQ(keys.key_len, 30u);
    EXPECT_EQ(keys.key2_len, 16u);
    /* Only the key lengths' worth is written. */
    EXPECT_EQ(bytes(keys.key + 30, keys.key + sizeof(keys.key)),
              bytes(sizeof(keys.key) - 30, 0xa5));
    EXPECT_EQ(bytes(keys.key2 + 16, keys.key2 + sizeof(keys.key2)),
              bytes(sizeof(keys.key2) - 16, 0xa5));
}

TEST(BindingE2eKeys, InfoTextOrSelfJid)
{
    const bytes material = range(0x20, 0x40);    /* 32 bytes, the engine's size */
    // Set before the table is built, because the third row copies it as the info it expects to be
    // used.
    g_self_jid = "15550001111.0:2@s.example.net";
    struct
    {
        const char *name;
        binding_self_jid_cb_t *self_jid;
        const char *info;
        // The info that the derivation should end up with, which differs from the one passed in
        // when that is null.
        std::string used_info;
    } cases[] = {
        {"given info", self_jid_ok, "15550002222.0:5@s.example.net",
         "15550002222.0:5@s.example.net"},
        {"empty info is no info", self_jid_ok, "", ""},
        {"no info: the self JID", self_jid_ok, nullptr, g_self_jid},
        {"no info, no self JID reader", nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        // Registered anew for each row, since the direct call below takes its self JID reader from
        // the last registration.
        ASSERT_EQ(binding_register_crypto_callbacks(c.self_jid), PJ_SUCCESS);
        voip_e2e_keys_t keys;
        std::memset(&keys, 0, sizeof(keys));
        ASSERT_EQ(binding_get_e2e_keys(material.data(), material.size(), &keys, nullptr, c.info),
                  PJ_SUCCESS)
            << c.name;
        /* Zero-byte salt: the reference does not lean on "empty salt". */
        const bytes want = reference_hkdf(material, bytes(32, 0), text_bytes(c.used_info), 46);
        // The 46 bytes are split in order: the first 30 are key, the other 16 are key2.
        EXPECT_EQ(bytes(keys.key, keys.key + 30), bytes(want.begin(), want.begin() + 30))
            << c.name;
        EXPECT_EQ(bytes(keys.key2, keys.key2 + 16), bytes(want.begin() + 30, want.end()))
            << c.name;
    }
}

TEST(BindingE2eKeys, RefusalsWriteNoKey)
{
    // Longer than the 33 bytes the over-long row names, so that row is refused for its length
    // while the buffer really holds that much.
    const bytes material = range(0, 40);
    const std::string long_info(BINDING_CRYPTO_MAX_TEXT + 1, 'j');
    voip_e2e_keys_t keys;
    struct
    {
        const char *name;
        const void *material;
        pj_size_t len;
        void *out;
        const char *info;
        binding_self_jid_cb_t *self_jid;
        // A failing reader is expected to show up as PJ_EUNKNOWN; the PJ_ETOOSMALL that
        // self_jid_fails returns is not passed on. That row needs a null info, as the reader is
        // not asked otherwise.
        pj_status_t want;
    } cases[] = {
        {"no key material", nullptr, 32, &keys, "a", nullptr, PJ_EINVAL},
        {"no output", material.data(), 32, nullptr, "a", nullptr, PJ_EINVAL},
        {"empty key material", material.data(), 0, &keys, "a", nullptr, PJ_EINVAL},
        {"key material over the engine's 32 bytes", material.data(), 33, &keys, "a", nullptr,
         PJ_EINVAL},
        {"info over the text bound", material.data(), 32, &keys, long_info.c_str(), nullptr,
         PJ_EINVAL},
        {"self JID unreadable", material.data(), 32, &keys, nullptr, self_jid_fails,
         PJ_EUNKNOWN},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(binding_register_crypto_callbacks(c.self_jid), PJ_SUCCESS);
        // Refilled for every row, so a write in one row cannot hide in the next.
        std::memset(&keys, 0xa5, sizeof(keys));
        EXPECT_EQ(binding_get_e2e_keys(c.material, c.len, c.out, nullptr, c.info), c.want)
            << c.name;
        // Filled the same way and compared as a whole, which covers the length fields and any
        // padding as well as the key bytes.
        voip_e2e_keys_t untouched;
        std::memset(&untouched, 0xa5, sizeof(untouched));
        EXPECT_EQ(std::memcmp(&keys, &untouched, sizeof(keys)), 0) << c.name;
    }
    /* The longest accepted info still derives. */
    const std::string max_info(BINDING_CRYPTO_MAX_TEXT, 'j');
    // The failing reader from the last row is still registered, so success here also shows that a
    // given info keeps the reader out of it.
    EXPECT_EQ(binding_get_e2e_keys(material.data(), 32, &keys, nullptr, max_info.c_str()),
              PJ_SUCCESS);
}

/* ---- Secure SSRCs ----------------------------------------------------- */

TEST(BindingSecureSsrc, KnownAnswersPerKind)
{
    const voip_crypto_callbacks_t cbs = registered(nullptr);
    ASSERT_NE(cbs.get_secure_ssrc, nullptr);
    const std::string call_id = "7A3F0C92B1D4E5F60718293A4B5C6D7E";
    const std::string jid = "15550001111.0:2@s.example.net";
    struct
    {
        std::string input, info;
        // Kinds 0 to 5 differ in the first salt byte alone; 0x01020304 fills all four and would
        // expose a wrong byte order. The rows with an empty input or info show that empty text is
        // accepted, unlike a null pointer.
        int kind;
    } cases[] = {
        {call_id, jid, 0},        {call_id, jid, 1},        {call_id, jid, 2},
        {call_id, jid, 3},        {call_id, jid, 4},        {call_id, jid, 5},
        {call_id, jid + "_1", 3}, {"", jid, 0},             {call_id, "", 0},
        {call_id, jid, 0x01020304},
    };
    // Kept in row order for the checks after the loop: rows 0 and 2 differ only in the kind, rows
    // 3 and 6 only in the "_1" at the end of the info. Adding or moving rows means changing those
    // indexes.
    std::vector<pj_uint32_t> seen;
    for (const auto &c : cases) {
        pj_uint32_t ssrc = 0;
        ASSERT_EQ(cbs.get_secure_ssrc(c.input.c_str(), c.info.c_str(), c.kind, cbs.user_data,
                                      &ssrc),
                  PJ_SUCCESS)
            << c.info << " kind " << c.kind;
        EXPECT_EQ(ssrc, reference_ssrc(c.input, c.info, c.kind)) << c.info << " kind " << c.kind;
        seen.push_back(ssrc);
    }
    /* The kind is the salt and the stream suffix belongs to the info. */
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_NE(seen[3], seen[6]);
}

TEST(BindingSecureSsrc, Refusals)
{
    const std::string long_text(BINDING_CRYPTO_MAX_TEXT + 1, 'c');
    // A marker that must survive every row; the rows share it, so a stray write would also fail
    // the rows after it.
    pj_uint32_t ssrc = 0xdeadbeef;
    struct
    {
        const char *name;
        const char *input;
        const char *info;
        pj_uint32_t *out;
    } cases[] = {
        {"no input", nullptr, "jid", &ssrc},
        {"no info", "call", nullptr, &ssrc},
        {"no output", "call", "jid", nullptr},
        {"input over the text bound", long_text.c_str(), "jid", &ssrc},
        {"info over the text bound", "call", long_text.c_str(), &ssrc},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(binding_get_secure_ssrc(c.input, c.info, 0, nullptr, c.out), PJ_EINVAL)
            << c.name;
        EXPECT_EQ(ssrc, 0xdeadbeefu) << c.name;
    }
}

/* ---- Random bytes ----------------------------------------------------- */

TEST(BindingRandomBytes, FillsExactlyTheLength)
{
    const voip_crypto_callbacks_t cbs = registered(nullptr);
    ASSERT_NE(cbs.get_random_bytes, nullptr);
    // Eight bytes more than are asked for, so that a write past the 64th byte shows in the zero
    // tail.
    bytes a(72, 0), b(72, 0);
    ASSERT_EQ(cbs.get_random_bytes(a.data(), 64, cbs.user_data), PJ_SUCCESS);
    ASSERT_EQ(cbs.get_random_bytes(b.data(), 64, cbs.user_data), PJ_SUCCESS);
    // Random data could in theory be all zero or the same twice, but with 512 bits the chance is
    // too small to matter.
    EXPECT_NE(bytes(a.begin(), a.begin() + 64), bytes(64, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(bytes(a.begin() + 64, a.end()), bytes(8, 0));
    EXPECT_EQ(bytes(b.begin() + 64, b.end()), bytes(8, 0));
}

TEST(BindingRandomBytes, Refusals)
{
    unsigned char buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(binding_get_random_bytes(nullptr, 4, nullptr), PJ_EINVAL);
    // A length of zero has a status of its own here, while a null buffer gives PJ_EINVAL.
    EXPECT_EQ(binding_get_random_bytes(buf, 0, nullptr), PJ_EUNKNOWN);
    /* Beyond what OpenSSL can count: refused before the buffer is used. */
    EXPECT_EQ(binding_get_random_bytes(buf, (pj_size_t)INT_MAX + 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 7));
}

/* ---- Registration and life of the providers --------------------------- */

TEST(BindingCryptoRegistration, FillsTheFiveSlots)
{
    // Other values are registered first, so a slot that registration leaves alone would still hold
    // 0x11 bytes. This matters most for reserved and user_data, which have to be null afterwards.
    voip_crypto_callbacks_t junk;
    std::memset(&junk, 0x11, sizeof(junk));
    ASSERT_EQ(ko_call_register_crypto_callbacks(&junk), PJ_SUCCESS);
    const voip_crypto_callbacks_t cbs = registered(nullptr);
    EXPECT_EQ(cbs.get_random_bytes, &binding_get_random_bytes);
    EXPECT_EQ(cbs.reserved, nullptr);
    EXPECT_EQ(cbs.get_e2e_keys_from_random_bytes_v2, &binding_get_e2e_keys);
    EXPECT_EQ(cbs.get_secure_ssrc, &binding_get_secure_ssrc);
    EXPECT_EQ(cbs.user_data, nullptr);
}

TEST(BindingCryptoRegistration, ReleaseThenDeriveAgain)
{
    const pj_uint32_t want = reference_ssrc("call", "jid", 4);
    // Each round ends with a release, so from the second round on the derivation has to set up the
    // providers again and still reach the same value.
    for (int round = 0; round < 3; ++round) {
        pj_uint32_t ssrc = 0;
        ASSERT_EQ(binding_get_secure_ssrc("call", "jid", 4, nullptr, &ssrc), PJ_SUCCESS) << round;
        EXPECT_EQ(ssrc, want) << round;
        EXPECT_EQ(binding_release_crypto_providers(), PJ_SUCCESS);
    }
    // The loop has just released them and nothing was derived since, so this call finds nothing to
    // release and must still succeed.
    EXPECT_EQ(binding_release_crypto_providers(), PJ_SUCCESS);
}

/* The engine derives from several threads; the first use races to set the
 * providers up. */
TEST(BindingCryptoRegistration, ConcurrentDerivationsAgree)
{
    // Starts from released providers; without this, earlier tests could have set them up and there
    // would be no race on the first use.
    ASSERT_EQ(binding_release_crypto_providers(), PJ_SUCCESS);
    const bytes material = range(1, 33);
    const bytes want_keys = reference_hkdf(material, bytes(32, 0), text_bytes("dev"), 46);
    const pj_uint32_t want_ssrc = reference_ssrc("call", "dev", 1);
    constexpr int kThreads = 4;
    // One counter per thread: each thread writes its own element, so no lock is needed, and the
    // counts are read after the join.
    int bad[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is shared
        // by reference and outlives the threads, which are joined in this function.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                voip_e2e_keys_t keys;
                pj_uint32_t ssrc = 0;
                unsigned char rnd[16];
                // The checks stop at the first failure, so a round adds at most one to the count.
                // Keys, SSRC and random bytes are mixed so that the different callbacks overlap
                // between threads.
                if (binding_get_e2e_keys(material.data(), material.size(), &keys, nullptr,
                                         "dev") != PJ_SUCCESS ||
                    std::memcmp(keys.key, want_keys.data(), 30) != 0 ||
                    std::memcmp(keys.key2, want_keys.data() + 30, 16) != 0 ||
                    binding_get_secure_ssrc("call", "dev", 1, nullptr, &ssrc) != PJ_SUCCESS ||
                    ssrc != want_ssrc ||
                    binding_get_random_bytes(rnd, sizeof(rnd), nullptr) != PJ_SUCCESS)
                    ++bad[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
