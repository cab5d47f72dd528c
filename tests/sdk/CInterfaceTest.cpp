// The C interface on a scripted client and on the TCP road against a daemon stand-in: images,
// sizes, settings, PNG files, lost connections.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BridgeTestSupport.h"
#include "common/HttpTestServer.h"
#include "common/TestEnv.h"
#include "kelvix/DirectBridgeClient.h"
#include "kelvix/DirectBridgeClientTCP.h"
#include "kelvix/ImageBuilder.h"
#include "kelvix/Tcp.h"
#include "kelvix/kelvix_c.h"
#include "platform/Clock.h"
#include "platform/PngFile.h"
#include "platform/Shell.h"
#include "sdk/ActiveBridgeClient.h"
#include "sdk/daemon/client/BridgeConnectionLost.h"
#include "sdk/daemon/server/BridgeWire.h"

// Declared with C linkage so this C++ test can call it; it drives the whole C header from a C
// translation unit.
extern "C" int kelvix_c_header_probe(void);

namespace {

// A client whose answers the test sets.
class FakeClient : public zol::DirectBridgeClient {
  public:
    // Image answers with pictures; NoImage reports failure; Lost throws BridgeConnectionLost,
    // which the C calls turn into -2; Broken throws a std::system_error, which the tests expect to
    // come back as an ordinary -1.
    enum class Answer { Image, NoImage, Lost, Broken };

    void release() override {}
    bool disconnect() override { return disconnectResult; }
    // Each getter counts the request and throws for Lost or Broken before allocating anything. The
    // thermal getter hands back an image even for NoImage and only the flag is false, while the
    // palette getter returns nullptr then. The fake itself never deletes what it allocates.
    std::pair<bool, zol::ThermalImage*> getThermalImage() override {
        ++requests;
        throwFor(answer);
        return {answer == Answer::Image, newThermal()};
    }
    std::pair<bool, zol::PaletteImage*> getPaletteImage() override {
        ++requests;
        throwFor(answer);
        return {answer == Answer::Image, answer == Answer::Image ? newPalette() : nullptr};
    }
    // Both images come from one call, as one frame; without an image both pointers are null.
    std::pair<bool, zol::ThmPalImage> getThmPalImage() override {
        ++requests;
        throwFor(answer);
        if (answer != Answer::Image) {
            return {false, {nullptr, nullptr}};
        }
        return {true, {newThermal(), newPalette()}};
    }
    // Each setter logs its name and value and returns setterResult, so tests can check both the
    // call order and that the C layer passes the result through unchanged.
    int setPalette(int p) override { return record("palette", p); }
    int setPaletteScale(int s) override { return record("scale", s); }
    int triggerFlag() override { return record("flag", 0); }
    int setFlagAutoMode(bool a) override { return record("auto", a ? 1 : 0); }
    // Packs both bounds into one number: (-20, 120) logs -20 * 1000 + 120 = -19880.
    int setTempRange(int lo, int hi) override { return record("range", lo * 1000 + hi); }
    int setRadiationParameters(float e, float t, float a) override {
        // A checksum of the three floats: (0.5, 1.0, 3.0) gives 50 + 10 + 3 = 63.
        return record("radiation", static_cast<int>(e * 100 + t * 10 + a));
    }

    Answer answer = Answer::Image;
    bool disconnectResult = true;
    int setterResult = 0;
    int requests = 0;
    bool empty = false;  // images of 0 x 0 pixels without any buffer
    std::vector<std::string> calls;
    // Fifteen values, one per pixel of the 5 x 3 image that newThermal builds.
    std::vector<unsigned short> thermal{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

  private:
    static void throwFor(Answer a) {
        if (a == Answer::Lost) {
            throw zol::BridgeConnectionLost();
        }
        if (a == Answer::Broken) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
    // With empty set, the image keeps its default fields and never receives the pixel data.
    zol::ThermalImage* newThermal() const {
        auto* image = new zol::ThermalImage;
        if (!empty) {
            image->width = 5;
            image->height = 3;
            image->data = thermal;
        }
        return image;
    }
    // The palette is 8 pixels wide, wider than the 5-pixel thermal image. It holds 8 * 3 pixels of
    // 3 bytes, 72 in all, and each byte equals its own index, so a test can spot a misplaced copy
    // at any offset.
    zol::PaletteImage* newPalette() const {
        auto* p = new zol::PaletteImage;
        if (empty) {
            return p;
        }
        p->width = 8;
        p->height = 3;
        p->rgb.resize(8 * 3 * 3);
        for (std::size_t i = 0; i < p->rgb.size(); ++i) {
            p->rgb[i] = static_cast<unsigned char>(i);
        }
        return p;
    }
    int record(const std::string& what, int value) {
        calls.push_back(what + " " + std::to_string(value));
        return setterResult;
    }
};

// Logs every command instead of running it and answers with the status the test sets.
class FakeShell : public platform::Shell {
  public:
    int run(const std::string& command) override {
        commands.push_back(command);
        return result;
    }
    int result = 0;
    std::vector<std::string> commands;
};

// The fake is selected before each test and deselected afterwards, so no later test reaches a fake
// that has already been destroyed.
class CInterfaceTest : public kelvix_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        zol::selectBridgeClient(&fake_);
    }
    void TearDown() override {
        zol::selectBridgeClient(nullptr);
        TempDirTest::TearDown();
    }
    FakeClient fake_;
};

TEST_F(CInterfaceTest, WithoutClientEveryCallFails) {
    zol::selectBridgeClient(nullptr);
    // The probe, compiled as C, counts the calls that answered -1.
    EXPECT_EQ(kelvix_c_header_probe(), 15);
}

// The first call passes a null buffer with sizes -1 and 480; it gets the image's size back and
// returns 0. The size-only call also fetches a whole image, which is why two requests are counted.
TEST_F(CInterfaceTest, ThermalImageBySizeQueryThenCopy) {
    int w = -1, h = 480;
    unsigned short data[15] = {};
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, nullptr), 0);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    w = h = 0;
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), 0);
    EXPECT_EQ(w * 100 + h, 503);
    EXPECT_EQ(fake_.requests, 2) << "size queries take an image";

    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, data), 0);
    EXPECT_EQ(std::vector<unsigned short>(data, data + 15), fake_.thermal);

    // Sizes that are not the image's, and a missing buffer, copy nothing.
    unsigned short untouched[15] = {};
    // 3 x 5 has the same 15 pixels as 5 x 3 but is refused, so the dimensions are compared one by
    // one, not by their product.
    w = 3;
    h = 5;
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, untouched), -1);
    w = 5;
    h = 3;
    // Unlike the first call with -1 and 480, a null buffer that comes with the image's own size is
    // refused.
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, nullptr), -1);
    EXPECT_EQ(zol_kelvix_get_thermal_image(nullptr, &h, untouched), -1);
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, nullptr), -1);
    // The refused calls left the buffer as it was.
    EXPECT_EQ(untouched[0], 0);

    // NoImage maps to -1; a lost connection maps to -2, for both the copy and the size query.
    fake_.answer = FakeClient::Answer::NoImage;
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, data), -1);
    fake_.answer = FakeClient::Answer::Lost;
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, data), -2);
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), -2);
    // Any other failure of the client is an ordinary one, a system error too.
    fake_.answer = FakeClient::Answer::Broken;
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, data), -1);
}

// A 0 x 0 image counts as no image. The sentinel bytes show that nothing was written into either
// buffer.
TEST_F(CInterfaceTest, EmptyImagesAreNoImages) {
    fake_.empty = true;
    int w = 7, h = 7;
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), -1);
    unsigned short thermal[1] = {0xAAAA};
    unsigned char rgb[1] = {0xAA};
    EXPECT_EQ(zol_kelvix_get_thermal_image(&w, &h, thermal), -1);
    EXPECT_EQ(zol_kelvix_get_palette_image(&w, &h, rgb), -1);
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(0, 0, thermal, 0, 0, rgb), -1);
    EXPECT_EQ(thermal[0] * 1000 + rgb[0], 0xAAAA * 1000 + 0xAA);
}

TEST_F(CInterfaceTest, PaletteImagesUseTheRowWidth) {
    int w = 0, h = 0;
    EXPECT_EQ(zol_kelvix_get_palette_image_size(&w, &h), 0);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 3);
    // One byte more than the 72 the image fills, set to 0xEE, so that writing past the end would
    // show.
    std::vector<unsigned char> rgb(8 * 3 * 3 + 1, 0xEE);
    EXPECT_EQ(zol_kelvix_get_palette_image(&w, &h, rgb.data()), 0);
    EXPECT_EQ(rgb[71], 71);
    EXPECT_EQ(rgb[72], 0xEE);
    // The thermal width 5 does not match the palette's 8 and is refused.
    w = 5;
    EXPECT_EQ(zol_kelvix_get_palette_image(&w, &h, rgb.data()), -1);
    fake_.answer = FakeClient::Answer::Lost;
    EXPECT_EQ(zol_kelvix_get_palette_image_size(&w, &h), -2);
}

TEST_F(CInterfaceTest, ThermalAndPaletteOfOneFrame) {
    std::vector<unsigned short> t(15);
    std::vector<unsigned char> p(72);
    // Both buffers are filled from the one frame that getThmPalImage returns.
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(5, 3, t.data(), 8, 3, p.data()), 0);
    EXPECT_EQ(t, fake_.thermal);
    EXPECT_EQ(p[71], 71);
    // No size mode here: every size must match.
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(-1, 3, t.data(), 8, 3, p.data()), -1);
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(5, 3, t.data(), 5, 3, p.data()), -1);
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(5, 3, t.data(), 8, 3, nullptr), -1);
    fake_.answer = FakeClient::Answer::NoImage;
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(5, 3, t.data(), 8, 3, p.data()), -1);
    fake_.answer = FakeClient::Answer::Lost;
    EXPECT_EQ(zol_kelvix_get_thermal_palette_image(5, 3, t.data(), 8, 3, p.data()), -2);
}

TEST_F(CInterfaceTest, SettersReachTheClientAndPassItsResult) {
    EXPECT_EQ(zol_kelvix_set_palette(9), 0);
    EXPECT_EQ(zol_kelvix_set_palette_scale(3), 0);
    // Any nonzero shutter mode turns auto mode on: 7 is logged as "auto 1", 0 as "auto 0".
    EXPECT_EQ(zol_kelvix_set_shutter_mode(7), 0);
    EXPECT_EQ(zol_kelvix_set_shutter_mode(0), 0);
    EXPECT_EQ(zol_kelvix_trigger_shutter_flag(), 0);
    fake_.setterResult = -2;
    EXPECT_EQ(zol_kelvix_set_temperature_range(-20, 120), -2);
    fake_.setterResult = -1;
    EXPECT_EQ(zol_kelvix_set_radiation_parameters(0.5f, 1.0f, 3.0f), -1);
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"palette 9", "scale 3", "auto 1", "auto 0",
                                                     "flag 0", "range -19880", "radiation 63"}));

    // terminate returns 0 or -1 depending on what disconnect reports.
    EXPECT_EQ(zol_kelvix_terminate(), 0);
    fake_.disconnectResult = false;
    EXPECT_EQ(zol_kelvix_terminate(), -1);
    // Terminating keeps the client selected.
    fake_.setterResult = 0;
    EXPECT_EQ(zol_kelvix_set_palette(2), 0);
}

// The C call's PNG is compared against ImageBuilder's own rendering of the same data, palette and
// scaling.
TEST_F(CInterfaceTest, SavesThePaletteRenderingAsPng) {
    std::vector<unsigned short> thermal(6 * 2);
    for (std::size_t i = 0; i < thermal.size(); ++i) {
        // Twelve rising values from 800 up to 800 + 35 * 11 = 1185, so the palette has a gradient
        // to render.
        thermal[i] = static_cast<unsigned short>(800 + 35 * i);
    }
    zol::ImageBuilder reference(true);
    reference.setPalette(zol::eRainbow);
    reference.setPaletteScalingMethod(zol::eManual);
    reference.setData(6, 2, thermal.data());
    // The 6 x 2 image renders into rows 8 pixels wide, so the reference buffer holds 8 * 2 * 3 =
    // 48 bytes.
    std::vector<unsigned char> padded(8 * 2 * 3);
    reference.convertTemperatureToPaletteImage(padded.data(), false);

    // Another extension still gets PNG data.
    for (const std::string name : {"image.png", "image.jpg"}) {
        ASSERT_EQ(zol_kelvix_to_palette_save_png(thermal.data(), 6, 2, path(name).c_str(),
                                                 zol::eRainbow, zol::eManual),
                  0)
            << name;
        // A PNG signature carries the letters PNG in bytes 1 to 3, whatever the file name's
        // extension.
        EXPECT_EQ(readFile(name).substr(1, 3), "PNG");
        unsigned w = 0, h = 0;
        std::vector<std::uint8_t> decoded;
        ASSERT_TRUE(platform::readPngRgb(path(name), w, h, decoded));
        EXPECT_EQ(w, 8u);
        EXPECT_EQ(h, 2u);
        // Pixel (x, y) carries the renderer's three bytes at (y * 8 + x) * 3, in order.
        EXPECT_EQ(decoded, padded) << name;
    }

    // A path in a directory that does not exist fails without creating a file; a zero width or a
    // null path also fails.
    EXPECT_EQ(zol_kelvix_to_palette_save_png(thermal.data(), 6, 2,
                                             path("missing/dir/image.png").c_str(), 6, 2),
              -1);
    EXPECT_FALSE(std::ifstream(path("missing/dir/image.png")).good());
    EXPECT_EQ(zol_kelvix_to_palette_save_png(thermal.data(), 0, 2, path("z.png").c_str(), 6, 2),
              -1);
    EXPECT_EQ(zol_kelvix_to_palette_save_png(thermal.data(), 6, 2, nullptr, 6, 2), -1);
}

// ScopedShell installs the fake only inside this block. Exit status 0 counts as success, and 1,
// 127 and -1 all count as failure.
TEST_F(CInterfaceTest, DaemonKillRunsAShellCommand) {
    FakeShell shell;
    {
        platform::ScopedShell scoped(shell);
        EXPECT_EQ(zol_kelvix_daemon_kill(), 0);
        // Nothing stopped: no such process, no killall, no shell.
        for (int status : {1, 127, -1}) {
            shell.result = status;
            EXPECT_EQ(zol_kelvix_daemon_kill(), -1) << status;
        }
    }
    // All four kill calls, successful or not, issued the same command.
    EXPECT_EQ(shell.commands, (std::vector<std::string>(4, "killall kelvixdaemon")));
    EXPECT_EQ(zol_kelvix_daemon_launch(), -1);
    EXPECT_EQ(zol_kelvix_daemon_is_running(), -1);
}

// The TCP road against a daemon stand-in on 127.0.0.1.
class CInterfaceTcpThreaded : public kelvix_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        bridge_test::listenOnLoopback();
    }
    void TearDown() override {
        zol::selectBridgeClient(nullptr);
        TempDirTest::TearDown();
    }
    // Connects while the daemon may still be coming up.
    static int tcpInit(int port) {
        int result = zol_kelvix_tcp_init("127.0.0.1", port);
        for (int i = 0; i < 250 && result != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = zol_kelvix_tcp_init("127.0.0.1", port);
        }
        return result;
    }
};

TEST_F(CInterfaceTcpThreaded, ConnectionFailures) {
    // Once the connect has failed, later calls fail with -1.
    EXPECT_EQ(zol_kelvix_tcp_init("127.0.0.1", kelvix_test::HttpTestServer::closedPort()), -1);
    EXPECT_EQ(zol_kelvix_set_radiation_parameters(1.0f, 1.0f, 20.0f), -1);
    // A host name that cannot be resolved gives -2. A null host, and ports 0, -1 and 65536, give
    // -1.
    EXPECT_EQ(zol_kelvix_tcp_init("host.invalid", 1337), -2);
    EXPECT_EQ(zol_kelvix_tcp_init(nullptr, 1337), -1);
    for (int port : {0, -1, 65536}) {
        EXPECT_EQ(zol_kelvix_tcp_init("127.0.0.1", port), -1) << port;
    }
}

// A daemon that is gone for good is reported (-2) once the client has tried to reach it again
// for 5 s (on the virtual clock), and at once from then on.
TEST_F(CInterfaceTcpThreaded, DaemonGoneIsLostForGoodWithinTheBound) {
    // The repair time is read from the virtual clock's ticks and kept between 5000 and 5200 ms.
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    const int port = bridge_test::freeLoopbackPort();
    {
        zol::Tcp daemon(port);
        auto served = std::async(std::launch::async, [&daemon] {
            daemon.connect();
            bridge_test::readWords(daemon, 1);
        });
        EXPECT_EQ(tcpInit(port), 0);
        EXPECT_EQ(zol_kelvix_set_palette(3), 0);
        served.get();
    }
    // The first call after the daemon vanished spends the repair window before it reports -2. The
    // later calls report -2 without moving the clock past the bound.
    const std::uint32_t before = clock.tickMs();
    int w = 0, h = 0;
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), -2);
    EXPECT_GE(clock.tickMs() - before, 5000u);
    EXPECT_LE(clock.tickMs() - before, 5200u);
    EXPECT_EQ(zol_kelvix_set_palette(3), -2);
    EXPECT_EQ(zol_kelvix_trigger_shutter_flag(), -2);
    EXPECT_LE(clock.tickMs() - before, 5200u) << "no second repair";

    // The client is free to reach another daemon.
    bridge_test::FakeDaemon next(2, 2);
    EXPECT_EQ(tcpInit(next.port()), 0);
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), 0);
    EXPECT_EQ(zol_kelvix_terminate(), 0);
    next.stop();
}

TEST_F(CInterfaceTcpThreaded, ImagesAndSettingsThroughTheDaemon) {
    // Captures stdout only to keep the daemon's output out of the test log; it is thrown away at
    // the end.
    testing::internal::CaptureStdout();
    bridge_test::FakeDaemon daemon(6, 4);
    // A port beyond 65535 is refused, not wrapped onto the daemon's.
    EXPECT_EQ(zol_kelvix_tcp_init("127.0.0.1", daemon.port() + 65536), -1);
    ASSERT_EQ(tcpInit(daemon.port()), 0);

    int w = 0, h = 0;
    ASSERT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), 0);
    // 6 x 4 is reported as 604; the palette reports 8 x 4 as 804, its rows padded to eight pixels.
    EXPECT_EQ(w * 100 + h, 604);
    std::vector<unsigned short> thermal(24);
    ASSERT_EQ(zol_kelvix_get_thermal_image(&w, &h, thermal.data()), 0);
    EXPECT_EQ(thermal, bridge_test::testFrame(6, 4, 2));
    ASSERT_EQ(zol_kelvix_get_palette_image_size(&w, &h), 0);
    EXPECT_EQ(w * 100 + h, 804);
    std::vector<unsigned char> rgb(8 * 4 * 3);
    ASSERT_EQ(zol_kelvix_get_thermal_palette_image(6, 4, thermal.data(), 8, 4, rgb.data()), 0);
    unsigned padded = 0;
    EXPECT_EQ(rgb, bridge_test::testPalette(bridge_test::testFrame(6, 4, 4), 6, 4, padded));

    EXPECT_EQ(zol_kelvix_set_palette(4), 0);
    EXPECT_EQ(zol_kelvix_trigger_shutter_flag(), 0);
    EXPECT_EQ(zol_kelvix_set_radiation_parameters(1.0f, 1.0f, 20.0f), -1);
    // This request only returns after the daemon has answered, so the settings sent before it have
    // been processed when the commands are checked.
    ASSERT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), 0);  // after the settings went out
    int failed = 0;
    // Each of the 200 cycles closes, reconnects and fetches a size; any failing step counts once.
    for (int cycle = 0; cycle < 200; ++cycle) {  // reconnecting at once is served every time
        failed += zol_kelvix_terminate() != 0 ||
                  zol_kelvix_tcp_init("127.0.0.1", daemon.port()) != 0 ||
                  zol_kelvix_get_thermal_image_size(&w, &h) != 0;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(zol_kelvix_terminate(), 0);
    // The closed connection cannot be repaired.
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), -2);
    EXPECT_EQ(zol_kelvix_set_palette(4), -2);
    daemon.stop();
    testing::internal::GetCapturedStdout();

    const std::vector<unsigned> commands = daemon.commands();
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(std::vector<unsigned>(commands.begin() + 4, commands.begin() + 7),
              (std::vector<unsigned>{3, 4, 0}));
    // set_palette reaches the daemon as the only config, with the palette flag set and the value
    // 4.
    ASSERT_EQ(daemon.configs().size(), 1u);
    EXPECT_TRUE(daemon.configs()[0].palette.first);
    EXPECT_EQ(daemon.configs()[0].palette.second, 4);
}

// A daemon that stays silent, drips pixels a byte every 50 ms, or sends MiB bursts that each beat
// the stall time but fall below the minimum rate together, fails the call within its pace.
TEST_F(CInterfaceTcpThreaded, SilentOrDrippingDaemonFailsTheCall) {
    // Following the Progress pacing, this is a 300 ms stall time and an 8 MiB/s minimum rate.
    const zol::bridge::Bounds shorter{{300, 8 << 20}};
    zol::bridge::ScopedBounds scoped(shorter);
    // 0 keeps the daemon silent. 1 sends one byte every 50 ms. 1 MiB every 250 ms beats the 300 ms
    // stall each time, but only makes 4 MiB/s, half the minimum rate.
    for (std::size_t drip : {0, 1, 1 << 20}) {
        const int port = bridge_test::freeLoopbackPort();
        zol::Tcp daemon(port);
        auto served = std::async(std::launch::async, [&] {
            daemon.connect();
            bridge_test::readWords(daemon, 1);
            if (drip != 0) {
                // The reply header announces 8 << 20 bytes for a 2048 x 2048 image, two bytes per
                // pixel.
                bridge_test::writeWords(daemon, {1, 8 << 20, 2048, 2048, 1, 2});  // then pixels
            }
            std::vector<std::uint8_t> piece(drip);
            // Keeps writing until a write fails, which means the client has closed its end.
            for (; drip != 0 && daemon.write(piece.data(), drip);) {
                std::this_thread::sleep_for(std::chrono::milliseconds(drip == 1 ? 50 : 250));
            }
            bridge_test::readWords(daemon, 1);  // until the client lets go
        });
        ASSERT_EQ(tcpInit(port), 0);
        int w = 0, h = 0;
        auto result = std::async(std::launch::async, zol_kelvix_get_thermal_image_size, &w, &h);
        // Waits at most 10 s. close() below then releases a call that is still blocked, so the
        // future can finish.
        const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        daemon.close();  // frees a call still waiting
        EXPECT_TRUE(ended && result.get() == -1 && zol_kelvix_terminate() == 0) << drip;
    }
}

// Peers that keep a steady pace are served however long a reply takes: a reader of the daemon's
// 8 MiB reply (more than socket buffers hold) at 3 MB/s; one at 1.1 x the minimum rate every 50 ms,
// whose acknowledgements stand still for longer than the stall time while its receive window is
// closed; and a daemon sending 2 MiB at 1.3 MB/s.
TEST_F(CInterfaceTcpThreaded, SteadySlowPeersAreServed) {
    // A 200 ms stall time and a 256 KiB/s minimum rate.
    const zol::bridge::Bounds shorter{{200, 256 << 10}};
    zol::bridge::ScopedBounds scoped(shorter);
    // Moves the given number of bytes in pieces of `size`, the last one shorter, pausing after
    // each piece.
    const auto paced = [](std::size_t bytes, std::size_t size, int pauseMs, auto move) {
        std::vector<std::uint8_t> piece(size);
        for (std::size_t done = 0; done < bytes; done += piece.size()) {
            move(piece.data(), std::min(piece.size(), bytes - done));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
    // Image side, bytes read at once, pause in ms, replies.
    for (auto r : std::vector<std::array<int, 4>>{{2048, 64 << 10, 20, 1}, {300, 14418, 50, 2}}) {
        bridge_test::FakeDaemon daemon(r[0], r[0]);
        zol::Tcp reader("127.0.0.1", daemon.port(), 0.1);
        // If the first connect throws, one repair must succeed.
        try {
            reader.connect();
        } catch (const zol::ConnectionError&) {
            ASSERT_TRUE(reader.repairConnection());
        }
        for (int i = 0; i < r[3]; ++i) {
            // Sends command 0 and then reads the 6-word header; its second word is the reply's
            // byte count.
            bridge_test::writeWords(reader, {0});
            paced(bridge_test::readWords(reader, 6)[1], r[1], r[2],
                  [&](std::uint8_t* p, std::size_t n) { reader.read(p, n); });
        }
        reader.close();
        daemon.stop();
        // The daemon reports that each of its replies was sent in full.
        EXPECT_EQ(daemon.sendResults(), std::vector<bool>(r[3], true)) << r[0];
    }

    const int port = bridge_test::freeLoopbackPort();
    zol::Tcp slow(port);
    auto served = std::async(std::launch::async, [&] {
        slow.connect();
        bridge_test::readWords(slow, 1);
        // 2 MiB for 1024 x 1024 pixels, written at 64 KiB every 50 ms, about 1.3 MB/s.
        bridge_test::writeWords(slow, {1, 2 << 20, 1024, 1024, 1, 2});
        paced(2 << 20, 64 << 10, 50, [&](std::uint8_t* p, std::size_t n) { slow.write(p, n); });
    });
    ASSERT_EQ(tcpInit(port), 0);
    int w = 0, h = 0;
    EXPECT_EQ(zol_kelvix_get_thermal_image_size(&w, &h), 0);
    EXPECT_EQ(w, 1024);
    served.get();
    EXPECT_EQ(zol_kelvix_terminate(), 0);
}

// A client that leaves a reply unread (2 MiB: more than its receive buffer, less than the daemon's
// send buffer) is dropped at the stall time, not only once it asks again, for the next client.
TEST_F(CInterfaceTcpThreaded, ClientThatStopsReadingIsDroppedForTheNext) {
    // A 1000 ms stall time and a 1 MiB/s minimum rate.
    const zol::bridge::Bounds shorter{{1000, 1 << 20}};
    zol::bridge::ScopedBounds scoped(shorter);
    bridge_test::FakeDaemon daemon(1024, 1024);
    zol::DirectBridgeClientTCP stuck;
    stuck.init("127.0.0.1", daemon.port());
    // The stuck client asks for an image and then never reads its 2 MiB reply.
    ASSERT_TRUE(stuck.connectBlocked() && stuck.sendCommand(0));
    ASSERT_EQ(tcpInit(daemon.port()), 0);
    int w = 0, h = 0;
    auto next = std::async(std::launch::async, [&] {
        int result = -1;
        // Five attempts, each bounded by the stall time, leave the daemon time to drop the stuck
        // client.
        for (int i = 0; i < 5 && result != 0; ++i) {  // each call waits its stall time at most
            result = zol_kelvix_get_thermal_image_size(&w, &h);
        }
        return result;
    });
    const bool ended = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Releasing the stuck client lets the daemon go on even when the attempts above ran out.
    stuck.release();  // frees a daemon still stuck on it
    EXPECT_TRUE(ended && next.get() == 0 && w == 1024);
    EXPECT_EQ(zol_kelvix_terminate(), 0);
    daemon.stop();
}

}  // namespace
