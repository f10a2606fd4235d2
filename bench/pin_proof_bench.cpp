// What the PIN proof costs each end: the CPU time of the requester's and the target's
// steps (CPace on libsodium's ristretto255, HKDF, the tags), against the X25519 key
// agreement every session already makes. Figures only.
#include <chrono>
#include <cstdio>

#include "core/crypto/pin_proof.hpp"

using namespace tovrel;
using Clock = std::chrono::steady_clock;

// Plays both ends of one exchange in each round, reading the clock between steps so that each step
// can be charged to the end that does it. Both ends must be given the same PIN, ids, public keys
// and dh, or the tags would not agree.
int main() {
    const int rounds = 2000;
    const std::string pub_a = make_keys().pub_b64;
    const KeyPair b = make_keys();
    SessionKey dh{};
    double requester_us = 0, target_us = 0, x25519_us = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        PinProofRequester requester("482913", "111 222 333", "444 555 666", pub_a);
        const std::string opening = requester.opening();
        auto t1 = Clock::now();
        PinProofTarget target(opening, "482913", "111 222 333", "444 555 666", pub_a, b.pub_b64, dh);
        auto t2 = Clock::now();
        const ProofTag ta = requester.reply(target.share(), b.pub_b64, dh);
        auto t3 = Clock::now();
        const bool target_ok = target.confirm(ta);
        auto t4 = Clock::now();
        const bool requester_ok = requester.confirm(target.tag());
        auto t5 = Clock::now();
        // The key agreement timed for comparison. Its result is also the dh that both ends are
        // given in the next round.
        dh = derive_key(b.priv, pub_a);
        auto t6 = Clock::now();
        // The comma operator prints the message and then yields 1 as the exit status. The check
        // comes after t6, so it adds nothing to a timed step.
        if (!target_ok || !requester_ok) return std::puts("proof failed"), 1;
        const auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
        // A step added between two clock readings has to be added to the right sum here.
        requester_us += us(t1 - t0) + us(t3 - t2) + us(t5 - t4);
        target_us += us(t2 - t1) + us(t4 - t3);
        x25519_us += us(t6 - t5);
    }
    std::printf("pin proof, %d rounds, microseconds per round on this machine:\n", rounds);
    std::printf("  requester (opening, reply, tag check): %.1f; target (answer, tag check): %.1f\n",
                requester_us / rounds, target_us / rounds);
    std::printf("  the X25519 agreement and HKDF every session makes anyway: %.1f\n", x25519_us / rounds);
    return 0;
}
