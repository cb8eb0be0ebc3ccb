/*
 * Stores passwords as "pbkdf2_sha256$iterations$salt$key", with a 16-byte random salt and both
 * salt and key in lower-case hex. It checks a password against that form or against a legacy
 * 32-digit MD5 hex, comparing with CRYPTO_memcmp. The iteration count comes from the caller, else
 * TAVREL_PBKDF2_ITERATIONS, else kDefaultPbkdf2Iterations. verify_dummy_password runs a full check
 * against a hash made once per process from a random secret, and counts its calls.
 */
#include "common/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace cf {

namespace {

constexpr std::string_view kScheme = "pbkdf2_sha256";
// Upper bound for any iteration count, stored or configured; it also fits the int that
// PKCS5_PBKDF2_HMAC takes.
constexpr std::int64_t kMaxIterations = 100000000;
constexpr std::size_t kSaltBytes = 16;

std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Upper-case digits are refused, so a stored hash written with them does not parse.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case hex digits only, an even number of them.
bool from_hex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (hex_value(c) < 0) return false;
    return true;
}

// A length difference returns at once; only inputs of equal length have their bytes compared in
// constant time.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::int64_t> parse_count(std::string_view s) {
    std::int64_t v = 0;
    // Signs are refused before from_chars, which would accept '-'; leading zeros pass, so "007"
    // reads as 7.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits and the value must lie from 1 to kMaxIterations, so "0" and
    // "12x" are refused.
    if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > kMaxIterations) return std::nullopt;
    return v;
}

}  // namespace

std::string generate_md5(std::string_view password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(password.data(), password.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    // MD5 gives 16 bytes, so the result is 32 hex digits, the length verify_password looks for.
    return to_hex(md, len);
}

std::int64_t pbkdf2_iterations() {
    const char* env = std::getenv("TAVREL_PBKDF2_ITERATIONS");
    // An unset variable gives the default, but a set one that fails parse_count throws rather than
    // falling back.
    if (env == nullptr) return kDefaultPbkdf2Iterations;
    if (auto v = parse_count(env)) return *v;
    throw std::runtime_error(std::string("TAVREL_PBKDF2_ITERATIONS must be a whole number from 1 to ") +
                             std::to_string(kMaxIterations) + ", not \"" + env + "\"");
}

std::string pbkdf2_sha256_hex(std::string_view password, std::string_view salt, std::int64_t iterations,
                              std::size_t key_length) {
    if (iterations < 1 || iterations > kMaxIterations) throw std::invalid_argument("PBKDF2: bad iteration count");
    std::vector<unsigned char> key(key_length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key_length), key.data()) != 1)
        throw std::runtime_error("PBKDF2 key derivation failed");
    return to_hex(key.data(), key.size());
}

std::string hash_password(std::string_view password, std::int64_t iterations) {
    if (iterations == 0) iterations = pbkdf2_iterations();
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for a password salt");
    // The raw salt bytes feed the derivation while the stored form holds their hex;
    // parse_salted_hash decodes that hex back to the same bytes.
    const std::string salt_text(reinterpret_cast<const char*>(salt), sizeof salt);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + to_hex(salt, sizeof salt) + "$" +
           pbkdf2_sha256_hex(password, salt_text, iterations);
}

namespace {

// The parts of a salted hash: "scheme $ iterations $ salt $ key".
struct SaltedHash {
    std::int64_t iterations = 0;
    std::string salt;
    std::string_view key_hex;
    std::size_t key_bytes = 0;
};

std::optional<SaltedHash> parse_salted_hash(std::string_view stored) {
    std::string_view parts[4];
    std::string_view rest = stored;
    // Three splits at '$' and a fourth part with no '$' make exactly four fields; any other count
    // is refused.
    for (int k = 0; k < 3; ++k) {
        const std::size_t d = rest.find('$');
        if (d == std::string_view::npos) return std::nullopt;
        parts[k] = rest.substr(0, d);
        rest.remove_prefix(d + 1);
    }
    parts[3] = rest;
    if (parts[0] != kScheme || parts[3].find('$') != std::string_view::npos) return std::nullopt;
    const auto iterations = parse_count(parts[1]);
    SaltedHash h;
    std::string key;
    if (!iterations || !from_hex(parts[2], h.salt) || h.salt.empty() || !from_hex(parts[3], key) || key.empty() ||
        key.size() > 64 || h.salt.size() > 1024)
        return std::nullopt;
    h.iterations = *iterations;
    // key_hex views into `stored`, so the result is usable only while that text lives.
    h.key_hex = parts[3];
    h.key_bytes = key.size();
    return h;
}

std::atomic<std::uint64_t> g_dummy_verifications{0};

}  // namespace

PasswordCheck verify_password(std::string_view stored, std::string_view password) {
    // Exactly 32 lower-case hex digits mark a legacy MD5 hash, which yields MatchLegacy on
    // success; anything else must be a salted hash.
    if (stored.size() == 32 && is_lower_hex(stored))
        return equal_in_constant_time(stored, generate_md5(password)) ? PasswordCheck::MatchLegacy
                                                                      : PasswordCheck::NoMatch;
    const auto h = parse_salted_hash(stored);
    if (!h) return PasswordCheck::NoMatch;
    // The key is derived at the stored length, so both hex texts have equal length for a correct
    // password.
    const std::string computed = pbkdf2_sha256_hex(password, h->salt, h->iterations, h->key_bytes);
    return equal_in_constant_time(h->key_hex, computed) ? PasswordCheck::Match : PasswordCheck::NoMatch;
}

bool is_salted_hash(std::string_view stored) { return parse_salted_hash(stored).has_value(); }

void verify_dummy_password(std::string_view password) {
    // Built once, on the first call, from a random secret at the configured count, so each dummy
    // check runs the same PBKDF2 work as a real hash at that count.
    static const std::string dummy = [] {
        std::int64_t iterations = kDefaultPbkdf2Iterations;
        try {
            iterations = pbkdf2_iterations();
        } catch (const std::exception&) {
            // A malformed setting is reported where new hashes are made; here the default serves.
        }
        unsigned char secret[kSaltBytes];
        if (RAND_bytes(secret, sizeof secret) != 1) throw std::runtime_error("no random bytes for a password salt");
        return hash_password(to_hex(secret, sizeof secret), iterations);
    }();
    // Relaxed order is enough because the counter is only read as a total.
    g_dummy_verifications.fetch_add(1, std::memory_order_relaxed);
    (void)verify_password(dummy, password);
}

std::uint64_t dummy_verification_count() noexcept { return g_dummy_verifications.load(std::memory_order_relaxed); }

}  // namespace cf
