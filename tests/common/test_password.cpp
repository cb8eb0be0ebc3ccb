/*
 * Tests the password helpers: MD5 and PBKDF2-HMAC-SHA256 against fixed digests, the iteration
 * count read from an environment variable, the salted stored form that hash_password writes and
 * verify_password reads back, and which stored forms count as a legacy match or never match. It
 * also covers is_salted_hash and the counter of dummy verifications. Tests that change the
 * variable use the PasswordEnv fixture, so the value the process had before each test is put back
 * afterwards.
 */
#include "common/password.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using cf::PasswordCheck;

TEST(Md5, KnownDigests) {
    EXPECT_EQ(cf::generate_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(cf::generate_md5("admin"), "21232f297a57a5a743894a0e4a801fc3");
    // Non-ASCII input is hashed as its UTF-8 bytes, as written in the source.
    EXPECT_EQ(cf::generate_md5("密码"), "a8105204604a0b11e916f3879aae3b0b");
}

TEST(Pbkdf2, KnownVectors) {
    // PBKDF2-HMAC-SHA256 of "password" over "salt".
    EXPECT_EQ(cf::pbkdf2_sha256_hex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // Counts 1 and 2 give unrelated digests, so a stored form that names the wrong count cannot
    // match, as a case below checks.
    EXPECT_EQ(cf::pbkdf2_sha256_hex("password", "salt", 2),
              "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

// Saves the iteration variable before each test and restores it after, so a value set in one test
// does not leak into the next.
class PasswordEnv : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null when the variable is unset; saved_ then stays empty and TearDown
        // unsets the variable instead of setting it.
        const char* old = std::getenv("TAVREL_PBKDF2_ITERATIONS");
        if (old) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TAVREL_PBKDF2_ITERATIONS", saved_->c_str(), 1);
        else
            ::unsetenv("TAVREL_PBKDF2_ITERATIONS");
    }
    std::optional<std::string> saved_;
};

TEST_F(PasswordEnv, IterationSetting) {
    ::unsetenv("TAVREL_PBKDF2_ITERATIONS");
    // With the variable unset the count falls back to 600000.
    EXPECT_EQ(cf::pbkdf2_iterations(), 600000);
    ::setenv("TAVREL_PBKDF2_ITERATIONS", "1000", 1);
    EXPECT_EQ(cf::pbkdf2_iterations(), 1000);
    // Only plain decimal digits above zero and below a ceiling are accepted: empty text, zero,
    // either sign, trailing letters, exponent form and 100000001 each throw runtime_error.
    for (const char* bad : {"", "0", "-5", "+5", "12x", "1e3", "100000001"}) {
        ::setenv("TAVREL_PBKDF2_ITERATIONS", bad, 1);
        EXPECT_THROW(cf::pbkdf2_iterations(), std::runtime_error) << bad;
    }
}

TEST_F(PasswordEnv, StoredFormIsSaltedAndSelfDescribing) {
    ::setenv("TAVREL_PBKDF2_ITERATIONS", "1000", 1);
    // Each call draws a new salt, so two hashes of one password differ and both still verify.
    const std::string a = cf::hash_password("s3cret");
    const std::string b = cf::hash_password("s3cret");
    EXPECT_NE(a, b) << "a fresh salt every time";
    ASSERT_EQ(a.rfind("pbkdf2_sha256$1000$", 0), 0u) << a;
    // The length is the prefix, 32 characters of salt, one separator and 64 hex characters, the
    // 32-byte SHA-256 digest.
    EXPECT_EQ(a.size(), std::string("pbkdf2_sha256$1000$").size() + 32 + 1 + 64);
    EXPECT_EQ(cf::verify_password(a, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(cf::verify_password(b, "s3cret"), PasswordCheck::Match);
    EXPECT_EQ(cf::verify_password(a, "s3cret "), PasswordCheck::NoMatch);
    // An explicit count overrides the environment and is written into the prefix.
    EXPECT_EQ(cf::verify_password(cf::hash_password("x", 3), "x"), PasswordCheck::Match);
    EXPECT_EQ(cf::hash_password("x", 3).rfind("pbkdf2_sha256$3$", 0), 0u);
}

// MD5 matches only as the exact lowercase digest, reported as MatchLegacy. A PBKDF2 form must name
// sha256, a nonzero count equal to the one used, a non-empty salt in the case it was written in,
// and exactly four fields; anything else, empty and plain text included, is NoMatch.
TEST(PasswordCheck, StoredFormsThatMatchAndThatNeverDo) {
    const std::string md5 = cf::generate_md5("admin");
    std::string upper = md5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string vector1 =
        "pbkdf2_sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
    struct Case {
        std::string stored;
        std::string password;
        PasswordCheck expected;
    };
    const Case cases[] = {
        {md5, "admin", PasswordCheck::MatchLegacy},
        {md5, "Admin", PasswordCheck::NoMatch},
        {upper, "admin", PasswordCheck::NoMatch},  // an upper-case digest never matches
        {md5.substr(1), "admin", PasswordCheck::NoMatch},
        {vector1, "password", PasswordCheck::Match},
        {vector1, "passwore", PasswordCheck::NoMatch},
        {"pbkdf2_sha256$2$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b", "password",
         PasswordCheck::NoMatch},
        {"pbkdf2_sha256$0$73616c74$120fb6cf", "password", PasswordCheck::NoMatch},
        {"pbkdf2_sha256$1$73616C74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b", "password",
         PasswordCheck::NoMatch},
        {"pbkdf2_sha1$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b", "password",
         PasswordCheck::NoMatch},
        {vector1 + "$00", "password", PasswordCheck::NoMatch},
        {"pbkdf2_sha256$1$$120fb6cf", "password", PasswordCheck::NoMatch},
        {"", "", PasswordCheck::NoMatch},
        {"admin", "admin", PasswordCheck::NoMatch},
    };
    for (const Case& c : cases) EXPECT_EQ(cf::verify_password(c.stored, c.password), c.expected) << c.stored;
}

// is_salted_hash holds only for the well-formed PBKDF2 form; a bare MD5 digest, a zero count, an
// empty salt, an extra field and empty text all give false.
TEST(PasswordCheck, OnlyWellFormedSaltedHashesCountAsSalted) {
    const std::string vector1 =
        "pbkdf2_sha256$1$73616c74$120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
    const std::pair<std::string, bool> cases[] = {
        {vector1, true},
        {cf::hash_password("x", 3), true},
        {cf::generate_md5("admin"), false},  // the old digest is checked quickly
        {"pbkdf2_sha256$0$73616c74$120fb6cf", false},
        {"pbkdf2_sha256$1$$120fb6cf", false},
        {vector1 + "$00", false},
        {"", false},
    };
    for (const auto& [stored, salted] : cases) EXPECT_EQ(cf::is_salted_hash(stored), salted) << stored;
}

TEST_F(PasswordEnv, EveryDummyVerificationIsCounted) {
    ::setenv("TAVREL_PBKDF2_ITERATIONS", "1000", 1);
    // The counter is process-wide and may already be nonzero, so the test compares against the
    // value read first; each call adds one, an empty guess included.
    const std::uint64_t before = cf::dummy_verification_count();
    cf::verify_dummy_password("guess");
    cf::verify_dummy_password("");
    EXPECT_EQ(cf::dummy_verification_count(), before + 2);
}

}  // namespace
