/*
 * Tests the view that draws the pet, decides which points belong to it and turns pointer events
 * into clicks, drags, cursors and click-through. Most tests build a StageOnDesktop, show a frame,
 * act on the simulated pointer or call the stage directly, and then compare the panel state, the
 * cursor and the recorded callback events. Time moves only when a test advances the manual
 * executor, which is what lets the stage's polling monitors run. View coordinates have their
 * origin at the bottom left, while bitmap rows are stored from the top, so the image helpers flip
 * rows between the two.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDirectory.hpp"
#include "GeometryPrinting.hpp"
#include "animation/ActionFramePlayer.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "animation/PetFrameHitTestMask.hpp"
#include "petwindow/PetNonActivatingPanel.hpp"
#include "petwindow/PetStageView.hpp"
#include "petwindow/PetToyWandCursor.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/async/Async.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern {

// Reaches the monitors' handles, which the stage keeps to itself.
struct PetStageViewTestAccess {
    // Tells whether a handle is held, which is how the tests see that a monitor was started or
    // dropped without waiting for its next poll.
    static bool hasDragEndMonitor(const PetStageView& stage) { return !stage.dragEndMonitorTask_.isEmpty(); }
    static bool hasRecoveryMonitor(const PetStageView& stage) {
        return !stage.pixelClickThroughRecoveryTask_.isEmpty();
    }
    static double recoveryTick(const PetStageView& stage) { return stage.pixelClickThroughRecoveryTick(); }
};

}  // namespace plovtern

using namespace plovtern;
using plovtern::testing::CapturedLog;

namespace {

// Equals the stage's fallback polling interval in seconds, so advancing the executor by one tick
// gives a monitor one chance to poll.
constexpr double tick = 0.016;

// A premultiplied frame, rows from the top; `opaque(column, rowFromBottom)` picks the pet's pixels.
std::shared_ptr<const BitmapImage> frameImage(std::uint32_t width, std::uint32_t height,
                                              const std::function<bool(std::uint32_t, std::uint32_t)>& opaque) {
    auto image = std::make_shared<BitmapImage>();
    image->width = width;
    image->height = height;
    image->bytesPerRow = static_cast<std::size_t>(width) * 4;
    // Zero in all four channels is a fully transparent pixel, so the loop has to write only the
    // pet's pixels.
    image->pixels.assign(image->bytesPerRow * height, 0);
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t column = 0; column < width; ++column) {
            // Turns the stored row into one counted from the bottom: with a height of 100, stored
            // row 0 is passed as 99.
            if (!opaque(column, height - 1 - row)) continue;
            auto* pixel = &image->pixels[row * image->bytesPerRow + column * 4];
            pixel[0] = 200;
            pixel[1] = 120;
            pixel[2] = 40;
            // With full alpha the premultiplied colour equals the plain one, so the channels above
            // need no scaling.
            pixel[3] = 255;
        }
    }
    return image;
}

std::shared_ptr<const BitmapImage> opaqueImage(std::uint32_t width, std::uint32_t height) {
    return frameImage(width, height, [](auto, auto) { return true; });
}

// The pet fills the left half; the right half is transparent.
std::shared_ptr<const BitmapImage> leftHalfImage() {
    return frameImage(100, 100, [](std::uint32_t column, auto) { return column < 50; });
}

// The result is dereferenced at once, so this is for images from which a mask can be built. The
// fallback policy supplies the settings.
PetFrameHitTestMask maskOf(const BitmapImage& image) {
    return *PetFrameHitTestMask::fromImage(image, DesktopPolicyProvider::fallback());
}

// Compares with a tolerance because rotating by 90 degrees goes through floating-point
// trigonometry and does not give exact edges. Each failure prints the whole rectangle.
void expectNear(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-9) << ::testing::PrintToString(actual);
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-9) << ::testing::PrintToString(actual);
    EXPECT_NEAR(actual.size.width, expected.size.width, 1e-9) << ::testing::PrintToString(actual);
    EXPECT_NEAR(actual.size.height, expected.size.height, 1e-9) << ::testing::PrintToString(actual);
}

// A main executor whose clock moves on by `step` every time it is read, so that handing a frame to
// the panel appears to take that long.
class SteppingExecutor final : public async::Executor {
public:
    SteppingExecutor(async::ManualExecutor& inner, double step) : inner_(inner), step_(step) {}
    void post(async::Job job) override { inner_.post(std::move(job)); }
    // Timers go to the inner executor and fall due by its clock, so the artificial steps in now()
    // do not make them fire sooner.
    async::TimerId postAfter(double seconds, async::Job job) override {
        return inner_.postAfter(seconds, std::move(job));
    }
    void cancelTimer(async::TimerId id) override { inner_.cancelTimer(id); }
    // The n-th reading is the inner time plus n steps, so two consecutive readings differ by
    // exactly one step as long as the inner clock stands still.
    double now() const override { return inner_.now() + step_ * static_cast<double>(++reads_); }

private:
    // Held by reference: the wrapped executor must outlive this one.
    async::ManualExecutor& inner_;
    double step_;
    // Mutable because now() is const yet has to count its calls.
    mutable std::int64_t reads_ = 0;
};

// One stage as the content of a shown pet panel at (100, 100, 200, 200) on a headless desktop.
struct StageOnDesktop {
    // Declaration order matters here. The desktop is built from main, and the panel is declared
    // before the stage so that the fixture lets go of the stage first on destruction; the stage
    // was handed a raw pointer to the panel.
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    std::unique_ptr<Panel> panel;
    std::shared_ptr<PetStageView> stage;
    // The names of the callbacks in the order in which they fired, so a test can check order and
    // repetition with one comparison.
    std::vector<std::string> events;

    // Without a stage executor the stage shares main with the desktop. The slow hand-off test
    // passes its own to control the clock the stage reads.
    explicit StageOnDesktop(Rect frame = {{100, 100}, {200, 200}}, bool diagnostics = false,
                            std::shared_ptr<async::Executor> stageExecutor = nullptr) {
        // The first screen leaves the backing scale at its default, which the tests below see as
        // 2.
        desktop->addScreen({{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}});
        panel = makePetNonActivatingPanel(*desktop, frame);
        const Desktop bundle = desktop->bundle();
        // The view has the panel's size but its own origin at zero, which is why view points and
        // screen points differ by the panel's origin.
        stage = PetStageView::make({{0, 0}, frame.size}, {bundle.mouse, bundle.cursors, bundle.screens,
                                                          stageExecutor ? stageExecutor : main, diagnostics});
        // The callbacks capture the fixture's address, so a fixture has to stay where it was
        // constructed.
        stage->onPrimaryClick = [this] { events.push_back("click"); };
        stage->onPrimaryDoubleClick = [this] { events.push_back("doubleClick"); };
        stage->onDragBegan = [this] { events.push_back("dragBegan"); };
        stage->onDragEnded = [this] { events.push_back("dragEnded"); };
        stage->attachToPanel(panel.get());
        panel->orderFront();
    }

    // Returns a copy, so a state taken before an action can be compared with a later one.
    HeadlessPanelState state() const { return *desktop->panel(panel->windowNumber()); }
    // Reads the panel's origin anew on each call, so once a drag has moved the window the same
    // view point gives a different screen point.
    Point screen(Point viewPoint) const {
        const Point origin = panel->frame().origin;
        return {origin.x + viewPoint.x, origin.y + viewPoint.y};
    }
    // Builds an event for direct delivery to the stage. Leaving the window number out means the
    // panel's own; an explicit 0 is kept as 0, which is how a test makes an event without a
    // window.
    PointerEvent event(PointerEventType type, Point location, std::int64_t clickCount = 1,
                       std::optional<std::uint64_t> windowNumber = std::nullopt) const {
        PointerEvent result;
        result.type = type;
        result.locationInWindow = location;
        result.clickCount = clickCount;
        result.windowNumber = windowNumber.value_or(panel->windowNumber());
        return result;
    }
};

// What a person sees of a panel: its content drawn under its transform about the frame's centre,
// sampled at each pixel's centre (nearest source pixel), over a transparent panel.
BitmapImage renderPanel(const PanelContent& content, Size panelPoints) {
    const double scale = content.contentsScale;
    BitmapImage out;
    // Points become pixels through the content's scale: a panel 164 points wide at scale 2 gives
    // 328 pixels.
    out.width = static_cast<std::uint32_t>(std::lround(panelPoints.width * scale));
    out.height = static_cast<std::uint32_t>(std::lround(panelPoints.height * scale));
    out.bytesPerRow = out.width * 4;
    out.pixels.assign(out.bytesPerRow * out.height, 0);
    // Works backwards from each output pixel to its source, so a scaled or rotated picture has no
    // holes. A transform that cannot be inverted draws nothing.
    const auto inverse = content.transform.inverted();
    if (!content.image || !inverse || content.frame.isEmpty()) return out;
    const BitmapImage& source = *content.image;
    const Point centre{content.frame.midX(), content.frame.midY()};
    for (std::uint32_t row = 0; row < out.height; ++row) {
        for (std::uint32_t column = 0; column < out.width; ++column) {
            // Takes the centre of the pixel and turns the row round, since view coordinates grow
            // upwards: with a height of 164 and scale 2, row 0 lies at y = 164 - 0.25 = 163.75.
            const Point view{(column + 0.5) / scale, panelPoints.height - (row + 0.5) / scale};
            // The transform acts about the frame's centre, so the point is made relative to it
            // first and the centre is added back afterwards.
            const Point mapped = inverse->apply({view.x - centre.x, view.y - centre.y});
            const Point inFrame{centre.x + mapped.x, centre.y + mapped.y};
            // A point outside the frame has no source pixel; skipping it leaves the output
            // transparent and keeps the source indices meaningful.
            if (!content.frame.contains(inFrame)) continue;
            const auto sourceColumn = static_cast<std::uint32_t>(
                (inFrame.x - content.frame.minX()) / content.frame.size.width * source.width);
            const auto sourceRowFromBottom = static_cast<std::uint32_t>(
                (inFrame.y - content.frame.minY()) / content.frame.size.height * source.height);
            // Goes back from a row counted from the bottom to the stored order, in which the top
            // row comes first.
            const auto* pixel = &source.pixels[(source.height - 1 - sourceRowFromBottom) * source.bytesPerRow +
                                               sourceColumn * 4];
            std::copy(pixel, pixel + 4, &out.pixels[row * out.bytesPerRow + column * 4]);
        }
    }
    return out;
}

void writePNG(const BitmapImage& image, const std::filesystem::path& file) {
    png_image description{};
    // libpng's simplified interface requires the version to be set and the remaining fields to
    // start at zero, hence the braces above.
    description.version = PNG_IMAGE_VERSION;
    description.width = image.width;
    description.height = image.height;
    description.format = PNG_FORMAT_RGBA;
    // A positive row stride tells libpng that the first row in memory is the top one, which
    // matches how BitmapImage stores its rows.
    png_image_write_to_file(&description, file.c_str(), 0, image.pixels.data(),
                            static_cast<png_int_32>(image.bytesPerRow), nullptr);
}

// MARK: - Drawing

TEST(PetStageViewDrawing, DrawRectangleFitsTheFrameIntoTheViewAndCentresIt) {
    struct Case {
        Size view;
        Size frame;
        Rect expected;
    };
    // The smaller of the two ratios decides the scale. For 100 x 50 in 200 x 200 it is 2 rather
    // than 4, giving 200 x 100 with (200 - 100) / 2 = 50 below. For 30 x 30 in 300 x 100 the
    // height limits, so a square of 100 is centred at x = 100. A side that is zero or negative, in
    // the frame or the view, gives the empty rectangle.
    const Case cases[] = {
        {{200, 200}, {100, 50}, {{0, 50}, {200, 100}}},
        {{200, 200}, {50, 100}, {{50, 0}, {100, 200}}},
        {{164, 164}, {328, 328}, {{0, 0}, {164, 164}}},
        {{300, 100}, {30, 30}, {{100, 0}, {100, 100}}},
        {{200, 200}, {0, 50}, {}},
        {{200, 200}, {50, -1}, {}},
        {{0, 200}, {50, 50}, {}},
    };
    for (const auto& c : cases) {
        const auto stage = PetStageView::make({{0, 0}, c.view}, {});
        EXPECT_EQ(stage->frameDrawRect(c.frame), c.expected) << c.frame.width << "x" << c.frame.height;
    }
}

TEST(PetStageViewDrawing, MirrorFollowsTheRenderTransformUnlessTheDirectorSaysOtherwise) {
    // Negates x and leaves y alone. There is no translation because the transform is applied about
    // the frame's centre.
    const AffineTransform mirror{-1, 0, 0, 1, 0, 0};
    struct Case {
        std::optional<std::string> renderTransform;
        bool suppressed;
        std::optional<bool> mirrorOverride;
        AffineTransform expected;
    };
    // The rows fix the precedence. Suppression wins even over an override of true, an override
    // wins over the frame's own render transform in both directions, and without either the name
    // decides. The name must match exactly, so different capitals mean no mirror.
    const Case cases[] = {
        {"mirror_horizontal", false, std::nullopt, mirror},
        {"mirror_horizontal", true, std::nullopt, {}},
        {"mirror_horizontal", true, true, {}},
        {"mirror_horizontal", false, false, {}},
        {std::nullopt, false, true, mirror},
        {std::nullopt, false, std::nullopt, {}},
        {"Mirror_Horizontal", false, std::nullopt, {}},
        {"flip_vertical", false, true, mirror},
    };
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        fixture.stage->applyDirectorRenderMirrorSuppression(c.suppressed);
        fixture.stage->applyDirectorRenderMirrorOverride(c.mirrorOverride);
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, c.renderTransform, false, std::nullopt);
        const auto label = c.renderTransform.value_or("none") + (c.suppressed ? " suppressed" : "");
        // Checks the matrix the stage computes and, on the next line, the one that reached the
        // panel, since either could be wrong alone.
        EXPECT_EQ(fixture.stage->renderTransformMatrix(), c.expected) << label;
        EXPECT_EQ(fixture.state().content.transform, c.expected) << label;
    }
}

TEST(PetStageViewDrawing, MirroredBuiltInPetLooksLikeItsMirrorImage) {
    const std::filesystem::path frame =
        std::filesystem::path(PLOVTERN_TEST_BUILD_DIR) /
        "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/OfficialPets/"
        "pet_official_vomel/actions/idle_look_left/av_vomel_idle_look_left_v1/frames/0008.webp";
    const auto image = std::make_shared<const BitmapImage>(ImageDecoder::decodeFile(frame, {4096, 1u << 24}));
    StageOnDesktop fixture({{100, 100}, {164, 164}});
    fixture.stage->display(image, {128, 128}, std::nullopt, false, std::nullopt);
    const auto plain = renderPanel(fixture.state().content, {164, 164});
    fixture.stage->display(image, {128, 128}, "mirror_horizontal", false, std::nullopt);
    const auto mirrored = renderPanel(fixture.state().content, {164, 164});
    // Set to look at it: the mirrored picture there, the plain one beside it (".plain.png").
    if (const char* path = std::getenv("PLOVTERN_STAGE_RENDER_PNG")) {
        writePNG(mirrored, path);
        writePNG(plain, std::string(path) + ".plain.png");
    }

    // 164 points at the screen's scale of 2. A different width would mean that the comparison
    // below runs on another grid.
    ASSERT_EQ(mirrored.width, 328u);
    std::size_t visible = 0, differing = 0;
    for (std::uint32_t row = 0; row < mirrored.height; ++row) {
        for (std::uint32_t column = 0; column < mirrored.width; ++column) {
            const auto* seen = &mirrored.pixels[row * mirrored.bytesPerRow + column * 4];
            // Column c is compared with column 327 - c, so 0 pairs with 327. Sampling at pixel
            // centres makes the two positions exact mirror images about x = 82, so the pixels can
            // be compared without a tolerance.
            const auto* flipped = &plain.pixels[row * plain.bytesPerRow + (plain.width - 1 - column) * 4];
            differing += std::equal(seen, seen + 4, flipped) ? 0 : 1;
            visible += seen[3] > 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0u);
    // Two blank pictures would also match each other; this count makes sure that a pet was drawn
    // at all.
    EXPECT_GT(visible, 1000u);
    EXPECT_NE(mirrored.pixels, plain.pixels) << "the pet is not symmetric";
}

TEST(PetStageViewDrawing, DirectorScaleHasAFloorAndIgnoresNegligibleChanges) {
    StageOnDesktop fixture;
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    // A scale of 0 would make the matrix impossible to invert and the pet invisible, so it is
    // raised to 0.01.
    fixture.stage->applyDirectorVisualTransform(0.0, std::nullopt);
    EXPECT_EQ(fixture.stage->renderTransformMatrix(), (AffineTransform{0.01, 0, 0, 0.01, 0, 0}));
    EXPECT_EQ(fixture.state().content.transform, (AffineTransform{0.01, 0, 0, 0.01, 0, 0}));

    // 1.00005 differs from 1 by only 0.00005, which counts as no scaling, so the matrix is exactly
    // the identity and not merely close to it.
    fixture.stage->applyDirectorVisualTransform(1.00005, std::nullopt);
    EXPECT_TRUE(fixture.stage->renderTransformMatrix().isIdentity());
    // An absent argument leaves that part as it was, so this call changes only the rotation, again
    // by an amount too small to count.
    fixture.stage->applyDirectorVisualTransform(std::nullopt, 0.00005);
    EXPECT_TRUE(fixture.stage->renderTransformMatrix().isIdentity());
    EXPECT_TRUE(fixture.state().content.transform.isIdentity());
}

TEST(PetStageViewDrawing, TransformedDrawRectangleCoversTheRotatedAndScaledFrame) {
    struct Case {
        std::optional<double> scale;
        std::optional<double> rotation;
        Rect expected;
    };
    // A 200 x 100 draw rectangle centred at (100, 100) in a 200 x 200 view.
    const Case cases[] = {
        {std::nullopt, 90.0, {{50, 0}, {100, 200}}},
        {std::nullopt, std::nullopt, {{0, 50}, {200, 100}}},
        {0.5, std::nullopt, {{50, 75}, {100, 50}}},
        {2.0, std::nullopt, {{0, 0}, {200, 200}}},  // cut by the bounds
    };
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        // Fitted into the view this gives (0, 50, 200, 100). A quarter turn swaps the half extents
        // 100 and 50 about the centre, giving x 50 to 150 and y 0 to 200. Doubling gives 400 x 200
        // starting at x = -100, which the view's bounds cut back to 200 x 200.
        fixture.stage->display(opaqueImage(20, 10), {200, 100}, std::nullopt, false, std::nullopt);
        fixture.stage->applyDirectorVisualTransform(c.scale, c.rotation);
        const auto rect = fixture.stage->transformedFrameDrawRectForCurrentState();
        ASSERT_TRUE(rect.has_value());
        expectNear(*rect, c.expected);
        // The cursor rectangle has to follow the transformed and clipped area, otherwise the hand
        // would appear where the frame was before it was turned.
        ASSERT_EQ(fixture.state().cursorRects.size(), 1u);
        expectNear(fixture.state().cursorRects[0].rect, c.expected);
    }
    // Without a frame there is no rectangle at all, which is kept distinct from an empty one.
    const auto empty = PetStageView::make({{0, 0}, {200, 200}}, {});
    EXPECT_EQ(empty->transformedFrameDrawRectForCurrentState(), std::nullopt);
}

TEST(PetStageViewDrawing, PanelShowsTheFrameItselfNeverACopy) {
    StageOnDesktop fixture;
    const auto image = leftHalfImage();
    const auto mask = maskOf(*image);
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);
    const auto content = fixture.state().content;
    // Compares addresses, since a copy with the same pixels would pass a comparison by value.
    EXPECT_EQ(content.image.get(), image.get());
    EXPECT_EQ(content.frame, (Rect{{0, 0}, {200, 200}}));
    EXPECT_EQ(content.contentsScale, 2);  // the screen's backing scale
    EXPECT_TRUE(content.transform.isIdentity());
}

TEST(PetStageViewDrawing, PlayerPutsTheDecodedFramesThemselvesOnThePanel) {
    // A static override that also reaches the cache made below; the last line of the test lifts it
    // again.
    ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(false);
    StageOnDesktop fixture({{100, 100}, {164, 164}});
    // One executor for each of the cache's three queues, so that decoding and geometry work
    // advance only in the rounds below.
    auto firstFrames = std::make_shared<async::ManualExecutor>();
    auto tracks = std::make_shared<async::ManualExecutor>();
    auto geometries = std::make_shared<async::ManualExecutor>();
    auto policy = DesktopPolicyProvider::fallback();
    // At speed 1 a frame lasts 1 / fps seconds, so the steps at the end of the test can advance by
    // that amount.
    policy.policy.playback.speedScale = 1.0;
    const auto cache = ActionFrameTrackCache::make(policy, std::nullopt, std::nullopt,
                                                   ActionFrameTrackQueues{firstFrames, tracks, geometries});
    ActionVersionInstallResult install;
    install.petId = "pet_official_vomel";
    install.actionId = "idle_look_left";
    install.actionVersionId = "av_vomel_idle_look_left_v1";
    // A copy: the player writes the version's geometry cache beside its frames, never into the bundle.
    const plovtern::testing::TempDirectory copy;
    install.actionVersionDirectory = copy / "av_vomel_idle_look_left_v1";
    std::filesystem::copy(std::filesystem::path(PLOVTERN_TEST_BUILD_DIR) /
                              "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/"
                              "OfficialPets/pet_official_vomel/actions/idle_look_left/av_vomel_idle_look_left_v1",
                          install.actionVersionDirectory, std::filesystem::copy_options::recursive);
    auto sequence = ActionFrameSequenceLoader{policy}.load(install);
    // Set on the loaded sequence, so the checks below also show that the player hands the
    // transform on to the stage.
    sequence.renderTransform = "mirror_horizontal";
    const auto player = ActionFramePlayer::make(fixture.stage, cache, policy, fixture.main, {}, false);
    ASSERT_TRUE(player->play(sequence, ActionFramePlaybackChannel::base, {}, true));
    // A job on one executor can post the next one to another, so a single pass may not be enough.
    // Ten rounds over the four give such chains room to finish.
    for (int round = 0; round < 10; ++round) {
        firstFrames->runUntilIdle();
        tracks->runUntilIdle();
        geometries->runUntilIdle();
        fixture.main->runUntilIdle();
    }
    const auto track = cache->cachedTrack(sequence);
    ASSERT_TRUE(track.has_value());
    for (int step = 0; step < 3; ++step) {
        const auto content = fixture.state().content;
        // The shown image must be one of the cached track's frames by address. Which one is left
        // open, as that depends on how far playback has advanced.
        const bool shown = std::any_of(track->frames.begin(), track->frames.end(),
                                       [&](const ActionFrame& frame) { return frame.image.get() == content.image.get(); });
        EXPECT_TRUE(shown) << "step " << step;
        EXPECT_EQ(content.transform, (AffineTransform{-1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(content.frame, (Rect{{0, 0}, {164, 164}}));
        fixture.main->advanceBy(1.0 / sequence.manifest.fps);
    }
    // With the track's geometry in hand the insets come from its visible mask.
    EXPECT_NE(fixture.stage->visibleContentInsets(), EdgeInsets{});
    ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::nullopt);
}

TEST(PetStageViewDrawing, SameFrameAgainTouchesNeitherContentsNorCursorRectangles) {
    StageOnDesktop fixture;
    const auto image = leftHalfImage();
    const auto mask = maskOf(*image);
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);
    const auto before = fixture.state();
    // Showing a frame normally asks where the pointer is, to bring the cursor and click-through up
    // to date. This count shows whether the stage skipped that work for a repeated frame.
    const std::size_t pointerQueries = fixture.desktop->pointerQueries();
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().contentUpdates, before.contentUpdates);
    EXPECT_EQ(fixture.state().cursorRectUpdates, before.cursorRectUpdates);
    EXPECT_EQ(fixture.desktop->pointerQueries(), pointerQueries) << "the pointer is not asked for again";
    // Another image with the same pixels is another frame.
    const auto twin = std::make_shared<const BitmapImage>(*image);
    fixture.stage->displayPrepared(twin, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);
    EXPECT_GT(fixture.desktop->pointerQueries(), pointerQueries);
    // Goes back to the first image, so that the next call differs from the one before it in
    // nothing but its refresh flag.
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);

    // Each geometry change, or an explicit refresh, rebuilds the cursor rectangles.
    const auto visible = PetFrameVisibleMask{100, 100, {{0, 0}, {50, 100}}};
    // Starts from the count taken before the twin was shown. The first check below therefore also
    // proves that swapping images of equal geometry rebuilt nothing.
    std::size_t updates = before.cursorRectUpdates;
    // From here on each call changes a single argument against the previous one, so every further
    // rebuild has one possible cause.
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, true, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "refresh";
    fixture.stage->displayPrepared(image, {100, 100}, &mask, &visible, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "visible mask";
    fixture.stage->displayPrepared(image, {100, 100}, nullptr, &visible, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "hit-test mask";
    fixture.stage->displayPrepared(image, {100, 90}, nullptr, &visible, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "size";
    fixture.stage->displayPrepared(image, {100, 90}, nullptr, &visible, "mirror_horizontal", false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "transform";
    // The building entry never holds a visible mask, so coming from one is a change.
    fixture.stage->display(image, {100, 90}, "mirror_horizontal", false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, ++updates) << "visible mask dropped";
    fixture.stage->display(image, {100, 90}, "mirror_horizontal", false, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, updates) << "unchanged";
}

TEST(PetStageViewDrawing, DisplayWhilePressedNeverRebuildsCursorRectangles) {
    StageOnDesktop fixture;
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->pressPrimary(fixture.screen({100, 100}));
    const auto updates = fixture.state().cursorRectUpdates;
    // Changes the size and the transform and asks for a refresh, each of which rebuilds the cursor
    // rectangles when no button is held. The frame of 50 x 100 is drawn at twice its size, 100 x
    // 200, centred at x = 50.
    fixture.stage->display(opaqueImage(10, 10), {50, 100}, "mirror_horizontal", true, std::nullopt);
    EXPECT_EQ(fixture.state().cursorRectUpdates, updates);
    EXPECT_EQ(fixture.state().content.frame, (Rect{{50, 0}, {100, 200}})) << "the frame itself still changes";
}

TEST(PetStageViewDrawing, FrameLayerFollowsThePanelsSizeAndBackingScale) {
    StageOnDesktop fixture;
    // A second screen to the right of the first with a backing scale of 1, so that moving the
    // panel changes the scale as well.
    fixture.desktop->addScreen({{1440, 0}, {1000, 800}}, {{1440, 0}, {1000, 800}}, 1);
    fixture.stage->display(opaqueImage(10, 5), {100, 50}, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().content.contentsScale, 2);

    // Moves and resizes in one call. The 100 x 50 frame then fits the 100-point width at scale 1
    // and sits (300 - 50) / 2 = 125 points up, so y = 130 hits it and y = 100 falls below it.
    fixture.panel->setFrame({{1500, 100}, {100, 300}});
    EXPECT_EQ(fixture.stage->bounds(), (Rect{{0, 0}, {100, 300}}));
    const auto content = fixture.state().content;
    EXPECT_EQ(content.contentsScale, 1);
    EXPECT_EQ(content.frame, (Rect{{0, 125}, {100, 50}}));
    EXPECT_TRUE(fixture.stage->hitTest({50, 130}));
    EXPECT_FALSE(fixture.stage->hitTest({50, 100}));
}

TEST(PetStageViewDrawing, ClearingDropsTheFrameAndItsMasks) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, "mirror_horizontal", false, std::nullopt);
    fixture.stage->clearFrame();
    const auto content = fixture.state().content;
    // Image, rectangle, transform and cursor rectangles must go together: a rectangle left behind
    // would keep answering hit tests for a pet that is no longer drawn.
    EXPECT_EQ(content.image, nullptr);
    EXPECT_EQ(content.frame, Rect{});
    EXPECT_TRUE(content.transform.isIdentity());
    EXPECT_TRUE(fixture.state().cursorRects.empty());
    EXPECT_FALSE(fixture.stage->containsVisibleFramePixel({20, 100}));
    EXPECT_EQ(fixture.stage->visibleContentInsets(), EdgeInsets{});
    // An image without pixels shows as no frame.
    fixture.stage->display(std::make_shared<BitmapImage>(), {100, 100}, std::nullopt, false, std::nullopt);
    EXPECT_EQ(fixture.state().content.image, nullptr);
}

TEST(PetStageViewDrawing, VisibleContentInsetsFollowTheOccupiedRectangleAndTheMirror) {
    struct Case {
        const char* name;
        std::optional<Rect> hitTestOccupied;  // in a 100 x 100 mask
        std::optional<PetFrameVisibleMask> visibleMask;
        std::optional<std::string> renderTransform;
        EdgeInsets expected;  // top, left, bottom, right
    };
    // A 100 x 50 frame in the 200 x 200 view: drawn at (0, 50, 200, 100), two points per mask pixel
    // across, one up (the hit-test masks are 100 x 100).
    const Case cases[] = {
        {"whole mask", Rect{{0, 0}, {100, 100}}, std::nullopt, std::nullopt, {50, 0, 50, 0}},
        {"left edge", Rect{{0, 0}, {10, 100}}, std::nullopt, std::nullopt, {50, 0, 50, 180}},
        {"left edge mirrored", Rect{{0, 0}, {10, 100}}, std::nullopt, "mirror_horizontal", {50, 180, 50, 0}},
        {"visible mask wins", Rect{{0, 0}, {100, 100}}, PetFrameVisibleMask{100, 100, {{10, 20}, {30, 40}}},
         std::nullopt, {90, 20, 70, 120}},
        {"visible mask mirrored", std::nullopt, PetFrameVisibleMask{100, 100, {{10, 20}, {30, 40}}},
         "mirror_horizontal", {90, 120, 70, 20}},
        {"nothing occupied", std::nullopt, std::nullopt, std::nullopt, {}},
    };
    // For the visible mask (10, 20, 30, 40), x runs from 20 to 80 and y from 50 + 20 = 70 to 50 +
    // 60 = 110. That leaves 90 at the top, 20 at the left, 70 at the bottom and 120 at the right.
    // Mirroring swaps left and right and leaves top and bottom alone.
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        std::optional<PetFrameHitTestMask> mask;
        if (c.hitTestOccupied) {
            // 100 x 100 pixels at one bit each take 1250 bytes. Each bit is set, so the occupied
            // rectangle and not the bits must be what narrows the insets.
            mask = PetFrameHitTestMask{100, 100, std::vector<std::uint8_t>(1250, 0xff), c.hitTestOccupied};
        }
        // Either mask may be absent, which the stage is told with a null pointer. With neither,
        // the insets are zero and not the margins around the drawn frame.
        fixture.stage->displayPrepared(opaqueImage(10, 5), {100, 50}, mask ? &*mask : nullptr,
                                       c.visibleMask ? &*c.visibleMask : nullptr, c.renderTransform, false,
                                       std::nullopt);
        EXPECT_EQ(fixture.stage->visibleContentInsets(), c.expected) << c.name;
    }
}

TEST(PetStageViewDrawing, VisibleMaskIsScaledByItsOwnSizeNotTheHitTestMasks) {
    // The track's visible mask measures 200 x 200 pixels; the frame's hit-test mask only 100 x 100.
    StageOnDesktop fixture;
    const PetFrameHitTestMask mask{100, 100, std::vector<std::uint8_t>(1250, 0xff), Rect{{0, 0}, {100, 100}}};
    // The frame is drawn at one point per visible-mask pixel, so a border of 20 pixels gives
    // insets of 20. Dividing by the other mask's 100 would double them to 40.
    const PetFrameVisibleMask visible{200, 200, {{20, 20}, {160, 160}}};
    fixture.stage->displayPrepared(opaqueImage(20, 20), {200, 200}, &mask, &visible, std::nullopt, false,
                                   std::nullopt);
    EXPECT_EQ(fixture.stage->visibleContentInsets(), (EdgeInsets{20, 20, 20, 20}));
}

TEST(PetStageViewDrawing, InteractionDiagnosticsNeedExactlyOne) {
    EXPECT_TRUE(PetStageView::interactionDiagnosticsEnabled(Environment({{"PLOVTERN_INTERACTION_DIAGNOSTICS", "1"}})));
    // The value is compared as it stands: no trimming, so a leading space already fails, and no
    // words that mean true.
    for (const char* value : {"true", "0", "", " 1", "yes"}) {
        EXPECT_FALSE(
            PetStageView::interactionDiagnosticsEnabled(Environment({{"PLOVTERN_INTERACTION_DIAGNOSTICS", value}})))
            << value;
    }
    EXPECT_FALSE(PetStageView::interactionDiagnosticsEnabled(Environment()));
}

TEST(PetStageViewDrawing, SlowHandOffIsLoggedOnlyWithDiagnostics) {
    for (const bool diagnostics : {true, false}) {
        // Made before the fixture, so that what the stage logs while drawing is captured from the
        // first frame on.
        CapturedLog log;
        auto inner = std::make_shared<async::ManualExecutor>();
        // Each reading of the clock moves it 250 ms on: the hand-off looks that long, above 8 ms.
        StageOnDesktop fixture({{100, 100}, {200, 200}}, diagnostics, std::make_shared<SteppingExecutor>(*inner, 0.25));
        // Called once with a transform and a frame label and once without, to cover the words used
        // when either is absent: none and unknown.
        fixture.stage->display(opaqueImage(10, 10), {128, 64}, "mirror_horizontal", false, "idle/v1#3");
        fixture.stage->display(opaqueImage(10, 10), {128, 64}, std::nullopt, false, std::nullopt);
        std::vector<std::string> expected;
        if (diagnostics) {
            // 250 ms is one step of the clock, so the stage reads it once before and once after
            // the hand-off. A third reading in between would show as 500 ms.
            expected = {"Plovtern pet stage slow draw: frame=idle/v1#3, durationMs=250.0, imageSize=128.0x64.0, "
                        "transform=mirror_horizontal",
                        "Plovtern pet stage slow draw: frame=unknown, durationMs=250.0, imageSize=128.0x64.0, "
                        "transform=none"};
        }
        EXPECT_EQ(log.lines(), expected);
    }
}

// MARK: - Hit testing

TEST(PetStageViewHitTesting, OnlyThePetsPixelsAreHit) {
    struct Case {
        const char* name;
        std::optional<std::string> renderTransform;
        bool withMask;
        Point point;
        bool hit;
    };
    // A 100 x 50 frame drawn at (0, 50, 200, 100); the pet is its left tenth (columns 0-9).
    const Case cases[] = {
        {"pet", std::nullopt, true, {10, 100}, true},
        {"beside the pet", std::nullopt, true, {30, 100}, false},
        {"mirrored: pet at the right", "mirror_horizontal", true, {190, 100}, true},
        {"mirrored: left lets through", "mirror_horizontal", true, {10, 100}, false},
        {"no mask: inside the draw rectangle", std::nullopt, false, {150, 60}, true},
        {"no mask: below it", std::nullopt, false, {150, 40}, false},
        {"no mask: top edge is outside", std::nullopt, false, {150, 150}, false},
        {"no mask: bottom edge is inside", std::nullopt, false, {150, 50}, true},
        {"outside the view", std::nullopt, false, {-1, 100}, false},
    };
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        // At two points per pixel columns 0 to 9 cover x from 0 to 20. So x = 10 falls on column 5
        // and x = 30 on column 15, while x = 190 in the mirrored frame leads back to x = 10.
        const auto image = frameImage(100, 50, [](std::uint32_t column, auto) { return column < 10; });
        const auto mask = maskOf(*image);
        fixture.stage->displayPrepared(image, {100, 50}, c.withMask ? &mask : nullptr, nullptr, c.renderTransform,
                                       false, std::nullopt);
        EXPECT_EQ(fixture.stage->hitTest(c.point), c.hit) << c.name;
        // The two queries must agree on each point, including those outside the draw rectangle and
        // outside the view.
        EXPECT_EQ(fixture.stage->containsVisibleFramePixel(c.point), c.hit) << c.name;
    }
}

TEST(PetStageViewHitTesting, RotationAndScaleAreUndoneAboutTheFramesCentre) {
    StageOnDesktop fixture;
    // The pet is the top fifth of the frame (rows 80-99 from the bottom).
    const auto image = frameImage(100, 100, [](auto, std::uint32_t row) { return row >= 80; });
    const auto mask = maskOf(*image);
    fixture.stage->displayPrepared(image, {100, 100}, &mask, nullptr, std::nullopt, false, std::nullopt);
    // The frame is drawn at twice its size, so y = 190 is row 95 and belongs to the pet, while y =
    // 100 is row 50 and does not.
    EXPECT_TRUE(fixture.stage->hitTest({100, 190}));
    EXPECT_FALSE(fixture.stage->hitTest({10, 100}));
    // Turned a quarter counter-clockwise, the top of the frame faces left.
    fixture.stage->applyDirectorVisualTransform(std::nullopt, 90.0);
    // The point lies 90 to the left of the centre. Undoing the quarter turn puts it 90 above the
    // centre, at (100, 190), the spot that was hit before the turn.
    EXPECT_TRUE(fixture.stage->hitTest({10, 100}));
    EXPECT_FALSE(fixture.stage->hitTest({100, 190}));
    // Halved as well, the pet sits between x 50 and 70.
    fixture.stage->applyDirectorVisualTransform(0.5, std::nullopt);
    EXPECT_TRUE(fixture.stage->hitTest({60, 100}));
    EXPECT_FALSE(fixture.stage->hitTest({10, 100}));
}

// MARK: - Clicks and drags

TEST(PetStageViewPointer, ClickNeedsTheReleaseWithinTheTolerance) {
    struct Case {
        Point release;
        std::vector<std::string> events;
    };
    // The press is at (10, 10) and the tolerance is 6 on each axis, the limit included. The third
    // row shows that the axes are judged separately: it is about 8.5 away in a straight line, yet
    // moves only 6 on either axis.
    const Case cases[] = {
        {{16, 10}, {"click"}},
        {{10, 16}, {"click"}},
        {{4, 4}, {"click"}},
        {{16.5, 10}, {}},
        {{10, 3.5}, {}},
    };
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
        fixture.desktop->pressPrimary(fixture.screen({10, 10}));
        fixture.desktop->releasePrimary(fixture.screen(c.release));
        EXPECT_EQ(fixture.events, c.events) << ::testing::PrintToString(c.release);
        // Only a click refreshes the cursor at once; otherwise the next move does.
        const auto cursor = c.events.empty() ? SystemCursor::closedHand : SystemCursor::pointingHand;
        EXPECT_EQ(fixture.desktop->current(), (Cursor{cursor, nullptr})) << ::testing::PrintToString(c.release);
    }
}

TEST(PetStageViewPointer, DragStartsBeyondTheToleranceAndTheWindowFollows) {
    struct Case {
        Point move;
        bool starts;
    };
    // Moving exactly 6 on an axis is still no drag, the same limit as for clicks, so a small
    // movement cannot be both. In the last row x alone is enough, although y stays within the
    // tolerance.
    const Case cases[] = {{{6, 0}, false}, {{0, -6}, false}, {{6.5, 0}, true}, {{0, -6.5}, true}, {{-7, 3}, true}};
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
        const Point press = fixture.screen({100, 100});
        fixture.desktop->pressPrimary(press);
        EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::closedHand, nullptr}));
        fixture.desktop->movePointer({press.x + c.move.x, press.y + c.move.y});
        EXPECT_EQ(fixture.events, c.starts ? std::vector<std::string>{"dragBegan"} : std::vector<std::string>{})
            << ::testing::PrintToString(c.move);
        if (!c.starts) continue;
        // The window is placed by the whole distance from the press, not from where the drag was
        // recognised: 100 + 40 and 100 + 30. Otherwise the pet would lag behind the pointer by the
        // tolerance.
        fixture.desktop->movePointer({press.x + 40, press.y + 30});
        EXPECT_EQ(fixture.panel->frame().origin, (Point{140, 130})) << ::testing::PrintToString(c.move);
    }
}

TEST(PetStageViewPointer, DoubleClickIsReportedEvenWithoutSingleClicks) {
    for (const bool singleClicks : {true, false}) {
        StageOnDesktop fixture;
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
        fixture.stage->setPrimaryClickEnabled(singleClicks);
        fixture.desktop->clickPrimary(fixture.screen({100, 100}));
        // A point away from the first click, which still counts as the second half of a double
        // click. This click reports only the double click and no further single one.
        fixture.desktop->clickPrimary(fixture.screen({101, 100}));
        const std::vector<std::string> expected =
            singleClicks ? std::vector<std::string>{"click", "doubleClick"} : std::vector<std::string>{"doubleClick"};
        EXPECT_EQ(fixture.events, expected);
    }
}

TEST(PetStageViewPointer, ReleaseSwallowedByTheWindowDragIsNoticedWithinATick) {
    StageOnDesktop fixture;
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->pressPrimary(fixture.screen({100, 100}));
    fixture.desktop->movePointer(fixture.screen({120, 100}));
    ASSERT_EQ(fixture.events, std::vector<std::string>{"dragBegan"});
    // The monitor polls several times here and must read the held button as a drag still going on.
    fixture.main->advanceBy(5 * tick);
    EXPECT_EQ(fixture.events, std::vector<std::string>{"dragBegan"}) << "the button is still down";
    // While the window is being dragged the release is not delivered to the stage, so no event
    // ends the drag. The stage finds out by polling the button state.
    fixture.desktop->releasePrimary(fixture.screen({130, 100}));
    EXPECT_EQ(fixture.events, std::vector<std::string>{"dragBegan"}) << "the release reaches nobody";
    fixture.main->advanceBy(tick);
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"dragBegan", "dragEnded"}));
    EXPECT_FALSE(PetStageViewTestAccess::hasDragEndMonitor(*fixture.stage));
    // After it has reported the end the monitor must be gone; more time must not produce a second
    // dragEnded.
    fixture.main->advanceBy(10 * tick);
    EXPECT_EQ(fixture.events.size(), 2u);
}

// Each way out of a drag reports its end once, however many paths follow.
TEST(PetStageViewPointer, EveryWayOutOfADragEndsItOnce) {
    struct Case {
        const char* name;
        // Gets the fixture of the current case, already in the middle of a drag, and ends that
        // drag in its own way.
        std::function<void(StageOnDesktop&)> end;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"mouse up", [](StageOnDesktop& f) { f.stage->handlePointerEvent(f.event(PointerEventType::leftMouseUp, {140, 100})); },
         {"dragBegan", "dragEnded"}},
        {"right click", [](StageOnDesktop& f) { f.stage->handlePointerEvent(f.event(PointerEventType::rightMouseDown, {140, 100})); },
         {"dragBegan", "dragEnded", "menu"}},
        {"interaction off", [](StageOnDesktop& f) { f.stage->setPetInteractionEnabled(false); },
         {"dragBegan", "dragEnded"}},
        {"reset without notice", [](StageOnDesktop& f) { f.stage->resetPointerTracking(false); }, {"dragBegan"}},
    };
    for (const auto& c : cases) {
        StageOnDesktop fixture;
        const auto menu = std::make_shared<Menu>();
        // Records when the menu is asked for. The right-click case needs this to show that the
        // drag is ended before the menu is opened.
        fixture.stage->contextMenuProvider = [&fixture, menu] {
            fixture.events.push_back("menu");
            return menu;
        };
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
        // The desktop holds the button down, so the release monitor keeps waiting.
        fixture.desktop->pressPrimary(fixture.screen({100, 100}));
        fixture.desktop->movePointer(fixture.screen({110, 100}));
        // Makes sure that the monitor is running; otherwise its absence after the drag has ended
        // would prove nothing.
        ASSERT_TRUE(PetStageViewTestAccess::hasDragEndMonitor(*fixture.stage)) << c.name;
        c.end(fixture);
        EXPECT_FALSE(PetStageViewTestAccess::hasDragEndMonitor(*fixture.stage)) << c.name;
        // Runs the remaining paths that could report an end: the real release, the monitor's ticks
        // and a late mouse-up delivered straight to the stage. None may add an event.
        fixture.desktop->releasePrimary(fixture.screen({140, 100}));
        fixture.main->advanceBy(10 * tick);
        fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseUp, {140, 100}));
        EXPECT_EQ(fixture.events, c.expected) << c.name;
        // The name is a C string, so it is turned into a std::string to compare the text and not
        // the pointers.
        if (c.name == std::string("right click")) {
            EXPECT_EQ(fixture.desktop->lastContextMenu(), menu);
        }
    }
}

TEST(PetStageViewPointer, PressWithoutAWindowNumberStartsNoReleaseMonitor) {
    StageOnDesktop fixture;
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    // Events are sent straight to the stage here, because events made by the desktop would carry
    // the panel's number. The 0 stands for no window.
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseDown, {100, 100}, 1, 0));
    // A move of 7 is beyond the tolerance of 6, so the drag begins even though no monitor can
    // accompany it.
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseDragged, {107, 100}, 0, 0));
    EXPECT_EQ(fixture.events, std::vector<std::string>{"dragBegan"});
    EXPECT_FALSE(PetStageViewTestAccess::hasDragEndMonitor(*fixture.stage));
    // No button is down on the desktop, yet nothing ends the drag but the release itself.
    fixture.main->advanceBy(10 * tick);
    EXPECT_EQ(fixture.events, std::vector<std::string>{"dragBegan"});
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseUp, {107, 100}, 1, 0));
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"dragBegan", "dragEnded"}));
}

TEST(PetStageViewPointer, PressesAreIgnoredWhileInteractionIsOff) {
    StageOnDesktop fixture;
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.stage->setPetInteractionEnabled(false);
    // With interaction off the stage must also give up its cursor rectangles, or the hand would
    // still appear over a pet that ignores the mouse.
    EXPECT_TRUE(fixture.state().cursorRects.empty());
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseDown, {100, 100}));
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseDragged, {140, 100}));
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseUp, {100, 100}));
    // A release with a click count of 2 would otherwise be a double click, which is reported even
    // when single clicks are disabled.
    fixture.stage->handlePointerEvent(fixture.event(PointerEventType::leftMouseUp, {100, 100}, 2));
    EXPECT_TRUE(fixture.events.empty());
    EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::arrow, nullptr}));
}

TEST(PetStageViewPointer, DiagnosticsLogPressesDragsAndClicks) {
    for (const bool diagnostics : {true, false}) {
        CapturedLog log;
        StageOnDesktop fixture({{100, 100}, {200, 200}}, diagnostics);
        fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
        // The logged position is in view coordinates with one decimal, hence x=10.5 and y=20.0 and
        // not the screen point (110.5, 120).
        fixture.desktop->clickPrimary(fixture.screen({10.5, 20}));
        fixture.desktop->pressPrimary(fixture.screen({100, 100}));
        // The button stays down until the test ends, so the expected lines stop at the beginning
        // of the drag.
        fixture.desktop->movePointer(fixture.screen({120, 100}));
        std::vector<std::string> expected;
        if (diagnostics) {
            expected = {"Plovtern pet stage mouse down: x=10.5, y=20.0", "Plovtern pet stage primary click",
                        "Plovtern pet stage mouse down: x=100.0, y=100.0", "Plovtern pet stage drag began"};
        }
        EXPECT_EQ(log.lines(), expected);
    }
}

// MARK: - Pixel click-through

TEST(PetStageViewClickThrough, TransparentPixelsLetThePointerThroughToWhatIsBelow) {
    enum class Below { foreignWindow, panel };
    for (const Below below : {Below::foreignWindow, Below::panel}) {
        StageOnDesktop fixture;
        std::unique_ptr<Panel> lowerPanel;
        std::uint64_t belowNumber = 0;
        PointerTarget::Kind belowKind{};
        if (below == Below::foreignWindow) {
            // This window, like the panel in the other case, covers the pet panel completely, so a
            // click that passes through the pet's transparent half has a known place to land.
            belowNumber = fixture.desktop->addForeignWindow({{{0, 0}, {800, 600}}, 77, "Editor", 0, "notes"});
            belowKind = PointerTarget::Kind::foreignWindow;
        } else {
            PanelConfiguration configuration;
            configuration.contentRect = {{0, 0}, {800, 600}};
            lowerPanel = fixture.desktop->makePanel(configuration);
            lowerPanel->orderFront();
            belowNumber = lowerPanel->windowNumber();
            belowKind = PointerTarget::Kind::panel;
        }
        fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);

        // Onto the transparent half: the panel stops taking the mouse.
        fixture.desktop->movePointer(fixture.screen({150, 100}));
        EXPECT_TRUE(fixture.stage->pixelClickThroughEnabled());
        EXPECT_TRUE(fixture.state().ignoresMouseEvents);
        EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::arrow, nullptr}));
        fixture.desktop->clickPrimary(fixture.screen({150, 100}));
        EXPECT_EQ(fixture.desktop->lastPointerTarget(), (PointerTarget{belowKind, belowNumber}));
        EXPECT_TRUE(fixture.events.empty());

        // Back onto the pet: within one tick the panel takes the mouse again.
        fixture.desktop->movePointer(fixture.screen({40, 100}));
        // A panel that ignores the mouse gets no move events, so the move alone cannot bring it
        // back. The recovery monitor has to find the pointer over the pet.
        fixture.main->advanceBy(tick);
        EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
        EXPECT_FALSE(fixture.state().ignoresMouseEvents);
        EXPECT_FALSE(PetStageViewTestAccess::hasRecoveryMonitor(*fixture.stage));
        // The panel receives moves again by now; this one lets the stage set the cursor from an
        // ordinary event.
        fixture.desktop->movePointer(fixture.screen({41, 100}));
        EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::pointingHand, nullptr}));
        fixture.desktop->clickPrimary(fixture.screen({41, 100}));
        EXPECT_EQ(fixture.desktop->lastPointerTarget(),
                  (PointerTarget{PointerTarget::Kind::panel, fixture.panel->windowNumber()}));
        EXPECT_EQ(fixture.events, std::vector<std::string>{"click"});
    }
}

TEST(PetStageViewClickThrough, PressOnATransparentPixelBeforeAnyMoveIsDropped) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    // No move has switched click-through on, so the panel still takes the mouse and the press
    // reaches the stage. The stage drops it because there is no pet under it, and a press does not
    // switch click-through on.
    fixture.desktop->clickPrimary(fixture.screen({150, 100}));
    EXPECT_TRUE(fixture.events.empty());
    EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
}

TEST(PetStageViewClickThrough, RecoveryMonitorNoticesThePointerOverThePetWithinOneTick) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->movePointer(fixture.screen({40, 100}));
    // Switched on from outside (the toy wand does) while the pointer rests on the pet: no event
    // reaches the ignoring panel, only the monitor's polling finds the pet under the pointer.
    fixture.stage->setPixelClickThroughEnabled(true);
    EXPECT_TRUE(fixture.state().ignoresMouseEvents);
    // Stops short of the 0.016 interval to show that the monitor does not act at once. The second
    // advance completes the interval exactly.
    fixture.main->advanceBy(0.01);
    EXPECT_TRUE(fixture.state().ignoresMouseEvents);
    fixture.main->advanceBy(tick - 0.01);
    EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
    EXPECT_FALSE(fixture.state().ignoresMouseEvents);
    EXPECT_FALSE(PetStageViewTestAccess::hasRecoveryMonitor(*fixture.stage));
}

TEST(PetStageViewClickThrough, RecoveryMonitorPollsWhileThePointerStaysOnTransparentPixels) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->movePointer(fixture.screen({150, 100}));
    // Twenty polls that find no pet must each leave the monitor running. If it stopped after one,
    // the panel would stay deaf once the pointer returned.
    fixture.main->advanceBy(20 * tick);
    EXPECT_TRUE(fixture.stage->pixelClickThroughEnabled());
    EXPECT_TRUE(PetStageViewTestAccess::hasRecoveryMonitor(*fixture.stage));
    // A new frame that covers the pointer turns it off at once.
    fixture.stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
    EXPECT_FALSE(fixture.state().ignoresMouseEvents);
    EXPECT_FALSE(PetStageViewTestAccess::hasRecoveryMonitor(*fixture.stage));
    // Off the panel entirely the pointer is no business of the stage.
    fixture.desktop->movePointer({700, 700});
    fixture.stage->updateCursorForCurrentMouseLocation();
    EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
}

TEST(PetStageViewClickThrough, BaseClickThroughKeepsPixelClickThroughOff) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->movePointer(fixture.screen({150, 100}));
    ASSERT_TRUE(fixture.stage->pixelClickThroughEnabled());
    // The panel now ignores the mouse as a whole. The pixel state and its monitor have to be
    // switched off, because a monitor that saw the pet under the pointer would make the panel take
    // the mouse again.
    fixture.stage->setBaseClickThroughEnabled(true);
    EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled());
    EXPECT_FALSE(PetStageViewTestAccess::hasRecoveryMonitor(*fixture.stage));
    EXPECT_TRUE(fixture.state().ignoresMouseEvents);
    // Two transparent points with a point on the pet between them. Neither a move nor a poll may
    // change either flag while base click-through is on.
    for (const Point point : {Point{150, 100}, Point{40, 100}, Point{160, 20}}) {
        fixture.stage->handlePointerEvent(fixture.event(PointerEventType::mouseMoved, point, 0));
        fixture.main->advanceBy(tick);
        EXPECT_FALSE(fixture.stage->pixelClickThroughEnabled()) << ::testing::PrintToString(point);
        EXPECT_TRUE(fixture.state().ignoresMouseEvents) << ::testing::PrintToString(point);
    }
    fixture.stage->setBaseClickThroughEnabled(false);
    // The panel takes the mouse again at once, although the pointer still rests on a transparent
    // pixel. Pixel click-through does not come back by itself with this call.
    EXPECT_FALSE(fixture.state().ignoresMouseEvents);
}

TEST(PetStageViewClickThrough, NonFiniteOrNegativeRecoveryTickFallsBack) {
    struct Case {
        double tick;
        double expected;
    };
    // A usable interval is kept, with tiny excess digits rounded away: 0.0160000000004 becomes
    // 0.016. NaN, infinity, a negative value and one that is far too large are replaced by the
    // fallback of 0.016.
    const Case cases[] = {
        {0.05, 0.05},
        {0.0160000000004, 0.016},
        {std::numeric_limits<double>::quiet_NaN(), 0.016},
        {std::numeric_limits<double>::infinity(), 0.016},
        {-0.5, 0.016},
        {1e12, 0.016},
    };
    for (const auto& c : cases) {
        const auto stage = PetStageView::make({{0, 0}, {200, 200}}, {});
        auto policy = DesktopPolicyProvider::fallback();
        policy.policy.frameGeometry.hitTest.pixelClickThroughRecoveryTickSeconds = c.tick;
        stage->setPolicyProvider(policy);
        EXPECT_DOUBLE_EQ(PetStageViewTestAccess::recoveryTick(*stage), c.expected) << c.tick;
    }
}

TEST(PetStageViewClickThrough, ReleasedStageLeavesItsMonitorsWithoutEffect) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    fixture.desktop->movePointer(fixture.screen({150, 100}));
    ASSERT_TRUE(fixture.stage->pixelClickThroughEnabled());
    // The fixture lets go of the stage while the recovery monitor still has a timer pending on the
    // main executor.
    fixture.stage.reset();
    // The pointer is now where the pet was, so a monitor that still acted would make the panel
    // take the mouse again. The flag staying set shows that the timer found no stage to work on.
    fixture.desktop->movePointer(fixture.screen({40, 100}));
    fixture.main->advanceBy(10 * tick);
    EXPECT_TRUE(fixture.state().ignoresMouseEvents);
    EXPECT_TRUE(fixture.events.empty());
}

// MARK: - Cursors

TEST(PetStageViewCursors, CursorFitsWhatThePointerIsOver) {
    StageOnDesktop fixture;
    fixture.stage->display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    ASSERT_EQ(fixture.state().cursorRects.size(), 1u);
    // The rectangle covers the whole drawn frame, the transparent half included. Telling pixels
    // apart is left to the cursor update on each move.
    EXPECT_EQ(fixture.state().cursorRects[0].rect, (Rect{{0, 0}, {200, 200}}));
    EXPECT_EQ(fixture.state().cursorRects[0].cursor, (Cursor{SystemCursor::pointingHand, nullptr}));

    fixture.desktop->movePointer(fixture.screen({40, 100}));
    EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::pointingHand, nullptr}));

    // The cursor must change with the switch itself, without waiting for the pointer to move.
    fixture.stage->setToyWandCursorEnabled(true);
    EXPECT_EQ(fixture.desktop->current(), PetToyWandCursor::cachedCursor());
    ASSERT_EQ(fixture.state().cursorRects.size(), 1u);
    EXPECT_EQ(fixture.state().cursorRects[0].cursor, PetToyWandCursor::cachedCursor());
    fixture.desktop->movePointer(fixture.screen({150, 100}));
    EXPECT_EQ(fixture.desktop->current(), PetToyWandCursor::cachedCursor()) << "over transparent pixels too";

    fixture.stage->setToyWandCursorEnabled(false);
    // The pointer rests on the transparent half, so what comes back is the arrow and not the hand
    // shown before the toy wand.
    EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::arrow, nullptr}));

    // Held down, the closed hand covers the whole view.
    fixture.desktop->movePointer(fixture.screen({41, 100}));
    // The pointer has just been on transparent pixels, where the panel may be ignoring the mouse.
    // One tick lets the monitor bring it back, so that the press below reaches the stage.
    fixture.main->advanceBy(tick);
    fixture.desktop->pressPrimary(fixture.screen({41, 100}));
    fixture.stage->setToyWandCursorEnabled(true);
    // A held button takes precedence over the toy wand, even when the wand is switched on during
    // the press.
    EXPECT_EQ(fixture.desktop->current(), (Cursor{SystemCursor::closedHand, nullptr}));
    ASSERT_EQ(fixture.state().cursorRects.size(), 1u);
    EXPECT_EQ(fixture.state().cursorRects[0].rect, (Rect{{0, 0}, {200, 200}}));
    EXPECT_EQ(fixture.state().cursorRects[0].cursor, (Cursor{SystemCursor::closedHand, nullptr}));
}

TEST(PetStageViewCursors, TheOwnerReadsWhatTheStageWouldShowForAScreenPoint) {
    using Style = PetStageView::CursorStyle;
    StageOnDesktop fixture;
    auto& stage = *fixture.stage;
    stage.display(leftHalfImage(), {100, 100}, std::nullopt, false, std::nullopt);
    // The panel's origin (100, 100) is subtracted, so (140, 200) becomes (40, 100) on the pet. The
    // second point becomes (150, 100) in the transparent half.
    const auto body = stage.convertFromScreen({140, 200});
    ASSERT_EQ(body, (Point{40, 100}));
    const auto transparent = stage.convertFromScreen({250, 200});
    EXPECT_EQ(stage.cursorStyle(body), Style::pointingHand);
    EXPECT_EQ(stage.cursorStyle(transparent), Style::arrow);
    EXPECT_EQ(stage.cursorStyle(std::nullopt), Style::arrow) << "no pointer, no hand";

    const int invalidations = stage.cursorRectInvalidationCountForTesting();
    stage.setToyWandCursorEnabled(true);
    // Repeats the same value on purpose: a setter that changes nothing must not invalidate the
    // cursor rectangles.
    stage.setToyWandCursorEnabled(true);
    EXPECT_EQ(stage.cursorRectInvalidationCountForTesting(), invalidations + 1) << "only a change counts";
    EXPECT_EQ(stage.cursorStyle(std::nullopt), Style::toyWand) << "the toy wand goes wherever the pointer is";
    EXPECT_EQ(PetStageView::cursor(Style::toyWand), PetToyWandCursor::cachedCursor());
    stage.setPetInteractionEnabled(false);
    EXPECT_EQ(stage.cursorRectInvalidationCountForTesting(), invalidations + 2);
    // The toy wand is still enabled here, so this also shows that switched-off interaction takes
    // precedence over it.
    EXPECT_EQ(stage.cursorStyle(body), Style::arrow) << "a pet that takes no pointer owns no cursor";

    // Once detached the stage has no panel to measure from, so the conversion gives no point
    // instead of a wrong one.
    stage.attachToPanel(nullptr);
    EXPECT_FALSE(stage.convertFromScreen({140, 200}));
}

TEST(PetStageViewCursors, WithoutAWindowTheCursorIsTheArrow) {
    auto executor = std::make_shared<async::ManualExecutor>();
    auto desktop = HeadlessDesktop::make(executor);
    const Desktop bundle = desktop->bundle();
    // This stage is never attached to a panel, so it has no window to find the pointer in.
    const auto stage = PetStageView::make({{0, 0}, {200, 200}}, {bundle.mouse, bundle.cursors, bundle.screens, executor});
    stage->display(opaqueImage(10, 10), {100, 100}, std::nullopt, false, std::nullopt);
    // Sets a different cursor first, so that the arrow checked below must come from the update and
    // is not simply what was there before.
    desktop->set(Cursor{SystemCursor::pointingHand, nullptr});
    stage->updateCursorForCurrentMouseLocation();
    EXPECT_EQ(desktop->current(), (Cursor{SystemCursor::arrow, nullptr}));
    // No screen: the frame layer assumes a scale of 2.
    EXPECT_EQ(stage->frameLayer().contentsScale, 2);
}

}  // namespace
