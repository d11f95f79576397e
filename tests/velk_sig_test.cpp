// The signature check's pieces on their own: the crypto seam against published vectors, the manifest reader and the
// key reader on their boundaries, and the check of a signed image fed to the parser in pieces of every kind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/crypto.h"
#include "support/signing.h"
#include "velk/velk_sig.h"

using signing::bytes;

namespace {

bytes hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

void load_crypto()
{
    char why[200];
    ASSERT_EQ(crypto_load(why, sizeof why), 1) << why;
}

TEST(CryptoSeam, Sha256MatchesFips180Vectors)
{
    load_crypto();
    const struct { const char* name; std::string message; size_t repeat; const char* digest; } vectors[] = {
        {"empty", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a, in pieces of 1000", std::string(1000, 'a'), 1000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    sha256_ctx c{};  // one record, started again for every vector
    for (const auto& v : vectors) {
        uint8_t d[KOR_SHA256_SIZE];
        ASSERT_TRUE(sha256_init(&c));
        for (size_t i = 0; i < v.repeat; ++i) ASSERT_TRUE(sha256_update(&c, v.message.data(), v.message.size()));
        ASSERT_TRUE(sha256_final(&c, d));
        EXPECT_EQ(bytes(d, d + sizeof d), hex(v.digest)) << v.name;
    }
    sha256_release(&c);
}

TEST(CryptoSeam, Ed25519MatchesRfc8032Vectors)
{
    load_crypto();
    const struct { const char* name; const char* key; const char* message; const char* signature; } vectors[] = {
        {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
         "5141438e7a100b"},
        {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
         "b00d291612bb0c00"},
        {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
         "c027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const bytes key = hex(v.key), message = hex(v.message), good = hex(v.signature);
        EXPECT_EQ(ed25519_verify(key.data(), message.data(), message.size(), good.data()), 1) << v.name;
        for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {  // R and S, both ends
            bytes bad = good;
            bad[at] ^= 0x01;
            EXPECT_EQ(ed25519_verify(key.data(), message.data(), message.size(), bad.data()), 0) << v.name << " " << at;
        }
        bytes other = message;
        other.push_back(0);
        EXPECT_EQ(ed25519_verify(key.data(), other.data(), other.size(), good.data()), 0) << v.name << " longer message";
    }
}

// A signature part's body as mkvelk makes it: E entries, S signatures.
bytes body_of(uint32_t entries, uint32_t signatures)
{
    signing::parts p(entries + 1, mkvelk::data("d", {}));
    bytes body = mkvelk::manifest_of(p);
    body.push_back(uint8_t(signatures)), body.resize(body.size() + 3 + 72 * signatures, 0);
    return body;
}

TEST(Manifest, ReaderBoundaries)
{
    const bytes full = body_of(19, 4);
    ASSERT_EQ(full.size(), 1676u);
    const struct { const char* name; bytes body; uint8_t algorithm; int result; uint32_t entries = 0, signatures = 0; } rows[] = {
        {"E 19, S 4: the largest", full, 1, VELK_SIG_OK, 19, 4},
        {"E 1, S 0: the smallest", body_of(1, 0), 1, VELK_SIG_OK, 1, 0},
        {"one byte more", [&] { bytes b = full; b.push_back(0); return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"one byte less", bytes(full.begin(), full.end() - 1), 1, VELK_SIG_ERR_MALFORMED},
        {"S 5", [] { bytes b = body_of(3, 5); return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"S 4 counted, 3 present", [] { bytes b = body_of(3, 4); b.resize(b.size() - 72); return b; }(), 1,
         VELK_SIG_ERR_MALFORMED},
        {"E 0", [] { bytes b = body_of(1, 0); b[9] = 0; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"E 20", [] { bytes b = body_of(19, 0); b[9] = 20; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"magic", [] { bytes b = body_of(2, 1); b[7] = '2'; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"algorithm not the header's", body_of(2, 1), 2, VELK_SIG_ERR_MALFORMED},
        {"own index 2", [] { bytes b = body_of(2, 1); b[10] = 2; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"reserved head byte", [] { bytes b = body_of(2, 1); b[15] = 1; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"entry indexes 0, 1", [] { bytes b = body_of(2, 1); b[16 + 72] = 1; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"entry indexes 0, 3", [] { bytes b = body_of(2, 1); b[16 + 72] = 3; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"reserved entry byte", [] { bytes b = body_of(2, 1); b[17] = 1; return b; }(), 1, VELK_SIG_ERR_MALFORMED},
        {"reserved count byte", [] { bytes b = body_of(2, 1); b[16 + 144 + 1] = 1; return b; }(), 1,
         VELK_SIG_ERR_MALFORMED},
        {"shorter than the head", bytes(15, 0), 1, VELK_SIG_ERR_MALFORMED},
        {"no room for the count", [] { bytes b = body_of(2, 0); b.resize(b.size() - 4); return b; }(), 1,
         VELK_SIG_ERR_MALFORMED},
    };
    for (const auto& r : rows) {
        velk_manifest m{};
        std::vector<uint32_t> aligned((r.body.size() + 3) / 4 + 1);  // bodies lie on the 4-byte grid in an image
        std::memcpy(aligned.data(), r.body.data(), r.body.size());
        const auto* at = reinterpret_cast<const uint8_t*>(aligned.data());
        ASSERT_EQ(velk_manifest_parse(at, uint32_t(r.body.size()), r.algorithm, &m), r.result) << r.name;
        if (r.result != VELK_SIG_OK) continue;
        const uint32_t signed_length = 16 + 72 * r.entries;
        EXPECT_EQ(std::tie(m.entry_count, m.signature_count, m.length), std::tie(r.entries, r.signatures, signed_length))
            << r.name;
        const int32_t last = r.entries == 1 ? 0 : int32_t(r.entries);  // part 1 has no entry
        EXPECT_EQ(velk_manifest_entry_of(&m, 1), nullptr);
        EXPECT_EQ(velk_manifest_entry_of(&m, int32_t(r.entries) + 1), nullptr) << r.name;
        ASSERT_NE(velk_manifest_entry_of(&m, last), nullptr) << r.name;
        EXPECT_EQ(velk_manifest_entry_of(&m, last)->index, last) << r.name;
    }
}

// The header of part 1 decides before its body is fetched.
TEST(Manifest, SignaturePartHeader)
{
    const struct { const char* name; uint16_t type; uint8_t algorithm; uint8_t reserved; uint32_t body_length; size_t extra; int result; } rows[] = {
        {"smallest body", 7, 1, 0, 92, 4, VELK_SIG_OK},
        {"largest body", 7, 1, 0, 1676, 4, VELK_SIG_OK},
        {"E 1, S 1", 7, 1, 0, 164, 4, VELK_SIG_OK},
        {"body 91", 7, 1, 0, 91, 4, VELK_SIG_ERR_MALFORMED},
        {"body 93", 7, 1, 0, 93, 4, VELK_SIG_ERR_MALFORMED},
        {"body 1677", 7, 1, 0, 1677, 4, VELK_SIG_ERR_MALFORMED},
        {"body 1748: 24 records", 7, 1, 0, 1748, 4, VELK_SIG_ERR_MALFORMED},
        {"not type 7", 3, 1, 0, 92, 4, VELK_SIG_ERR_NOT_SIGNED},
        {"algorithm 0", 7, 0, 0, 92, 4, VELK_SIG_ERR_ALGORITHM},
        {"algorithm 2 (ECDSA P-256, reserved)", 7, 2, 0, 92, 4, VELK_SIG_ERR_ALGORITHM},
        {"algorithm 255", 7, 255, 0, 92, 4, VELK_SIG_ERR_ALGORITHM},
        {"reserved byte set", 7, 1, 1, 92, 4, VELK_SIG_ERR_MALFORMED},
        {"header of 40 bytes", 7, 1, 0, 92, 8, VELK_SIG_ERR_MALFORMED},
    };
    for (const auto& r : rows) {
        mkvelk::part p = mkvelk::signature("signature", r.algorithm, bytes(r.body_length, 0));
        p.type_id = r.type, p.header_extra.resize(r.extra, 0), p.header_extra[1] = r.reserved;
        bytes laid = mkvelk::part_bytes(p);
        std::vector<uint32_t> aligned(laid.size() / 4 + 1);
        std::memcpy(aligned.data(), laid.data(), laid.size());
        EXPECT_EQ(velk_sig_check_header(reinterpret_cast<const velk_content_header*>(aligned.data())), r.result) << r.name;
    }
}

TEST(Keys, PemAsOpensslWritesItAndNothingElse)
{
    const signing::Key& k = signing::new_key();
    const std::string good = k.pem, body = good.substr(27, 60);  // the one base64 line
    ASSERT_EQ(good, "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n");
    const std::string p256 =  // an ECDSA P-256 key: a public key, but not Ed25519
        "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEy24km06jLISqBG5xL0RCCPb3YIG1\n"
        "x9YxBhv65gPqkWrme4RQ51sXrochOHvCBIekWtrelIbEyCghQ8fxQ007Xg==\n-----END PUBLIC KEY-----\n";
    std::string last_symbol_off = good;  // 'A' + 1 in the symbol before '=': unused bits not zero
    last_symbol_off[27 + 58] = char(last_symbol_off[27 + 58] == 'A' ? 'B' : last_symbol_off[27 + 58] ^ 1);
    const struct { const char* name; std::string pem; bool ok; } rows[] = {
        {"openssl pkey -pubout", good, true},
        {"CRLF line ends", "-----BEGIN PUBLIC KEY-----\r\n" + body + "\r\n-----END PUBLIC KEY-----\r\n", true},
        {"no final line end", good.substr(0, good.size() - 1), true},
        {"base64 over two lines", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 20) + "\n" + body.substr(20) +
                                      "\n-----END PUBLIC KEY-----\n", true},
        {"ECDSA P-256", p256, false},
        {"private key label", "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n", false},
        {"no END line", "-----BEGIN PUBLIC KEY-----\n" + body + "\n", false},
        {"text behind the END line", good + "x", false},
        {"blank inside the base64", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 20) + " " + body.substr(20) +
                                        "\n-----END PUBLIC KEY-----\n", false},
        {"padding missing", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 59) + "\n-----END PUBLIC KEY-----\n", false},
        {"unused bits set", last_symbol_off, false},
        {"a byte more", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 59) + "AA==\n-----END PUBLIC KEY-----\n", false},
        {"empty", "", false},
    };
    for (const auto& r : rows) {
        uint8_t key[KOR_ED25519_KEY_SIZE] = {};
        EXPECT_EQ(velk_key_from_pem(r.pem.data(), r.pem.size(), key) == 1, r.ok) << r.name;
        if (r.ok) { EXPECT_EQ(bytes(key, key + sizeof key), k.pub) << r.name; }
    }
}

// What the check saw of one image: its verdict and the flags it set.
struct Outcome {
    int result = 0;  // of the last step, or of the end
    int part = -1;
    std::vector<int> covered, validated;
};

// The parser and the check fed in pieces of `piece` bytes (0: one piece); skip(k) says whether part k's pending body
// is left out, as the receiver does in range mode, the feed then going on behind it.
Outcome feed(const bytes& image, uint32_t piece, const velk_keyring& ring, const std::function<bool(int)>& skip = {})
{
    std::vector<uint32_t> storage(image.size() / 4 + 2, 0);
    auto* buf = reinterpret_cast<uint8_t*>(storage.data());
    velk_stream_parser p;
    velk_stream_parser_init(&p, buf);
    velk_sig_check c;
    velk_sig_check_init(&c, &ring);
    Outcome o;
    std::memcpy(buf, image.data(), 24);
    EXPECT_EQ(velk_stream_parser_hdr(&p, 24), 1);
    for (uint32_t at = 24; at < image.size() && o.result >= 0 && p.status == 2;) {
        const uint32_t n = piece == 0 || image.size() - at < piece ? uint32_t(image.size() - at) : piece;
        std::memcpy(buf + at, image.data() + at, n);
        EXPECT_GE(velk_stream_parser_next(&p, n), 0);
        at += n;
        o.result = velk_sig_check_step(&c, &p);
        if (o.result >= 0 && skip && p.found_headers == p.found + 1 && skip(p.found)) at = velk_stream_parser_skip(&p);
    }
    if (o.result >= 0) o.result = velk_sig_check_end(&c, &p);
    o.part = c.part;
    for (int k = 0; k < p.found; ++k)
        o.covered.push_back(p.info[k].covered_by_signature), o.validated.push_back(p.info[k].validated_by_signature);
    velk_sig_check_release(&c);
    return o;
}

velk_keyring ring_of(const std::vector<const signing::Key*>& keys)
{
    velk_keyring r{};
    for (const signing::Key* k : keys) {
        std::memcpy(r.keys[r.count].id, k->id.data(), 8), std::memcpy(r.keys[r.count].key, k->pub.data(), 32);
        r.count++;
    }
    return r;
}

// Hashing follows the bytes as they arrive: wherever an image is cut into pieces, the outcome is the same.
TEST(SignatureCheck, SameOutcomeForEveryWayOfCutting)
{
    load_crypto();
    const signing::Release rel({&signing::old_key()});
    signing::parts changed = rel.signed_parts;
    changed[4].body[7000] ^= 0x40;  // CRCs laid out anew: only the manifest sees it
    const velk_keyring ring = ring_of({&signing::old_key()});
    const struct { const char* name; bytes image; int result, part; } rows[] = {
        {"as signed", rel.image(), VELK_SIG_OK, -1},
        {"a root byte changed", mkvelk::build_image(changed), VELK_SIG_ERR_MISMATCH, 4},
    };
    for (const auto& r : rows)
        for (uint32_t piece : {0u, 1u, 3u, 64u, 4096u, 5003u}) {
            const Outcome o = feed(r.image, piece, ring);
            EXPECT_EQ(std::tie(o.result, o.part), std::tie(r.result, r.part)) << r.name << ", pieces of " << piece;
            // Every part found was matched, up to the one refused.
            for (size_t k = 0; k < o.validated.size(); ++k)
                EXPECT_EQ(o.validated[k], int(r.part < 0 || int(k) < r.part)) << r.name << " " << piece << " " << k;
        }
}

// A body left out is matched by its header only: the partition that keeps it is checked later.
TEST(SignatureCheck, LeftOutBodiesAreCoveredNotValidated)
{
    load_crypto();
    const signing::Release rel({&signing::old_key()});
    for (uint32_t piece : {1u, 100u, 4096u}) {
        const Outcome o = feed(rel.image(), piece, ring_of({&signing::old_key()}), [](int k) { return k == 3 || k == 5; });
        EXPECT_EQ(o.result, VELK_SIG_OK) << piece;
        EXPECT_EQ(o.covered, (std::vector<int>{1, 1, 1, 1, 1, 1})) << piece;
        EXPECT_EQ(o.validated, (std::vector<int>{1, 1, 1, 0, 1, 0})) << piece;
    }
}

}  // namespace
