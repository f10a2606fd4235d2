#pragma once
// One client end's session behaviour, for every front end: the relay loop's events,
// pairing by ID and PIN, the roles, the control messages, the binary channel's routing,
// screen sharing, input both ways, and, where the front end switches them on, chat,
// file transfer and the clipboard. A front end calls the operations below and learns of
// every change from the events (session_events.hpp); it never sends on the relay itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/codec/screen_jpeg.hpp"
#include "core/protocol/video_offer.hpp"
#include "core/base/worker_threads.hpp"
#include "core/crypto/pin_proof.hpp"
#include "core/crypto/seal.hpp"
#include "core/net/relay_link.hpp"
#include "core/session/clipboard_share.hpp"
#include "core/session/file_receiver.hpp"
#include "core/session/frame_window.hpp"
#include "core/session/video_inbox.hpp"
#include "core/session/session_events.hpp"
#include "core/session/session_fields.hpp"
#include "core/session/session_options.hpp"
#include "core/share/input_applier.hpp"

namespace tovrel {

// An operation that needs the relay loop, called before start() has made it.
class SessionNotStarted : public std::runtime_error {
public:
    SessionNotStarted() : std::runtime_error("the session is not started") {}
};

class Session {
public:
    Session(Creds creds, EventCallback on_event, SessionOptions options = {});
    // Ends the relay loop and waits for the session's own threads (share loops, file
    // workers). The thread inside start() must have returned (or be joined by the front
    // end) before the object goes.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Calls on_event on this thread; a failing callback is ignored.
    void emit(const Json& ev);

    // Runs the relay loop on the calling thread until `running` is cleared; raises what
    // escapes the loop.
    void start();

    // ---- operations; the first three raise SessionNotStarted before start() has made
    // the event loop ----
    // Records the target, reports "connecting", then asks the relay. The PIN itself never
    // goes out: the request opens a PIN proof (CPace) that the target answers. Only with
    // `pin_in_clear`, for a target too old to prove it, does the PIN travel in the connect
    // message as it used to; such a session is reported as the less protected kind.
    void connect_to(const std::string& target, const std::string& pin, bool pin_in_clear = false);
    // Refuses, or derives the session key and only then accepts, becomes controlled and
    // starts sharing. A key that cannot be derived refuses the request and raises; so does
    // an accept with no request waiting (none came, it was answered, or a reset withdrew it).
    void answer(bool ok);
    void end();
    // Draws a new PIN: requests with the old one are refused from now on, the count of
    // wrong-PIN refusals starts again and the relay forgets its own. Reports "new-pin".
    void new_pin();
    // Sealed and submitted only while viewing; raises when ev cannot be written as JSON.
    void send_input(const Json& ev);
    // Takes the newest received frame, leaving the slot empty. With video decoding on,
    // video frames come first, oldest first, each once (take_video_frame).
    std::optional<Bytes> get_frame();
    // Takes only the latest-frame slot (JPEG frames), for a front end that takes video
    // frames with take_video_frame.
    std::optional<Bytes> take_latest_frame() { return frames_.take(); }

    // ---- video (options.video) ----
    // The oldest received video frame waiting for the decoder: its plaintext, whose header
    // parses (video_frame.hpp). In order; a frame that could not follow was dropped.
    std::optional<Bytes> take_video_frame();
    // The viewer asks the sharing end for a key frame (a new window to draw in); the video
    // frames until it comes are dropped.
    void request_key_frame();
    // The front end's decoder refused a frame: as request_key_frame, at most twice a second.
    void video_refused();
    // Whether this end takes video frames as the viewer, from the next session on
    // (options.video.decode at the start).
    void set_video_decoding(bool on) { video_decode_ = on; }
    bool video_decoding() const { return video_decode_; }
    // The codec the share loop streams in to this peer; none means JPEG.
    std::optional<video::Codec> video_codec() const;
    // The viewer shows the picture in `width` x `height` pixels (its window settled at a
    // new size): the sharing end streams no larger. Said to the peer when it changes, and
    // at the start of each session with video; sides out of range are not said.
    void show_area(int width, int height);
    // What the peer's viewer said it shows, this session.
    std::optional<sealed::ViewArea> peer_view_area() const;

    // ---- chat (features.chat) ----
    // The text's first 2000 code points as a chat control message, session or not.
    void send_chat(std::string_view text);

    // ---- files (features.files) ----
    // Keyed, with a peer this end asked for: there is someone to send a file to.
    bool can_send_file() const;
    // Announces the file and sends it in sealed chunks on a worker thread, which reports
    // progress and writes its failure to the standard error output.
    void send_file(const std::filesystem::path& path);

    // ---- clipboard (features.clipboard) ----
    // The user's switch, on by default: off, no clipboard text is sent or applied.
    void set_clipboard_sharing(bool on) { clipboard_.set_on(on); }
    bool clipboard_sharing() const { return clipboard_.on(); }

    // ---- state, each read as one whole value ----
    const Creds& creds() const { return creds_; }
    std::string my_pin() const;
    // Requests refused for a wrong PIN since the last session began or the PIN changed.
    unsigned wrong_pins() const;
    std::string device_id() const { return link_.device_id(); }
    std::string my_pub() const { return link_.my_pub(); }
    std::optional<std::string> peer_pub() const { return fields_.peer_pub(); }
    std::optional<SessionKey> key() const { return fields_.key(); }
    std::optional<std::string> role() const { return fields_.role(); }
    std::optional<std::string> peer_id() const { return fields_.peer_id(); }
    bool has_loop() const { return link_.has_loop(); }
    bool has_injector() const { return input_.has_injector(); }
    // Keyed as the viewer while the loop runs: the viewer's frames are worth drawing.
    bool viewing() const;

    // Never cleared by the session itself; clearing lets the current cycle end on its own.
    bool running() const { return link_.running(); }
    void set_running(bool on) { link_.set_running(on); }
    // Clears `running` and ends the relay loop and the share loops now.
    void shutdown() { link_.shutdown(); }

private:
    friend struct SessionTestAccess;  // tests feed the handlers what a relay never sends

    // The latest-frame slot: only the newest received frame waits; taking empties it.
    class FrameSlot {
    public:
        void put(Bytes frame);
        std::optional<Bytes> take();

    private:
        std::mutex mu_;
        std::optional<Bytes> frame_;
    };

    RelayHooks relay_hooks();
    void require_loop() const;
    void reset();

    // control messages (network thread)
    void on_control(const Json& msg);
    void on_incoming(const Json& msg);
    void on_accepted();
    void on_failed_request(const Json& note_text);
    // The PIN proof (session_proof.cpp).
    void on_proof_opening(const std::string& from, const std::string& opening);
    void on_pake(const Json& msg);
    // The proven key of the request this end made, or of the one it answers; none when
    // that request went without a proof.
    struct Proven {
        SessionKey key;
        std::string peer_pub;
    };
    std::optional<Proven> proven_request() const;
    std::optional<Proven> take_proven_answer();
    // Confirmed by neither end yet, though this end asked with a proof.
    bool request_unproven() const;
    void refuse_wrong_pin();
    void clear_wrong_pins();
    std::string code_with(const std::string& peer_pub) const;

    // the binary channel (network thread)
    void on_media(const Bytes& msg);
    // An input event, chat line or clipboard message this end takes; false for an object
    // of any other kind, which is ignored.
    bool take_sealed_message(const Json& v);
    void acknowledge_frame(const Bytes& sealed_frame);

    // sharing
    bool sharing() const;
    void share_screen();

    // chat and files
    void on_chat(const Json& msg);
    void on_sealed_chat(const Json& v);
    void on_file_meta(const Json& msg);
    void on_file_chunk(const Bytes& msg);
    void send_file_worker(const std::filesystem::path& path, const std::string& name, const std::string& fid,
                          std::uint64_t size);

    // Both ends, when the session has its key; the session's clipboard traffic starts.
    void begin_clipboard();
    // Both ends, when the session has its key: what video this end takes and makes.
    void begin_video();
    void take_video_offer(const Json& v);
    // The share loop's video frame, when the peer decodes video; false when it sent none.
    struct VideoShare;
    bool share_video(VideoShare& v, ShareCapture& capture, video::Codec codec, bool changed);
    // Sealed with the session's key and submitted; nothing without a key.
    void send_sealed(const Json& message);

    Creds creds_;
    EventCallback on_event_;
    SessionOptions options_;
    // The PIN proofs: of the request this end made (kept until reset, so a repeated
    // accepted gets the same key) and of the one it answers.
    struct Asking {
        std::unique_ptr<PinProofRequester> proof;  // null: the PIN went in the clear
        enum class Step { opened, tagged, confirmed } step = Step::opened;
        std::string target_pub;  // the target's public key, as its proof gave it
    };
    struct Asked {
        std::unique_ptr<PinProofTarget> proof;
        std::string from;
        bool confirmed = false;
    };
    mutable std::mutex proof_mu_;  // after turn_mu_ when both are held
    std::optional<Asking> asking_;
    std::optional<Asked> asked_;
    mutable std::mutex pin_mu_;  // guards the two below
    std::string my_pin_;
    unsigned wrong_pins_ = 0;
    // One change of the session at a time: an answer and a reset never interleave, so an
    // accept racing the peer's end never leaves this end controlled after the reset.
    std::mutex turn_mu_;
    SessionFields fields_;
    FrameSlot frames_;
    VideoInbox video_in_;
    mutable std::mutex video_mu_;
    std::optional<sealed::VideoOffer> peer_video_;  // what the peer said it takes, this session
    std::optional<sealed::ViewArea> peer_view_;     // the area its viewer shows, this session
    std::optional<sealed::ViewArea> my_view_;       // the area this viewer shows
    std::optional<sealed::ViewArea> my_view_said_;  // and what this session was told of it
    std::atomic<bool> key_frame_asked_{false};
    std::atomic<bool> video_decode_{options_.video.decode};
    std::atomic<bool> video_decode_session_{false};  // what this session's offer said
    // Frames shared and not yet acknowledged by the viewer; the share loop's, fed by acks.
    FrameWindow sent_frames_{{.period = options_.share_period}};
    InputApplier input_;
    FileReceiver incoming_files_;
    RelayLink link_;
    ClipboardShare clipboard_;  // after the link it sends on
    WorkerThreads workers_;     // declared last: joined before the rest goes
};

// Six decimal digits, 100000 to 999999, from the system's secure random source.
std::string draw_pin();

}  // namespace tovrel
