#include <array>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/crypto/seal.hpp"
#include "temp_dir.hpp"

namespace tovrel {
namespace {

std::array<std::uint8_t, 32> from_hex32(const std::string& hex) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
    return out;
}

PrivateKey random_key() {
    std::array<std::uint8_t, 32> raw{};
    RAND_bytes(raw.data(), raw.size());
    return PrivateKey::from_raw(raw);
}

SessionKey random_session_key() {
    SessionKey k{};
    RAND_bytes(k.data(), k.size());
    return k;
}

// RFC 7748, section 6.1.
const std::string alice_priv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string bob_priv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const std::string bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// HKDF-SHA256 of the RFC's shared secret K (4a5d9d5b...161742) with salt "brisko-t4" and
// info "session", as the openssl command line computes it.
const std::string rfc_session_key = "2baccfd758244fac6d783b69808e7e910d311fea2d33e5394633938eb7d65ccf";

TEST(SessionKeys, MatchTheX25519TestVectors) {
    const PrivateKey alice = PrivateKey::from_raw(from_hex32(alice_priv));
    const PrivateKey bob = PrivateKey::from_raw(from_hex32(bob_priv));
    EXPECT_EQ(to_hex(alice.public_raw()), alice_pub);
    EXPECT_EQ(to_hex(bob.public_raw()), bob_pub);

    const SessionKey a = derive_key(alice, base64_encode(from_hex32(bob_pub)));
    const SessionKey b = derive_key(bob, base64_encode(from_hex32(alice_pub)));
    EXPECT_EQ(to_hex(a), rfc_session_key);
    EXPECT_EQ(a, b);
}

TEST(SessionKeys, MatchTheOpensslCommandLine) {
    test::TempDir dir;
    const PrivateKey mine = random_key();
    const PrivateKey theirs = random_key();
    const auto mine_pem = dir.path() / "mine.pem";
    const auto theirs_pub_pem = dir.path() / "theirs.pub.pem";
    {
        FILE* f = std::fopen(mine_pem.c_str(), "w");
        ASSERT_TRUE(f);
        ASSERT_EQ(PEM_write_PrivateKey(f, mine.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        std::fclose(f);
        f = std::fopen(theirs_pub_pem.c_str(), "w");
        ASSERT_TRUE(f);
        ASSERT_EQ(PEM_write_PUBKEY(f, theirs.get()), 1);
        std::fclose(f);
    }
    const auto secret = dir.path() / "secret.bin";
    run("openssl pkeyutl -derive -inkey '" + mine_pem.string() + "' -peerkey '" + theirs_pub_pem.string() + "' -out '" +
        secret.string() + "'");
    std::ifstream in(secret, std::ios::binary);
    const Bytes shared((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(shared.size(), 32u);

    std::string out = run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(shared) +
                          " -kdfopt salt:brisko-t4 -kdfopt info:session HKDF");
    std::string expected;  // printed as "2B:AC:..."
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));

    EXPECT_EQ(to_hex(derive_key(mine, theirs.public_b64())), expected);
    EXPECT_EQ(to_hex(derive_key(theirs, mine.public_b64())), expected);
}

TEST(SessionKeys, FreshPairsAgreeAndPublicTextIsBase64Of32Bytes) {
    const KeyPair a = make_keys();
    const KeyPair b = make_keys();
    for (const auto* kp : {&a, &b}) {
        EXPECT_EQ(kp->pub_b64.size(), 44u);
        EXPECT_EQ(kp->pub_b64.back(), '=');
        const Bytes raw = base64_decode(kp->pub_b64);
        const auto expected = kp->priv.public_raw();
        EXPECT_EQ(raw, Bytes(expected.begin(), expected.end()));
    }
    EXPECT_NE(a.pub_b64, b.pub_b64);
    EXPECT_EQ(derive_key(a.priv, b.pub_b64), derive_key(b.priv, a.pub_b64));
}

TEST(SessionKeys, UnusablePeerKeysRaise) {
    const KeyPair kp = make_keys();
    const std::array<std::uint8_t, 32> zero{};
    const std::string bad[] = {
        "",
        "not base64 at all!",
        base64_encode(Bytes(31, 7)),
        base64_encode(Bytes(33, 7)),
        " " + kp.pub_b64,
        kp.pub_b64.substr(0, 43),
        base64_encode(zero),  // a low-order point: the shared secret would be all zeros
    };
    for (const auto& peer : bad) EXPECT_THROW(derive_key(kp.priv, peer), SealError) << peer;
}

TEST(SealedBlobs, RoundTripWith28BytesOverhead) {
    const SessionKey key = random_session_key();
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 1u << 20}) {
        Bytes pt(size);
        if (size) RAND_bytes(pt.data(), static_cast<int>(size));
        for (const Bytes& blob : {encrypt(key, pt), seal_message(key, pt)}) {
            ASSERT_EQ(blob.size(), size + 28);
            EXPECT_EQ(decrypt(key, blob), pt);
        }
    }
    const Bytes pt = bytes_of(R"({"t": "mm", "x": 0.5, "y": 0.25})");
    EXPECT_NE(encrypt(key, pt), encrypt(key, pt));  // fresh nonce every time
}

TEST(SealedBlobs, AlteredOrForeignBlobsRaise) {
    const SessionKey key = random_session_key();
    const Bytes blob = encrypt(key, bytes_of("sealed screen frame"));
    for (std::size_t i = 0; i < blob.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x80}) {
            Bytes bad = blob;
            bad[i] ^= flip;
            EXPECT_THROW(decrypt(key, bad), SealError) << "byte " << i;
        }
    }
    SessionKey other = key;
    other[0] ^= 1;
    EXPECT_THROW(decrypt(other, blob), SealError);

    Bytes cut = blob;
    cut.pop_back();
    EXPECT_THROW(decrypt(key, cut), SealError);
    for (std::size_t n = 0; n < 28; ++n) EXPECT_THROW(decrypt(key, Bytes(n, 0)), SealError) << n;
}

TEST(SealedBlobs, SealedMessagesNeverLookLikeFileChunks) {
    const SessionKey key = random_session_key();
    const Bytes pt = bytes_of(R"({"t": "kd", "key": "a"})");
    int plain_marker = 0;
    for (int i = 0; i < 20000; ++i) {
        const Bytes blob = seal_message(key, pt);
        ASSERT_NE(blob[0], 0x46);
        if (encrypt(key, pt)[0] == 0x46) ++plain_marker;
    }
    // encrypt keeps a uniform nonce (about 78 in 20000 start with 0x46).
    EXPECT_GT(plain_marker, 0);
}

TEST(Base64, FollowsTheStandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), text);
        EXPECT_EQ(base64_decode(text), bytes_of(plain));
    }
    for (const std::string bad :
         {"Zg=", "Zg", "Z===", "====", "=Zg=", "Zm=v", "Zg==Zg==", "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_", "Zh==", "Zm9="})
        EXPECT_THROW(base64_decode(bad), SealError) << bad;
}

}  // namespace
}  // namespace tovrel
