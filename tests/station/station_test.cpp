// The station over the private sound server and bus, with the tunnel tool's
// stand-in and a clock of the test's own where timing matters: its link, the
// microphone ("fakemic" hears whatever plays on the "mic" sink), the desktop's
// services over D-Bus, and what listeners hear while the captured application
// does what applications do (run on PulseAudio and on PipeWire).
#include "capture/audio_processes.h"
#include "core/signal/mixing.h"
#include "link/keychain.h"
#include "nowplaying/now_playing_reader.h"
#include "station/station_fixture.h"
#include "support/fake_address_service.h"
#include "support/lantern_run.h"
#include "support/shortcut_portal.h"

#include <QBuffer>
#include <QClipboard>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QGuiApplication>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lantern {

// logind's manager: hands out inhibitor descriptors (pipes whose other end it
// keeps, so it sees when one is closed) and announces sleep.
class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Lock {
        QString what, mode;
        int watch = -1; // our end: hung up once the station closes its end
        bool released() const {
            pollfd ready{watch, POLLIN, 0};
            return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP);
        }
    };
    std::vector<Lock> locks;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        EXPECT_EQ(who + ": " + why, "Lantern FM: Lantern FM is on air");
        locks.push_back({what, mode, ends[0]});
        QDBusUnixFileDescriptor handed(ends[1]); // duplicates it
        ::close(ends[1]);
        return handed;
    }
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    std::vector<std::pair<QString, QString>> shown;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        EXPECT_EQ(app, "Lantern FM");
        shown.emplace_back(summary, body);
        return uint(shown.size());
    }
};

namespace {

using test::eventually;
using Mode = Station::LinkMode;
using State = Station::LinkState;
using Kind = StatusLine::Kind;
const auto now = StreamEar::now;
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

    StreamEar listener(port, "/stream");
    ASSERT_TRUE(listener.waitForAudio());
    // Catching up turned off lets the kept audio go at once; on, it has its last length.
    const auto kept = [&] {
        return test::fetch(port, "/now").find(R"("rewind":0)") == std::string::npos;
    };
    ASSERT_TRUE(eventually(kept, 5s)) << "nothing kept to catch up with";
    settings.setValue("rewindMinutes", 12);
    s.audience().setCatchUp(false);
    EXPECT_FALSE(kept());
    s.audience().setCatchUp(true);
    EXPECT_EQ(settings.value("rewindMinutes").toInt(), 12);
    s.stopAfter(1800);
    clock = clock.addSecs(1799);
    StationProbe::tick(s);
    EXPECT_TRUE(s.onAir() && s.stopAt() == clock.addSecs(1));
    clock = clock.addSecs(1);
    StationProbe::tick(s);
    EXPECT_TRUE(!s.onAir() && !s.onAirSince().isValid() && s.link().isEmpty() &&
                !s.stopAt().isValid() && s.listeners() == 0);
    EXPECT_TRUE(listener.listenUntil([&] { return listener.closed(); }, 2s));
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
    EXPECT_EQ(StationProbe::statusKind(s), Kind::silence);
    StationProbe::silence(s, true, false);
    EXPECT_TRUE(s.status().startsWith("No sound from Everything \u2014 check"));
    StationProbe::silence(s, false, true);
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
    // A bit rate more than AAC-LC can carry.
    makeEncoder = [](double r, int c, int) { return AACEncoder::make(r, c, 10'000'000); };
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
    EXPECT_EQ(s.status(), held);
    for (const char* target : {"/now", "/now?k=pw", "/stream", "/cover?k=pw"})
        EXPECT_TRUE(test::fetch(port, target).starts_with("HTTP/1.1 503")) << target;
    EXPECT_NE(test::fetch(port, "/").find("<audio"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return !s.link().isEmpty(); }));
    EXPECT_TRUE(s.shareLink().isEmpty() && s.playerLink().isEmpty())
        << "a link without the passcode was handed out";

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
        QBuffer buffer;
        return image.fill(color), image.save(&buffer, "PNG"), buffer.data();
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
        const auto all = service.requests() |
                         std::views::transform([](auto& r) { return r.method + " " + r.path; });
        return {all.begin(), all.end()};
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
    EXPECT_EQ(station->shareLink().toString(), service.base() + "/s/x7y"); // kept, no passcode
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
    StationProbe::tick(s, 60);
    test::settle(200ms);
    EXPECT_EQ(calls().size(), 1u) << "re-announced while the tunnel was down";
    StationProbe::tunnelUp(s, firstURL);
    StationProbe::tick(s, 60);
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
// copy carries it. A visitor of the kept address (the real address service)
// is sent on to the station and keeps the passcode of the link's fragment
// across the redirect: the page shows the title, which the station tells only
// with the passcode.
TEST_F(LinkTest, APasscodeChosenOnAirGuardsTheRoutesAtOnce) {
    sound->play("visited-player", 440);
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

// ---- The microphone and talking ----

class MicrophoneTest : public StationTest {
protected:
    MicrophoneTest() { settings.setValue("micDevice", "fakemic"); }
    bool on(Station& s) {
        return eventually([&] { return s.mic().on(); });
    }
    // Whether `device` comes to have `count` record streams, and still has once
    // late completions had their turn.
    bool streams(int count, const std::string& device = "fakemic") {
        const auto reached = [&] { return sound->recordStreamsOn(device) == count; };
        return eventually(reached) && (test::settle(500ms), reached());
    }
};

// Switched off with the panel open, the device runs on until the panel
// closes (on again reuses it); closing the panel ends a hold; holding with the
// microphone off is not talking. Quick successions of on and off end as the
// last one says, with one device stream when on: on twice starts it once; off
// before the start finished leaves it stopped; on, off, on ends on although
// the first start was cancelled. Another device restarts the microphone on it.
TEST_F(MicrophoneTest, TheLastChoiceWinsWithOneDeviceStream) {
    auto& s = make();
    s.mic().hold(true);
    EXPECT_TRUE(s.mic().holding() && !s.mic().talking());
    s.mic().hold(false);
    s.panel(true);
    s.mic().setMic(true);
    ASSERT_TRUE(on(s));
    s.mic().hold(true);
    EXPECT_TRUE(s.mic().talking());
    s.mic().setMic(false);
    EXPECT_TRUE(!s.mic().holding() && s.mic().voiceLevel() == 0.0f && streams(1));
    s.mic().setMic(true);
    ASSERT_TRUE(on(s) && streams(1));
    s.mic().hold(true);
    s.panel(false);
    EXPECT_TRUE(!s.mic().holding() && s.mic().on());
    s.mic().setMic(false);
    EXPECT_TRUE(streams(0));
    QSignalSpy changes(&s.mic(), &Microphone::onChanged);
    s.mic().setMic(true);
    s.mic().setMic(true);
    ASSERT_TRUE(on(s) && streams(1));
    EXPECT_EQ(changes.count(), 1);
    const std::pair<std::vector<bool>, bool> rows[] = {
        {{false}, false}, {{true, false}, false}, {{true, false, true, true}, true}};
    for (const auto& [choices, last] : rows) {
        for (const bool choice : choices)
            s.mic().setMic(choice);
        EXPECT_TRUE(eventually([&] { return s.mic().on() == last; }) && streams(last) &&
                    s.mic().on() == last && StationProbe::statusKind(s) == StatusLine::Kind::none)
            << choices.size() << " choices";
    }
    sound->pactl(
        {"load-module", "module-remap-source", "master=other.monitor", "source_name=othermic"});
    // Chosen from the list, as in the panel (PipeWire offers a new source a moment later).
    ASSERT_TRUE(eventually([&] {
        return std::ranges::any_of(s.sources().micInputs(), [](const QVariant& input) {
            return input.value<AudioInput>().uid == "othermic";
        });
    }));
    s.mic().chooseMic("othermic");
    EXPECT_EQ(settings.string("micDevice"), "othermic");
    EXPECT_TRUE(on(s) && streams(0) && streams(1, "othermic"));
    s.mic().chooseMic(QString()); // the default forgets the choice
    EXPECT_FALSE(settings.string("micDevice"));
    EXPECT_TRUE(on(s) && streams(0, "othermic"));
}

// A microphone plugged in shows in the list at once, with the panel closed
// and the microphone off; once one works, the line about none being found goes.
TEST_F(MicrophoneTest, ThePickerAndTheLineFollowTheSoundServer) {
    settings.remove("micDevice");
    sound->unload("module-remap-source"); // no real input: only monitors
    auto& s = make();
    s.mic().setMic(true);
    ASSERT_TRUE(eventually([&] { return s.status() == "No microphone found"; }));
    sound->pactl(
        {"load-module", "module-remap-source", "master=mic.monitor", "source_name=usbmic"});
    const auto usbmic = [](const QVariant& input) {
        return input.value<AudioInput>().uid == "usbmic";
    };
    ASSERT_TRUE(eventually([&] { return std::ranges::any_of(s.sources().micInputs(), usbmic); }))
        << "the new microphone is not offered";
    s.mic().chooseMic("usbmic");
    s.mic().setMic(true);
    ASSERT_TRUE(on(s));
    EXPECT_EQ(StationProbe::statusKind(s), StatusLine::Kind::none) << s.status().toStdString();
}

// Holding the key of the setting "talkKey" talks while the microphone is on,
// and not after; the hint names that key.
TEST_F(MicrophoneTest, TheHotKeyHoldsToTalk) {
    test::World::display();
    const auto keys = [](auto how) { test::runProgram({"xdotool", how, "ctrl+shift+F7"}, 10s); };
    settings.setValue("talkKey", "Ctrl+Shift+F7");
    auto& s = make();
    s.mic().setMic(true);
    ASSERT_TRUE(on(s) && s.mic().hotKeyOK());
    EXPECT_EQ(s.mic().hotKey(), "Ctrl+Shift+F7");
    keys("keydown");
    EXPECT_TRUE(eventually([&] { return s.mic().talking(); }, 3s));
    keys("keyup");
    EXPECT_TRUE(eventually([&] { return !s.mic().holding(); }, 3s));
    s.mic().setMic(false);
    keys("key");
    test::settle(300ms);
    EXPECT_FALSE(s.mic().holding());
}

// In a Wayland session the portal's "talk" shortcut holds to talk, offered
// under the trigger the portal reports once it has bound it (the key of the
// setting its preferred one); a rebind in the desktop's settings shows in the
// hint; the session outlives the microphone going off; a portal that goes away
// takes the promise along.
TEST_F(MicrophoneTest, OnWaylandThePortalsShortcutHoldsToTalk) {
    const auto portal = test::startProgram({DBUS_STANDIN, "portal", "grant"});
    ASSERT_TRUE(eventually([] { return test::World::bus().hasOwner(test::portalName); }));
    qputenv("XDG_SESSION_TYPE", "wayland");
    auto& s = make();
    s.mic().setMic(true);
    ASSERT_TRUE(on(s));
    ASSERT_TRUE(eventually([&] { return s.mic().hotKeyOK(); }, 5s));
    EXPECT_EQ(s.mic().hotKey(), "Ctrl+Alt+Space");
    test::portalCall("Press");
    EXPECT_TRUE(eventually([&] { return s.mic().talking(); }, 3s));
    test::portalCall("Release");
    EXPECT_TRUE(eventually([&] { return !s.mic().holding(); }, 3s));
    test::portalCall("Rebind", {QStringLiteral("Meta+F9")});
    EXPECT_TRUE(eventually([&] { return s.mic().hotKey() == "Meta+F9"; }, 3s));
    // The portal's text is the desktop's to make: taken as characters, cut short.
    const auto markup = QStringLiteral("<img src=\"https://tracker.example/k.png\">").repeated(4);
    test::portalCall("Rebind", {markup});
    EXPECT_TRUE(eventually([&] { return s.mic().hotKey() == markup.left(64); }, 3s));

    s.mic().setMic(false);
    test::portalCall("Press");
    test::settle(300ms);
    EXPECT_TRUE(!s.mic().holding() && !s.mic().hotKeyOK());
    test::portalCall("Release");
    s.mic().setMic(true);
    ASSERT_TRUE(on(s) && s.mic().hotKeyOK());
    EXPECT_EQ(test::portalCall("Calls"), "CreateSession BindShortcuts") << "bound a second time";

    test::endProgram(portal);
    EXPECT_TRUE(eventually([&] { return !s.mic().hotKeyOK(); }, 3s));
}

// Talking mixes the voice in over music dipped to 0.3; the music comes back
// when the talking stops.
TEST_F(MicrophoneTest, TalkingMixesTheVoiceInAndDipsTheMusic) {
    sound->play("talk-music", 500);
    sound->play("talk-voice", 1500, test::SoundDaemon::Play::on("mic"));
    auto& s = make();
    s.panel(true); // where the levels are shown
    StreamEar ear(onAir(s));
    s.mic().setMic(true);
    ASSERT_TRUE(on(s) && ear.waitForAudio());
    ear.listen(1s);
    EXPECT_NEAR(s.mic().musicLevel(), 1.0f, 0.01f);
    s.mic().setTalkOn(true);
    // Measured from when the voice is first mixed in: opening the microphone
    // takes its own while on a loaded machine.
    ASSERT_TRUE(ear.listenUntil([&] { return s.mic().voiceLevel() > 0.1f; }, 5s));
    const auto talking = StreamEar::now();
    ear.listen(2000ms);
    EXPECT_NEAR(s.mic().musicLevel(), Ducker::dipped, 0.05f);
    const auto heard = ear.heard(talking + 500ms, StreamEar::now());
    EXPECT_TRUE(test::sounds(heard, 8000, 1500));
    EXPECT_GT(test::tonePower(heard, 8000, 1500), 2 * test::tonePower(heard, 8000, 500))
        << "the music was not dipped under the voice";
    s.mic().setTalkOn(false);
    EXPECT_TRUE(eventually([&] { return s.mic().musicLevel() > 0.9f; }, 3s));
}

// ---- The desktop's services: logind's sleep inhibitors and signal, notifications ----

class SystemServicesTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        bus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                            "system-services");
        for (const auto& [name, object] : services)
            ASSERT_TRUE(bus.registerObject("/" + QString(name).replace('.', '/'), object,
                                           QDBusConnection::ExportAllSlots) &&
                        bus.registerService(name));
    }
    ~SystemServicesTest() override { // after the station went
        for (const auto& [name, object] : services)
            bus.unregisterService(name);
        QDBusConnection::disconnectFromBus("system-services");
    }
    void announceSleep(bool sleeping) {
        bus.send(QDBusMessage::createSignal("/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "PrepareForSleep")
                 << sleeping);
    }
    const FakeLogin::Lock* lock(const QString& what, std::size_t nth = 0) {
        for (const auto& held : login.locks)
            if (held.what == what && nth-- == 0) return &held;
        return nullptr;
    }

    QDBusConnection bus{QString()};
    FakeLogin login;
    FakeNotifications notifications;
    const std::pair<const char*, QObject*> services[2] = {
        {"org.freedesktop.login1", &login}, {"org.freedesktop.Notifications", &notifications}};
};

// The machine does not fall asleep under a broadcast, and when it sleeps
// anyway the station goes off air first.
TEST_F(SystemServicesTest, TheStationGoesOffAirBeforeTheMachineSleeps) {
    auto& s = make(nullptr, true);
    // A delay lock from the start, so the station hears of sleep in time.
    ASSERT_TRUE(eventually([&] { return lock("sleep") && lock("sleep")->mode == "delay"; }));
    EXPECT_FALSE(lock("idle"));
    ASSERT_NE(onAir(s), 0);
    ASSERT_TRUE(eventually([&] { return lock("idle") != nullptr; }));
    s.goOffAir();
    EXPECT_TRUE(eventually([&] { return lock("idle")->released(); }));
    EXPECT_FALSE(lock("sleep")->released()); // held for the next broadcast

    ASSERT_NE(onAir(s), 0);
    ASSERT_TRUE(eventually([&] { return lock("idle", 1) && lock("idle", 1)->mode == "block"; }));

    announceSleep(true);
    ASSERT_TRUE(eventually([&] { return !s.onAir(); }));
    // Both let go, so sleep may go ahead.
    EXPECT_TRUE(
        eventually([&] { return lock("idle", 1)->released() && lock("sleep")->released(); }));

    // Awake again: a new delay lock; the station stays off air.
    announceSleep(false);
    ASSERT_TRUE(eventually([&] { return lock("sleep", 1) != nullptr; }));
    EXPECT_FALSE(s.onAir());
}

// In fresh mode the user hears of a new tunnel URL, as a desktop
// notification, only when it changed within a broadcast; a tunnel that went
// down says so until the next URL.
TEST_F(SystemServicesTest, AChangedLinkIsADesktopNotification) {
    qputenv("LANTERN_CLOUDFLARED", home.filePath("none").toUtf8());
    auto real = environment();
    real.notify = nullptr; // the desktop's
    auto& s = *(station = std::make_unique<Station>(real));
    ASSERT_NE(onAir(s), 0);
    StationProbe::tunnelUp(s, "https://first-one.trycloudflare.com");
    StationProbe::tunnelUp(s, "https://first-one.trycloudflare.com");
    StationProbe::tunnelDown(s);
    StationProbe::tick(s); // the line about it stays over a silence line
    EXPECT_EQ(StationProbe::statusKind(s), StatusLine::Kind::broadcast);
    StationProbe::tunnelUp(s, "https://second-one.trycloudflare.com");
    EXPECT_EQ(StationProbe::statusKind(s), StatusLine::Kind::none);
    ASSERT_TRUE(eventually([&] { return !notifications.shown.empty(); }));
    test::settle(300ms); // and no other
    EXPECT_EQ(notifications.shown,
              (std::vector<std::pair<QString, QString>>{
                  {"Your link changed", "Share the new one: second-one.trycloudflare.com"}}));
}

// ---- What listeners hear while the captured application plays, pauses, closes ----

class CaptureOnAir : public StationTest {
protected:
    // On air with `id` as the source and one listener hearing audio.
    StreamEar& listenTo(const QString& id, bool watchSystem = false) {
        auto& s = make(nullptr, watchSystem);
        s.choose({id, id, QString()});
        ear = std::make_unique<StreamEar>(onAir(s));
        EXPECT_TRUE(ear->waitForAudio());
        return *ear;
    }

    std::unique_ptr<StreamEar> ear;
};

// Two streams of one application (two tabs, a player and its notification):
// the station's stream still runs at real time, both are heard at once, not
// one block of each in turn, and a short third one (a notification) comes and
// goes without a gap and without restarting the capture.
TEST_F(CaptureOnAir, StreamsOfOneApplicationAreHeardTogetherInRealTime) {
    sound->play("duo", 440);
    sound->play("duo", 1500);
    ASSERT_TRUE(eventually([] { return AudioProcesses::of("duo").size() == 2; }));
    auto& listener = listenTo("duo");
    const auto started = station->broadcast()->captures();
    const auto from = now();
    EXPECT_TRUE(listener.realTime(
        {.warmUp = 0ms, .window = 2500ms, .slowest = 0.95, .fastest = 1.05, .maxGap = 300ms}, [&] {
            listener.listen(2s);
            sound->play("duo", 2500, test::SoundDaemon::Play::lasting(0.4));
        }));
    const auto heard = listener.heard(from + 500ms, now()); // every 100 ms holds both tones
    ASSERT_GE(heard.size(), 8000u);
    for (std::size_t at = 800; at + 1600 <= heard.size(); at += 800)
        for (const double hertz : {440.0, 1500.0})
            ASSERT_TRUE(test::sounds(std::span(heard.data() + at, 800), 8000, hertz))
                << hertz << " Hz missing at " << at / 8e3;
    EXPECT_EQ(station->broadcast()->captures(), started);
}

// Paused (PipeWire then sends nothing at all) or closed: listeners keep a live
// stream of silence, the line says why, and the sound is back within a
// second of playing again, on the same connection.
TEST_F(CaptureOnAir, PausedOrClosedTheStreamGoesOnAndTheSoundComesBack) {
    auto player = sound->play("pauser", 660);
    ASSERT_TRUE(eventually([] { return !AudioProcesses::of("pauser").empty(); }));
    auto& listener = listenTo("pauser", true);
    ASSERT_TRUE(eventually([&] { return !station->link().isEmpty(); }));
    const auto started = station->broadcast()->captures();

    const std::tuple<const char*, std::function<void()>, std::function<void()>, QString> steps[] = {
        {"paused", [&] { sound->pause(player); }, [&] { sound->pause(player); }, "pauser is quiet"},
        {"closed", [&] { sound->end(player); }, [&] { player = sound->play("pauser", 660); },
         "pauser isn't running"},
    };
    for (const auto& [what, stop, resume, line] : steps) {
        stop();
        EXPECT_TRUE(listener.realTime(
            {.warmUp = 500ms, .window = 1500ms, .slowest = 0.95, .fastest = 1.05}))
            << what;
        EXPECT_FALSE(listener.sounds(660, now() - 1500ms, now())) << what;
        EXPECT_TRUE(listener.listenUntil([&] { return station->status() == line; },
                                         std::chrono::seconds(int(SilenceHint::after) + 3), 200ms))
            << what << ": " << station->status().toStdString();
        resume();
        listener.listen(1500ms);
        EXPECT_TRUE(listener.sounds(660, now() - 500ms, now())) << what;
        EXPECT_TRUE(listener.listenUntil(
            [&] { return StationProbe::statusKind(*station) == Kind::none; }, 3s))
            << what << ": the line stayed";
    }
    EXPECT_FALSE(listener.closed());
    EXPECT_EQ(station->broadcast()->captures(), started);
}

// The sound server restarts (a user restarts it, or it crashed): listeners
// stay connected to a live stream, the line says so, and the music is back
// within five seconds of the server.
TEST_F(CaptureOnAir, ASoundServerRestartKeepsTheListeners) {
    sound->play("survivor", 880);
    ASSERT_TRUE(eventually([] { return !AudioProcesses::of("survivor").empty(); }));
    auto& listener = listenTo("survivor");
    station->mic().setMic(true);
    ASSERT_TRUE(eventually([&] { return station->mic().on(); }));
    listener.listen(1s);
    sound->kill();
    EXPECT_TRUE(
        listener.realTime({.warmUp = 500ms, .window = 2s, .slowest = 0.95, .fastest = 1.05}));
    EXPECT_EQ(StationProbe::statusKind(*station), Kind::capture);

    ASSERT_TRUE(sound->start());
    sound->play("survivor", 880);
    EXPECT_TRUE(
        listener.listenUntil([&] { return listener.sounds(880, now() - 500ms, now()); }, 5s, 250ms))
        << "no music 5 s after the server came back";
    listener.listen(1s);
    EXPECT_TRUE(listener.sounds(880, now() - 1s, now())) << "the music did not stay";
    EXPECT_EQ(StationProbe::statusKind(*station), Kind::none);
    EXPECT_TRUE(!listener.closed() && station->listeners() == 1);
    // The microphone comes back with the server.
    EXPECT_TRUE(
        eventually([&] { return station->mic().on() && sound->recordStreamsOn("fakemic") == 1; }));
}

// A sound server that hangs never holds up the panel: every operation the
// panel calls returns at once, and the station goes on air all the same.
TEST_F(CaptureOnAir, AHungSoundServerNeverBlocksThePanel) {
    sound->play("stuck", 440);
    ASSERT_TRUE(eventually([] { return !AudioProcesses::of("stuck").empty(); }));
    auto& s = make(nullptr, true);
    sound->freeze(true);
    returnsAtOnce("choose", [&] { s.choose({"stuck", "Stuck", QString()}); });
    returnsAtOnce("go on air", [&] { s.goOnAir(); });
    returnsAtOnce("microphone on", [&] { s.mic().setMic(true); });
    returnsAtOnce("sources", [] { AudioSources::current(); });
    returnsAtOnce("inputs", [] { AudioInputs::list(); });
    // Its timers and callbacks.
    returnsAtOnce(
        "the station's own work", [] { QCoreApplication::processEvents(); }, 1500ms);
    sound->freeze(false);
    EXPECT_TRUE(s.onAir());
    EXPECT_TRUE(eventually([&] { return s.mic().on(); }));
}

} // namespace
} // namespace lantern

#include "station_test.moc"
