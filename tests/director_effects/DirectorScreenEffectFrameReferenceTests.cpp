#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScreenEffectTesting.hpp"

// Whole overlay frames of a busy effect (a swarm with its formation, sprite atlases in normal and additive
// blending, some turned) at fixed instants of virtual time, against pictures kept in fixtures/. The
// renderer's shortcuts must not change what a person sees: every pixel stays within antialiasing rounding
// of the kept picture. The pictures hold the composed premultiplied bytes as they are, so nothing is lost
// to unpremultiplying. PLOVTERN_WRITE_FRAME_REFERENCES=1 writes them anew instead of comparing.

namespace plovtern {
namespace {

using testing::ScreenEffectHarness;
using Target = DirectorScreenEffectTarget;

const std::filesystem::path fixtures =
    std::filesystem::path(PLOVTERN_TEST_SOURCE_DIR) / "tests" / "director_effects" / "fixtures";
constexpr std::uint32_t screenWidth = 640, screenHeight = 400;

// A premultiplied frame with a soft rim and a gradient across it, so that scaling and turning it shows.
std::shared_ptr<const BitmapImage> spriteFrame(std::uint32_t side, int index) {
    auto image = std::make_shared<BitmapImage>();
    image->width = image->height = side;
    image->bytesPerRow = side * 4;
    image->pixels.resize(image->bytesPerRow * side);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const bool rim = x < side / 6 || x >= side - side / 6 || y < side / 6 || y >= side - side / 6;
            const std::uint32_t alpha = rim ? 90 : 255;
            std::uint8_t* p = &image->pixels[y * image->bytesPerRow + x * 4];
            p[0] = static_cast<std::uint8_t>((x * 255 / side) * alpha / 255);
            p[1] = static_cast<std::uint8_t>(((40 * static_cast<std::uint32_t>(index)) % 256) * alpha / 255);
            p[2] = static_cast<std::uint8_t>((y * 255 / side) * alpha / 255);
            p[3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return image;
}

DirectorScreenEffectDefinition atlasEffect(const std::string& blendMode, std::int64_t spawns, bool turned) {
    DirectorScreenEffectSpriteAtlasDefinition atlas;
    atlas.asset.assetId = "reference.atlas";
    atlas.asset.atlas = DirectorPackScreenEffectAssetAtlasPayload{3, 2, 6, 48, 48, std::nullopt};
    atlas.fps = 12;
    atlas.scale = 1.3;
    atlas.opacity = 0.9;
    atlas.blendMode = blendMode;
    atlas.spawn.count = spawns;
    atlas.spawn.spreadX = 60;
    atlas.spawn.spreadY = 40;
    atlas.spawn.randomizeRotation = turned;
    DirectorScreenEffectDefinition effect;
    effect.effectId = "reference.atlas";
    effect.kind = DirectorScreenEffectKind::spriteAtlas;
    effect.spriteAtlas = atlas;
    return effect;
}

DirectorScreenEffectDefinition swarmEffect() {
    DirectorScreenEffectDefinition effect;
    effect.effectId = "reference.swarm";
    effect.primitive = DirectorScreenEffectPrimitive::swarmEmitter;
    effect.metadata = JSONValue(JSONValue::Object{
        {"emitterCount", JSONValue(18.0)}, {"primaryColor", "#33ccff"}, {"secondaryColor", "#ffaa22"},
        {"formationRadiusPx", JSONValue(70.0)}});
    return effect;
}

// The overlay's picture spread over the whole display, rows top first, premultiplied RGBA.
std::vector<std::uint8_t> wholeDisplay(const ComposedLayers& composed) {
    std::vector<std::uint8_t> pixels(std::size_t(screenWidth) * screenHeight * 4, 0);
    for (std::uint32_t row = 0; row < screenHeight; ++row)
        for (std::uint32_t column = 0; column < screenWidth; ++column) {
            const RGBA8 p = composedPixel(composed, {column + 0.5, screenHeight - row - 0.5});
            std::uint8_t* out = &pixels[(std::size_t(row) * screenWidth + column) * 4];
            out[0] = p.r;
            out[1] = p.g;
            out[2] = p.b;
            out[3] = p.a;
        }
    return pixels;
}

void writeReference(const std::filesystem::path& file, const std::vector<std::uint8_t>& pixels) {
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    description.width = screenWidth;
    description.height = screenHeight;
    description.format = PNG_FORMAT_RGBA;
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(png_image_write_to_file(&description, file.c_str(), 0, pixels.data(), 0, nullptr)) << file;
}

std::vector<std::uint8_t> readReference(const std::filesystem::path& file) {
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&description, file.c_str())) return {};
    description.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(description));
    if (!png_image_finish_read(&description, nullptr, pixels.data(), 0, nullptr) || description.width != screenWidth ||
        description.height != screenHeight)
        return {};
    return pixels;
}

TEST(DirectorScreenEffectFrameReference, BusyFramesStayWithinRoundingOfTheKeptPictures) {
    ScreenEffectHarness h(false);
    h.desktop->addScreen({{0, 0}, {double(screenWidth), double(screenHeight)}},
                         {{0, 0}, {double(screenWidth), double(screenHeight) - 30}}, 1);
    auto prepared = std::make_shared<DirectorPreparedScreenEffectAtlas>();
    for (int i = 0; i < 6; ++i) prepared->frames.push_back(spriteFrame(48, i));
    const Rect pet{{60, 40}, {100, 100}};
    const auto at = [](double x, double y) { return Target{Target::ScreenPoint{x, y}}; };
    ASSERT_TRUE(h.overlay->play(swarmEffect(), at(430, 260), 3000, pet, nullptr));
    ASSERT_TRUE(h.overlay->play(atlasEffect("normal", 1, false), at(250, 300), 3000, pet, prepared));
    ASSERT_TRUE(h.overlay->play(atlasEffect("additive", 3, true), at(470, 150), 3000, pet, prepared));
    auto& panel = h.overlay->overlayWindow(*h.desktop->primaryScreen());
    const double start = h.now();

    const bool write = std::getenv("PLOVTERN_WRITE_FRAME_REFERENCES") != nullptr;
    // Formation rings and spokes under way, darts leaving; then darts circling, sprites at full opacity.
    for (const auto& [seconds, name] : {std::pair{0.35, "effect-frame-035.png"}, std::pair{1.2, "effect-frame-120.png"}}) {
        h.main->advanceBy(start + seconds - h.now());
        panel.composeNow();
        const std::vector<std::uint8_t> actual = wholeDisplay(panel.lastComposed());
        if (write) {
            writeReference(fixtures / name, actual);
            continue;
        }
        const std::vector<std::uint8_t> expected = readReference(fixtures / name);
        ASSERT_EQ(expected.size(), actual.size()) << name << " is missing or has another size";
        int worst = 0, drawn = 0;
        double total = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            const int difference = std::abs(int(actual[i]) - int(expected[i]));
            total += difference;
            if (difference > worst) {
                worst = difference;
                worstAt = i;
            }
            if (i % 4 == 3 && expected[i] > 0) ++drawn;
        }
        // The picture is not empty: darts, rings and sprites are in it.
        EXPECT_GT(drawn, 20000) << name;
        const std::size_t pixel = worstAt / 4;
        EXPECT_LE(worst, 3) << name << ": column " << pixel % screenWidth << ", row " << pixel / screenWidth;
        EXPECT_LT(total / double(actual.size()), 0.05) << name;
    }
}

}  // namespace
}  // namespace plovtern
