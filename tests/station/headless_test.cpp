// lantern-fm --headless as users and their programs meet it.
//
// HeadlessRun: a player's tone on the private sound server, through the
// station to ffmpeg; its output to a pipe or a terminal; signals; the
// descriptors a crowd of listeners may take.
//
// Relay: the station relayed to a real Icecast server (Debian's icecast2):
// what its listeners hear and see, and faults on the way that the station's
// own listeners never notice.
//
// Recording: shows kept as files: what ffprobe and a decoder find in them,
// after a normal end and after a crash, and a full disk that stops the
// recording but never the broadcast.
//
// MediaPlayers: mpv (no config, no scripts) shows the title a real MPRIS
// player plays and follows a change where the audio carries it; ffmpeg asking
// for titles decodes without an error; mpv opens the player link through the
// tunnel's public side.
//
// Browsers: the listening page in Debian's Chromium and Firefox ESR:
// tests/page/page_test.mjs drives each browser against the real headless
// lantern-fm on this test's sound server and bus, and saves screenshots.
#include "capture/audio_processes.h"
#include "core/link/tunnel_metrics.h"
#include "core/record/m4a.h"
#include "core/record/recorder.h"
#include "link/keychain.h"
#include "station/station_fixture.h"
#include "support/icecast.h"
#include "support/lantern_run.h"

#include <QDir>
#include <QImage>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <csignal>
#include <iostream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace lantern::test {
namespace {

// The station's own record of what plays now; {} without an answer.
nlohmann::json nowRecord(std::uint16_t port, const std::string& query = "&k=pw") {
    return fetchJSON(port, "/now?lag=0" + query).second;
}
const auto nowTitle = [](std::uint16_t port) { return nowRecord(port).value("title", ""); };

// A 440 Hz tone played as `tone` on the test's sound server, with the bus up.
void playTone(const char* tone) {
    World::bus();
    World::sound().play(tone, 440);
    EXPECT_TRUE(eventually([&] { return !AudioProcesses::of(tone).empty(); }));
}

inline const std::vector<std::string> twoTracks{"Harbour Lights|The Gulls|Low Tide|",
                                                "Night Ferry|The Gulls|Low Tide|"};

// A station playing "playertone", which a real MPRIS player of that name
// plays from `tracks`; `options` adds to how it is started.
struct PlayingStation {
    explicit PlayingStation(const std::vector<std::string>& tracks = twoTracks,
                            std::vector<std::string> arguments = {},
                            LanternRun::Options options = {}) {
        playTone("playertone");
        std::vector<std::string> command{DBUS_STANDIN, "player", "playertone", "Playing"};
        command.insert(command.end(), tracks.begin(), tracks.end());
        player = startProgram(command);
        // Named on the bus before the station looks for it.
        EXPECT_TRUE(
            eventually([] { return World::bus().hasOwner("org.mpris.MediaPlayer2.playertone"); }));
        options.sessionBus = true;
        options.passcode = "pw";
        arguments.insert(arguments.end(), {"--source=playertone", "--stationName=Attic Waves"});
        station = std::make_unique<LanternRun>(home, std::move(arguments), options);
        port = station->port();
    }
    ~PlayingStation() { station.reset(), endProgram(player); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path + "?k=pw";
    }
    // The player goes on to its next track.
    static void next() {
        runProgram({"dbus-send", "--session", "--print-reply",
                    "--dest=org.mpris.MediaPlayer2.playertone", "/org/mpris/MediaPlayer2",
                    "org.mpris.MediaPlayer2.Player.Next"});
    }

    QTemporaryDir home;
    pid_t player = -1;
    std::unique_ptr<LanternRun> station;
    std::uint16_t port = 0;
};

// ---- HeadlessRun ----

TEST(HeadlessRun, BroadcastsAPlayerWithItsPasscodeAndEndsOnSigterm) {
    QTemporaryDir home;
    World::sound().play("e2e-player", 1000);
    LanternRun station(home, {"--source=e2e-player", "--stationName=Porch Radio"},
                       {.passcode = "open sesame"});
    const auto port = station.port();
    // Its output is not a terminal, so the link is shown without the passcode.
    EXPECT_EQ(station.line("share: "), "https://quiet-river-4821.trycloudflare.com");
    const auto tunnels = station.tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].second, "http://127.0.0.1:" + std::to_string(port))
        << "forwards elsewhere";

    EXPECT_EQ(fetchJSON(port, "/now?lag=0").first, 404);
    EXPECT_EQ(nowRecord(port, "&k=open%20sesame")["station"], "Porch Radio");
    const auto decoded = decodeMono(
        "http://127.0.0.1:" + std::to_string(port) + "/stream?l=porch&k=open%20sesame", 8000, 4);
    ASSERT_GE(decoded.size(), 8000u * 3) << "ffmpeg decoded too little";
    EXPECT_TRUE(sounds(std::span(decoded).subspan(8000), 8000, 1000));
    EXPECT_TRUE(station.line("listeners: 1", 5s));

    RawClient late(port); // a listener still there when the signal comes sees its stream end
    late.send("GET /stream?k=open%20sesame HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(late.readAtLeast(200).empty());
    EXPECT_EQ(station.stop(SIGTERM), 0);
    EXPECT_TRUE(late.closedByPeer(3s));
    EXPECT_TRUE(eventually([&] { return processGone(tunnels[0].first); }, 3s))
        << "the tunnel tool outlived the station";
}

// On a terminal the link carries the passcode; without the tool the station
// stays local; a link that never answers from the outside is not shared.
TEST(HeadlessRun, ThePasscodeIsShownOnATerminalAndNoToolOrNoAnswerKeepsItLocal) {
    QTemporaryDir home, other, neverHome;
    LanternRun station(home, {"--source=all"}, {.terminal = true, .passcode = "open sesame"});
    EXPECT_EQ(station.line("share: "),
              "https://quiet-river-4821.trycloudflare.com#k=open%20sesame");
    EXPECT_EQ(station.stop(SIGINT), 0);

    LanternRun local(other, {}, {.cloudflared = other.filePath("missing").toStdString()});
    LanternRun closed(neverHome, {}, {.linkCheck = "http://127.0.0.1:9"}); // nothing listens there
    EXPECT_EQ(fetchJSON(local.port(), "/now?lag=0").first, 200);
    EXPECT_TRUE(local.line("To share a link, Lantern FM needs cloudflared: https://"));
    EXPECT_EQ(closed.line("link not reachable yet: ", 45s),
              "https://quiet-river-4821.trycloudflare.com");
    EXPECT_TRUE(closed.lines("share: ").empty());
}

// A tunnel of the user's own: set once with its token on standard input
// (a token or host that is not one is refused, and a token on the command line
// too), run with the token in the program's environment, never on its command
// line or in a line of output, and shared at the user's own address once it
// answers.
TEST(HeadlessRun, TheUsersOwnTunnelKeepsItsTokenSecret) {
    QTemporaryDir home;
    const std::string token = "eyJhIjoiNWFiNGU5Z-lantern-test-token";
    EXPECT_EQ(LanternRun::once(home, "--set-tunnel=radio.example.com", "not a token").status, 1);
    EXPECT_EQ(LanternRun::once(home, "--set-tunnel=radio.example.com/x?y", token).status, 1);
    EXPECT_EQ(runProgram({LANTERN_FM, "--tunnelToken=" + token}).status, 2);
    const auto set = LanternRun::once(home, "--set-tunnel=Radio.Example.com", token);
    ASSERT_EQ(set.status, 0) << set.error;
    EXPECT_NE(set.output.find("https://radio.example.com"), std::string::npos) << set.output;

    // The station listens where the user's tunnel sends visitors, a port it
    // shares with nobody: one taken meanwhile is tried again with another.
    // On a terminal: standard output and error, every line the user could see.
    std::unique_ptr<LanternRun> station;
    std::string port;
    for (int tries = 0; tries < 3 && (!station || !station->port()); ++tries) {
        port = std::to_string(TunnelMetrics::freePort().value_or(0));
        station = std::make_unique<LanternRun>(
            home, std::vector<std::string>{"--linkMode=own", "--tunnelPort=" + port},
            LanternRun::Options{.terminal = true, .environment = {"FAKE_TUNNEL_ORIGIN=" + port}});
    }
    EXPECT_EQ(station->line("share: "), "https://radio.example.com");
    EXPECT_EQ(station->port(), std::stoi(port));
    ASSERT_EQ(station->tunnels().back().second, "run");
    const auto read = [&](const char* what) {
        std::ifstream file("/proc/" + std::to_string(station->tunnels().back().first) + "/" + what);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    EXPECT_EQ(read("cmdline").find(token), std::string::npos) << "the token is in the process list";
    EXPECT_NE(read("environ").find("TUNNEL_TOKEN=" + token + '\0'), std::string::npos);
    EXPECT_EQ(station->stop(SIGTERM), 0);
    for (const auto& line : station->lines(""))
        EXPECT_EQ(line.find(token), std::string::npos) << line;
}

// A log line written after its reader went away (a closed terminal, a log
// collector that stopped) is a failed write, not the end of the station. A
// station killed outright takes its tunnel tool with it.
TEST(HeadlessRun, OutputThatGoesAwayDoesNotEndTheStationButAKillEndsItsTunnel) {
    QTemporaryDir home;
    LanternRun station(home, {});
    const auto port = station.port();
    station.closeOutput();
    RawClient listener(port); // "listeners: 1" is printed to nobody
    listener.send("GET /stream HTTP/1.1\r\n\r\n");
    listener.readAtLeast(1000);
    ASSERT_TRUE(eventually([&] { return nowRecord(port, "").value("listeners", 0) == 1; }));
    // Its next tick says so: it must not end of it.
    EXPECT_FALSE(eventually([&] { return ::waitpid(station.pid(), nullptr, WNOHANG) != 0; }, 2s))
        << "the station ended";
    EXPECT_EQ(fetchJSON(port, "/now?lag=0").first, 200);

    ASSERT_EQ(station.tunnels().size(), 1u);
    ::kill(station.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return processGone(station.tunnels()[0].first); }, 1s))
        << "the tunnel tool outlived a killed station";
}

// Listeners cannot take the descriptors the station needs for itself: with
// the 1024 a desktop starts programs with, 1,500 listeners that never read
// leave a fresh listener its full stream and the now-playing record its
// answers; the 1,501st past "maxListeners" hears that the station is full.
TEST(HeadlessRun, IdleListenersCannotExhaustItsDescriptors) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_max, 4000u) << "this test needs a hard limit of 4000 open files";
    const auto own = limit;
    limit.rlim_cur = limit.rlim_max; // the clients below are ours
    ::setrlimit(RLIMIT_NOFILE, &limit);
    QTemporaryDir home;
    // prlimit starts it with the soft limit of a desktop session.
    LanternRun station(home, {"--maxListeners=1500"},
                       {.under = {"prlimit", "--nofile=1024:" + std::to_string(own.rlim_max)}});
    const auto port = station.port();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1500; ++i) {
        idle.push_back(std::make_unique<RawClient>(port, 2048));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i << " refused";
        idle.back()->send("GET /stream HTTP/1.1\r\n\r\n");
    }
    const auto counted = [&](int listeners) {
        return eventually([&] { return nowRecord(port, "").value("listeners", -1) == listeners; },
                          10s);
    };
    ASSERT_TRUE(counted(1500));
    const auto full = fetch(port, "/stream");
    EXPECT_TRUE(full.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << full.substr(0, 40);
    EXPECT_NE(full.find("Retry-After: 10\r\n"), std::string::npos);
    idle.pop_back(); // one place frees up for a fresh listener
    ASSERT_TRUE(counted(1499));
    // Real time, within what a loaded machine's scheduling jitter allows.
    StreamEar fresh(port);
    EXPECT_TRUE(fresh.realTime({.warmUp = 1s, .window = 4s, .slowest = 0.85, .fastest = 1.15}));
    EXPECT_EQ(fetchJSON(port, "/now?lag=0").first, 200);
    idle.clear();
    EXPECT_TRUE(counted(1));
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// ---- Relay ----

// Set up before the station starts, as a user sets it: the password on
// standard input.
LanternRun::Options relayTo(const std::string& url, const std::string& password) {
    return {.prepare = [=](const QTemporaryDir& home) {
        const auto set = LanternRun::once(home, "--set-relay=" + url, password);
        EXPECT_EQ(set.status, 0) << set.error;
    }};
}
LanternRun::Options relayTo(std::uint16_t port, const std::string& password = "hackme") {
    return relayTo("icecast://127.0.0.1:" + std::to_string(port) + "/live", password);
}

// Icecast carries the station under its name at real time with its titles,
// its listeners count at the station, and after a crash of the server the
// mount comes back by itself while the station's own listener plays on.
TEST(Relay, IcecastCarriesTheStationAndComesBackAfterACrash) {
    Icecast icecast;
    EXPECT_EQ(
        runProgram({LANTERN_FM, "--relayURL=icecast://source:hackme@127.0.0.1:1/live"}).status, 2)
        << "a password was taken from a command line";
    PlayingStation station(twoTracks, {}, relayTo(icecast.port()));
    ASSERT_TRUE(eventually([&] { return !icecast.mount().empty(); }, 15s)) << "no mount";
    EXPECT_EQ(icecast.mount().value("server_name", ""), "Attic Waves");

    // Real time, or faster while the rest of Icecast's burst (2.7 s) arrives
    // on a busy machine; never slower.
    StreamEar there(icecast.port(), "/live");
    EXPECT_TRUE(there.realTime({.warmUp = 3s, .window = 8s, .fastest = 1.35}));
    QTemporaryDir scratch;
    const auto heard =
        there.heard(scratch.filePath("there.aac"), StreamEar::now() - 8s, StreamEar::now());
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
        return eventually([&] { return icecast.mount().value("title", "") == title; }, wait);
    };
    EXPECT_TRUE(shows("The Gulls - Harbour Lights", 10s));
    PlayingStation::next();
    EXPECT_TRUE(shows("The Gulls - Night Ferry", 15s)) << "the change did not reach Icecast";

    // The local listener plays on, reading all the while, through a crash and
    // the mount's return.
    StreamEar here(station.port, "/stream?k=pw&l=here");
    const auto listening = [&](auto done, std::chrono::seconds wait) {
        return eventually([&] { return here.listen(100ms), done(); }, wait);
    };
    EXPECT_TRUE(here.realTime({.warmUp = 1s, .window = 1s, .slowest = 0.85, .fastest = 1.15}, [&] {
        icecast.kill();
        EXPECT_TRUE(listening([&] { return !nowRecord(station.port).contains("relay"); }, 5s));
        here.listen(3s);
        icecast.start();
        EXPECT_TRUE(listening([&] { return !icecast.mount().empty(); }, 20s))
            << "the mount did not come back";
    })) << "the local listener noticed";
}

// A server that refuses the password, or whose certificate names another
// host, gets nothing (no password, no audio): it is said and the station plays
// on. Over https the station sends only to the server its address names, with
// a certificate the system trusts, and listeners are sent there over https too.
TEST(Relay, OnlyTheRightServerWithTheRightPasswordGetsTheStation) {
    Icecast icecast(Icecast::Tls::on);
    ::setenv("SSL_CERT_FILE", icecast.certificate().c_str(), 1);
    const auto over = [&](const std::string& host) {
        return "https://" + host + ":" + std::to_string(icecast.tlsPort()) + "/live";
    };
    for (const auto& [options, said] : std::vector<std::pair<LanternRun::Options, std::string>>{
             {relayTo(icecast.port(), "wrong"), "The relay server refused the password"},
             {relayTo(over("127.0.0.1"), "hackme"), // the certificate names localhost
              "The relay server's certificate isn't trusted \u2014 nothing was sent"}}) {
        PlayingStation station(twoTracks, {}, options);
        EXPECT_TRUE(station.station->line(said, 15s)) << said;
        EXPECT_TRUE(StreamEar(station.port, "/stream?k=pw").waitForAudio()) << said;
        EXPECT_FALSE(nowRecord(station.port).contains("relay")) << said;
        EXPECT_TRUE(icecast.mount().empty()) << said;
    }
    PlayingStation station(twoTracks, {}, relayTo(over("localhost"), "hackme"));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(eventually([&] { return !icecast.mount().empty(); }, 15s)) << "no mount";
    EXPECT_TRUE(StreamEar(icecast.port(), "/live").waitForAudio());
    EXPECT_TRUE(eventually(
        [&] { return nowRecord(station.port).value("relay", "") == over("localhost"); }));
}

// An Icecast stand-in on 127.0.0.1, served while the test waits or listens:
// refuses PUT as older servers do, takes SOURCE, then counts the audio or
// (`reads` false) never reads again; any other request (the status page, a
// title) is held and never answered.
struct StandIn {
    explicit StandIn(bool reads) {
        server.listen(QHostAddress::LocalHost);
        port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, [this, reads] {
            auto* client = server.nextPendingConnection();
            QObject::connect(
                client, &QTcpSocket::readyRead, [=, this, head = QByteArray()]() mutable {
                    if (client == source) {
                        if (reads) audio += std::size_t(client->readAll().size());
                        return;
                    }
                    head += client->readAll();
                    if (head.startsWith("PUT ") && head.contains("\r\n\r\n")) {
                        client->write("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
                        client->disconnectFromHost();
                    } else if (head.startsWith("SOURCE ") && head.contains("\r\n\r\n") && !source) {
                        client->write("HTTP/1.0 200 OK\r\n\r\n");
                        sourceHead = head.toStdString();
                        source = client;
                        if (!reads) client->setReadBufferSize(1);
                    }
                });
        });
    }
    QTcpServer server;
    std::uint16_t port = 0;
    QTcpSocket* source = nullptr;
    std::string sourceHead;
    std::size_t audio = 0;
};

// A server that does not allow PUT gets the older SOURCE method; one that
// takes the connection and then stops reading slows nobody, and one that never
// answers the count of its listeners still gets the audio in real time.
TEST(Relay, AStalledServerSlowsNobody) {
    {
        StandIn stalled(false);
        PlayingStation station(twoTracks, {}, relayTo(stalled.port));
        StreamEar here(station.port, "/stream?k=pw");
        ASSERT_TRUE(eventually([&] { return !stalled.sourceHead.empty(); }, 10s));
        EXPECT_TRUE(stalled.sourceHead.starts_with("SOURCE /live HTTP/1.0\r\n"))
            << stalled.sourceHead;
        // "source:hackme"
        EXPECT_NE(stalled.sourceHead.find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"),
                  std::string::npos);
        EXPECT_TRUE(here.realTime({.window = 12s})) << "the stalled relay slowed it";
    }
    StandIn silent(true);
    PlayingStation station(twoTracks, {}, relayTo(silent.port));
    ASSERT_TRUE(eventually([&] { return silent.audio > 0; }, 15s)) << "no audio reached it";
    settle(3s); // the first count is asked 2 s in
    const auto before = silent.audio;
    settle(10s);
    EXPECT_GT(silent.audio - before, 0.85 * 10 * 192000 / 8)
        << "a count that never came held the audio";
}

// A relayed station is public on that server. While listeners are held back
// for want of the passcode, so is the relay, and it never connects without its
// own password: the server gets nothing until both can be read, then the
// station, with a line saying that its listeners need no passcode.
class HeldBackRelay : public StationTest {};
TEST_F(HeldBackRelay, TheServerGetsNothingUntilThePasscodeAndPasswordAreRead) {
    StandIn server(true);
    const auto relayAt = [&](const StandIn& to) {
        settings.setValue("relayURL", QString("icecast://127.0.0.1:%1/live").arg(to.port));
    };
    settings.setValue("passcodeInUse", true);
    relayAt(server);
    Keychain::write("relay.password", "hackme");
    passcodeRetry = 300ms;
    auto& s = make();
    ASSERT_NE(onAir(s), 0);
    const auto says = [&](const QString& line) {
        EXPECT_TRUE(eventually([&] { return s.relay().line() == line; }, 5s))
            << s.relay().line().toStdString();
    };
    says("Not relaying while listeners are held back for want of your passcode");
    test::settle(1s);
    EXPECT_TRUE(server.sourceHead.empty()) << "the relay sent while listeners were held back";
    Keychain::write("passcode", "pw");
    EXPECT_TRUE(eventually([&] { return server.audio > 0; }, 10s));
    EXPECT_NE(server.sourceHead.find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"),
              std::string::npos);
    says("Relaying \u00B7 0 listeners there. Listeners of the relay server don't need your "
         "passcode");

    s.goOffAir();
    StandIn other(true);
    relayAt(other);
    Keychain::remove("relay.password");
    ASSERT_NE(onAir(s), 0);
    says("Couldn't read the relay server's password from the keyring \u2014 not relaying");
    test::settle(1s);
    EXPECT_TRUE(other.sourceHead.empty()) << "the relay connected without its password";
    Keychain::write("relay.password", "hackme");
    EXPECT_TRUE(eventually([&] { return other.audio > 0; }, 10s));
}

// ---- Recording ----

std::vector<std::string> recordingInto(const QString& folder) {
    return {"--recordShows=true", "--recordingsFolder=" + folder.toStdString()};
}

nlohmann::json probe(const std::string& file) {
    const auto run = runProgram({"ffprobe", "-v", "error", "-show_streams", "-show_format",
                                 "-show_chapters", "-of", "json", file},
                                30s);
    return nlohmann::json::parse(run.output, nullptr, false);
}

// Seconds of the show written so far to the hidden audio file beside the
// recording being made in `folder` (192 kbit/s).
double written(const QString& folder) {
    const auto files = QDir(folder).entryInfoList({".*.m4a.aac"}, QDir::Hidden | QDir::Files);
    return files.isEmpty() ? 0 : double(files.front().size()) / 24000;
}

// The broadcast as one MP4 file of the listeners' AAC: as long as the time
// on air, the source's tone, a chapter per track where it began, the first
// track's cover as its artwork.
TEST(Recording, AShowIsOneFileWithAChapterPerTrack) {
    QTemporaryDir folder;
    const auto shows = folder.filePath("shows");
    QImage cover(64, 64, QImage::Format_RGB32);
    cover.fill(Qt::red);
    ASSERT_TRUE(cover.save(folder.filePath("cover.png")));
    const auto since = [began = std::chrono::steady_clock::now()] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    PlayingStation station(
        {"Harbour Lights|The Gulls|Low Tide|file://" + folder.filePath("cover.png").toStdString(),
         twoTracks[1]},
        recordingInto(shows));
    ASSERT_TRUE(eventually([&] { return nowTitle(station.port) == "Harbour Lights"; }, 10s));
    const auto heard = since(); // on air by now: the start-up before it varies with load
    ASSERT_TRUE(eventually([&] { return written(shows) >= 4; }, 15s)) << "nothing recorded";
    PlayingStation::next();
    ASSERT_TRUE(eventually([&] { return nowTitle(station.port) == "Night Ferry"; }, 8s));
    const auto changed = since();
    const auto atChange = written(shows);
    ASSERT_TRUE(eventually([&] { return written(shows) >= atChange + 4; }, 15s));
    EXPECT_EQ(station.station->stop(SIGTERM), 0);
    const auto onAir = since();
    const auto file = station.station->line("recorded: ", 1s).value_or("");
    const auto found = probe(file);
    ASSERT_TRUE(found.is_object()) << "no recording was named, or ffprobe could not read " << file;
    // What ffprobe finds there: the listeners' AAC in MP4, named for the
    // station, a chapter per track.
    for (const auto& [where, part] : std::vector<std::pair<std::string, std::string>>{
             {"/format/format_name", "mp4"},
             {"/format/tags/title", "Attic Waves"},
             {"/streams/0/codec_name", "aac"},
             {"/chapters/0/tags/title", "The Gulls - Harbour Lights"},
             {"/chapters/1/tags/title", "The Gulls - Night Ferry"}})
        EXPECT_NE(found.value(nlohmann::json::json_pointer(where), "").find(part),
                  std::string::npos)
            << where;
    EXPECT_EQ(found["chapters"].size(), 2u) << found["chapters"].dump();
    EXPECT_NEAR(std::stod(found["streams"][0].value("bit_rate", "0")), 192000, 20000);
    // As long as the time on air: at least from when it was heard, at most the whole run.
    const auto duration = std::stod(found["format"].value("duration", "0"));
    EXPECT_TRUE(duration > onAir - heard - 0.5 && duration < onAir + 0.5)
        << duration << " s recorded, on air " << onAir - heard << " to " << onAir << " s";
    EXPECT_NEAR(std::stod(found["chapters"][0].value("start_time", "9")), 0, 1.5);
    EXPECT_NEAR(std::stod(found["chapters"][1].value("start_time", "0")),
                changed - (onAir - duration), 1.5); // measured from where the file begins
    EXPECT_TRUE(std::ranges::any_of(found["streams"], [](const auto& s) {
        return s["disposition"].value("attached_pic", 0) == 1 && s.value("width", 0) == 64;
    })) << "the cover is not its artwork";
    EXPECT_TRUE(sounds(decodeMono(file, 16000), 16000, 440)) << "the tone is not in the file";
    EXPECT_EQ(QDir(shows).entryList(QDir::Hidden | QDir::Files).size(), 1)
        << "working files were left";
}

// Killed with -9, the station leaves its recording to the next start, which
// finishes it with what was written up to the kill, and says so once.
TEST(Recording, AKilledStationsRecordingIsFinishedAtTheNextStart) {
    QTemporaryDir folder;
    const auto shows = folder.filePath("shows");
    {
        PlayingStation station(twoTracks, recordingInto(shows));
        ASSERT_TRUE(eventually([&] { return nowTitle(station.port) == "Harbour Lights"; }, 10s));
        ASSERT_TRUE(eventually([&] { return written(shows) >= 6; }, 15s)) << "nothing recorded";
        station.station->stop(SIGKILL);
    }
    EXPECT_TRUE(QDir(shows).entryList({"*.m4a"}, QDir::Files).isEmpty());
    LanternRun next(folder, {"--recordingsFolder=" + shows.toStdString()});
    const auto said = next.line("Finished the recording of ");
    ASSERT_TRUE(said) << "the next start did not finish the recording";
    EXPECT_TRUE(said->starts_with("Attic Waves 20")) << *said;
    const auto file = shows.toStdString() + "/" + *said + ".m4a";
    const auto found = probe(file);
    EXPECT_GE(std::stod(found["format"].value("duration", "0")), 5.0);
    EXPECT_EQ(found["chapters"][0]["tags"].value("title", ""), "The Gulls - Harbour Lights");
    EXPECT_TRUE(sounds(decodeMono(file, 16000), 16000, 440));
    EXPECT_EQ(QDir(shows).entryList(QDir::Hidden | QDir::Files).size(), 1);
    EXPECT_EQ(next.lines("Finished the recording of ", 2, 2s).size(), 1u) << "said more than once";
}

// A disk that fills up stops the recording, says so and keeps what was
// written, while a listener goes on at real time; a folder that cannot be
// made is said as well.
TEST(Recording, AFullDiskStopsTheRecordingNotTheBroadcast) {
    QTemporaryDir folder;
    const auto small = folder.filePath("small");
    QDir().mkpath(small);
    // 200 KiB: about eight seconds of the stream.
    ASSERT_EQ(::mount("tmpfs", small.toStdString().c_str(), "tmpfs", 0, "size=200k"), 0)
        << "a tmpfs needs root: " << std::strerror(errno);
    {
        PlayingStation station(twoTracks, recordingInto(small));
        StreamEar here(station.port, "/stream?k=pw");
        EXPECT_TRUE(here.realTime({.window = 11s})) << "the full disk slowed it";
        EXPECT_TRUE(station.station->line("Recording stopped: the disk is full", 5s));
    }
    qint64 kept = 0;
    for (const auto& file : QDir(small).entryInfoList(QDir::Hidden | QDir::Files))
        kept += file.size();
    EXPECT_GT(kept, 150 * 1024) << "what was written was not kept";
    ::umount2(small.toStdString().c_str(), MNT_DETACH);

    QFile blocker(folder.filePath("plain-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    PlayingStation unmade(twoTracks, recordingInto(blocker.fileName() + "/shows"));
    EXPECT_TRUE(unmade.station->line("Recording stopped: can't make the folder "));
    EXPECT_TRUE(StreamEar(unmade.port, "/stream?k=pw").waitForAudio());
}

// Names: the station's name and the minute on air; what a file name cannot
// hold or would hide the file is replaced, and a name in use gets a number.
// A link planted where the file is being made is never written through: the
// file is still made, beside it.
TEST(Recording, NamesAreSafeNeverReusedAndNoLinkIsFollowed) {
    QTemporaryDir folder;
    const std::filesystem::path where = folder.path().toStdString();
    const auto at = std::chrono::system_clock::now();
    const auto first = recordingPath(where, "../Attic/Waves", at);
    EXPECT_EQ(first.parent_path(), where);
    EXPECT_TRUE(first.filename().string().starts_with("_Attic_Waves 20")) << first;
    std::ofstream{first};
    EXPECT_EQ(recordingPath(where, "../Attic/Waves", at).stem().string(),
              first.stem().string() + " 2");
    EXPECT_TRUE(
        recordingPath(where, ".hidden\nname", at).filename().string().starts_with("hidden_name "));

    const auto audio = where / "show.aac", victim = where / "victim", out = where / "show.m4a";
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac",
                          "-f", "adts", audio.string()})
                  .status,
              0);
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, where / ".show.part.m4a");
    EXPECT_EQ(writeM4A(audio, out, {}), std::nullopt);
    EXPECT_NE(probe(out.string())["format"].value("format_name", "").find("mp4"),
              std::string::npos);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// ---- MediaPlayers ----

// mpv playing `url` with no configuration, asked for its properties over its
// JSON IPC socket.
struct Mpv {
    explicit Mpv(const std::string& url)
        : pid_(startProgram({"mpv", "--no-config", "--no-video", "--ao=null", "--really-quiet",
                             "--input-ipc-server=" + folder_.filePath("mpv").toStdString(), url})) {
    }
    ~Mpv() { endProgram(pid_); }

    // A property's value; null while mpv has none (or has not started).
    nlohmann::json get(const std::string& property) {
        if (ipc_.state() != QLocalSocket::ConnectedState) {
            ipc_.connectToServer(folder_.filePath("mpv"));
            if (!ipc_.waitForConnected(1000)) return nullptr;
        }
        const nlohmann::json ask{{"command", {"get_property", property}}, {"request_id", ++asked_}};
        ipc_.write(QByteArray::fromStdString(ask.dump() + "\n"));
        ipc_.flush();
        while (ipc_.canReadLine() || ipc_.waitForReadyRead(5000)) { // events come between answers
            if (!ipc_.canReadLine()) continue;
            const auto answer =
                nlohmann::json::parse(ipc_.readLine().toStdString(), nullptr, false);
            if (answer.is_object() && answer.value("request_id", -1) == asked_)
                return answer.value("error", "") == "success" ? answer["data"] : nullptr;
        }
        return nullptr;
    }
    nlohmann::json title() { return get("metadata/by-key/icy-title"); }
    // A number's value, -1 while there is none: "demuxer-cache-time" is the
    // seconds of the stream its demuxer has read.
    double number(const std::string& property) {
        const auto value = get(property);
        return value.is_number() ? value.get<double>() : -1;
    }

    QTemporaryDir folder_;
    pid_t pid_;
    QLocalSocket ipc_;
    int asked_ = 0;
};

// The change is carried by the audio the station captured when it read it:
// where mpv's reading stood at that moment. mpv shows it within 1.5 s of
// reading that far (a title block every 0.67 s of stream, a listener woken
// every 0.25 s, capture and encoder latency, and the polls' own steps); a title with a quote, a
// semicolon, an emoji and 300 characters arrives whole.
TEST(MediaPlayers, MpvShowsEachTitleWhereItsAudioBegins) {
    const std::string next = "Don't Stop; Ferry \xF0\x9F\x8E\xB5 " + std::string(280, 'a');
    PlayingStation station({twoTracks[0], next + "|The Gulls|Low Tide|"});
    ASSERT_TRUE(eventually([&] { return nowTitle(station.port) == "Harbour Lights"; }, 10s));
    Mpv mpv(station.url("/stream"));
    ASSERT_TRUE(eventually([&] { return mpv.title() == "The Gulls - Harbour Lights"; }, 15s))
        << "mpv shows " << mpv.title();
    EXPECT_EQ(mpv.get("metadata/by-key/icy-name"), "Attic Waves");
    // Past the burst, mpv reads as the station sends: half a second's stream
    // in half a second.
    ASSERT_TRUE(eventually(
        [&] {
            const auto was = mpv.number("demuxer-cache-time");
            std::this_thread::sleep_for(500ms);
            return was >= 0 && mpv.number("demuxer-cache-time") - was < 0.7;
        },
        15s));

    PlayingStation::next();
    // Where mpv's reading stood when `done` first held, read just before; -1 if it never did.
    const auto readAt = [&](auto done, std::chrono::seconds wait) {
        double at = -1;
        const auto read = [&] {
            return (at = mpv.number("demuxer-cache-time")), done() && at >= 0;
        };
        return eventually(read, wait) ? at : -1;
    };
    const auto carried = readAt([&] { return nowTitle(station.port) != "Harbour Lights"; }, 8s);
    ASSERT_GE(carried, 0) << "the station did not read the change";
    const std::string expected =
        "The Gulls - Don\xE2\x80\x99t Stop; Ferry \xF0\x9F\x8E\xB5 " + std::string(280, 'a');
    const auto shown = readAt([&] { return mpv.title() == expected; }, 10s);
    ASSERT_GE(shown, 0) << "mpv shows " << mpv.title();
    std::cout << "mpv showed the change " << shown - carried << " s of stream after its audio\n";
    EXPECT_GE(shown - carried, -0.2) << "shown before its audio";
    EXPECT_LE(shown - carried, 1.5) << "shown late";

    const auto decoded = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-icy", "1", "-i",
                                     station.url("/stream"), "-t", "20", "-f", "null", "-"},
                                    60s);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.error, "") << "ffmpeg, reading titles, met errors";
}

// The player link, opened in mpv through the tunnel's public side: the
// playlist names the stream there, with the passcode, and it plays.
TEST(MediaPlayers, MpvPlaysThePlayerLinkThroughTheTunnel) {
    PlayingStation station({twoTracks[0]});
    const auto edge = "http://127.0.0.1:" + std::to_string(station.station->edgePort());
    Mpv mpv(edge + "/listen.m3u?k=pw");
    ASSERT_TRUE(eventually([&] { return mpv.get("path") == edge + "/stream?k=pw"; }, 15s))
        << mpv.get("path");
    ASSERT_TRUE(eventually([&] { return mpv.number("time-pos") > 3; }, 20s))
        << "mpv did not play it";
    EXPECT_EQ(mpv.title(), "The Gulls - Harbour Lights");
}

// ---- Catching up ----

// A listener 40 s behind gets what was live 40 s before, byte for byte, as
// far behind all along: the tone that played then, and the change to
// another tone 40 s after it was live. The station names the tracks played
// then and when they started.
TEST(CatchUp, AListenerFortySecondsBehindHearsWhatWasLiveThen) {
    PlayingStation station;
    StreamEar live(station.port, "/stream?k=pw");
    ASSERT_TRUE(live.waitForAudio());
    const auto start = StreamEar::now();
    live.listen(5s);
    PlayingStation::next(); // "Night Ferry"
    const auto changed = StreamEar::now();
    live.listen(5s);
    const auto before = AudioProcesses::all();
    World::sound().play("playertone", 880);
    for (const auto& process : before)
        if (process.bundleID == "playertone") World::sound().end(process.pid);
    live.listen(std::chrono::ceil<std::chrono::milliseconds>(start + 42s - StreamEar::now()));
    StreamEar behind(station.port, "/stream?k=pw&behind=40");
    for (const auto end = StreamEar::now() + 16s; StreamEar::now() < end;)
        live.listen(50ms), behind.listen(50ms);

    const auto heard = behind.audio(), all = live.audio();
    const auto at = all.find(heard.substr(0, 4096));
    ASSERT_NE(at, std::string_view::npos) << "not the audio that was live";
    EXPECT_TRUE(all.substr(at, heard.size()) == heard) << "the audio differs from what was live";
    std::vector<double> lags; // each piece is played 40 s after it came live
    for (std::size_t offset = 0; offset + 4096 < heard.size(); offset += 4096)
        lags.push_back((behind.playedAt(offset) - live.arrivedAt(at + offset)) / 1.0s);
    ASSERT_GT(lags.size(), 10u);
    std::ranges::nth_element(lags, lags.begin() + lags.size() / 2);
    EXPECT_NEAR(lags[lags.size() / 2], 40, 0.5);
    const auto samples = behind.heard(start, StreamEar::now());
    const std::span<const float> decoded(samples);
    ASSERT_GT(decoded.size(), 8000u * 12) << "too little to judge";
    EXPECT_TRUE(sounds(decoded.first(8000 * 2), 8000, 440)) << "not the tone of 40 s ago";
    EXPECT_TRUE(sounds(decoded.last(8000 * 2), 8000, 880)) << "the change never came";

    const auto tracks = fetchJSON(station.port, "/history?k=pw").second["tracks"];
    ASSERT_TRUE(tracks.size() == 2 && tracks[0]["title"] == "Night Ferry" &&
                tracks[1]["title"] == "Harbour Lights" && tracks[1]["replayable"] == true)
        << tracks;
    EXPECT_NEAR(tracks[0]["startedAgo"].get<double>(), (StreamEar::now() - changed) / 1.0s, 1.5);
    const auto lag = std::to_string(tracks[0]["startedAgo"].get<double>() + 3);
    EXPECT_EQ(nowRecord(station.port, "&lag=" + lag + "&k=pw").value("title", ""),
              "Harbour Lights");
    EXPECT_TRUE(fetch(station.port, "/stream?k=pw&behind=1e3").starts_with("HTTP/1.1 400 "));
}

// ---- Together ----

// A hostile name is plain text on a console line of its own, in /now and
// gone with its listener; a flood of reactions from one visitor and from
// many tags is held to the limits while the listener keeps full rate; with
// the switch off the routes are not there.
TEST(Together, NamesAndReactionsReachEveryoneAndAFloodSlowsNobody) {
    PlayingStation station({twoTracks[0]});
    auto ear = std::make_unique<StreamEar>(station.port, "/stream?k=pw&l=ear");
    ASSERT_TRUE(ear->waitForAudio());
    EXPECT_EQ(
        posted(station.port, "/name?k=pw", R"({"l":"ear","name":"<b>Sam</b>\noff air\u202e"})"),
        204);
    EXPECT_EQ(station.station->line("<b>Sam</b> off air ", 5s), "is listening");
    std::atomic<bool> flooding = true;
    std::atomic<int> sent = 0, taken = 0;
    std::thread flood([&] {
        for (int i = 0; flooding; ++i, ++sent) {
            const auto tag = i % 2 ? std::string("ear") : "stranger" + std::to_string(i);
            taken +=
                posted(station.port, "/react?k=pw", R"({"l":")" + tag + R"(","r":"clap"})") == 204;
        }
    });
    EXPECT_TRUE(ear->realTime({.window = 6s})) << "the flood slowed the listener";
    flooding = false;
    flood.join();
    std::cout << "flood: " << sent << " reactions sent, " << taken << " taken\n";
    EXPECT_GT(sent, 1000) << "no flood";
    EXPECT_TRUE(taken >= 5 && taken <= 10) << taken << " of " << sent << " taken in 8 s";
    const auto now = nowRecord(station.port);
    EXPECT_EQ(now["names"], nlohmann::json::array({"<b>Sam</b> off air"}));
    EXPECT_EQ(now["reactions"].value("clap", 0), taken.load());
    ear.reset();
    EXPECT_EQ(station.station->line("<b>Sam</b> off air left", 5s), "");
    EXPECT_EQ(nowRecord(station.port)["names"], nlohmann::json::array());

    PlayingStation off({twoTracks[0]}, {"--showAudience=false"});
    StreamEar listening(off.port, "/stream?k=pw&l=ear");
    ASSERT_TRUE(listening.waitForAudio());
    EXPECT_EQ(posted(off.port, "/react?k=pw", R"({"l":"ear","r":"clap"})"), 404);
    EXPECT_FALSE(nowRecord(off.port).contains("names"));
}

// ---- Browsers ----

// Runs page_test.mjs's `scenario` in `browser` with the tone it plays.
void runPage(const char* scenario, const char* browser, const char* tone,
             std::chrono::seconds limit) {
    playTone(tone);
    for (const auto& [name, value] : {std::pair{"LANTERN_FM", LANTERN_FM},
                                      {"TONE_SOURCE", tone},
                                      {"LANTERN_CLOUDFLARED", FAKE_CLOUDFLARED},
                                      {"DBUS_STANDIN", DBUS_STANDIN},
                                      {"SCREENSHOTS", SCREENSHOTS}})
        ::setenv(name, value, 1);
    // In a group of its own: a run that overstays ends with the stations and
    // browsers it started.
    const auto run = runChild({"node", PAGE_TEST, scenario, browser}, limit,
                              {.searchPath = true, .ownGroup = true});
    std::cout << run.output; // the figures (start-up time, how early or late a change shows)
    EXPECT_EQ(run.status, 0) << run.error;
}

class Page : public testing::TestWithParam<const char*> {};
TEST_P(Page, PlaysLocksFollowsTheTrackAndComesBack) {
    runPage("listen", GetParam(), "pagetone", std::chrono::seconds(240));
}
INSTANTIATE_TEST_SUITE_P(Browsers, Page, testing::Values("chromium", "firefox"),
                         [](const auto& test) { return std::string(test.param); });
// Earlier's button and From the Top start a song over behind live, and
// "Back to Live" returns.
class CatchUpPage : public testing::TestWithParam<const char*> {};
TEST_P(CatchUpPage, StartsAnEarlierSongFromTheTopAndComesBackToLive) {
    runPage("catchup", GetParam(), "pagetone", std::chrono::seconds(180));
}
INSTANTIATE_TEST_SUITE_P(Browsers, CatchUpPage, testing::Values("chromium", "firefox"),
                         [](const auto& test) { return std::string(test.param); });

// The light stream from the page: Opus with Data Saver, light AAC where Opus
// is refused; on a good link the full stream stays.
class LightPage : public testing::TestWithParam<const char*> {};
TEST_P(LightPage, PlaysTheLightStreamWhereAskedAndKeepsTheFullOneOnAGoodLink) {
    runPage("light", GetParam(), "pagetone", std::chrono::seconds(180));
}
INSTANTIATE_TEST_SUITE_P(Browsers, LightPage, testing::Values("chromium", "firefox"),
                         [](const auto& test) { return std::string(test.param); });

// Two listeners see each other's name and reactions; off, no controls.
TEST(Browsers, TwoListenersTogether) {
    runPage("together", "chromium", "pagetone", std::chrono::seconds(150));
}

// The station relayed to a real Icecast server: the page plays from there.
class RelayPage : public testing::TestWithParam<const char*> {};
TEST_P(RelayPage, PlaysFromTheRelayAndFallsBack) {
    Icecast icecast;
    ::setenv("ICECAST_PORT", std::to_string(icecast.port()).c_str(), 1);
    runPage("relay", GetParam(), "relaytone", std::chrono::seconds(180));
}
INSTANTIATE_TEST_SUITE_P(Browsers, RelayPage, testing::Values("chromium"),
                         [](const auto& test) { return std::string(test.param); });

} // namespace
} // namespace lantern::test
