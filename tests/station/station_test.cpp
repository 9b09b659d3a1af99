// The station over the private sound server and bus, with the tunnel tool's
// stand-in and a clock of the test's own where timing matters.
#include "capture/audio_processes.h"
#include "link/keychain.h"
#include "nowplaying/now_playing_reader.h"
#include "station/station_fixture.h"
#include "support/fake_address_service.h"
#include "support/lantern_run.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <nlohmann/json.hpp>

namespace lantern {
namespace {

using test::eventually;
using Mode = Station::LinkMode;
using State = Station::LinkState;
using Kind = StatusLine::Kind;
const QString firstURL = "https://quiet-river-4821.trycloudflare.com";

// An address claimed from the service at `base`, as the keychain keeps it.
void saveAddress(const char* account, const QString& base, const QString& path) {
    Keychain::write(account, encode({path, base + path, "secret" + path, false, {}}));
}
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(StationTest, StartsFromItsSettingsAndKeychain) {
    // A first start: a new link each time, of the whole computer.
    EXPECT_EQ(make().presence().mode(), Mode::Fresh);
    EXPECT_TRUE(station->source() && station->source()->whole());
    saveAddress("address.named", "http://127.0.0.1:9", "/myname");
    saveAddress("address.private", "http://127.0.0.1:9", "/s/abc123");
    settings.setValue("stationName", "Night Shift");
    // Saved named and kept addresses, no stored mode: named wins, and its
    // address is shown even off air.
    auto& s = make();
    EXPECT_EQ(s.presence().mode(), Mode::Named);
    EXPECT_EQ(s.presence().stationName(), "Night Shift");
    EXPECT_EQ(s.shareLink().toString(), "http://127.0.0.1:9/myname");
    // A stored mode wins even without its address; a malformed one counts as none.
    settings.setValue("linkMode", "sideways");
    EXPECT_EQ(make().presence().mode(), Mode::Named);
    Keychain::remove("address.private@http://127.0.0.1:9"); // where it was filed
    settings.setValue("linkMode", "kept");
    EXPECT_FALSE(make().presence().usesKept());
}

// On air once, serving the page and the record, with the tunnel told the
// server's port; off air by itself at the chosen time, everything goes: the
// listener's stream, the server, the tunnel tool, the link and the stop time.
TEST_F(StationTest, GoesOnAirOnceAndOffAirCompletely) {
    settings.setValue("stationName", "Kitchen Radio");
    auto& s = make();
    QSignalSpy listening(&s, &Station::listening);
    const auto port = onAir(s);
    ASSERT_NE(port, 0);
    EXPECT_EQ(s.onAirSince(), clock);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::broadcast);
    s.goOnAir();
    test::settle(100ms);
    EXPECT_EQ(listening.count(), 1);
    EXPECT_NE(test::fetch(port, "/").find("<audio"), std::string::npos);
    EXPECT_NE(test::fetch(port, "/now").find(R"("station":"Kitchen Radio")"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return s.link() == QUrl(firstURL); }));
    EXPECT_EQ(StationProbe::statusKind(s), Kind::none);
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].second, "http://127.0.0.1:" + std::to_string(port));

    test::RawClient listener(port);
    listener.send("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(listener.readAtLeast(100).empty());
    s.stopAfter(1800);
    clock = clock.addSecs(1799);
    StationProbe::tick(s);
    EXPECT_TRUE(s.onAir() && s.stopAt() == clock.addSecs(1));
    clock = clock.addSecs(1);
    StationProbe::tick(s);
    EXPECT_TRUE(!s.onAir() && !s.onAirSince().isValid() && s.link().isEmpty() &&
                !s.stopAt().isValid() && s.listeners() == 0);
    EXPECT_TRUE(listener.closedByPeer(2s));
    EXPECT_FALSE(test::RawClient(port).connected());
    EXPECT_TRUE(eventually([&] { return test::processGone(launches()[0].first); }, 3s));
}

// The link is handed out once it answered from the outside, through the
// stand-in tunnel and with the passcode: checked, not reachable within the
// patience, then reachable when the tunnel opens late. Without the tunnel
// program the card says what is missing and nothing claims to connect.
TEST_F(StationTest, TheLinkIsCheckedBeforeItIsHandedOut) {
    qputenv("FAKE_TUNNEL_EDGE_AFTER", "3");
    linkCheckTiming = {{200ms}, 1s, 300ms, 1s};
    auto& s = make();
    ASSERT_EQ(QCoro::waitFor(s.setLinkMode(Mode::Fresh, "", QString("pw"), "")), std::nullopt);
    std::vector<State> seen;
    QObject watching;
    QObject::connect(&s, &Station::linkStateChanged, &watching,
                     [&] { seen.push_back(s.linkState()); });
    ASSERT_NE(onAir(s), 0);
    ASSERT_TRUE(eventually([&] { return s.linkState() == State::Ready; }, 10s));
    EXPECT_EQ(seen,
              (std::vector{State::Connecting, State::Checking, State::Unreachable, State::Ready}));
    s.goOffAir();
    EXPECT_EQ(s.linkState(), State::None);

    qputenv("LANTERN_CLOUDFLARED", home.filePath("none").toUtf8());
    const auto port = onAir(s);
    ASSERT_TRUE(eventually([&] { return s.linkState() == State::ToolMissing; }));
    EXPECT_EQ(s.localAddress(), QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    EXPECT_EQ(StationProbe::statusKind(s), Kind::none) << s.status().toStdString();
}

// A server that starts while the station is going off air opens no tunnel:
// the station's main thread is kept busy until the server listens (its news
// is then queued), and only then goes off air.
TEST_F(StationTest, AServerThatStartsAfterGoingOffAirOpensNoTunnel) {
    auto& s = make();
    QSignalSpy listening(&s, &Station::listening);
    const auto before = test::listeningPorts();
    s.goOnAir();
    for (int i = 0; i < 200 && test::listeningPorts() == before; ++i)
        std::this_thread::sleep_for(10ms); // no event is handled meanwhile
    ASSERT_NE(test::listeningPorts(), before) << "the server never listened: no race was made";
    s.goOffAir();
    test::settle(500ms);
    EXPECT_EQ(listening.count(), 0);
    EXPECT_TRUE(launches().empty());
}

// The ticker's lines: an application that is not running, silence in its
// kinds; each taken back when it no longer applies, and none of them over a
// line about the capture itself.
TEST_F(StationTest, TheTickerShowsAndTakesBackTheSilenceLines) {
    auto& s = make();
    s.choose({"absent-app", "Absent", QString()});
    ASSERT_NE(onAir(s), 0);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::running);
    ASSERT_TRUE(eventually([&] { return !s.link().isEmpty(); }));
    EXPECT_EQ(StationProbe::statusKind(s), Kind::running)
        << "the tunnel took a line it did not put up";
    s.choose(AudioSource::wholeMac());
    StationProbe::silence(s, true, true);
    StationProbe::tick(s);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::silence);
    StationProbe::silence(s, true, false);
    StationProbe::tick(s);
    EXPECT_TRUE(s.status().startsWith("No sound from Everything \u2014 check"));
    StationProbe::silence(s, false, true);
    StationProbe::tick(s);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::none);
}

// Another source: the same listener hears the new one (a new capture and
// encoder; the connection stays).
TEST_F(StationTest, ChangingTheSourceKeepsTheListenerAndChangesTheSound) {
    sound->play("tone-low", 1000);
    sound->play("tone-high", 2500);
    ASSERT_TRUE(eventually([] { return AudioProcesses::of("tone-high").size() == 1; }));
    auto& s = make();
    s.choose({"tone-low", "Low tone", QString()});
    StreamEar ear(onAir(s));
    ASSERT_TRUE(ear.waitForAudio());
    ear.listen(2s);
    const auto changed = StreamEar::now();
    s.choose({"tone-high", "High tone", QString()});
    ear.listen(2500ms);
    EXPECT_FALSE(ear.closed());
    const auto before = ear.heard(changed - 1500ms, changed);
    const auto after = ear.heard(changed + 1s, StreamEar::now());
    EXPECT_TRUE(test::sounds(before, 8000, 1000) && !test::sounds(before, 8000, 2500));
    EXPECT_TRUE(test::sounds(after, 8000, 2500) && !test::sounds(after, 8000, 1000));
    EXPECT_EQ(s.broadcast()->captures(), 2);
}

// The output's rate changes in the middle of a broadcast: the encoder is
// rebuilt for it, the microphone converts to it, and the listener goes on
// hearing in real time.
TEST_F(StationTest, ASinkRateChangeMidBroadcastRebuildsTheEncoder) {
    sound->play("steady", 700);
    auto& s = make();
    StreamEar ear(onAir(s));
    s.mic().setMic(true);
    ASSERT_TRUE(ear.waitForAudio());
    ASSERT_TRUE(eventually([&] { return s.mic().on(); }));
    EXPECT_EQ(s.broadcast()->encodersMade(), 1);
    sound->pactl({"set-default-sink", "other"}); // 48000 Hz
    sound->play("steady-too", 700, test::SoundDaemon::Play::on("other"));
    ASSERT_TRUE(eventually([&] { return s.broadcast()->encodersMade() == 2; }));
    EXPECT_TRUE(ear.realTime({.warmUp = 500ms, .window = 2s, .slowest = 0.95, .fastest = 1.05}));
    EXPECT_EQ(s.broadcast()->captures(), 1) << "the capture was restarted, not rebuilt";
}

// An encoder that fails leaves no silent station that claims to be on air:
// the status line says why, and says it again once a passing line is over.
TEST_F(StationTest, AnEncoderThatFailsIsShown) {
    sound->play("steady", 700);
    makeEncoder = [](double rate, int channels, int) {
        return AACEncoder::make(rate, channels, 10'000'000); // more than AAC-LC can carry
    };
    auto& s = make();
    ASSERT_NE(onAir(s), 0);
    ASSERT_TRUE(eventually([&] { return s.broadcast()->encoderFailure().has_value(); }));
    EXPECT_EQ(StationProbe::statusKind(s), Kind::encoder);
    EXPECT_TRUE(s.status().startsWith("The encoder stopped: the AAC encoder can't carry"))
        << s.status().toStdString();
    StationProbe::tunnelDown(s);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::broadcast);
    StationProbe::tunnelUp(s, firstURL);
    StationProbe::tick(s);
    EXPECT_EQ(StationProbe::statusKind(s), Kind::encoder);
}

// The programs the station runs (the tunnel tool, restarted while listeners
// are connected) start with standard input, output and error only: none holds
// the listening socket (which would keep accepting after going off air) or a
// listener's socket.
TEST_F(StationTest, ChildrenHoldNoneOfTheStationsDescriptors) {
    const auto report = home.filePath("descriptors");
    qputenv("FD_REPORT", report.toUtf8());
    qputenv("LANTERN_CLOUDFLARED", FD_REPORT_PROGRAM);
    auto& s = make();
    const auto port = onAir(s);
    test::RawClient first(port), second(port);
    first.send("GET /stream HTTP/1.1\r\n\r\n");
    second.send("GET /stream?l=second HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(first.readAtLeast(10).empty() || second.readAtLeast(10).empty());
    QFile::remove(report); // from here on children start while listeners are connected
    const auto reports = [&] {
        return QString(contents(report)).split("started as ", Qt::SkipEmptyParts);
    };
    ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }, 8s));
    for (const auto& block : reports())
        for (const auto& line : block.split('\n', Qt::SkipEmptyParts).mid(1))
            EXPECT_TRUE(line.startsWith("0 ") || line.startsWith("1 ") || line.startsWith("2 "))
                << "a child holds " << line.toStdString();
}

// A keychain that hangs (a Secret Service waiting to be unlocked, or stuck)
// holds up no call of the panel. The station goes on air at once but lets no
// listener in before it knows the passcode; when the keychain gives up, the
// passcode comes from the file it falls back on.
TEST_F(StationTest, AHangingKeychainHoldsUpNothingButTheListeners) {
    ASSERT_TRUE(QDir().mkpath(home.filePath("data/lantern-fm")));
    std::ofstream(home.filePath("data/lantern-fm/passcode").toStdString()) << "from-the-file";
    const auto hung = test::startProgram({DBUS_STANDIN, "hung", "org.freedesktop.secrets"});
    ASSERT_TRUE(eventually([] { return test::World::bus().hasOwner("org.freedesktop.secrets"); }));
    returnsAtOnce("start-up", [&] { station = std::make_unique<Station>(environment()); });
    QSignalSpy listening(station.get(), &Station::listening);
    returnsAtOnce("go on air", [&] { station->goOnAir(); });
    returnsAtOnce(
        "the event loop", [] { QCoreApplication::processEvents(); }, 1500ms);
    EXPECT_TRUE(station->onAir());
    EXPECT_EQ(listening.count(), 0) << "listeners were let in before the passcode was known";

    test::endProgram(hung); // the bus tells the waiting keychain that the service went
    ASSERT_TRUE(eventually([&] { return listening.count() == 1; }, 10s));
    const auto port = listening.front().front().value<quint16>();
    EXPECT_TRUE(test::fetch(port, "/now").starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(test::fetch(port, "/now?k=from-the-file").starts_with("HTTP/1.1 200"));
}

// A passcode in use that the keyring does not give (locked, or no Secret
// Service and no file) holds every listener back and says why, above any
// other line; no link is handed out without it; once it is read, listeners
// with it are let in.
TEST_F(StationTest, AnUnreadablePasscodeHoldsListenersBackUntilItIsRead) {
    const QString held =
        "Couldn't read your passcode from the keyring \u2014 listeners are held back";
    settings.setValue("passcodeInUse", true);
    passcodeRetry = 200ms;
    auto& s = make();
    EXPECT_EQ(s.status(), held);
    const auto port = onAir(s);
    ASSERT_NE(port, 0);
    EXPECT_EQ(s.status(), held);
    for (const char* target : {"/now", "/now?k=pw", "/stream", "/cover?k=pw"})
        EXPECT_TRUE(test::fetch(port, target).starts_with("HTTP/1.1 503")) << target;
    EXPECT_NE(test::fetch(port, "/").find("<audio"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !s.link().isEmpty(); }));
    EXPECT_TRUE(s.shareLink().isEmpty()) << "a link without the passcode was handed out";
    EXPECT_TRUE(s.playerLink().isEmpty());

    Keychain::write("passcode", "pw"); // the keyring answers at last
    ASSERT_TRUE(eventually([&] { return s.status() != held; }, 3s));
    EXPECT_TRUE(test::fetch(port, "/now?k=pw").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(test::fetch(port, "/now").starts_with("HTTP/1.1 404"));
    EXPECT_EQ(s.shareLink().toString(), firstURL + "#k=pw");
    EXPECT_EQ(s.playerLink().toString(), firstURL + "/listen.m3u?k=pw"); // players see no fragment
}

// The relay's settings: an address that is not one is refused in words, the
// password goes to the keychain and never to the settings file, and "Stop
// Relaying" forgets both.
TEST_F(StationTest, TheRelaysPasswordIsKeptInTheKeychainAlone) {
    auto& s = make();
    const auto set = [&](const char* address, const char* password) {
        return QCoro::waitFor(s.relay().set(address, password, ""));
    };
    EXPECT_EQ(set("icecast://radio.example.org/live", ""), "The relay server needs its password");
    EXPECT_EQ(set("ftp://radio.example.org/live", "s3cret"),
              "A relay address begins with icecast://, http:// or https://");
    EXPECT_EQ(set("icecast://radio.example.org:8000/", "s3cret"),
              "The relay address needs a mount, like /live");
    EXPECT_EQ(set("icecast://dj:s3cret@radio.example.org/live", ""), std::nullopt);
    EXPECT_EQ(s.relay().address(), "icecast://dj:@radio.example.org:8000/live");
    EXPECT_EQ(Keychain::read("relay.password"), "s3cret");
    const auto saved = [&] { return contents(home.filePath("settings.ini")); };
    ASSERT_TRUE(eventually([&] { return saved().contains("radio.example"); })) << "not saved";
    EXPECT_FALSE(saved().contains("s3cret")) << "the password is in the settings file";
    // Kept as https: the password must never go out in the clear later.
    EXPECT_EQ(set("https://radio.example.org/live", "s3cret"), std::nullopt);
    EXPECT_EQ(s.relay().address(), "https://radio.example.org:443/live");
    EXPECT_EQ(set("", ""), std::nullopt);
    EXPECT_EQ(s.relay().address(), "");
    EXPECT_EQ(Keychain::read("relay.password"), std::nullopt);
}

// Covers follow the track: a new title or cover address loads the cover, the
// same track reported again loads nothing, and a download that finishes after
// the track changed is dropped. An address on this computer (or its network)
// is never asked, whatever the player names.
TEST_F(StationTest, TheCoverFollowsTheTrack) {
    test::FakeAddressService images; // any local HTTP server will do
    const auto png = [](Qt::GlobalColor color) {
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(color);
        QBuffer buffer;
        image.save(&buffer, "PNG");
        return buffer.data();
    };
    const auto track = [&](const char* title, const char* cover) {
        return NowPlaying{title, "A", "B", images.base().toStdString() + cover, true, "Player"};
    };
    StationProbe::read(make(), track("Local", "/red.png"), std::nullopt);
    test::settle(500ms);
    EXPECT_TRUE(images.requests().empty()) << "an address on this computer was fetched";
    station.reset();

    images.answer({200, png(Qt::red)});
    images.answer({200, {}, true}); // never answered
    coverLimits.allowed = [](const sockaddr&) { return true; };
    auto& s = make();
    StationProbe::read(s, track("Song", "/red.png"), std::nullopt);
    ASSERT_TRUE(eventually([&] { return !s.cover().image().isNull(); }));
    EXPECT_GT(s.cover().image().pixelColor(0, 0).red(), 240); // encoded afresh, as JPEG
    const auto version = s.cover().version();
    StationProbe::read(s, track("Song", "/red.png"), std::nullopt);
    EXPECT_EQ(s.cover().version(), version);
    StationProbe::read(s, track("Next", "/slow.png"), std::nullopt);
    const auto blue = png(Qt::blue);
    StationProbe::read(s, NowPlaying{"Last", "", "", std::nullopt, true, "P"},
                       Cover{Bytes(blue.begin(), blue.end()), "image/png"});
    test::settle(300ms);
    EXPECT_EQ(s.cover().image().pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(images.requests().size(), 2u);
}

// ---- Who can listen, against a stand-in address service ----

class LinkTest : public StationTest {
protected:
    std::optional<QString> apply(Mode mode, const QString& name, std::optional<QString> passcode,
                                 const QString& stationName) {
        return QCoro::waitFor(station->setLinkMode(mode, name, std::move(passcode), stationName));
    }
    std::vector<QString> calls(std::size_t atLeast = 0) const {
        eventually([&] { return service.requests().size() >= atLeast; }, 3s);
        std::vector<QString> result;
        for (const auto& request : service.requests())
            result.push_back(request.method + " " + request.path);
        return result;
    }

    test::FakeAddressService service;
    AddressClient client{QUrl(service.base()), 3s};
};

// A name already held only updates the passcode; another claims (lower-cased,
// trimmed) and replaces it; kept without an address claims once; a refusal
// is the service's words and changes nothing.
TEST_F(LinkTest, ModesClaimOrUpdateAndAFailureChangesNothing) {
    saveAddress("address.named", service.base(), "/myname");
    service.answer({204, {}});
    service.answer({201, R"({"path":"/new-name","secret":"s2"})"});
    service.answer({201, R"({"path":"/s/x7y","secret":"k"})"});
    service.answer({409, {}});
    make(&client);
    EXPECT_EQ(apply(Mode::Named, "  MyName\t", QString("pw"), " Porch "), std::nullopt);
    EXPECT_EQ(station->presence().passcode(), "pw");
    EXPECT_EQ(station->presence().stationName(), "Porch");
    EXPECT_EQ(station->shareLink().toString(), service.base() + "/myname#k=pw");
    EXPECT_EQ(apply(Mode::Named, " New-Name ", std::nullopt, "Porch"), std::nullopt);
    EXPECT_EQ(station->presence().named()->path, "/new-name");
    EXPECT_EQ(apply(Mode::Kept, "ignored", std::nullopt, "Porch"), std::nullopt);
    EXPECT_EQ(station->presence().kept()->path, "/s/x7y");
    EXPECT_EQ(calls(),
              (std::vector<QString>{"PATCH /api/settings", "POST /api/claim", "POST /api/claim"}));
    EXPECT_EQ(service.requests()[0].json()["hasPasscode"], true);
    EXPECT_EQ(service.requests()[1].json()["name"], "new-name");
    for (const auto& request : service.requests())
        EXPECT_EQ(request.body.indexOf("pw"), -1) << "the passcode went to the address service";

    EXPECT_EQ(apply(Mode::Named, "taken", QString("other"), "After"),
              QString("That name is taken. Try another."));
    EXPECT_EQ(station->presence().mode(), Mode::Kept);
    EXPECT_TRUE(station->presence().passcode().isEmpty());
    EXPECT_EQ(station->presence().stationName(), "Porch");
    EXPECT_EQ(station->presence().named()->path, "/new-name");
    EXPECT_EQ(settings.string("linkMode"), "kept");
}

// While on air the address in use forwards to the tunnel: announced with
// each URL, refreshed every 60 s but not while the tunnel is down, withdrawn
// by a change to fresh, by going off air, and before quitting ends the app.
TEST_F(LinkTest, TheStableAddressFollowsTheBroadcast) {
    qputenv("LANTERN_CLOUDFLARED", home.filePath("none").toUtf8());
    saveAddress("address.private", service.base(), "/s/abc");
    settings.setValue("linkMode", "kept");
    auto& s = make(&client);
    ASSERT_NE(onAir(s), 0);
    StationProbe::tunnelUp(s, firstURL);
    EXPECT_EQ(calls(1), std::vector<QString>{"PUT /api/live"});
    EXPECT_EQ(service.requests()[0].json()["url"], firstURL.toStdString());
    EXPECT_EQ(s.shareLink().toString(), service.base() + "/s/abc");
    StationProbe::tunnelDown(s);
    for (int i = 0; i < 60; ++i)
        StationProbe::tick(s);
    test::settle(200ms);
    EXPECT_EQ(calls().size(), 1u) << "re-announced while the tunnel was down";
    StationProbe::tunnelUp(s, firstURL);
    for (int i = 0; i < 60; ++i)
        StationProbe::tick(s);
    EXPECT_EQ(calls(3).size(), 3u);

    EXPECT_EQ(apply(Mode::Fresh, "", std::nullopt, ""), std::nullopt);
    EXPECT_EQ(calls(4).back(), "DELETE /api/live");
    EXPECT_EQ(s.shareLink(), QUrl(firstURL));
    service.answer({204, {}});
    EXPECT_EQ(apply(Mode::Kept, "", std::nullopt, ""), std::nullopt); // announced again
    s.quit();
    EXPECT_EQ(terminated, 0) << "ended before the address was withdrawn";
    EXPECT_TRUE(eventually([&] { return terminated == 1; }));
    EXPECT_EQ(calls().back(), "DELETE /api/live");
    EXPECT_FALSE(s.onAir());
}

// Visitors' request URLs in the tunnel's log (a link of their own put in the
// query of a request that fails) never replace the link, never tell the user
// it changed, and never reach the address service.
TEST_F(LinkTest, TheTunnelsLogCannotHandTheLinkToAVisitor) {
    qputenv("FAKE_TUNNEL_LATER",
            "2026-12-06T10:00:09Z ERR Request failed error=\"stream canceled\" "
            "dest=https://quiet-river-4821.trycloudflare.com/stream?https://evil-tunnel-1."
            "trycloudflare.com url=https://evil-tunnel-2.trycloudflare.com type=http\n"
            "2026-12-06T10:00:09Z INF |  https://evil-tunnel-3.trycloudflare.com  |\n");
    saveAddress("address.private", service.base(), "/s/abc");
    settings.setValue("linkMode", "kept");
    auto& s = make(&client);
    ASSERT_NE(onAir(s), 0);
    ASSERT_TRUE(eventually([&] { return !s.link().isEmpty(); }));
    test::settle(1000ms);
    EXPECT_EQ(s.link(), QUrl(firstURL));
    EXPECT_TRUE(notices.empty());
    ASSERT_EQ(calls(), std::vector<QString>{"PUT /api/live"});
    EXPECT_EQ(service.requests()[0].json()["url"], firstURL.toStdString());
}

// A passcode chosen while on air guards the routes from the next request on
// and lets go of every listener who did not bring it; the link to share and
// copy carries it.
TEST_F(LinkTest, APasscodeChosenOnAirGuardsTheRoutesAtOnce) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->setText("untouched");
    auto& s = make(&client);
    s.copyLink(); // fresh and off air: no link yet
    EXPECT_EQ(clipboard->text(), "untouched");
    const auto port = onAir(s);
    ASSERT_TRUE(eventually([&] { return !s.link().isEmpty(); }));
    EXPECT_TRUE(test::fetch(port, "/now").starts_with("HTTP/1.1 200"));
    StreamEar stranger(port), friendly(port, "/stream?l=f&k=a+b%26c");
    ASSERT_TRUE(stranger.waitForAudio() && friendly.waitForAudio());
    EXPECT_EQ(apply(Mode::Fresh, "", QString("a b&c"), ""), std::nullopt);
    stranger.listen(1s);
    friendly.listen(1s);
    EXPECT_TRUE(stranger.closed()) << "a listener without the new passcode kept streaming";
    EXPECT_FALSE(friendly.closed());
    EXPECT_TRUE(test::fetch(port, "/now").starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(test::fetch(port, "/now?k=a+b%26c").starts_with("HTTP/1.1 200"));
    s.copyLink();
    EXPECT_EQ(clipboard->text(), firstURL + "#k=a%20b%26c");
}

// A visitor of the kept address (the real address service) is sent on to the
// station and keeps the passcode of the link's fragment across the redirect:
// the page shows the title, which the station tells only with the passcode.
TEST_F(LinkTest, AVisitorOfTheKeptAddressReachesTheStation) {
    sound->play("visited-player", 440);
    auto& s = make(&client);
    const auto port = onAir(s);
    ASSERT_NE(port, 0);
    ASSERT_EQ(apply(Mode::Fresh, "", QString("pw"), "Attic Waves"), std::nullopt);
    s.reader().stop();
    StationProbe::record(s, {"Harbour Lights", "The Gulls", "Low Tide", std::nullopt, true, "P"},
                         std::nullopt);
    QTemporaryDir data;
    const auto origin = "http://127.0.0.1:" + std::to_string(port);
    test::AddressDaemon daemon(data, {"--allow-origin=" + origin});
    AddressClient real{QUrl(QString::fromStdString(daemon.base())), 3s};
    const auto kept = QCoro::waitFor(real.claim(std::nullopt, true, false));
    QCoro::waitFor(real.live(QUrl(QString::fromStdString(origin)), kept, "Attic Waves"));
    const auto check = test::runProgram({"node", PAGE_TEST, "visit", "chromium",
                                         kept.address.toStdString() + "#k=pw", "Attic Waves",
                                         "Harbour Lights", origin + "/"},
                                        90s);
    EXPECT_EQ(check.status, 0) << check.output << check.error;
}

} // namespace
} // namespace lantern
