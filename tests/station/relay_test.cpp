// The station relayed to a real Icecast server (Debian's icecast2): what its
// listeners hear and see, and faults on the way that the station's own
// listeners never notice.
#include "core/system/child_process.h"
#include "link/keychain.h"
#include "station/playing_station.h"
#include "support/icecast.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lantern::test {
namespace {

const std::vector<std::string> tracks{"Harbour Lights|The Gulls|Low Tide|",
                                      "Night Ferry|The Gulls|Low Tide|"};

// Relays the station in `home` to `url` from now on, as a user sets it: the
// password on standard input.
ChildResult setRelay(const QTemporaryDir& home, const std::string& url,
                     const std::string& password) {
    ChildOptions options;
    options.input = password + "\n";
    options.pipeOutput = options.pipeError = true;
    options.environment = {"XDG_DATA_HOME=" + home.filePath("data").toStdString(),
                           "XDG_CONFIG_HOME=" + home.filePath("config").toStdString(),
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    return runChild({LANTERN_FM, "--set-relay=" + url}, 20s, options);
}

std::function<void(const QTemporaryDir&)> relayTo(std::uint16_t port, const std::string& password) {
    return [port, password](const QTemporaryDir& home) {
        const auto set =
            setRelay(home, "icecast://127.0.0.1:" + std::to_string(port) + "/live", password);
        EXPECT_EQ(set.status, 0) << set.error;
    };
}

// Icecast carries the station under its name at real time with its titles,
// its listeners count at the station, and after a crash of the server the
// mount comes back by itself while the station's own listener plays on.
TEST(Relay, IcecastCarriesTheStationAndComesBackAfterACrash) {
    Icecast icecast;
    ASSERT_TRUE(icecast.ready()) << "icecast2 did not answer";
    EXPECT_EQ(
        runProgram({LANTERN_FM, "--relayURL=icecast://source:hackme@127.0.0.1:1/live"}).status, 2)
        << "a password was taken from a command line";
    PlayingStation station(tracks, {}, relayTo(icecast.port(), "hackme"));
    ASSERT_NE(station.port, 0);
    ASSERT_TRUE(eventually([&] { return icecast.mounts().contains("/live"); }, 15s)) << "no mount";
    EXPECT_EQ(icecast.mounts()["/live"].value("server_name", ""), "Attic Waves");

    StreamEar there(icecast.port(), "/live");
    ASSERT_TRUE(there.waitForAudio());
    there.listen(3s);
    const auto from = StreamEar::now();
    there.listen(8s);
    // Real time, or faster while the rest of Icecast's burst (2.7 s) arrives
    // on a busy machine; never slower.
    const auto pace = there.pace(from, StreamEar::now());
    EXPECT_GE(pace, 0.9) << "Icecast's listener fell behind";
    EXPECT_LE(pace, 1.35) << "more than the station sent";
    QTemporaryDir scratch;
    const auto heard = there.heard(scratch.filePath("there.aac"), from, StreamEar::now());
    EXPECT_TRUE(sounds(heard, 8000, 440)) << "Icecast's listeners do not hear the source";
    const auto listenURL = "http://127.0.0.1:" + std::to_string(icecast.port()) + "/live";
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = nowRecord(station.port);
            return now.value("listeners", 0) == 1 && now.value("relay", "") == listenURL;
        },
        15s))
        << nowRecord(station.port).dump();

    // The title Icecast holds for the mount, which it gives its listeners.
    const auto shows = [&](const std::string& title, std::chrono::seconds wait) {
        return eventually(
            [&] {
                const auto mount = icecast.mounts().value("/live", nlohmann::json::object());
                return mount.value("title", "") == title;
            },
            wait);
    };
    EXPECT_TRUE(shows("The Gulls - Harbour Lights", 10s));
    runProgram({"dbus-send", "--session", "--print-reply",
                "--dest=org.mpris.MediaPlayer2.playertone", "/org/mpris/MediaPlayer2",
                "org.mpris.MediaPlayer2.Player.Next"});
    EXPECT_TRUE(shows("The Gulls - Night Ferry", 15s)) << "the change did not reach Icecast";

    StreamEar here(station.port, "/stream?k=pw&l=here");
    ASSERT_TRUE(here.waitForAudio());
    here.listen(1s);
    // The local listener keeps reading all the while.
    const auto listening = [&](auto done, std::chrono::seconds wait) {
        return eventually(
            [&] {
                here.listen(100ms);
                return done();
            },
            wait);
    };
    const auto crash = StreamEar::now();
    icecast.kill();
    EXPECT_TRUE(listening([&] { return !nowRecord(station.port).contains("relay"); }, 5s));
    here.listen(3s);
    icecast.start();
    EXPECT_TRUE(listening([&] { return icecast.mounts().contains("/live"); }, 20s))
        << "the mount did not come back";
    here.listen(1s);
    EXPECT_NEAR(here.pace(crash, StreamEar::now()), 1.0, 0.15) << "the local listener noticed";
    EXPECT_LT(here.longestGap(crash), 1s);
}

// Over https the station sends only to the server its address names, with a
// certificate the system trusts: the right certificate for another name gets
// nothing (no password, no audio) and is said; the right name carries the
// station, and listeners are sent to it over https too.
TEST(Relay, AnHttpsServerGetsTheStationOnlyWithItsOwnCertificate) {
    Icecast icecast(Icecast::Tls::on);
    ASSERT_TRUE(icecast.ready()) << "icecast2 did not answer";
    ::setenv("SSL_CERT_FILE", icecast.certificate().c_str(), 1);
    const auto over = [&](const std::string& host) {
        return
            [url = "https://" + host + ":" + std::to_string(icecast.tlsPort()) + "/live"](
                const QTemporaryDir& home) { EXPECT_EQ(setRelay(home, url, "hackme").status, 0); };
    };
    {
        PlayingStation elsewhere(tracks, {}, over("127.0.0.1")); // the certificate names localhost
        EXPECT_TRUE(elsewhere.station->line(
            "The relay server's certificate isn't trusted \u2014 nothing was sent", 15s));
        EXPECT_FALSE(icecast.mounts().contains("/live"));
    }
    PlayingStation station(tracks, {}, over("localhost"));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(eventually([&] { return icecast.mounts().contains("/live"); }, 15s)) << "no mount";
    StreamEar there(icecast.port(), "/live");
    EXPECT_TRUE(there.waitForAudio());
    EXPECT_TRUE(eventually([&] {
        return nowRecord(station.port).value("relay", "") ==
               "https://localhost:" + std::to_string(icecast.tlsPort()) + "/live";
    }));
}

// An Icecast stand-in on 127.0.0.1: refuses PUT as older servers do, takes
// SOURCE, then reads the audio (counting it) or never reads again; any other
// request (the status page, a title) is held and never answered.
class StandIn {
public:
    explicit StandIn(bool reads) : reads_(reads) {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listening_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listening_, 8);
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandIn() {
        stopping_ = true;
        thread_.join();
    }
    std::string sourceHead() {
        std::lock_guard lock(mutex_);
        return sourceHead_;
    }
    std::size_t audio() const { return audio_.load(); }
    std::uint16_t port = 0;

private:
    void serve() {
        std::vector<std::pair<int, std::string>> heads; // connections still sending their head
        std::vector<int> held;
        int source = -1;
        while (!stopping_) {
            std::vector<pollfd> waits{{listening_, POLLIN, 0}};
            for (const auto& [fd, head] : heads)
                waits.push_back({fd, POLLIN, 0});
            if (source >= 0 && reads_) waits.push_back({source, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
            if (waits[0].revents)
                heads.emplace_back(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC), "");
            std::array<char, 16384> bytes{};
            for (std::size_t i = 1; i < waits.size(); ++i) {
                if (!waits[i].revents) continue;
                const auto got =
                    std::max<ssize_t>(::read(waits[i].fd, bytes.data(), bytes.size()), 0);
                if (waits[i].fd == source) {
                    audio_ += static_cast<std::size_t>(got);
                    continue;
                }
                auto& [fd, head] = heads[i - 1];
                head.append(bytes.data(), static_cast<std::size_t>(got));
                if (head.find("\r\n\r\n") == std::string::npos && got > 0) continue;
                if (head.starts_with("PUT ")) {
                    const std::string no = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
                    [[maybe_unused]] const auto sent = ::write(fd, no.data(), no.size());
                    ::close(fd);
                } else if (head.starts_with("SOURCE ") && source < 0) {
                    [[maybe_unused]] const auto sent = ::write(fd, "HTTP/1.0 200 OK\r\n\r\n", 19);
                    std::lock_guard lock(mutex_);
                    sourceHead_ = head;
                    source = fd;
                } else {
                    held.push_back(fd);
                }
                fd = -1;
            }
            std::erase_if(heads, [](const auto& pending) { return pending.first < 0; });
        }
        for (const auto& [fd, head] : heads)
            ::close(fd);
        for (const int fd : held)
            ::close(fd);
        if (source >= 0) ::close(source);
        ::close(listening_);
    }

    const bool reads_;
    int listening_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> audio_{0};
    std::mutex mutex_;
    std::string sourceHead_;
    std::thread thread_;
};

// A refused password is said, once, and the station plays on; a server that
// does not allow PUT gets the older SOURCE method; one that takes the
// connection and then stops reading slows nobody, and one that never answers
// the count of its listeners still gets the audio in real time.
TEST(Relay, ARefusalIsSaidAndAStalledServerSlowsNobody) {
    Icecast icecast;
    ASSERT_TRUE(icecast.ready()) << "icecast2 did not answer";
    {
        PlayingStation refused(tracks, {}, relayTo(icecast.port(), "wrong"));
        EXPECT_TRUE(refused.station->line("The relay server refused the password", 15s));
        StreamEar here(refused.port, "/stream?k=pw");
        EXPECT_TRUE(here.waitForAudio());
        EXPECT_FALSE(nowRecord(refused.port).contains("relay"));
        EXPECT_FALSE(icecast.mounts().contains("/live"));
    }
    {
        StandIn stalled(false);
        PlayingStation station(tracks, {}, relayTo(stalled.port, "hackme"));
        StreamEar here(station.port, "/stream?k=pw");
        ASSERT_TRUE(here.waitForAudio());
        EXPECT_TRUE(eventually([&] { return !stalled.sourceHead().empty(); }, 10s));
        EXPECT_TRUE(stalled.sourceHead().starts_with("SOURCE /live HTTP/1.0\r\n"))
            << stalled.sourceHead();
        // "source:hackme"
        EXPECT_NE(stalled.sourceHead().find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"),
                  std::string::npos);
        here.listen(2s);
        const auto from = StreamEar::now();
        here.listen(12s);
        EXPECT_NEAR(here.pace(from, StreamEar::now()), 1.0, 0.1) << "the stalled relay slowed it";
        EXPECT_LT(here.longestGap(from), 1s);
    }
    StandIn silent(true);
    PlayingStation station(tracks, {}, relayTo(silent.port, "hackme"));
    ASSERT_TRUE(eventually([&] { return silent.audio() > 0; }, 15s)) << "no audio reached it";
    std::this_thread::sleep_for(3s); // the first count is asked 2 s in
    const auto before = silent.audio();
    std::this_thread::sleep_for(10s);
    EXPECT_GT(silent.audio() - before, 0.85 * 10 * 192000 / 8)
        << "a count that never came held the audio";
}

// A relayed station is public on that server. While listeners are held back
// for want of the passcode, so is the relay, and it never connects without its
// own password: the server gets nothing until both can be read, then the
// station, with a line saying that its listeners need no passcode.
class HeldBackRelay : public StationTest {};
TEST_F(HeldBackRelay, TheServerGetsNothingUntilThePasscodeAndPasswordAreRead) {
    StandIn server(true);
    const auto relayTo = [&](const StandIn& to) {
        settings.setValue("relayURL", QString("icecast://127.0.0.1:%1/live").arg(to.port));
    };
    settings.setValue("passcodeInUse", true);
    relayTo(server);
    Keychain::write("relay.password", "hackme");
    passcodeRetry = 300ms;
    auto& s = make();
    ASSERT_NE(onAir(s), 0);
    const auto says = [&](const QString& line) {
        return eventually([&] { return s.relay().line() == line; }, 5s);
    };
    EXPECT_TRUE(says("Not relaying while listeners are held back for want of your passcode"))
        << s.relay().line().toStdString();
    test::settle(1s);
    EXPECT_TRUE(server.sourceHead().empty()) << "the relay sent while listeners were held back";
    Keychain::write("passcode", "pw");
    EXPECT_TRUE(eventually([&] { return server.audio() > 0; }, 10s));
    EXPECT_NE(server.sourceHead().find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"),
              std::string::npos);
    EXPECT_TRUE(says("Relaying \u00B7 0 listeners there. Listeners of the relay server don't "
                     "need your passcode"))
        << s.relay().line().toStdString();

    s.goOffAir();
    StandIn other(true);
    relayTo(other);
    Keychain::remove("relay.password");
    ASSERT_NE(onAir(s), 0);
    EXPECT_TRUE(says("Couldn't read the relay server's password from the keyring \u2014 not "
                     "relaying"))
        << s.relay().line().toStdString();
    test::settle(1s);
    EXPECT_TRUE(other.sourceHead().empty()) << "the relay connected without its password";
    Keychain::write("relay.password", "hackme");
    EXPECT_TRUE(eventually([&] { return other.audio() > 0; }, 10s));
}

} // namespace
} // namespace lantern::test
