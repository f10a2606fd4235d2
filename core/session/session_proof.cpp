// Session: the PIN proof of a request (core/crypto/pin_proof.hpp). The target answers the
// requester's opening and shows the request to its user only once the requester's tag
// confirms the PIN; a tag that does not is a wrong PIN, refused and counted as one.
#include <optional>
#include <utility>

#include "core/crypto/cpace.hpp"
#include "core/protocol/pake_message.hpp"
#include "core/wire/control_messages.hpp"
#include "core/session/session.hpp"

namespace tovrel {
namespace {

const char* const refused_text = "อีกฝ่ายปฏิเสธการเชื่อมต่อ";

}  // namespace

void Session::on_proof_opening(const std::string& from, const std::string& opening) {
    // The relay passes the requester's key on before the request. The proof covers it, so
    // a key that is not the requester's fails the proof like a wrong PIN.
    const auto requester_pub = fields_.peer_pub();
    std::unique_ptr<PinProofTarget> proof;
    try {
        if (!requester_pub) throw SealError("no public key from the requester");
        proof = std::make_unique<PinProofTarget>(opening, my_pin(), from, link_.device_id(), *requester_pub,
                                                 link_.my_pub(), link_.derive(*requester_pub));
    } catch (const std::exception&) {
        return refuse_wrong_pin();
    }
    const Json reply = control::pake_share(proof->share(), link_.my_pub());
    {
        std::lock_guard lock(proof_mu_);
        asked_ = Asked{.proof = std::move(proof), .from = from, .confirmed = false};
    }
    link_.send_text(reply);
}

void Session::on_pake(const Json& msg) {
    enum class Next { nothing, refuse, fail_request, show_request } next = Next::nothing;
    std::string from;
    {
        std::lock_guard lock(proof_mu_);
        if (asked_ && !asked_->confirmed) {
            // The target: the requester's tag decides, once.
            const auto ta = control::read_pake_tag(msg);
            if (ta && asked_->proof->confirm(*ta)) {
                asked_->confirmed = true;
                from = asked_->from;
                link_.send_text(control::pake_tag(asked_->proof->tag()));
                next = Next::show_request;
            } else {
                asked_.reset();
                next = Next::refuse;
            }
        } else if (asking_ && asking_->proof && asking_->step == Asking::Step::opened) {
            // The requester: the target's point and key. Whatever comes, this end commits its
            // one guess with a tag now; one it cannot compute is all zeros, which no proof
            // gives, so the target counts it as the wrong PIN it amounts to.
            ProofTag ta{};
            if (const auto share = control::read_pake_share(msg)) {
                try {
                    ta = asking_->proof->reply(share->y, share->pub, link_.derive(share->pub));
                    asking_->target_pub = share->pub;
                } catch (const std::exception&) {
                    ta = ProofTag{};
                }
            }
            asking_->step = Asking::Step::tagged;
            link_.send_text(control::pake_tag(ta));
        } else if (asking_ && asking_->proof && asking_->step == Asking::Step::tagged) {
            const auto tb = control::read_pake_tag(msg);
            if (tb && asking_->proof->confirm(*tb))
                asking_->step = Asking::Step::confirmed;
            else
                next = Next::fail_request;
        }
        // Anything else fits no step of a proof running here: ignored.
    }
    switch (next) {
        case Next::nothing: break;
        case Next::refuse: refuse_wrong_pin(); break;
        case Next::fail_request:
            // The target's tag does not hold: to this user it is a refusal like a wrong PIN.
            link_.send_text(Json{{control::type, control::end}});
            on_failed_request(refused_text);
            break;
        case Next::show_request:
            if (options_.remember_requester) fields_.set_peer_id(from);
            fields_.expect_answer();
            emit(Json{{event::name, event::incoming}, {"from", from}, {"pake", true}});
            break;
    }
}

std::optional<Session::Proven> Session::proven_request() const {
    std::lock_guard lock(proof_mu_);
    if (!asking_ || !asking_->proof || asking_->step != Asking::Step::confirmed) return std::nullopt;
    return Proven{*asking_->proof->key(), asking_->target_pub};
}

std::optional<Session::Proven> Session::take_proven_answer() {
    std::lock_guard lock(proof_mu_);
    std::optional<Asked> asked = std::exchange(asked_, std::nullopt);
    if (!asked || !asked->confirmed) return std::nullopt;
    const auto pub = fields_.peer_pub();
    return Proven{asked->proof->key(), pub.value_or("")};
}

bool Session::request_unproven() const {
    std::lock_guard lock(proof_mu_);
    return asking_ && asking_->proof && asking_->step != Asking::Step::confirmed;
}

}  // namespace tovrel
