// Stored forms of passwords.
//
// The current form is a salted slow hash in one self-describing text:
//   "pbkdf2_sha256$<iterations>$<salt, hex>$<PBKDF2-HMAC-SHA256, hex>"
// with a random 16-byte salt and a 32-byte key. The older form, 32 lower-case hex digits of the
// plain MD5 digest, is still recognised so that such accounts can log in once and be upgraded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cf {

inline constexpr std::int64_t kDefaultPbkdf2Iterations = 600000;

// MD5 digest (RFC 1321) of the UTF-8 bytes of `password`, as 32 lower-case hex digits.
std::string generate_md5(std::string_view password);

// The iteration count for new hashes: the environment variable TAVREL_PBKDF2_ITERATIONS when it
// is set (a whole number from 1 to 100,000,000), else kDefaultPbkdf2Iterations. Read at each call.
// Throws std::runtime_error for a value that is not such a number.
std::int64_t pbkdf2_iterations();

// PBKDF2-HMAC-SHA256 of `password` over `salt`, `key_length` bytes, as lower-case hex.
std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, std::int64_t iterations,
                              std::size_t key_length = 32);

// A new stored form of `password` with a fresh random salt and `iterations` rounds
// (pbkdf2_iterations() when 0). Throws std::runtime_error when no random bytes can be had.
std::string hash_password(std::string_view password, std::int64_t iterations = 0);

enum class PasswordCheck {
    NoMatch,
    Match,        // the stored form is the current one
    MatchLegacy,  // the stored form is the old MD5 digest: store hash_password() in its place
};

// Checks `password` against a stored form, comparing digests in constant time. A stored text
// that is neither form (an upper-case digest included) matches no password.
PasswordCheck verify_password(std::string_view stored, std::string_view password);

// True when `stored` is a well-formed salted hash, so that checking a password against it runs
// the slow derivation.
bool is_salted_hash(std::string_view stored);

// Checks `password` against a salted hash made once per process (with a random password, at the
// iteration count in force at the first call) and discards the result. A login that has no salted
// hash to check against calls it, so that refusing an unknown name costs what refusing a wrong
// password costs.
void verify_dummy_password(std::string_view password);
// How many times verify_dummy_password has run in this process.
std::uint64_t dummy_verification_count() noexcept;

}  // namespace cf
