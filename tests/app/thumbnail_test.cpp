#include "app/thumbnail.h"

#include "tests/app/thumbnail_images.h"
#include "tests/support/log_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Brightwave;
using namespace HalyardTest;

namespace {

// Comment segments after the start marker: a small picture in a file over the byte limit.
std::vector<uint8_t> PadWithComments(std::vector<uint8_t> jpeg, size_t segments) {
    std::vector<uint8_t> comment = {0xFF, 0xFE, 0xFF, 0xFF};
    comment.resize(2 + 0xFFFF, 'x');
    for (size_t i = 0; i < segments; ++i)
        jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
    return jpeg;
}

// Rewrites the frame header's dimensions, as a broken or hostile file may declare them.
std::vector<uint8_t> DeclareSize(std::vector<uint8_t> jpeg, int width, int height) {
    for (size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    throw std::runtime_error("no baseline frame header");
}

// The gradient's value at a fitted pixel: the mean of the source pixels it covers.
double Averaged(int fitted, int fittedSide, int sourceSide) {
    return 255.0 * ((fitted + 0.5) * sourceSide / fittedSide - 0.5) / (sourceSide - 1);
}

} // namespace

TEST(FitThumbnail, LargeJpegsAreScaledWithinTheLimits) {
    struct Case {
        const char* name;
        int width, height;
        bool noise;
        int pixelFormat;
        int expectedWidth, expectedHeight;
    } cases[] = {
        {"square gradient", 1024, 1024, false, TJPF_RGB, 320, 320},
        {"square noise", 1024, 1024, true, TJPF_RGB, 320, 320},
        {"wide", 1024, 512, false, TJPF_RGB, 320, 160},
        {"tall", 300, 2000, false, TJPF_RGB, 48, 320},
        {"one pixel over", 321, 10, false, TJPF_RGB, 320, 10},
        {"needs the smallest decoder scale", 4000, 3000, false, TJPF_RGB, 320, 240},
        {"gray", 1024, 1024, false, TJPF_GRAY, 320, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelFunction paint = c.noise ? Noise(7) : GradientOf(c.width, c.height);
        if (c.pixelFormat == TJPF_GRAY)
            paint = [&](int x, int, uint8_t* p) { p[0] = uint8_t(255 * x / (c.width - 1)); };
        auto source = MakeJpeg(c.width, c.height, paint, 95, c.pixelFormat,
                               c.pixelFormat == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_444);
        auto fitted = FitThumbnail(source);
        ASSERT_NE(fitted, source);
        EXPECT_LT(fitted.size(), kThumbnailByteLimit);
        Picture picture = DecodeJpeg(fitted);
        EXPECT_EQ(picture.width, c.expectedWidth);
        EXPECT_EQ(picture.height, c.expectedHeight);
        if (c.pixelFormat == TJPF_GRAY) {
            EXPECT_EQ(picture.colorspace, TJCS_GRAY);
        }
        if (c.noise)
            continue;
        // The picture is the same one, not shifted, flipped or with its channels mixed up.
        const int w = picture.width, h = picture.height;
        for (auto [fx, fy] : {std::pair{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.2}, {0.3, 0.8}}) {
            int x = int(fx * w), y = int(fy * h);
            const uint8_t* p = &picture.rgb[(size_t(y) * w + x) * 3];
            EXPECT_NEAR(p[0], Averaged(x, w, c.width), 10) << x << "," << y;
            if (c.pixelFormat == TJPF_RGB) {
                EXPECT_NEAR(p[1], Averaged(y, h, c.height), 10) << x << "," << y;
                EXPECT_NEAR(p[2], 128, 10) << x << "," << y;
            }
        }
    }
}

TEST(FitThumbnail, FileOverTheByteLimitIsReencodedAtItsSize) {
    struct Case {
        const char* name;
        std::vector<uint8_t> source;
        int width, height;
    } cases[] = {
        {"noise at the largest size", MakeJpeg(320, 320, Noise(11), 100, TJPF_RGB, TJSAMP_444), 320, 320},
        {"small picture, long comments", PadWithComments(MakeJpeg(100, 80, GradientOf(100, 80)), 4), 100, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.source.size(), kThumbnailByteLimit);
        auto fitted = FitThumbnail(c.source);
        EXPECT_LT(fitted.size(), kThumbnailByteLimit);
        Picture picture = DecodeJpeg(fitted);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
    }
}

TEST(FitThumbnail, JpegWithinTheLimitsIsKeptByteForByte) {
    for (auto [w, h] : {std::pair{320, 320}, {320, 1}, {1, 320}}) {
        auto source = MakeJpeg(w, h, GradientOf(std::max(w, 2), std::max(h, 2)));
        EXPECT_EQ(FitThumbnail(source), source) << w << "x" << h;
    }
    LogLines log;
    auto padded = PadWithComments(MakeJpeg(64, 64, GradientOf(64, 64)), 3); // just under the limit
    ASSERT_LT(padded.size(), kThumbnailByteLimit);
    EXPECT_EQ(FitThumbnail(padded), padded);
    EXPECT_EQ(log.CountIf([](int level, const std::string&) { return level >= 3; }), 0);
}

TEST(FitThumbnail, WhatCannotBeFittedIsKeptWithAWarning) {
    auto big = MakeJpeg(1024, 1024, GradientOf(1024, 1024));
    auto cmyk = MakeJpeg(
        1024, 1024, [](int x, int, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = uint8_t(x); }, 90, TJPF_CMYK);
    std::string html = "<html>not found</html>";
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        const char* line;
    } cases[] = {
        {"not a JPEG", std::vector<uint8_t>(html.begin(), html.end()), "The icon is not a JPEG; "},
        {"empty", {}, "The icon is not a JPEG; "},
        {"JPEG start, then garbage",
         {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02},
         "The icon is not a readable JPEG ("},
        {"cut before the frame header", std::vector<uint8_t>(big.begin(), big.begin() + 20),
         "The icon is not a readable JPEG ("},
        {"CMYK", cmyk, "The icon is a CMYK JPEG, which is not converted; "},
        {"declares 60000 x 60000", DeclareSize(big, 60000, 60000), "The icon is 60000 x 60000 px, too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        EXPECT_EQ(FitThumbnail(c.body), c.body);
        EXPECT_EQ(log.Count(3, c.line), 1);
        EXPECT_EQ(log.Containing("it is used as the thumbnail as it is"), 1);
    }
}

TEST(FitThumbnail, ReportsTheFittingAtLevelTwo) {
    LogLines log;
    auto source = MakeJpeg(1024, 768, GradientOf(1024, 768));
    auto fitted = FitThumbnail(source);
    EXPECT_EQ(log.Count(2, "Fitted the icon (1024 x 768 px, " + std::to_string(source.size()) +
                               " bytes) to 320 x 240 px, " + std::to_string(fitted.size()) + " bytes"),
              1);
}
