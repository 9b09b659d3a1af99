#pragma once

#include "core/net/connection.h"
#include "core/stream/fanout.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace lantern {

// An Icecast server's mount the station is sent to as a source, from a URL
// icecast://[USER:]PASSWORD@HOST[:PORT]/MOUNT or http:// or https:// with the
// same parts.
struct RelayTarget {
    std::string user = "source";
    std::string password;
    std::string host;
    std::uint16_t port = 8000; // 443 for https
    bool secure = false;       // over TLS (https)
    std::string mount;         // begins with '/'

    // Where listeners play the mount: the same server and mount, over https
    // when the station sends over https.
    std::string listenURL() const;
    // The URL without its password, fit to show and to keep in settings.
    std::string withoutPassword() const;
};

// The target a relay URL names, or why it names none (in the user's words).
// The password may be missing: the caller adds the one it keeps.
std::variant<RelayTarget, std::string> parseRelayURL(std::string_view url);

// Sends what the fan-out publishes to an Icecast server as a source, from a
// thread of its own: a slow or stalled server holds up nothing but this relay,
// whose place in the fan-out drops the audio it cannot take. It reconnects
// with back-off when the server cannot be reached, the connection is lost or
// the mount is taken; after a refused password or an https server whose
// certificate is not trusted (the password is never sent) it waits a minute. It keeps
// the mount's title with the audio it sends, and reads how many listen there:
// both on connections and a thread of their own, each bounded in time, so a
// server slow to answer them never holds the audio.
class Relay {
public:
    enum class State { connecting, relaying, retrying, refused, untrusted };
    struct Report {
        State state = State::connecting;
        std::string detail;                   // what the server or the network said, for the log
        std::optional<std::size_t> listeners; // at the mount, while relaying
        // Seconds of audio the server gives a listener at once, as measured.
        std::optional<double> burst;
    };
    struct Source {
        std::string name;
        int bitrate = 192; // kbit/s
        int channels = 2;
        int sampleRate = 48000;
        // The title of what played at a moment ("Artist - Title").
        std::function<std::optional<std::string>(Chunk::Clock::time_point)> titleAt;
    };
    // Seconds between tries after failures in a row, the last repeating.
    static constexpr std::array<int, 5> backoff{1, 2, 5, 10, 30};
    static constexpr std::chrono::seconds afterRefusal{60};

    // Starts at once; `report` is called on the relay's thread at each change.
    Relay(std::shared_ptr<Fanout> fanout, RelayTarget target, Source source,
          std::function<void(const Report&)> report);
    // Stops and waits for the relay's thread, at most a few seconds.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

private:
    enum class Ended { stopped, unreachable, lost, taken, refused, untrusted };

    void run();
    // The title updates and the listener counts, while relaying.
    void runAside();
    Ended session(std::string& detail);
    bool relay(Connection& connection, std::string& detail);
    // A connection to the server (over TLS for https), or null with `error`.
    std::unique_ptr<Connection> connect(std::string& error, bool* untrusted = nullptr);
    void say(State state, std::string detail);
    // Waits `time` unless stopped first; false when stopped.
    bool pause(std::chrono::milliseconds time);
    // Has the mount's title changed to `title` (soon, aside).
    void wantTitle(std::string title);
    // Reports what was counted aside since the last report, if anything.
    void reportCount();
    void updateTitle(const std::string& title);
    std::optional<std::size_t> countListeners();
    std::optional<double> measureBurst();

    const std::shared_ptr<Fanout> fanout_;
    const RelayTarget target_;
    const std::string credentials_; // the Authorization header's value
    // Trusts the system's authorities; null for a plain server.
    const TLSContext tls_;
    const Source source_;
    const std::function<void(const Report&)> report_;
    Report last_;
    std::uint64_t sessions_ = 0; // relaying sessions so far
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    // Shared with the thread aside, under mutex_: whether a session relays
    // now, the title it is to set, and what it counted for this session.
    struct Aside {
        std::uint64_t session = 0; // 0: not relaying
        std::optional<std::string> title;
        std::optional<std::size_t> listeners;
        std::optional<double> burst;
        bool counted = false; // not yet reported
    } aside_;
    std::condition_variable asideWake_;
    std::thread thread_;
    std::thread asideThread_;
};

} // namespace lantern
